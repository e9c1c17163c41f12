// The sparse transform: the initialisation's message and empty record, the
// short transforms against the core's exact sums, and hand-built plans
// (tests/support/sparse_builder) fast against their exact sums and the full
// plan that kivx_cp fills.
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counting_hooks.hpp"
#include "kivf.h"
#include "kivf_sparse.h"
#include "plan_guard.hpp"
#include "sparse_builder.hpp"

namespace {

using cplx = std::complex<double>;

// Reads count complex values laid out as pairs of doubles into a new vector of
// std::complex<double>, which the standard lets alias double[2], so the snapshot no longer changes
// when the plan's array is written.
std::vector<cplx> copy_of(const kivf_complex *values, int64_t count) {
    return {reinterpret_cast<const cplx *>(values), reinterpret_cast<const cplx *>(values + count)};
}

// Writes v back over values in the same layout; values must have room for v.size() entries.
void store(kivf_complex *values, const std::vector<cplx> &v) { std::memcpy(values, v.data(), v.size() * sizeof(cplx)); }

// Measures approx against exact with the library's kivf_error_l_2_complex over exact.size()
// entries, so approx must be at least that long; the tests compare the result with a bound.
double relative_l2(const std::vector<cplx> &exact, const std::vector<cplx> &approx) {
    return kivf_error_l_2_complex(reinterpret_cast<const kivf_complex *>(exact.data()),
                                  reinterpret_cast<const kivf_complex *>(approx.data()),
                                  static_cast<int64_t>(exact.size()));
}

TEST(SparseInit, MessageOnlyAndAnEmptyRecord) {
    kivf_test::counting_hooks hooks;
    kivx_plan plan;
    // Filling the record with 0xAB first means an all-zero record afterwards comes from kivx_init
    // writing every byte, not from memory that happened to be zero.
    std::memset(&plan, 0xAB, sizeof plan);
    // Only the kivx_init call is captured, so the comparison covers its whole message, leading and
    // trailing newlines included.
    testing::internal::CaptureStderr();
    kivx_init(&plan, 2, 4, 100, 8);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, std::string("\nError in kernel/kivx_init: require GAUSSIAN window function\n"));

    const std::vector<unsigned char> zeros(sizeof plan, 0);
    EXPECT_EQ(std::memcmp(&plan, zeros.data(), sizeof plan), 0) << "every member zero";

    // Every operation on the record does nothing, a full plan given to
    // kivx_cp included.
    kivf_plan full;
    std::memset(&full, 0, sizeof full);
    const int N[2] = {4, 4};
    // A 2-d plan with N = n = {4, 4}, M = 3 and m = 1; its 16 coefficients all become 1 + 1i, so a
    // write by kivx_cp would show at the last index.
    kivf_init_guru(&full, 2, N, 3, N, 1, ALLOC_X | ALLOC_F_HAT | ALLOC_F, 0);
    for (int k = 0; k < 16; ++k) full.f_hat[k][0] = full.f_hat[k][1] = 1.0;
    // The count is taken after the full plan has allocated, so the check below sees only what the
    // calls on the empty record allocate.
    const int64_t allocations = hooks.total_allocations();
    kivx_trafo(&plan);
    kivx_adjoint(&plan);
    kivx_trafo_direct(&plan);
    kivx_adjoint_direct(&plan);
    kivx_init_random_nodes_coeffs(&plan);
    kivx_cp(&plan, &full);
    kivx_finalize(&plan);
    EXPECT_EQ(hooks.total_allocations(), allocations);
    EXPECT_EQ(hooks.bad_frees(), 0);
    // The record is still all zero even after kivx_finalize.
    EXPECT_EQ(std::memcmp(&plan, zeros.data(), sizeof plan), 0);
    EXPECT_EQ(full.f_hat[15][0], 1.0) << "kivx_cp must not touch the full plan";
    kivf_finalize(&full);
    // Once the full plan is finalised, the hooks report no block left alive.
    EXPECT_EQ(hooks.live_blocks(), 0);
}

// ---------------------------------------------------------------------------
// Short transforms

using short_transform = void (*)(kivf_plan *, kivf_plan *);

struct short_case {
    const char *name;
    short_transform trafo, adjoint;
    std::vector<int> N;     // of ths
    int lead;               // leading dimensions summed explicitly
    int sub_m;              // the sub-plan's cut-off
    // Largest relative error accepted between the short transform and the exact sum.
    double bound;
};

// A sub-plan whose bandwidths are all <= m takes its exact sums: then only
// rounding separates the short transform from the core's exact sum.  With
// m = 6 and sigma = 2 the sub-plan's window error is about 1e-12.
const short_case short_cases[] = {
    {"2d, exact sub-plan", short_kivf_trafo_2d, short_kivf_adjoint_2d, {4, 8}, 1, 8, 1e-12},
    {"3d_1, exact sub-plan", short_kivf_trafo_3d_1, short_kivf_adjoint_3d_1, {2, 3, 8}, 2, 8, 1e-12},
    {"3d_2, exact sub-plan", short_kivf_trafo_3d_2, short_kivf_adjoint_3d_2, {3, 4, 6}, 1, 8, 1e-12},
    {"2d, fast sub-plan", short_kivf_trafo_2d, short_kivf_adjoint_2d, {2, 64}, 1, 6, 1e-10},
    {"3d_1, fast sub-plan", short_kivf_trafo_3d_1, short_kivf_adjoint_3d_1, {2, 2, 32}, 2, 6, 1e-10},
    {"3d_2, fast sub-plan", short_kivf_trafo_3d_2, short_kivf_adjoint_3d_2, {2, 16, 16}, 1, 6, 1e-10},
};

// A core plan with grids twice its bandwidths, finalised on scope exit.
struct guarded_plan : kivf_test::core_plan_guard {
    // Each grid size is twice the bandwidth: N = {4, 8} gives n = {8, 16}.
    guarded_plan(const std::vector<int> &N, int M, int m, unsigned flags) {
        std::vector<int> n;
        for (int v : N) n.push_back(2 * v);
        kivf_init_guru(&plan, static_cast<int>(N.size()), N.data(), M, n.data(), m, flags, FFTW_ESTIMATE);
    }
};

// No ALLOC_F_HAT here; the tests check only that the sub-plan's f_hat pointer is the same after
// the short transforms as before.
constexpr unsigned sub_flags = ALLOC_X | ALLOC_F | CREATE_FFT_PLANS | PRE_PHI_HUT_INV | PRE_PSI_PER_DIM |
                               SORT_NODE_INDICES;

TEST(ShortTransforms, AgainstTheCoreExactSums) {
    // Each case gets its own seed, so the cases draw different data that is the same on every run.
    unsigned seed = 11;
    for (const auto &c : short_cases) {
        const int M = 50;
        guarded_plan ths(c.N, M, 1, ALLOC_X | ALLOC_F_HAT | ALLOC_F);
        // The sub-plan covers the dimensions after the lead ones: N = {2, 3, 8} with lead 2 gives
        // a 1-d sub-plan with N = {8}, n = {16} and the same M.
        guarded_plan sub(std::vector<int>(c.N.begin() + c.lead, c.N.end()), M, c.sub_m, sub_flags);
        std::mt19937_64 rng(seed++);
        std::uniform_real_distribution<double> node(-0.5, 0.5), value(-1, 1);
        for (int64_t i = 0; i < ths.plan.d * M; ++i) ths.plan.x[i] = node(rng);
        for (int64_t k = 0; k < ths.plan.N_total; ++k) ths.plan.f_hat[k][0] = value(rng), ths.plan.f_hat[k][1] = value(rng);
        for (int64_t j = 0; j < M; ++j) ths.plan.f[j][0] = value(rng), ths.plan.f[j][1] = value(rng);
        // Snapshots of the inputs: the direct trafo overwrites f and the direct adjoint overwrites
        // f_hat, so both are restored before each later step.
        const auto f_hat = copy_of(ths.plan.f_hat, ths.plan.N_total), f = copy_of(ths.plan.f, M);
        kivf_complex *const sub_f_hat = sub.plan.f_hat;

        kivf_trafo_direct(&ths.plan);
        const auto exact_f = copy_of(ths.plan.f, M);
        // f is restored because kivf_trafo_direct has overwritten it with its result.
        store(ths.plan.f, f);
        kivf_adjoint_direct(&ths.plan);
        const auto exact_f_hat = copy_of(ths.plan.f_hat, ths.plan.N_total);

        // The adjoint overwrote f_hat, so the original coefficients go back before the short
        // transform reads them.
        store(ths.plan.f_hat, f_hat);
        c.trafo(&ths.plan, &sub.plan);
        EXPECT_LT(relative_l2(exact_f, copy_of(ths.plan.f, M)), c.bound) << c.name;
        // Exact equality, so the transform may not change f_hat even by rounding.
        EXPECT_EQ(copy_of(ths.plan.f_hat, ths.plan.N_total), f_hat) << c.name << ": f_hat must stay";
        store(ths.plan.f, f);
        c.adjoint(&ths.plan, &sub.plan);
        EXPECT_LT(relative_l2(exact_f_hat, copy_of(ths.plan.f_hat, ths.plan.N_total)), c.bound) << c.name;
        EXPECT_EQ(sub.plan.f_hat, sub_f_hat) << c.name << ": the sub-plan's f_hat is restored";
    }
}

// None of these sub-plans matches ths (a 2-d plan with N = {4, 8} and M = 10): one has length 16,
// one has M - 1 nodes and one is 2-d; every call must leave f and f_hat as they were.
TEST(ShortTransforms, SubPlanThatDoesNotFitIsRefused) {
    const int M = 10;
    guarded_plan ths({4, 8}, M, 1, ALLOC_X | ALLOC_F_HAT | ALLOC_F);
    // The 20 node coordinates run from -0.1 up to 0.09 in steps of 0.01.
    for (int64_t i = 0; i < 2 * M; ++i) ths.plan.x[i] = 0.01 * static_cast<double>(i) - 0.1;
    // f = 7 + 7i and f_hat = 3 + 3i are easy to tell from computed results; the checks below
    // compare the real parts.
    for (int64_t j = 0; j < M; ++j) ths.plan.f[j][0] = ths.plan.f[j][1] = 7.0;
    for (int64_t k = 0; k < ths.plan.N_total; ++k) ths.plan.f_hat[k][0] = ths.plan.f_hat[k][1] = 3.0;
    guarded_plan wrong_length({16}, M, 8, sub_flags);
    guarded_plan too_few_nodes({8}, M - 1, 8, sub_flags);
    guarded_plan wrong_dimension({4, 8}, M, 8, sub_flags);
    for (kivf_plan *sub : {&wrong_length.plan, &too_few_nodes.plan, &wrong_dimension.plan}) {
        short_kivf_trafo_2d(&ths.plan, sub);
        short_kivf_adjoint_2d(&ths.plan, sub);
        short_kivf_trafo_3d_2(&ths.plan, sub);
    }
    for (int64_t j = 0; j < M; ++j) EXPECT_EQ(ths.plan.f[j][0], 7.0);
    for (int64_t k = 0; k < ths.plan.N_total; ++k) EXPECT_EQ(ths.plan.f_hat[k][0], 3.0);
}

// ---------------------------------------------------------------------------
// Hand-built sparse plans

struct cross_case {
    // Dimension, level J, the window cut-off m and the oversampling handed to the sparse_plan
    // builder.
    int d, J, m, oversampling;
    double bound;
    const char *paths; // what the case reaches
};

// m = 3 with oversampling 4: window error exp(-2 pi 3 sqrt(3/4)) ~ 1e-7 per
// dimension.  Cases without a fast path are exact up to rounding.
const cross_case crosses[] = {
    {2, 0, 2, 2, 1e-13, "level J with one frequency: moves +1 and -2; exact sums only"},
    {2, 1, 2, 2, 1e-13, "levels 0 and J; exact sums only"},
    {2, 3, 3, 4, 1e-6, "short transforms with fast sub-plans, exchanged nodes, fast centre"},
    {2, 6, 3, 4, 1e-6, "fast blocks at r = 2, 3"},
    {3, 0, 2, 2, 1e-13, "moves +1 and -2; exact sums only"},
    {3, 1, 2, 2, 1e-13, "level J = 1; exact sums only"},
    {3, 3, 3, 4, 1e-6, "short transforms 3d_1 and 3d_2, all four permutations"},
    {3, 4, 3, 4, 1e-6, "a fast three-dimensional block"},
};

// For example {2, 3, ...} gives "d = 2, J = 3 (short transforms with ...)".
std::string describe(const cross_case &c) {
    return "d = " + std::to_string(c.d) + ", J = " + std::to_string(c.J) + " (" + c.paths + ")";
}

TEST(SparseTransform, FastAgainstExactSums) {
    long seed = 1;
    for (const auto &c : crosses) {
        // Each case builds a plan with 60 nodes and a seed that goes up from 1; f_hat comes from
        // the builder, and only f is drawn below.
        kivf_test::sparse_plan s(c.d, c.J, 60, c.m, c.oversampling, seed++);
        kivx_plan &plan = s.plan;
        kivf_vrand_unit_complex(plan.f, plan.M_total);
        const auto f_hat = copy_of(plan.f_hat, plan.N_total);
        const auto f = copy_of(plan.f, plan.M_total);
        // The direct sum and then the fast trafo each overwrite f from the same, unchanged f_hat.
        kivx_trafo_direct(&plan);
        const auto exact_f = copy_of(plan.f, plan.M_total);
        kivx_trafo(&plan);
        EXPECT_LT(relative_l2(exact_f, copy_of(plan.f, plan.M_total)), c.bound) << describe(c);
        EXPECT_EQ(copy_of(plan.f_hat, plan.N_total), f_hat) << describe(c) << ": f_hat must stay";

        // The direct trafo replaced f, so the drawn values go back as input to both adjoints.
        store(plan.f, f);
        kivx_adjoint_direct(&plan);
        // The exact result is copied before kivx_adjoint overwrites f_hat.
        const auto exact_f_hat = copy_of(plan.f_hat, plan.N_total);
        kivx_adjoint(&plan);
        EXPECT_LT(relative_l2(exact_f_hat, copy_of(plan.f_hat, plan.N_total)), c.bound) << describe(c);
    }
}

// kivx_cp puts every sparse coefficient at its place in the full grid: the
// full plan's own exact sums then agree with the sparse ones, and the
// sparse indices are distinct.
TEST(SparseTransform, CopyIntoTheFullPlan) {
    // Cases with d = 2 and d = 3, both with J = 3, m = 3 and oversampling 4, each with 40 nodes
    // and seed 99.
    for (const auto &c : {crosses[2], crosses[6]}) {
        kivf_test::sparse_plan s(c.d, c.J, 40, c.m, c.oversampling, 99);
        kivx_plan &plan = s.plan;
        // The set has as many entries as N_total only if no two sparse coefficients map to the
        // same full index.
        const std::set<int> distinct(plan.sparse_to_full, plan.sparse_to_full + plan.N_total);
        EXPECT_EQ(static_cast<int64_t>(distinct.size()), plan.N_total) << describe(c);

        // The full bandwidth per dimension is 2^(J+2), which gives 32 for J = 3.
        const int N = 1 << (c.J + 2);
        guarded_plan full(std::vector<int>(c.d, N), 40, 1, ALLOC_X | ALLOC_F_HAT | ALLOC_F);
        kivx_cp(&plan, &full.plan);
        // The full plan's nodes must be a byte-for-byte copy of the sparse plan's block_plan
        // nodes.
        EXPECT_EQ(std::memcmp(full.plan.x, plan.block_plan->x, sizeof(double) * c.d * 40), 0);
        kivf_trafo_direct(&full.plan);
        kivx_trafo_direct(&plan);
        // Sums of the same terms in another order.
        EXPECT_LT(relative_l2(copy_of(full.plan.f, 40), copy_of(plan.f, 40)), 1e-13) << describe(c);

        // Both adjoints start from the same f, the sparse plan's direct result.
        store(full.plan.f, copy_of(plan.f, 40));
        kivf_adjoint_direct(&full.plan);
        kivx_adjoint_direct(&plan);
        std::vector<cplx> picked;
        // The full f_hat is read at each sparse coefficient's full index, so both vectors are in
        // sparse order before they are compared.
        for (int64_t k = 0; k < plan.N_total; ++k) picked.push_back(cplx(full.plan.f_hat[plan.sparse_to_full[k]][0],
                                                                       full.plan.f_hat[plan.sparse_to_full[k]][1]));
        EXPECT_LT(relative_l2(picked, copy_of(plan.f_hat, plan.N_total)), 1e-13) << describe(c);
    }
}

} // namespace
