// Associated Legendre recurrence rows: their values at chosen entries, the
// functions they generate against an independent long-double recurrence, and
// the evaluation routines.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "kivh.h"

namespace {

struct rows {
    std::vector<double> alpha, beta, gamma;
    rows(int N, int n) : alpha(N + 2), beta(N + 2), gamma(N + 2) {
        alpha_al_row(alpha.data(), N, n);
        beta_al_row(beta.data(), N, n);
        gamma_al_row(gamma.data(), N, n);
    }
};

// sqrt((k-m)!/(k+m)!) P_k^m(cos theta) without the Condon-Shortley phase, by
// the textbook recurrence in long double: P_m^m = (2m-1)!! sin^m,
// P_{m+1}^m = (2m+1) x P_m^m, (k-m+1) P_{k+1}^m = (2k+1) x P_k^m - (k+m) P_{k-1}^m.
long double reference_legendre(int k, int m, long double theta) {
    const long double x = std::cos(theta), s = std::sin(theta);
    long double previous = 0, current = 1;
    for (int i = 1; i <= m; ++i) current *= (2 * i - 1) * s;
    for (int i = m; i < k; ++i) {
        const long double next = ((2 * i + 1) * x * current - (i + m) * previous) / (i - m + 1);
        previous = current;
        current = next;
    }
    long double ratio = 1; // (k-m)!/(k+m)!
    for (int i = k - m + 1; i <= k + m; ++i) ratio /= i;
    return std::sqrt(ratio) * current;
}

TEST(LegendreRows, ValuesAtChosenEntries) {
    const rows zero(4, 0);
    EXPECT_EQ(zero.alpha, (std::vector<double>{0, 1, 1.5, 5.0 / 3, 7.0 / 4, 9.0 / 5}));
    EXPECT_EQ(zero.beta, std::vector<double>(6, 0.0));
    EXPECT_EQ(zero.gamma[0], 1.0);
    EXPECT_EQ(zero.gamma[1], 0.0);
    EXPECT_EQ(zero.gamma[2], -0.5);

    const rows two(4, 2);
    EXPECT_EQ(two.alpha, (std::vector<double>{0, -1, 1, std::sqrt((5.0 / 1) * (5.0 / 5)),
                                              std::sqrt((7.0 / 2) * (7.0 / 6)), std::sqrt((9.0 / 3) * (9.0 / 7))}));
    EXPECT_EQ(two.beta, (std::vector<double>{0, 1, 1, 0, 0, 0}));
    EXPECT_EQ(two.gamma[1], 0.0);
    EXPECT_EQ(two.gamma[2], 0.0);
    EXPECT_EQ(two.gamma[3], 0.0);
    EXPECT_EQ(two.gamma[4], -std::sqrt((1.0 / 2) * 5 / 6));
    // gamma_{-1} = sqrt(Gamma(5/2) / (Gamma(3) sqrt(pi))) = sqrt(3/8).
    EXPECT_NEAR(two.gamma[0], std::sqrt(3.0 / 8), 1e-15);

    // N = -1: the scale alone.
    for (int n : {0, 1, 7}) {
        const rows scale_only(-1, n);
        EXPECT_EQ(scale_only.alpha[0], 0.0);
        EXPECT_EQ(scale_only.beta[0], 0.0);
        EXPECT_EQ(scale_only.gamma[0], rows(3, n).gamma[0]);
    }
}

TEST(LegendreRows, TablesAreTheRowsBitForBit) {
    for (int N : {0, 1, 6, 33}) {
        const size_t size = static_cast<size_t>(N + 1) * (N + 2);
        std::vector<double> alpha(size), beta(size), gamma(size);
        alpha_al_all(alpha.data(), N);
        beta_al_all(beta.data(), N);
        gamma_al_all(gamma.data(), N);
        for (int n = 0; n <= N; ++n) {
            const rows row(N, n);
            const size_t start = static_cast<size_t>(n) * (N + 2);
            EXPECT_EQ(std::vector<double>(alpha.begin() + start, alpha.begin() + start + N + 2), row.alpha);
            EXPECT_EQ(std::vector<double>(beta.begin() + start, beta.begin() + start + N + 2), row.beta);
            EXPECT_EQ(std::vector<double>(gamma.begin() + start, gamma.begin() + start + N + 2), row.gamma);
        }
    }
}

TEST(LegendreRows, GenerateTheNormalisedFunctions) {
    // gamma_{-1} p_k(cos theta) times the remaining sin theta of odd orders is
    // L_k^n, also at the poles and for degrees whose p_k is only the order's
    // factor (k = n).
    const int N = 40;
    const double thetas[] = {0.0, 0.3, 1.2, 1.5707963267948966, 2.9, 3.141592653589793};
    for (int n : {0, 1, 2, 3, 8, 15, 40})
        for (int k : {n, n + 1, n + 2, n + 7, N}) {
            if (k > N) continue;
            const rows row(N, n);
            for (double theta : thetas) {
                const double x = std::cos(theta);
                double p = 0;
                eval_al(&x, &p, 1, k, row.alpha.data(), row.beta.data(), row.gamma.data());
                const double value = row.gamma[0] * p * (n % 2 == 1 ? std::sin(theta) : 1.0);
                // Recurrences of up to 40 steps: a few hundred units of rounding.
                EXPECT_NEAR(value, static_cast<double>(reference_legendre(k, n, theta)), 1e-13)
                    << "k = " << k << ", n = " << n << ", theta = " << theta;
            }
        }
}

TEST(LegendreRows, EvaluationWithThreshold) {
    const rows row(10, 0);
    const double x[] = {0.9, -0.99, 1.0, 0.2};
    std::vector<double> plain(4), tested(4, -7.0);
    eval_al(x, plain.data(), 4, 6, row.alpha.data(), row.beta.data(), row.gamma.data());
    // Legendre polynomials stay within [-1, 1]: nothing above 1.5.
    EXPECT_EQ(eval_al_thresh(x, tested.data(), 4, 6, row.alpha.data(), row.beta.data(), row.gamma.data(), 1.5), 0);
    EXPECT_EQ(tested, plain);

    // P_6(1) = 1 > 0.99 at the third node: stop there, the fourth unwritten.
    tested.assign(4, -7.0);
    EXPECT_EQ(eval_al_thresh(x, tested.data(), 4, 6, row.alpha.data(), row.beta.data(), row.gamma.data(), 0.99), 1);
    EXPECT_EQ(tested[2], plain[2]);
    EXPECT_EQ(tested[3], -7.0);

    // A negative threshold is exceeded at once; it is not taken as |threshold|.
    tested.assign(4, -7.0);
    EXPECT_EQ(eval_al_thresh(x, tested.data(), 4, 6, row.alpha.data(), row.beta.data(), row.gamma.data(), -5.0), 1);
    EXPECT_EQ(tested[0], plain[0]);
    EXPECT_EQ(tested[1], -7.0);

    // Degree 0 is 1 everywhere.
    EXPECT_EQ(eval_al_thresh(x, tested.data(), 4, 0, row.alpha.data(), row.beta.data(), row.gamma.data(), 2.0), 0);
    EXPECT_EQ(tested, std::vector<double>(4, 1.0));
}

} // namespace
