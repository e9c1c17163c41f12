// The walk over a node's window: per dimension a row of 2m+2 weights and the
// grid indices they belong to, combined row-major.
//
// One walk serves every window step: the transform gathers (a weighted sum
// of grid values), the adjoint scatters (adds a weighted value into the grid)
// with plain or atomic additions and, in the blockwise adjoint, only into the
// rows of dimension 0 that the calling thread owns.  The dimension is a
// compile-time constant up to max_static_dimensions; larger ones recurse at
// run time.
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

namespace kivf::detail {

constexpr int max_static_dimensions = 5;

// A node's window in one dimension.  Either a contiguous run of grid indices
// start, start+1, .. that wraps at the grid's end (index == nullptr), or an
// explicit list of grid indices (folded windows of the cosine and sine
// transforms, where indices may repeat).
struct window_axis {
    const double *weight;
    const int64_t *index;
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
    if (axis.index) return axis.index[l];
    const int64_t g = axis.start + l;
    return g < extent ? g : g - extent;
}

// The innermost window as contiguous runs (first point l, grid index g,
// count), clipped to the grid indices [lo, hi].
template <class Visit>
inline void for_each_run(const window_axis &axis, int64_t extent, int64_t width, int64_t lo, int64_t hi,
                         Visit visit) {
    if (axis.index) {
        for (int64_t l = 0; l < width; ++l) {
            const int64_t g = axis.index[l];
            if (g >= lo && g <= hi) visit(l, g, 1);
        }
        return;
    }
    const int64_t first_count = std::min(width, extent - axis.start);
    auto clipped = [&](int64_t l0, int64_t g0, int64_t count) {
        const int64_t begin = std::max(g0, lo), end = std::min(g0 + count - 1, hi);
        if (begin <= end) visit(l0 + (begin - g0), begin, end - begin + 1);
    };
    clipped(0, axis.start, first_count);
    if (first_count < width) clipped(first_count, 0, width - first_count);
}

// sums[2l], sums[2l+1] += scale * grid value at innermost window point l.
inline void gather_row(const grid_shape &shape, const window_axis &axis, int64_t t, const double *grid_row,
                       double scale, double *sums) {
    for_each_run(axis, shape.extent[t], shape.width, 0, shape.extent[t] - 1,
                 [&](int64_t l, int64_t g, int64_t count) { axpy(sums + 2 * l, scale, grid_row + 2 * g, 2 * count); });
}

// Grid values at innermost window point l += scale * row[2l], row[2l+1].
template <class Add>
inline void scatter_row(const grid_shape &shape, const window_axis &axis, int64_t t, double *grid_row, double scale,
                        const double *row, row_filter rows) {
    for_each_run(axis, shape.extent[t], shape.width, rows.first, rows.last, [&](int64_t l, int64_t g, int64_t count) {
        add_scaled<Add>(grid_row + 2 * g, scale, row + 2 * l, 2 * count);
    });
}

template <int Remaining>
struct level {
    static void gather(const grid_shape &shape, const window_axis *axis, int64_t t, const double *grid, int64_t base,
                       double scale, double *sums) {
        if constexpr (Remaining == 1) {
            gather_row(shape, axis[t], t, grid + 2 * base, scale, sums);
        } else {
            const int64_t extent = shape.extent[t], stride = shape.stride[t];
            for (int64_t l = 0; l < shape.width; ++l)
                level<Remaining - 1>::gather(shape, axis, t + 1, grid, base + grid_index(axis[t], extent, l) * stride,
                                             scale * axis[t].weight[l], sums);
        }
    }

    template <class Add>
    static void scatter(const grid_shape &shape, const window_axis *axis, int64_t t, double *grid, int64_t base,
                        double scale, const double *row, row_filter rows) {
        if constexpr (Remaining == 1) {
            scatter_row<Add>(shape, axis[t], t, grid + 2 * base, scale, row, rows);
        } else {
            const int64_t extent = shape.extent[t], stride = shape.stride[t];
            const row_filter all = {0, shape.extent[t + 1] - 1};
            for (int64_t l = 0; l < shape.width; ++l) {
                const int64_t g = grid_index(axis[t], extent, l);
                if (g < rows.first || g > rows.last) continue;
                level<Remaining - 1>::template scatter<Add>(shape, axis, t + 1, grid, base + g * stride,
                                                            scale * axis[t].weight[l], row, all);
            }
        }
    }
};

// Run-time recursion for dimensions beyond the compile-time ones.
inline void gather_dynamic(int64_t remaining, const grid_shape &shape, const window_axis *axis, int64_t t,
                           const double *grid, int64_t base, double scale, double *sums) {
    switch (remaining) {
    case 1: return level<1>::gather(shape, axis, t, grid, base, scale, sums);
    case 2: return level<2>::gather(shape, axis, t, grid, base, scale, sums);
    case 3: return level<3>::gather(shape, axis, t, grid, base, scale, sums);
    default: break;
    }
    const int64_t extent = shape.extent[t], stride = shape.stride[t];
    for (int64_t l = 0; l < shape.width; ++l)
        gather_dynamic(remaining - 1, shape, axis, t + 1, grid, base + grid_index(axis[t], extent, l) * stride,
                       scale * axis[t].weight[l], sums);
}

template <class Add>
inline void scatter_dynamic(int64_t remaining, const grid_shape &shape, const window_axis *axis, int64_t t,
                            double *grid, int64_t base, double scale, const double *row, row_filter rows) {
    switch (remaining) {
    case 1: return level<1>::scatter<Add>(shape, axis, t, grid, base, scale, row, rows);
    case 2: return level<2>::scatter<Add>(shape, axis, t, grid, base, scale, row, rows);
    case 3: return level<3>::scatter<Add>(shape, axis, t, grid, base, scale, row, rows);
    default: break;
    }
    const int64_t extent = shape.extent[t], stride = shape.stride[t];
    const row_filter all = {0, shape.extent[t + 1] - 1};
    for (int64_t l = 0; l < shape.width; ++l) {
        const int64_t g = grid_index(axis[t], extent, l);
        if (g < rows.first || g > rows.last) continue;
        scatter_dynamic<Add>(remaining - 1, shape, axis, t + 1, grid, base + g * stride, scale * axis[t].weight[l],
                             row, all);
    }
}

} // namespace walk

// Sum over the node's window of weight * grid value.  D is the dimension when
// known at compile time (1 .. max_static_dimensions), 0 for any d.  `work`
// holds 2 * width doubles of the calling thread.
template <int D>
inline void gather(int64_t d, const grid_shape &shape, const window_axis *axis, const double *grid, double *work,
                   double &re, double &im) {
    const int64_t width = shape.width;
    std::fill(work, work + 2 * width, 0.0);
    if constexpr (D > 0)
        walk::level<D>::gather(shape, axis, 0, grid, 0, 1.0, work);
    else
        walk::gather_dynamic(d, shape, axis, 0, grid, 0, 1.0, work);
    const double *inner = axis[d - 1].weight;
    double r = 0.0, i = 0.0;
#pragma omp simd reduction(+ : r, i)
    for (int64_t l = 0; l < width; ++l) {
        r += inner[l] * work[2 * l];
        i += inner[l] * work[2 * l + 1];
    }
    re = r;
    im = i;
}

// Adds (re, im) * weight into the grid over the node's window, only in the
// rows of dimension 0 that the filter lets through.  `work` as for gather.
template <int D, class Add>
inline void scatter(int64_t d, const grid_shape &shape, const window_axis *axis, double *grid, double *work,
                    double re, double im, row_filter rows) {
    const int64_t width = shape.width;
    const double *inner = axis[d - 1].weight;
#pragma omp simd
    for (int64_t l = 0; l < width; ++l) {
        work[2 * l] = inner[l] * re;
        work[2 * l + 1] = inner[l] * im;
    }
    if constexpr (D > 0)
        walk::level<D>::template scatter<Add>(shape, axis, 0, grid, 0, 1.0, work, rows);
    else
        walk::scatter_dynamic<Add>(d, shape, axis, 0, grid, 0, 1.0, work, rows);
}

} // namespace kivf::detail
