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

// The first grid index of a node's window of 2m+2 points (may be negative).
inline int64_t window_start(double n, double x, int64_t m) {
    return static_cast<int64_t>(std::floor(n * x)) - m;
}

// The wrapped grid index of the window start, in [0, n).
inline int64_t wrapped_window_start(int64_t n, double x, int64_t m) {
    const int64_t u = window_start(static_cast<double>(n), x, m);
    return ((u % n) + n) % n;
}

} // namespace kivf::detail
