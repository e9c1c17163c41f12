// Core plans used outside their preconditions, as a careless or hostile caller
// uses them: nodes off the torus, FFTW flags under which FFTW makes no plan,
// grids no larger than the bandwidth, transforms before the precomputation,
// negative cut-offs (also through the plans that embed a core plan).
// The results there may be meaningless, but no such input may take the
// library outside its buffers or into undefined behaviour (the sanitizer build
// runs these tests); where a sound result exists, it is the one computed.
#include <cmath>
#include <complex>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivf.h"
#include "kivf_mri.h"
#include "kivh.h"
#include "kivr.h"
#include "spherical/kivr.hpp"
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
        // Grid lengths below 1 are grids too small for the window as well.
        {{16}, {0}, 12},          {{16}, {-32}, 12},         {{8, 8}, {16, 0}, 10},
        {{8, 6, 8}, {-16, 12, 16}, 8},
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

// A negative cut-off leaves a window of no points, and the fast forms of
// every plan whose window it is compute the exact sums instead.  Nothing
// may size a table, a stride or a row loop by 2m+2 < 1 on the way: the
// precomputations ran into a division by zero (m = -1) and an endless loop
// with pointers off their blocks (m = -3).  Each row makes, precomputes and
// transforms plans of one kind with the cut-off m; the sanitizer build
// watches the memory accesses.
struct negative_cut_off_case {
    const char *name;
    std::function<void(int m, const std::string &label)> run;
};

std::vector<double> values_of(const double *v, int64_t count) { return {v, v + 2 * count}; }

// Seeded values in [low, low + width) for count doubles.
void fill_uniform(double *v, int64_t count, double low, double width, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> value(low, low + width);
    for (int64_t i = 0; i < count; ++i) v[i] = value(rng);
}

template <class Plan>
struct cosine_sine_functions {
    void (*init)(Plan *, int, const int *, int, const int *, int, unsigned, unsigned);
    void (*precompute)(Plan *);
    void (*trafo)(Plan *), (*adjoint)(Plan *), (*trafo_direct)(Plan *), (*adjoint_direct)(Plan *);
    void (*finalize)(Plan *);
};

template <class Plan>
void run_cosine_sine(const cosine_sine_functions<Plan> &api, int m, const std::string &label) {
    for (const auto &strategy : strategies)
        for (const shape_case &shape : shapes) {
            const std::string where = label + ", " + dimension_label(shape) + ", " + strategy.name;
            Plan plan;
            std::memset(&plan, 0, sizeof plan);
            api.init(&plan, static_cast<int>(shape.N.size()), shape.N.data(), shape.M, shape.n.data(), m,
                     arrays | PRE_PHI_HUT_INV | SORT_NODE_INDICES | strategy.flags, default_fftw_flags);
            fill_uniform(plan.x, plan.d * plan.M_total, 0.0, 0.5, 11);
            fill_uniform(plan.f_hat, plan.N_total, -1.0, 2.0, 12);
            fill_uniform(plan.f, plan.M_total, -1.0, 2.0, 13);
            api.precompute(&plan);
            api.trafo_direct(&plan);
            const std::vector<double> exact_f(plan.f, plan.f + plan.M_total);
            api.trafo(&plan);
            EXPECT_EQ(std::vector<double>(plan.f, plan.f + plan.M_total), exact_f) << where;
            api.adjoint_direct(&plan);
            const std::vector<double> exact_f_hat(plan.f_hat, plan.f_hat + plan.N_total);
            api.adjoint(&plan);
            EXPECT_EQ(std::vector<double>(plan.f_hat, plan.f_hat + plan.N_total), exact_f_hat) << where;
            api.finalize(&plan);
        }
}

// A field-inhomogeneity plan of either kind: no exact form to compare with
// (the third dimension has no window), only finite results.
template <class Plan>
void run_field_inhomogeneity(int m, const std::string &label, void (*init)(Plan *, const int *, int, const int *, int,
                                                                             double, unsigned, unsigned),
                             void (*trafo)(Plan *), void (*adjoint)(Plan *), void (*finalize)(Plan *), int d) {
    const int N[3] = {8, 8, 8}, n[3] = {16, 16, 16}, M = 12;
    Plan plan;
    std::memset(&plan, 0, sizeof plan);
    init(&plan, N, M, n, m, 2.0, arrays | PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | SORT_NODE_INDICES, default_fftw_flags);
    fill_uniform(plan.inner_plan.x, d * M, -0.25, 0.5, 21);
    if (plan.sample_times) fill_uniform(plan.sample_times, M, -0.25, 0.5, 22);
    fill_uniform(plan.coeff_shifts, plan.N_total, -0.25, 0.5, 23);
    fill_uniform(plan.f_hat[0], 2 * plan.N_total, -1.0, 2.0, 24);
    kivf_precompute_one_psi(&plan.inner_plan);
    trafo(&plan);
    for (double v : values_of(plan.f[0], plan.M_total)) EXPECT_TRUE(std::isfinite(v)) << label;
    adjoint(&plan);
    for (double v : values_of(plan.f_hat[0], plan.N_total)) EXPECT_TRUE(std::isfinite(v)) << label;
    finalize(&plan);
}

const negative_cut_off_case negative_cut_off_cases[] = {
    {"core",
     [](int m, const std::string &label) {
         for (const auto &strategy : strategies)
             for (const auto &order : orders)
                 for (const shape_case &shape : shapes) {
                     test_plan t(shape, m, arrays | PRE_PHI_HUT_INV | strategy.flags | order.flags);
                     kivf_precompute_one_psi(&t.plan);
                     const both_ways result(t);
                     const std::string where =
                         label + ", " + dimension_label(shape) + ", " + strategy.name + ", " + order.name;
                     EXPECT_EQ(result.fast_f, result.direct_f) << where;
                     EXPECT_EQ(result.fast_f_hat, result.direct_f_hat) << where;
                 }
     }},
    {"cosine",
     [](int m, const std::string &label) {
         run_cosine_sine<kivc_plan>({kivc_init_guru, kivc_precompute_one_psi, kivc_trafo, kivc_adjoint,
                                     kivc_trafo_direct, kivc_adjoint_direct, kivc_finalize},
                                    m, label);
     }},
    {"sine",
     [](int m, const std::string &label) {
         run_cosine_sine<kivs_plan>({kivs_init_guru, kivs_precompute_one_psi, kivs_trafo, kivs_adjoint,
                                     kivs_trafo_direct, kivs_adjoint_direct, kivs_finalize},
                                    m, label);
     }},
    {"nonequispaced frequencies",
     [](int m, const std::string &label) {
         const int N[2] = {8, 6}, oversampled[2] = {12, 10};
         kivn_plan plan;
         std::memset(&plan, 0, sizeof plan);
         kivn_init_guru(&plan, 2, 10, 12, N, oversampled, m,
                        PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F | ALLOC_F_HAT | ALLOC_V);
         fill_uniform(plan.x, 24, -0.5, 1.0, 31);
         fill_uniform(plan.v, 20, -0.5, 1.0, 32);
         fill_uniform(plan.f_hat[0], 20, -1.0, 2.0, 33);
         kivn_precompute_one_psi(&plan);
         kivn_trafo_direct(&plan);
         const auto exact = values_of(plan.f[0], 12);
         kivn_trafo(&plan);
         EXPECT_EQ(values_of(plan.f[0], 12), exact) << label;
         kivn_finalize(&plan);
     }},
    {"spherical",
     [](int m, const std::string &label) {
         kivh_precompute(16, 1000.0, 0, 0);
         // The fast forms with the exact sums in place of the inner transform.
         std::vector<double> results[2];
         for (unsigned direct : {0u, 1u}) {
             kivh_plan plan;
             std::memset(&plan, 0, sizeof plan);
             kivh_init_guru(&plan, 12, 10,
                            KIVH_ALLOC_X | KIVH_ALLOC_F | KIVH_ALLOC_F_HAT | KIVH_KEEP_COEFFS |
                                (direct ? KIVH_DIRECT_KIVF : 0u),
                            PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ADJOINT_OMP_BLOCKWISE, m);
             fill_uniform(plan.x, 20, -0.5, 1.0, 41);
             for (int j = 0; j < 10; ++j) plan.x[2 * j + 1] = std::fabs(plan.x[2 * j + 1]); // theta in [0, 1/2]
             fill_uniform(plan.f_hat[0], 2 * plan.N_total, -1.0, 2.0, 42);
             kivh_precompute_x(&plan);
             kivh_trafo(&plan);
             results[direct] = values_of(plan.f[0], 10);
             kivh_finalize(&plan);
         }
         EXPECT_EQ(results[0], results[1]) << label;
         kivh_forget();
     }},
    {"rotation group",
     [](int m, const std::string &label) {
         std::vector<double> results[2];
         for (unsigned direct : {0u, 1u}) {
             kivr_plan plan;
             std::memset(&plan, 0, sizeof plan);
             kivr_init_guru(&plan, 4, 10,
                            KIVR_ALLOC_X | KIVR_ALLOC_F | KIVR_ALLOC_F_HAT | (direct ? KIVR_DIRECT_KIVF : 0u),
                            PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ADJOINT_OMP_BLOCKWISE, m, 1000);
             fill_uniform(plan.x, 30, -3.0, 6.0, 51);
             fill_uniform(plan.f_hat[0], 2 * kivf::detail::kivr_coefficient_count(4), -1.0, 2.0, 52);
             kivr_precompute(&plan);
             kivr_trafo(&plan);
             results[direct] = values_of(plan.f[0], 10);
             kivr_finalize(&plan);
         }
         EXPECT_EQ(results[0], results[1]) << label;
     }},
    {"field inhomogeneity, slices",
     [](int m, const std::string &label) {
         run_field_inhomogeneity<mri_inh_2d1d_plan>(m, label, mri_inh_2d1d_init_guru, mri_inh_2d1d_trafo,
                                                    mri_inh_2d1d_adjoint, mri_inh_2d1d_finalize, 2);
     }},
    {"field inhomogeneity, slots",
     [](int m, const std::string &label) {
         run_field_inhomogeneity<mri_inh_3d_plan>(m, label, mri_inh_3d_init_guru, mri_inh_3d_trafo,
                                                  mri_inh_3d_adjoint, mri_inh_3d_finalize, 3);
     }},
};

TEST(NegativeCutOff, NoWindowPointsAndTheExactSums) {
    for (const auto &c : negative_cut_off_cases)
        for (int m : {-1, -2, -3, -8, INT_MIN})
            c.run(m, std::string(c.name) + ", m = " + std::to_string(m));
}

} // namespace
