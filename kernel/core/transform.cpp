// The fast transform and its adjoint: deconvolution, one oversampled FFT and
// the window step, in every dimension.
#include <cmath>
#include <cstring>

#include <omp.h>

#include "blockwise.hpp"
#include "kivf.h"
#include "node_order.hpp"
#include "plan.hpp"
#include "transform.hpp"
#include "util/common.hpp"
#include "window.hpp"
#include "window_row.hpp"
#include "window_walk.hpp"

namespace kivf::detail {
namespace {

// Besides the sizes too small for the window, the exact sums also serve the
// plans that the fast path cannot: grids no larger than the bandwidth (the
// deconvolution would place coefficients off the grid), negative cut-offs,
// interpolation tables without an interval, and plans for which FFTW made no
// FFT plan (FFTW_WISDOM_ONLY without wisdom).
bool falls_back_to_direct(const kivf_plan *plan) {
    if (plan->d < 1 || plan->m < 0) return true;
    if (choose_strategy(plan->flags) == window_strategy::lin && plan->K < 1) return true;
    if (!plan->fft_plan_forward || !plan->fft_plan_backward) return true;
    for (int64_t t = 0; t < plan->d; ++t)
        if (plan->N[t] <= plan->m || plan->n[t] <= 2 * plan->m + 2 || plan->n[t] <= plan->N[t]) return true;
    return false;
}

void clear(kivf_complex *values, int64_t count) {
#pragma omp parallel default(none) shared(values, count)
    {
        const index_range mine = my_static_slice(count);
        if (mine.end > mine.begin)
            std::memset(values + mine.begin, 0, sizeof(kivf_complex) * static_cast<size_t>(mine.end - mine.begin));
    }
}

// ---------------------------------------------------------------------------
// Deconvolution: coefficient k goes to grid position k mod n, divided by the
// window's Fourier coefficient.  Rows of the last dimension are walked as two
// contiguous halves (negative and non-negative frequencies).

// Per dimension, the factor of every coefficient position: the plan's table,
// or one made for this call (N[t] Bessel evaluations instead of one per
// coefficient and dimension).
class deconvolution_factors {
public:
    explicit deconvolution_factors(const kivf_plan *plan) {
        if (plan->flags & PRE_PHI_HUT_INV) {
            rows_ = plan->phi_hut_inv;
            return;
        }
        const int64_t d = plan->d;
        offsets_ = buffer<int64_t>(d + 1);
        offsets_[0] = 0;
        for (int64_t t = 0; t < d; ++t) offsets_[t + 1] = offsets_[t] + plan->N[t];
        values_ = buffer<double>(offsets_[d]);
        pointers_ = buffer<const double *>(d);
        for (int64_t t = 0; t < d; ++t) {
            double *row = values_.get() + offsets_[t];
            const int64_t N = plan->N[t];
            for (int64_t s = 0; s < N; ++s)
                row[s] = 1.0 / kaiser_bessel_hat(static_cast<double>(plan->n[t]), static_cast<double>(s - N / 2),
                                                 plan->m, plan->window_shape[t]);
            pointers_[t] = row;
        }
        rows_ = pointers_.get();
    }
    const double *const *rows() const { return rows_; }

private:
    const double *const *rows_ = nullptr;
    buffer<int64_t> offsets_;
    buffer<double> values_;
    buffer<const double *> pointers_;
};

// Forward: grid_hat[G] = f_hat[S] * c, and every other grid value 0, so the
// grid is written exactly once.  Backward: f_hat[S] = grid_hat[G] * c.
template <bool Forward>
void deconvolve(kivf_plan *plan) {
    const deconvolution_factors factors(plan);
    const double *const *c = factors.rows();
    const int64_t d = plan->d, last = d - 1;
    const int64_t N_last = plan->N[last], n_last = plan->n[last], h = N_last / 2;
    // Forward walks every grid row, backward only the rows that hold coefficients.
    const int64_t rows = Forward ? plan->n_total / n_last : (N_last > 0 ? plan->N_total / N_last : 0);
    kivf_complex *grid_hat = plan->grid_hat;
    kivf_complex *f_hat = plan->f_hat;
#pragma omp parallel default(none) shared(plan, c, last, N_last, n_last, h, rows, grid_hat, f_hat)
    {
        const index_range mine = my_static_slice(rows);
        for (int64_t r = mine.begin; r < mine.end; ++r) {
            // Outer dimensions: the factor product, the coefficient row and
            // the grid row (the forward direction counts grid rows, some of
            // which hold no coefficient).
            double outer = 1.0;
            int64_t coefficient_row = 0, grid_row = 0, rest = r, coefficient_stride = 1, grid_stride = 1;
            bool holds_coefficients = true;
            for (int64_t t = last - 1; t >= 0; --t) {
                const int64_t N = plan->N[t], n = plan->n[t], half = N / 2;
                int64_t s, g;
                if constexpr (Forward) {
                    g = rest % n;
                    rest /= n;
                    if (g < N - half)
                        s = g + half; // frequency g >= 0
                    else if (g >= n - half)
                        s = g - (n - half); // frequency g - n < 0
                    else
                        holds_coefficients = false, s = 0;
                } else {
                    s = rest % N;
                    rest /= N;
                    const int64_t k = s - half;
                    g = k >= 0 ? k : n + k;
                }
                outer *= c[t][s];
                coefficient_row += s * coefficient_stride;
                grid_row += g * grid_stride;
                coefficient_stride *= N;
                grid_stride *= n;
            }
            kivf_complex *grid = grid_hat + grid_row * n_last;
            kivf_complex *coefficients = f_hat + coefficient_row * N_last;
            const double *row = c[last];
            if constexpr (Forward) {
                if (!holds_coefficients) {
                    std::memset(grid, 0, sizeof(kivf_complex) * static_cast<size_t>(n_last));
                    continue;
                }
                for (int64_t s = h; s < N_last; ++s) { // non-negative frequencies
                    const double factor = outer * row[s];
                    grid[s - h][0] = coefficients[s][0] * factor;
                    grid[s - h][1] = coefficients[s][1] * factor;
                }
                std::memset(grid + (N_last - h), 0, sizeof(kivf_complex) * static_cast<size_t>(n_last - N_last));
                for (int64_t s = 0; s < h; ++s) { // negative frequencies
                    const double factor = outer * row[s];
                    grid[n_last - h + s][0] = coefficients[s][0] * factor;
                    grid[n_last - h + s][1] = coefficients[s][1] * factor;
                }
            } else {
                for (int64_t s = 0; s < N_last; ++s) {
                    const double factor = outer * row[s];
                    const int64_t g = s < h ? n_last - h + s : s - h;
                    coefficients[s][0] = grid[g][0] * factor;
                    coefficients[s][1] = grid[g][1] * factor;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Window rows: where a node's 2m+2 window values in one dimension come from.
// Each source fills (or points into) a row for grid indices u, .., u+2m+1.

struct per_dim_rows {
    const double *psi;
    int64_t d, width;
    const double *row(int64_t j, int64_t t, double, double, int64_t, double *) const {
        return psi + (j * d + t) * width;
    }
    // The rows were made with the node order, whose keys hold the window
    // starts: the step needs no coordinates.
    static constexpr bool reads_coordinates = false;

    // Sorted nodes read their rows in random order: fetch them ahead.
    void prefetch(int64_t j) const {
        const char *begin = reinterpret_cast<const char *>(psi + j * d * width);
        const char *end = reinterpret_cast<const char *>(psi + (j + 1) * d * width);
        for (const char *line = begin; line < end; line += 64) __builtin_prefetch(line);
    }
};

// The window formula at every point.  The FG strategies use it too: their
// exponential recurrence does not reproduce the Kaiser-Bessel window that the
// deconvolution divides by.
struct formula_rows {
    const kivf_plan *plan;
    int64_t width;
    const double *row(int64_t, int64_t t, double n, double x, int64_t u, double *scratch) const {
        kaiser_bessel_row(plan->window_shape[t], plan->m, n * x - static_cast<double>(u), scratch);
        return scratch;
    }
    static constexpr bool reads_coordinates = true;
    void prefetch(int64_t) const {}
};

// Linear interpolation in the table of K+1 window samples at distances
// i (m+2)/K grid steps.  Each point's table position is computed from its own
// distance, so any K places every point correctly.
struct lin_rows {
    const kivf_plan *plan;
    int64_t width;
    const double *row(int64_t, int64_t t, double n, double x, int64_t u, double *scratch) const {
        const double *table = plan->psi + t * (plan->K + 1);
        const double steps_per_grid = static_cast<double>(plan->K) / static_cast<double>(plan->m + 2);
        // For every node that the grid resolves, y0 lies in [m, m+1); other
        // positions (NaN, or nodes beyond 2^52 grid steps) are read as m, so
        // that every table position stays within the table.
        double y0 = n * x - static_cast<double>(u);
        if (!(y0 >= static_cast<double>(plan->m) && y0 <= static_cast<double>(plan->m + 1)))
            y0 = static_cast<double>(plan->m);
        for (int64_t l = 0; l < width; ++l) {
            const double y = std::fabs(y0 - static_cast<double>(l)) * steps_per_grid;
            const double c = std::floor(y);
            const int64_t i = static_cast<int64_t>(c);
            const double r = y - c;
            scratch[l] = (1.0 - r) * table[i] + r * table[i + 1];
        }
        return scratch;
    }
    static constexpr bool reads_coordinates = true;
    void prefetch(int64_t) const {}
};

// ---------------------------------------------------------------------------
// Window steps built on the walk.

struct step_context {
    kivf_plan *plan;
    int64_t d, width;
    const int64_t *extent;
    buffer<int64_t> stride;
    int threads;
    buffer<double> scratch;       // per thread: d rows of width values
    buffer<double> sums;          // per thread: the walk's 2 * width values
    buffer<window_axis> axes;     // per thread: d axes
    bool sorted;                  // nodes visited in window-start order
    // Batches of nodes that share a grid line (three dimensions): per thread
    // batch_capacity frames, window rows, vector stores and samples.
    static constexpr int batch_capacity = 32;
    bool batching;
    buffer<window_axis> batch_axes;
    buffer<double> batch_rows;
    buffer<double> batch_store;
    buffer<double> batch_samples;
    buffer<int64_t> batch_nodes;

    step_context(kivf_plan *p, bool batched)
        : plan(p), d(p->d), width(2 * p->m + 2), extent(p->n), stride(p->d), threads(omp_get_max_threads()),
          scratch(static_cast<int64_t>(threads) * p->d * (2 * p->m + 2)),
          sums(static_cast<int64_t>(threads) * 2 * (2 * p->m + 2)),
          axes(static_cast<int64_t>(threads) * p->d), sorted((p->flags & SORT_NODE_INDICES) != 0),
          batching(batched),
          batch_axes(batched ? static_cast<int64_t>(threads) * batch_capacity * p->d : 0),
          batch_rows(batched ? static_cast<int64_t>(threads) * batch_capacity * p->d * (2 * p->m + 2) : 0),
          batch_store(batched ? static_cast<int64_t>(threads) * batch_capacity * batch_store_per_node(2 * p->m + 2)
                              : 0),
          batch_samples(batched ? static_cast<int64_t>(threads) * batch_capacity * 2 : 0),
          batch_nodes(batched ? static_cast<int64_t>(threads) * batch_capacity : 0) {
        stride[d - 1] = 1;
        for (int64_t t = d - 2; t >= 0; --t) stride[t] = stride[t + 1] * p->n[t + 1];
    }
    grid_shape shape() const { return {width, extent, stride.get()}; }

    // The calling thread's axes for node j at sorted position p.
    template <class Rows>
    window_axis *frame(const Rows &rows, int64_t j, int64_t p) const {
        const int64_t me = omp_get_thread_num();
        return frame_into(rows, j, p, axes.get() + me * d, scratch.get() + me * d * width);
    }

    template <class Rows>
    window_axis *frame_into(const Rows &rows, int64_t j, int64_t p, window_axis *axis, double *row_scratch) const {
        if constexpr (!Rows::reads_coordinates) {
            if (sorted) {
                // The sort key is the row-major index of the wrapped window start.
                int64_t key = plan->node_indices[p].key;
                for (int64_t t = d - 1; t >= 0; --t) {
                    axis[t].start = key % extent[t];
                    key /= extent[t];
                    axis[t].weight = rows.row(j, t, 0.0, 0.0, 0, nullptr);
                    axis[t].index = nullptr;
                }
                return axis;
            }
        }
        const double *x = plan->x + j * d;
        for (int64_t t = 0; t < d; ++t) {
            const double n = static_cast<double>(extent[t]);
            const int64_t u = window_start(n, x[t], plan->m);
            axis[t].weight = rows.row(j, t, n, x[t], u, row_scratch + t * width);
            axis[t].index = nullptr;
            axis[t].start = wrap_index(u, extent[t]);
        }
        return axis;
    }

    double *work() const { return sums.get() + static_cast<int64_t>(omp_get_thread_num()) * 2 * width; }

    int64_t node_at(int64_t position) const { return sorted ? plan->node_indices[position].node_index : position; }

    // Visits node positions [begin, end) in order, fetching ahead what the
    // coming nodes will read: in sorted order their coordinates and window
    // rows and samples are scattered over memory; in one dimension, where nodes are not
    // sorted by default, their windows are scattered over the grid.
    template <class Rows, class Visit>
    void for_positions(const Rows &rows, int64_t begin, int64_t end, Visit visit) const {
        constexpr int64_t ahead = 8;
        const double n0 = static_cast<double>(extent[0]);
        const char *grid_bytes = reinterpret_cast<const char *>(plan->grid);
        for (int64_t p = begin; p < end; ++p) {
            if (p + 2 * ahead < end) {
                const int64_t later = node_at(p + 2 * ahead);
                if (Rows::reads_coordinates || !sorted) __builtin_prefetch(plan->x + later * d);
                __builtin_prefetch(plan->f + later, 1);
                rows.prefetch(later);
            }
            if (d == 1 && p + ahead < end) {
                const int64_t u = window_start(n0, plan->x[node_at(p + ahead)], plan->m);
                const int64_t first = u < 0 ? u + extent[0] : u;
                if (first >= 0 && first + width <= extent[0])
                    for (int64_t byte = 0; byte < width * 16; byte += 64)
                        __builtin_prefetch(grid_bytes + first * 16 + byte);
            }
            visit(node_at(p), p);
        }
    }

    // As for_positions, but sorted nodes whose windows start in the same grid
    // line (equal keys but for the last dimension) are handed over in
    // batches, flush(axes, nodes, count).
    template <class Rows, class Flush>
    void for_batches(const Rows &rows, int64_t begin, int64_t end, Flush flush) const {
        const int64_t me = omp_get_thread_num();
        window_axis *slot_axes = batch_axes.get() + me * batch_capacity * d;
        double *slot_rows = batch_rows.get() + me * batch_capacity * d * width;
        int64_t *nodes = batch_nodes.get() + me * batch_capacity;
        const window_axis *pointers[batch_capacity];
        const int64_t n_last = extent[d - 1];
        int count = 0;
        int64_t line = -1;
        auto flush_batch = [&] {
            if (count > 0) flush(pointers, nodes, count);
            count = 0;
        };
        for_positions(rows, begin, end, [&](int64_t j, int64_t p) {
            const int64_t this_line = plan->node_indices[p].key / n_last;
            if (count > 0 && (this_line != line || count == batch_capacity)) flush_batch();
            window_axis *axis =
                frame_into(rows, j, p, slot_axes + int64_t{count} * d, slot_rows + int64_t{count} * d * width);
            line = this_line;
            pointers[count] = axis;
            nodes[count] = j;
            ++count;
        });
        flush_batch();
    }

    double *store() const {
        return batch_store.get() + omp_get_thread_num() * batch_capacity * batch_store_per_node(width);
    }
    double *samples() const { return batch_samples.get() + omp_get_thread_num() * batch_capacity * 2; }
};

template <int D, class Rows>
void trafo_window_step(step_context &ctx, const Rows &rows) {
    const grid_shape shape = ctx.shape();
    const gather_function gather_node = select_gather<D>(ctx.width);
    const gather_batch_function gather_batch = ctx.batching ? select_gather_batch(ctx.width) : nullptr;
    const double *grid = &ctx.plan->grid[0][0];
    kivf_complex *f = ctx.plan->f;
#pragma omp parallel num_threads(ctx.threads) default(none) shared(ctx, rows, shape, grid, f, gather_node, gather_batch)
    {
        const index_range mine = my_static_slice(ctx.plan->M_total);
        double *work = ctx.work();
        auto single = [&](int64_t j, const window_axis *axis) {
            double re, im;
            gather_node(ctx.d, shape, axis, grid, work, re, im);
            f[j][0] = re;
            f[j][1] = im;
        };
        if (gather_batch) {
            double *store = ctx.store(), *re = ctx.samples(), *im = re + step_context::batch_capacity;
            ctx.for_batches(
                rows, mine.begin, mine.end, [&](const window_axis *const *axes, const int64_t *nodes, int count) {
                    gather_batch(shape, axes, count, grid, store, re, im);
                    for (int b = 0; b < count; ++b) f[nodes[b]][0] = re[b], f[nodes[b]][1] = im[b];
                });
        } else {
            ctx.for_positions(rows, mine.begin, mine.end,
                              [&](int64_t j, int64_t p) { single(j, ctx.frame(rows, j, p)); });
        }
    }
}

template <int D, class Rows>
void adjoint_window_step(step_context &ctx, const Rows &rows) {
    const grid_shape shape = ctx.shape();
    const scatter_function scatter_plain = select_scatter<D, plain_add>(ctx.width);
    const scatter_function scatter_atomic = select_scatter<D, atomic_add>(ctx.width);
    const scatter_batch_function scatter_batch = ctx.batching ? select_scatter_batch(ctx.width) : nullptr;
    double *grid = &ctx.plan->grid[0][0];
    const kivf_complex *f = ctx.plan->f;
    kivf_plan *plan = ctx.plan;
    const bool blockwise = (plan->flags & ADJOINT_OMP_BLOCKWISE) != 0;
#pragma omp parallel num_threads(ctx.threads) default(none) \
    shared(ctx, rows, shape, grid, f, plan, scatter_plain, scatter_atomic, scatter_batch, blockwise)
    {
        double *work = ctx.work();
        // A team of one has nobody to race with.
        const bool alone = omp_get_num_threads() == 1;
        const scatter_function spread = blockwise || alone ? scatter_plain : scatter_atomic;
        const grid_block block = blockwise ? my_block(plan->d, plan->n, plan->m) : grid_block{};
        const row_filter rows_written =
            blockwise ? row_filter{block.first_row, block.last_row} : row_filter{0, plan->n[0] - 1};
        auto visit = [&](int64_t first, int64_t end) {
            if (scatter_batch && (blockwise || alone)) {
                double *store = ctx.store(), *re = ctx.samples(), *im = re + step_context::batch_capacity;
                ctx.for_batches(
                    rows, first, end, [&](const window_axis *const *axes, const int64_t *nodes, int count) {
                        for (int b = 0; b < count; ++b) re[b] = f[nodes[b]][0], im[b] = f[nodes[b]][1];
                        scatter_batch(shape, axes, count, grid, store, re, im, rows_written);
                    });
            } else {
                ctx.for_positions(rows, first, end, [&](int64_t j, int64_t p) {
                    spread(ctx.d, shape, ctx.frame(rows, j, p), grid, work, f[j][0], f[j][1], rows_written);
                });
            }
        };
        if (blockwise) {
            for_each_run_in_block(plan->node_indices, plan->M_total, block, visit);
        } else {
            const index_range mine = my_static_slice(plan->M_total);
            visit(mine.begin, mine.end);
        }
    }
}

// The full-tensor strategy: every window point's value and grid index are
// stored, so the step is a plain sum over the table.
void trafo_tensor(step_context &ctx) {
    kivf_plan *plan = ctx.plan;
    int64_t L = 1;
    for (int64_t t = 0; t < ctx.d; ++t) L *= ctx.width;
#pragma omp parallel num_threads(ctx.threads) default(none) shared(ctx, plan, L)
    {
        const index_range mine = my_static_slice(plan->M_total);
        for (int64_t p = mine.begin; p < mine.end; ++p) {
            const int64_t j = ctx.node_at(p);
            const double *psi = plan->psi + j * L;
            const int64_t *index = plan->psi_grid_index + j * L;
            double re = 0.0, im = 0.0;
            for (int64_t e = 0; e < L; ++e) {
                re += psi[e] * plan->grid[index[e]][0];
                im += psi[e] * plan->grid[index[e]][1];
            }
            plan->f[j][0] = re;
            plan->f[j][1] = im;
        }
    }
}

void adjoint_tensor(step_context &ctx) {
    kivf_plan *plan = ctx.plan;
    int64_t L = 1;
    for (int64_t t = 0; t < ctx.d; ++t) L *= ctx.width;
    const int64_t group = L / ctx.width; // the entries of one row of dimension 0
    const int64_t row_size = ctx.d > 1 ? product(plan->n + 1, ctx.d - 1) : 1;
    if (plan->flags & ADJOINT_OMP_BLOCKWISE) {
#pragma omp parallel num_threads(ctx.threads) default(none) shared(ctx, plan, L, group, row_size)
        {
            const grid_block block = my_block(plan->d, plan->n, plan->m);
            const int64_t lo = row_size * block.first_row, hi = row_size * (block.last_row + 1);
            for_each_run_in_block(plan->node_indices, plan->M_total, block, [&](int64_t first, int64_t end) {
              for (int64_t p = first; p < end; ++p) {
                const int64_t j = plan->node_indices[p].node_index;
                const double *psi = plan->psi + j * L;
                const int64_t *index = plan->psi_grid_index + j * L;
                const double re = plan->f[j][0], im = plan->f[j][1];
                for (int64_t e0 = 0; e0 < L; e0 += group) {
                    if (index[e0] < lo || index[e0] >= hi) continue;
                    for (int64_t e = e0; e < e0 + group; ++e) {
                        plan->grid[index[e]][0] += psi[e] * re;
                        plan->grid[index[e]][1] += psi[e] * im;
                    }
                }
              }
            });
        }
        return;
    }
#pragma omp parallel num_threads(ctx.threads) default(none) shared(ctx, plan, L)
    {
        const index_range mine = my_static_slice(plan->M_total);
        for (int64_t p = mine.begin; p < mine.end; ++p) {
            const int64_t j = ctx.node_at(p);
            const double *psi = plan->psi + j * L;
            const int64_t *index = plan->psi_grid_index + j * L;
            const double re = plan->f[j][0], im = plan->f[j][1];
            for (int64_t e = 0; e < L; ++e) {
                atomic_add::add(plan->grid[index[e]][0], psi[e] * re);
                atomic_add::add(plan->grid[index[e]][1], psi[e] * im);
            }
        }
    }
}

// Strategies whose node order is not made by a precomputation sort in every
// call, so that a change of x needs no new precomputation.
void prepare_node_order(kivf_plan *plan, window_strategy strategy) {
    if (!(plan->flags & SORT_NODE_INDICES)) return;
    if (strategy == window_strategy::fg_on_the_fly || strategy == window_strategy::lin ||
        strategy == window_strategy::formula)
        order_nodes(plan);
}

template <int D, bool Forward>
void window_step(kivf_plan *plan) {
    const window_strategy strategy = choose_strategy(plan->flags);
    // Three-dimensional windows walk sorted nodes in batches of a grid line.
    step_context ctx(plan, D == 3 && (plan->flags & SORT_NODE_INDICES) && plan->m <= 15 &&
                               lines_of_whole_vectors(plan->n[D - 1]));
    if (strategy == window_strategy::tensor) {
        if constexpr (Forward)
            trafo_tensor(ctx);
        else
            adjoint_tensor(ctx);
        return;
    }
    prepare_node_order(plan, strategy);
    auto run = [&](const auto &rows) {
        if constexpr (Forward)
            trafo_window_step<D>(ctx, rows);
        else
            adjoint_window_step<D>(ctx, rows);
    };
    switch (strategy) {
    case window_strategy::per_dim:
        run(per_dim_rows{plan->psi, plan->d, ctx.width});
        break;
    case window_strategy::lin:
        run(lin_rows{plan, ctx.width});
        break;
    default:
        run(formula_rows{plan, ctx.width});
        break;
    }
}

template <int D>
void fast_trafo(kivf_plan *plan) {
    plan->grid = plan->fft_buffer_2;
    plan->grid_hat = plan->fft_buffer_1;
    deconvolve<true>(plan);
    fftw_execute(plan->fft_plan_forward);
    window_step<D, true>(plan);
}

template <int D>
void fast_adjoint(kivf_plan *plan) {
    plan->grid = plan->fft_buffer_2;
    plan->grid_hat = plan->fft_buffer_1;
    clear(plan->grid, plan->n_total);
    window_step<D, false>(plan);
    fftw_execute(plan->fft_plan_backward);
    deconvolve<false>(plan);
}

template <int D>
void trafo_with_fallback(kivf_plan *plan) {
    if (falls_back_to_direct(plan))
        kivf_trafo_direct(plan);
    else
        fast_trafo<D>(plan);
}

template <int D>
void adjoint_with_fallback(kivf_plan *plan) {
    if (falls_back_to_direct(plan))
        kivf_adjoint_direct(plan);
    else
        fast_adjoint<D>(plan);
}

} // namespace

void trafo_general(kivf_plan *plan) { trafo_with_fallback<0>(plan); }
void adjoint_general(kivf_plan *plan) { adjoint_with_fallback<0>(plan); }

} // namespace kivf::detail

using namespace kivf::detail;

extern "C" {

void kivf_trafo(kivf_plan *plan) {
    switch (plan->d) {
    case 1: return trafo_with_fallback<1>(plan);
    case 2: return trafo_with_fallback<2>(plan);
    case 3: return trafo_with_fallback<3>(plan);
    case 4: return trafo_with_fallback<4>(plan);
    case 5: return trafo_with_fallback<5>(plan);
    default: return trafo_with_fallback<0>(plan);
    }
}

void kivf_adjoint(kivf_plan *plan) {
    switch (plan->d) {
    case 1: return adjoint_with_fallback<1>(plan);
    case 2: return adjoint_with_fallback<2>(plan);
    case 3: return adjoint_with_fallback<3>(plan);
    case 4: return adjoint_with_fallback<4>(plan);
    case 5: return adjoint_with_fallback<5>(plan);
    default: return adjoint_with_fallback<0>(plan);
    }
}

// On a plan of another dimension a driver would read past the ends of N and
// n, so it hands such a plan to the entry that serves every dimension.
void kivf_trafo_1d(kivf_plan *plan) {
    if (plan->d != 1) return kivf_trafo(plan);
    trafo_with_fallback<1>(plan);
}
void kivf_trafo_2d(kivf_plan *plan) {
    if (plan->d != 2) return kivf_trafo(plan);
    trafo_with_fallback<2>(plan);
}
void kivf_trafo_3d(kivf_plan *plan) {
    if (plan->d != 3) return kivf_trafo(plan);
    trafo_with_fallback<3>(plan);
}
void kivf_adjoint_1d(kivf_plan *plan) {
    if (plan->d != 1) return kivf_adjoint(plan);
    adjoint_with_fallback<1>(plan);
}
void kivf_adjoint_2d(kivf_plan *plan) {
    if (plan->d != 2) return kivf_adjoint(plan);
    adjoint_with_fallback<2>(plan);
}
void kivf_adjoint_3d(kivf_plan *plan) {
    if (plan->d != 3) return kivf_adjoint(plan);
    adjoint_with_fallback<3>(plan);
}

} // extern "C"
