// The transform with nonequispaced frequencies: plans, window tables, exact
// and fast sums.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "counting_hooks.hpp"
#include "kivf.h"

namespace {

using cplx = std::complex<double>;
using complex_l = std::complex<long double>;
constexpr double pi = 3.14159265358979323846;
constexpr long double two_pi_l = 6.283185307179586476925286766559005768L;

constexpr unsigned owned = ALLOC_X | ALLOC_F_HAT | ALLOC_F | ALLOC_V;

// Two threads keep every step on its parallel path; a wider team only adds
// the cost of starting it to each of the many tiny transforms here (a test
// that needs other teams sets them itself).
class team_of_two : public testing::Environment {
public:
    void SetUp() override {
        saved_ = omp_get_max_threads();
        omp_set_num_threads(2);
    }
    void TearDown() override { omp_set_num_threads(saved_); }

private:
    int saved_ = 1;
};
const testing::Environment *const team = testing::AddGlobalTestEnvironment(new team_of_two);

struct plan_guard {
    kivn_plan plan;
    plan_guard() { std::memset(&plan, 0, sizeof plan); }
    plan_guard(std::vector<int> N, std::vector<int> N_oversampled, int N_total, int M_total, int m, unsigned flags)
        : plan_guard() {
        kivn_init_guru(&plan, static_cast<int>(N.size()), N_total, M_total, N.data(), N_oversampled.data(), m, flags);
    }
    ~plan_guard() { kivn_finalize(&plan); }
};

// Seeded random nodes in [-0.5, 0.5)^d on both sides and data in [-1, 1).
void fill_random(kivn_plan &plan, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> coordinate(-0.5, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < plan.d * plan.M_total; ++i) plan.x[i] = coordinate(random);
    for (int64_t i = 0; i < plan.d * plan.N_total; ++i) plan.v[i] = coordinate(random);
    for (int64_t k = 0; k < plan.N_total; ++k) plan.f_hat[k][0] = value(random), plan.f_hat[k][1] = value(random);
    for (int64_t j = 0; j < plan.M_total; ++j) plan.f[j][0] = value(random), plan.f[j][1] = value(random);
}

std::vector<cplx> copy_of(const kivf_complex *values, int64_t count) {
    std::vector<cplx> copy(count);
    if (count > 0) std::memcpy(static_cast<void *>(copy.data()), values, sizeof(kivf_complex) * count);
    return copy;
}

void restore(kivf_complex *values, const std::vector<cplx> &copy) {
    if (!copy.empty()) std::memcpy(values, copy.data(), sizeof(kivf_complex) * copy.size());
}

double relative_l2(const std::vector<cplx> &exact, const std::vector<cplx> &approx) {
    double difference = 0, norm = 0;
    for (size_t i = 0; i < exact.size(); ++i) difference += std::norm(exact[i] - approx[i]), norm += std::norm(exact[i]);
    return std::sqrt(difference / norm);
}

// exp(sign 2 pi i sum_t x_t v_t N_t) in long double.
complex_l character(const kivn_plan &plan, int64_t j, int64_t k, int sign) {
    long double phase = 0;
    for (int t = 0; t < plan.d; ++t)
        phase += static_cast<long double>(plan.x[j * plan.d + t]) * plan.v[k * plan.d + t] * plan.N[t];
    return std::polar(1.0L, sign * two_pi_l * phase);
}

// The Kaiser-Bessel window at y grid steps, in long double.
long double window_l(long double y, int m, long double b) {
    const long double r2 = static_cast<long double>(m) * m - y * y;
    if (r2 > 0) return std::sinh(b * std::sqrt(r2)) / (3.14159265358979323846264338327950288L * std::sqrt(r2));
    if (r2 < 0) return std::sin(b * std::sqrt(-r2)) / (3.14159265358979323846264338327950288L * std::sqrt(-r2));
    return b / 3.14159265358979323846264338327950288L;
}

// Fast and exact, both directions: the two relative l2 errors.  x and v must
// come out of the fast transforms bit for bit as they went in.
std::pair<double, double> fast_against_direct(kivn_plan &plan) {
    const std::vector<double> x(plan.x, plan.x + plan.d * plan.M_total), v(plan.v, plan.v + plan.d * plan.N_total);
    const auto coefficients = copy_of(plan.f_hat, plan.N_total);
    const auto samples = copy_of(plan.f, plan.M_total);
    kivn_trafo_direct(&plan);
    const auto exact_f = copy_of(plan.f, plan.M_total);
    kivn_trafo(&plan);
    const double trafo_error = relative_l2(exact_f, copy_of(plan.f, plan.M_total));
    EXPECT_EQ(copy_of(plan.f_hat, plan.N_total), coefficients) << "the transform must not change f_hat";
    restore(plan.f, samples);
    kivn_adjoint_direct(&plan);
    const auto exact_f_hat = copy_of(plan.f_hat, plan.N_total);
    restore(plan.f, samples);
    kivn_adjoint(&plan);
    const double adjoint_error = relative_l2(exact_f_hat, copy_of(plan.f_hat, plan.N_total));
    EXPECT_EQ(std::vector<double>(plan.x, plan.x + plan.d * plan.M_total), x) << "x changed";
    EXPECT_EQ(std::vector<double>(plan.v, plan.v + plan.d * plan.N_total), v) << "v changed";
    return {trafo_error, adjoint_error};
}

// ---------------------------------------------------------------------------
// Plans

TEST(NonequispacedFrequencyPlan, SizesOfTheDefaultAndGuruForms) {
    struct size_case {
        const char *name;
        std::vector<int> N, N_oversampled; // N_oversampled empty: kivn_init
        int m;
        std::vector<int> expected_oversampled, inner_N, inner_n;
    };
    // The default inits round the inner FFT length of the formula up to the
    // next even one with factors up to 7; the guru form keeps the formula's.
    const size_case cases[] = {
        // enlarge = 2, oversampling 1.6, inner FFT length ceil(32 * 1.6) = 52
        // = 4 * 13, rounded to 54.
        {"init_1d N = 10", {10}, {}, 8, {16}, {32}, {54}},
        // ceil(10.5) = 11 made even; 12 + 16 = 28; ceil(28 * 12/7) = 48.
        {"init N = 7", {7}, {}, 8, {12}, {28}, {48}},
        {"init d = 2", {10, 7}, {}, 8, {16, 12}, {32, 28}, {54, 48}},
        // 1536 + 16 = 1552; ceil(1552 * 1.5) = 2328 = 8 * 3 * 97, rounded to
        // 2352 = 2^4 * 3 * 7^2.
        {"init N = 1024", {1024}, {}, 8, {1536}, {1552}, {2352}},
        // 96 + 16 = 112; ceil(112 * 1.5) = 168 = 8 * 3 * 7 is fast already.
        {"init N = 64", {64}, {}, 8, {96}, {112}, {168}},
        {"guru with the sizes of init_1d N = 10", {10}, {16}, 8, {16}, {32}, {52}},
        // N_oversampled = 11 stays odd; 6/11 + 1 times 11 rounds to 17,
        // made even 18; ceil(18 * 2.2) = 40.
        {"guru odd", {9, 5}, {18, 11}, 3, {18, 11}, {24, 18}, {48, 40}},
        // (12/9 + 1) * 9 is 20.999999999999996 in doubles; the grid keeps all
        // 9 + 12 frequencies, made even 22; ceil(22 * 1.5) = 33 made even.
        {"guru odd, product below its integer", {6}, {9}, 6, {9}, {22}, {34}},
    };
    for (const auto &c : cases) {
        plan_guard g;
        const int d = static_cast<int>(c.N.size());
        if (c.N_oversampled.empty() && d == 1 && c.N[0] == 10)
            kivn_init_1d(&g.plan, 10, 4);
        else if (c.N_oversampled.empty())
            kivn_init(&g.plan, d, 6, 4, c.N.data());
        else
            kivn_init_guru(&g.plan, d, 6, 4, c.N.data(), c.N_oversampled.data(), c.m, owned);
        const kivn_plan &p = g.plan;
        EXPECT_EQ(p.m, c.m) << c.name;
        EXPECT_EQ(p.n, p.N_oversampled) << c.name;
        int64_t inner_total = 1;
        for (int t = 0; t < d; ++t) {
            const double sigma = double(c.expected_oversampled[t]) / c.N[t];
            EXPECT_EQ(p.N[t], c.N[t]) << c.name;
            EXPECT_EQ(p.N_oversampled[t], c.expected_oversampled[t]) << c.name << " t = " << t;
            EXPECT_DOUBLE_EQ(p.oversampling_factor[t], sigma) << c.name;
            EXPECT_DOUBLE_EQ(p.enlarge[t], 2.0 * c.m / c.expected_oversampled[t] + 1) << c.name;
            EXPECT_DOUBLE_EQ(p.window_shape[t], pi * (2 - 1 / sigma)) << c.name;
            EXPECT_EQ(p.inner_N[t], c.inner_N[t]) << c.name << " t = " << t;
            EXPECT_EQ(p.inner_plan->N[t], c.inner_N[t]) << c.name;
            EXPECT_EQ(p.inner_plan->n[t], c.inner_n[t]) << c.name << " t = " << t;
            inner_total *= c.inner_N[t];
        }
        EXPECT_EQ(p.inner_N_total, inner_total) << c.name;
        EXPECT_EQ(p.inner_plan->M_total, p.M_total) << c.name;
        EXPECT_EQ(p.inner_plan->m, p.m) << c.name;
        EXPECT_EQ(p.inner_f_hat, p.inner_plan->f_hat) << c.name;
        // The inner plan keeps its own samples (the deconvolved ones).
        EXPECT_NE(p.inner_plan->f, p.f) << c.name;
        EXPECT_EQ(p.apply_trafo != nullptr && p.apply_adjoint != nullptr, true) << c.name;
    }
}

TEST(NonequispacedFrequencyPlan, FlagWordsOfThePlanAndItsInnerPlan) {
    // The inner word is built, never copied: of the plan's own bits only the
    // one window table passes, so ALLOC_V (the inner plan's SORT_NODE_INDICES
    // bit) and stray bits never reach it.  SORT_NODE_INDICES is there because
    // the inner plan's adjoint is blockwise.
    constexpr unsigned inner = PRE_PHI_HUT_INV | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS |
                               ADJOINT_OMP_BLOCKWISE | SORT_NODE_INDICES;
    struct flag_case {
        int d;
        unsigned flags; // 0: kivn_init
        unsigned expected, expected_inner;
    };
    const flag_case cases[] = {
        {1, 0, 0x9d1, inner | PRE_PSI_PER_DIM | OUT_OF_PLACE_FFT},
        {2, 0, 0x9d1, inner | PRE_PSI_PER_DIM},
        {2, owned, owned, inner},
        {1, owned | PRE_LIN_PSI, owned | PRE_LIN_PSI, inner | PRE_LIN_PSI | OUT_OF_PLACE_FFT},
        {2, owned | PRE_LIN_PSI | PRE_PSI_PER_DIM, owned | PRE_LIN_PSI | PRE_PSI_PER_DIM, inner | PRE_PSI_PER_DIM},
        {2, 0xfffff7ffu, 0xfffff7ffu, inner | PRE_PSI_TENSOR},
    };
    for (const auto &c : cases) {
        const int N[2] = {8, 6}, oversampled[2] = {12, 10};
        plan_guard g;
        if (c.flags == 0)
            kivn_init(&g.plan, c.d, 5, 3, N);
        else
            kivn_init_guru(&g.plan, c.d, 5, 3, N, oversampled, 2, c.flags);
        EXPECT_EQ(g.plan.flags, c.expected) << std::hex << c.flags;
        EXPECT_EQ(g.plan.inner_plan->flags, c.expected_inner) << std::hex << c.flags;
        // K and the table exist only for the interpolation strategy.
        const bool lin = (c.expected & (PRE_LIN_PSI | PRE_PSI_PER_DIM | PRE_PSI_TENSOR)) == PRE_LIN_PSI;
        EXPECT_EQ(g.plan.K, lin ? (g.plan.m + 1) * 1024 : 0) << std::hex << c.flags;
    }
}

TEST(NonequispacedFrequencyPlan, OwnershipAcrossTheLifeCycle) {
    // Every flag combination releases what it made and nothing else, whether
    // or not a precomputation or transform ran, nothing is allocated inside a
    // parallel region, and a second finalize (the guard's, after the test's
    // own) finds nothing left to release.
    const unsigned strategies[] = {0, PRE_PSI_PER_DIM, PRE_PSI_TENSOR, PRE_LIN_PSI,
                                   PRE_PSI_PER_DIM | PRE_PSI_TENSOR | PRE_LIN_PSI};
    for (unsigned strategy : strategies)
        for (unsigned phi : {0u, PRE_PHI_HUT_INV})
            for (int stage = 0; stage < 3; ++stage) {
                kivf_test::counting_hooks hooks;
                {
                    plan_guard g({6, 8}, {10, 12}, 7, 5, 2, owned | strategy | phi);
                    fill_random(g.plan, 3);
                    if (stage >= 1) kivn_precompute_one_psi(&g.plan);
                    if (stage >= 1) kivn_precompute_one_psi(&g.plan); // a second run reuses the tables
                    if (stage >= 2) kivn_trafo(&g.plan), kivn_adjoint(&g.plan);
                    kivn_finalize(&g.plan);
                    EXPECT_EQ(hooks.live_blocks(), 0);
                }
                const std::string what = "flags " + std::to_string(strategy | phi) + " stage " + std::to_string(stage);
                EXPECT_EQ(hooks.live_blocks(), 0) << what;
                EXPECT_EQ(hooks.bad_frees(), 0) << what;
                EXPECT_EQ(hooks.allocations_in_parallel(), 0) << what;
            }
    // Arrays of the caller stay the caller's.
    kivf_test::counting_hooks hooks;
    std::vector<double> x(2 * 5), v(2 * 7);
    std::vector<cplx> f(5), f_hat(7);
    {
        plan_guard g({6, 8}, {10, 12}, 7, 5, 2, PRE_PSI_PER_DIM | PRE_PHI_HUT_INV);
        g.plan.x = x.data();
        g.plan.v = v.data();
        g.plan.f = reinterpret_cast<kivf_complex *>(f.data());
        g.plan.f_hat = reinterpret_cast<kivf_complex *>(f_hat.data());
        kivn_trafo(&g.plan);
    }
    EXPECT_EQ(hooks.live_blocks(), 0);
    EXPECT_EQ(hooks.bad_frees(), 0);
}

TEST(NonequispacedFrequencyPlan, CheckReportsTheFirstProblem) {
    plan_guard g({6, 8}, {10, 12}, 3, 2, 2, owned);
    kivn_plan &p = g.plan;
    EXPECT_EQ(kivn_check(&p), nullptr) << "a new plan holds zeros";
    struct check_case {
        const char *name;
        void (*spoil)(kivn_plan &);
        const char *message;
    };
    const check_case cases[] = {
        {"f null", [](kivn_plan &q) { q.f = nullptr, q.x = nullptr; }, "Member f not initialized."},
        {"x null", [](kivn_plan &q) { q.x = nullptr, q.f_hat = nullptr; }, "Member x not initialized."},
        {"f_hat null", [](kivn_plan &q) { q.f_hat = nullptr, q.v = nullptr; }, "Member f_hat not initialized."},
        {"v null", [](kivn_plan &q) { q.v = nullptr, q.x[0] = 0.5; }, "Member v not initialized."},
        {"x at 0.5", [](kivn_plan &q) { q.x[3] = 0.5, q.v[0] = 0.7; }, "ths->x out of range [-0.5,0.5)"},
        {"x NaN", [](kivn_plan &q) { q.x[1] = std::nan(""); }, "ths->x out of range [-0.5,0.5)"},
        {"x below", [](kivn_plan &q) { q.x[2] = -0.5000001; }, "ths->x out of range [-0.5,0.5)"},
        {"v infinite", [](kivn_plan &q) { q.v[5] = -INFINITY; }, "ths->v out of range [-0.5,0.5)"},
        {"v at 0.5", [](kivn_plan &q) { q.v[0] = 0.5, q.oversampling_factor[1] = 1.0; }, "ths->v out of range [-0.5,0.5)"},
        {"oversampling", [](kivn_plan &q) { q.oversampling_factor[1] = 1.0; }, "Oversampling factor too small"},
        {"oversampling NaN", [](kivn_plan &q) { q.oversampling_factor[0] = std::nan(""); }, "Oversampling factor too small"},
    };
    for (const auto &c : cases) {
        kivn_plan spoiled = p;
        std::vector<double> x(p.x, p.x + 4), v(p.v, p.v + 6), factors(p.oversampling_factor, p.oversampling_factor + 2);
        spoiled.x = x.data(), spoiled.v = v.data(), spoiled.oversampling_factor = factors.data();
        c.spoil(spoiled);
        const char *message = kivn_check(&spoiled);
        ASSERT_NE(message, nullptr) << c.name;
        EXPECT_STREQ(message, c.message) << c.name;
    }
    // -0.5 belongs to the domain.
    p.x[0] = p.v[0] = -0.5;
    EXPECT_EQ(kivn_check(&p), nullptr);
}

// ---------------------------------------------------------------------------
// Window over the frequency nodes

// One frequency node with coefficient 1: after the trafo the inner grid holds
// exactly its window, at the grid frequencies the window rule gives.
TEST(NonequispacedFrequencyWindow, BoundsAndWeightsOfOneNode) {
    constexpr int m = 3, No = 16;
    struct bound_case {
        double c;  // v * N_oversampled
        int first; // lowest grid frequency of the window
    };
    const bound_case cases[] = {
        {0.0, -m}, {-3.0, -4 - m}, {-2.5, -3 - m}, {2.5, 2 - m}, {3.0, 3 - m}, {-0.25, -1 - m},
        // At the ends of the domain the window wraps around the inner grid of
        // 16 + 6 = 22 frequencies -11 .. 10.
        {-8.0, -9 - m}, {7.75, 7 - m},
    };
    const unsigned strategies[] = {0, PRE_PSI_PER_DIM, PRE_PSI_TENSOR, PRE_LIN_PSI};
    for (const auto &c : cases)
        for (unsigned strategy : strategies) {
            plan_guard g({10}, {No}, 1, 1, m, owned | strategy);
            kivn_plan &p = g.plan;
            p.v[0] = c.c / No;
            p.f_hat[0][0] = 1.0;
            kivn_trafo(&p);
            const int inner = p.inner_N[0];
            ASSERT_EQ(inner, 22);
            std::vector<double> expected(inner, 0.0);
            for (int i = 0; i < 2 * m + 2; ++i) {
                const int l = c.first + i;
                const int position = ((l + inner / 2) % inner + inner) % inner;
                expected[position] += static_cast<double>(window_l(c.c - l, m, p.window_shape[0]));
            }
            // Interpolation with steps of 1/1024 grid steps: a relative error
            // of about b^2 h^2 / 8 ~ 2e-6 of the window's peak.
            const double bound = strategy == PRE_LIN_PSI ? 1e-5 : 1e-13;
            const double peak = *std::max_element(expected.begin(), expected.end());
            for (int q = 0; q < inner; ++q) {
                EXPECT_NEAR(p.inner_f_hat[q][0], expected[q], bound * peak)
                    << "c = " << c.c << " strategy " << strategy << " position " << q;
                EXPECT_EQ(p.inner_f_hat[q][1], 0.0);
            }
        }
}

TEST(NonequispacedFrequencyWindow, InterpolatedWeightAtTheWindowEnd) {
    // c integer: the window's last point lies m+1 steps away, where the
    // interpolation position is K; its weight is the table's last sample.
    constexpr int m = 4;
    plan_guard g({8}, {16}, 1, 1, m, owned | PRE_LIN_PSI);
    kivn_plan &p = g.plan;
    p.v[0] = 0.0;
    p.f_hat[0][0] = 1.0;
    kivn_trafo(&p);
    const double end_sample = p.psi[p.K];
    EXPECT_EQ(end_sample, static_cast<double>(window_l(m + 1, m, p.window_shape[0])));
    // Grid frequency m+1 sits at position m+1 + inner_N/2.
    EXPECT_EQ(p.inner_f_hat[m + 1 + p.inner_N[0] / 2][0], end_sample);
}

TEST(NonequispacedFrequencyWindow, TablesOfThePrecomputation) {
    // Two dimensions, m = 2: per-dimension rows and tensor products with
    // their inner-grid indices, for nodes on both sides and at the edges.
    constexpr int m = 2;
    const std::vector<double> v = {0.0, -0.5, -3.0 / 16, 0.4, -2.5 / 16, 0.25, 0.49, -0.01};
    const int N_total = static_cast<int>(v.size()) / 2;
    plan_guard rows({10, 8}, {16, 12}, N_total, 1, m, owned | PRE_PSI_PER_DIM);
    plan_guard tensor({10, 8}, {16, 12}, N_total, 1, m, owned | PRE_PSI_TENSOR);
    for (plan_guard *g : {&rows, &tensor}) {
        std::copy(v.begin(), v.end(), g->plan.v);
        kivn_precompute_one_psi(&g->plan);
    }
    const int width = 2 * m + 2, L = width * width;
    const int *inner = rows.plan.inner_N;
    // The per-dimension rows are stored in the order the window step visits
    // the nodes (v_order).
    auto row_position = [&](int k) {
        for (int p = 0; p < N_total; ++p)
            if (rows.plan.v_order[p].node_index == k) return p;
        return -1;
    };
    for (int k = 0; k < N_total; ++k) {
        const int p = row_position(k);
        ASSERT_GE(p, 0) << "node " << k << " missing from the order";
        int first[2];
        long double weight[2][width];
        int position[2][width];
        for (int t = 0; t < 2; ++t) {
            const double c = v[2 * k + t] * rows.plan.N_oversampled[t];
            first[t] = static_cast<int>(c) - m - (c < 0 ? 1 : 0);
            for (int i = 0; i < width; ++i) {
                weight[t][i] = window_l(c - (first[t] + i), m, rows.plan.window_shape[t]);
                position[t][i] = ((first[t] + i + inner[t] / 2) % inner[t] + inner[t]) % inner[t];
                EXPECT_NEAR(rows.plan.psi[(p * 2 + t) * width + i], weight[t][i], 1e-14 * std::fabs(weight[t][i]))
                    << "node " << k << " t " << t << " i " << i;
            }
        }
        EXPECT_EQ(tensor.plan.psi_count[k], L);
        for (int e = 0; e < L; ++e) {
            const int i0 = e / width, i1 = e % width;
            const long double product = weight[0][i0] * weight[1][i1];
            EXPECT_NEAR(tensor.plan.psi[k * L + e], product, 1e-14 * std::fabs(product)) << k << " " << e;
            EXPECT_EQ(tensor.plan.psi_grid_index[k * L + e], int64_t{position[0][i0]} * inner[1] + position[1][i1])
                << k << " " << e;
        }
    }
}

// ---------------------------------------------------------------------------
// Exact sums

TEST(NonequispacedFrequencyDirect, AgainstLongDoubleSums) {
    struct shape_case {
        std::vector<int> N;
        int N_total, M_total;
    };
    const shape_case shapes[] = {{{12}, 9, 11}, {{10, 7}, 13, 6}, {{6, 5, 8}, 7, 10}, {{4, 6, 2, 3}, 5, 4}};
    for (const auto &s : shapes) {
        std::vector<int> oversampled;
        for (int N : s.N) oversampled.push_back(2 * N);
        plan_guard g(s.N, oversampled, s.N_total, s.M_total, 1, owned);
        kivn_plan &p = g.plan;
        fill_random(p, 11);
        // A frequency outside the domain: the exact sums take any node.
        p.v[0] = 2.75;
        const auto coefficients = copy_of(p.f_hat, p.N_total), samples = copy_of(p.f, p.M_total);
        kivn_trafo_direct(&p);
        const auto transformed = copy_of(p.f, p.M_total);
        restore(p.f, samples);
        kivn_adjoint_direct(&p);
        const auto relative = [](complex_l exact, cplx got) {
            return static_cast<double>(std::abs(exact - complex_l(got)) / std::abs(exact));
        };
        double worst = 0;
        for (int64_t j = 0; j < p.M_total; ++j) {
            complex_l sum = 0;
            for (int64_t k = 0; k < p.N_total; ++k) sum += complex_l(coefficients[k]) * character(p, j, k, -1);
            worst = std::max(worst, relative(sum, transformed[j]));
        }
        for (int64_t k = 0; k < p.N_total; ++k) {
            complex_l sum = 0;
            for (int64_t j = 0; j < p.M_total; ++j) sum += complex_l(samples[j]) * character(p, j, k, +1);
            worst = std::max(worst, relative(sum, cplx(p.f_hat[k][0], p.f_hat[k][1])));
        }
        // Phases up to 2 pi * 0.25 * N * d turns: a few units of 1e-15.
        EXPECT_LT(worst, 1e-13) << "d = " << s.N.size();
    }
}

TEST(NonequispacedFrequencyDirect, EmptySetsOnlyZeroTheOutput) {
    for (auto sizes : {std::pair<int, int>{0, 4}, std::pair<int, int>{4, 0}}) {
        plan_guard g({8}, {12}, sizes.first, sizes.second, 2, owned);
        for (int64_t j = 0; j < g.plan.M_total; ++j) g.plan.f[j][0] = 7;
        for (int64_t k = 0; k < g.plan.N_total; ++k) g.plan.f_hat[k][1] = 7;
        kivn_trafo_direct(&g.plan);
        for (int64_t j = 0; j < g.plan.M_total; ++j) EXPECT_EQ(g.plan.f[j][0], 0.0);
        for (int64_t k = 0; k < g.plan.N_total; ++k) g.plan.f_hat[k][1] = 7;
        kivn_adjoint_direct(&g.plan);
        for (int64_t k = 0; k < g.plan.N_total; ++k) EXPECT_EQ(g.plan.f_hat[k][1], 0.0);
    }
}

// ---------------------------------------------------------------------------
// Fast sums

struct strategy_case {
    const char *name;
    unsigned flags;
};

const strategy_case strategies[] = {
    {"per-dimension", PRE_PSI_PER_DIM},
    {"tensor", PRE_PSI_TENSOR},
    {"interpolated", PRE_LIN_PSI},
    {"none", 0},
};

struct shape_case {
    std::vector<int> N, N_oversampled;
    int N_total, M_total;
};

// Oversampling factors from 1.5 to 2.
const shape_case shapes[] = {
    {{64}, {96}, 300, 250},
    {{24, 16}, {36, 32}, 200, 180},
    {{10, 12, 8}, {16, 18, 16}, 120, 100},
};

TEST(NonequispacedFrequencyFast, EveryStrategyAndDimension) {
    for (const auto &shape : shapes)
        for (const auto &strategy : strategies)
            for (unsigned phi : {0u, PRE_PHI_HUT_INV}) {
                // The inner plan's interpolation table has (m+2) 2^24 samples per
                // dimension from m = 8 on; m = 5 keeps it below 2^20.
                const int m = strategy.flags == PRE_LIN_PSI ? 5 : 8;
                plan_guard g(shape.N, shape.N_oversampled, shape.N_total, shape.M_total, m,
                             owned | strategy.flags | phi);
                fill_random(g.plan, 21);
                kivn_precompute_one_psi(&g.plan);
                const auto [trafo_error, adjoint_error] = fast_against_direct(g.plan);
                // sigma = 1.5 at m = 8: the window error e^{-2 pi m sqrt(1 -
                // 1/sigma)} is 3e-13 (measured 2.2e-13 to 2.9e-13), the bound
                // leaves a margin of 20.  The interpolation table's steps of
                // 1/1024 grid steps limit that strategy to a few 1e-7 (the
                // window error at m = 5 is 1e-8).
                const double bound = strategy.flags == PRE_LIN_PSI ? 1e-6 : 5e-12;
                const std::string what =
                    std::string(strategy.name) + (phi ? " tabulated" : "") + " d = " + std::to_string(shape.N.size());
                EXPECT_LT(trafo_error, bound) << what;
                EXPECT_LT(adjoint_error, bound) << what;
            }
}

TEST(NonequispacedFrequencyFast, ErrorFallsWithTheCutOff) {
    // Two dimensions with oversampling 1.5 and 2.  The error follows the
    // window's decay at the smaller factor, e^{-2 pi m sqrt(1 - 1/1.5)}
    // (7e-4, 5e-7, 4e-10, 3e-13 at m = 2 .. 8, measured within a factor 2 of
    // it), until the rounding of sums over windows of values up to e^{b m}
    // stops it near 1e-13.
    double previous = 1;
    for (int m : {2, 4, 6, 8, 10}) {
        plan_guard g({20, 16}, {30, 32}, 150, 130, m, owned | PRE_PSI_PER_DIM | PRE_PHI_HUT_INV);
        fill_random(g.plan, 5);
        kivn_precompute_one_psi(&g.plan);
        const auto [trafo_error, adjoint_error] = fast_against_direct(g.plan);
        const double window_error = std::exp(-2 * pi * m * std::sqrt(1 - 1 / 1.5));
        EXPECT_LT(trafo_error, 10 * window_error + 1e-12) << "m = " << m;
        EXPECT_LT(adjoint_error, 10 * window_error + 1e-12) << "m = " << m;
        if (m <= 8) {
            EXPECT_LT(trafo_error, previous / 100) << "m = " << m;
        }
        previous = trafo_error;
    }
}

// The error bound of kivf.h: the window's, e^(-2 pi m sqrt(1 - 1/sigma)) at
// the smallest oversampling factor, plus the rounding of the spread and the
// inner transform amplified by the deconvolution, 2^-46 e^G with G = sum
// over t of m (b_t - sqrt(b_t^2 - (pi/sigma_t)^2)), reached at nodes near
// the corners.  The bound once named the window's term alone: at small
// oversampling the error grew with m past it (1.2e-6 where it promised
// 3e-17, 2.6e-3 at m = 48).  Each case stays below 4 times the bound (the
// worst of a scan over sigma 1.06 .. 3, d <= 3, m <= 48 was 0.96) and,
// where rounding dominates at the corners, reaches 1e-4 of it (the growth
// with m is real; one dimension comes within a factor 20 of the bound,
// several within 1e3).
TEST(NonequispacedFrequencyFast, ErrorBoundOfTheWindowAndTheAmplifiedRounding) {
    struct bound_case {
        std::vector<int> N, N_oversampled;
        int m;
    };
    const bound_case cases[] = {
        {{8, 6}, {12, 10}, 8},   {{8, 6}, {12, 10}, 32}, {{8, 6}, {12, 10}, 48}, {{6, 8}, {7, 10}, 16},
        {{16}, {18}, 24},        {{16}, {18}, 32},       {{16, 12}, {32, 24}, 48}, {{10, 8, 6}, {15, 12, 9}, 16},
    };
    for (const auto &c : cases)
        for (bool corners : {false, true}) {
            const int d = static_cast<int>(c.N.size());
            plan_guard g(c.N, c.N_oversampled, 40, 50, c.m, owned | PRE_PSI_PER_DIM | PRE_PHI_HUT_INV);
            fill_random(g.plan, 17);
            if (corners)
                for (int64_t i = 0; i < d * g.plan.M_total; ++i) g.plan.x[i] = g.plan.x[i] < 0 ? -0.4999 : 0.4999;
            double window = 0, G = 0;
            for (int t = 0; t < d; ++t) {
                const double sigma = g.plan.oversampling_factor[t], b = g.plan.window_shape[t];
                window = std::max(window, std::exp(-2 * pi * c.m * std::sqrt(1 - 1 / sigma)));
                G += c.m * (b - std::sqrt(b * b - (pi / sigma) * (pi / sigma)));
            }
            const double rounding = 0x1p-46 * std::exp(G), bound = window + rounding;
            const auto [trafo_error, adjoint_error] = fast_against_direct(g.plan);
            std::string what = "m = " + std::to_string(c.m) + (corners ? ", corners" : "") + ", N_oversampled";
            for (int v : c.N_oversampled) what += " " + std::to_string(v);
            EXPECT_LT(trafo_error, 4 * bound) << what;
            EXPECT_LT(adjoint_error, 4 * bound) << what;
            if (corners && rounding > 100 * window) {
                EXPECT_GT(trafo_error, bound / 1e4) << what;
            }
        }
}

// The window term of kivf.h at the corners of both domains: every value's
// error within about 4 W times the sum of the input's magnitudes, W = sum
// over t of 1 / I0(2 pi m sqrt(1 - 1/sigma_t)), the reciprocal of the
// window's coefficient at the domain's edge (the largest of a scan over N
// <= 16, N_oversampled up to 2N+2 and m <= 12 was 4.3 W, hence 5 W here).
// Odd N_oversampled once lost the inner grid's last frequency where
// (2m/N_oversampled + 1) N_oversampled rounds below N_oversampled + 2m (9
// with m = 3 or 6, 11 with 7, 13 with 7), and windows near v = 1/2 wrapped
// inner points onto the grid's other end: 1e-5 where W is 4e-9.  In one
// dimension the corners reach W within a factor 20, so the test sees them.
TEST(NonequispacedFrequencyFast, WindowErrorAtTheCornersOfBothDomains) {
    struct corner_case {
        std::vector<int> N, N_oversampled;
    };
    const corner_case cases[] = {
        {{6}, {9}},   {{6}, {10}},       {{8}, {11}},          {{12}, {13}},
        {{4}, {7}},   {{6, 4}, {9, 6}},  {{2, 6, 12, 4}, {3, 9, 18, 6}},
    };
    const double edges[] = {-0.5, -0.4999, 0.4999, std::nextafter(0.5, 0.0)};
    for (const auto &c : cases)
        for (int m = 4; m <= 8; ++m)
            for (const auto &strategy : strategies) {
                const int d = static_cast<int>(c.N.size());
                // Four dimensions run once, at the plug-in's m = 6; the
                // interpolation table of the inner plan is 2^24 (m+2)
                // samples a dimension from m = 8 on.
                if ((d == 4 && m != 6) || (strategy.flags == PRE_LIN_PSI && m > 6)) continue;
                int64_t count = 1;
                for (int t = 0; t < d; ++t) count *= 4;
                plan_guard g(c.N, c.N_oversampled, static_cast<int>(count), static_cast<int>(count), m,
                             owned | strategy.flags | PRE_PHI_HUT_INV);
                fill_random(g.plan, 29);
                // Every combination of edge values, in x and in v.
                for (int64_t i = 0; i < count; ++i)
                    for (int64_t t = 0, rest = i; t < d; ++t, rest /= 4) {
                        g.plan.x[i * d + t] = edges[rest % 4];
                        g.plan.v[i * d + t] = edges[(rest + 1) % 4];
                    }
                double W = 0, G = 0;
                for (int t = 0; t < d; ++t) {
                    const double sigma = g.plan.oversampling_factor[t], b = g.plan.window_shape[t];
                    W += 1 / kivf_bessel_i0(2 * pi * m * std::sqrt(1 - 1 / sigma));
                    G += m * (b - std::sqrt(b * b - (pi / sigma) * (pi / sigma)));
                }
                // The interpolation table's steps of 1/1024 grid steps add their
                // own few 1e-7 (measured 4e-8 at m = 6).
                const double table = strategy.flags == PRE_LIN_PSI ? 1e-6 : 0;
                const double bound = 5 * (W + 0x1p-46 * std::exp(G)) + table;
                const auto coefficients = copy_of(g.plan.f_hat, g.plan.N_total);
                const auto samples = copy_of(g.plan.f, g.plan.M_total);
                double coefficient_sum = 0, sample_sum = 0, trafo_error = 0, adjoint_error = 0;
                for (const auto &value : coefficients) coefficient_sum += std::abs(value);
                for (const auto &value : samples) sample_sum += std::abs(value);
                kivn_trafo(&g.plan);
                for (int64_t j = 0; j < g.plan.M_total; ++j) {
                    complex_l exact = 0;
                    for (int64_t k = 0; k < g.plan.N_total; ++k)
                        exact += complex_l(coefficients[k]) * character(g.plan, j, k, -1);
                    const complex_l fast(g.plan.f[j][0], g.plan.f[j][1]);
                    trafo_error = std::max(trafo_error, static_cast<double>(std::abs(fast - exact)) / coefficient_sum);
                }
                restore(g.plan.f, samples);
                kivn_adjoint(&g.plan);
                for (int64_t k = 0; k < g.plan.N_total; ++k) {
                    complex_l exact = 0;
                    for (int64_t j = 0; j < g.plan.M_total; ++j)
                        exact += complex_l(samples[j]) * character(g.plan, j, k, +1);
                    const complex_l fast(g.plan.f_hat[k][0], g.plan.f_hat[k][1]);
                    adjoint_error = std::max(adjoint_error, static_cast<double>(std::abs(fast - exact)) / sample_sum);
                }
                std::string what = std::string(strategy.name) + ", m = " + std::to_string(m) + ", N_oversampled";
                for (int n : c.N_oversampled) what += " " + std::to_string(n);
                EXPECT_LT(trafo_error, bound) << what;
                EXPECT_LT(adjoint_error, bound) << what;
                // With four nodes a side the random data leave one node's
                // error near its worst; over more dimensions their errors
                // partly cancel in each sum.
                if (table == 0 && d == 1) {
                    EXPECT_GT(std::max(trafo_error, adjoint_error), W / 20) << what;
                }
            }
}

TEST(NonequispacedFrequencyFast, AdjointIdentity) {
    // <A u, w> = <u, A^H w> for the fast operators themselves: both sides are
    // the same sum up to the rounding of the FFT and the window steps.
    for (const auto &shape : shapes)
        for (const auto &strategy : strategies) {
            const int m = strategy.flags == PRE_LIN_PSI ? 5 : 6;
            plan_guard g(shape.N, shape.N_oversampled, 4 * shape.N_total, 4 * shape.M_total, m,
                         owned | strategy.flags | PRE_PHI_HUT_INV);
            fill_random(g.plan, 8);
            kivn_precompute_one_psi(&g.plan);
            const auto u = copy_of(g.plan.f_hat, g.plan.N_total), w = copy_of(g.plan.f, g.plan.M_total);
            kivn_trafo(&g.plan);
            const auto Au = copy_of(g.plan.f, g.plan.M_total);
            restore(g.plan.f, w);
            kivn_adjoint(&g.plan);
            const auto AHw = copy_of(g.plan.f_hat, g.plan.N_total);
            cplx left = 0, right = 0;
            double scale = 0;
            for (size_t j = 0; j < w.size(); ++j) left += Au[j] * std::conj(w[j]), scale += std::abs(Au[j] * w[j]);
            for (size_t k = 0; k < u.size(); ++k) right += u[k] * std::conj(AHw[k]);
            EXPECT_LT(std::abs(left - right) / scale, 1e-12) << strategy.name << " d = " << shape.N.size();
        }
}

TEST(NonequispacedFrequencyFast, SpreadIsReproducibleForAnyTeam) {
    // The spread adds blockwise: every grid point is summed by one thread in
    // window-start order, so a team gives the same bits on every run, and
    // teams of other sizes the same sums up to their order.
    for (const auto &shape : shapes)
        for (const auto &strategy : strategies) {
            const int m = strategy.flags == PRE_LIN_PSI ? 5 : 6;
            plan_guard g(shape.N, shape.N_oversampled, shape.N_total, shape.M_total, m, owned | strategy.flags);
            fill_random(g.plan, 12);
            kivn_precompute_one_psi(&g.plan);
            kivn_trafo(&g.plan);
            const auto reference = copy_of(g.plan.f, g.plan.M_total);
            const int before = omp_get_max_threads();
            for (int threads : {1, 3}) {
                omp_set_num_threads(threads);
                kivn_trafo(&g.plan);
                const auto first = copy_of(g.plan.f, g.plan.M_total);
                kivn_trafo(&g.plan);
                EXPECT_EQ(copy_of(g.plan.f, g.plan.M_total), first) << strategy.name << " T = " << threads;
                EXPECT_LT(relative_l2(reference, first), 1e-14) << strategy.name << " T = " << threads;
            }
            omp_set_num_threads(before);
        }
}

TEST(NonequispacedFrequencyFast, TransformsLeaveTheirInputAsItWas) {
    // The adjoint deconvolves its samples into the inner plan's own f: the
    // caller's f stays as it was (it was scaled by factors down to 1e-23,
    // and a second adjoint of the same f gave garbage), and the inner plan
    // holds the samples times the deconvolution factors.
    for (const auto &strategy : strategies)
        for (unsigned phi : {0u, PRE_PHI_HUT_INV})
            for (const auto &shape : {shape_case{{12}, {20}, 9, 7}, shape_case{{8, 6}, {12, 10}, 11, 9}}) {
                const std::string what = std::string(strategy.name) + (phi ? ", tabulated" : "") + ", d = " +
                                         std::to_string(shape.N.size());
                plan_guard g(shape.N, shape.N_oversampled, shape.N_total, shape.M_total, 4,
                             owned | strategy.flags | phi);
                fill_random(g.plan, 2);
                const auto samples = copy_of(g.plan.f, g.plan.M_total);
                const auto coefficients = copy_of(g.plan.f_hat, g.plan.N_total);
                kivn_trafo(&g.plan);
                EXPECT_EQ(copy_of(g.plan.f_hat, g.plan.N_total), coefficients) << what;
                restore(g.plan.f, samples);
                kivn_adjoint(&g.plan);
                EXPECT_EQ(copy_of(g.plan.f, g.plan.M_total), samples) << what;
                const auto first = copy_of(g.plan.f_hat, g.plan.N_total);
                kivn_adjoint(&g.plan);
                EXPECT_EQ(copy_of(g.plan.f_hat, g.plan.N_total), first) << what << ": a second adjoint";
                for (int64_t j = 0; j < g.plan.M_total; ++j) {
                    double h = 1;
                    for (int t = 0; t < g.plan.d; ++t) {
                        const double b = g.plan.window_shape[t],
                                     w = 2 * pi * g.plan.x[j * g.plan.d + t] * g.plan.N[t] / g.plan.N_oversampled[t];
                        h /= std::cyl_bessel_i(0.0, 4 * std::sqrt(b * b - w * w));
                    }
                    const double bound = 1e-14 * std::abs(samples[j]) * h;
                    EXPECT_NEAR(g.plan.inner_plan->f[j][0], samples[j].real() * h, bound) << what << ", j = " << j;
                    EXPECT_NEAR(g.plan.inner_plan->f[j][1], samples[j].imag() * h, bound) << what << ", j = " << j;
                }
            }
}

TEST(NonequispacedFrequencyFast, TransformsBeforeAnyPrecomputation) {
    // A transform finds the tables its flags ask for unfilled and fills them
    // itself: the result is that of a plan precomputed first.
    for (const auto &strategy : strategies) {
        const unsigned flags = owned | strategy.flags | PRE_PHI_HUT_INV;
        const int m = strategy.flags == PRE_LIN_PSI ? 5 : 6;
        plan_guard fresh({16, 12}, {24, 20}, 40, 30, m, flags), prepared({16, 12}, {24, 20}, 40, 30, m, flags);
        fill_random(fresh.plan, 4);
        fill_random(prepared.plan, 4);
        kivn_precompute_one_psi(&prepared.plan);
        kivn_trafo(&fresh.plan);
        kivn_trafo(&prepared.plan);
        EXPECT_EQ(copy_of(fresh.plan.f, 30), copy_of(prepared.plan.f, 30)) << strategy.name;
        EXPECT_EQ(fresh.plan.precomputed, prepared.plan.precomputed) << strategy.name;
        plan_guard adjoint_first({16, 12}, {24, 20}, 40, 30, m, flags);
        fill_random(adjoint_first.plan, 4);
        fill_random(prepared.plan, 4);
        kivn_adjoint(&adjoint_first.plan);
        kivn_adjoint(&prepared.plan);
        EXPECT_EQ(copy_of(adjoint_first.plan.f_hat, 40), copy_of(prepared.plan.f_hat, 40)) << strategy.name;
    }
}

TEST(NonequispacedFrequencyFast, NodesOutsideTheDomainStayOnTheGrid) {
    // Frequencies or nodes far outside [-0.5, 0.5), infinite or NaN give
    // meaningless windows but never a grid position off a grid (the
    // sanitizer build checks every access).  The outputs of the direction in
    // which a bad node is an output node do not depend on it: bad frequencies
    // spoil only their own coefficients of the adjoint, bad nodes only their
    // own samples of the transform.
    const double bad[] = {-0.9, 3.7, 1e300, -INFINITY, std::nan("")};
    for (const bool frequencies : {true, false})
        for (const auto &strategy : strategies) {
            plan_guard g({16, 12}, {24, 20}, 30, 25, 4, owned | strategy.flags | PRE_PHI_HUT_INV);
            fill_random(g.plan, 9);
            kivn_plan &p = g.plan;
            double *nodes = frequencies ? p.v : p.x;
            for (int i = 0; i < 5; ++i) nodes[2 * (3 * i + 1) + i % 2] = bad[i];
            EXPECT_STREQ(kivn_check(&p), frequencies ? "ths->v out of range [-0.5,0.5)" : "ths->x out of range [-0.5,0.5)");
            const auto samples = copy_of(p.f, p.M_total);
            kivn_precompute_one_psi(&p);
            kivn_trafo(&p);
            const auto fast_f = copy_of(p.f, p.M_total);
            kivn_trafo_direct(&p);
            const auto exact_f = copy_of(p.f, p.M_total);
            restore(p.f, samples);
            kivn_adjoint(&p);
            const auto fast_f_hat = copy_of(p.f_hat, p.N_total);
            restore(p.f, samples);
            kivn_adjoint_direct(&p);
            const auto exact_f_hat = copy_of(p.f_hat, p.N_total);
            const auto &fast = frequencies ? fast_f_hat : fast_f;
            const auto &exact = frequencies ? exact_f_hat : exact_f;
            for (size_t i = 0; i < fast.size(); ++i) {
                if (i % 3 == 1 && i < 15) continue;
                // m = 4 at oversampling 1.5: window error about 5e-7.
                EXPECT_LT(std::abs(fast[i] - exact[i]), 1e-5 * std::abs(exact[i]) + 1e-6)
                    << strategy.name << (frequencies ? " f_hat " : " f ") << i;
            }
        }
}

TEST(NonequispacedFrequencyFast, PlansOfOneShapeOnSeveralThreadsAtOnce) {
    // A plan's first fast transform makes its inner plan's FFTW plans, so
    // plans of one shape, each on its own thread, plan at the same time: the
    // planner's shared state must not mix them up.  Every thread's team has
    // two threads, so each result is the calling thread's bit for bit.
    const int N[2] = {16, 16};
    auto run = [&N](std::vector<cplx> &samples, std::vector<cplx> &coefficients) {
        omp_set_num_threads(2);
        plan_guard g;
        kivn_init(&g.plan, 2, 40, 30, N);
        fill_random(g.plan, 5);
        kivn_trafo(&g.plan);
        samples = copy_of(g.plan.f, g.plan.M_total);
        kivn_adjoint(&g.plan);
        coefficients = copy_of(g.plan.f_hat, g.plan.N_total);
    };
    std::vector<cplx> samples, coefficients;
    run(samples, coefficients);
    constexpr int threads = 4;
    std::vector<std::vector<cplx>> their_samples(threads), their_coefficients(threads);
    std::vector<std::thread> team;
    for (int i = 0; i < threads; ++i)
        team.emplace_back([&, i] { run(their_samples[i], their_coefficients[i]); });
    for (auto &thread : team) thread.join();
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(their_samples[i], samples) << "thread " << i;
        EXPECT_EQ(their_coefficients[i], coefficients) << "thread " << i;
    }
}

TEST(NonequispacedFrequencyFast, HeaderOperationsAreTheTransforms) {
    // The solver drives the plan through apply_trafo and apply_adjoint.
    plan_guard a({10, 8}, {16, 12}, 20, 15, 4, owned | PRE_PSI_PER_DIM), b({10, 8}, {16, 12}, 20, 15, 4,
                                                                           owned | PRE_PSI_PER_DIM);
    fill_random(a.plan, 6);
    fill_random(b.plan, 6);
    a.plan.apply_trafo(&a.plan);
    kivn_trafo(&b.plan);
    EXPECT_EQ(copy_of(a.plan.f, 15), copy_of(b.plan.f, 15));
    a.plan.apply_adjoint(&a.plan);
    kivn_adjoint(&b.plan);
    EXPECT_EQ(copy_of(a.plan.f_hat, 20), copy_of(b.plan.f_hat, 20));
}

TEST(NonequispacedFrequencyFast, SizesTheFastPathCannotServeGetTheExactSums) {
    // N = 0 makes every frequency 0 (an infinite oversampling factor); the
    // transform is then the plain sum of the coefficients.
    plan_guard g({0}, {16}, 3, 2, 4, owned | PRE_PSI_PER_DIM | PRE_PHI_HUT_INV);
    fill_random(g.plan, 1);
    kivn_precompute_one_psi(&g.plan);
    kivn_trafo(&g.plan);
    cplx sum = 0;
    for (int k = 0; k < 3; ++k) sum += cplx(g.plan.f_hat[k][0], g.plan.f_hat[k][1]);
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(std::abs(cplx(g.plan.f[j][0], g.plan.f[j][1]) - sum), 0.0, 1e-15);
}

} // namespace
