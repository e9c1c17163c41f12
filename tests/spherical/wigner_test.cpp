// The Wigner-d recurrence: coefficients, their tables, the Clenshaw
// evaluators and the closed-form start value.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivr.h"
#include "polynomial_oracle.hpp"
#include "wigner_reference.hpp"

namespace {

using kivf_test::wigner_d_degrees;
using kivf_test::wigner_d_sum;

// Cells that the code under test must leave alone are filled with this value, and the checks
// compare them against it afterwards.
constexpr double sentinel = -12345.0;

// Angles in (-pi, pi), including negative ones: the functions are
// trigonometric polynomials in theta, and the transforms take theta in
// [-pi, pi).
const std::vector<double> angles = {-3.0, -1.2, -0.3, 0.05, 0.7, 1.5707963267948966, 2.4, 3.1};

// The library's function of degree l: the start value gamma_-1 times the
// recurrence's polynomial at cos(theta), times sin(theta) when m1 + m2 is odd.
double recurrence_function(int l, int m1, int m2, double theta) {
    // The rows then run over indices j = -1 .. l + 1, which is l + 3 entries, with entry 0 holding
    // j = -1. That covers every coefficient the degree-l evaluation reads.
    const int N = l + 1;
    std::vector<double> alpha(N + 2), beta(N + 2), gamma(N + 2);
    SO3_alpha_row(alpha.data(), N, m1, m2);
    SO3_beta_row(beta.data(), N, m1, m2);
    SO3_gamma_row(gamma.data(), N, m1, m2);
    const double x = std::cos(theta);
    double y = 0;
    // One node and degree k = l. From the edge-case test, P_0 = 1, P_1 = alpha[1] x + beta[1], and
    // P_k uses alpha[k], beta[k] and gamma[k].
    eval_wigner(&x, &y, 1, l, alpha.data(), beta.data(), gamma.data());
    // Entry 0 of gamma is the start value gamma_-1. For example, orders (1, 0) have an odd sum, so
    // the polynomial value also picks up a factor of sin(theta).
    return gamma[0] * y * ((m1 + m2) % 2 != 0 ? std::sin(theta) : 1.0);
}

// Closed forms of d^l_{m',m} for l <= 2 and m' >= |m|, in x = cos(theta) and
// s = sin(theta); the other orders follow from d_{m',m} = (-1)^(m-m') d_{m,m'}
// = d_{-m,-m'}.
struct closed_form {
    // Degree and the two orders, written in the closed-form tables as mp >= |m|.
    int l, mp, m;
    // Takes x = cos(theta) and s = sin(theta).
    std::function<double(double, double)> d;
};

// Lists every (mp, m) with 0 <= mp <= l and |m| <= mp, for l up to 2. closed_form_value maps the
// remaining orders onto these entries.
const std::vector<closed_form> closed_forms = {
    {0, 0, 0, [](double, double) { return 1.0; }},
    {1, 1, 1, [](double x, double) { return (1 + x) / 2; }},
    {1, 1, 0, [](double, double s) { return -s / std::sqrt(2.0); }},
    {1, 1, -1, [](double x, double) { return (1 - x) / 2; }},
    {1, 0, 0, [](double x, double) { return x; }},
    {2, 2, 2, [](double x, double) { return (1 + x) * (1 + x) / 4; }},
    {2, 2, 1, [](double x, double s) { return -(1 + x) * s / 2; }},
    {2, 2, 0, [](double, double s) { return std::sqrt(3.0 / 8.0) * s * s; }},
    {2, 2, -1, [](double x, double s) { return -(1 - x) * s / 2; }},
    {2, 2, -2, [](double x, double) { return (1 - x) * (1 - x) / 4; }},
    {2, 1, 1, [](double x, double) { return (1 + x) * (2 * x - 1) / 2; }},
    {2, 1, 0, [](double x, double s) { return -std::sqrt(1.5) * s * x; }},
    {2, 1, -1, [](double x, double) { return (1 - x) * (2 * x + 1) / 2; }},
    {2, 0, 0, [](double x, double) { return (3 * x * x - 1) / 2; }},
};

// The function folds any order pair onto a table entry using the two symmetries. For (1, 0, 1),
// |m| > |mp| swaps the pair with sign -1, giving -d(1, 1, 0) = s / sqrt(2). For (1, -1, 0),
// negation gives (1, 0, 1), which then swaps as above.
double closed_form_value(int l, int mp, int m, double theta) {
    // In C++ a negative odd difference gives % 2 = -1. That is not 0, so it is still treated as
    // odd.
    const double swap_sign = (m - mp) % 2 == 0 ? 1 : -1;
    // The mp = -m case has to swap rather than negate. Otherwise (1, -1, 1) would map to itself
    // under negation and recurse without end.
    if (std::abs(m) > std::abs(mp) || (mp < 0 && m == -mp)) return swap_sign * closed_form_value(l, m, mp, theta);
    if (mp < 0) return closed_form_value(l, -m, -mp, theta);
    for (const closed_form &c : closed_forms)
        if (c.l == l && c.mp == mp && c.m == m) return c.d(std::cos(theta), std::sin(theta));
    // ADD_FAILURE records a failure and returns here instead of aborting, so the caller then
    // compares against 0.
    ADD_FAILURE() << "no closed form for " << l << " " << mp << " " << m;
    return 0;
}

// Each scalar coefficient is checked at hand-picked (m1, m2, j), including j = -1 (the start
// value) and order pairs that give zero.
TEST(WignerCoefficients, ValuesAtChosenDegrees) {
    struct coefficient_case {
        const char *name;
        // Arguments are (m1, m2, j), in the same order as the fields below.
        double (*coefficient)(int, int, int);
        int m1, m2, j;
        double expected;
    };
    // The two gamma_-1 cases with this value show that swapping the orders (1, 2) and (2, 1) flips
    // its sign.
    const double lambda_1_3 = kivf_lambda2(1, 3);
    const coefficient_case cases[] = {
        {"alpha", SO3_alpha, 0, 0, 0, 1.0},   {"alpha", SO3_alpha, 0, 0, 4, 9.0 / 5.0},
        {"alpha", SO3_alpha, 1, 1, 0, 0.5},   {"alpha", SO3_alpha, 1, -1, 0, -0.5},
        {"alpha", SO3_alpha, 1, 0, 0, 0.0},   {"alpha", SO3_alpha, 3, 1, 1, 0.5},
        {"alpha", SO3_alpha, 3, 1, 2, 0.5},   {"alpha", SO3_alpha, 3, -1, 2, -0.5},
        {"alpha", SO3_alpha, 2, 1, -1, 0.0},  {"beta", SO3_beta, 2, -1, 1, 0.5},
        {"beta", SO3_beta, 0, 5, 7, 0.0},     {"beta", SO3_beta, 3, 3, -1, 0.0},
        {"gamma", SO3_gamma, 1, 2, -1, -lambda_1_3}, {"gamma", SO3_gamma, 2, 1, -1, lambda_1_3},
        {"gamma", SO3_gamma, 2, -3, 3, 0.0},  {"gamma", SO3_gamma, 2, -3, 0, 0.0},
        {"gamma", SO3_gamma, 0, 0, -1, 1.0},  {"gamma", SO3_gamma, 0, 0, -2, 0.0},
    };
    // EXPECT_DOUBLE_EQ allows four units in the last place, so it tolerates small rounding
    // differences among equal formulas.
    for (const coefficient_case &c : cases)
        EXPECT_DOUBLE_EQ(c.coefficient(c.m1, c.m2, c.j), c.expected)
            << c.name << "(" << c.m1 << ", " << c.m2 << ", " << c.j << ")";
    // Orders at the ends of the int range are taken in 64 bits.
    EXPECT_TRUE(std::isfinite(SO3_alpha(-2147483647 - 1, 3, 2147483647)));
    // Only finiteness is checked at these extreme orders, not the value itself.
    EXPECT_TRUE(std::isfinite(SO3_gamma(2147483647, -2147483647 - 1, 2147483647)));
}

// Rows, matrices and cubes hold the scalar values at their documented
// places and write nothing beyond them.
TEST(WignerCoefficients, TablesHoldTheScalarValues) {
    // Bundles one coefficient's scalar, row, matrix and cube forms, so that one loop checks alpha,
    // beta and gamma alike.
    struct kind {
        const char *name;
        double (*scalar)(int, int, int);
        // Arguments are the destination, N, m1 and m2.
        void (*row)(double *, int, int, int);
        // Arguments are the destination, N and m2. The matrix runs over m1 = -N .. N.
        void (*matrix)(double *, int, int);
        // Arguments are the destination and N. The cube runs over both orders from -N to N.
        void (*cube)(double *, int);
    };
    const kind kinds[] = {{"alpha", SO3_alpha, SO3_alpha_row, SO3_alpha_matrix, SO3_alpha_all},
                          {"beta", SO3_beta, SO3_beta_row, SO3_beta_matrix, SO3_beta_all},
                          {"gamma", SO3_gamma, SO3_gamma_row, SO3_gamma_matrix, SO3_gamma_all}};
    for (const kind &k : kinds) {
        // N = -2 must write nothing at all. N = -1 gives one-entry rows but no orders, so its
        // matrix and cube are empty too.
        for (int N : {-2, -1, 0, 1, 4}) {
            // Each row holds entries j = -1 .. N. There are 2N + 1 orders, from -N to N.
            const int length = N + 2 > 0 ? N + 2 : 0, side = N >= 0 ? 2 * N + 1 : 0;
            // There is one sentinel on each side, and the row is written from offset 1, so entry j
            // lands at row[j + 2]. For N = 4 the vector has 8 slots and slots 1 to 6 are written.
            std::vector<double> row(length + 2, sentinel);
            k.row(row.data() + 1, N, 3, -2);
            EXPECT_EQ(row.front(), sentinel);
            EXPECT_EQ(row.back(), sentinel) << k.name << " row N = " << N;
            for (int j = -1; j <= N; ++j) EXPECT_EQ(row[j + 2], k.scalar(3, -2, j)) << k.name << " row j = " << j;

            // A single trailing sentinel catches writes past the end. Entry (m1, j) is at (m1 + N)
            // * length + j + 1.
            std::vector<double> matrix(side * length + 1, sentinel);
            k.matrix(matrix.data(), N, -1);
            EXPECT_EQ(matrix.back(), sentinel) << k.name << " matrix N = " << N;
            for (int m1 = -N; m1 <= N; ++m1)
                for (int j = -1; j <= N; ++j)
                    EXPECT_EQ(matrix[(m1 + N) * length + j + 1], k.scalar(m1, -1, j)) << k.name << " matrix";

            // Captured here only to keep the cube's output off the test log.
            testing::internal::CaptureStdout(); // the alpha cube traces its values
            // m2 is the outer index, then m1, then j. For example, N = 1 gives 3 * 3 * 3 = 27
            // entries, and (m2 = -1, m1 = 0, j = 0) sits at ((0 * 3 + 1) * 3) + 1 = 4.
            std::vector<double> cube(side * side * length + 1, sentinel);
            k.cube(cube.data(), N);
            // The trace is discarded; its format is checked in the next test.
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(cube.back(), sentinel) << k.name << " cube N = " << N;
            for (int m2 = -N; m2 <= N; ++m2)
                for (int m1 = -N; m1 <= N; ++m1)
                    for (int j = -1; j <= N; ++j)
                        EXPECT_EQ(cube[((m2 + N) * side + m1 + N) * length + j + 1], k.scalar(m1, m2, j))
                            << k.name << " cube";
        }
    }
}

// The alpha cube prints one line per stored entry, while beta and gamma print nothing.
TEST(WignerCoefficients, AlphaCubeTracesEveryValue) {
    std::vector<double> cube(2);
    testing::internal::CaptureStdout();
    // N = 0 has one order pair and two entries, j = -1 and j = 0, so the trace has two lines.
    SO3_alpha_all(cube.data(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "alpha_all_-1^[0,0]=0.000000\nalpha_all_0^[0,0]=1.000000\n");

    // For N = 1 the cube has side 3 and length 3, which is 27 entries, so 27 lines are expected.
    std::vector<double> larger(9 * 3);
    testing::internal::CaptureStdout();
    SO3_alpha_all(larger.data(), 1);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 27);
    // The first line is entry j = -1 of orders (-1, -1), with the value 0.
    EXPECT_EQ(trace.substr(0, 28), "alpha_all_-1^[-1,-1]=0.00000");

    testing::internal::CaptureStdout();
    SO3_beta_all(larger.data(), 1);
    SO3_gamma_all(larger.data(), 1);
    // Both calls run inside one capture, so any output from either would show up here.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The recurrence generates (-1)^(m1+m2) d^l_{m1,m2} = d^l_{m2,m1} of the
// textbook convention.  Oracle: the long-double recurrence of the textbook
// started from the single-term sum; both sides stay below 1 in magnitude and
// the double recurrence loses a few units in the last place per degree.
TEST(WignerFunctions, RecurrenceMatchesTextbookFunctions) {
    // Degrees run up to 24 for orders from -8 to 8.
    const int L = 24;
    for (double theta : angles) {
        for (int m1 = -8; m1 <= 8; ++m1) {
            for (int m2 = -8; m2 <= 8; ++m2) {
                // Holds one value per degree 0 .. L, indexed by degree.
                const auto reference = wigner_d_degrees(L, m1, m2, theta);
                // (m1 + m2) % 2 is -1 for a negative odd sum. That is non-zero, so the sign comes
                // out as -1 as required.
                const double sign = (m1 + m2) % 2 == 0 ? 1.0 : -1.0;
                // Degrees start at the larger |order|, which is where the recurrence's functions
                // begin.
                for (int l = std::max(std::abs(m1), std::abs(m2)); l <= L; ++l)
                    EXPECT_NEAR(recurrence_function(l, m1, m2, theta), sign * static_cast<double>(reference[l]), 1e-13)
                        << "l = " << l << ", orders " << m1 << " " << m2 << ", theta = " << theta;
            }
        }
    }
}

// The oracle itself: explicit sum against closed forms for l <= 2, and the
// long-double recurrence against the explicit sum for l <= 10, where the
// sum's terms stay below 1e5 and lose nothing visible in long double.
TEST(WignerFunctions, ReferenceMatchesClosedFormsAndExplicitSum) {
    for (double theta : angles) {
        for (int l = 0; l <= 2; ++l)
            for (int mp = -l; mp <= l; ++mp)
                for (int m = -l; m <= l; ++m) {
                    // For orders outside the table, the value is reached through the symmetries in
                    // closed_form_value.
                    const double closed = closed_form_value(l, mp, m, theta);
                    EXPECT_NEAR(static_cast<double>(wigner_d_sum(l, mp, m, theta)), closed, 1e-15);
                    // Carries the (-1)^(mp + m) difference between the library's convention and
                    // the textbook one.
                    const double sign = (mp + m) % 2 == 0 ? 1.0 : -1.0;
                    EXPECT_NEAR(recurrence_function(l, mp, m, theta), sign * closed, 1e-15)
                        << "l = " << l << ", orders " << mp << " " << m;
                }
        for (int mp = -10; mp <= 10; ++mp)
            for (int m = -10; m <= 10; ++m) {
                // Covers degrees 0 .. 10, including those below max(|mp|, |m|), and both oracles
                // must agree at those too.
                const auto by_degree = wigner_d_degrees(10, mp, m, theta);
                for (int l = 0; l <= 10; ++l)
                    EXPECT_NEAR(static_cast<double>(by_degree[l]), static_cast<double>(wigner_d_sum(l, mp, m, theta)),
                                1e-14);
            }
    }
}

TEST(WignerFunctions, StartValueIsNormalisedLowestDegree) {
    for (double theta : angles) {
        for (int m1 = -7; m1 <= 7; ++m1)
            for (int m2 = -7; m2 <= 7; ++m2) {
                // The lowest degree that exists for this pair of orders.
                const int M = std::max(std::abs(m1), std::abs(m2));
                // The start value is d at degree M scaled by sqrt((2M + 1) / 2). For m1 = m2 = 0
                // this is sqrt(1/2) * 1.
                const double expected = std::sqrt((2.0 * M + 1) / 2) * static_cast<double>(wigner_d_sum(M, m1, m2, theta));
                EXPECT_NEAR(wigner_start(m1, m2, theta), expected, 1e-14) << m1 << " " << m2 << " " << theta;
            }
        EXPECT_EQ(wigner_start(0, 0, theta), std::sqrt(0.5));
        // d^1_{1,1} = (1 + cos theta) / 2, which equals cos^2(theta / 2).
        EXPECT_NEAR(wigner_start(1, 1, theta), std::sqrt(1.5) * std::pow(std::cos(theta / 2), 2), 1e-15);
    }
}

// Hand-made coefficients small enough to trace the Clenshaw sums exactly.
TEST(WignerEvaluation, ClenshawEdgeCases) {
    // The 9s sit in entries that degrees up to 2 must not read (index 0 and gamma[1]), so reading
    // them would change the results. At x = 0.5, P_1 = 2 * 0.5 - 1 = 0 and P_2 = 0.5 * 1 = 0.5. At
    // x = 1, P_1 = 1 and P_2 = 8 * 1 + 0.5 = 8.5.
    const double alpha[4] = {9, 2, 3, 4}, beta[4] = {9, -1, 5, 6}, gamma[4] = {9, 9, 0.5, 0.25};
    const double x[3] = {0.5, -0.25, 1.0};
    struct evaluation_case {
        int k;
        double expected[3];
    };
    // Degree -1 gives zero at every node.
    const evaluation_case cases[] = {
        {0, {1, 1, 1}},
        {-1, {0, 0, 0}},
        {1, {0.0, -1.5, 1.0}}, // alpha[1] x + beta[1]
        // P_2 = (alpha[2] x + beta[2]) P_1 + gamma[2] P_0
        {2, {0.5, 4.25 * -1.5 + 0.5, 8.5}},
    };
    for (const evaluation_case &c : cases) {
        // Only three nodes are evaluated, so y[3] must keep the sentinel.
        double y[4] = {sentinel, sentinel, sentinel, sentinel};
        eval_wigner(x, y, 3, c.k, alpha, beta, gamma);
        for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(y[i], c.expected[i]) << "k = " << c.k << ", i = " << i;
        EXPECT_EQ(y[3], sentinel);
        double z[4] = {sentinel, sentinel, sentinel, sentinel};
        // The largest magnitude is 8.5, far below 100, so no node stops the loop and the values
        // match the plain evaluation.
        EXPECT_EQ(eval_wigner_thresh(x, z, 3, c.k, alpha, beta, gamma, 100.0), 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(z[i], y[i]);
    }
    double y[3] = {sentinel, sentinel, sentinel};
    // Node counts of zero and below must leave y untouched.
    eval_wigner(x, y, 0, 2, alpha, beta, gamma);
    eval_wigner(x, y, -4, 2, alpha, beta, gamma);
    EXPECT_EQ(y[0], sentinel);
    // The first value above the threshold is stored, the rest is left alone.
    EXPECT_EQ(eval_wigner_thresh(x, y, 3, 2, alpha, beta, gamma, 0.6), 1);
    // Values before the stopping node are stored as in the plain evaluation.
    EXPECT_DOUBLE_EQ(y[0], 0.5);
    EXPECT_DOUBLE_EQ(y[1], 4.25 * -1.5 + 0.5);
    // The third node is never evaluated.
    EXPECT_EQ(y[2], sentinel);
    // k = 0 tests nothing.
    EXPECT_EQ(eval_wigner_thresh(x, y, 3, 0, alpha, beta, gamma, 0.1), 0);
}

// Wigner-d rows as polynomial-transform families, against the long-double
// oracle of the polynomial transform's own tests, at the rotation-group
// transform's threshold 1000 and at 1, where most steps are stabilised.
// Bound as there: rounding grows with the matrix values a stable step may
// hold, 2e-14 (threshold + 100) relative to ||a||_1 max |gamma_0 P_k(x_j)|
// (measured: 1e-14 at most).
TEST(WignerFamilies, PolynomialTransformMatchesOracle) {
    using complex_d = std::complex<double>;
    using complex_l = std::complex<long double>;
    struct order_pair {
        int m1, m2;
    };
    // The pairs mix signs, an equal pair, opposite orders and |m2| > |m1|. The largest lowest
    // degree is 16, which still fits N = 16.
    const order_pair pairs[] = {{0, 0}, {1, 0}, {3, -1}, {-2, 5}, {5, 5}, {-7, -7}, {9, -9}, {12, -3}, {-15, 16}};
    const int count = sizeof pairs / sizeof pairs[0];
    for (int t : {4, 5}) {
        // Transform lengths are 16 and 32.
        const int N = 1 << t;
        for (double threshold : {1000.0, 1.0}) {
            // One set holds all of the order pairs, with index i selecting the family.
            fpt_context *set = fpt_init(count, t, 0);
            // Each family owns the coefficient rows that are passed to precomputation and to the
            // oracle.
            std::vector<kivf_test::polynomial_family> families(count, kivf_test::polynomial_family(N));
            for (int i = 0; i < count; ++i) {
                auto &f = families[i];
                SO3_alpha_row(f.alpha.data(), N, pairs[i].m1, pairs[i].m2);
                SO3_beta_row(f.beta.data(), N, pairs[i].m1, pairs[i].m2);
                SO3_gamma_row(f.gamma.data(), N, pairs[i].m1, pairs[i].m2);
                const int first = std::max(std::abs(pairs[i].m1), std::abs(pairs[i].m2));
                if (first > N) continue;
                // The family's transform starts at degree first, the lowest degree of its order
                // pair.
                fpt_precompute(set, i, f.alpha.data(), f.beta.data(), f.gamma.data(), first, threshold);
            }
            for (int i = 0; i < count; ++i) {
                const int first = std::max(std::abs(pairs[i].m1), std::abs(pairs[i].m2));
                if (first > N) continue;
                const kivf_test::oracle exact(families[i], N, kivf_test::node_kind::exact);
                // The seed depends on the family and on t, so every run sees the same data while
                // the families differ.
                std::mt19937_64 random(17 * i + t);
                std::uniform_real_distribution<double> value(-1.0, 1.0);
                // a holds coefficients for degrees first .. N. t_full is the same data at full
                // length, with zeros below first, for the oracle. x receives the transposed result
                // for degrees first .. N.
                std::vector<complex_d> a(N - first + 1), t_full(N + 1), y_in(N + 1), y(N + 1), x(N - first + 1);
                long double norm_a = 0, norm_y = 0;
                // The 1-norms are summed in long double and scale the error bounds below.
                for (auto &e : a) e = {value(random), value(random)}, norm_a += std::abs(complex_l(e));
                for (auto &e : y_in) e = {value(random), value(random)}, norm_y += std::abs(complex_l(e));
                std::copy(a.begin(), a.end(), t_full.begin() + first);
                fpt_trafo(set, i, reinterpret_cast<kivf_complex *>(a.data()), reinterpret_cast<kivf_complex *>(y.data()),
                          N, 0);
                fpt_transposed(set, i, reinterpret_cast<kivf_complex *>(x.data()),
                               reinterpret_cast<kivf_complex *>(y_in.data()), N, 0);
                const auto y_ref = exact.forward(t_full, false), x_ref = exact.transposed(y_in, false);
                long double y_error = 0, x_error = 0;
                // Forward errors are measured at all N + 1 nodes.
                for (int k = 0; k <= N; ++k) y_error = std::max(y_error, std::abs(complex_l(y[k]) - y_ref[k]));
                // x starts at degree first, while the oracle's result is indexed by the degree
                // itself.
                for (int l = first; l <= N; ++l) x_error = std::max(x_error, std::abs(complex_l(x[l - first]) - x_ref[l]));
                // At threshold 1000 the bound is 2e-14 * 1100 = 2.2e-11; at threshold 1 it is
                // 2.02e-12.
                const double bound = 2e-14 * (threshold + 100);
                const std::string where = "orders " + std::to_string(pairs[i].m1) + " " + std::to_string(pairs[i].m2) +
                                          ", N = " + std::to_string(N) + ", threshold " + std::to_string(threshold);
                EXPECT_LE(static_cast<double>(y_error / (norm_a * exact.max_value())), bound) << where;
                EXPECT_LE(static_cast<double>(x_error / (norm_y * exact.max_value())), bound) << where;
            }
            // Releases the set built for this length and threshold before the next one is
            // initialised.
            fpt_finalize(set);
        }
    }
}

} // namespace
