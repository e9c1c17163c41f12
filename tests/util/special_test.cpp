// B-splines, sinc, Gamma ratios, machine parameters and the real product.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include <gtest/gtest.h>

#include "counting_hooks.hpp"
#include "kivf.h"

namespace {

// Order-k cardinal B-spline by its truncated-power form
// (1/(k-1)!) sum_i (-1)^i C(k,i) (x-i)_+^(k-1), in long double.
long double bspline_power_form(int k, long double x) {
    long double sum = 0.0L, binomial = 1.0L, factorial = 1.0L;
    for (int j = 1; j < k; ++j) factorial *= j;
    for (int i = 0; i <= k; ++i) {
        if (x > i) sum += ((i % 2) ? -binomial : binomial) * std::pow(x - i, static_cast<long double>(k - 1));
        binomial = binomial * (k - i) / (i + 1);
    }
    return sum / factorial;
}

TEST(BSpline, KnownValuesAndSupport) {
    struct {
        int64_t k;
        double x, expected;
    } cases[] = {{1, 0.5, 1.0}, {1, 1e-300, 1.0}, {2, 1.0, 1.0},    {2, 0.3, 0.3},        {3, 1.5, 0.75},
                 {4, 2.0, 2.0 / 3.0}, {5, 1.0, 1.0 / 24.0}, {4, 0.0, 0.0}, {4, 4.0, 0.0}, {4, -0.5, 0.0},
                 {4, 4.5, 0.0}, {0, 0.5, 0.0}, {-3, -1.0, 0.0}, {3, std::nan(""), 0.0}};
    for (auto c : cases)
        EXPECT_NEAR(kivf_bsplines(c.k, c.x), c.expected, 1e-15) << "k = " << c.k << ", x = " << c.x;
}

TEST(BSpline, AgreesWithTruncatedPowers) {
    // The power form loses about C(k, k/2) k^(k-1)/(k-1)! units of long double
    // rounding (below 1e-14 for k <= 10); the recurrence is exact to a few ulp.
    for (int k = 1; k <= 10; ++k)
        for (double x = 0.05; x < k; x += 0.0625)
            EXPECT_NEAR(kivf_bsplines(k, x), static_cast<double>(bspline_power_form(k, x)), 1e-13)
                << "k = " << k << ", x = " << x;
}

TEST(BSpline, SymmetricAndPartitionOfUnityUpToHighOrder) {
    // Order 200 needs more scratch than the stack holds: the fallback must go
    // through the library's allocator and give it back.
    kivf_test::counting_hooks hooks;
    for (int64_t k : {3, 8, 129, 200}) {
        for (double x : {0.3, 0.77}) {
            double sum = 0.0;
            for (int64_t j = 0; j < k; ++j) {
                const double value = kivf_bsplines(k, x + j);
                EXPECT_GE(value, 0.0);
                // Mirror images use different recurrence entries; rounding of
                // the k-step recurrence is below 1e-15 per step.
                EXPECT_NEAR(value, kivf_bsplines(k, k - (x + j)), 1e-13) << "k = " << k;
                sum += value;
            }
            // Integer translates sum to one; k terms of a few ulp each.
            EXPECT_NEAR(sum, 1.0, 1e-12) << "k = " << k << ", x = " << x;
        }
    }
    EXPECT_GT(hooks.total_allocations(), 0);
    EXPECT_EQ(hooks.live_blocks(), 0);
}

TEST(Sinc, MatchesLongDoubleQuotientAroundBranchPoints) {
    EXPECT_EQ(kivf_sinc(0.0), 1.0);
    EXPECT_EQ(kivf_sinc(M_PI), std::sin(M_PI) / M_PI);
    const double edges[] = {0x1p-52, 0x1p-26, 0x1p-13};
    for (double edge : edges) {
        for (double x : {std::nextafter(edge, 0.0), edge, std::nextafter(edge, 1.0), 0.7 * edge, 1.3 * edge}) {
            for (double s : {x, -x}) {
                const long double exact = std::sin(static_cast<long double>(s)) / s;
                // The truncated series and the quotient are both within one or
                // two rounding errors of the true value near 1.
                EXPECT_NEAR(kivf_sinc(s), static_cast<double>(exact), 2.5e-16) << "x = " << s;
            }
        }
    }
    for (double x : {1e-5, 0.1, 1.0, 3.0, 100.0, -7.5})
        EXPECT_NEAR(kivf_sinc(x), static_cast<double>(std::sin(static_cast<long double>(x)) / x), 2.5e-16)
            << "x = " << x;
}

TEST(GammaRatio, LambdaAgainstLogGamma) {
    const double z_values[] = {0.0, 0.3, 1.0, 2.5, 7.0, 31.5, 200.0, 1000.0};
    const double eps_values[] = {0.5, 0.25, 0.75, 1.0, 1.5};
    for (double z : z_values) {
        for (double eps : eps_values) {
            const long double exact = std::exp(std::lgamma(static_cast<long double>(z) + eps) -
                                               std::lgamma(static_cast<long double>(z) + 1.0L));
            // Lanczos sum to about 1e-15; the power of a near-one base is
            // formed through log1p, so large z adds only a few ulp.
            EXPECT_NEAR(kivf_lambda(z, eps) / static_cast<double>(exact), 1.0, 1e-14)
                << "z = " << z << ", eps = " << eps;
        }
    }
    EXPECT_NEAR(kivf_lambda(0.0, 0.5), std::sqrt(M_PI), 1e-15);
}

TEST(GammaRatio, Lambda2AgainstGammaFunctions) {
    EXPECT_EQ(kivf_lambda2(0.0, 5.0), 1.0);
    EXPECT_EQ(kivf_lambda2(3.5, 0.0), 1.0);
    EXPECT_NEAR(kivf_lambda2(1.0, 1.0), std::sqrt(2.0), 1e-15);
    struct {
        double mu, nu;
    } cases[] = {{1, 2}, {0.5, 0.5}, {2, 7}, {10, 10}, {3.5, 40}, {60, 90}, {100, 100}, {0.25, 300}};
    for (auto c : cases) {
        const long double log_ratio = std::lgamma(static_cast<long double>(c.mu) + c.nu + 1.0L) -
                                      std::lgamma(static_cast<long double>(c.mu) + 1.0L) -
                                      std::lgamma(static_cast<long double>(c.nu) + 1.0L);
        const double exact = static_cast<double>(std::exp(0.5L * log_ratio));
        // The powers (Bg/Mg)^mu and (Bg/Ng)^nu turn the rounding of their
        // bases into mu + nu ulp: up to about 7e-14 here.
        EXPECT_NEAR(kivf_lambda2(c.mu, c.nu) / exact, 1.0, 1e-13) << "mu = " << c.mu << ", nu = " << c.nu;
        if (c.mu + c.nu < 30) {
            // Small arguments: the Gamma functions themselves, each within a
            // few ulp.
            const double direct =
                std::sqrt(std::tgamma(c.mu + c.nu + 1) / (std::tgamma(c.mu + 1) * std::tgamma(c.nu + 1)));
            EXPECT_NEAR(kivf_lambda2(c.mu, c.nu) / direct, 1.0, 1e-14);
        }
    }
}

TEST(FloatProperty, TableOfParameters) {
    // Precision first: it must be right on the very first call.
    struct {
        float_property_kind kind;
        double expected;
    } cases[] = {{fp_precision, 0x1p-51},
                 {fp_epsilon, DBL_EPSILON},
                 {fp_safe_min, DBL_MIN},
                 {fp_base, 2.0},
                 {fp_mantissa_digits, 53.0},
                 {fp_rounding, 0.0},
                 {fp_min_exponent, -1021.0},
                 {fp_underflow_threshold, DBL_MIN},
                 {fp_max_exponent, 1024.0},
                 {fp_overflow_threshold, std::nextafter(DBL_MAX, 0.0)},
                 {fp_precision, 0x1p-51}};
    for (auto c : cases) EXPECT_EQ(kivf_float_property(c.kind), c.expected) << "kind = " << c.kind;
    EXPECT_EQ(kivf_float_property(fp_overflow_threshold), 1.7976931348623155e308);
}

TEST(FloatPropertyDeathTest, UnknownKindIsAnAssertion) {
    EXPECT_DEATH(kivf_float_property(static_cast<float_property_kind>(10)),
                 "^kivf: kernel/util/float\\.cpp:90: assertion failed: 0\n");
}

TEST(ProductReal, EmptyAndShortVectors) {
    const double x[] = {2.0, -0.5, 3.0, 1e300, 1e-300};
    EXPECT_EQ(kivf_prod_real(x, 0), 1.0);
    EXPECT_EQ(kivf_prod_real(nullptr, -2), 1.0);
    EXPECT_EQ(kivf_prod_real(x, 1), 2.0);
    EXPECT_EQ(kivf_prod_real(x, 3), -3.0);
    // 1e300 * 1e-300 rounds to 1 within one ulp.
    EXPECT_NEAR(kivf_prod_real(x, 5), -3.0, 1e-15);
}

} // namespace
