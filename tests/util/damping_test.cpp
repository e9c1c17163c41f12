// Damping factors: Fejer, Jackson, Sobolev and multiquadric.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "kivf.h"
#include "util/damping.hpp"

namespace {

TEST(Damping, FejerSobolevMultiquadricValues) {
    EXPECT_EQ(kivf_modified_fejer(8, 0), 0.02734375);
    EXPECT_EQ(kivf_modified_fejer(8, -1), 0.02734375);
    EXPECT_EQ(kivf_modified_fejer(8, 3), (2.0 / 64.0) * (1.0 - 7.0 / 8.0));
    // N*N in integers: 2^20 squared would not fit in 32 bits.
    EXPECT_EQ(kivf_modified_fejer(int64_t{1} << 20, 0), 0x1p-39 * (1.0 - 0x1p-20));
    for (double mu : {0.0, 0.5, 1.0, 3.25}) {
        EXPECT_EQ(kivf_modified_sobolev(mu, 0), 2.0) << "mu = " << mu;
        EXPECT_EQ(kivf_modified_sobolev(mu, -1), 2.0) << "mu = " << mu;
        EXPECT_DOUBLE_EQ(kivf_modified_sobolev(mu, 1), 1.0 + std::pow(2.0, -2.0 * mu));
        EXPECT_DOUBLE_EQ(kivf_modified_sobolev(mu, -4), std::pow(4.0, -2.0 * mu) + std::pow(3.0, -2.0 * mu));
    }
    EXPECT_DOUBLE_EQ(kivf_modified_multiquadric(0.5, 3.0, 3), 1.0 / std::sqrt(18.0) + 1.0 / 5.0);
    EXPECT_DOUBLE_EQ(kivf_modified_multiquadric(1.0, 1.0, -1), 0.5 + 1.0);
}

// Coefficients of (sin(b t/2) / sin(t/2))^(2 order), normalised to 1 at r = 0:
// the 2*order-fold convolution of b ones, read from its centre.  For integer b
// these are the Jackson coefficients of that order.
std::vector<double> jackson_by_convolution(int b, int order) {
    std::vector<double> sequence{1.0};
    for (int f = 0; f < 2 * order; ++f) {
        std::vector<double> next(sequence.size() + b - 1, 0.0);
        for (size_t i = 0; i < sequence.size(); ++i)
            for (int t = 0; t < b; ++t) next[i + t] += sequence[i];
        sequence = next;
    }
    const size_t centre = sequence.size() / 2;
    std::vector<double> coefficients;
    for (size_t r = 0; centre + r < sequence.size(); ++r) coefficients.push_back(sequence[centre + r] / sequence[centre]);
    return coefficients;
}

TEST(Damping, JacksonMatchesKernelCoefficients) {
    // J2 with b = (N/2 + 1)/2 and J4 with b = (N/2 + 3)/4 integer; far beyond
    // the support (r up to 4b + 6) both kernels have no coefficients.
    for (int b = 1; b <= 5; ++b) {
        for (int order : {2, 4}) {
            const int64_t N = order == 2 ? 4 * b - 2 : 8 * b - 6;
            const std::vector<double> c = jackson_by_convolution(b, order);
            auto J = [&](int64_t r) { return r < static_cast<int64_t>(c.size()) ? c[r] : 0.0; };
            for (int64_t k = -4 * b - 8; k <= 4 * b + 6; ++k) {
                const double value = order == 2 ? kivf_modified_jackson2(N, k) : kivf_modified_jackson4(N, k);
                // The expanded polynomials' terms reach about 40 times the
                // normalisation and cancel: a few 1e-15 of rounding.
                EXPECT_NEAR(value, J(std::llabs(k)) + J(std::llabs(k + 1)), 1e-14)
                    << "order " << order << ", N = " << N << ", k = " << k;
            }
        }
    }
    EXPECT_EQ(kivf_modified_jackson4(2, 0), 1.0); // J4(0) = 1 and J4(1) = 0 for b = 1
    EXPECT_EQ(kivf_modified_jackson4(64, 200), 0.0);
    EXPECT_EQ(kivf_modified_jackson2(64, -200), 0.0);
}

TEST(Damping, JacksonPiecesJoinContinuously) {
    using kivf::detail::jackson2_piece;
    using kivf::detail::jackson4_piece;
    // Non-integer b as well (odd N).  Terms of up to about 1e5 b^7 cancel
    // against the normalisation 2416 b^7: a few 1e-15 of rounding.
    for (double b : {1.0, 1.75, 2.5, 4.125, 9.0, 17.5}) {
        EXPECT_NEAR(jackson2_piece(1, b, b), jackson2_piece(2, b, b), 1e-14) << "b = " << b;
        EXPECT_NEAR(jackson2_piece(2, b, 2 * b), 0.0, 1e-14) << "b = " << b;
        EXPECT_EQ(jackson4_piece(1, b, 0.0), 1.0);
        for (int u = 1; u <= 3; ++u)
            EXPECT_NEAR(jackson4_piece(u, b, u * b), jackson4_piece(u + 1, b, u * b), 1e-13)
                << "b = " << b << ", u = " << u;
        EXPECT_NEAR(jackson4_piece(4, b, 4 * b), 0.0, 1e-15) << "b = " << b;
    }
}

} // namespace
