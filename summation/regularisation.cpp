// The smooth periodic replacement K_R of a kernel: two-point Taylor
// interpolants of degree 2p-1 in the inner zone |x| < eps_I and across the
// period boundary, and cubic interpolation in a table of K_R.
#include <cmath>

#include "summation.hpp"

namespace kivf::detail {

namespace {

double factorial(int k) {
    double f = 1.0;
    for (int i = 2; i <= k; ++i) f *= i;
    return f;
}

// K_I: the inner zone's interpolant between -eps_I and eps_I, shared by the
// one-dimensional and the general form.
kivk_complex inner_zone(kivk_kernel K, int p, const double *param, double x, double eps_I) {
    return two_point_taylor(
        p, x / eps_I, [&](int r) { return std::pow(eps_I, r) * K(-eps_I, r, param); },
        [&](int r) { return std::pow(-eps_I, r) * K(eps_I, r, param); });
}

// The one-dimensional boundary interpolant across x = 1/2, between 1/2 - eps_B
// and eps_B - 1/2 (the same point as 1/2 + eps_B in the periodic sense).
kivk_complex periodic_boundary_zone(kivk_kernel K, int p, const double *param, double y, double eps_B) {
    return two_point_taylor(
        p, y, [&](int r) { return std::pow(eps_B, r) * K(0.5 - eps_B, r, param); },
        [&](int r) { return std::pow(-eps_B, r) * K(eps_B - 0.5, r, param); });
}

// A boundary interpolant that matches only the value at the period boundary
// (at y = -1) and p-1 derivatives at the inner end of the zone (y = +1),
// where step is the x-length of one unit of the reflected variable -y.
kivk_complex one_sided_boundary_zone(kivk_kernel K, int p, const double *param, double y, kivk_complex boundary,
                                     double inner_end, double step) {
    return two_point_taylor(
        p, y, [&](int r) { return r == 0 ? boundary : kivk_complex{0.0, 0.0}; },
        [&](int r) { return std::pow(step, r) * K(inner_end, r, param); });
}

inline double clamp_to_period(double x) {
    if (x < -0.5) return -0.5;
    if (x > 0.5) return 0.5;
    return x;
}

// Lagrange cubic through (-1, f[0]), (0, f[1]), (1, f[2]), (2, f[3]) at t.
inline kivk_complex lagrange_cubic(const kivf_complex *f0, const kivf_complex *f1, const kivf_complex *f2,
                                   const kivf_complex *f3, double t) {
    const double w0 = -t * (t - 1) * (t - 2) / 6;
    const double w1 = (t + 1) * (t - 1) * (t - 2) / 2;
    const double w2 = -(t + 1) * t * (t - 2) / 2;
    const double w3 = (t + 1) * t * (t - 1) / 6;
    return {w0 * (*f0)[0] + w1 * (*f1)[0] + w2 * (*f2)[0] + w3 * (*f3)[0],
            w0 * (*f0)[1] + w1 * (*f1)[1] + w2 * (*f2)[1] + w3 * (*f3)[1]};
}

// The nearest table point (ties to even) of position c and the offset from
// it.  The point is kept within 0 .. Ad, so a position outside the table
// extrapolates from its edge instead of reading past it.
inline int nearest_table_point(double c, int Ad, double &t) {
    double i = std::fabs(std::nearbyint(c));
    if (i > Ad) i = Ad;
    if (!(i >= 0.0)) i = 0.0; // NaN: the offset below stays NaN
    t = std::fabs(c) - i;
    return static_cast<int>(i);
}

} // namespace

double BasisPoly(int m, int r, double y) {
    if (r > m || r < 0) return 0.0;
    double sum = 0.0;
    for (int k = 0; k <= m - r; ++k)
        sum += factorial(m + k) / (factorial(m) * factorial(k)) * std::pow((y + 1) / 2, k);
    return std::pow(y + 1, r) * std::pow(1 - y, m + 1) / (std::ldexp(1.0, m + 1) * factorial(r)) * sum;
}

kivk_complex regkern1(kivk_kernel K, int p, const double *param, double x, double eps_I, double eps_B) {
    x = clamp_to_period(x);
    if (x < eps_B - 0.5) {
        if (-eps_I < x && x < eps_I) return inner_zone(K, p, param, x, eps_I);
        if (x < eps_I) return periodic_boundary_zone(K, p, param, (x + 0.5) / eps_B, eps_B);
    } else {
        if (x <= -eps_I) return K(x, 0, param);
        if (x < eps_I) return inner_zone(K, p, param, x, eps_I);
    }
    if (x <= 0.5 - eps_B) return K(x, 0, param);
    if (x < eps_B - 0.5) return periodic_boundary_zone(K, p, param, (x + 0.5) / eps_B, eps_B);
    return periodic_boundary_zone(K, p, param, (x - 0.5) / eps_B, eps_B);
}

kivk_complex regkern3(kivk_kernel K, int p, const double *param, double x, double eps_I, double eps_B) {
    const double rho = std::fmin(std::fabs(x), 0.5);
    if (rho < eps_I) {
        // The inner interpolant of an even kernel: both ends carry the
        // derivatives at +eps_I, reflected.
        kivk_complex derivative{0.0, 0.0};
        int order = -1;
        const auto end = [&](int r) {
            if (r != order) {
                derivative = std::pow(-eps_I, r) * K(eps_I, r, param);
                order = r;
            }
            return derivative;
        };
        return two_point_taylor(p, rho / eps_I, end, end);
    }
    if (rho <= 0.5 - eps_B) return K(rho, 0, param);
    return one_sided_boundary_zone(K, p, param, (1 - eps_B - 2 * rho) / eps_B, K(0.5, 0, param), 0.5 - eps_B,
                                   eps_B / 2);
}

kivk_complex kubintkern1(double x, const kivf_complex *table, int Ad, double eps_I) {
    const double c = (x + eps_I) * Ad / (2 * eps_I);
    double t;
    const int i = nearest_table_point(c, Ad, t);
    return lagrange_cubic(&table[i + 1], &table[i + 2], &table[i + 3], &table[i + 4], t);
}

} // namespace kivf::detail

using namespace kivf::detail;

extern "C" {

kivk_complex regkern(kivk_kernel K, int p, const double *param, double x, double eps_I, double eps_B) {
    x = clamp_to_period(x);
    const auto mean_at_boundary = [&] {
        const kivk_complex left = K(-0.5, 0, param), right = K(0.5, 0, param);
        return 0.5 * (left + right);
    };
    if (x < eps_B - 0.5) {
        if (x < eps_I || x > 0.5 - eps_B)
            return one_sided_boundary_zone(K, p, param, (2 * x + 1 - eps_B) / eps_B, mean_at_boundary(),
                                           eps_B - 0.5, -eps_B / 2);
        return K(x, 0, param);
    }
    if (x <= -eps_I) return K(x, 0, param);
    if (x < eps_I) return inner_zone(K, p, param, x, eps_I);
    if (x <= 0.5 - eps_B) return K(x, 0, param);
    return one_sided_boundary_zone(K, p, param, (1 - eps_B - 2 * x) / eps_B, mean_at_boundary(), 0.5 - eps_B,
                                   eps_B / 2);
}

kivk_complex kubintkern(double x, const kivf_complex *table, int Ad, double eps_I) {
    const double c = x * Ad / eps_I;
    double t;
    const int i = nearest_table_point(c, Ad, t);
    // The radial table is even about 0: entry 1 stands in for the point -1.
    const kivf_complex *before = i == 0 ? &table[1] : &table[i - 1];
    return lagrange_cubic(before, &table[i], &table[i + 1], &table[i + 2], t);
}

} // extern "C"
