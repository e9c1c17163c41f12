// Initialisation forms, validation and release of the core plan.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "counting_hooks.hpp"
#include "kivf.h"
#include "memory_refusal.hpp"
#include "plan_guard.hpp"
#include "reference_window.hpp"

namespace {

using kivf_test::pi;

using plan_guard = kivf_test::core_plan_guard;

TEST(PlanInit, DefaultForms) {
    {
        plan_guard g;
        kivf_init_1d(&g.plan, 10, 5);
        EXPECT_EQ(g.plan.d, 1);
        EXPECT_EQ(g.plan.n[0], 32);
        EXPECT_DOUBLE_EQ(g.plan.oversampling_factor[0], 3.2);
        EXPECT_DOUBLE_EQ(g.plan.window_shape[0], pi * (2.0 - 1.0 / 3.2));
        EXPECT_EQ(g.plan.flags, kivf_test::default_flags_1d);
        EXPECT_EQ(g.plan.fftw_flags, 65u);
        EXPECT_EQ(g.plan.m, 8);
        EXPECT_EQ(g.plan.K, 0);
        EXPECT_EQ(g.plan.node_indices, nullptr);
        EXPECT_NE(g.plan.fft_buffer_1, g.plan.fft_buffer_2);
    }
    {
        plan_guard g;
        kivf_init_2d(&g.plan, 16, 6, 7);
        EXPECT_EQ(g.plan.flags, kivf_test::core_default_flags);
        EXPECT_EQ(g.plan.N_total, 96);
        EXPECT_EQ(g.plan.n_total, 32 * 16);
        EXPECT_EQ(g.plan.M_total, 7);
        EXPECT_NE(g.plan.node_indices, nullptr);
        EXPECT_EQ(g.plan.fft_buffer_1, g.plan.fft_buffer_2);
    }
    {
        plan_guard g;
        kivf_init_3d(&g.plan, 4, 4, 4, 3);
        EXPECT_EQ(g.plan.d, 3);
        EXPECT_EQ(g.plan.flags, kivf_test::core_default_flags);
    }
    for (int d : {1, 2, 4}) {
        plan_guard g;
        const int N[4] = {8, 8, 8, 8};
        kivf_init(&g.plan, d, N, 3);
        EXPECT_EQ(g.plan.flags, d <= 1 ? kivf_test::default_flags_1d : kivf_test::core_default_flags) << "d = " << d;
        EXPECT_EQ(g.plan.N_total, static_cast<int64_t>(std::pow(8, d)));
    }
}

TEST(PlanInit, GuruAndLin) {
    const int N[2] = {8, 8}, n[2] = {16, 16};
    {
        plan_guard g;
        kivf_init_guru(&g.plan, 2, N, 4, n, 3, ADJOINT_OMP_BLOCKWISE, FFTW_ESTIMATE);
        EXPECT_EQ(g.plan.flags, unsigned(ADJOINT_OMP_BLOCKWISE | SORT_NODE_INDICES));
        EXPECT_NE(g.plan.node_indices, nullptr);
        EXPECT_EQ(g.plan.m, 3);
    }
    {
        plan_guard g;
        kivf_init_guru(&g.plan, 2, N, 4, n, 8, PRE_LIN_PSI, 0);
        EXPECT_EQ(g.plan.K, 10 * (int64_t{1} << 24));
    }
    {
        plan_guard g;
        kivf_init_lin(&g.plan, 2, N, 4, n, 8, 5000, PRE_LIN_PSI, 0);
        EXPECT_EQ(g.plan.K, 5000);
    }
}

TEST(PlanInit, ZeroDimensionsGiveSingleCoefficient) {
    plan_guard g;
    kivf_init_guru(&g.plan, 0, nullptr, 2, nullptr, 2, PRE_PSI_TENSOR | ALLOC_F_HAT | ALLOC_F | ALLOC_X, 0);
    EXPECT_EQ(g.plan.N_total, 1);
    EXPECT_EQ(g.plan.n_total, 1);
}

TEST(PlanInit, PhiHutInvIsReciprocalBesselCoefficient) {
    plan_guard g;
    kivf_init_1d(&g.plan, 12, 1);
    const double b = g.plan.window_shape[0];
    for (int j = 0; j < 12; ++j) {
        const double k = j - 6;
        const double arg = 8.0 * std::sqrt(b * b - std::pow(2 * pi * k / 32.0, 2));
        EXPECT_NEAR(g.plan.phi_hut_inv[0][j] * std::cyl_bessel_i(0.0, arg), 1.0, 1e-13) << "j = " << j;
    }
}

// A bandwidth whose table is shared out over the team: every entry written,
// each the same bits on every team (the row's static split must cover it
// exactly once).
TEST(PlanInit, PhiHutInvOfALargeBandwidthIsTheSameOnEveryTeam) {
    const int N = 1 << 14, saved = omp_get_max_threads();
    std::vector<double> one_thread;
    for (int threads : {1, 3, 4}) {
        omp_set_num_threads(threads);
        plan_guard g;
        kivf_init_1d(&g.plan, N, 1);
        const double *row = g.plan.phi_hut_inv[0];
        if (threads == 1) {
            one_thread.assign(row, row + N);
            // m = 8, n = 2N: the factors grow from 1/I0(8 b) at the centre to
            // 1/I0(8 sqrt(b^2 - (pi/2)^2)) at the band's edge; the table holds
            // them to the rounding of a few operations.
            const double b = g.plan.window_shape[0];
            for (int j : {0, 1, N / 2 - 1, N / 2, N / 2 + 1, N - 1}) {
                const double w = 2 * pi * (j - N / 2) / (2.0 * N);
                EXPECT_NEAR(row[j] * std::cyl_bessel_i(0.0, 8.0 * std::sqrt(b * b - w * w)), 1.0, 1e-13) << j;
            }
        } else {
            EXPECT_EQ(0, std::memcmp(row, one_thread.data(), sizeof(double) * N)) << threads << " threads";
        }
    }
    omp_set_num_threads(saved);
}

struct check_case {
    const char *what;
    std::vector<int> N;
    std::vector<int> n;
    unsigned flags;
    int K;
    int M;
    std::vector<double> x;
    const char *expected;
};

TEST(PlanCheck, MessagesInOrder) {
    const double nan = std::nan("");
    const unsigned arrays = ALLOC_X | ALLOC_F | ALLOC_F_HAT;
    const std::vector<check_case> cases = {
        {"valid", {16, 16}, {32, 32}, arrays, 0, 2, {-0.5, 0.0, 0.25, 0.4999}, nullptr},
        {"lin table too small", {16}, {32}, arrays | PRE_LIN_PSI, 100, 101, std::vector<double>(101, 9.0),
         "Number of nodes too small to use PRE_LIN_PSI."},
        {"x = 0.5", {16}, {32}, arrays, 0, 2, {0.1, 0.5}, "ths->x out of range [-0.5,0.5)"},
        {"x below", {16}, {32}, arrays, 0, 1, {-0.5000001}, "ths->x out of range [-0.5,0.5)"},
        {"x NaN", {16}, {32}, arrays, 0, 2, {0.1, nan}, "ths->x out of range [-0.5,0.5)"},
        {"x inf", {16}, {32}, arrays, 0, 1, {-INFINITY}, "ths->x out of range [-0.5,0.5)"},
        {"odd N", {16, 15}, {32, 32}, arrays, 0, 1, {0, 0}, "polynomial degree N has to be even"},
        {"no oversampling", {16, 16}, {16, 32}, arrays, 0, 1, {0, 0}, "Oversampling factor too small"},
        {"dimension 0 first", {15, 16}, {32, 16}, arrays, 0, 1, {0, 0}, "polynomial degree N has to be even"},
        {"range before size", {15}, {8}, arrays, 0, 1, {0.7}, "ths->x out of range [-0.5,0.5)"},
    };
    for (const auto &c : cases) {
        plan_guard g;
        kivf_init_lin(&g.plan, static_cast<int>(c.N.size()), c.N.data(), c.M, c.n.data(), 2, c.K, c.flags, 0);
        std::copy(c.x.begin(), c.x.end(), g.plan.x);
        const char *message = kivf_check(&g.plan);
        if (c.expected)
            EXPECT_STREQ(message, c.expected) << c.what;
        else
            EXPECT_EQ(message, nullptr) << c.what << ": " << message;
    }
}

TEST(PlanCheck, MissingArraysInOrder) {
    kivf_plan plan;
    std::memset(&plan, 0, sizeof plan);
    EXPECT_STREQ(kivf_check(&plan), "Member f not initialized.");
    kivf_complex f[1];
    plan.f = f;
    EXPECT_STREQ(kivf_check(&plan), "Member x not initialized.");
    double x[1] = {0};
    plan.x = x;
    EXPECT_STREQ(kivf_check(&plan), "Member f_hat not initialized.");
}

TEST(PlanRelease, EveryFlagCombinationFreesEachBlockOnce) {
    const unsigned tables[] = {0, PRE_LIN_PSI, PRE_FG_PSI_FACTORS, PRE_PSI_PER_DIM, PRE_PSI_TENSOR,
                               PRE_PSI_TENSOR | PRE_PSI_PER_DIM | PRE_FG_PSI_FACTORS | PRE_LIN_PSI,
                               PRE_LIN_PSI | PRE_PSI_PER_DIM, FG_PSI_ON_THE_FLY | PRE_FG_PSI_FACTORS};
    const unsigned extras[] = {0,
                               PRE_PHI_HUT_INV | ALLOC_X | ALLOC_F | ALLOC_F_HAT,
                               CREATE_FFT_PLANS,
                               CREATE_FFT_PLANS | OUT_OF_PLACE_FFT | SORT_NODE_INDICES,
                               ADJOINT_OMP_BLOCKWISE | CREATE_FFT_PLANS | PRE_PHI_HUT_INV};
    const int N[2] = {8, 6}, n[2] = {16, 12};
    for (unsigned table : tables)
        for (unsigned extra : extras) {
            kivf_test::counting_hooks hooks;
            kivf_plan plan;
            std::memset(&plan, 0, sizeof plan);
            kivf_init_lin(&plan, 2, N, 5, n, 2, 64, table | extra, FFTW_ESTIMATE);
            EXPECT_GT(hooks.live_blocks(), 0);
            kivf_finalize(&plan);
            EXPECT_EQ(hooks.live_blocks(), 0) << std::hex << (table | extra);
            // A second finalize finds nothing left to release or destroy.
            kivf_finalize(&plan);
            EXPECT_EQ(hooks.bad_frees(), 0) << std::hex << (table | extra);
        }
}

// Plans whose window tables together need more than the machine has are
// refused before any table is allocated (they used to be granted, written by
// the precomputation and ended by the system's out-of-memory killer: a
// four-dimensional sine plan of cut-off 40 for 16 nodes ran at 13 GB).  The
// available memory is capped in each case; the same plans with a smaller
// cut-off are made within the cap as usual.
enum class plan_family { core, cosine, sine, nonequispaced };

struct oversized_plan {
    const char *name;
    plan_family family;
    int d, nodes; // nodes: M_total, or N_total for the nonequispaced plan
    unsigned table;
    int K;                     // the core plan's interpolation intervals (0: the default)
    int refused_m, accepted_m; // cut-offs beyond and within 1 GiB
};

// Makes and releases the plan of the refused or the accepted size (the
// interpolation table of the accepted core plan has 1024 intervals).
void make_and_release(const oversized_plan &c, bool refused) {
    const int m = refused ? c.refused_m : c.accepted_m, K = refused ? c.K : 1024;
    const int N[4] = {8, 8, 8, 8}, n[4] = {16, 16, 16, 16}, oversampled[4] = {12, 12, 12, 12};
    const unsigned flags = ALLOC_X | ALLOC_F | ALLOC_F_HAT | c.table;
    switch (c.family) {
    case plan_family::core: {
        kivf_plan p;
        kivf_init_lin(&p, c.d, N, c.nodes, n, m, K, flags, FFTW_ESTIMATE);
        return kivf_finalize(&p);
    }
    case plan_family::cosine: {
        kivc_plan p;
        kivc_init_guru(&p, c.d, N, c.nodes, n, m, flags, FFTW_ESTIMATE);
        return kivc_finalize(&p);
    }
    case plan_family::sine: {
        kivs_plan p;
        kivs_init_guru(&p, c.d, N, c.nodes, n, m, flags, FFTW_ESTIMATE);
        return kivs_finalize(&p);
    }
    case plan_family::nonequispaced: {
        kivn_plan p;
        kivn_init_guru(&p, c.d, c.nodes, 2, N, oversampled, m, flags | ALLOC_V);
        return kivn_finalize(&p);
    }
    }
}

TEST(PlanInitDeathTest, TablesBeyondTheAvailableMemoryAreRefused) {
    const oversized_plan cases[] = {
        {"core, interpolation table of 2^31 - 1 intervals", plan_family::core, 2, 4, PRE_LIN_PSI, INT32_MAX, 2, 2},
        {"core, tensor table", plan_family::core, 2, 1 << 20, PRE_PSI_TENSOR, 0, 40, 1},
        {"cosine, tensor table", plan_family::cosine, 4, 16, PRE_PSI_TENSOR, 0, 40, 4},
        {"sine, tensor table", plan_family::sine, 4, 16, PRE_PSI_TENSOR, 0, 40, 4},
        {"sine, tensor table of more than 2^63 points", plan_family::sine, 4, 16, PRE_PSI_TENSOR, 0, 1 << 30, 4},
        {"nonequispaced frequencies, the inner plan's interpolation table", plan_family::nonequispaced, 4, 2,
         PRE_LIN_PSI, 0, 30, 0},
        {"nonequispaced frequencies, tensor table", plan_family::nonequispaced, 4, 16, PRE_PSI_TENSOR, 0, 40, 4},
    };
    for (const auto &c : cases) {
        kivf_test::expect_refused(kivf_test::GiB, [&] { make_and_release(c, true); }, c.name);
        kivf::detail::cap_available_memory(kivf_test::GiB);
        make_and_release(c, false);
        kivf::detail::cap_available_memory(0);
    }
}

// Nodes, samples, window table and node order each fit within the cap of 96
// MiB but together need more (112 to 192 MiB): granted one at a time, the
// arrays would be written by the initialisation and its caller and the
// process ended by the out-of-memory killer.  The whole plan is refused
// before any array is allocated, and made as usual within a cap of 256 MiB.
TEST(PlanInitDeathTest, ArraysThatFitAloneButNotTogetherAreRefusedFirst) {
    using kivf_test::MiB;
    const oversized_plan cases[] = {
        {"core", plan_family::core, 1, 1 << 21, PRE_FG_PSI_FACTORS | SORT_NODE_INDICES, 0, 2, 2},
        {"cosine", plan_family::cosine, 1, 1 << 22, PRE_FG_PSI_FACTORS | SORT_NODE_INDICES, 0, 2, 2},
        {"nonequispaced frequencies", plan_family::nonequispaced, 1, 1 << 22, 0, 0, 2, 2},
    };
    for (const auto &c : cases) {
        kivf_test::expect_refused_first(96 * MiB, [&] { make_and_release(c, true); }, c.name);
        kivf::detail::cap_available_memory(256 * MiB);
        make_and_release(c, false);
        kivf::detail::cap_available_memory(0);
    }
    // A grid of more than 2^63 points: its size saturates instead of wrapping
    // (to 0 here) and letting the plan through.
    kivf_test::expect_refused(
        0,
        [] {
            const int N[3] = {8, 8, 8}, n[3] = {1 << 30, 1 << 30, 1 << 30};
            kivf_plan p;
            kivf_init_guru(&p, 3, N, 4, n, 2, CREATE_FFT_PLANS, FFTW_ESTIMATE);
        },
        "grid beyond 2^63 points");
}

} // namespace
