// Relative error norms of complex and real vectors.
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include <gtest/gtest.h>

#include "kivf.h"

namespace {

// x and y differ by (3, 4) (magnitude 5) in element 1 and by (0, 1) in
// element 2; |x| is largest (13) at element 0.
const kivf_complex xc[] = {{5, 12}, {1, 1}, {0, -2}, {3, 0}};
const kivf_complex yc[] = {{5, 12}, {-2, -3}, {0, -3}, {3, 0}};
const double xd[] = {-13, 1, -2, 3};
const double yd[] = {-13, 6, -1, 3};
constexpr int64_t n = 4;

TEST(ErrorNorms, InfinityNorm) {
    EXPECT_DOUBLE_EQ(kivf_error_l_infty_complex(xc, yc, n), 5.0 / 13.0);
    EXPECT_DOUBLE_EQ(kivf_error_l_infty_double(xd, yd, n), 5.0 / 13.0);
    EXPECT_EQ(kivf_error_l_infty_complex(xc, xc, n), 0.0);
    // A null reference measures x against zero.
    EXPECT_EQ(kivf_error_l_infty_complex(xc, nullptr, n), 1.0);
    EXPECT_EQ(kivf_error_l_infty_double(xd, nullptr, n), 1.0);
    for (int64_t m : {0, -2}) {
        EXPECT_TRUE(std::isnan(kivf_error_l_infty_complex(xc, yc, m)));
        EXPECT_TRUE(std::isnan(kivf_error_l_infty_double(xd, yd, m)));
    }
}

TEST(ErrorNorms, InfinityNormIgnoresNaNElements) {
    const double x[] = {1.0, NAN, -4.0};
    const double y[] = {1.5, 0.0, -4.0};
    EXPECT_DOUBLE_EQ(kivf_error_l_infty_double(x, y, 3), 0.5 / 4.0);
}

TEST(ErrorNorms, InfinityOverOneNorm) {
    // Denominator: |z| summed, 13 + sqrt(2) + 2 + 3 for the complex z = x.
    const double sum_c = 18.0 + std::sqrt(2.0);
    EXPECT_DOUBLE_EQ(kivf_error_l_infty_1_complex(xc, yc, n, xc, n), 5.0 / sum_c);
    EXPECT_DOUBLE_EQ(kivf_error_l_infty_1_double(xd, yd, n, xd, n), 5.0 / 19.0);
    EXPECT_DOUBLE_EQ(kivf_error_l_infty_1_double(xd, nullptr, n, xd, 2), 13.0 / 14.0);
    // Empty numerator gives 0; an empty denominator the IEEE quotient by zero.
    EXPECT_EQ(kivf_error_l_infty_1_double(xd, yd, 0, xd, n), 0.0);
    EXPECT_EQ(kivf_error_l_infty_1_complex(xc, yc, n, xc, 0), INFINITY);
    EXPECT_TRUE(std::isnan(kivf_error_l_infty_1_complex(xc, yc, 0, xc, 0)));
}

TEST(ErrorNorms, TwoNorm) {
    // |x - y|^2 = 25 + 1; |x|^2 = 169 + 2 + 4 + 9 (complex), 169 + 1 + 4 + 9 (real).
    EXPECT_DOUBLE_EQ(kivf_error_l_2_complex(xc, yc, n), std::sqrt(26.0) / std::sqrt(184.0));
    EXPECT_DOUBLE_EQ(kivf_error_l_2_double(xd, yd, n), std::sqrt(26.0) / std::sqrt(183.0));
    EXPECT_EQ(kivf_error_l_2_double(xd, xd, n), 0.0);
    EXPECT_EQ(kivf_error_l_2_double(xd, nullptr, n), 1.0);
    EXPECT_EQ(kivf_error_l_2_complex(xc, nullptr, n), 1.0);
    EXPECT_TRUE(std::isnan(kivf_error_l_2_complex(xc, yc, 0)));
    EXPECT_TRUE(std::isnan(kivf_error_l_2_double(xd, yd, -1)));
}

} // namespace
