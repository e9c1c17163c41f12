// The exact sums of the transform and its adjoint.
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "kivf.h"
#include "plan_guard.hpp"

namespace {

using complex_l = std::complex<long double>;
constexpr long double two_pi_l = 6.283185307179586476925286766559005768L;

using plan_guard = kivf_test::core_plan_guard;

// A plan for the direct sums only: no window tables, no FFT.
void make_plan(plan_guard &g, const std::vector<int> &N, int M) {
    std::vector<int> n(N.size());
    for (size_t t = 0; t < N.size(); ++t) n[t] = 2 * N[t] + 2;
    kivf_init_guru(&g.plan, static_cast<int>(N.size()), N.data(), M, n.data(), 1, ALLOC_X | ALLOC_F_HAT | ALLOC_F, 0);
}

void fill_random(kivf_plan &plan, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> coordinate(-0.5, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < plan.d * plan.M_total; ++i) plan.x[i] = coordinate(random);
    for (int64_t i = 0; i < plan.N_total; ++i) plan.f_hat[i][0] = value(random), plan.f_hat[i][1] = value(random);
    for (int64_t j = 0; j < plan.M_total; ++j) plan.f[j][0] = value(random), plan.f[j][1] = value(random);
}

// The frequency vector of coefficient i: dimension t runs from -(N_t/2) to
// N_t - N_t/2 - 1, the last dimension fastest.
std::vector<int64_t> frequencies(const kivf_plan &plan, int64_t i) {
    std::vector<int64_t> k(plan.d);
    for (int64_t t = plan.d - 1; t >= 0; --t) {
        k[t] = i % plan.N[t] - plan.N[t] / 2;
        i /= plan.N[t];
    }
    return k;
}

// exp(sign 2 pi i k.x_j) in long double.
complex_l character(const kivf_plan &plan, const std::vector<int64_t> &k, int64_t j, int sign) {
    long double phase = 0;
    for (int64_t t = 0; t < plan.d; ++t) phase += static_cast<long double>(k[t]) * plan.x[j * plan.d + t];
    return std::polar(1.0L, sign * two_pi_l * phase);
}

complex_l as_complex(const kivf_complex &v) { return {v[0], v[1]}; }

// A copy of a complex array (kivf_complex itself is not a value type).
std::vector<std::complex<double>> copy_of(const kivf_complex *values, int64_t count) {
    std::vector<std::complex<double>> copy(count);
    std::memcpy(static_cast<void *>(copy.data()), values, sizeof(kivf_complex) * count);
    return copy;
}

void restore(kivf_complex *values, const std::vector<std::complex<double>> &copy) {
    std::memcpy(values, copy.data(), sizeof(kivf_complex) * copy.size());
}

// Reference sums in long double, coefficient by coefficient.
std::vector<complex_l> reference_trafo(const kivf_plan &plan) {
    std::vector<complex_l> f(plan.M_total);
    for (int64_t i = 0; i < plan.N_total; ++i) {
        const auto k = frequencies(plan, i);
        for (int64_t j = 0; j < plan.M_total; ++j) f[j] += as_complex(plan.f_hat[i]) * character(plan, k, j, -1);
    }
    return f;
}

std::vector<complex_l> reference_adjoint(const kivf_plan &plan) {
    std::vector<complex_l> f_hat(plan.N_total);
    for (int64_t i = 0; i < plan.N_total; ++i) {
        const auto k = frequencies(plan, i);
        for (int64_t j = 0; j < plan.M_total; ++j) f_hat[i] += as_complex(plan.f[j]) * character(plan, k, j, +1);
    }
    return f_hat;
}

// Largest error relative to the sum of magnitudes a term-by-term sum can reach.
double relative_error(const kivf_complex *actual, const std::vector<complex_l> &expected, double scale) {
    double worst = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::abs(as_complex(actual[i]) - expected[i])) / scale);
    return worst;
}

// 17 dimensions: more than the sums keep on the stack per thread.
std::vector<int> many_dimensions() {
    std::vector<int> N(17, 1);
    N[0] = 2;
    N[16] = 3;
    return N;
}

// Odd and even bandwidths, d = 1 .. 4, and one plan of many dimensions.
const std::vector<std::vector<int>> shapes = {{4},          {5},          {7},          {4, 3},           {3, 6},
                                              {3, 4, 5},    {2, 3, 2, 3}, {4, 1, 3, 2}, many_dimensions()};

TEST(Direct, SumsMatchLongDoubleReference) {
    for (const auto &N : shapes) {
        plan_guard g;
        make_plan(g, N, 13);
        fill_random(g.plan, static_cast<unsigned>(N.size() * 100 + N[0]));
        std::string name = "N =";
        for (int v : N) name += " " + std::to_string(v);
        // Each result is a sum of N_total (or M_total) terms of magnitude <= sqrt 2:
        // rounding stays below 1e-14 of that scale for these sizes.
        kivf_trafo_direct(&g.plan);
        EXPECT_LT(relative_error(g.plan.f, reference_trafo(g.plan), 1.5 * g.plan.N_total), 1e-14) << name;
        kivf_adjoint_direct(&g.plan);
        EXPECT_LT(relative_error(g.plan.f_hat, reference_adjoint(g.plan), 1.5 * g.plan.M_total), 1e-14) << name;
    }
}

TEST(Direct, AdjointIdentity) {
    for (int d = 1; d <= 4; ++d) {
        const std::vector<int> N(d, d == 1 ? 33 : (d == 2 ? 9 : 4));
        plan_guard g;
        make_plan(g, N, 40);
        fill_random(g.plan, 17u + d);
        const auto f_hat = copy_of(g.plan.f_hat, g.plan.N_total);
        const auto f = copy_of(g.plan.f, g.plan.M_total);
        kivf_trafo_direct(&g.plan);
        const auto A_f_hat = copy_of(g.plan.f, g.plan.M_total);
        restore(g.plan.f, f);
        kivf_adjoint_direct(&g.plan); // g.plan.f_hat = A^H f
        const auto AH_f = copy_of(g.plan.f_hat, g.plan.N_total);
        std::complex<long double> left = 0, right = 0;
        long double scale = 0;
        for (size_t j = 0; j < f.size(); ++j) {
            left += complex_l(A_f_hat[j]) * std::conj(complex_l(f[j]));
            scale += std::abs(complex_l(A_f_hat[j])) * std::abs(complex_l(f[j]));
        }
        for (size_t i = 0; i < f_hat.size(); ++i) right += complex_l(f_hat[i]) * std::conj(complex_l(AH_f[i]));
        // <A f_hat, f> = <f_hat, A^H f>; both sides are sums of rounded terms
        // of the same size, so they agree to well below 1e-13 of the scale.
        EXPECT_LT(static_cast<double>(std::abs(left - right) / scale), 1e-13) << "d = " << d;
    }
}

TEST(Direct, SameBitsForAnyThreadCount) {
    const int saved = omp_get_max_threads();
    for (const auto &N : shapes) {
        plan_guard g;
        make_plan(g, N, 23);
        fill_random(g.plan, 5);
        std::vector<std::complex<double>> f[2], f_hat[2];
        const int threads[2] = {1, 4};
        const auto f_hat_in = copy_of(g.plan.f_hat, g.plan.N_total);
        const auto f_in = copy_of(g.plan.f, g.plan.M_total);
        for (int r = 0; r < 2; ++r) {
            omp_set_num_threads(threads[r]);
            restore(g.plan.f_hat, f_hat_in);
            kivf_trafo_direct(&g.plan);
            f[r] = copy_of(g.plan.f, g.plan.M_total);
            restore(g.plan.f, f_in);
            kivf_adjoint_direct(&g.plan);
            f_hat[r] = copy_of(g.plan.f_hat, g.plan.N_total);
        }
        EXPECT_EQ(std::memcmp(f[0].data(), f[1].data(), sizeof(double) * 2 * f[0].size()), 0);
        EXPECT_EQ(std::memcmp(f_hat[0].data(), f_hat[1].data(), sizeof(double) * 2 * f_hat[0].size()), 0);
    }
    omp_set_num_threads(saved);
}

TEST(Direct, SmallExactCases) {
    {
        // d = 1, N = 4, x = 0.25, coefficient of frequency -2: e^{+i pi} = -1.
        plan_guard g;
        make_plan(g, {4}, 1);
        g.plan.x[0] = 0.25;
        std::memset(g.plan.f_hat, 0, sizeof(kivf_complex) * 4);
        g.plan.f_hat[0][0] = 1.0;
        kivf_trafo_direct(&g.plan);
        EXPECT_NEAR(g.plan.f[0][0], -1.0, 1e-15);
        EXPECT_NEAR(g.plan.f[0][1], 0.0, 1e-15);
    }
    {
        // d = 2, N = (2, 2): index 0 is (-1, -1), 1 is (-1, 0), 3 is (0, 0).
        plan_guard g;
        make_plan(g, {2, 2}, 1);
        g.plan.x[0] = 0.125;
        g.plan.x[1] = 0.25;
        const long double phases[4] = {-(0.125L + 0.25L), -0.125L, -0.25L, 0.0L}; // k.x
        for (int i = 0; i < 4; ++i) {
            std::memset(g.plan.f_hat, 0, sizeof(kivf_complex) * 4);
            g.plan.f_hat[i][0] = 1.0;
            kivf_trafo_direct(&g.plan);
            const complex_l expected = std::polar(1.0L, -two_pi_l * phases[i]);
            EXPECT_NEAR(g.plan.f[0][0], static_cast<double>(expected.real()), 1e-15) << "index " << i;
            EXPECT_NEAR(g.plan.f[0][1], static_cast<double>(expected.imag()), 1e-15) << "index " << i;
        }
    }
    {
        // One node at 0 with f = 1: every coefficient of the adjoint is 1.
        plan_guard g;
        make_plan(g, {4, 5}, 1);
        g.plan.x[0] = g.plan.x[1] = 0.0;
        g.plan.f[0][0] = 1.0;
        g.plan.f[0][1] = 0.0;
        kivf_adjoint_direct(&g.plan);
        for (int64_t i = 0; i < 20; ++i) {
            EXPECT_EQ(g.plan.f_hat[i][0], 1.0);
            EXPECT_EQ(g.plan.f_hat[i][1], 0.0);
        }
    }
    {
        // N equispaced nodes -1/2 + j/N: the adjoint of the transform is N times the identity.
        const int N = 16;
        plan_guard g;
        make_plan(g, {N}, N);
        fill_random(g.plan, 3);
        for (int j = 0; j < N; ++j) g.plan.x[j] = -0.5 + static_cast<double>(j) / N;
        const auto f_hat = copy_of(g.plan.f_hat, N);
        kivf_trafo_direct(&g.plan);
        kivf_adjoint_direct(&g.plan);
        // Sums of 16 * 16 terms of size <= sqrt 2: 1e-13 absolute is ample.
        for (int i = 0; i < N; ++i) {
            EXPECT_NEAR(g.plan.f_hat[i][0], N * f_hat[i].real(), 1e-13);
            EXPECT_NEAR(g.plan.f_hat[i][1], N * f_hat[i].imag(), 1e-13);
        }
    }
}

TEST(Direct, EmptyAndDegenerateSizes) {
    {
        // No nodes: the transform writes nothing, the adjoint gives zeros.
        plan_guard g;
        make_plan(g, {4, 3}, 0);
        fill_random(g.plan, 1);
        kivf_trafo_direct(&g.plan);
        kivf_adjoint_direct(&g.plan);
        for (int64_t i = 0; i < 12; ++i) EXPECT_TRUE(g.plan.f_hat[i][0] == 0.0 && g.plan.f_hat[i][1] == 0.0);
    }
    {
        // No coefficients (N[1] = 0): every sample is 0.
        plan_guard g;
        make_plan(g, {4, 0}, 3);
        fill_random(g.plan, 2);
        kivf_trafo_direct(&g.plan);
        for (int64_t j = 0; j < 3; ++j) EXPECT_TRUE(g.plan.f[j][0] == 0.0 && g.plan.f[j][1] == 0.0);
    }
    {
        // d = 0: one coefficient at phase 0, so f_j = f_hat and f_hat = sum of f.
        plan_guard g;
        make_plan(g, {}, 3);
        g.plan.f_hat[0][0] = 2.0;
        g.plan.f_hat[0][1] = -1.0;
        kivf_trafo_direct(&g.plan);
        for (int64_t j = 0; j < 3; ++j) EXPECT_TRUE(g.plan.f[j][0] == 2.0 && g.plan.f[j][1] == -1.0);
        kivf_adjoint_direct(&g.plan);
        EXPECT_EQ(g.plan.f_hat[0][0], 6.0);
        EXPECT_EQ(g.plan.f_hat[0][1], -3.0);
    }
}

} // namespace
