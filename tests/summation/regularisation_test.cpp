// The regularised kernel K_R: exact reproduction of polynomials by the
// two-point Taylor interpolants, continuity across the zone edges, the
// documented limit values, and the cubic table interpolation.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kivk.h"
#include "summation/summation.hpp"

namespace {

using kivf::detail::BasisPoly;
using kivf::detail::kubintkern1;
using kivf::detail::regkern1;
using kivf::detail::regkern3;

// A polynomial kernel: param[0] is the degree, param[1 ..] the coefficients
// of x^0, x^1, ...; param[degree + 2] = 1 makes it periodic about 1/2 (the
// polynomial in x for x >= 0 and in x + 1 for x < 0).
kivk_complex polynomial_kernel(double x, int der, const double *param) {
    const int degree = static_cast<int>(param[0]);
    const bool periodic = param[degree + 2] != 0;
    const double u = (periodic && x < 0) ? x + 1 : x;
    double value = 0.0;
    for (int i = degree; i >= der; --i) {
        double falling = 1.0;
        for (int j = 0; j < der; ++j) falling *= i - j;
        value = value * u + falling * param[1 + i];
    }
    return {value, 0.0};
}

std::vector<double> random_polynomial(int degree, bool periodic, bool even, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> coefficient(-1.0, 1.0);
    std::vector<double> param(degree + 3, 0.0);
    param[0] = degree;
    for (int i = 0; i <= degree; ++i) param[1 + i] = (even && i % 2) ? 0.0 : coefficient(random);
    param[degree + 2] = periodic ? 1.0 : 0.0;
    return param;
}

TEST(BasisPoly, EndValues) {
    for (int m = 0; m <= 11; ++m) {
        EXPECT_EQ(BasisPoly(m, 0, -1.0), 1.0) << m;
        EXPECT_EQ(BasisPoly(m, 0, 1.0), 0.0) << m;
        EXPECT_EQ(BasisPoly(m, m + 1, 0.3), 0.0) << m;
    }
    EXPECT_EQ(BasisPoly(-1, 0, 0.2), 0.0);
}

// Two-point Taylor interpolation of degree 2p-1 is exact for polynomials of
// that degree; the sums of up to 2p products of O(1) terms round to about
// 1e-13 (p = 8: basis values up to about 1e3 at y near -1 cancel).
TEST(Regularisation, ReproducesPolynomialsOfDegree2pMinus1) {
    const double eps_I = 0.1, eps_B = 0.15;
    for (int p : {1, 2, 3, 5, 8}) {
        const int degree = 2 * p - 1;
        const std::vector<double> plain = random_polynomial(degree, false, false, 11u + p);
        const std::vector<double> periodic = random_polynomial(degree, true, false, 23u + p);
        const std::vector<double> even = random_polynomial(2 * p - 2, false, true, 37u + p);
        for (int i = -20; i <= 20; ++i) {
            const double x = 0.0499 * i * eps_I; // inside the inner zone
            const double expected = polynomial_kernel(x, 0, plain.data()).re;
            EXPECT_NEAR(regkern1(polynomial_kernel, p, plain.data(), x, eps_I, eps_B).re, expected, 1e-12)
                << "p = " << p << " x = " << x;
            EXPECT_NEAR(regkern(polynomial_kernel, p, plain.data(), x, eps_I, eps_B).re, expected, 1e-12)
                << "p = " << p << " x = " << x;
            EXPECT_NEAR(regkern3(polynomial_kernel, p, even.data(), x, eps_I, eps_B).re,
                        polynomial_kernel(std::fabs(x), 0, even.data()).re, 1e-12)
                << "p = " << p << " x = " << x;
            // Across the period boundary: the periodic polynomial in both
            // boundary zones.
            const double right = 0.5 - eps_B * 0.0499 * (i + 20) / 2, left = -right;
            EXPECT_NEAR(regkern1(polynomial_kernel, p, periodic.data(), right, eps_I, eps_B).re,
                        polynomial_kernel(right, 0, periodic.data()).re, 1e-12)
                << "p = " << p << " x = " << right;
            EXPECT_NEAR(regkern1(polynomial_kernel, p, periodic.data(), left, eps_I, eps_B).re,
                        polynomial_kernel(left, 0, periodic.data()).re, 1e-12)
                << "p = " << p << " x = " << left;
        }
    }
}

struct continuity_case {
    const char *name;
    kivk_kernel kernel;
    double c;
};

const continuity_case continuity_cases[] = {
    {"multiquadric", multiquadric, 0.3},
    {"gaussian", gaussian, 0.2},
    {"one_over_x", one_over_x, 0.0},
    {"logarithm", logarithm, 0.0},
    {"cot", kcot, 1.0},
};

using form = kivk_complex (*)(kivk_kernel, int, const double *, double, double, double);

// The value on both sides of an edge: K_R has p-1 continuous derivatives, so
// across a step of 2e-9 it changes by about 2e-9 |K_R'| (|K_R'| below 1e3 for
// these kernels and zones).
void expect_continuous(form f, const continuity_case &k, int p, double edge, double eps_I, double eps_B) {
    const double step = 1e-9;
    const double below = f(k.kernel, p, &k.c, edge - step, eps_I, eps_B).re;
    const double above = f(k.kernel, p, &k.c, edge + step, eps_I, eps_B).re;
    EXPECT_NEAR(below, above, 2e-6 * (1 + std::fabs(below))) << k.name << " p = " << p << " edge " << edge;
}

// The first derivative on both sides of an edge where p >= 2 derivatives are
// matched: central differences of step 1e-5 agree to about 1e-4 relative.
void expect_smooth(form f, const continuity_case &k, int p, double edge, double eps_I, double eps_B) {
    const double h = 1e-5;
    const auto slope = [&](double at) {
        return (f(k.kernel, p, &k.c, at + h, eps_I, eps_B).re - f(k.kernel, p, &k.c, at - h, eps_I, eps_B).re) /
               (2 * h);
    };
    const double below = slope(edge - 3 * h), above = slope(edge + 3 * h);
    EXPECT_NEAR(below, above, 1e-2 * (1 + std::fabs(below))) << k.name << " p = " << p << " edge " << edge;
}

TEST(Regularisation, ContinuousAcrossZoneEdges) {
    const double eps_I = 0.1, eps_B = 0.125;
    for (const continuity_case &k : continuity_cases) {
        for (int p : {2, 4, 6}) {
            for (double edge : {-eps_I, eps_I, 0.5 - eps_B, eps_B - 0.5}) {
                expect_continuous(regkern1, k, p, edge, eps_I, eps_B);
                expect_continuous(regkern, k, p, edge, eps_I, eps_B);
                expect_smooth(regkern1, k, p, edge, eps_I, eps_B);
                expect_smooth(regkern, k, p, edge, eps_I, eps_B);
            }
            for (double edge : {eps_I, 0.5 - eps_B}) {
                expect_continuous(regkern3, k, p, edge, eps_I, eps_B);
                expect_smooth(regkern3, k, p, edge, eps_I, eps_B);
            }
            // The one-dimensional form is periodic: equal values at -1/2 and 1/2.
            EXPECT_NEAR(regkern1(k.kernel, p, &k.c, -0.5, eps_I, eps_B).re,
                        regkern1(k.kernel, p, &k.c, 0.5, eps_I, eps_B).re, 1e-12)
                << k.name;
            // The general form meets the mean of K(-1/2) and K(1/2) at both ends.
            const double mean = 0.5 * (k.kernel(-0.5, 0, &k.c).re + k.kernel(0.5, 0, &k.c).re);
            EXPECT_NEAR(regkern(k.kernel, p, &k.c, 0.5, eps_I, eps_B).re, mean, 1e-12) << k.name;
            EXPECT_NEAR(regkern(k.kernel, p, &k.c, -0.5, eps_I, eps_B).re, mean, 1e-12) << k.name;
        }
    }
}

TEST(Regularisation, LimitValues) {
    const double c = 0.4, eps_I = 0.1, eps_B = 0.125;
    // p = 0: nothing is matched, so 0 in the zones and K elsewhere.
    EXPECT_EQ(regkern1(multiquadric, 0, &c, 0.05, eps_I, eps_B).re, 0.0);
    EXPECT_EQ(regkern1(multiquadric, 0, &c, 0.45, eps_I, eps_B).re, 0.0);
    EXPECT_EQ(regkern1(multiquadric, 0, &c, -0.45, eps_I, eps_B).re, 0.0);
    EXPECT_EQ(regkern1(multiquadric, 0, &c, 0.2, eps_I, eps_B).re, multiquadric(0.2, 0, &c).re);
    for (int p : {1, 3, 7}) {
        // Beyond the period the point is clamped to 1/2.
        EXPECT_EQ(regkern1(multiquadric, p, &c, 0.7, eps_I, eps_B).re,
                  regkern1(multiquadric, p, &c, 0.5, eps_I, eps_B).re);
        // eps_I is outside the open inner zone.
        EXPECT_EQ(regkern1(multiquadric, p, &c, eps_I, eps_I, eps_B).re, multiquadric(eps_I, 0, &c).re);
        EXPECT_NEAR(regkern1(multiquadric, p, &c, eps_I * (1 - 1e-12), eps_I, eps_B).re,
                    multiquadric(eps_I, 0, &c).re, 1e-11);
        for (double x : {0.0, 0.03, 0.2, 0.42, 0.6}) {
            EXPECT_EQ(regkern3(multiquadric, p, &c, x, eps_I, eps_B).re,
                      regkern3(multiquadric, p, &c, -x, eps_I, eps_B).re);
        }
        EXPECT_EQ(regkern3(multiquadric, p, &c, 0.5, eps_I, eps_B).re, multiquadric(0.5, 0, &c).re);
        EXPECT_EQ(regkern3(multiquadric, p, &c, 0.5, eps_I, eps_B).im, 0.0);
    }
}

// Cubic interpolation is exact for cubics; the radial table stands entry 1 in
// for the point -1, which is exact for even functions.
TEST(TableInterpolation, ExactForCubicsAndTablePoints) {
    const int Ad = 24;
    const double eps_I = 0.2;
    const auto cubic = [](double x) { return 0.3 - 1.1 * x + 2.5 * x * x - 4.0 * x * x * x; };
    const auto even = [](double r) { return 0.7 - 3.0 * r * r; };
    std::vector<kivf_complex> one_dimensional(Ad + 5), radial(Ad + 3), radial_even(Ad + 3);
    for (int i = -2; i <= Ad + 2; ++i) {
        const double x = (i - Ad / 2) * 2 * eps_I / Ad;
        one_dimensional[i + 2][0] = cubic(x);
        one_dimensional[i + 2][1] = -cubic(x);
    }
    for (int i = 0; i <= Ad + 2; ++i) {
        const double r = i * eps_I / Ad;
        radial[i][0] = cubic(r);
        radial[i][1] = 0.0;
        radial_even[i][0] = even(r);
        radial_even[i][1] = 2 * even(r);
    }
    std::mt19937 random(5);
    std::uniform_real_distribution<double> position(0.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        const double x = eps_I * (2 * position(random) - 1);
        const kivk_complex v = kubintkern1(x, one_dimensional.data(), Ad, eps_I);
        EXPECT_NEAR(v.re, cubic(x), 1e-13);
        EXPECT_NEAR(v.im, -cubic(x), 1e-13);
        const double r = eps_I * position(random);
        const kivk_complex w = kubintkern(r, radial_even.data(), Ad, eps_I);
        EXPECT_NEAR(w.re, even(r), 1e-13);
        EXPECT_NEAR(w.im, 2 * even(r), 1e-13);
        if (r >= 1.5 * eps_I / Ad) {
            EXPECT_NEAR(kubintkern(r, radial.data(), Ad, eps_I).re, cubic(r), 1e-13);
        }
    }
    EXPECT_EQ(kubintkern(0.0, radial.data(), Ad, eps_I).re, radial[0][0]);
    EXPECT_EQ(kubintkern1(-eps_I, one_dimensional.data(), Ad, eps_I).re, one_dimensional[2][0]);
    for (int i = 0; i <= Ad; ++i) {
        EXPECT_NEAR(kubintkern(i * eps_I / Ad, radial.data(), Ad, eps_I).re, radial[i][0], 1e-14);
        const double x = (i - Ad / 2) * 2 * eps_I / Ad;
        EXPECT_NEAR(kubintkern1(x, one_dimensional.data(), Ad, eps_I).re, one_dimensional[i + 2][0], 1e-14);
    }
    // Positions beyond the table extrapolate from its last points instead of
    // reading past the end.
    EXPECT_TRUE(std::isfinite(kubintkern(3 * eps_I, radial.data(), Ad, eps_I).re));
    EXPECT_TRUE(std::isfinite(kubintkern1(2.5 * eps_I, one_dimensional.data(), Ad, eps_I).re));
    EXPECT_TRUE(std::isfinite(kubintkern1(-2.5 * eps_I, one_dimensional.data(), Ad, eps_I).re));
}

} // namespace
