// Core plans used outside their preconditions, as a careless or hostile caller
// uses them: nodes off the torus, FFTW flags under which FFTW makes no plan,
// grids no larger than the bandwidth, transforms before the precomputation.
// The results there may be meaningless, but no such input may take the
// library outside its buffers or into undefined behaviour (the sanitizer build
// runs these tests); where a sound result exists, it is the one computed.
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivf.h"
#include "window_strategies.hpp"

namespace {

using cplx = std::complex<double>;

constexpr unsigned arrays = ALLOC_X | ALLOC_F | ALLOC_F_HAT | CREATE_FFT_PLANS;
constexpr unsigned default_fftw_flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct shape_case {
    std::vector<int> N;
    std::vector<int> n;
    int M;
};

// One shape per driver: the three special dimensions and the general path.
const shape_case shapes[] = {
    {{16}, {32}, 24}, {{8, 12}, {16, 24}, 20}, {{8, 6, 8}, {16, 12, 16}, 16}, {{6, 4, 6, 4}, {12, 8, 12, 8}, 10}};

std::string dimension_label(const shape_case &s) { return "d = " + std::to_string(s.N.size()); }

// A plan made by kivf_init_guru with seeded nodes in [-0.5, 0.5) and data;
// releases itself.
struct test_plan {
    kivf_plan plan;
    test_plan(const shape_case &s, int m, unsigned flags, unsigned fftw_flags = default_fftw_flags) {
        std::memset(&plan, 0, sizeof plan);
        kivf_init_guru(&plan, static_cast<int>(s.N.size()), s.N.data(), s.M, s.n.data(), m, flags, fftw_flags);
        std::mt19937_64 rng(2024);
        std::uniform_real_distribution<double> node(-0.5, 0.5);
        for (int64_t i = 0; i < plan.d * plan.M_total; ++i) plan.x[i] = node(rng);
        fill_data(2025);
    }
    void fill_data(unsigned seed) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        for (int64_t k = 0; k < plan.N_total; ++k) plan.f_hat[k][0] = value(rng), plan.f_hat[k][1] = value(rng);
        for (int64_t j = 0; j < plan.M_total; ++j) plan.f[j][0] = value(rng), plan.f[j][1] = value(rng);
    }
    test_plan(const test_plan &) = delete;
    test_plan &operator=(const test_plan &) = delete;
    ~test_plan() { kivf_finalize(&plan); }

    std::vector<cplx> f() const { return {as_complex(plan.f), as_complex(plan.f) + plan.M_total}; }
    std::vector<cplx> f_hat() const { return {as_complex(plan.f_hat), as_complex(plan.f_hat) + plan.N_total}; }
    void set_f(const std::vector<cplx> &v) { std::memcpy(plan.f, v.data(), v.size() * sizeof(cplx)); }
    void set_f_hat(const std::vector<cplx> &v) { std::memcpy(plan.f_hat, v.data(), v.size() * sizeof(cplx)); }

private:
    static cplx *as_complex(kivf_complex *p) { return reinterpret_cast<cplx *>(p); }
};

// ||a - b|| / ||b|| over the entries that `use` accepts.
template <class Use>
double relative_error(const std::vector<cplx> &a, const std::vector<cplx> &b, Use use) {
    double difference = 0.0, norm = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        if (use(i)) difference += std::norm(a[i] - b[i]), norm += std::norm(b[i]);
    return std::sqrt(difference / norm);
}

double relative_error(const std::vector<cplx> &a, const std::vector<cplx> &b) {
    return relative_error(a, b, [](size_t) { return true; });
}

// Runs both transforms, fast and direct, from the same inputs.
struct both_ways {
    std::vector<cplx> fast_f, direct_f, fast_f_hat, direct_f_hat;
    explicit both_ways(test_plan &t) {
        const auto coefficients = t.f_hat();
        const auto samples = t.f();
        kivf_trafo_direct(&t.plan);
        direct_f = t.f();
        kivf_trafo(&t.plan);
        fast_f = t.f();
        t.set_f(samples);
        kivf_adjoint_direct(&t.plan);
        direct_f_hat = t.f_hat();
        kivf_adjoint(&t.plan);
        fast_f_hat = t.f_hat();
        t.set_f_hat(coefficients);
    }
};

const auto &strategies = kivf_test::window_strategies;

struct order_case {
    const char *name;
    unsigned flags;
};

const order_case orders[] = {{"index order", 0}, {"sorted", SORT_NODE_INDICES}, {"blockwise", ADJOINT_OMP_BLOCKWISE}};

// m = 2, sigma = 2: window error about 1e-4 per dimension (measured up to
// 1.2e-3 in four dimensions).
constexpr int cut_off = 2;
constexpr double window_bound = 5e-3;

struct bad_node_case {
    const char *name;
    double value;
    // Finite nodes that the grid still resolves keep their periodic place:
    // they act as their image in [-0.5, 0.5).  Other nodes get garbage and
    // leave the samples of every other node as they were.
    bool periodic;
    double image;
};

const bad_node_case bad_nodes[] = {
    {"NaN", nan, false, 0.0},
    {"+inf", inf, false, 0.0},
    {"-inf", -inf, false, 0.0},
    {"0.5", 0.5, true, -0.5},
    {"3.5", 3.5, true, -0.5},
    {"-7.25", -7.25, true, -0.25},
    {"1e300", 1e300, false, 0.0},
    {"-2^62", -0x1p62, false, 0.0},
    {"2^50 + 0.25", 0x1p50 + 0.25, false, 0.0},
};

// The same plan's results with a valid node in place of the bad one are the
// oracle: a sample depends on its own node alone, the adjoint on all nodes.
// Equal up to rounding (the node's position on the grid is formed from the
// coordinate).
constexpr double same_up_to_rounding = 1e-13;

TEST(NodesOutsideTheDomain, StayOnTheGridAndLeaveTheOtherNodesAlone) {
    for (const auto &shape : shapes)
        for (const auto &strategy : strategies)
            for (const auto &order : orders)
                for (const auto &bad : bad_nodes) {
                    const std::string label = dimension_label(shape) + ", " + strategy.name + ", " + order.name +
                                              ", node " + bad.name;
                    test_plan t(shape, cut_off, arrays | PRE_PHI_HUT_INV | strategy.flags | order.flags);
                    // Every coordinate of one node, so that every dimension's
                    // window start meets the value.
                    const int64_t victim = t.plan.M_total / 2;
                    const auto set_victim = [&](double value) {
                        for (int64_t c = 0; c < t.plan.d; ++c) t.plan.x[victim * t.plan.d + c] = value;
                        kivf_precompute_one_psi(&t.plan);
                    };
                    set_victim(bad.image);
                    const both_ways valid(t);
                    set_victim(bad.value);
                    const both_ways result(t);
                    const auto compared = [&](size_t j) { return bad.periodic || static_cast<int64_t>(j) != victim; };
                    EXPECT_LT(relative_error(result.fast_f, valid.fast_f, compared), same_up_to_rounding) << label;
                    if (bad.periodic) {
                        EXPECT_LT(relative_error(result.fast_f_hat, valid.fast_f_hat), same_up_to_rounding) << label;
                    }
                }
}

TEST(NoFftwPlan, TransformsAreTheDirectSumsAndTheCheckSaysSo) {
    // No wisdom, so that FFTW_WISDOM_ONLY finds none for any size.
    fftw_forget_wisdom();
    const struct {
        const char *name;
        unsigned fftw_flags;
    } cases[] = {{"wisdom only", FFTW_ESTIMATE | FFTW_WISDOM_ONLY}, {"every bit", 0xFFFFFFFFu}};
    for (const auto &c : cases)
        for (const auto &shape : shapes)
            for (unsigned placement : {0u, OUT_OF_PLACE_FFT}) {
                const std::string label = std::string(c.name) + ", " + dimension_label(shape);
                test_plan t(shape, cut_off, arrays | PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | placement, c.fftw_flags);
                ASSERT_EQ(t.plan.fft_plan_forward, nullptr) << label << ": FFTW planned after all";
                EXPECT_STREQ(kivf_check(&t.plan), "FFTW could not plan with these fftw_flags.") << label;
                kivf_precompute_one_psi(&t.plan);
                const both_ways result(t);
                EXPECT_EQ(result.fast_f, result.direct_f) << label;
                EXPECT_EQ(result.fast_f_hat, result.direct_f_hat) << label;
            }
}

TEST(GridNoLargerThanTheBandwidth, TransformsAreTheDirectSums) {
    const shape_case cases[] = {
        {{16}, {16}, 12},         {{16}, {8}, 12},           {{16}, {2}, 12},
        {{8, 8}, {16, 8}, 10},    {{8, 8}, {6, 16}, 10},     {{8, 6, 8}, {16, 12, 4}, 8},
        {{6, 4, 6, 4}, {12, 8, 12, 4}, 6},
    };
    for (const auto &shape : cases)
        for (const auto &strategy : strategies) {
            std::string label = dimension_label(shape) + ", " + strategy.name + ", n =";
            for (int v : shape.n) label += " " + std::to_string(v);
            test_plan t(shape, cut_off, arrays | PRE_PHI_HUT_INV | SORT_NODE_INDICES | strategy.flags);
            EXPECT_STREQ(kivf_check(&t.plan), "Oversampling factor too small") << label;
            kivf_precompute_one_psi(&t.plan);
            const both_ways result(t);
            EXPECT_EQ(result.fast_f, result.direct_f) << label;
            EXPECT_EQ(result.fast_f_hat, result.direct_f_hat) << label;
        }
}

// Hooks that fill every block with a pattern, so that a table the library
// never wrote reads as garbage rather than as whatever the allocator left.
void *poisoned_allocate(size_t n) {
    void *p = std::malloc(n > 0 ? n : 1);
    std::memset(p, 0xA5, n > 0 ? n : 1);
    return p;
}

struct poisoned_blocks {
    poisoned_blocks() {
        kivf_malloc_hook = poisoned_allocate;
        kivf_free_hook = std::free;
    }
    ~poisoned_blocks() {
        kivf_malloc_hook = nullptr;
        kivf_free_hook = nullptr;
    }
};

TEST(TransformBeforeThePrecomputation, ReadsOnlyItsOwnTables) {
    poisoned_blocks hooks;
    for (const auto &shape : shapes)
        for (const auto &strategy : strategies)
            for (const auto &order : orders) {
                const std::string label = dimension_label(shape) + ", " + strategy.name + ", " + order.name;
                test_plan t(shape, cut_off, arrays | strategy.flags | order.flags);
                kivf_trafo(&t.plan);
                kivf_adjoint(&t.plan);
                // The early calls left the plan usable.
                kivf_precompute_one_psi(&t.plan);
                t.fill_data(7);
                const both_ways result(t);
                EXPECT_LT(relative_error(result.fast_f, result.direct_f), window_bound) << label;
                EXPECT_LT(relative_error(result.fast_f_hat, result.direct_f_hat), window_bound) << label;
            }
}

} // namespace
