// The walk over a node's window: per dimension a row of 2m+2 weights and the
// grid indices they belong to, combined row-major.
//
// One walk serves every window step: the transform gathers (a weighted sum
// of grid values), the adjoint scatters (adds a weighted value into the grid)
// with plain additions and, in the blockwise adjoint, only into the rows of
// dimension 0 that the calling thread owns (only the full-tensor scatter,
// which walks no window, adds atomically).  The dimension is a
// compile-time constant up to max_static_dimensions; larger ones recurse at
// run time.
//
// Grids hold C doubles per point: 2 for the complex grids of the core
// transform, 1 for the real grids of the cosine and sine transforms.
//
// The innermost dimension is contiguous in memory.  The walk therefore never
// multiplies a grid value by its full window product: the gather first sums
// the innermost rows of all outer points, each scaled by the outer partial
// product (one multiply-add per grid value, over contiguous memory, which the
// compiler vectorises), and applies the innermost weights once at the end; the
// scatter forms the innermost row times the sample once per node and adds it,
// scaled by the outer partial product, into every innermost row.  The wrap at
// the grid's end splits an innermost row into at most two contiguous runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kivf::detail {

constexpr int max_static_dimensions = 5;

// A node's window in one dimension: its 2m+2 weights and the grid indices
// start, start+1, .., which wrap at the grid's end.
struct window_axis {
    const double *weight;
    int64_t start;
};

// The grid's shape: window points per dimension, extent and row-major stride
// per dimension.
struct grid_shape {
    int64_t width;
    const int64_t *extent;
    const int64_t *stride;
};

// Rows of dimension 0 that a scatter may write, inclusive.  The full range
// for every adjoint but the blockwise one.
struct row_filter {
    int64_t first;
    int64_t last;
};

struct plain_add {
    static void add(double &target, double value) { target += value; }
    static constexpr bool vectorisable = true;
};

struct atomic_add {
    static void add(double &target, double value) {
#pragma omp atomic update
        target += value;
    }
    static constexpr bool vectorisable = false;
};

namespace walk {

// y[0 .. count) += a * x[0 .. count)
inline void axpy(double *y, double a, const double *x, int64_t count) {
#pragma omp simd
    for (int64_t q = 0; q < count; ++q) y[q] += a * x[q];
}

template <class Add>
inline void add_scaled(double *y, double a, const double *x, int64_t count) {
    if constexpr (Add::vectorisable) {
        axpy(y, a, x, count);
    } else {
        for (int64_t q = 0; q < count; ++q) Add::add(y[q], a * x[q]);
    }
}

// The grid index of window point l of an axis.
inline int64_t grid_index(const window_axis &axis, int64_t extent, int64_t l) {
    const int64_t g = axis.start + l;
    return g < extent ? g : g - extent;
}

// The innermost window as contiguous runs (first point l, grid index g,
// count), clipped to the grid indices [lo, hi].
template <class Visit>
inline void for_each_run(const window_axis &axis, int64_t extent, int64_t width, int64_t lo, int64_t hi,
                         Visit visit) {
    const int64_t first_count = std::min(width, extent - axis.start);
    auto clipped = [&](int64_t l0, int64_t g0, int64_t count) {
        const int64_t begin = std::max(g0, lo), end = std::min(g0 + count - 1, hi);
        if (begin <= end) visit(l0 + (begin - g0), begin, end - begin + 1);
    };
    clipped(0, axis.start, first_count);
    if (first_count < width) clipped(first_count, 0, width - first_count);
}

// sums[Cl .. Cl+C-1] += scale * grid value at innermost window point l.
// W > 0 is the window width known at compile time: a row that does not wrap
// is then one fixed-length multiply-add that the compiler unrolls and keeps
// in registers.
template <int W, int C>
inline void gather_row(const grid_shape &shape, const window_axis &axis, int64_t t, const double *grid_row,
                       double scale, double *sums) {
    if constexpr (W > 0) {
        if (axis.start + W <= shape.extent[t]) {
            const double *g = grid_row + C * axis.start;
#pragma omp simd
            for (int q = 0; q < C * W; ++q) sums[q] += scale * g[q];
            return;
        }
    }
    for_each_run(axis, shape.extent[t], shape.width, 0, shape.extent[t] - 1,
                 [&](int64_t l, int64_t g, int64_t count) { axpy(sums + C * l, scale, grid_row + C * g, C * count); });
}

// Grid values at innermost window point l += scale * row[Cl .. Cl+C-1].
template <int W, int C, class Add>
inline void scatter_row(const grid_shape &shape, const window_axis &axis, int64_t t, double *grid_row, double scale,
                        const double *row, row_filter rows) {
    if constexpr (W > 0 && Add::vectorisable) {
        if (axis.start >= rows.first && axis.start + W - 1 <= rows.last &&
            axis.start + W <= shape.extent[t]) {
            double *g = grid_row + C * axis.start;
#pragma omp simd
            for (int q = 0; q < C * W; ++q) g[q] += scale * row[q];
            return;
        }
    }
    for_each_run(axis, shape.extent[t], shape.width, rows.first, rows.last, [&](int64_t l, int64_t g, int64_t count) {
        add_scaled<Add>(grid_row + C * g, scale, row + C * l, C * count);
    });
}

template <int Remaining, int W = 0, int C = 2>
struct level {
    static void gather(const grid_shape &shape, const window_axis *axis, int64_t t, const double *grid, int64_t base,
                       double scale, double *sums) {
        if constexpr (Remaining == 1) {
            gather_row<W, C>(shape, axis[t], t, grid + C * base, scale, sums);
        } else {
            const int64_t extent = shape.extent[t], stride = shape.stride[t];
            const int64_t width = W > 0 ? W : shape.width;
            for (int64_t l = 0; l < width; ++l)
                level<Remaining - 1, W, C>::gather(shape, axis, t + 1, grid,
                                                   base + grid_index(axis[t], extent, l) * stride,
                                                   scale * axis[t].weight[l], sums);
        }
    }

    template <class Add>
    static void scatter(const grid_shape &shape, const window_axis *axis, int64_t t, double *grid, int64_t base,
                        double scale, const double *row, row_filter rows) {
        if constexpr (Remaining == 1) {
            scatter_row<W, C, Add>(shape, axis[t], t, grid + C * base, scale, row, rows);
        } else {
            const int64_t extent = shape.extent[t], stride = shape.stride[t];
            const int64_t width = W > 0 ? W : shape.width;
            const row_filter all = {0, shape.extent[t + 1] - 1};
            for (int64_t l = 0; l < width; ++l) {
                const int64_t g = grid_index(axis[t], extent, l);
                if (g < rows.first || g > rows.last) continue;
                level<Remaining - 1, W, C>::template scatter<Add>(shape, axis, t + 1, grid, base + g * stride,
                                                                  scale * axis[t].weight[l], row, all);
            }
        }
    }
};

// Run-time recursion for dimensions beyond the compile-time ones.
template <int C = 2>
inline void gather_dynamic(int64_t remaining, const grid_shape &shape, const window_axis *axis, int64_t t,
                           const double *grid, int64_t base, double scale, double *sums) {
    switch (remaining) {
    case 1: return level<1, 0, C>::gather(shape, axis, t, grid, base, scale, sums);
    case 2: return level<2, 0, C>::gather(shape, axis, t, grid, base, scale, sums);
    case 3: return level<3, 0, C>::gather(shape, axis, t, grid, base, scale, sums);
    default: break;
    }
    const int64_t extent = shape.extent[t], stride = shape.stride[t];
    for (int64_t l = 0; l < shape.width; ++l)
        gather_dynamic<C>(remaining - 1, shape, axis, t + 1, grid, base + grid_index(axis[t], extent, l) * stride,
                          scale * axis[t].weight[l], sums);
}

template <class Add, int C = 2>
inline void scatter_dynamic(int64_t remaining, const grid_shape &shape, const window_axis *axis, int64_t t,
                            double *grid, int64_t base, double scale, const double *row, row_filter rows) {
    switch (remaining) {
    case 1: return level<1, 0, C>::template scatter<Add>(shape, axis, t, grid, base, scale, row, rows);
    case 2: return level<2, 0, C>::template scatter<Add>(shape, axis, t, grid, base, scale, row, rows);
    case 3: return level<3, 0, C>::template scatter<Add>(shape, axis, t, grid, base, scale, row, rows);
    default: break;
    }
    const int64_t extent = shape.extent[t], stride = shape.stride[t];
    const row_filter all = {0, shape.extent[t + 1] - 1};
    for (int64_t l = 0; l < shape.width; ++l) {
        const int64_t g = grid_index(axis[t], extent, l);
        if (g < rows.first || g > rows.last) continue;
        scatter_dynamic<Add, C>(remaining - 1, shape, axis, t + 1, grid, base + g * stride,
                                scale * axis[t].weight[l], row, all);
    }
}

} // namespace walk

// The walk proper for C doubles per grid point: sums[Cl .. Cl+C-1] of the
// innermost point l, weighted by the outer partial products.
template <int D, int C>
inline void gather_sums(int64_t d, const grid_shape &shape, const window_axis *axis, const double *grid,
                        double *sums) {
    std::fill(sums, sums + C * shape.width, 0.0);
    if constexpr (D > 0)
        walk::level<D, 0, C>::gather(shape, axis, 0, grid, 0, 1.0, sums);
    else
        walk::gather_dynamic<C>(d, shape, axis, 0, grid, 0, 1.0, sums);
}

template <int D, int C, class Add>
inline void scatter_row_values(int64_t d, const grid_shape &shape, const window_axis *axis, double *grid,
                               const double *row, row_filter rows) {
    if constexpr (D > 0)
        walk::level<D, 0, C>::template scatter<Add>(shape, axis, 0, grid, 0, 1.0, row, rows);
    else
        walk::scatter_dynamic<Add, C>(d, shape, axis, 0, grid, 0, 1.0, row, rows);
}

// Sum over the node's window of weight * grid value, C doubles a point (out
// receives C values).  D is the dimension when known at compile time
// (1 .. max_static_dimensions), 0 for any d.  `work` holds C * width doubles
// of the calling thread.
template <int D, int C>
inline void gather(int64_t d, const grid_shape &shape, const window_axis *axis, const double *grid, double *work,
                   double *out) {
    const int64_t width = shape.width;
    gather_sums<D, C>(d, shape, axis, grid, work);
    const double *inner = axis[d - 1].weight;
    if constexpr (C == 1) {
        double v = 0.0;
#pragma omp simd reduction(+ : v)
        for (int64_t l = 0; l < width; ++l) v += inner[l] * work[l];
        out[0] = v;
    } else {
        double r = 0.0, i = 0.0;
#pragma omp simd reduction(+ : r, i)
        for (int64_t l = 0; l < width; ++l) {
            r += inner[l] * work[2 * l];
            i += inner[l] * work[2 * l + 1];
        }
        out[0] = r;
        out[1] = i;
    }
}

// Adds value[0 .. C) * weight into the grid over the node's window, only in
// the rows of dimension 0 that the filter lets through.  `work` as for gather.
template <int D, int C, class Add>
inline void scatter(int64_t d, const grid_shape &shape, const window_axis *axis, double *grid, double *work,
                    const double *value, row_filter rows) {
    const int64_t width = shape.width;
    const double *inner = axis[d - 1].weight;
    if constexpr (C == 1) {
        const double v = value[0];
#pragma omp simd
        for (int64_t l = 0; l < width; ++l) work[l] = inner[l] * v;
    } else {
        const double re = value[0], im = value[1];
#pragma omp simd
        for (int64_t l = 0; l < width; ++l) {
            work[2 * l] = inner[l] * re;
            work[2 * l + 1] = inner[l] * im;
        }
    }
    scatter_row_values<D, C, Add>(d, shape, axis, grid, work, rows);
}

// The same walks with the window width W = 2m+2 fixed at compile time, for
// the dimensions the dedicated drivers serve.  An innermost row of W points
// (C doubles each) is held in V vector registers (the row padded to whole
// vectors): the gather keeps its V vector sums in registers across all outer
// points, the scatter its V vectors of weighted sample values.  The padding
// reads (and, in the scatter, adds zero to) a few grid values past the window
// in the same row of the grid; a node whose padded innermost row would pass
// the grid's end takes the general walk.
namespace walk {

#if defined(__AVX512F__)
constexpr int lanes = 8;
#else
constexpr int lanes = 4;
#endif
typedef double vec __attribute__((vector_size(8 * lanes)));
typedef double vec_in_memory __attribute__((vector_size(8 * lanes), aligned(8), may_alias));

// Vectors that hold one innermost row of W points.
template <int W, int C>
constexpr int row_vectors = (C * W + lanes - 1) / lanes;

template <int W, int C>
inline bool padded_row_fits(const grid_shape &shape, const window_axis &inner, int64_t last) {
    constexpr int64_t padded_points = row_vectors<W, C> * lanes / C;
    return inner.start + padded_points <= shape.extent[last];
}

template <int V>
inline void add_row(vec (&sums)[V], double scale, const double *g) {
    const vec s = vec{} + scale;
    const vec_in_memory *in = reinterpret_cast<const vec_in_memory *>(g);
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) sums[v] += s * in[v];
}

template <int V>
inline void spread_row(const vec (&values)[V], double scale, double *g) {
    const vec s = vec{} + scale;
    vec_in_memory *out = reinterpret_cast<vec_in_memory *>(g);
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) out[v] += s * values[v];
}

// Vectors of P doubles: P = lanes / C window points of a grid row.
template <int P>
struct point_vector {
    typedef double type __attribute__((vector_size(8 * P)));
    typedef double in_memory __attribute__((vector_size(8 * P), aligned(8), may_alias));
};

// Lane q of the result is chunk lane q / C: each point's value repeated for
// its C doubles.
template <int C, int P, int... Lane>
inline vec repeat_points(typename point_vector<P>::type chunk, std::integer_sequence<int, Lane...>) {
    return __builtin_shufflevector(chunk, chunk, (Lane / C)...);
}

// Vector v of the row of W weights shifted by S points: lane q holds the
// weight of window point (v lanes + q) / C - S, zero for points outside the
// row.  Read as whole vectors within the row and shuffled in registers: a
// row assembled value by value in memory and read back as vectors would
// stall on store forwarding.
template <int W, int C, int S, int v, int... Lane>
inline vec weight_vector(const double *weight, std::integer_sequence<int, Lane...>) {
    constexpr int P = lanes / C, first = v * P - S;
    typedef typename point_vector<P>::type points;
    if constexpr (first >= W || first + P <= 0) {
        return vec{};
    } else if constexpr (W < P) { // a row narrower than a vector (m < 3): point by point
        points chunk = {};
        for (int q = 0; q < P; ++q)
            if (first + q >= 0 && first + q < W) chunk[q] = weight[first + q];
        return repeat_points<C, P>(chunk, std::make_integer_sequence<int, lanes>{});
    } else {
        // The P points read: the vector's own, moved inside the row.
        constexpr int base = first < 0 ? 0 : (first > W - P ? W - P : first);
        const points loaded = *reinterpret_cast<const typename point_vector<P>::in_memory *>(weight + base);
        const points zero = {};
        const points chunk = __builtin_shufflevector(
            loaded, zero, (first + Lane >= 0 && first + Lane < W ? first + Lane - base : P)...);
        return repeat_points<C, P>(chunk, std::make_integer_sequence<int, lanes>{});
    }
}

template <int W, int C, int S, int V, int... v>
inline void shifted_weights(const double *weight, vec (&out)[V], std::integer_sequence<int, v...>) {
    ((out[v] = weight_vector<W, C, S, v>(weight, std::make_integer_sequence<int, lanes / C>{})), ...);
}

// The row of W weights as V vectors, shifted by `shift` points (0 <= shift
// < lanes / C, picked among compile-time shifts).
template <int W, int C, int V, int... S>
inline void weight_vectors(const double *weight, int shift, vec (&out)[V], std::integer_sequence<int, S...>) {
    ((shift == S ? (shifted_weights<W, C, S>(weight, out, std::make_integer_sequence<int, V>{}), 0) : 0), ...);
}

template <int W, int C, int V>
inline void weight_vectors(const double *weight, int shift, vec (&out)[V]) {
    weight_vectors<W, C>(weight, shift, out, std::make_integer_sequence<int, lanes / C>{});
}

template <int W, int C, int V>
inline void weight_vectors(const double *weight, vec (&out)[V]) {
    shifted_weights<W, C, 0>(weight, out, std::make_integer_sequence<int, V>{});
}

template <int C, int... Lane>
inline vec repeated_value(const double *value, std::integer_sequence<int, Lane...>) {
    static_assert(C == 2, "complex values only");
    const vec real = vec{} + value[0], imaginary = vec{} + value[1];
    return __builtin_shufflevector(real, imaginary, (Lane % 2 ? lanes + Lane : Lane)...);
}

// Lane q holds value[q % C], from broadcasts blended in registers (see
// weight_vector; GCC widens a shuffle of a two-lane vector through memory).
template <int C>
inline vec repeated_value(const double *value) {
    if constexpr (C == 1)
        return vec{} + value[0];
    else
        return repeated_value<C>(value, std::make_integer_sequence<int, lanes>{});
}

} // namespace walk

namespace walk {

// Grid points a vector holds.
template <int C>
constexpr int points_per_vector = lanes / C;

// Vectors that cover W points starting anywhere within a vector.
template <int W, int C>
constexpr int aligned_row_vectors = (W + 2 * (points_per_vector<C> - 1)) / points_per_vector<C>;

// A node's innermost row as whole vectors of the grid line, aligned to the
// vector width: the first vector starts at the node's window start rounded
// down, and a vector past the line's end continues at its beginning (the
// line length is a multiple of the vector width, so no vector straddles the
// wrap).  The window point l sits at point offset `shift` + l of the row.
template <int W, int C>
struct aligned_row {
    int64_t offset[aligned_row_vectors<W, C>]; // in doubles from the line's start
    int shift;

    aligned_row(int64_t start, int64_t extent) {
        constexpr int per_vector = points_per_vector<C>;
        const int64_t first = start - start % per_vector;
        shift = static_cast<int>(start - first);
        for (int v = 0; v < aligned_row_vectors<W, C>; ++v) {
            int64_t position = first + int64_t{v} * per_vector;
            if (position >= extent) position -= extent;
            offset[v] = C * position;
        }
    }
};

} // namespace walk

// Whether aligned rows (see aligned_row) can walk this grid: innermost lines
// of whole vectors.
template <int C>
inline bool lines_of_whole_vectors(int64_t line_length) {
    constexpr int per_vector = walk::points_per_vector<C>;
    return line_length % per_vector == 0 && line_length >= 2 * per_vector;
}

namespace walk {

// Sum of the lanes of each of the C parts of sum over v of weights[v] * sums[v].
template <int C, int V>
inline void apply_inner_weights(const vec (&weights)[V], const vec_in_memory *sums, double *out) {
    vec total = weights[0] * sums[0];
    for (int v = 1; v < V; ++v) total += weights[v] * sums[v];
    double part[C] = {};
    for (int q = 0; q < lanes; ++q) part[q % C] += total[q];
    for (int c = 0; c < C; ++c) out[c] = part[c];
}

} // namespace walk

template <int D, int W, int C>
void gather_fixed(int64_t d, const grid_shape &shape, const window_axis *axis, const double *grid, double *work,
                  double *out) {
    constexpr int V = walk::row_vectors<W, C>;
    const window_axis &inner = axis[D - 1];
    if (!walk::padded_row_fits<W, C>(shape, inner, D - 1)) return gather<D, C>(d, shape, axis, grid, work, out);
    const double *row = grid + C * inner.start;
    // Two sets of sums, taking the rows by turns: the multiply-adds into one
    // set form a chain whose latency, not the arithmetic, would set the pace.
    walk::vec sums[V] = {}, other[V] = {};
    if constexpr (D == 1) {
        walk::add_row<V>(sums, 1.0, row);
    } else {
        // W = 2m+2 is even, so the rows pair up; each set is named outright
        // (not picked by a pointer) so that both stay in registers.
        const int64_t n0 = shape.extent[0], stride0 = shape.stride[0];
        for (int l0 = 0; l0 < W; ++l0) {
            const double *row0 = row + C * walk::grid_index(axis[0], n0, l0) * stride0;
            const double p0 = axis[0].weight[l0];
            if constexpr (D == 2) {
                const double *row1 = row + C * walk::grid_index(axis[0], n0, l0 + 1) * stride0;
                walk::add_row<V>(sums, p0, row0);
                walk::add_row<V>(other, axis[0].weight[l0 + 1], row1);
                ++l0;
            } else {
                const int64_t n1 = shape.extent[1], stride1 = shape.stride[1];
                for (int l1 = 0; l1 < W; l1 += 2) {
                    walk::add_row<V>(sums, p0 * axis[1].weight[l1],
                                     row0 + C * walk::grid_index(axis[1], n1, l1) * stride1);
                    walk::add_row<V>(other, p0 * axis[1].weight[l1 + 1],
                                     row0 + C * walk::grid_index(axis[1], n1, l1 + 1) * stride1);
                }
            }
        }
        for (int v = 0; v < V; ++v) sums[v] += other[v];
    }
    // The innermost weights applied lane by lane, then the lanes of each of
    // the C parts summed.
    walk::vec weights[V];
    walk::weight_vectors<W, C>(inner.weight, weights);
    walk::vec total = weights[0] * sums[0];
    for (int v = 1; v < V; ++v) total += weights[v] * sums[v];
    double part[C] = {};
    for (int q = 0; q < walk::lanes; ++q) part[q % C] += total[q];
    for (int c = 0; c < C; ++c) out[c] = part[c];
}

namespace walk {

// Calls visit(line, scale) for every innermost grid line of a node's window
// in two or three dimensions whose row of dimension 0 the filter lets
// through: line points at the line's first value, scale is the product of
// the outer weights.
template <int D, int W, int C, class Visit>
inline void for_each_line(const grid_shape &shape, const window_axis *axis, double *grid, row_filter rows,
                          Visit visit) {
    const int64_t n0 = shape.extent[0], stride0 = shape.stride[0];
    for (int l0 = 0; l0 < W; ++l0) {
        const int64_t g0 = grid_index(axis[0], n0, l0);
        if (g0 < rows.first || g0 > rows.last) continue;
        double *plane = grid + C * g0 * stride0;
        const double p0 = axis[0].weight[l0];
        if constexpr (D == 2) {
            visit(plane, p0);
        } else {
            const int64_t n1 = shape.extent[1], stride1 = shape.stride[1];
            for (int l1 = 0; l1 < W; ++l1)
                visit(plane + C * grid_index(axis[1], n1, l1) * stride1, p0 * axis[1].weight[l1]);
        }
    }
}

} // namespace walk

// The scatter of one node in two or more dimensions on rows of whole aligned
// vectors.  Sorted nodes come in runs whose windows overlap: a vector read
// that partly overlaps the vector the previous node wrote would wait until
// that write reaches the cache (store forwarding fails), while aligned
// vectors overlap exactly or not at all.
template <int D, int W, int C>
void scatter_aligned(const grid_shape &shape, const window_axis *axis, double *grid, const double *value,
                     row_filter rows) {
    constexpr int V = walk::aligned_row_vectors<W, C>;
    const window_axis &inner = axis[D - 1];
    const walk::aligned_row<W, C> row(inner.start, shape.extent[D - 1]);
    walk::vec values[V] = {};
    walk::weight_vectors<W, C>(inner.weight, row.shift, values);
    const walk::vec repeated = walk::repeated_value<C>(value);
    for (int v = 0; v < V; ++v) values[v] *= repeated;
    auto spread = [&](double *line, double scale) {
        const walk::vec s = walk::vec{} + scale;
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) *reinterpret_cast<walk::vec_in_memory *>(line + row.offset[v]) += s * values[v];
    };
    walk::for_each_line<D, W, C>(shape, axis, grid, rows, spread);
}

template <int D, int W, int C, class Add>
void scatter_fixed(int64_t d, const grid_shape &shape, const window_axis *axis, double *grid, double *work,
                   const double *value, row_filter rows) {
    constexpr int V = walk::row_vectors<W, C>;
    if constexpr (D >= 2 && Add::vectorisable) {
        if (lines_of_whole_vectors<C>(shape.extent[D - 1]))
            return scatter_aligned<D, W, C>(shape, axis, grid, value, rows);
    }
    const window_axis &inner = axis[D - 1];
    // In one dimension the filter clips the row itself (padding included).
    constexpr int padded_points = V * walk::lanes / C;
    const bool clipped = D == 1 && (inner.start < rows.first || inner.start + padded_points - 1 > rows.last);
    if (!Add::vectorisable || clipped || !walk::padded_row_fits<W, C>(shape, inner, D - 1))
        return scatter<D, C, Add>(d, shape, axis, grid, work, value, rows);
    walk::vec values[V];
    walk::weight_vectors<W, C>(inner.weight, values);
    const walk::vec repeated = walk::repeated_value<C>(value);
    for (int v = 0; v < V; ++v) values[v] *= repeated;
    if constexpr (D == 1)
        walk::spread_row<V>(values, 1.0, grid + C * inner.start);
    else
        walk::for_each_line<D, W, C>(shape, axis, grid, rows, [&](double *line, double scale) {
            walk::spread_row<V>(values, scale, line + C * inner.start);
        });
}

// Two and three dimensions, batches of nodes whose windows start in the same
// grid line (the same first indices in every dimension but the last), as
// consecutive nodes in sorted order do.  Node after node, the W^(D-1) lines
// of a window would not stay in the first-level cache: they lie a power of
// two apart on the usual grids, so in two dimensions they compete for one
// cache set, and in three they are too many.  A batch walks its windows
// plane by plane (index l0 outermost, then node, then l1), so that the
// lines of one plane, shared by the whole batch, stay in the first-level
// cache while every node of the batch uses them.  Each node's vector sums
// or values are kept in `store` (V vectors a node) between planes.  Every
// grid value receives the same products in the same order as in the walk
// node by node.  Rows are read and written as whole aligned vectors of the
// grid line (see aligned_row), which also covers windows that wrap at the
// line's end.

// `out` receives C values a node.  The lines of a plane, the same for every
// node of the batch, and each node's vector offsets are found once.
template <int D, int W, int C>
void gather_batch(const grid_shape &shape, const window_axis *const *axes, int count, const double *grid,
                  double *store, double *out) {
    static_assert(D == 2 || D == 3, "batches in two and three dimensions");
    constexpr int V = walk::aligned_row_vectors<W, C>;
    constexpr int most = 32;
    walk::vec_in_memory *sums = reinterpret_cast<walk::vec_in_memory *>(store);
    for (int b = 0; b < count * V; ++b) sums[b] = walk::vec{};
    const window_axis *first = axes[0];
    const int64_t n0 = shape.extent[0], n_last = shape.extent[D - 1], stride0 = shape.stride[0];
    int64_t offset[most][V];
    for (int b = 0; b < count; ++b) {
        const walk::aligned_row<W, C> row(axes[b][D - 1].start, n_last);
        for (int v = 0; v < V; ++v) offset[b][v] = row.offset[v];
    }
    for (int l0 = 0; l0 < W; ++l0) {
        const double *plane = grid + C * walk::grid_index(first[0], n0, l0) * stride0;
        if constexpr (D == 2) {
            for (int b = 0; b < count; ++b) {
                const int64_t *at = offset[b];
                const walk::vec scale = walk::vec{} + axes[b][0].weight[l0];
#pragma GCC unroll 16
                for (int v = 0; v < V; ++v)
                    sums[b * V + v] += scale * *reinterpret_cast<const walk::vec_in_memory *>(plane + at[v]);
            }
        } else {
            const int64_t n1 = shape.extent[1], stride1 = shape.stride[1];
            const double *line[W];
            for (int l1 = 0; l1 < W; ++l1) line[l1] = plane + C * walk::grid_index(first[1], n1, l1) * stride1;
            for (int b = 0; b < count; ++b) {
                const window_axis *axis = axes[b];
                const int64_t *at = offset[b];
                // Two chains of multiply-adds, the lines by turns (see gather_fixed).
                walk::vec node_sums[V], other[V] = {};
                for (int v = 0; v < V; ++v) node_sums[v] = sums[b * V + v];
                const double p0 = axis[0].weight[l0];
                for (int l1 = 0; l1 < W; l1 += 2) {
                    const walk::vec scale = walk::vec{} + p0 * axis[1].weight[l1];
                    const walk::vec next_scale = walk::vec{} + p0 * axis[1].weight[l1 + 1];
#pragma GCC unroll 16
                    for (int v = 0; v < V; ++v) {
                        node_sums[v] += scale * *reinterpret_cast<const walk::vec_in_memory *>(line[l1] + at[v]);
                        other[v] += next_scale * *reinterpret_cast<const walk::vec_in_memory *>(line[l1 + 1] + at[v]);
                    }
                }
                for (int v = 0; v < V; ++v) sums[b * V + v] = node_sums[v] + other[v];
            }
        }
    }
    for (int b = 0; b < count; ++b) {
        const walk::aligned_row<W, C> row(axes[b][D - 1].start, n_last);
        walk::vec weights[V] = {};
        walk::weight_vectors<W, C>(axes[b][D - 1].weight, row.shift, weights);
        walk::apply_inner_weights<C>(weights, sums + b * V, out + C * b);
    }
}

namespace walk {

// Two nodes of a batch whose rows start Delta vectors apart add into the
// same grid line together: slot k of the V + Delta vectors the two rows
// span receives scale_a * a[k] + scale_b * b[k - Delta] (the terms a row
// does not have left out), read and written once instead of once a node.
// The loads and stores, not the arithmetic, set the scatter's pace.
template <int V, int Delta>
inline void spread_pair(double *const *line, int lines, const int64_t *at_a, const int64_t *at_b, const vec (&a)[V],
                        const vec (&b)[V], double p0_a, const double *w1_a, double p0_b, const double *w1_b) {
    // The offsets copied, so that they stay in registers: the vector stores
    // may alias anything, and would make the compiler read them again.
    int64_t at[V + Delta];
    for (int k = 0; k < V + Delta; ++k) at[k] = k < V ? at_a[k] : at_b[k - Delta];
    for (int l1 = 0; l1 < lines; ++l1) {
        const vec sa = vec{} + (w1_a ? p0_a * w1_a[l1] : p0_a), sb = vec{} + (w1_b ? p0_b * w1_b[l1] : p0_b);
        double *target_line = line[l1];
#pragma GCC unroll 16
        for (int k = 0; k < V + Delta; ++k) {
            vec_in_memory *target = reinterpret_cast<vec_in_memory *>(target_line + at[k]);
            if (k < Delta)
                *target += sa * a[k];
            else if (k < V)
                *target += sa * a[k] + sb * b[k - Delta];
            else
                *target += sb * b[k - Delta];
        }
    }
}

template <int V>
inline void spread_single(double *const *line, int lines, const int64_t *at_in, const vec (&a)[V], double p0,
                          const double *w1) {
    int64_t at[V];
    for (int k = 0; k < V; ++k) at[k] = at_in[k];
    for (int l1 = 0; l1 < lines; ++l1) {
        const vec s = vec{} + (w1 ? p0 * w1[l1] : p0);
        double *target_line = line[l1];
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) *reinterpret_cast<vec_in_memory *>(target_line + at[v]) += s * a[v];
    }
}

// The largest distance, in vectors, between the rows of two nodes that
// spread_pair takes.
constexpr int max_pair_distance = 2;

} // namespace walk

// `values` holds C values a node.  Consecutive nodes whose rows start at
// most max_pair_distance vectors apart (sorted nodes of one grid line
// mostly do) are spread in pairs (walk::spread_pair); every grid value
// receives the same terms in an order fixed by the batch.
template <int D, int W, int C>
void scatter_batch(const grid_shape &shape, const window_axis *const *axes, int count, double *grid, double *store,
                   const double *values, row_filter rows) {
    static_assert(D == 2 || D == 3, "batches in two and three dimensions");
    constexpr int V = walk::aligned_row_vectors<W, C>;
    constexpr int most = 32;
    const int64_t n0 = shape.extent[0], n_last = shape.extent[D - 1], stride0 = shape.stride[0];
    walk::vec_in_memory *weighted = reinterpret_cast<walk::vec_in_memory *>(store);
    int64_t offset[most][V];
    // distance[b]: vectors from node b's row to node b+1's, or -1 when the
    // two are not paired.
    int distance[most];
    for (int b = 0; b < count; ++b) {
        const walk::aligned_row<W, C> row(axes[b][D - 1].start, n_last);
        for (int v = 0; v < V; ++v) offset[b][v] = row.offset[v];
        walk::vec node[V] = {};
        walk::weight_vectors<W, C>(axes[b][D - 1].weight, row.shift, node);
        const walk::vec repeated = walk::repeated_value<C>(values + C * b);
        for (int v = 0; v < V; ++v) weighted[b * V + v] = node[v] * repeated;
    }
    for (int b = 0; b + 1 < count; ++b) {
        // Rows of one line start in ascending order, their first vectors too;
        // a row that wraps at the line's end is never paired.
        const int64_t apart = (offset[b + 1][0] - offset[b][0]) / walk::lanes;
        distance[b] = apart >= 0 && apart <= walk::max_pair_distance && offset[b][V - 1] > offset[b][0] &&
                              offset[b + 1][V - 1] > offset[b + 1][0]
                          ? static_cast<int>(apart)
                          : -1;
    }
    if (count > 0) distance[count - 1] = -1;
    const window_axis *first = axes[0];
    for (int l0 = 0; l0 < W; ++l0) {
        const int64_t g0 = walk::grid_index(first[0], n0, l0);
        if (g0 < rows.first || g0 > rows.last) continue;
        double *plane = grid + C * g0 * stride0;
        double *line[D == 3 ? W : 1];
        if constexpr (D == 2) {
            line[0] = plane;
        } else {
            const int64_t n1 = shape.extent[1], stride1 = shape.stride[1];
            for (int l1 = 0; l1 < W; ++l1) line[l1] = plane + C * walk::grid_index(first[1], n1, l1) * stride1;
        }
        constexpr int lines = D == 3 ? W : 1;
        for (int b = 0; b < count; ++b) {
            walk::vec a[V];
            for (int v = 0; v < V; ++v) a[v] = weighted[b * V + v];
            const double p0 = axes[b][0].weight[l0];
            const double *w1 = D == 3 ? axes[b][1].weight : nullptr;
            if (distance[b] < 0) {
                walk::spread_single<V>(line, lines, offset[b], a, p0, w1);
                continue;
            }
            walk::vec next[V];
            for (int v = 0; v < V; ++v) next[v] = weighted[(b + 1) * V + v];
            const double p0_next = axes[b + 1][0].weight[l0];
            const double *w1_next = D == 3 ? axes[b + 1][1].weight : nullptr;
            switch (distance[b]) {
            case 0:
                walk::spread_pair<V, 0>(line, lines, offset[b], offset[b + 1], a, next, p0, w1, p0_next, w1_next);
                break;
            case 1:
                walk::spread_pair<V, 1>(line, lines, offset[b], offset[b + 1], a, next, p0, w1, p0_next, w1_next);
                break;
            default:
                walk::spread_pair<V, 2>(line, lines, offset[b], offset[b + 1], a, next, p0, w1, p0_next, w1_next);
                break;
            }
            ++b;
        }
    }
}

template <int D, int C>
void gather_any(int64_t d, const grid_shape &shape, const window_axis *axis, const double *grid, double *work,
                double *out) {
    gather<D, C>(d, shape, axis, grid, work, out);
}

template <int D, int C, class Add>
void scatter_any(int64_t d, const grid_shape &shape, const window_axis *axis, double *grid, double *work,
                 const double *value, row_filter rows) {
    scatter<D, C, Add>(d, shape, axis, grid, work, value, rows);
}

using gather_function = void (*)(int64_t, const grid_shape &, const window_axis *, const double *, double *,
                                 double *);
using scatter_function = void (*)(int64_t, const grid_shape &, const window_axis *, double *, double *,
                                  const double *, row_filter);

// Widths 2m+2 for m = 0 .. 15 have compile-time kernels in 1, 2 and 3
// dimensions; everything else takes the run-time walk.
constexpr int max_fixed_width = 32;

namespace walk {
template <int D, int C, int... Half>
gather_function pick_gather(int64_t width, std::integer_sequence<int, Half...>) {
    gather_function chosen = &gather_any<D, C>;
    ((width == 2 * Half + 2 ? (chosen = &gather_fixed<D, 2 * Half + 2, C>, 0) : 0), ...);
    return chosen;
}
template <int D, int C, class Add, int... Half>
scatter_function pick_scatter(int64_t width, std::integer_sequence<int, Half...>) {
    scatter_function chosen = &scatter_any<D, C, Add>;
    ((width == 2 * Half + 2 ? (chosen = &scatter_fixed<D, 2 * Half + 2, C, Add>, 0) : 0), ...);
    return chosen;
}
} // namespace walk

using gather_batch_function = void (*)(const grid_shape &, const window_axis *const *, int, const double *,
                                       double *, double *);
using scatter_batch_function = void (*)(const grid_shape &, const window_axis *const *, int, double *, double *,
                                        const double *, row_filter);

// Doubles of `store` one node of a batch needs.
template <int C>
inline int64_t batch_store_per_node(int64_t width) {
    constexpr int per_vector = walk::points_per_vector<C>;
    return (width + 2 * (per_vector - 1)) / per_vector * walk::lanes;
}

namespace walk {
template <int D, int C, int... Half>
gather_batch_function pick_gather_batch(int64_t width, std::integer_sequence<int, Half...>) {
    gather_batch_function chosen = nullptr;
    ((width == 2 * Half + 2 ? (chosen = &gather_batch<D, 2 * Half + 2, C>, 0) : 0), ...);
    return chosen;
}
template <int D, int C, int... Half>
scatter_batch_function pick_scatter_batch(int64_t width, std::integer_sequence<int, Half...>) {
    scatter_batch_function chosen = nullptr;
    ((width == 2 * Half + 2 ? (chosen = &scatter_batch<D, 2 * Half + 2, C>, 0) : 0), ...);
    return chosen;
}
} // namespace walk

// The batch kernels for the dimension (2 or 3) and width, or null where
// there are none.
template <int D, int C>
inline gather_batch_function select_gather_batch(int64_t width) {
    if constexpr (D == 2 || D == 3)
        return walk::pick_gather_batch<D, C>(width, std::make_integer_sequence<int, max_fixed_width / 2>{});
    else
        return nullptr;
}
template <int D, int C>
inline scatter_batch_function select_scatter_batch(int64_t width) {
    if constexpr (D == 2 || D == 3)
        return walk::pick_scatter_batch<D, C>(width, std::make_integer_sequence<int, max_fixed_width / 2>{});
    else
        return nullptr;
}

template <int D, int C>
gather_function select_gather(int64_t width) {
    if constexpr (D >= 1 && D <= 3)
        return walk::pick_gather<D, C>(width, std::make_integer_sequence<int, max_fixed_width / 2>{});
    else
        return &gather_any<D, C>;
}

template <int D, int C, class Add>
scatter_function select_scatter(int64_t width) {
    if constexpr (D >= 1 && D <= 3)
        return walk::pick_scatter<D, C, Add>(width, std::make_integer_sequence<int, max_fixed_width / 2>{});
    else
        return &scatter_any<D, C, Add>;
}

} // namespace kivf::detail
