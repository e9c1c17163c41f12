// The radial kernels and their derivatives against truncated Taylor series in
// long double, and their guards and limits.
#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivk.h"
#include "quadrature.hpp"
#include "reference_window.hpp"

namespace {

// A truncated Taylor series in long double: c[k] = f^(k)(x0)/k!.  Its
// arithmetic is the textbook recurrences, independent of the closed forms.
constexpr int jet_order = 20;

// Truncated Taylor coefficients around one point. They start at zero, so a default jet is the
// constant 0.
struct jet {
    long double c[jet_order + 1] = {};
};

// The series of x itself around x0, namely x0 + 1 * h, which seeds every derivative.
jet variable(long double x0) {
    jet j;
    j.c[0] = x0;
    j.c[1] = 1;
    return j;
}

jet operator-(const jet &a) {
    jet r;
    for (int k = 0; k <= jet_order; ++k) r.c[k] = -a.c[k];
    return r;
}
jet operator*(long double s, const jet &a) {
    jet r;
    for (int k = 0; k <= jet_order; ++k) r.c[k] = s * a.c[k];
    return r;
}
// Adding a constant only shifts the zeroth coefficient.
jet operator+(long double s, const jet &a) {
    jet r = a;
    r.c[0] += s;
    return r;
}
// Cauchy product, truncated at jet_order, so higher terms are dropped.
jet operator*(const jet &a, const jet &b) {
    jet r;
    for (int k = 0; k <= jet_order; ++k)
        for (int j = 0; j <= k; ++j) r.c[k] += a.c[j] * b.c[k - j];
    return r;
}
// Solves b * q = a one order at a time. b.c[0] must be non-zero.
jet operator/(const jet &a, const jet &b) {
    jet q;
    for (int k = 0; k <= jet_order; ++k) {
        long double s = a.c[k];
        for (int j = 1; j <= k; ++j) s -= b.c[j] * q.c[k - j];
        q.c[k] = s / b.c[0];
    }
    return q;
}
// jet{{s}} is the constant s, with every other coefficient zero.
jet operator/(long double s, const jet &a) { return jet{{s}} / a; }
// From e' = a' e: k e_k = sum over j of j a_j e_{k-j}.
jet exp(const jet &a) {
    jet e;
    e.c[0] = std::exp(a.c[0]);
    for (int k = 1; k <= jet_order; ++k) {
        long double s = 0;
        for (int j = 1; j <= k; ++j) s += j * a.c[j] * e.c[k - j];
        e.c[k] = s / k;
    }
    return e;
}
// From a l' = a'. This needs a.c[0] > 0, which the callers ensure with abs.
jet log(const jet &a) {
    jet l;
    l.c[0] = std::log(a.c[0]);
    for (int k = 1; k <= jet_order; ++k) {
        long double s = a.c[k];
        for (int j = 1; j < k; ++j) s -= (static_cast<long double>(j) / k) * l.c[j] * a.c[k - j];
        l.c[k] = s / a.c[0];
    }
    return l;
}
// From r * r = a, solved for each new coefficient. a.c[0] must be positive.
jet sqrt(const jet &a) {
    jet r;
    r.c[0] = std::sqrt(a.c[0]);
    for (int k = 1; k <= jet_order; ++k) {
        long double s = a.c[k];
        for (int j = 1; j < k; ++j) s -= r.c[j] * r.c[k - j];
        r.c[k] = s / (2 * r.c[0]);
    }
    return r;
}
// Sine and cosine are built together, because s' = a' c and c' = -a' s each need the other's lower
// orders.
void sin_cos(const jet &a, jet &s, jet &c) {
    s = jet{};
    c = jet{};
    s.c[0] = std::sin(a.c[0]);
    c.c[0] = std::cos(a.c[0]);
    for (int k = 1; k <= jet_order; ++k) {
        long double ss = 0, cc = 0;
        for (int j = 1; j <= k; ++j) {
            ss += j * a.c[j] * c.c[k - j];
            cc -= j * a.c[j] * s.c[k - j];
        }
        s.c[k] = ss / k;
        c.c[k] = cc / k;
    }
}
jet sin(const jet &a) {
    jet s, c;
    sin_cos(a, s, c);
    return s;
}
jet cos(const jet &a) {
    jet s, c;
    sin_cos(a, s, c);
    return c;
}
// Flips the whole series by the sign of the constant term. This only holds away from 0, and the
// test points avoid 0.
jet abs(const jet &a) { return a.c[0] < 0 ? -a : a; }

// Multiplies coefficient k by k!. For k = 3 that is 6 * c[3].
long double derivative(const jet &j, int k) {
    long double f = 1;
    for (int i = 2; i <= k; ++i) f *= i;
    return j.c[k] * f;
}

// sin(cx)/x by its integral c times the integral over t in [0, 1] of
// cos(cxt): the k-th derivative is c^(k+1) times the integral of
// t^k cos(cxt + k pi/2), taken by Gauss-Legendre quadrature in long double.
// (Series division by x would cancel as badly as the Leibniz rule does.)
long double sinc_derivative_by_quadrature(long double x, long double c, int k) {
    // A 32-point rule in long double, much finer than the smooth integrand needs.
    const kivf_test::gauss_legendre_rule rule = kivf_test::gauss_legendre(32);
    const long double pi = kivf_test::pi_l;
    long double sum = 0;
    for (size_t i = 0; i < rule.nodes.size(); ++i) {
        const long double z = rule.nodes[i], weight = rule.weights[i];
        const long double t = (z + 1) / 2; // map [-1, 1] to [0, 1]
        // weight / 2 is the Jacobian of t = (z + 1) / 2, and cos(u + k pi/2) is the k-th
        // derivative of cos u.
        sum += weight / 2 * std::pow(t, k) * std::cos(c * x * t + k * pi / 2);
    }
    return std::pow(c, k + 1) * sum;
}

using series_of = std::function<jet(const jet &x, long double c)>;
using reference = std::function<long double(long double x, long double c, int der)>;

// Each call rebuilds the full series at x and picks out the requested derivative.
reference from_series(series_of f) {
    return [f](long double x, long double c, int der) { return derivative(f(variable(x), c), der); };
}

struct kernel_case {
    const char *name;
    kivk_kernel kernel;
    // Orders past this one must give 0, which OrdersWithoutClosedFormGiveZero checks.
    int last_order; // last order with a closed form
    reference f;
};

// Built once on the first call and shared by every test.
const std::vector<kernel_case> &kernel_cases() {
    static const std::vector<kernel_case> cases = {
        {"gaussian", gaussian, 12, from_series([](const jet &x, long double c) { return exp(-(1 / (c * c)) * (x * x)); })},
        {"multiquadric", multiquadric, 12, from_series([](const jet &x, long double c) { return sqrt(c * c + x * x); })},
        {"inverse_multiquadric", inverse_multiquadric, 12,
         from_series([](const jet &x, long double c) { return 1 / sqrt(c * c + x * x); })},
        {"logarithm", logarithm, 17, from_series([](const jet &x, long double) { return log(abs(x)); })},
        {"thinplate_spline", thinplate_spline, 12,
         from_series([](const jet &x, long double) { return x * x * log(abs(x)); })},
        {"one_over_square", one_over_square, 12, from_series([](const jet &x, long double) { return 1 / (x * x); })},
        {"one_over_modulus", one_over_modulus, 12, from_series([](const jet &x, long double) { return 1 / abs(x); })},
        {"one_over_x", one_over_x, 12, from_series([](const jet &x, long double) { return 1 / x; })},
        {"inverse_multiquadric3", inverse_multiquadric3, 12,
         from_series([](const jet &x, long double c) {
             // u is computed once and used for both factors of u^(3/2).
             const jet u = c * c + x * x;
             return 1 / (u * sqrt(u));
         })},
        {"sinc_kernel", sinc_kernel, 12, sinc_derivative_by_quadrature},
        {"cosc", cosc, 12, from_series([](const jet &x, long double c) { return cos(c * abs(x)) / abs(x); })},
        {"cot", kcot, 12, from_series([](const jet &x, long double c) { return cos(c * x) / sin(c * x); })},
        {"one_over_cube", one_over_cube, 12, from_series([](const jet &x, long double) { return 1 / (x * x * x); })},
        {"log_sin", log_sin, 13, from_series([](const jet &x, long double c) { return log(abs(sin(c * x))); })},
        {"laplacian_rbf", laplacian_rbf, jet_order,
         from_series([](const jet &x, long double c) { return exp(-(1 / c) * abs(x)); })},
        {"der_laplacian_rbf", der_laplacian_rbf, jet_order,
         from_series([](const jet &x, long double c) { return (1 / c) * abs(x) * exp(-(1 / c) * abs(x)); })},
        {"xx_gaussian", xx_gaussian, 12,
         from_series([](const jet &x, long double c) { return (1 / (c * c)) * (x * x) * exp(-(1 / (c * c)) * (x * x)); })},
        {"absx", absx, 1, from_series([](const jet &x, long double) { return abs(x); })},
    };
    return cases;
}

TEST(Kernels, DerivativesAgreeWithTaylorSeries) {
    // Points away from zeros of the derivatives' closed forms' denominators and
    // from the poles of cot and log_sin; both signs.
    const double points[] = {-0.41, -0.23, -0.07, 0.05, 0.19, 0.37, 0.5};
    const double shapes[] = {0.25, 1.3};
    for (const kernel_case &k : kernel_cases()) {
        for (double c : shapes) {
            for (double x : points) {
                // The order-0 value sets a floor on the tolerance scale below.
                const long double value = k.f(x, c, 0);
                // Orders are capped by the series length, as with the Laplacian kernels.
                for (int der = 0; der <= std::min(k.last_order, jet_order); ++der) {
                    const long double expected = k.f(x, c, der);
                    const kivk_complex got = k.kernel(x, der, &c);
                    // The closed forms lose a few digits to cancellation in
                    // the high orders (terms of alternating sign), hence
                    // 1e-11 relative to the largest neighbouring term scale.
                    const long double scale =
                        std::max(std::fabs(expected), std::fabs(value) * 1e-6L);
                    EXPECT_NEAR(got.re, static_cast<double>(expected), 1e-11 * static_cast<double>(scale))
                        << k.name << " c = " << c << " x = " << x << " der = " << der;
                    // These kernels are real, so the imaginary part must be exactly zero.
                    EXPECT_EQ(got.im, 0.0) << k.name;
                }
            }
        }
    }
}

TEST(Kernels, OrdersWithoutClosedFormGiveZero) {
    const double c = 0.7;
    for (const kernel_case &k : kernel_cases()) {
        // The Laplacian kernels give a value for every order the series reaches.
        if (k.last_order >= jet_order) continue; // no order limit
        const kivk_complex v = k.kernel(0.3, k.last_order + 1, &c);
        EXPECT_EQ(v.re, 0.0) << k.name;
        EXPECT_EQ(v.im, 0.0) << k.name;
    }
}

TEST(Kernels, GuardsAndLimits) {
    const double c = 0.9;
    // The singular kernels give 0 for every order below DBL_EPSILON.
    for (kivk_kernel k : {logarithm, thinplate_spline, one_over_square, one_over_modulus, one_over_x, cosc, kcot,
                          one_over_cube, log_sin})
        for (int der = 0; der <= 12; ++der) {
            // A tiny positive x is also caught, not only exact zero.
            EXPECT_EQ(k(1e-17, der, &c).re, 0.0);
            EXPECT_EQ(k(0.0, der, &c).re, 0.0);
            // The guard holds for negative x as well, so it acts on |x|.
            EXPECT_EQ(k(-0.5 * DBL_EPSILON, der, &c).re, 0.0);
        }
    // sinc_kernel has the limit c at 0, for every order alike.
    for (int der = 0; der <= 2; ++der) EXPECT_EQ(sinc_kernel(0.0, der, &c).re, c);
    EXPECT_EQ(one_over_x(-0.5, 0, &c).re, -2.0);
    // The 17th derivative of log|x| is (+16!) / x^17, so the value is positive at x = 0.5.
    EXPECT_DOUBLE_EQ(logarithm(0.5, 17, &c).re, 20922789888000.0 / std::pow(0.5, 17)); // 16!/0.5^17
    EXPECT_EQ(logarithm(0.5, 18, &c).re, 0.0);
    // d/dx log|sin(cx)| = c cot(cx), so order 13 equals c times order 12 of the cot kernel.
    EXPECT_DOUBLE_EQ(log_sin(0.3, 13, &c).re, c * kcot(0.3, 12, &c).re);
    EXPECT_EQ(log_sin(0.3, 14, &c).re, 0.0);
    // Every derivative of exp(-x/c) multiplies it by -1/c, and an even order like 20 leaves the
    // sign positive.
    EXPECT_DOUBLE_EQ(laplacian_rbf(0.2, 20, &c).re, std::exp(-0.2 / c) * std::pow(c, -20));
    // At x = 0 the first derivative of absx takes the sign +1.
    EXPECT_EQ(absx(0.0, 1, &c).re, 1.0);
    EXPECT_EQ(absx(-0.1, 1, &c).re, -1.0);
    EXPECT_EQ(absx(0.3, 2, &c).re, 0.0);
    // At x = c the factor (x/c)^2 is 1, leaving exp(-1).
    EXPECT_DOUBLE_EQ(xx_gaussian(c, 0, &c).re, std::exp(-1.0));
    // A multiquadric with c = 0 is |x|, and its closed forms still hold.
    const double zero = 0.0;
    EXPECT_DOUBLE_EQ(multiquadric(-0.3, 0, &zero).re, 0.3);
    EXPECT_DOUBLE_EQ(multiquadric(-0.3, 1, &zero).re, -1.0);
    // Away from 0 the second derivative of |x| is 0.
    EXPECT_EQ(multiquadric(-0.3, 2, &zero).re, 0.0);
}

// Names must match exactly; only the exact strings are found.
TEST(Kernels, LookupByName) {
    for (const kernel_case &k : kernel_cases()) EXPECT_EQ(kivk_kernel_by_name(k.name), k.kernel) << k.name;
    // The function kcot is registered under "cot", not under its C name.
    EXPECT_EQ(kivk_kernel_by_name("kcot"), nullptr);
    // Lookup is case-sensitive.
    EXPECT_EQ(kivk_kernel_by_name("Gaussian"), nullptr);
    // A trailing space is not trimmed.
    EXPECT_EQ(kivk_kernel_by_name("gaussian "), nullptr);
    EXPECT_EQ(kivk_kernel_by_name(""), nullptr);
    // A null name gives null rather than failing.
    EXPECT_EQ(kivk_kernel_by_name(nullptr), nullptr);
}

} // namespace
