// Initialisation forms, validation and release of the core plan.
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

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
// available memory is capped in each case; the same plans within the cap
// are made as usual.
TEST(PlanInitDeathTest, TablesBeyondTheAvailableMemoryAreRefused) {
    using kivf_test::GiB;
    constexpr unsigned arrays = ALLOC_X | ALLOC_F | ALLOC_F_HAT;
    const int N4[4] = {8, 8, 8, 8}, n4[4] = {16, 16, 16, 16}, N2[2] = {8, 8}, n2[2] = {16, 16};
    const int oversampled4[4] = {12, 12, 12, 12};
    struct plan_case {
        const char *name;
        std::function<void(int m)> make; // makes and releases the plan
        int refused_m, accepted_m;       // cut-offs beyond and within 1 GiB
    };
    const plan_case cases[] = {
        {"core, interpolation table of K = 2^31 - 1 intervals",
         [&](int m) {
             kivf_plan p;
             kivf_init_lin(&p, 2, N2, 4, n2, 2, m == 0 ? 1024 : INT32_MAX, arrays | PRE_LIN_PSI, FFTW_ESTIMATE);
             kivf_finalize(&p);
         },
         1, 0},
        {"core, tensor table, d = 2",
         [&](int m) {
             kivf_plan p;
             kivf_init_guru(&p, 2, N2, 1 << 20, n2, m, arrays | PRE_PSI_TENSOR, FFTW_ESTIMATE);
             kivf_finalize(&p);
         },
         40, 1},
        {"cosine, tensor table, d = 4",
         [&](int m) {
             kivc_plan p;
             kivc_init_guru(&p, 4, N4, 16, n4, m, arrays | PRE_PSI_TENSOR, FFTW_ESTIMATE);
             kivc_finalize(&p);
         },
         40, 4},
        {"sine, tensor table, d = 4",
         [&](int m) {
             kivs_plan p;
             kivs_init_guru(&p, 4, N4, 16, n4, m, arrays | PRE_PSI_TENSOR, FFTW_ESTIMATE);
             kivs_finalize(&p);
         },
         40, 4},
        {"sine, tensor table, d = 4, points beyond 2^63",
         [&](int m) {
             kivs_plan p;
             kivs_init_guru(&p, 4, N4, 16, n4, m, arrays | PRE_PSI_TENSOR, FFTW_ESTIMATE);
             kivs_finalize(&p);
         },
         1 << 30, 4},
        {"nonequispaced frequencies, the inner plan's interpolation table",
         [&](int m) {
             kivn_plan p;
             kivn_init_guru(&p, 4, 2, 2, N4, oversampled4, m, arrays | ALLOC_V | PRE_LIN_PSI);
             kivn_finalize(&p);
         },
         30, 0},
        {"nonequispaced frequencies, tensor table",
         [&](int m) {
             kivn_plan p;
             kivn_init_guru(&p, 4, 16, 2, N4, oversampled4, m, arrays | ALLOC_V | PRE_PSI_TENSOR);
             kivn_finalize(&p);
         },
         40, 4},
    };
    for (const auto &c : cases) {
        kivf_test::expect_refused(1 * GiB, [&] { c.make(c.refused_m); }, c.name);
        kivf::detail::cap_available_memory(1 * GiB);
        c.make(c.accepted_m);
        kivf::detail::cap_available_memory(0);
    }
}

} // namespace
