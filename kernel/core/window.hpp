// The Kaiser-Bessel window in space and frequency.  Every caller evaluates the
// window through these functions, so there is one formula in the library.
#pragma once

#include <cmath>
#include <cstdint>

#include "kivf.h"

namespace kivf::detail {

constexpr double pi = 3.14159265358979323846;
constexpr double inv_pi = 0.3183098861837907;

// The window as a function of r2 = m^2 - y^2, y the distance in grid steps.
// Inside the support the sinh branch, outside it the analytic continuation.
inline double kaiser_bessel_r2(double r2, double shape) {
    if (r2 > 0) {
        const double r = std::sqrt(r2);
        return (std::sinh(shape * r) * inv_pi) / r;
    }
    if (r2 < 0) {
        const double r = std::sqrt(-r2);
        return (std::sin(shape * r) * inv_pi) / r;
    }
    return shape * inv_pi;
}

// phi_t(x) on a grid of n points: x is a difference of coordinates.
inline double kaiser_bessel(double n, double x, int64_t m, double shape) {
    const double y = n * x;
    return kaiser_bessel_r2(static_cast<double>(m) * static_cast<double>(m) - y * y, shape);
}

// phi_hut_t(k): the window's Fourier coefficient at frequency k.
inline double kaiser_bessel_hat(double n, double k, int64_t m, double shape) {
    const double w = (k * 2.0 * pi) / n;
    return kivf_bessel_i0(static_cast<double>(m) * std::sqrt(shape * shape - w * w));
}

// The first grid index of a node's window of 2m+2 points (may be negative),
// defined for every coordinate.  Nodes outside [-0.5, 0.5) reach the library
// whenever a caller skips the check; their start is taken modulo n (callers
// wrap it with wrap_index), so a finite node keeps its periodic place on the
// grid.  Beyond |n x| = 2^52, where doubles hold no fractions any more, and
// for infinities and NaN, the product is clamped before the conversion, which
// would otherwise be undefined: such nodes get garbage values, never an
// index off the grid.
inline int64_t window_start(double n, double x, int64_t m) {
    constexpr double limit = 0x1p52;
    const double g = std::floor(n * x);
    const double bounded = g >= -limit ? (g <= limit ? g : limit) : -limit; // NaN fails the first test
    return static_cast<int64_t>(bounded) - m;
}

// Grid index g taken modulo n into [0, n), whatever the sign of g.  Window
// starts of nodes in [-0.5, 0.5) lie in [-n, n), where an add replaces the
// (slow) integer division.
inline int64_t wrap_index(int64_t g, int64_t n) {
    // Selected without a branch: the sign of g is a coin toss for random nodes.
    if (g >= -n && g < n) return g + (g < 0 ? n : 0);
    const int64_t r = g % n;
    return r < 0 ? r + n : r;
}

// Whether every one of the d grid lengths holds a point.  A length below 1
// is a grid too small for any window: the transforms compute the exact sums
// there, and nothing may place a node on such a grid (wrap_index would
// divide by the length).
inline bool grid_has_points(int64_t d, const int64_t *n) {
    for (int64_t t = 0; t < d; ++t)
        if (n[t] < 1) return false;
    return true;
}

// The wrapped grid index of the window start, in [0, n).
inline int64_t wrapped_window_start(int64_t n, double x, int64_t m) {
    return wrap_index(window_start(static_cast<double>(n), x, m), n);
}

// Grid points of a node's window: 2m+2 per dimension, (2m+2)^d in all.  A
// negative cut-off (the transforms then compute the exact sums) has none, so
// that every table, stride and loop sized by these counts is empty.
inline int64_t window_width(int64_t m) { return m < 0 ? 0 : 2 * m + 2; }

// The count saturates at INT64_MAX (no table of that many points can be
// allocated, so a plan asking for one is refused rather than wrapped).
inline int64_t window_points(int64_t d, int64_t m) {
    int64_t L = 1;
    for (int64_t t = 0; t < d; ++t)
        if (__builtin_mul_overflow(L, window_width(m), &L)) return INT64_MAX;
    return L;
}

// The window of one dimension with its constants hoisted out of node loops.
// Trivially copyable, so per-call arrays of it can live in library buffers.
struct dimension_window {
    double n;
    double inv_n;
    double n_squared;
    double m_squared;
    double shape;

    static dimension_window make(int64_t n, int64_t m, double shape) {
        const double nd = static_cast<double>(n), md = static_cast<double>(m);
        return {nd, 1.0 / nd, nd * nd, md * md, shape};
    }

    // phi(x - g/n): the window at the unwrapped grid index g for a node at x.
    // r2 = m^2 - (n x - g)^2 is formed from the distance in coordinates, so
    // the per-point cost is one multiplication by the hoisted 1/n.
    double at(double x, int64_t g) const {
        const double grid_x = static_cast<double>(g) * inv_n;
        return kaiser_bessel_r2(m_squared + (x - grid_x) * (n_squared * (grid_x - x)), shape);
    }
};

// The factor E = exp(2 (n x - u) / b) that the FG tables keep per node and
// dimension beside the window value at the window start u.
inline double fg_exponential_factor(double n, double x, int64_t u, double shape) {
    return std::exp(2.0 * (n * x - static_cast<double>(u)) / shape);
}

// Row of the FG exponential table: row[l] = exp(-l^2/b) for l = 0 .. 2m+1,
// by products only (v^(l^2) = v^((l-1)^2) * v^(2l-1)), one exp per row.
inline void fg_exp_row(double shape, int64_t m, double *row) {
    const double v = std::exp(-1.0 / shape);
    double value = 1.0, odd_power = 1.0;
    row[0] = 1.0;
    for (int64_t l = 1; l < window_width(m); ++l) {
        value *= v * odd_power;
        odd_power = v * v * odd_power;
        row[l] = value;
    }
}

// The whole table for a plan: d rows of 2m+2 values, row t at table[t*(2m+2)].
inline void fg_exp_table(const kivf_plan *plan, double *table) {
    const int64_t width = window_width(plan->m);
    for (int64_t t = 0; t < plan->d; ++t) fg_exp_row(plan->window_shape[t], plan->m, table + t * width);
}

} // namespace kivf::detail
