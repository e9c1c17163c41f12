// The rotation-group transform: coefficient layout and polynomial-transform
// families, the transforms against long-double sums of textbook Wigner-d
// functions, fast against direct, the adjoint identity, a quadrature round
// trip, thread counts and the plan's life cycle.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "counting_hooks.hpp"
#include "kivr.h"
#include "spherical/kivr.hpp"
#include "wigner_reference.hpp"

namespace {

using cplx = std::complex<double>;
using cplx_l = std::complex<long double>;
using namespace kivf::detail;

constexpr double pi = 3.14159265358979323846;
constexpr unsigned fully_direct = KIVR_DIRECT_KIVF | KIVR_DIRECT_POLY;
constexpr unsigned owned_arrays = KIVR_ALLOC_X | KIVR_ALLOC_F_HAT | KIVR_ALLOC_F;
constexpr unsigned default_kivf_flags =
    PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS | ADJOINT_OMP_BLOCKWISE;

// Sets the OpenMP thread count for one scope.
struct thread_count_guard {
    int saved = omp_get_max_threads();
    explicit thread_count_guard(int threads) { omp_set_num_threads(threads); }
    ~thread_count_guard() { omp_set_num_threads(saved); }
};

// A plan with seeded random rotations in [-pi, pi)^3 and coefficients;
// releases itself.
struct test_plan {
    kivr_plan plan;
    int B, M;

    test_plan(int B_, int M_, unsigned flags, unsigned kivf_flags = default_kivf_flags, int m = 6, int n = -1,
              int kappa = 1000)
        : B(B_), M(M_) {
        std::memset(&plan, 0, sizeof plan);
        kivr_init_guru_advanced(&plan, B, M, flags | owned_arrays, kivf_flags, m, kappa, n < 0 ? 8 * B : n);
        std::mt19937_64 rng(4711u + 31u * B);
        std::uniform_real_distribution<double> angle(-pi, pi), value(-1.0, 1.0);
        for (int64_t i = 0; i < 3 * static_cast<int64_t>(M); ++i) plan.x[i] = angle(rng);
        for (int64_t i = 0; i < kivr_coefficient_count(B); ++i) plan.f_hat[i][0] = value(rng), plan.f_hat[i][1] = value(rng);
        for (int j = 0; j < M; ++j) plan.f[j][0] = value(rng), plan.f[j][1] = value(rng);
        kivr_precompute(&plan);
    }
    ~test_plan() { kivr_finalize(&plan); }

    std::vector<cplx> f() const { return {reinterpret_cast<cplx *>(plan.f), reinterpret_cast<cplx *>(plan.f + M)}; }
    std::vector<cplx> f_hat() const {
        return {reinterpret_cast<cplx *>(plan.f_hat), reinterpret_cast<cplx *>(plan.f_hat + kivr_coefficient_count(B))};
    }
    void set_f(const std::vector<cplx> &v) { std::memcpy(plan.f, v.data(), v.size() * sizeof(cplx)); }
    void set_f_hat(const std::vector<cplx> &v) { std::memcpy(plan.f_hat, v.data(), v.size() * sizeof(cplx)); }
};

// The function of (l, k, m) at rotation (alpha, beta, gamma) as the flags
// define it, in long double, for l = 0 .. B (zero below max(|k|, |m|)).
std::vector<cplx_l> basis_functions(int B, int k, int m, unsigned flags, const double *rotation) {
    const auto d = kivf_test::wigner_d_degrees(B, k, m, rotation[1]);
    const long double phase = -(static_cast<long double>(k) * rotation[2] + static_cast<long double>(m) * rotation[0]);
    long double sign = (k + m) % 2 == 0 ? 1 : -1;
    if ((flags & KIVR_SIGN_CONVENTION) && m > 0 && m % 2 == 1) sign = -sign;
    std::vector<cplx_l> value(B + 1);
    for (int l = 0; l <= B; ++l) {
        const long double c = (flags & KIVR_NORMALISE) ? std::sqrt((2.0L * l + 1) / 2) / (2 * 3.141592653589793238462643383279502884L) : 1;
        value[l] = std::polar(sign * c * d[l], phase);
    }
    return value;
}

// The sums of the transform and its adjoint in long double.  Coefficients
// are visited in their documented order (k, then m, then l), independently
// of the library's index arithmetic.
std::vector<cplx> reference_trafo(const test_plan &t, unsigned flags) {
    std::vector<cplx> f(t.M);
    for (int j = 0; j < t.M; ++j) {
        cplx_l sum = 0;
        int64_t index = 0;
        for (int k = -t.B; k <= t.B; ++k)
            for (int m = -t.B; m <= t.B; ++m) {
                const auto basis = basis_functions(t.B, k, m, flags, t.plan.x + 3 * j);
                for (int l = std::max(std::abs(k), std::abs(m)); l <= t.B; ++l, ++index)
                    sum += cplx_l(t.plan.f_hat[index][0], t.plan.f_hat[index][1]) * basis[l];
            }
        f[j] = cplx(static_cast<double>(sum.real()), static_cast<double>(sum.imag()));
    }
    return f;
}

std::vector<cplx> reference_adjoint(const test_plan &t, unsigned flags) {
    std::vector<cplx_l> sums(kivr_coefficient_count(t.B));
    for (int j = 0; j < t.M; ++j) {
        const cplx_l sample(t.plan.f[j][0], t.plan.f[j][1]);
        int64_t index = 0;
        for (int k = -t.B; k <= t.B; ++k)
            for (int m = -t.B; m <= t.B; ++m) {
                const auto basis = basis_functions(t.B, k, m, flags, t.plan.x + 3 * j);
                for (int l = std::max(std::abs(k), std::abs(m)); l <= t.B; ++l, ++index)
                    sums[index] += sample * std::conj(basis[l]);
            }
    }
    std::vector<cplx> f_hat(sums.size());
    for (size_t i = 0; i < sums.size(); ++i)
        f_hat[i] = cplx(static_cast<double>(sums[i].real()), static_cast<double>(sums[i].imag()));
    return f_hat;
}

double relative_l2(const std::vector<cplx> &exact, const std::vector<cplx> &approx) {
    return kivf_error_l_2_complex(reinterpret_cast<const kivf_complex *>(exact.data()),
                                  reinterpret_cast<const kivf_complex *>(approx.data()),
                                  static_cast<int64_t>(exact.size()));
}

// ---------------------------------------------------------------------------
// Layout and families
// ---------------------------------------------------------------------------

TEST(KivrLayout, IndexTablesForSmallBandwidths) {
    struct index_case {
        int B, l, k, m;
        int64_t index;
    };
    // B = 2 holds 35 coefficients; its blocks start at 0, 5, 13, 22, 30.
    const index_case cases[] = {
        {0, 0, 0, 0, 0},   {1, 1, -1, -1, 0}, {1, 1, -1, 1, 2}, {1, 0, 0, 0, 4}, {1, 1, 0, 0, 5},
        {1, 1, 1, 1, 9},   {2, 2, -2, -2, 0}, {2, 1, -1, -1, 6}, {2, 2, -1, -1, 7}, {2, 0, 0, 0, 16},
        {2, 1, 0, 1, 19},  {2, 2, 2, 2, 34},  {3, 3, -3, -3, 0}, {3, 0, 0, 0, 40}, {3, 3, 3, 3, 83},
    };
    for (const index_case &c : cases)
        EXPECT_EQ(kivr_coefficient_index(c.B, c.l, c.k, c.m), c.index)
            << "B = " << c.B << ", (l, k, m) = (" << c.l << ", " << c.k << ", " << c.m << ")";
    const int64_t blocks[5] = {0, 5, 13, 22, 30};
    for (int k = -2; k <= 2; ++k) EXPECT_EQ(kivr_block_offset(2, k), blocks[k + 2]);
    // Every coefficient of B = 0 .. 3 at the position of the documented order.
    const int64_t counts[4] = {1, 10, 35, 84};
    for (int B = 0; B <= 3; ++B) {
        EXPECT_EQ(kivr_coefficient_count(B), counts[B]);
        int64_t position = 0;
        for (int k = -B; k <= B; ++k)
            for (int m = -B; m <= B; ++m)
                for (int l = std::max(std::abs(k), std::abs(m)); l <= B; ++l, ++position)
                    EXPECT_EQ(kivr_coefficient_index(B, l, k, m), position) << B << " " << l << " " << k << " " << m;
        EXPECT_EQ(position, counts[B]);
    }
}

// From B = 810 on the offsets no longer fit 32 bits.
TEST(KivrLayout, OffsetsOfLargeBandwidths) {
    for (int B : {809, 810, 1000, 5000, 16384}) {
        int64_t block = 0;
        for (int k = -B; k <= B; ++k) {
            ASSERT_EQ(kivr_block_offset(B, k), block) << "B = " << B << ", k = " << k;
            block += (static_cast<int64_t>(B) + 1) * (B + 1) - static_cast<int64_t>(k) * k;
        }
        EXPECT_EQ(block, kivr_coefficient_count(B));
        EXPECT_EQ(kivr_coefficient_index(B, B, B, B), kivr_coefficient_count(B) - 1);
    }
}

TEST(KivrLayout, FamiliesOfSmallBandwidths) {
    struct family_case {
        int B;
        unsigned flags;
        int length, length_log2, families;
        unsigned fpt_flags;
    };
    const family_case cases[] = {
        {0, 0, 2, 1, 25, 0},
        {1, 0, 2, 1, 25, 0},
        {2, 0, 2, 1, 25, 0},
        {3, 0, 4, 2, 81, FPT_SKIP_DIRECT},
        {0, KIVR_DIRECT_POLY, 2, 1, 25, FPT_SKIP_FAST},
        {3, KIVR_DIRECT_POLY, 3, 2, 49, FPT_SKIP_FAST},
        {1, KIVR_SKIP_STABILISE, 2, 1, 25, FPT_SKIP_STABILISE},
        {3, KIVR_SKIP_STABILISE, 4, 2, 81, FPT_SKIP_DIRECT | FPT_SKIP_STABILISE},
        {8, 0, 8, 3, 289, FPT_SKIP_DIRECT},
        {9, 0, 16, 4, 1089, FPT_SKIP_DIRECT},
    };
    thread_count_guard threads(3);
    for (const family_case &c : cases) {
        const std::string name = "B = " + std::to_string(c.B) + ", flags " + std::to_string(c.flags);
        const kivr_family_shape shape = kivr_families(c.B, c.flags);
        EXPECT_EQ(shape.length, c.length) << name;
        EXPECT_EQ(shape.length_log2, c.length_log2) << name;
        EXPECT_EQ(shape.family_count(), c.families) << name;
        EXPECT_EQ(shape.fpt_flags, c.fpt_flags) << name;
        // The plan's sets: thread 0 owns the families, the others share them.
        test_plan t(c.B, 4, c.flags, default_kivf_flags, 2, 8 * c.B + 8);
        ASSERT_EQ(t.plan.thread_count, 3);
        for (int i = 0; i < 3; ++i) {
            const fpt_context *set = t.plan.thread_contexts[i];
            EXPECT_EQ(set->family_count, c.families) << name;
            EXPECT_EQ(set->max_length_log2, c.length_log2) << name;
            EXPECT_EQ(set->flags, c.fpt_flags | (i > 0 ? FPT_SHARED_FAMILIES : 0U)) << name;
            EXPECT_EQ(set->families, t.plan.thread_contexts[0]->families) << name;
        }
    }
}

TEST(KivrPlan, InnerNodesAreScaledAndReordered) {
    test_plan t(2, 2, 0);
    const double rotation[3] = {0.1, 0.2, 0.3};
    std::copy(rotation, rotation + 3, t.plan.x + 3);
    kivr_precompute(&t.plan);
    EXPECT_EQ(t.plan.inner_plan.d, 3);
    EXPECT_EQ(t.plan.inner_plan.N[0], 6);
    EXPECT_EQ(t.plan.inner_plan.n[2], 16);
    EXPECT_DOUBLE_EQ(t.plan.inner_plan.x[3], 0.3 / (2 * pi));
    EXPECT_DOUBLE_EQ(t.plan.inner_plan.x[4], 0.1 / (2 * pi));
    EXPECT_DOUBLE_EQ(t.plan.inner_plan.x[5], 0.2 / (2 * pi));
    EXPECT_EQ(t.plan.N_total, 2);
    EXPECT_EQ(t.plan.M_total, 2);
}

// ---------------------------------------------------------------------------
// Transforms against the long-double sums
// ---------------------------------------------------------------------------

// Every flag combination and inner configuration against the reference.
// Bounds: the direct paths sum (B+1)^3 terms of size <= 1 with rounding
// around 1e-16 each; with cut-off 6 at oversampling 8B/(2B+2) the fast inner
// transform's window error dominates (measured up to 2e-13), cut-off 4 gives
// 3e-9; B <= 2 falls back to the exact inner sums (2B+2 <= 6).
TEST(KivrTransform, MatchesTextbookSums) {
    struct transform_case {
        const char *name;
        int B;
        unsigned flags;
        unsigned kivf_flags;
        double bound;
        int cut_off = 6;
    };
    const transform_case cases[] = {
        {"B = 1, fast", 1, 0, default_kivf_flags, 1e-13},
        {"B = 2, fast", 2, 0, default_kivf_flags, 1e-13},
        {"B = 3, fast, normalised", 3, KIVR_NORMALISE, default_kivf_flags, 1e-11},
        {"B = 4, fast, sign convention", 4, KIVR_SIGN_CONVENTION, default_kivf_flags, 1e-11},
        {"B = 5, fast, both", 5, KIVR_NORMALISE | KIVR_SIGN_CONVENTION, default_kivf_flags, 1e-11},
        {"B = 5, fully direct", 5, fully_direct, default_kivf_flags, 1e-13},
        {"B = 5, fully direct, sign convention", 5, fully_direct | KIVR_SIGN_CONVENTION, default_kivf_flags, 1e-13},
        {"B = 4, direct polynomials", 4, KIVR_DIRECT_POLY | KIVR_NORMALISE, default_kivf_flags, 1e-11},
        {"B = 6, direct inner sum", 6, KIVR_DIRECT_KIVF, default_kivf_flags, 1e-12},
        {"B = 6, without stabilisation", 6, KIVR_SKIP_STABILISE, default_kivf_flags, 1e-11},
        // The inner plan always gets its arrays and FFT plans.  The linear
        // interpolation table of cut-off 6 would hold 3 x 2^23 values; 4 keeps
        // it small.
        {"B = 4, no inner flags", 4, 0, 0, 1e-11},
        {"B = 4, inner PRE_LIN_PSI", 4, 0, PRE_PHI_HUT_INV | PRE_LIN_PSI, 1e-8, 4},
        {"B = 4, inner PRE_PSI_TENSOR, sorted", 4, 0, PRE_PSI_TENSOR | SORT_NODE_INDICES, 1e-11},
        {"B = 4, direct inner sum, no inner flags", 4, KIVR_DIRECT_KIVF, 0, 1e-13},
    };
    for (const transform_case &c : cases) {
        test_plan t(c.B, 23, c.flags, c.kivf_flags, c.cut_off);
        const auto coefficients = t.f_hat();
        const auto samples = t.f();
        kivr_trafo(&t.plan);
        EXPECT_LT(relative_l2(reference_trafo(t, c.flags), t.f()), c.bound) << c.name;
        EXPECT_EQ(t.f_hat(), coefficients) << c.name << ": the transform must not change f_hat";
        t.set_f(samples);
        kivr_adjoint(&t.plan);
        EXPECT_LT(relative_l2(reference_adjoint(t, c.flags), t.f_hat()), c.bound) << c.name;
        EXPECT_EQ(t.f(), samples) << c.name << ": the adjoint must not change f";
    }
}

TEST(KivrTransform, BandwidthZero) {
    for (unsigned flags : {0U, KIVR_NORMALISE, KIVR_NORMALISE | fully_direct}) {
        test_plan t(0, 5, flags, default_kivf_flags, 6, 8);
        t.plan.f_hat[0][0] = 0.25;
        t.plan.f_hat[0][1] = -2.0;
        kivr_trafo(&t.plan);
        for (int j = 0; j < 5; ++j) EXPECT_EQ(t.f()[j], cplx(0.25, -2.0)) << "flags " << flags;
        for (int j = 0; j < 5; ++j) t.plan.f[j][0] = j, t.plan.f[j][1] = -0.5 * j;
        kivr_adjoint(&t.plan);
        EXPECT_EQ(t.f_hat()[0], cplx(10.0, -5.0)) << "flags " << flags;
    }
    // The default initialisation, whose FFT length 8B would be no grid at all.
    kivr_plan plan;
    std::memset(&plan, 0, sizeof plan);
    kivr_init(&plan, 0, 2);
    for (int i = 0; i < 6; ++i) plan.x[i] = 0.5 * i - 1.0;
    plan.f_hat[0][0] = 3.0;
    plan.f_hat[0][1] = 0.0;
    kivr_precompute(&plan);
    kivr_trafo(&plan);
    EXPECT_EQ(plan.f[1][0], 3.0);
    kivr_finalize(&plan);
}

// Fast against fully direct at B = 8 and 16, default cut-off 6: measured 5e-14
// and 1.5e-13, mostly the inner transform's window error at oversampling 3.6
// and 3.8; the polynomial cascade adds rounding only, also when the threshold
// 1 stabilises half of its steps (B = 16 with the default 1000 stabilises a
// few, which the initialisation completes in its second pass).
TEST(KivrTransform, FastMatchesFullyDirect) {
    struct accuracy_case {
        int B;
        std::vector<int> kappas;
    };
    for (const accuracy_case &c : {accuracy_case{8, {1000}}, accuracy_case{16, {1000, 1}}}) {
        test_plan direct(c.B, 80, KIVR_NORMALISE | fully_direct);
        kivr_trafo(&direct.plan);
        kivr_adjoint(&direct.plan);
        for (int kappa : c.kappas) {
            test_plan fast(c.B, 80, KIVR_NORMALISE, default_kivf_flags, 6, -1, kappa);
            kivr_trafo(&fast.plan);
            EXPECT_LT(relative_l2(direct.f(), fast.f()), 1e-11) << "B = " << c.B << ", kappa = " << kappa;
            kivr_adjoint(&fast.plan);
            EXPECT_LT(relative_l2(direct.f_hat(), fast.f_hat()), 1e-11) << "B = " << c.B << ", kappa = " << kappa;
        }
    }
}

// <A a, f> = <a, A^H f> for the fast forms: both sides are sums of rounded
// terms of the same size.
TEST(KivrTransform, AdjointIdentity) {
    for (unsigned flags : {0U, KIVR_NORMALISE | KIVR_SIGN_CONVENTION, fully_direct}) {
        test_plan t(8, 300, flags);
        const auto a = t.f_hat(), f = t.f();
        kivr_trafo(&t.plan);
        const auto A_a = t.f();
        t.set_f(f);
        kivr_adjoint(&t.plan);
        const auto AH_f = t.f_hat();
        cplx_l left = 0, right = 0;
        long double scale = 0;
        for (size_t j = 0; j < f.size(); ++j) {
            left += cplx_l(A_a[j]) * std::conj(cplx_l(f[j]));
            scale += std::abs(cplx_l(A_a[j])) * std::abs(cplx_l(f[j]));
        }
        for (size_t i = 0; i < a.size(); ++i) right += cplx_l(a[i]) * std::conj(cplx_l(AH_f[i]));
        EXPECT_LT(static_cast<double>(std::abs(left - right) / scale), 1e-13) << "flags " << flags;
    }
}

// Round trip through an equiangular grid of (2B+2)^3 rotations: alpha and
// gamma equispaced (exact for frequencies |k - k'| <= 2B), beta at the
// Chebyshev angles with Fejer's first weights (exact for polynomials in
// cos(beta) of degree <= 2B+1 under sin(beta) d beta).  The normalised
// functions are orthonormal, so adjoint(w .* trafo(a)) = a up to the fast
// transforms' error (measured 4e-14).
TEST(KivrTransform, QuadratureRoundTrip) {
    const int B = 7, n = 2 * B + 2, M = n * n * n;
    test_plan t(B, M, KIVR_NORMALISE);
    std::vector<double> weight(M);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
            for (int g = 0; g < n; ++g) {
                const int j = (a * n + b) * n + g;
                const double theta = (2 * b + 1) * pi / (2 * n);
                double fejer = 1;
                for (int l = 1; l <= n / 2; ++l) fejer -= 2 * std::cos(2 * l * theta) / (4.0 * l * l - 1);
                weight[j] = 2.0 / n * fejer * (2 * pi / n) * (2 * pi / n);
                t.plan.x[3 * j] = -pi + 2 * pi * a / n;
                t.plan.x[3 * j + 1] = theta;
                t.plan.x[3 * j + 2] = -pi + 2 * pi * g / n;
            }
    kivr_precompute(&t.plan);
    const auto a = t.f_hat();
    kivr_trafo(&t.plan);
    for (int j = 0; j < M; ++j) t.plan.f[j][0] *= weight[j], t.plan.f[j][1] *= weight[j];
    kivr_adjoint(&t.plan);
    EXPECT_LT(relative_l2(a, t.f_hat()), 1e-11);
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// The polynomial stage gives the same values for every team; the inner
// transform's blockwise adjoint may differ in the last bits between teams.
TEST(KivrThreads, TeamsAgree) {
    const int B = 9, M = 80;
    std::vector<cplx> f_one, f_hat_one;
    for (int threads : {1, 3, 8}) {
        thread_count_guard guard(threads);
        test_plan t(B, M, KIVR_NORMALISE);
        EXPECT_EQ(t.plan.thread_count, threads);
        kivr_trafo(&t.plan);
        const auto f = t.f();
        kivr_adjoint(&t.plan);
        const auto f_hat = t.f_hat();
        if (threads == 1) {
            f_one = f;
            f_hat_one = f_hat;
            continue;
        }
        EXPECT_LT(relative_l2(f_one, f), 1e-14) << threads << " threads";
        EXPECT_LT(relative_l2(f_hat_one, f_hat), 1e-14) << threads << " threads";
    }
}

// A plan made for 4 threads, called from inside a parallel region, where the
// polynomial stage runs with a team of one.
TEST(KivrThreads, CallInsideParallelRegion) {
    thread_count_guard guard(4);
    test_plan t(6, 80, KIVR_SIGN_CONVENTION | KIVR_DIRECT_KIVF);
    const auto coefficients = t.f_hat(), samples = t.f();
    kivr_trafo(&t.plan);
    const auto f = t.f();
    t.set_f(samples);
    kivr_adjoint(&t.plan);
    const auto f_hat = t.f_hat();

    t.set_f_hat(coefficients);
#pragma omp parallel num_threads(2)
    {
#pragma omp single
        kivr_trafo(&t.plan);
    }
    EXPECT_LT(relative_l2(f, t.f()), 1e-15);
    t.set_f(samples);
#pragma omp parallel num_threads(2)
    {
#pragma omp single
        kivr_adjoint(&t.plan);
    }
    EXPECT_LT(relative_l2(f_hat, t.f_hat()), 1e-15);
}

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

TEST(KivrPlan, ReleasesEverythingAndAllocatesOutsideParallelRegions) {
    kivf_test::counting_hooks hooks;
    {
        thread_count_guard threads(4);
        test_plan t(5, 40, KIVR_NORMALISE);
        kivr_trafo(&t.plan);
        kivr_adjoint(&t.plan);
    }
    {
        test_plan t(3, 10, fully_direct);
        kivr_trafo(&t.plan);
        kivr_adjoint(&t.plan);
    }
    EXPECT_EQ(hooks.live_blocks(), 0);
    EXPECT_EQ(hooks.bad_frees(), 0);
    EXPECT_EQ(hooks.allocations_in_parallel(), 0);
}

// x and f may be the inner plan's own arrays; the release frees them once.
TEST(KivrPlan, NodesInTheInnerPlan) {
    kivf_test::counting_hooks hooks;
    {
        test_plan t(3, 12, 0);
        kivr_trafo(&t.plan);
        const auto expected = t.f();
        const std::vector<double> angles(t.plan.x, t.plan.x + 36);
        t.plan.x = t.plan.inner_plan.x;
        t.plan.f = t.plan.inner_plan.f;
        for (int j = 0; j < 36; ++j) t.plan.x[j] = angles[j / 3 * 3 + (j % 3 + 2) % 3] / (2 * pi);
        kivr_precompute(&t.plan);
        kivr_trafo(&t.plan);
        EXPECT_LT(relative_l2(expected, t.f()), 1e-15);
    }
    // The two arrays the caller dropped are its own loss; nothing is freed twice.
    EXPECT_EQ(hooks.bad_frees(), 0);
    EXPECT_EQ(hooks.live_blocks(), 2);
}

// A hook that fails one request of a chosen size.  The library takes a null
// from a hook as an allocation failure, so the plan never goes on with a
// member missing: the process ends through kivf_die.
size_t failing_size = 0;
void *failing_malloc(size_t n) { return n == failing_size ? nullptr : std::malloc(n > 0 ? n : 1); }

TEST(KivrPlanDeathTest, NullFromAnAllocationHookIsAFailure) {
    failing_size = sizeof(kivf_complex) * static_cast<size_t>(kivr_coefficient_count(4));
    EXPECT_EXIT(
        {
            kivf_malloc_hook = failing_malloc;
            kivf_free_hook = std::free;
            kivr_plan plan;
            std::memset(&plan, 0, sizeof plan);
            kivr_init(&plan, 4, 3);
        },
        testing::ExitedWithCode(1), "");
}

TEST(KivrPlanDeathTest, RefusesSizesBeyondTheCounts) {
    struct size_case {
        int B, M, n;
        unsigned flags;
    };
    const size_case cases[] = {{16385, 1, 64, 0}, {23170, 1, 64, KIVR_DIRECT_POLY}, {-1, 1, 8, 0},
                               {2, -5, 16, 0},    {2, 1, -16, 0}, {2, 1, 0, 0},                    {2, 1, 1 << 20, 0}};
    for (const size_case &c : cases) {
        EXPECT_EXIT(
            {
                kivr_plan plan;
                std::memset(&plan, 0, sizeof plan);
                kivr_init_guru_advanced(&plan, c.B, c.M, c.flags, 0, 6, 1000, c.n);
            },
            testing::ExitedWithCode(1), "")
            << "B = " << c.B << ", M = " << c.M << ", n = " << c.n;
    }
}

} // namespace
