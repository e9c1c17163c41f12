// The window step: every transform's link between its nodes and its
// oversampled grid.  The gather (last step of a transform) forms, for every
// node, the sum of window value times grid value over the node's window; the
// scatter (first step of an adjoint) adds every node's sample times the
// window value into the grid.  The core transform, the cosine and sine
// transforms and every later module that spreads onto or gathers from a grid
// call these functions with their own grid, nodes and window rows; none keeps
// a copy of them.
//
// A caller describes:
//
// - the grid (step_grid): d dimensions of extent[t] points, row-major with
//   the last dimension fastest, C doubles a point (C = 2 for complex grids,
//   1 for real ones, a template parameter of every step).  A window that
//   passes a dimension's end wraps to its beginning: the grid is one period.
//   A module whose grid is not periodic (the cosine and sine transforms)
//   pads its grid so that no window reaches an end.
// - the nodes (node_order): their count, and optionally node_sort_pair
//   entries sorted by key, the row-major index over the extents of the
//   node's window start (sort_by_window_start makes them).  Sorted nodes are
//   visited in key order, which keeps neighbouring windows together, lets
//   the blockwise scatter find each thread's nodes by binary search and
//   three-dimensional steps walk nodes in batches of a grid line.  Without
//   the order nodes are visited in index order.
// - where each node's window lies (a locator): for node j and dimension t,
//   locate(j, t, start, position) gives the first grid index of the window
//   (wrapped into [0, extent)) and the node's distance from it in grid steps
//   (window point l lies position - l steps from the node).  floor_locator
//   is the core's rule, start floor(n x) - m; a module with another rule
//   brings its own locator with the same two members.
// - where the window values come from (a row source): row(j, p, t,
//   position, scratch) returns the 2m+2 values in dimension t of node j at
//   position p of the node order, read from a table (table_rows, the
//   per-dimension layout of psi), evaluated
//   (formula_rows, the shared vectorised Kaiser-Bessel evaluator) or
//   interpolated (interpolated_rows).  A source whose rows do not depend on
//   the position says so (reads_positions = false): sorted nodes then take
//   their window starts from their keys and the locator is never asked.
//
// The steps (gather_step, scatter_step, and the full-tensor forms
// gather_tensor, scatter_tensor for tables that store every window point's
// value and grid index) run as parallel regions of the calling thread's
// team.  The gather writes each node's sample from one thread, the nodes
// dealt in pieces to the threads as they come free.  The scatter adds
// without atomics (an atomic addition is a locked read-modify-write, some
// six times a plain one), so that the result is the same on every run with
// the same team size.  Sorted nodes, where the caller asks for it, are
// scattered by subgrids in one to three dimensions (scatter_subgrids: each
// thread its share of the sorted nodes, the grid rows no other share
// reaches added straight into the grid, the others through small private
// pieces added in team order), else blockwise (each thread owns a block of
// consecutive rows of dimension 0, visits the sorted nodes whose windows
// reach it and adds only into its rows, in key order; a thread done with
// its rows takes over part of the rows another has left, see row_shares).
// One-dimensional nodes in index order need no sort: the grid is cut into
// runs, and the thread that takes a run spreads the nodes that reach it
// (scatter_owned_runs; a team of two leaves it to one thread where the rows
// come from a table, see spreads_by_runs).  Any other scatter runs on the
// calling thread alone, so every caller that wants a team hands it sorted
// nodes and asks for the blockwise scatter.  Only the full-tensor scatter
// adds atomically, where its caller does not ask for blockwise on sorted
// nodes (any order of nodes; the last bits then depend on scheduling).
// Per-thread scratch and the pieces are allocated before the region on the
// calling thread; the pieces hold at most as many values as the grid and as
// the nodes' windows have in one row (normally 2(2m+1) rows of dimension 0
// a thread), or the step scatters blockwise.
//
// The precomputation helpers fill the tables that table_rows,
// interpolated_rows and the tensor steps read, node-parallel (fill_window_rows,
// or fill_fitted_rows from a fit of the window, fill_fg_factors,
// fill_interpolation_table, fill_tensor_entries).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include <immintrin.h>
#include <omp.h>

#include "blockwise.hpp"
#include "fitted_rows.hpp"
#include "kivf.h"
#include "util/common.hpp"
#include "util/sort.hpp"
#include "window.hpp"
#include "window_fit.hpp"
#include "window_row.hpp"
#include "window_walk.hpp"

namespace kivf::detail {

struct step_grid {
    double *values;
    int64_t d;
    const int64_t *extent;
};

struct node_order {
    int64_t count;
    const node_sort_pair *sorted; // null: index order
    // Sorted only by key >> key_shift (bin_by_window_start): enough for the
    // subgrid scatter, not for the blockwise one.
    int64_t key_shift = 0;
    int64_t node_at(int64_t position) const { return sorted ? sorted[position].node_index : position; }
};

// Calls f(std::integral_constant<int, D>) with D = d for the dimensions the
// walk has compile-time forms of, D = 0 (any d) otherwise: the one run-time
// switch of a step.
template <class F>
void with_dimension(int64_t d, F f) {
    switch (d) {
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    case 3: return f(std::integral_constant<int, 3>{});
    case 4: return f(std::integral_constant<int, 4>{});
    case 5: return f(std::integral_constant<int, 5>{});
    default: return f(std::integral_constant<int, 0>{});
    }
}

// Sets count doubles to zero, in pieces of at least 256 KiB for the team.
inline void clear_values(double *values, int64_t count) {
#pragma omp parallel default(none) shared(values, count)
    for_pieces(count, int64_t{1} << 15, [&](int64_t begin, int64_t end) {
        std::memset(values + begin, 0, sizeof(double) * static_cast<size_t>(end - begin));
    });
}

// ---------------------------------------------------------------------------
// Locators

// What every locator reads: node coordinates x[j*d + t], the plan's grid
// lengths n[t] (whose meaning is the locator's) and the cut-off m.
struct node_coordinates {
    const double *x;
    int64_t d;
    const int64_t *n;
    int64_t m;

    void prefetch(int64_t j) const { __builtin_prefetch(x + j * d); }
};

// The core's window start u = floor(n x) - m, on grids of extent n[t]; the
// node lies position = n x - u in [m, m+1] steps from it.
struct floor_locator : node_coordinates {
    void locate(int64_t j, int64_t t, int64_t &start, double &position) const {
        const double extent = static_cast<double>(n[t]), coordinate = x[j * d + t];
        const int64_t u = window_start(extent, coordinate, m);
        position = extent * coordinate - static_cast<double>(u);
        start = wrap_index(u, n[t]);
    }
};

// Index of the highest key bit to sort by: every row-major index over the
// extents is below 2^(result+1); -1 when there is one grid point (or d < 1).
int64_t key_bits(int64_t d, const int64_t *extent);

// Row-major index over the extents of node j's window start.
template <class Locator>
int64_t window_start_key(const Locator &locator, int64_t d, const int64_t *extent, int64_t j) {
    int64_t key = 0;
    for (int64_t t = 0; t < d; ++t) {
        int64_t start;
        double position;
        locator.locate(j, t, start, position);
        key = key * extent[t] + start;
    }
    return key;
}

// Row-major index over the extents of each node's window start, stably
// sorted; `pairs` holds count entries.  The keys' first digit (every digit,
// on one thread) is counted as they are made, which saves the sort a read of
// all pairs per counted digit.
template <class Locator>
void sort_by_window_start(const Locator &locator, int64_t d, const int64_t *extent, int64_t count,
                          node_sort_pair *pairs) {
    const int64_t bits = key_bits(d, extent) + 1, chunks = std::max<int64_t>(1, std::min<int64_t>(omp_get_max_threads(), count));
    auto make_keys = [&](node_sort_pair *destination, const radix_sort *sorter) {
        with_dimension(d, [&](auto dimension) {
            constexpr int D = decltype(dimension)::value;
            const int64_t dims = D > 0 ? D : d;
#pragma omp parallel if (chunks > 1)
            {
                for (int64_t c = omp_get_thread_num(); c < chunks; c += omp_get_num_threads()) {
                    const index_range nodes = static_split(count, c, chunks);
                    const int64_t counted = !sorter ? 0 : sorter->caller_counts_all() ? sorter->passes() : 1;
                    for (int64_t j = nodes.begin; j < nodes.end; ++j) {
                        const int64_t key = window_start_key(locator, dims, extent, j);
                        destination[j] = {key, j};
                        for (int64_t pass = 0; pass < counted; ++pass)
                            ++sorter->row(pass, c)[sorter->digit(key, pass)];
                    }
                }
            }
        });
    };
    if (bits <= 0 || count < 2) { // every key 0, or nothing to order
        make_keys(pairs, nullptr);
        return;
    }
    const radix_sort sorter(count, bits, chunks);
    buffer<node_sort_pair> scratch(count);
    node_sort_pair *input = sorter.input_for(pairs, scratch.get());
    make_keys(input, &sorter);
    sorter.sort(input, input == pairs ? scratch.get() : pairs);
}

// The nodes grouped by window start into bins of 2^shift consecutive keys,
// in index order within a bin (a stable counting sort: one pass to count,
// one to place), each pair with its full key.  Cheaper than the full sort
// where the bins are small enough that the nodes of one bin touch a few
// kilobytes of grid.
template <class Locator>
void bin_by_window_start(const Locator &locator, int64_t d, const int64_t *extent, int64_t count, int64_t shift,
                         node_sort_pair *pairs) {
    const int64_t bins = ((product(extent, d) - 1) >> shift) + 1;
    const int threads = omp_get_max_threads();
    buffer<int64_t> counts(int64_t{threads} * bins);
    int64_t *base = counts.get();
    auto key_of = [&](int64_t j) { return window_start_key(locator, d, extent, j); };
#pragma omp parallel num_threads(threads) default(none) shared(count, shift, bins, base, pairs, key_of)
    {
        const int me = omp_get_thread_num(), team = omp_get_num_threads();
        int64_t *mine_counts = base + int64_t{me} * bins;
        std::fill(mine_counts, mine_counts + bins, int64_t{0});
        const index_range nodes = static_split(count, me, team);
        for (int64_t j = nodes.begin; j < nodes.end; ++j) ++mine_counts[key_of(j) >> shift];
#pragma omp barrier
#pragma omp single
        {
            // Bin by bin, thread by thread: the first position of each.
            int64_t next = 0;
            for (int64_t b = 0; b < bins; ++b)
                for (int t = 0; t < team; ++t) {
                    const int64_t here = base[int64_t{t} * bins + b];
                    base[int64_t{t} * bins + b] = next;
                    next += here;
                }
        }
        for (int64_t j = nodes.begin; j < nodes.end; ++j) {
            const int64_t key = key_of(j);
            pairs[mine_counts[key >> shift]++] = {key, j};
        }
    }
}

// ---------------------------------------------------------------------------
// Row sources

// The per-dimension table: the row of dimension t of the node at position p
// of the visiting order at psi[(i d + t) width], i = p for a table stored in
// that order (the plan's sorted order: fill_window_rows writes it so, and the
// walk then reads the table front to back), i = j (the node's index) for a
// table stored by index.
struct table_rows {
    const double *psi;
    int64_t d, width;
    bool by_position;
    // The table's rows evaluated from fits of the window (equal up to
    // rounding), or null: a step that would read the rows scattered over the
    // table takes them from there instead.
    const fitted_rows *evaluated = nullptr;
    static constexpr bool reads_positions = false, whole_nodes = false;
    const double *row(int64_t j, int64_t p, int64_t t, double, double *) const {
        return psi + ((by_position ? p : j) * d + t) * width;
    }
    // Rows stored by index are read in random order: fetch them ahead.
    void prefetch(int64_t j) const {
        if (by_position) return;
        const char *begin = reinterpret_cast<const char *>(psi + j * d * width);
        const char *end = reinterpret_cast<const char *>(psi + (j + 1) * d * width);
        for (const char *line = begin; line < end; line += 64) __builtin_prefetch(line);
    }
};

// The window evaluated for every node, shape[t] per dimension.
struct formula_rows {
    const double *shape;
    int64_t m;
    static constexpr bool reads_positions = true, whole_nodes = false;
    const double *row(int64_t, int64_t, int64_t t, double position, double *scratch) const {
        kaiser_bessel_row(shape[t], m, position, scratch);
        return scratch;
    }
    void prefetch(int64_t) const {}
};

// Linear interpolation in a table of K+1 window samples per dimension, at
// distances i reach/K grid steps (row t at table[t (K+1)]): the core's and
// the cosine/sine tables reach m + 2 steps, the nonequispaced-frequency
// plan's m + 1.  Each point's table position comes from its own distance,
// so any K places it correctly.  Valid positions lie in [lowest, m + 1]
// (lowest is m - 1/2 where windows start by rounding), so every distance
// lies within the table's reach; anything else (a node the check rejects)
// is read as m.
struct interpolated_rows {
    const double *table;
    int64_t K, m;
    double reach, lowest;
    static constexpr bool reads_positions = true, whole_nodes = false;
    const double *row(int64_t, int64_t, int64_t t, double position, double *scratch) const {
        const double *samples = table + t * (K + 1);
        const double steps_per_grid = static_cast<double>(K) / reach;
        const double m_double = static_cast<double>(m);
        if (!(position >= lowest && position <= m_double + 1.0)) position = m_double;
        for (int64_t l = 0; l < 2 * m + 2; ++l) {
            const double y = std::fabs(position - static_cast<double>(l)) * steps_per_grid;
            const double c = std::floor(y);
            const int64_t i = static_cast<int64_t>(c);
            const double r = y - c;
            // At exactly the table's reach the last sample is the value, and
            // sample K+1 does not exist.
            scratch[l] = i >= K ? samples[K] : (1.0 - r) * samples[i] + r * samples[i + 1];
        }
        return scratch;
    }
    void prefetch(int64_t) const {}
};

// The rows of a table made by fill_interpolation_table.
inline interpolated_rows interpolation_table_rows(const double *table, int64_t K, int64_t m) {
    return {table, K, m, static_cast<double>(m + 2), static_cast<double>(m) - 0.5};
}

// ---------------------------------------------------------------------------
// The steps

namespace step {

// Per-call scratch of a step: per thread, the node's axes and rows, the
// walk's work row and, for three-dimensional batches, batch_capacity frames
// with their rows, vector stores and samples.  Each thread's part of an
// array starts at least a cache line past the end of the previous thread's:
// a frame is written for every node, and frames of neighbouring threads in
// one line made that line bounce between the cores on every node, so that
// a one-dimensional step ran no faster on 8 threads than on 1.
template <int C>
struct scratch {
    static constexpr int batch_capacity = 32;
    int64_t d, width;
    int threads;
    bool batching;
    // Elements of one thread's part of an array of T holding `count`.
    template <class T>
    static int64_t part(int64_t count) {
        constexpr int64_t line = 64, pair = 2 * line;
        const int64_t bytes = count * static_cast<int64_t>(sizeof(T)) + line;
        return (bytes + pair - 1) / pair * pair / static_cast<int64_t>(sizeof(T));
    }
    int64_t rows_part, work_part, axes_part, batch_axes_part, batch_rows_part, batch_store_part,
        batch_samples_part, batch_nodes_part;
    buffer<double> rows;
    buffer<double> work;
    buffer<window_axis> axes;
    buffer<window_axis> batch_axes;
    buffer<double> batch_rows;
    buffer<double> batch_store;
    buffer<double> batch_samples;
    buffer<int64_t> batch_nodes;

    scratch(int64_t d_, int64_t m, bool batched)
        : d(d_), width(2 * m + 2), threads(omp_get_max_threads()), batching(batched),
          rows_part(part<double>(d_ * width)), work_part(part<double>(C * width)),
          axes_part(part<window_axis>(d_)), batch_axes_part(part<window_axis>(batch_capacity * d_)),
          batch_rows_part(part<double>(batch_capacity * d_ * width)),
          batch_store_part(part<double>(batch_capacity * batch_store_per_node<C>(width))),
          batch_samples_part(part<double>(batch_capacity * C)), batch_nodes_part(part<int64_t>(batch_capacity)),
          rows(threads * rows_part), work(threads * work_part), axes(threads * axes_part),
          batch_axes(batched ? threads * batch_axes_part : 0), batch_rows(batched ? threads * batch_rows_part : 0),
          batch_store(batched ? threads * batch_store_part : 0),
          batch_samples(batched ? threads * batch_samples_part : 0),
          batch_nodes(batched ? threads * batch_nodes_part : 0) {}
};

// Row sources that evaluate all rows of a node together (whole_nodes) do so
// for up to this many dimensions.
constexpr int64_t max_whole_node_dimensions = 4;

// One thread's view: frames nodes and visits them in order.
template <int C, class Locator, class Rows>
struct visitor {
    const scratch<C> &s;
    const step_grid &grid;
    const node_order &order;
    const Locator &locator;
    const Rows &rows;
    const double *samples;
    int me;

    window_axis *frame_into(int64_t j, int64_t p, window_axis *axis, double *row_scratch) const {
        const int64_t d = s.d, width = s.width;
        if constexpr (!Rows::reads_positions) {
            if (order.sorted) {
                int64_t key = order.sorted[p].key;
                for (int64_t t = d - 1; t >= 0; --t) {
                    axis[t] = {rows.row(j, p, t, 0.0, nullptr), key % grid.extent[t]};
                    key /= grid.extent[t];
                }
                return axis;
            }
        }
        if constexpr (Rows::whole_nodes) {
            // All of a node's rows at once: their evaluations overlap.
            if (d <= max_whole_node_dimensions) {
                double position[max_whole_node_dimensions] = {};
                for (int64_t t = 0; t < d; ++t) locator.locate(j, t, axis[t].start, position[t]);
                rows.node_rows(d, position, row_scratch);
                for (int64_t t = 0; t < d; ++t) axis[t].weight = row_scratch + t * width;
                return axis;
            }
        }
        for (int64_t t = 0; t < d; ++t) {
            int64_t start;
            double position;
            locator.locate(j, t, start, position);
            axis[t] = {rows.row(j, p, t, position, row_scratch + t * width), start};
        }
        return axis;
    }

    window_axis *frame(int64_t j, int64_t p) const {
        return frame_into(j, p, s.axes.get() + me * s.axes_part, s.rows.get() + me * s.rows_part);
    }

    double *work() const { return s.work.get() + me * s.work_part; }

    // Visits positions [begin, end) in order, fetching ahead what the coming
    // nodes read: in sorted order their coordinates, samples and rows stored
    // by index are scattered over memory; in one dimension, where nodes are often not
    // sorted, their windows are scattered over the grid.
    template <class Visit>
    void for_positions(int64_t begin, int64_t end, Visit visit) const {
        constexpr int64_t ahead = 8;
        const int64_t width = s.width;
        const char *grid_bytes = reinterpret_cast<const char *>(grid.values);
        for (int64_t p = begin; p < end; ++p) {
            if (p + 2 * ahead < end) {
                const int64_t later = order.node_at(p + 2 * ahead);
                if (Rows::reads_positions || !order.sorted) locator.prefetch(later);
                __builtin_prefetch(samples + C * later, 1);
                rows.prefetch(later);
            }
            if (s.d == 1 && !order.sorted && p + ahead < end) {
                int64_t first;
                double position;
                locator.locate(order.node_at(p + ahead), 0, first, position);
                if (first >= 0 && first + width <= grid.extent[0])
                    for (int64_t byte = 0; byte < width * 8 * C; byte += 64)
                        __builtin_prefetch(grid_bytes + first * 8 * C + byte);
            }
            visit(order.node_at(p), p);
        }
    }

    // As for_positions, but sorted nodes whose windows start in the same grid
    // line (equal keys but for the last dimension) are handed over in
    // batches, flush(axes, nodes, count).
    template <class Flush>
    void for_batches(int64_t begin, int64_t end, Flush flush) const {
        constexpr int capacity = scratch<C>::batch_capacity;
        const int64_t d = s.d, width = s.width;
        window_axis *slot_axes = s.batch_axes.get() + me * s.batch_axes_part;
        double *slot_rows = s.batch_rows.get() + me * s.batch_rows_part;
        int64_t *nodes = s.batch_nodes.get() + me * s.batch_nodes_part;
        const window_axis *pointers[capacity];
        const int64_t n_last = grid.extent[d - 1];
        int count = 0;
        int64_t line = -1;
        auto flush_batch = [&] {
            if (count > 0) flush(pointers, nodes, count);
            count = 0;
        };
        for_positions(begin, end, [&](int64_t j, int64_t p) {
            const int64_t this_line = order.sorted[p].key / n_last;
            if (count > 0 && (this_line != line || count == capacity)) flush_batch();
            pointers[count] = frame_into(j, p, slot_axes + int64_t{count} * d, slot_rows + int64_t{count} * d * width);
            nodes[count] = j;
            line = this_line;
            ++count;
        });
        flush_batch();
    }

    double *store() const {
        return s.batch_store.get() + me * s.batch_store_part;
    }
    double *batch_samples() const { return s.batch_samples.get() + me * s.batch_samples_part; }
};

// Sorted nodes are walked in batches of a grid line in three dimensions and,
// for the scatter, in two (where node by node the window's lines compete for
// one cache set and the writes of neighbouring nodes for the same vectors;
// the two-dimensional gather measured faster node by node), where there are
// batch kernels for the width.
template <int D, int C>
bool batches(const step_grid &grid, int64_t m, const node_order &order, bool scatter) {
    return (D == 3 || (D == 2 && scatter)) && order.sorted && m <= 15 &&
           lines_of_whole_vectors<C>(grid.extent[D - 1]);
}

inline grid_shape shape_of(const step_grid &grid, int64_t width, const buffer<int64_t> &stride) {
    return {width, grid.extent, stride.get()};
}

inline buffer<int64_t> strides_of(const step_grid &grid) {
    buffer<int64_t> stride(grid.d);
    stride[grid.d - 1] = 1;
    for (int64_t t = grid.d - 2; t >= 0; --t) stride[t] = stride[t + 1] * grid.extent[t + 1];
    return stride;
}

} // namespace step

// The fewest nodes a piece of the gather: a piece that starts mid-batch
// breaks a batch in two.
constexpr int64_t gather_grain = 1024;

// samples[C j .. C j + C) = the window sum of node j, for every node.
template <int D, int C, class Locator, class Rows>
void gather_step(const step_grid &grid, int64_t m, const node_order &order, const Locator &locator,
                 const Rows &rows, double *samples) {
    const step::scratch<C> s(grid.d, m, step::batches<D, C>(grid, m, order, false));
    const buffer<int64_t> stride = step::strides_of(grid);
    const grid_shape shape = step::shape_of(grid, s.width, stride);
    const gather_function gather_node = select_gather<D, C>(s.width);
    const gather_batch_function gather_batch = s.batching ? select_gather_batch<D, C>(s.width) : nullptr;
    const double *values = grid.values;
#pragma omp parallel num_threads(s.threads) default(none) \
    shared(s, grid, order, locator, rows, samples, shape, gather_node, gather_batch, values)
    {
        const step::visitor<C, Locator, Rows> v{s, grid, order, locator, rows, samples, omp_get_thread_num()};
        // Each node's sample is its own sum: the nodes go in pieces to the
        // threads as they come free.
        for_pieces(order.count, gather_grain, [&](int64_t begin, int64_t end) {
            if (gather_batch) {
                double *store = v.store(), *sums = v.batch_samples();
                v.for_batches(begin, end, [&](const window_axis *const *axes, const int64_t *nodes, int count) {
                    gather_batch(shape, axes, count, values, store, sums);
                    for (int b = 0; b < count; ++b)
                        for (int c = 0; c < C; ++c) samples[C * nodes[b] + c] = sums[C * b + c];
                });
            } else {
                double *work = v.work();
                v.for_positions(begin, end, [&](int64_t j, int64_t p) {
                    gather_node(grid.d, shape, v.frame(j, p), values, work, samples + C * j);
                });
            }
        });
    }
}

namespace step {

// Where a subgrid scatter adds one part of a window: the grid or a piece,
// the shape of its index space, the rows it takes (in its own row numbers)
// and the unwrapped grid row of its row 0.  A piece's index space is made
// longer than the piece, so that a window's rows outside it fall past its
// rows and never wrap into them.
struct subgrid_target {
    double *values;
    grid_shape shape;
    row_filter rows;
    int64_t origin;
    int64_t span; // rows of the index space
};

// Node j's windows in the target's row numbers: the share's windows start in
// rows first_row .. (rows - 1), so start - origin lies in (-span, span).
template <int D>
inline void move_rows(const window_axis *axis, const subgrid_target &target, window_axis *moved) {
    for (int t = 0; t < D; ++t) moved[t] = axis[t];
    int64_t start = axis[0].start - target.origin;
    if (start < 0) start += target.span;
    moved[0].start = start;
}

} // namespace step

// The subgrid scatter (see subgrid_share): each thread spreads its share of
// the sorted nodes, the rows no other share reaches straight into the grid,
// the others into its pieces, which are then added into the grid in team
// order.  Every grid point therefore receives the same sums in the same
// order on every run with the same team size, and threads split the nodes,
// not the rows, so they stay busy however the nodes are spread.  The pieces
// are allocated here, before the region: normally two strips of 2m+1 rows a
// thread; the step refuses (returns false, having done nothing) when they
// would hold more rows than half the grid or more points than a row of all
// windows, or when one thread's windows span the grid.  Only D = 1, 2, 3.
template <int D, int C, class Locator, class Rows>
bool scatter_subgrids(const step_grid &grid, int64_t m, const node_order &order, const Locator &locator,
                      const Rows &rows, const double *samples, const step::scratch<C> &s, const grid_shape &shape,
                      scatter_function spread_node, scatter_batch_function spread_batch) {
    static_assert(D >= 1 && D <= 3, "subgrids in one to three dimensions");
    const int team = s.threads;
    const int64_t n0 = grid.extent[0], row_size = shape.stride[0], width = s.width;
    buffer<subgrid_share> shares(team);
    const int64_t piece_rows =
        plan_subgrids(order.sorted, order.count, order.key_shift, team, n0, row_size, m, shares.get());
    // The pieces are cleared, filled and added into the grid in every call:
    // on a grid that is large for its nodes (the rotation transform's, with
    // more grid points in the pieces than window points in a row of all
    // nodes' windows) that costs more than the blockwise scatter loses to
    // an uneven spread of the nodes.  So it does where the pieces would
    // take most of the grid's rows: measured on a 168^3 grid, four threads'
    // pieces of 136 rows (61 MB of fresh pages in every call) made the
    // adjoint no faster than on two threads, and 1.3-1.5 times slower than
    // blockwise.
    if (piece_rows < 0 || 2 * piece_rows > n0 || piece_rows * row_size > order.count * width) return false;
    buffer<double> pieces(piece_rows * row_size * C);
    double *const piece_values = pieces.get();
    double *const values = grid.values;
    const subgrid_share *const share_of = shares.get();
#pragma omp parallel num_threads(team) default(none) shared(s, grid, order, locator, rows, samples, shape, \
                                                                spread_node, spread_batch, team, n0, row_size, \
                                                                width, piece_values, values, share_of)
    {
        const int me = omp_get_thread_num(), members = omp_get_num_threads();
        const step::visitor<C, Locator, Rows> v{s, grid, order, locator, rows, samples, me};
        // A smaller team than asked for takes the shares by turns.
        for (int index = me; index < team; index += members) {
            const subgrid_share &share = share_of[index];
            if (share.empty()) continue;
            double *before = piece_values + C * share.offset * row_size;
            double *after = before + C * share.rows_before() * row_size;
            std::fill(before, after + C * share.rows_after() * row_size, 0.0);
            int64_t piece_extent[D];
            for (int t = 0; t < D; ++t) piece_extent[t] = grid.extent[t];
            const int64_t span = share.last_row - share.first_row + 1 + width;
            piece_extent[0] = span;
            const grid_shape piece_shape = {width, piece_extent, shape.stride};
            const step::subgrid_target targets[3] = {
                {values, shape, {share.own_first, share.own_last}, 0, n0},
                {before, piece_shape, {0, share.rows_before() - 1}, share.first_row, span},
                {after, piece_shape, {0, share.rows_after() - 1}, share.own_last + 1, span},
            };
            // The targets a window of rows start .. start + width - 1 reaches.
            auto reached = [&](const step::subgrid_target &target, int64_t start) {
                const int64_t first = target.origin + target.rows.first, last = target.origin + target.rows.last;
                return first <= last && start <= last && start + width - 1 >= first;
            };
            if (spread_batch) {
                double *store = v.store(), *weighted = v.batch_samples();
                constexpr int capacity = step::scratch<C>::batch_capacity;
                window_axis moved[capacity][D];
                const window_axis *moved_pointers[capacity];
                v.for_batches(share.first, share.end,
                              [&](const window_axis *const *axes, const int64_t *nodes, int count) {
                                  for (int b = 0; b < count; ++b)
                                      for (int c = 0; c < C; ++c) weighted[C * b + c] = samples[C * nodes[b] + c];
                                  // A batch shares its rows of dimension 0.
                                  const int64_t start = axes[0][0].start;
                                  for (int k = 0; k < 3; ++k) {
                                      const step::subgrid_target &target = targets[k];
                                      if (!reached(target, start)) continue;
                                      if (k == 0) {
                                          spread_batch(target.shape, axes, count, target.values, store, weighted,
                                                       target.rows);
                                          continue;
                                      }
                                      for (int b = 0; b < count; ++b) {
                                          step::move_rows<D>(axes[b], target, moved[b]);
                                          moved_pointers[b] = moved[b];
                                      }
                                      spread_batch(target.shape, moved_pointers, count, target.values, store,
                                                   weighted, target.rows);
                                  }
                              });
            } else {
                double *work = v.work();
                window_axis moved[D];
                v.for_positions(share.first, share.end, [&](int64_t j, int64_t p) {
                    const window_axis *axis = v.frame(j, p);
                    const int64_t start = axis[0].start;
                    for (int k = 0; k < 3; ++k) {
                        const step::subgrid_target &target = targets[k];
                        if (!reached(target, start)) continue;
                        const window_axis *used = axis;
                        if (k > 0) step::move_rows<D>(axis, target, moved), used = moved;
                        spread_node(D, target.shape, used, target.values, work, samples + C * j, target.rows);
                    }
                });
            }
        }
#pragma omp barrier
        // The pieces into the grid: each thread its rows, every piece that
        // holds one of them in team order.
        const index_range mine = static_split(n0, me, members);
        for (int index = 0; index < team; ++index) {
            const subgrid_share &share = share_of[index];
            if (share.empty()) continue;
            const double *piece = piece_values + C * share.offset * row_size;
            const int64_t piece_first[2] = {share.first_row, share.own_last + 1};
            const int64_t piece_last[2] = {share.own_first - 1, share.last_row};
            for (int k = 0; k < 2; ++k) {
                // The piece's rows, unwrapped, as at most two runs of grid rows.
                for (int64_t shift = 0; shift <= n0; shift += n0) {
                    const int64_t first = std::max(piece_first[k], mine.begin + shift);
                    const int64_t last = std::min(piece_last[k], mine.end - 1 + shift);
                    if (first > last) continue;
                    const double *from = piece + C * (first - piece_first[k]) * row_size;
                    walk::axpy(values + C * (first - shift) * row_size, 1.0, from, C * (last - first + 1) * row_size);
                }
                piece += C * (piece_last[k] - piece_first[k] + 1) * row_size;
            }
        }
    }
    return true;
}

// One dimension, nodes in index order: the grid is cut into runs of points,
// and the thread that takes a run spreads, in index order, the nodes whose
// windows reach the run, clipped to it.  Every grid point thus receives its
// terms in node order whatever the team (the sums of a team of one up to
// rounding), with no sort of the nodes and no atomic additions.  The nodes are
// dealt to the runs first: the nodes are cut into slices, and for each slice
// the thread that takes it notes the run of each window's first and last point
// (runs at least a window long, so a window reaches at most two); the counts
// per slice and run give every run its list of nodes in index order, and the
// threads then spread the runs' lists.  Every node is thus located twice by the
// team, where letting every thread read every node's window start would cost
// each thread as much as the whole spread on eight threads.  A run's nodes go
// in groups: the coordinates and samples of the next group (and rows read from
// a table) are fetched while a group is located and spread.
template <int C, class Locator, class Rows>
void scatter_owned_runs(const step_grid &grid, const node_order &order, const Locator &locator, const Rows &rows,
                        const double *samples, const step::scratch<C> &s, const grid_shape &shape,
                        scatter_function spread, bool zero_first) {
    constexpr int group = 32;
    const int64_t n = grid.extent[0], width = s.width, count = order.count;
    // Runs of at least a window, eight a thread where the grid has them, so
    // that threads take runs as they come free (see for_pieces); the regions
    // run on the whole team or the calling thread (see team.hpp).
    const int64_t runs = std::clamp<int64_t>(n / width, 1, 8 * int64_t{s.threads});
    const int team = runs > 1 ? s.threads : 1;
    // The runs' first points, and per node the run of its window's first
    // point, plus `crossing` where the window's last point lies in the next.
    constexpr uint32_t crossing = uint32_t{1} << 31;
    buffer<int64_t> run_begin(runs + 1);
    for (int64_t r = 0; r <= runs; ++r) run_begin[r] = r < runs ? static_split(n, r, runs).begin : n;
    buffer<uint32_t> dealt(count);
    // The nodes in slices, eight a thread, that threads take as they come
    // free.  counts[t * row + r]: the nodes of slice t for run r, then where
    // they go; each slice's row on cache lines of its own.
    const int64_t slices = team > 1 ? std::clamp<int64_t>(count / 4096, 1, 8 * int64_t{team}) : 1;
    const int64_t row = (runs + 15) / 8 * 8;
    buffer<int64_t> counts(slices * row);
    std::fill(counts.get(), counts.get() + slices * row, int64_t{0});
    const double runs_per_point = static_cast<double>(runs) / static_cast<double>(n);
    const auto run_of = [&](int64_t point) {
        int64_t r = std::min<int64_t>(static_cast<int64_t>(static_cast<double>(point) * runs_per_point), runs - 1);
        while (point < run_begin[r]) --r;
        while (point >= run_begin[r + 1]) ++r;
        return r;
    };
    // visit(counts of slice t, its nodes' range), for the slices in pieces.
    const auto for_slices = [&](auto visit) {
        for_pieces(slices, 1, [&](int64_t first_slice, int64_t end_slice) {
            for (int64_t t = first_slice; t < end_slice; ++t)
                visit(counts.get() + t * row, static_split(count, t, slices));
        });
    };
#pragma omp parallel if (team > 1) default(none) shared(locator, n, width, runs, run_begin, dealt, run_of, for_slices)
    for_slices([&](int64_t *mine, index_range slice) {
        for (int64_t p = slice.begin; p < slice.end; ++p) {
            int64_t start;
            double position;
            locator.locate(p, 0, start, position);
            if (start < 0 || start >= n) { // a locator's start is on the grid; kept so for any input
                start %= n;
                if (start < 0) start += n;
            }
            // Runs are at least a window long: the window ends in its first
            // run or the next, which after the last run is run 0.
            const int64_t first_run = run_of(start);
            const int64_t last_run =
                start + width - 1 < run_begin[first_run + 1] ? first_run : (first_run + 1 < runs ? first_run + 1 : 0);
            ++mine[first_run];
            if (last_run != first_run) ++mine[last_run];
            dealt[p] = static_cast<uint32_t>(first_run) | (last_run != first_run ? crossing : 0);
        }
    });
    // Run-major, slice-minor offsets: each run's list in index order.
    int64_t total = 0;
    buffer<int64_t> list_begin(runs + 1);
    for (int64_t r = 0; r < runs; ++r) {
        list_begin[r] = total;
        for (int64_t t = 0; t < slices; ++t) {
            const int64_t here = counts[t * row + r];
            counts[t * row + r] = total;
            total += here;
        }
    }
    list_begin[runs] = total;
    // 32-bit positions (the caller sees to it): half the traffic of the
    // lists, written once and read by the spread.
    buffer<uint32_t> list(total);
    double *values = grid.values;
#pragma omp parallel if (team > 1) default(none)                                                                       \
    shared(grid, order, locator, rows, samples, s, shape, spread, runs, zero_first, dealt, list, list_begin,           \
           run_begin, values, for_slices)
    {
        const int me = omp_get_thread_num();
        for_slices([&](int64_t *next, index_range slice) {
            for (int64_t p = slice.begin; p < slice.end; ++p) {
                const uint32_t code = dealt[p];
                const int64_t first_run = code & ~crossing;
                list[next[first_run]++] = static_cast<uint32_t>(p);
                if (code & crossing) list[next[first_run + 1 < runs ? first_run + 1 : 0]++] = static_cast<uint32_t>(p);
            }
        });
#pragma omp barrier
        double *row_scratch = s.rows.get() + me * s.rows_part;
        double *work = s.work.get() + me * s.work_part;
        int64_t nodes[group], starts[group];
        double positions[group];
        alignas(64) double group_rows[fit_row_group * max_fit_width];
        for_pieces(runs, 1, [&](int64_t first_run, int64_t end_run) {
            for (int64_t r = first_run; r < end_run; ++r) {
                const row_filter own = {run_begin[r], run_begin[r + 1] - 1};
                if (zero_first)
                    std::memset(values + C * own.first, 0,
                                sizeof(double) * C * static_cast<size_t>(own.last + 1 - own.first));
                for (int64_t e = list_begin[r]; e < list_begin[r + 1];) {
                    // The next group's coordinates and samples, scattered
                    // over memory, are fetched while this group is spread.
                    for (int64_t k = e + group; k < std::min(e + 2 * group, list_begin[r + 1]); ++k) {
                        locator.prefetch(list[k]);
                        __builtin_prefetch(samples + C * list[k]);
                    }
                    int found = 0;
                    for (; e < list_begin[r + 1] && found < group; ++e, ++found) {
                        const int64_t p = list[e];
                        int64_t start;
                        double position;
                        locator.locate(p, 0, start, position);
                        rows.prefetch(p);
                        nodes[found] = p, starts[found] = start, positions[found] = position;
                    }
                    int i = 0;
                    if constexpr (std::is_same_v<Rows, fitted_rows>) {
                        // Rows of several nodes at once: a row alone waits
                        // for each of its multiply-adds in turn.
                        for (; i + fit_row_group <= found; i += fit_row_group) {
                            double *out[fit_row_group];
                            for (int r = 0; r < fit_row_group; ++r) out[r] = group_rows + r * max_fit_width;
                            rows.template rows_of<fit_row_group>(0, positions + i, out);
                            for (int r = 0; r < fit_row_group; ++r) {
                                const window_axis axis = {out[r], starts[i + r]};
                                spread(1, shape, &axis, values, work, samples + C * nodes[i + r], own);
                            }
                        }
                    }
                    for (; i < found; ++i) {
                        const int64_t j = nodes[i];
                        const window_axis axis = {rows.row(j, j, 0, positions[i], row_scratch), starts[i]};
                        spread(1, shape, &axis, values, work, samples + C * j, own);
                    }
                }
            }
        });
    }
}

// Below this many nodes a thread the subgrids' fixed costs are not worth
// it, and the blockwise scatter adds each point's terms in key order, as a
// team of one does (the same bits).
constexpr int64_t subgrid_nodes_per_thread = 1024;

// Whether the scatter of nodes on a grid of d dimensions spreads on the
// dealt runs (scatter_owned_runs): one-dimensional nodes in index order,
// from three threads on, where the runs' nodes evaluate their rows (from
// fits) rather than read them scattered over a table.  Two threads take the
// runs only with rows they need not read from a table: measured, one thread
// spreading in node order made the adjoint 1.5 times as long as two on the
// runs on complex grids; on real grids two threads on the runs paid only
// once the runs evaluated four nodes' rows at once (the 1-d cosine adjoint
// 0.6 of one thread's time, against 0.85 spreading alone), and with rows
// read from the table they do not.  Otherwise the calling thread spreads
// alone.
inline bool spreads_by_runs(int64_t d, bool sorted, int threads, bool computed_rows) {
    return d == 1 && !sorted && (threads > 2 || (threads == 2 && computed_rows));
}

// Adds samples[C j .. C j + C) times node j's window into the grid, for
// every node; with `zero_first` the grid is set to zero first (by each run
// just before its spread, where the grid is cut into runs, so that its
// points are still in the cache for the spread).  Blockwise needs sorted
// nodes; in one to three dimensions it takes the subgrid scatter where that
// fits (see scatter_subgrids), which a node order sorted only by bins always
// asks for.  Otherwise (no sorted order, or blockwise not asked for) the
// nodes are spread on the calling thread alone: no addition is atomic.
template <int D, int C, class Locator, class Rows>
void scatter_step(const step_grid &grid, int64_t m, const node_order &order, const Locator &locator, const Rows &rows,
                  const double *samples, bool blockwise, bool zero_first = false) {
    const step::scratch<C> s(grid.d, m, step::batches<D, C>(grid, m, order, true));
    const buffer<int64_t> stride = step::strides_of(grid);
    const grid_shape shape = step::shape_of(grid, s.width, stride);
    const scatter_function scatter_plain = select_scatter<D, C, plain_add>(s.width);
    const scatter_batch_function scatter_batch = s.batching ? select_scatter_batch<D, C>(s.width) : nullptr;
    if constexpr (D == 1) {
        const fitted_rows *evaluated = nullptr;
        if constexpr (std::is_same_v<Rows, table_rows>) evaluated = rows.evaluated;
        const bool computed_rows = Rows::reads_positions || evaluated;
        // The runs list their nodes as 32-bit positions.
        if (order.count <= INT64_C(0xffffffff) &&
            spreads_by_runs(D, order.sorted != nullptr, s.threads, computed_rows)) {
            if (evaluated)
                return scatter_owned_runs<C>(grid, order, locator, *evaluated, samples, s, shape, scatter_plain,
                                             zero_first);
            return scatter_owned_runs<C>(grid, order, locator, rows, samples, s, shape, scatter_plain, zero_first);
        }
    }
    if (zero_first) clear_values(grid.values, C * product(grid.extent, grid.d));
    if constexpr (D >= 1 && D <= 3) {
        if (order.sorted && (blockwise || order.key_shift > 0) && s.threads > 1 &&
            order.count >= subgrid_nodes_per_thread * s.threads &&
            scatter_subgrids<D, C>(grid, m, order, locator, rows, samples, s, shape, scatter_plain, scatter_batch))
            return;
    }
    // Nodes in bins that the subgrids cannot take are sorted in full here
    // (stably, so as if sorted from the start) and scattered blockwise.
    if (order.sorted && order.key_shift > 0) {
        buffer<node_sort_pair> sorted(order.count), scratch(order.count);
        std::copy(order.sorted, order.sorted + order.count, sorted.get());
        kivf_sort_node_indices_radix_lsdf(order.count, sorted.get(), scratch.get(), key_bits(grid.d, grid.extent));
        return scatter_step<D, C>(grid, m, node_order{order.count, sorted.get()}, locator, rows, samples, true);
    }
    // One-dimensional nodes in index order that do not spread by runs, like
    // every scatter not blockwise, spread on the calling thread alone.
    blockwise = blockwise && order.sorted;
    double *values = grid.values;
    std::optional<row_shares> shares;
    if (blockwise)
        shares.emplace(order.sorted, order.count, s.threads, grid.extent[0],
                       grid.d > 1 ? product(grid.extent + 1, grid.d - 1) : 1, grid.extent[grid.d - 1], m, grid.d > 1);
#pragma omp parallel num_threads(s.threads) if (blockwise) default(none) \
    shared(s, grid, order, locator, rows, samples, shape, scatter_plain, scatter_batch, values, blockwise, shares)
    {
        const step::visitor<C, Locator, Rows> v{s, grid, order, locator, rows, samples, omp_get_thread_num()};
        auto visit = [&](int64_t first, int64_t end, const row_filter &rows_written) {
            if (scatter_batch) {
                double *store = v.store(), *weighted = v.batch_samples();
                v.for_batches(first, end, [&](const window_axis *const *axes, const int64_t *nodes, int count) {
                    for (int b = 0; b < count; ++b)
                        for (int c = 0; c < C; ++c) weighted[C * b + c] = samples[C * nodes[b] + c];
                    scatter_batch(shape, axes, count, values, store, weighted, rows_written);
                });
            } else {
                double *work = v.work();
                v.for_positions(first, end, [&](int64_t j, int64_t p) {
                    scatter_plain(grid.d, shape, v.frame(j, p), values, work, samples + C * j, rows_written);
                });
            }
        };
        if (blockwise) {
            shares->run([&](int64_t first, int64_t end, int64_t first_row, int64_t last_row) {
                visit(first, end, row_filter{first_row, last_row});
            });
        } else {
            visit(0, order.count, row_filter{0, grid.extent[0] - 1});
        }
    }
}

// ---------------------------------------------------------------------------
// Full-tensor tables: every window point's value and grid index stored, so
// the step is a plain sum over the table.  `entries` values a node; `group`
// consecutive entries share one row of dimension 0.
struct tensor_table {
    const double *value;
    const int64_t *index;
    int64_t entries;
    int64_t group;
};

template <int C>
void gather_tensor(const step_grid &grid, const tensor_table &table, const node_order &order, double *samples) {
    const double *values = grid.values;
#pragma omp parallel default(none) shared(values, table, order, samples)
    {
        const index_range mine = my_static_slice(order.count);
        for (int64_t p = mine.begin; p < mine.end; ++p) {
            const int64_t j = order.node_at(p);
            const double *value = table.value + j * table.entries;
            const int64_t *index = table.index + j * table.entries;
            double sum[C] = {};
            for (int64_t e = 0; e < table.entries; ++e)
                for (int c = 0; c < C; ++c) sum[c] += value[e] * values[C * index[e] + c];
            for (int c = 0; c < C; ++c) samples[C * j + c] = sum[c];
        }
    }
}

// The node runs a blockwise tensor scatter visits by default: the sorted
// nodes whose keys say their windows reach the thread's block.
struct runs_by_key {
    const node_order &order;
    template <class Visit>
    void operator()(const grid_block &block, Visit visit) const {
        for_each_run_in_block(order.sorted, order.count, block, visit);
    }
};

// Blockwise: each thread adds the groups that lie in its rows, for the node
// positions that runs(block, visit) hands it; atomic otherwise.
template <int C, class Runs>
void scatter_tensor(const step_grid &grid, int64_t m, const tensor_table &table, const node_order &order,
                    const double *samples, bool blockwise, const Runs &runs) {
    double *values = grid.values;
    const int64_t row_size = grid.d > 1 ? product(grid.extent + 1, grid.d - 1) : 1;
    if (blockwise) {
#pragma omp parallel default(none) shared(values, grid, m, table, order, samples, runs, row_size)
        {
            const grid_block block = my_block(grid.d, grid.extent, m);
            const int64_t lo = row_size * block.first_row, hi = row_size * (block.last_row + 1);
            if (!block.empty())
                runs(block, [&](int64_t first, int64_t end) {
                    for (int64_t p = first; p < end; ++p) {
                        const int64_t j = order.node_at(p);
                        const double *value = table.value + j * table.entries;
                        const int64_t *index = table.index + j * table.entries;
                        for (int64_t e0 = 0; e0 < table.entries; e0 += table.group) {
                            if (index[e0] < lo || index[e0] >= hi) continue;
                            for (int64_t e = e0; e < e0 + table.group; ++e)
                                for (int c = 0; c < C; ++c) values[C * index[e] + c] += value[e] * samples[C * j + c];
                        }
                    }
                });
        }
        return;
    }
#pragma omp parallel default(none) shared(values, table, order, samples)
    {
        const bool alone = omp_get_num_threads() == 1;
        const index_range mine = my_static_slice(order.count);
        for (int64_t p = mine.begin; p < mine.end; ++p) {
            const int64_t j = order.node_at(p);
            const double *value = table.value + j * table.entries;
            const int64_t *index = table.index + j * table.entries;
            for (int64_t e = 0; e < table.entries; ++e)
                for (int c = 0; c < C; ++c) {
                    double &target = values[C * index[e] + c];
                    if (alone)
                        plain_add::add(target, value[e] * samples[C * j + c]);
                    else
                        atomic_add::add(target, value[e] * samples[C * j + c]);
                }
        }
    }
}

// ---------------------------------------------------------------------------
// Precomputation

// Nodes whose per-dimension rows are evaluated together.
constexpr int64_t node_block = 64;

// position[i d + t] = the distance in dimension t of the node at position
// first + i of `order` from its window start, i < count.  Sorted, the nodes'
// coordinates lie scattered over memory: those of the `count` nodes after
// these (up to end) are fetched while these are used.
template <class Locator>
void locate_block(const Locator &locator, const node_order &order, int64_t first, int64_t count, int64_t end,
                  int64_t d, double *position) {
    if (order.sorted)
        for (int64_t p = first + count; p < std::min(first + 2 * count, end); ++p) locator.prefetch(order.node_at(p));
    for (int64_t i = 0; i < count; ++i) {
        const int64_t j = order.node_at(first + i);
        for (int64_t t = 0; t < d; ++t) {
            int64_t start;
            locator.locate(j, t, start, position[i * d + t]);
        }
    }
}

// Inside a parallel region: visit(first, size, end) for the blocks of
// `block` positions of 0 .. count-1 (the last may be shorter), in pieces of
// blocks that the team's threads take as they come free (for_pieces); `end`
// is the end of the block's piece, up to which a visit may fetch ahead.
// The blocks, and with them every value, are the same for any team.
template <class Visit>
void for_node_blocks(int64_t count, int64_t block, const Visit &visit) {
    const int64_t blocks = (count + block - 1) / block;
    for_pieces(blocks, 4, [&](int64_t first_block, int64_t end_block) {
        const int64_t end = std::min(end_block * block, count);
        for (int64_t first = first_block * block; first < end; first += block)
            visit(first, std::min(block, end - first), end);
    });
}

// psi[(p d + t) (2m+2) + l] = window value in dimension t at point l of the
// node at position p of `order` (the order the window step will visit them
// in), shape[t] per dimension.  A node's d rows are contiguous, so a block of
// positions is one run of rows for the batched evaluator, which vectorises
// across them.
template <class Locator>
void fill_window_rows(const Locator &locator, const node_order &order, int64_t d, int64_t m, const double *shape,
                      double *psi) {
    if (d < 1 || m < 0) return; // m < 0: no window points, an empty table
    const int64_t width = window_width(m);
    const int threads = omp_get_max_threads();
    buffer<double> scratch(int64_t{threads} * 2 * node_block * d);
    double *scratch_base = scratch.get();
#pragma omp parallel num_threads(threads) default(none) \
    shared(locator, order, d, m, shape, psi, width, scratch_base)
    {
        const int64_t most = node_block;
        double *row_shape = scratch_base + int64_t{omp_get_thread_num()} * 2 * most * d;
        double *row_position = row_shape + most * d;
        for_node_blocks(order.count, most, [&](int64_t first, int64_t block, int64_t end) {
            locate_block(locator, order, first, block, end, d, row_position);
            for (int64_t i = 0; i < block; ++i)
                for (int64_t t = 0; t < d; ++t) row_shape[i * d + t] = shape[t];
            kaiser_bessel_rows(m, block * d, row_shape, row_position, psi + first * d * width);
        });
    }
}

// Copies count doubles from source to a destination that starts on a cache
// line, whole lines with stores that bypass the cache: a table far larger
// than the caches is written once and read much later, so loading its lines
// before writing them (as plain stores do) would only double the traffic.
inline void copy_streaming(double *destination, const double *source, int64_t count) {
    int64_t i = 0;
#if defined(__AVX512F__)
    for (; i + 8 <= count; i += 8) _mm512_stream_pd(destination + i, _mm512_loadu_pd(source + i));
#elif defined(__AVX__)
    for (; i + 4 <= count; i += 4) _mm256_stream_pd(destination + i, _mm256_loadu_pd(source + i));
#endif
    for (; i < count; ++i) destination[i] = source[i];
}

// The rows of fill_window_rows from fits of the window (window_fit.hpp),
// fit[t] for dimension t (dimensions of one shape best share one, which
// then stays in the level-1 cache; psi a table whose rows start on a cache
// line): a few multiply-adds a point instead of a hyperbolic sine, so that
// filling the table costs little more than writing it.  A thread evaluates
// blocks of nodes whose rows fill whole cache lines into a staging block and
// streams it to the table.
template <class Locator>
void fill_fitted_rows(const Locator &locator, const node_order &order, int64_t d, int64_t m,
                      const double *const *fit, double *psi) {
    if (d < 1 || m < 0) return;
    const int64_t width = window_width(m), padded = fit_padded_width(m);
    // Rows of several dimensions are evaluated together when their fits share
    // a degree (one shape, or shapes whose fits came out alike).
    bool grouped = true;
    for (int64_t t = 1; t < d; ++t) grouped = grouped && fit[t][0] == fit[0][0];
    const int64_t block = 16; // nodes: block * width doubles are whole lines for any width
    const int64_t stage_size = block * d * width + 8, rows_per_block = block * d;
    const int threads = omp_get_max_threads();
    buffer<double> stage_block(int64_t{threads} * stage_size), position_block(int64_t{threads} * rows_per_block);
    buffer<const double *> fit_block(int64_t{threads} * rows_per_block);
    const double m_double = static_cast<double>(m);
#pragma omp parallel num_threads(threads) default(none)                                                    \
    shared(locator, order, d, m_double, fit, psi, width, padded, grouped, stage_block, position_block, \
           fit_block, stage_size, rows_per_block, block)
    {
        const int me = omp_get_thread_num();
        double *stage = align_to_line(stage_block.get() + int64_t{me} * stage_size);
        double *f = position_block.get() + int64_t{me} * rows_per_block;
        const double **row_fit = fit_block.get() + int64_t{me} * rows_per_block;
        // Rows 0 .. rows-1 of the located nodes, row r at out + r width.
        auto evaluate_rows = [&](int64_t rows, double *out) {
            int64_t r = 0;
            if (grouped)
                for (; r + fit_row_group <= rows; r += fit_row_group) {
                    double *targets[fit_row_group];
                    for (int g = 0; g < fit_row_group; ++g) targets[g] = out + (r + g) * width;
                    fitted_rows_inline<fit_row_group>(row_fit + r, padded, width, f + r, targets);
                }
            for (; r < rows; ++r) fitted_row_inline(row_fit[r], padded, width, f[r], out + r * width);
        };
        // Every block starts on a cache line (d width is even, and 16 rows
        // of it are whole lines).  Its nodes are located into f and row_fit,
        // row i d + t for dimension t of the i-th node.
        for_node_blocks(order.count, block, [&](int64_t first, int64_t count, int64_t end) {
            locate_block(locator, order, first, count, end, d, f);
            for (int64_t i = 0; i < count; ++i)
                for (int64_t t = 0; t < d; ++t) {
                    f[i * d + t] -= m_double;
                    row_fit[i * d + t] = fit[t];
                }
            evaluate_rows(count * d, stage);
            copy_streaming(psi + first * d * width, stage, count * d * width);
        });
        _mm_sfence(); // the streamed lines reach memory before the table is read
    }
}

// psi[2 (j d + t)] = window value at the window start, psi[2 (j d + t) + 1] =
// exp(2 position / shape[t]): the factors of the exponential recurrence.
template <class Locator>
void fill_fg_factors(const Locator &locator, int64_t count, int64_t d, int64_t m, const double *shape,
                     double *psi) {
    const double m_squared = static_cast<double>(m) * static_cast<double>(m);
#pragma omp parallel default(none) shared(locator, count, d, shape, psi, m_squared)
    {
        const index_range nodes = my_static_slice(count);
        for (int64_t j = nodes.begin; j < nodes.end; ++j)
            for (int64_t t = 0; t < d; ++t) {
                int64_t start;
                double position;
                locator.locate(j, t, start, position);
                psi[2 * (j * d + t)] = kaiser_bessel_r2(m_squared - position * position, shape[t]);
                psi[2 * (j * d + t) + 1] = std::exp(2.0 * position / shape[t]);
            }
    }
}

// row[i] = window value at i (m+2)/K grid steps, i = 0 .. K, on a grid of
// `length` points per period.  Every entry is computed alone, hence the same
// values for any team.
void fill_interpolation_table(int64_t length, int64_t K, int64_t m, double shape, double *row);

// The full-tensor entries of one node from its per-dimension rows: weights
// w_t(l) and grid coordinates g_t(l), t = 0 .. d-1, l = 0 .. width-1, each
// row at t * width.  Entry e (row-major over l, the last dimension fastest)
// gets the product of the weights, formed from dimension 0 up, and the
// row-major grid index of the coordinates over the extents; only the levels
// at and after the dimension whose counter changed are recomputed.
// `partial` holds d+1 doubles and `counters` 2d+1 integers of the caller.
void fill_tensor_entries(int64_t d, int64_t width, const int64_t *extent, const double *weight,
                         const int64_t *coordinate, double *value, int64_t *index, double *partial,
                         int64_t *counters);

// The place rule of a periodic grid for fill_tensor_table: a window's points
// wrap at the grid's end, with their window values as weights.
struct periodic_place {
    const int64_t *extent;
    int64_t width;
    void operator()(int64_t t, int64_t start, const double *window, int64_t *coordinate, double *weight) const {
        for (int64_t l = 0; l < width; ++l) {
            coordinate[l] = wrap_index(start + l, extent[t]);
            weight[l] = window[l];
        }
    }
};

// The full-tensor table of every node: psi[j L + e] and grid_index[j L + e]
// (fill_tensor_entries) and count[j] = L.  For each dimension the window
// row is evaluated at the node's position, and place(t, start, window,
// coordinate, weight) turns it into the grid coordinates and weights of the
// row's 2m+2 points (a periodic grid wraps them, a folded one folds them).
template <class Locator, class Place>
void fill_tensor_table(const Locator &locator, const Place &place, int64_t count, int64_t d, int64_t m,
                       const double *shape, const int64_t *extent, double *psi, int64_t *grid_index,
                       int64_t *entries) {
    if (m < 0) return; // no window points
    const int64_t width = window_width(m), L = window_points(d, m);
    // Per thread: d rows of window values and weights, d rows of
    // coordinates, and the walk's partial products and counters; made here
    // because allocation hooks may not be entered from worker threads.
    const int threads = omp_get_max_threads();
    const int64_t value_stride = 2 * d * width + d + 1, index_stride = d * width + 2 * d + 1;
    buffer<double> value_scratch(threads * value_stride);
    buffer<int64_t> index_scratch(threads * index_stride);
#pragma omp parallel num_threads(threads)
    {
        double *window = value_scratch.get() + omp_get_thread_num() * value_stride;
        double *weight = window + d * width, *partial = weight + d * width;
        int64_t *coordinate = index_scratch.get() + omp_get_thread_num() * index_stride;
        const index_range nodes = my_static_slice(count);
        for (int64_t j = nodes.begin; j < nodes.end; ++j) {
            for (int64_t t = 0; t < d; ++t) {
                int64_t start;
                double position;
                locator.locate(j, t, start, position);
                kaiser_bessel_row(shape[t], m, position, window + t * width);
                place(t, start, window + t * width, coordinate + t * width, weight + t * width);
            }
            fill_tensor_entries(d, width, extent, weight, coordinate, psi + j * L, grid_index + j * L, partial,
                                coordinate + d * width);
            entries[j] = L;
        }
    }
}


} // namespace kivf::detail
