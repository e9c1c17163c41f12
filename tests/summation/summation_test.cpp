// The summation plan: its stages, the kernel's Fourier coefficients, fast
// against exact sums, and a clean release.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "counting_hooks.hpp"
#include "kivk.h"
#include "plan_guard.hpp"
#include "reference_window.hpp"
#include "summation/summation.hpp"

namespace {

using kivf_test::pi;

// The kernel parameter beside the plan, which keeps a pointer to it.
struct plan_guard : kivf_test::summation_plan_guard {
    double c = 0.0;
};

// Sources and targets uniformly in the ball of radius 1/4 - eps_B/2 that the
// method is made for, coefficients uniform in the unit square.
void fill_nodes(kivk_plan *plan, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double radius = 0.25 - plan->eps_B / 2;
    const auto fill_ball = [&](double *z, int count) {
        for (int j = 0; j < count; ++j) {
            double norm2;
            do {
                norm2 = 0.0;
                for (int t = 0; t < plan->d; ++t) {
                    z[j * plan->d + t] = radius * unit(random);
                    norm2 += z[j * plan->d + t] * z[j * plan->d + t];
                }
            } while (norm2 >= radius * radius);
        }
    };
    fill_ball(plan->x, plan->N_total);
    fill_ball(plan->y, plan->M_total);
    for (int k = 0; k < plan->N_total; ++k) {
        plan->alpha[k][0] = unit(random);
        plan->alpha[k][1] = unit(random);
    }
}

double abs_sum(const kivk_plan *plan) {
    double sum = 0.0;
    for (int k = 0; k < plan->N_total; ++k) sum += std::hypot(plan->alpha[k][0], plan->alpha[k][1]);
    return sum;
}

// max_j |fast_j - exact_j| / sum |alpha_k|.
double relative_error(kivk_plan *plan) {
    kivk_exact(plan);
    std::vector<std::complex<double>> exact(plan->M_total);
    for (int j = 0; j < plan->M_total; ++j) exact[j] = {plan->f[j][0], plan->f[j][1]};
    kivk_trafo(plan);
    double worst = 0.0;
    for (int j = 0; j < plan->M_total; ++j)
        worst = std::max(worst, std::abs(std::complex<double>(plan->f[j][0], plan->f[j][1]) - exact[j]));
    return worst / abs_sum(plan);
}

struct accuracy_case {
    int d;
    const char *kernel;
    double c;
    unsigned flags;
    int n, p;
    double eps; // eps_I = eps_B
    double bound;
};

double run_case(const accuracy_case &a, int N = 200, int M = 150) {
    plan_guard g;
    g.c = a.c;
    kivk_init_guru(&g.plan, a.d, N, M, kivk_kernel_by_name(a.kernel), &g.c, a.flags | KEEP_SOURCE_ORDER, a.n, 8,
                   a.p, a.eps, a.eps);
    fill_nodes(&g.plan, 1234u + a.d);
    kivk_precompute(&g.plan);
    return relative_error(&g.plan);
}

// The error of the fast sum is the regularisation's error (K_R against the
// trigonometric polynomial of degree n) plus the near table's interpolation
// error; the bounds are about three times the errors measured, which are of
// the order that a model of the regularisation alone predicts (multiquadric,
// d = 2, n = 128, p = 8: 6.8e-8).
const accuracy_case accuracy_cases[] = {
    {2, "multiquadric", 0.25, 0, 128, 8, 8.0 / 128, 2.5e-7},
    {2, "gaussian", 0.1, 0, 64, 5, 5.0 / 64, 1.5e-8},
    {1, "multiquadric", 0.25, 0, 64, 6, 6.0 / 64, 1.5e-8},
    {1, "one_over_x", 0.0, 0, 128, 6, 6.0 / 128, 2e-4},
    {1, "one_over_x", 0.0, NEAR_FIELD_GRID, 128, 6, 6.0 / 128, 2e-4},
    {2, "one_over_x", 0.0, 0, 64, 6, 6.0 / 64, 3e-5},
    // The direct near field of odd kernels in d > 1 must subtract the same
    // radial K_R as the far field; the general form would leave an error of
    // the size of K(eps_I) (about 1e1 to 1e3 here).
    {2, "one_over_x", 0.0, NEAR_FIELD_DIRECT, 64, 6, 6.0 / 64, 3e-5},
    {2, "cot", 1.0, NEAR_FIELD_DIRECT, 64, 6, 6.0 / 64, 3e-5},
    {2, "one_over_cube", 0.0, NEAR_FIELD_DIRECT | NEAR_FIELD_GRID, 128, 8, 8.0 / 128, 5e-3},
    {2, "logarithm", 0.0, NEAR_FIELD_GRID, 64, 6, 6.0 / 64, 5e-6},
    {2, "inverse_multiquadric", 0.2, NEAR_FIELD_DIRECT, 64, 6, 6.0 / 64, 7e-6},
    {3, "gaussian", 0.15, 0, 16, 3, 3.0 / 16, 3e-4},
    {3, "multiquadric", 0.3, NEAR_FIELD_GRID, 16, 3, 3.0 / 16, 3e-4},
};

TEST(Summation, FastAgreesWithExact) {
    for (const accuracy_case &a : accuracy_cases) {
        const double error = run_case(a);
        EXPECT_LT(error, a.bound) << a.d << " " << a.kernel << " flags " << a.flags << " n " << a.n;
    }
}

// The regularisation's error falls with the expansion degree and the Taylor
// terms: each step below gains about a factor 10 (measured 6e-6, 6e-7, 8e-8
// and 7e-6, 1.4e-9, 7.5e-12); a factor 3 is required.
TEST(Summation, ErrorFallsAsNAndPGrow) {
    for (const char *kernel : {"multiquadric", "gaussian"}) {
        const int d = kernel[0] == 'm' ? 2 : 1;
        const double c = kernel[0] == 'm' ? 0.25 : 0.1;
        double previous = 1.0;
        for (const auto &np : {std::pair<int, int>{32, 4}, {64, 6}, {128, 8}}) {
            const double error =
                run_case({d, kernel, c, 0, np.first, np.second, static_cast<double>(np.second) / np.first, 0});
            EXPECT_LT(error, previous / 3) << kernel << " n = " << np.first << " p = " << np.second;
            previous = error;
        }
    }
}

TEST(Summation, OneSourceAtItsTarget) {
    for (unsigned flags : {0u, NEAR_FIELD_GRID, NEAR_FIELD_DIRECT}) {
        plan_guard g;
        g.c = 0.3;
        kivk_init_guru(&g.plan, 2, 1, 1, multiquadric, &g.c, flags | KEEP_SOURCE_ORDER, 32, 8, 4, 0.125, 0.125);
        g.plan.x[0] = g.plan.y[0] = 0.05;
        g.plan.x[1] = g.plan.y[1] = -0.02;
        g.plan.alpha[0][0] = 2.0;
        g.plan.alpha[0][1] = -1.0;
        kivk_precompute(&g.plan);
        kivk_exact(&g.plan);
        EXPECT_EQ(g.plan.f[0][0], 2.0 * 0.3);
        EXPECT_EQ(g.plan.f[0][1], -0.3);
        kivk_trafo(&g.plan);
        // The near field restores K(0) = c from K_R(0); what remains is the
        // far field's error, about 1e-5 at n = 32, p = 4.
        EXPECT_NEAR(g.plan.f[0][0], 0.6, 1e-4) << flags;
        EXPECT_NEAR(g.plan.f[0][1], -0.3, 1e-4) << flags;
    }
}

TEST(Summation, RepeatedTrafoGivesTheSameResult) {
    plan_guard g;
    g.c = 0.25;
    kivk_init_guru(&g.plan, 2, 60, 40, multiquadric, &g.c, KEEP_SOURCE_ORDER, 32, 8, 4, 0.125, 0.125);
    fill_nodes(&g.plan, 5);
    kivk_precompute(&g.plan);
    kivk_trafo(&g.plan);
    std::vector<double> first(2 * 40);
    std::memcpy(first.data(), g.plan.f, sizeof(double) * first.size());
    kivk_trafo(&g.plan);
    EXPECT_EQ(std::memcmp(first.data(), g.plan.f, sizeof(double) * first.size()), 0);

    // With the target plan's f pointed elsewhere the far field is copied from
    // there.
    std::vector<kivf_complex> elsewhere(40);
    g.plan.target_plan.f = elsewhere.data();
    kivk_trafo(&g.plan);
    for (int j = 0; j < 80; ++j) EXPECT_NEAR(g.plan.f[j / 2][j % 2], first[j], 1e-12);
    g.plan.target_plan.f = g.plan.f;
}

// K_R is the trigonometric interpolant of b at the grid points: at z = j/n
// the sum over l of b_l e^(-2 pi i l z) is the sample K_R(z) (d = 1 with an
// odd kernel fixes the sign convention; d = 2 the order of the dimensions).
TEST(KernelStage, CoefficientsInterpolateTheRegularisedKernel) {
    const double eps_I = 0.2, eps_B = 0.15;
    {
        plan_guard g;
        const int n = 8;
        kivk_init_guru_kernel(&g.plan, 1, one_over_x, &g.c, 0, n, 3, eps_I, eps_B);
        for (int j = -n / 2; j < n / 2; ++j) {
            const double z = static_cast<double>(j) / n;
            std::complex<double> sum = 0.0;
            for (int l = -n / 2; l < n / 2; ++l)
                sum += std::complex<double>(g.plan.b[l + n / 2][0], g.plan.b[l + n / 2][1]) *
                       std::exp(std::complex<double>(0.0, -2 * pi * l * z));
            const kivk_complex expected = kivf::detail::regkern1(one_over_x, 3, &g.c, z, eps_I, eps_B);
            EXPECT_NEAR(sum.real(), expected.re, 1e-13) << z;
            EXPECT_NEAR(sum.imag(), 0.0, 1e-13) << z;
        }
    }
    {
        plan_guard g;
        g.c = 0.3;
        const int n = 8;
        kivk_init_guru_kernel(&g.plan, 2, multiquadric, &g.c, 0, n, 3, eps_I, eps_B);
        for (int j0 = -n / 2; j0 < n / 2; ++j0)
            for (int j1 = -n / 2; j1 < n / 2; ++j1) {
                const double z0 = static_cast<double>(j0) / n, z1 = static_cast<double>(j1) / n;
                std::complex<double> sum = 0.0;
                for (int l0 = -n / 2; l0 < n / 2; ++l0)
                    for (int l1 = -n / 2; l1 < n / 2; ++l1) {
                        const double *b = g.plan.b[(l0 + n / 2) * n + l1 + n / 2];
                        sum += std::complex<double>(b[0], b[1]) *
                               std::exp(std::complex<double>(0.0, -2 * pi * (l0 * z0 + l1 * z1)));
                    }
                const kivk_complex expected =
                    kivf::detail::regkern3(multiquadric, 3, &g.c, std::hypot(z0, z1), eps_I, eps_B);
                EXPECT_NEAR(sum.real(), expected.re, 1e-13) << z0 << " " << z1;
                EXPECT_NEAR(sum.imag(), 0.0, 1e-13) << z0 << " " << z1;
            }
    }
}

TEST(KernelStage, NearTableSizes) {
    struct {
        int d;
        kivk_kernel kernel;
        int p, intervals;
    } const cases[] = {
        {2, one_over_x, 3, 14}, {2, one_over_x, 2, 10}, {2, one_over_x, 7, 79}, {2, one_over_x, 8, 140},
        {2, gaussian, 3, 18},   {3, gaussian, 5, 50},   {1, one_over_x, 3, 36}, {1, gaussian, 2, 16},
    };
    for (const auto &c : cases) {
        plan_guard g;
        g.c = 0.5;
        kivk_init_guru_kernel(&g.plan, c.d, c.kernel, &g.c, 0, 4, c.p, 0.1, 0.1);
        EXPECT_EQ(g.plan.near_table_size, c.intervals) << c.d << " " << c.p;
        ASSERT_NE(g.plan.near_table, nullptr);
        // The table's last entry is at (Ad + 2) eps_I/Ad (Ad + 4 in one
        // dimension), beyond the inner zone, where K_R = K.
        const int last = c.d == 1 ? c.intervals + 4 : c.intervals + 2;
        const double at = c.d == 1 ? (c.intervals / 2 + 2) * 0.2 / c.intervals : last * 0.1 / c.intervals;
        EXPECT_NEAR(g.plan.near_table[last][0], c.kernel(at, 0, &g.c).re, 1e-12 * std::fabs(c.kernel(at, 0, &g.c).re));
    }
    plan_guard direct;
    kivk_init_guru_kernel(&direct.plan, 2, gaussian, &direct.c, NEAR_FIELD_DIRECT, 4, 3, 0.1, 0.1);
    EXPECT_EQ(direct.plan.near_table, nullptr);
    plan_guard off;
    kivk_init_guru_kernel(&off.plan, 2, gaussian, &off.c, 0, 4, 3, 0.0, 0.1);
    EXPECT_EQ(off.plan.near_table, nullptr);
}

TEST(NodeStages, EmbeddedPlansShareThePlanArrays) {
    for (int d : {1, 2, 3}) {
        plan_guard g;
        g.c = 0.2;
        kivk_init_guru(&g.plan, d, 7, 5, gaussian, &g.c, KEEP_SOURCE_ORDER, 8, 3, 2, 0.1, 0.1);
        const kivf_plan &s = g.plan.source_plan, &t = g.plan.target_plan;
        // Both embedded plans keep the table per dimension; in one dimension
        // out of place, in more with sorted nodes, the sources' adjoint blockwise.
        const unsigned common = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | CREATE_FFT_PLANS;
        EXPECT_EQ(s.flags, d == 1 ? common | OUT_OF_PLACE_FFT : common | SORT_NODE_INDICES | ADJOINT_OMP_BLOCKWISE);
        EXPECT_EQ(t.flags, d == 1 ? common | OUT_OF_PLACE_FFT : common | SORT_NODE_INDICES);
        for (int i = 0; i < d; ++i) {
            EXPECT_EQ(s.N[i], 8);
            EXPECT_EQ(s.n[i], 16);
            EXPECT_EQ(t.n[i], 16);
        }
        EXPECT_EQ(s.m, 3);
        EXPECT_EQ(s.M_total, 7);
        EXPECT_EQ(t.M_total, 5);
        EXPECT_EQ(s.f_hat, g.plan.f_hat);
        EXPECT_EQ(t.f_hat, g.plan.f_hat);
        EXPECT_EQ(s.f, g.plan.alpha);
        EXPECT_EQ(s.x, g.plan.x);
        EXPECT_EQ(t.f, g.plan.f);
        EXPECT_EQ(t.x, g.plan.y);
        ASSERT_NE(g.plan.source_order, nullptr);
        for (int k = 0; k < 7; ++k) EXPECT_EQ(g.plan.source_order[k], k);
    }
}

TEST(NodeStages, WithoutNearFieldTheSourcesKeepTheirOrder) {
    plan_guard g;
    g.c = 0.2;
    kivk_init_guru(&g.plan, 2, 50, 3, gaussian, &g.c, KEEP_SOURCE_ORDER | NEAR_FIELD_GRID, 8, 3, 2, 0.0, 0.1);
    EXPECT_EQ(g.plan.source_order, nullptr);
    EXPECT_EQ(g.plan.box_start, nullptr);
    EXPECT_EQ(g.plan.boxed_x, nullptr);
    fill_nodes(&g.plan, 8);
    std::vector<double> x(g.plan.x, g.plan.x + 100);
    kivk_precompute(&g.plan);
    EXPECT_TRUE(std::equal(x.begin(), x.end(), g.plan.x));
}

// Blocks filled with NaN bytes: a result that reads memory the plan never
// wrote comes out NaN.
void *poisoned_allocate(size_t n) {
    void *p = std::malloc(n > 0 ? n : 1);
    std::memset(p, 0xFF, n);
    return p;
}
void plain_free(void *p) { std::free(p); }

TEST(NodeStages, CoefficientsStartAtZero) {
    kivf_malloc_hook = poisoned_allocate;
    kivf_free_hook = plain_free;
    for (unsigned flags : {0u, NEAR_FIELD_GRID}) {
        plan_guard g;
        g.c = 0.25;
        kivk_init_guru(&g.plan, 2, 30, 20, multiquadric, &g.c, flags | KEEP_SOURCE_ORDER, 16, 4, 3, 0.125, 0.125);
        std::mt19937 random(2);
        std::uniform_real_distribution<double> coordinate(-0.18, 0.18);
        for (int i = 0; i < 60; ++i) g.plan.x[i] = coordinate(random);
        for (int i = 0; i < 40; ++i) g.plan.y[i] = coordinate(random);
        kivk_precompute(&g.plan);
        kivk_trafo(&g.plan);
        for (int j = 0; j < 20; ++j) {
            EXPECT_EQ(g.plan.f[j][0], 0.0) << flags;
            EXPECT_EQ(g.plan.f[j][1], 0.0) << flags;
        }
    }
    kivf_malloc_hook = nullptr;
    kivf_free_hook = nullptr;
}

// Nodes that the summation gateway would refuse, given through the library:
// NaN, infinite, huge, or finite but off the torus.  No such node may take
// the transforms or the searches off their arrays (the sanitizer build runs
// this); a bad target leaves every other target's sum as it was, a bad
// source may spoil every sum.
TEST(NodesOutsideTheDomain, StayOnTheGridAndInTheSearch) {
    const double nan = std::nan(""), inf = INFINITY;
    const double bad_values[] = {nan, inf, -inf, 3.5, -0.75, 1e300, -0x1p62};
    const unsigned near_fields[] = {0u, NEAR_FIELD_GRID, NEAR_FIELD_DIRECT};
    for (int d : {1, 2, 3})
        for (unsigned flags : near_fields)
            for (double bad : bad_values)
                for (bool in_sources : {false, true}) {
                    plan_guard g;
                    g.c = 0.25;
                    kivk_init_guru(&g.plan, d, 12, 10, multiquadric, &g.c, flags | KEEP_SOURCE_ORDER, 16, 3, 3,
                                   0.125, 0.125);
                    fill_nodes(&g.plan, 11);
                    kivk_precompute(&g.plan);
                    kivk_trafo(&g.plan);
                    const std::vector<double> valid(&g.plan.f[0][0], &g.plan.f[0][0] + 2 * g.plan.M_total);
                    const int victim = 4;
                    double *node = (in_sources ? g.plan.x : g.plan.y) + victim * d;
                    for (int t = 0; t < d; ++t) node[t] = bad;
                    kivk_precompute(&g.plan);
                    kivk_trafo(&g.plan);
                    kivk_exact(&g.plan);
                    if (in_sources) continue;
                    kivk_trafo(&g.plan);
                    for (int j = 0; j < g.plan.M_total; ++j) {
                        if (j == victim) continue;
                        // The same target's sum up to rounding.
                        const double tolerance = 1e-13 * std::hypot(valid[2 * j], valid[2 * j + 1]);
                        EXPECT_NEAR(g.plan.f[j][0], valid[2 * j], tolerance)
                            << "d = " << d << ", flags " << flags << ", target at " << bad << ", j = " << j;
                        EXPECT_NEAR(g.plan.f[j][1], valid[2 * j + 1], tolerance)
                            << "d = " << d << ", flags " << flags << ", target at " << bad << ", j = " << j;
                    }
                }
}

TEST(Release, NoLiveBlocksAfterFinalize) {
    kivf_test::counting_hooks hooks;
    for (unsigned flags : {0u, NEAR_FIELD_GRID, NEAR_FIELD_DIRECT, NEAR_FIELD_GRID | NEAR_FIELD_DIRECT}) {
        for (double eps_I : {0.0, 0.125}) {
            plan_guard g;
            g.c = 0.25;
            kivk_init_guru(&g.plan, 2, 20, 10, multiquadric, &g.c, flags | KEEP_SOURCE_ORDER, 16, 4, 3, eps_I, 0.125);
            fill_nodes(&g.plan, 3);
            kivk_precompute(&g.plan);
            kivk_trafo(&g.plan);
            // Node stages rebuilt with other sizes while the kernel stage stays.
            kivk_finalize_source_nodes(&g.plan);
            kivk_init_guru_source_nodes(&g.plan, 33, 40, 5);
            kivk_finalize_target_nodes(&g.plan);
            kivk_init_guru_target_nodes(&g.plan, 12, 40, 5);
            fill_nodes(&g.plan, 4);
            kivk_precompute(&g.plan);
            kivk_trafo(&g.plan);
        }
    }
    // A plan with its kernel stage only (node arrays null, as a caller that
    // builds the stages one by one starts) is released as well.
    {
        plan_guard g;
        kivk_init_guru_kernel(&g.plan, 3, gaussian, &g.c, NEAR_FIELD_GRID, 8, 3, 0.1, 0.1);
        g.plan.x = g.plan.y = nullptr;
        g.plan.alpha = nullptr;
    }
    EXPECT_EQ(hooks.live_blocks(), 0);
    EXPECT_EQ(hooks.bad_frees(), 0);
}

} // namespace
