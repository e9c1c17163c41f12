// Constants and the Kaiser-Bessel window in long double, straight from the
// window's definition: the oracle of every window test.
#pragma once

#include <cmath>
#include <cstdint>

namespace kivf_test {

constexpr double pi = 3.14159265358979323846;
constexpr long double pi_l = 3.141592653589793238462643383279502884L;

// The window as a function of r2 = m^2 - y^2, y the distance in grid steps:
// sinh(b sqrt(r2)) / (pi sqrt(r2)), continued by sin outside the support,
// b/pi at its edge.  Callers that must avoid cancellation in r2 form it
// themselves.
inline long double reference_window_r2(long double r2, long double shape) {
    if (r2 > 0) return std::sinh(shape * std::sqrt(r2)) / (pi_l * std::sqrt(r2));
    if (r2 < 0) return std::sin(shape * std::sqrt(-r2)) / (pi_l * std::sqrt(-r2));
    return shape / pi_l;
}

// The window of cut-off m at distance y grid steps.
inline double reference_window(long double y, int64_t m, double shape) {
    return static_cast<double>(reference_window_r2(static_cast<long double>(m) * m - y * y, shape));
}

} // namespace kivf_test
