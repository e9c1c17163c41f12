// Cosine and sine transforms at nonequispaced nodes: plans, window tables,
// exact sums and fast transforms.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "counting_hooks.hpp"
#include "kivf.h"
#include "memory_refusal.hpp"
#include "plan_guard.hpp"
#include "reference_window.hpp"
#include "variants/cosine_sine.hpp"

namespace {

using kivf_test::pi;

// The public names of one of the twins, and the oracle's view of its sums.
struct cosine_api {
    using plan = kivc_plan;
    using kind = kivf::detail::cosine_kind;
    static constexpr auto init_1d = kivc_init_1d;
    static constexpr auto init = kivc_init;
    static constexpr auto init_guru = kivc_init_guru;
    static constexpr auto check = kivc_check;
    static constexpr auto finalize = kivc_finalize;
    static constexpr auto precompute_one_psi = kivc_precompute_one_psi;
    static constexpr auto trafo = kivc_trafo;
    static constexpr auto adjoint = kivc_adjoint;
    static constexpr auto trafo_direct = kivc_trafo_direct;
    static constexpr auto adjoint_direct = kivc_adjoint_direct;
    static constexpr int first_frequency = 0;
    static int count(int N) { return N; }
    static long double basis(long double angle) { return std::cos(angle); }
};

struct sine_api {
    using plan = kivs_plan;
    using kind = kivf::detail::sine_kind;
    static constexpr auto init_1d = kivs_init_1d;
    static constexpr auto init = kivs_init;
    static constexpr auto init_guru = kivs_init_guru;
    static constexpr auto check = kivs_check;
    static constexpr auto finalize = kivs_finalize;
    static constexpr auto precompute_one_psi = kivs_precompute_one_psi;
    static constexpr auto trafo = kivs_trafo;
    static constexpr auto adjoint = kivs_adjoint;
    static constexpr auto trafo_direct = kivs_trafo_direct;
    static constexpr auto adjoint_direct = kivs_adjoint_direct;
    static constexpr int first_frequency = 1;
    static int count(int N) { return N - 1; }
    static long double basis(long double angle) { return std::sin(angle); }
};

template <class Api>
using plan_guard = kivf_test::plan_guard<typename Api::plan, Api::finalize>;

double kaiser_bessel_value(double v, int m, double b) { return kivf_test::reference_window(v, m, b); }

// The basis product of coefficient k at node j, in long double.
template <class Api>
long double basis_product(const typename Api::plan &p, int64_t j, int64_t k) {
    long double product = 1.0L;
    int64_t rest = k;
    for (int64_t t = p.d - 1; t >= 0; --t) {
        const int64_t c = Api::count(static_cast<int>(p.N[t]));
        const long double q = rest % c + Api::first_frequency;
        rest /= c;
        product *= Api::basis(2.0L * kivf_test::pi_l * q * p.x[j * p.d + t]);
    }
    return product;
}

// The sums in long double, from the definition.
template <class Api>
std::vector<long double> oracle_trafo(const typename Api::plan &p) {
    std::vector<long double> f(p.M_total, 0.0L);
    for (int64_t j = 0; j < p.M_total; ++j)
        for (int64_t k = 0; k < p.N_total; ++k) f[j] += p.f_hat[k] * basis_product<Api>(p, j, k);
    return f;
}

template <class Api>
std::vector<long double> oracle_adjoint(const typename Api::plan &p) {
    std::vector<long double> f_hat(p.N_total, 0.0L);
    for (int64_t k = 0; k < p.N_total; ++k)
        for (int64_t j = 0; j < p.M_total; ++j) f_hat[k] += p.f[j] * basis_product<Api>(p, j, k);
    return f_hat;
}

double norm_1(const double *v, int64_t count) {
    double s = 0;
    for (int64_t i = 0; i < count; ++i) s += std::fabs(v[i]);
    return s;
}

template <class A, class B>
double max_difference(const A &a, const B *b, int64_t count) {
    double e = 0;
    for (int64_t i = 0; i < count; ++i) e = std::max(e, static_cast<double>(std::fabs(a[i] - b[i])));
    return e;
}

// Random nodes in [0, 0.5)^d, with the first nodes on the ends of the range
// in every dimension (0, 0.5, and one of each), where the window folds most.
void fill_nodes(double *x, int64_t d, int64_t M, std::mt19937_64 &random) {
    std::uniform_real_distribution<double> coordinate(0.0, 0.5);
    for (int64_t i = 0; i < d * M; ++i) x[i] = coordinate(random);
    for (int64_t t = 0; t < d && M >= 3; ++t) {
        x[t] = 0.0;
        x[d + t] = 0.5;
        x[2 * d + t] = t % 2 ? 0.5 : 0.0;
    }
}

void fill_values(double *v, int64_t count, std::mt19937_64 &random) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int64_t i = 0; i < count; ++i) v[i] = value(random);
}

template <class Api>
class CosineSine : public testing::Test {};
using twins = testing::Types<cosine_api, sine_api>;
class twin_names {
public:
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, cosine_api> ? "cosine" : "sine";
    }
};
TYPED_TEST_SUITE(CosineSine, twins, twin_names);

// ---------------------------------------------------------------------------
// Plans

TEST(CosineSinePlan, DefaultForms) {
    {
        plan_guard<cosine_api> g;
        kivc_init_1d(&g.plan, 10, 4);
        EXPECT_EQ(g.plan.n[0], 33);
        EXPECT_DOUBLE_EQ(g.plan.oversampling_factor[0], 3.2);
        EXPECT_DOUBLE_EQ(g.plan.window_shape[0], pi * (2 - 1 / 3.2));
        EXPECT_EQ(g.plan.N_total, 10);
        EXPECT_EQ(g.plan.flags, kivf_test::default_flags_1d);
        EXPECT_EQ(g.plan.fftw_flags, kivf_test::default_fftw_flags);
        EXPECT_EQ(g.plan.m, 8);
        EXPECT_EQ(g.plan.r2r_kinds[0], 3);
        EXPECT_NE(g.plan.fft_buffer_1, g.plan.fft_buffer_2);
    }
    {
        plan_guard<sine_api> g;
        kivs_init_1d(&g.plan, 10, 4);
        EXPECT_EQ(g.plan.n[0], 31);
        EXPECT_DOUBLE_EQ(g.plan.oversampling_factor[0], 3.2);
        EXPECT_EQ(g.plan.N_total, 9);
        EXPECT_EQ(g.plan.r2r_kinds[0], 7);
        // Row of frequencies 1 .. 9 on the period 2(n+1) = 64.
        const double b = g.plan.window_shape[0];
        for (int j = 0; j < 9; ++j) {
            const double w = 2 * pi * (j + 1) / 64.0;
            EXPECT_NEAR(g.plan.phi_hut_inv[0][j] * std::cyl_bessel_i(0.0, 8 * std::sqrt(b * b - w * w)), 1.0,
                        1e-13)
                << j;
        }
    }
    struct {
        int d;
        unsigned flags;
        bool one_buffer;
    } forms[] = {{0, kivf_test::default_flags_1d, false},
                 {1, kivf_test::default_flags_1d, false},
                 {2, kivf_test::cosine_sine_default_flags, true},
                 {3, kivf_test::cosine_sine_default_flags, true}};
    for (auto form : forms) {
        plan_guard<cosine_api> c;
        plan_guard<sine_api> s;
        const int N[3] = {6, 5, 7};
        kivc_init(&c.plan, form.d, N, 3);
        kivs_init(&s.plan, form.d, N, 3);
        EXPECT_EQ(c.plan.flags, form.flags) << form.d;
        EXPECT_EQ(s.plan.flags, form.flags) << form.d;
        EXPECT_EQ(c.plan.fft_buffer_1 == c.plan.fft_buffer_2, form.one_buffer) << form.d;
        if (form.d == 0) {
            EXPECT_EQ(c.plan.N_total, 1);
            EXPECT_EQ(c.plan.n_total, 1);
            EXPECT_EQ(s.plan.N_total, 1);
        }
    }
    plan_guard<cosine_api> two, three;
    kivc_init_2d(&two.plan, 4, 5, 2);
    kivc_init_3d(&three.plan, 4, 5, 9, 2);
    EXPECT_EQ(two.plan.flags, kivf_test::cosine_sine_default_flags);
    EXPECT_EQ(three.plan.flags, kivf_test::cosine_sine_default_flags);
    EXPECT_EQ(three.plan.N_total, 180);
    EXPECT_EQ(three.plan.n[2], 33);
}

// The default grids oversample every bandwidth, and the periods of both
// extensions, 2(n-1) for the cosine and 2(n+1) for the sine, are powers of
// two: FFTW's real transforms of periods with large prime factors are
// several times slower and lose digits.
TEST(CosineSinePlan, DefaultGridOversamplesEveryBandwidth) {
    struct {
        int N, cosine_n, sine_n;
    } cases[] = {{0, 3, 1},   {1, 5, 3},   {2, 5, 3},     {3, 9, 7},       {4, 9, 7},
                 {5, 17, 15}, {8, 17, 15}, {10, 33, 31}, {64, 129, 127}, {65, 257, 255}, {512, 1025, 1023}};
    auto power_of_two = [](int64_t p) { return p > 0 && (p & (p - 1)) == 0; };
    for (auto c : cases) {
        plan_guard<cosine_api> cp;
        plan_guard<sine_api> sp;
        kivc_init_1d(&cp.plan, c.N, 1);
        kivs_init_1d(&sp.plan, c.N, 1);
        EXPECT_EQ(cp.plan.n[0], c.cosine_n) << c.N;
        EXPECT_EQ(sp.plan.n[0], c.sine_n) << c.N;
        EXPECT_GT(cp.plan.oversampling_factor[0], 1.0) << c.N;
        EXPECT_GT(sp.plan.oversampling_factor[0], 1.0) << c.N;
        EXPECT_TRUE(power_of_two(2 * (cp.plan.n[0] - 1))) << c.N;
        EXPECT_TRUE(power_of_two(2 * (sp.plan.n[0] + 1))) << c.N;
    }
}

TEST(CosineSinePlan, GuruFlags) {
    const int N[2] = {6, 6}, n[2] = {14, 14};
    plan_guard<cosine_api> g;
    kivc_init_guru(&g.plan, 2, N, 3, n, 2, ADJOINT_OMP_BLOCKWISE, FFTW_ESTIMATE);
    EXPECT_EQ(g.plan.flags, unsigned(ADJOINT_OMP_BLOCKWISE | SORT_NODE_INDICES));
    plan_guard<sine_api> lin;
    lin.plan.K = 77;
    kivs_init_guru(&lin.plan, 2, N, 3, n, 8, PRE_LIN_PSI, FFTW_ESTIMATE);
    EXPECT_EQ(lin.plan.K, 10240);
}

// Size products beyond 64 bits saturate at INT64_MAX, as the core's, rather
// than overflow (a signed overflow, which wrapped the coefficient count of
// three dimensions of 2^21 to -2^63, and a negative count was no need at
// all).  A plan without arrays is made; one with them is refused before any
// of them is granted, as the core's plan of the same product.
TEST(CosineSinePlan, SizeProductsBeyond64BitsSaturate) {
    // 2^21 + 1: the sine plan's 2^21 coefficients a dimension still pass 2^63.
    const int N[3] = {(1 << 21) + 1, (1 << 21) + 1, (1 << 21) + 1}, n[3] = {1 << 22, 1 << 22, 1 << 22};
    kivf_test::core_plan_guard core;
    kivf_test::cosine_plan_guard cosine;
    kivf_test::sine_plan_guard sine;
    kivf_init_guru(&core.plan, 3, N, 4, n, 10, 0, FFTW_ESTIMATE);
    kivc_init_guru(&cosine.plan, 3, N, 4, n, 10, 0, FFTW_ESTIMATE);
    kivs_init_guru(&sine.plan, 3, N, 4, n, 10, 0, FFTW_ESTIMATE);
    EXPECT_EQ(core.plan.N_total, INT64_MAX);
    EXPECT_EQ(cosine.plan.N_total, INT64_MAX);
    EXPECT_EQ(sine.plan.N_total, INT64_MAX);
    EXPECT_EQ(cosine.plan.n_total, INT64_MAX);
    EXPECT_EQ(sine.plan.n_total, INT64_MAX);
}

TEST(CosineSinePlanDeathTest, SizeProductsBeyond64BitsAreRefused) {
    const struct {
        const char *name;
        void (*make)();
    } cases[] = {
        {"core, 3-d default", [] { kivf_init_3d(new kivf_plan, 1 << 21, 1 << 21, 1 << 21, 10); }},
        {"cosine, 3-d default", [] { kivc_init_3d(new kivc_plan, 1 << 21, 1 << 21, 1 << 21, 10); }},
        {"sine, 3-d default", [] { kivs_init_3d(new kivs_plan, 1 << 21, 1 << 21, 1 << 21, 10); }},
        // 2^62 coefficients, 2^65 bytes: the count fits, its bytes do not.
        {"cosine, coefficients",
         [] {
             const int N[2] = {INT32_MAX, INT32_MAX}, n[2] = {INT32_MAX, INT32_MAX};
             kivc_init_guru(new kivc_plan, 2, N, 4, n, 2, ALLOC_F_HAT, FFTW_ESTIMATE);
         }},
        // A grid of more than 2^63 points, with its unfolded copy behind it.
        {"sine, grid",
         [] {
             const int N[3] = {8, 8, 8}, n[3] = {1 << 30, 1 << 30, 1 << 30};
             kivs_init_guru(new kivs_plan, 3, N, 4, n, 2, CREATE_FFT_PLANS | PRE_PSI_PER_DIM, FFTW_ESTIMATE);
         }},
        {"cosine, grid, full tensor",
         [] {
             const int N[3] = {8, 8, 8}, n[3] = {1 << 30, 1 << 30, 1 << 30};
             kivc_init_guru(new kivc_plan, 3, N, 4, n, 2, CREATE_FFT_PLANS | PRE_PSI_TENSOR, FFTW_ESTIMATE);
         }},
    };
    for (const auto &c : cases) kivf_test::expect_refused_first(0, c.make, c.name);
}

struct check_case {
    const char *what;
    bool sine;
    std::vector<int> N, n;
    int m;
    std::vector<double> x;
    const char *expected;
};

TEST(CosineSinePlan, CheckMessagesInOrder) {
    const double nan = std::nan("");
    const std::vector<check_case> cases = {
        {"valid cosine", false, {12, 12}, {30, 30}, 8, {0.0, 0.4999}, nullptr},
        {"valid sine", true, {12}, {23}, 8, {0.25, 0.0}, nullptr},
        {"x = 0.5", false, {12}, {30}, 8, {0.1, 0.5}, "ths->x out of range [0.0,0.5)"},
        {"x < 0", true, {12}, {30}, 8, {-1e-300, 0.1}, "ths->x out of range [0.0,0.5)"},
        {"x NaN", false, {12}, {30}, 8, {nan, 0.1}, "ths->x out of range [0.0,0.5)"},
        {"N = 9, m = 8", false, {9}, {30}, 8, {0, 0}, "Polynomial degree N is smaller than cut-off m"},
        {"N = 10, m = 8", false, {10}, {30}, 8, {0, 0}, nullptr},
        {"cosine n = N + 1", false, {12}, {13}, 8, {0, 0}, "Oversampling factor too small"},
        {"sine n = N - 1", true, {12}, {11}, 8, {0, 0}, "Oversampling factor too small"},
        {"sine n = N", true, {12}, {12}, 8, {0, 0}, nullptr},
        {"dimension 0 first", false, {12, 3}, {13, 30}, 2, {0, 0, 0, 0}, "Oversampling factor too small"},
        {"both tests of dimension 0 first", false, {3, 12}, {30, 13}, 2, {0, 0, 0, 0},
         "Polynomial degree N is smaller than cut-off m"},
        // A negative cut-off lets sizes through the tests above that would
        // take the fast steps off the grid.
        {"cosine n < 2", false, {-1}, {-1}, -5, {0, 0}, "Grid size n too small"},
        {"sine n < 0", true, {-1}, {-3}, -5, {0, 0}, "Grid size n too small"},
        {"sine N < 1", true, {0}, {4}, -5, {0, 0}, "Polynomial degree N too small"},
        {"negative cut-off", false, {4}, {12}, -1, {0, 0}, "Cut-off m is negative"},
    };
    for (const auto &c : cases) {
        const int d = static_cast<int>(c.N.size()), M = static_cast<int>(c.x.size()) / d;
        const unsigned flags = ALLOC_X | ALLOC_F | ALLOC_F_HAT;
        const char *message;
        if (c.sine) {
            plan_guard<sine_api> g;
            kivs_init_guru(&g.plan, d, c.N.data(), M, c.n.data(), c.m, flags, 0);
            std::copy(c.x.begin(), c.x.end(), g.plan.x);
            message = kivs_check(&g.plan);
        } else {
            plan_guard<cosine_api> g;
            kivc_init_guru(&g.plan, d, c.N.data(), M, c.n.data(), c.m, flags, 0);
            std::copy(c.x.begin(), c.x.end(), g.plan.x);
            message = kivc_check(&g.plan);
        }
        if (c.expected)
            EXPECT_STREQ(message, c.expected) << c.what;
        else
            EXPECT_EQ(message, nullptr) << c.what << ": " << message;
    }
}

TYPED_TEST(CosineSine, CheckMissingArraysAndNoDimensions) {
    typename TypeParam::plan plan;
    std::memset(&plan, 0, sizeof plan);
    EXPECT_STREQ(TypeParam::check(&plan), "Member f not initialized.");
    double f[1], x[1] = {0.7}, f_hat[1];
    plan.f = f;
    EXPECT_STREQ(TypeParam::check(&plan), "Member x not initialized.");
    plan.x = x;
    EXPECT_STREQ(TypeParam::check(&plan), "Member f_hat not initialized.");
    plan.f_hat = f_hat;
    EXPECT_EQ(TypeParam::check(&plan), nullptr); // d = 0: no coordinates, no sizes
}

TYPED_TEST(CosineSine, ReleasesEveryBlockOnce) {
    const unsigned tables[] = {0,
                               PRE_LIN_PSI,
                               PRE_FG_PSI_FACTORS,
                               PRE_PSI_PER_DIM,
                               PRE_PSI_TENSOR,
                               FG_PSI_ON_THE_FLY,
                               PRE_PSI_TENSOR | PRE_PSI_PER_DIM | PRE_FG_PSI_FACTORS | PRE_LIN_PSI};
    const unsigned extras[] = {0, PRE_PHI_HUT_INV | ALLOC_X | ALLOC_F | ALLOC_F_HAT | CREATE_FFT_PLANS,
                               PRE_PHI_HUT_INV | ALLOC_X | ALLOC_F | ALLOC_F_HAT | CREATE_FFT_PLANS |
                                   OUT_OF_PLACE_FFT | ADJOINT_OMP_BLOCKWISE};
    const int N[2] = {6, 5}, n[2] = {13, 12};
    std::mt19937_64 random(7);
    for (unsigned table : tables)
        for (unsigned extra : extras) {
            kivf_test::counting_hooks hooks;
            typename TypeParam::plan plan;
            std::memset(&plan, 0, sizeof plan);
            TypeParam::init_guru(&plan, 2, N, 4, n, 2, table | extra, FFTW_ESTIMATE);
            if (extra & ALLOC_X) {
                fill_nodes(plan.x, 2, 4, random);
                fill_values(plan.f_hat, plan.N_total, random);
                fill_values(plan.f, 4, random);
                TypeParam::precompute_one_psi(&plan);
                TypeParam::trafo(&plan);
                TypeParam::adjoint(&plan);
            }
            TypeParam::finalize(&plan);
            EXPECT_EQ(hooks.live_blocks(), 0) << std::hex << (table | extra);
            TypeParam::finalize(&plan); // a second call finds nothing to release
            EXPECT_EQ(hooks.bad_frees(), 0) << std::hex << (table | extra);
        }
}

// ---------------------------------------------------------------------------
// Geometry of the folded grid

// The stepping walk against folding each point by its own remainder.
TYPED_TEST(CosineSine, FoldWalkMatchesFoldingEachPoint) {
    using kind = typename TypeParam::kind;
    const bool sine = kind::odd;
    for (int64_t n : {2, 3, 4, 5, 7, 16})
        for (int64_t width : {2, 6, 18, 40}) {
            const int64_t P = kind::period(n);
            for (int64_t start = -3 * P; start <= 3 * P; ++start) {
                std::vector<double> window(width);
                for (int64_t l = 0; l < width; ++l) window[l] = 1.0 + l;
                std::vector<int64_t> coordinate(width);
                std::vector<double> weight(width), adjoint_weight(width);
                kivf::detail::fold_row<kind>(start, n, width, window.data(), false, coordinate.data(),
                                             weight.data());
                kivf::detail::fold_row<kind>(start, n, width, window.data(), true, coordinate.data(),
                                             adjoint_weight.data());
                for (int64_t l = 0; l < width; ++l) {
                    const int64_t s = ((start + l) % P + P) % P;
                    int64_t expect_coordinate;
                    double expect_weight, expect_adjoint;
                    if (!sine) {
                        expect_coordinate = s <= n - 1 ? s : P - s;
                        expect_weight = window[l];
                        const bool end = expect_coordinate == 0 || expect_coordinate == n - 1;
                        expect_adjoint = end ? window[l] : 0.5 * window[l];
                    } else if (s == 0 || s == n + 1) {
                        expect_coordinate = 0;
                        expect_weight = expect_adjoint = 0.0;
                    } else if (s <= n) {
                        expect_coordinate = s - 1;
                        expect_weight = expect_adjoint = window[l];
                    } else {
                        expect_coordinate = P - s - 1;
                        expect_weight = expect_adjoint = -window[l];
                    }
                    ASSERT_EQ(coordinate[l], expect_coordinate) << "n " << n << " start " << start << " l " << l;
                    ASSERT_EQ(weight[l], expect_weight) << "n " << n << " start " << start << " l " << l;
                    ASSERT_EQ(adjoint_weight[l], expect_adjoint) << "n " << n << " start " << start;
                }
            }
        }
}

TEST(CosineSineGeometry, WindowStartRoundsHalfToEven) {
    using kivf::detail::window_of_node;
    // Cosine n = 6: P = 10, m = 8.  2.5 rounds to 2, 3.75 to 4.
    EXPECT_EQ(window_of_node(10, 0.25, 8).start, -6);
    EXPECT_EQ(window_of_node(10, 0.375, 8).start, -4);
    EXPECT_EQ(window_of_node(10, 0.45, 8).start, -4); // 4.5 rounds to 4
    EXPECT_DOUBLE_EQ(window_of_node(10, 0.25, 8).offset, 8.5);
}

// Small tables worked by hand: cosine n = 5 (P = 8), sine n = 3 (P = 8), m = 1.
TEST(CosineSineGeometry, TensorAndPerDimensionEntries) {
    const int m = 1;
    {
        const int N[1] = {2}, n[1] = {5};
        plan_guard<cosine_api> tensor, per_dim;
        kivc_init_guru(&tensor.plan, 1, N, 1, n, m, PRE_PSI_TENSOR | ALLOC_X, 0);
        kivc_init_guru(&per_dim.plan, 1, N, 1, n, m, PRE_PSI_PER_DIM | ALLOC_X, 0);
        tensor.plan.x[0] = per_dim.plan.x[0] = 0.25; // P x = 2, u = 1
        kivc_precompute_full_psi(&tensor.plan);
        kivc_precompute_psi(&per_dim.plan);
        const double b = tensor.plan.window_shape[0];
        const double distance[4] = {1, 0, -1, -2};
        EXPECT_EQ(tensor.plan.psi_count[0], 4);
        for (int l = 0; l < 4; ++l) {
            EXPECT_EQ(tensor.plan.psi_grid_index[l], l + 1);
            EXPECT_NEAR(tensor.plan.psi[l], kaiser_bessel_value(distance[l], m, b), 1e-14);
            EXPECT_NEAR(per_dim.plan.psi[l], kaiser_bessel_value(distance[l], m, b), 1e-14);
        }
    }
    {
        const int N[1] = {2}, n[1] = {3};
        plan_guard<sine_api> g;
        kivs_init_guru(&g.plan, 1, N, 1, n, m, PRE_PSI_TENSOR | ALLOC_X, 0);
        g.plan.x[0] = 0.125; // P x = 1, u = 0
        kivs_precompute_full_psi(&g.plan);
        const double b = g.plan.window_shape[0];
        const double value[4] = {0, kaiser_bessel_value(0, m, b), kaiser_bessel_value(-1, m, b),
                                 kaiser_bessel_value(-2, m, b)};
        const int64_t index[4] = {0, 0, 1, 2};
        for (int l = 0; l < 4; ++l) {
            EXPECT_EQ(g.plan.psi_grid_index[l], index[l]) << l;
            EXPECT_NEAR(g.plan.psi[l], value[l], 1e-14) << l;
        }
    }
}

TYPED_TEST(CosineSine, PrecomputeOneRunsOnlyTheTableOfThePlan) {
    const int N[1] = {6}, n[1] = {14};
    {
        plan_guard<TypeParam> g;
        TypeParam::init_guru(&g.plan, 1, N, 1, n, 2, kivf_test::default_flags_1d, FFTW_ESTIMATE);
        g.plan.x[0] = 0.1;
        TypeParam::precompute_one_psi(&g.plan);
        const double P = TypeParam::kind::period(14);
        const double offset = P * 0.1 - (std::nearbyint(P * 0.1) - 2);
        EXPECT_NEAR(g.plan.psi[3] / kaiser_bessel_value(offset - 3, 2, g.plan.window_shape[0]), 1.0, 1e-14);
    }
    {
        plan_guard<TypeParam> g;
        double sentinel[4] = {5, 5, 5, 5};
        g.plan.psi = sentinel;
        TypeParam::init_guru(&g.plan, 1, N, 1, n, 2, ALLOC_X | FG_PSI_ON_THE_FLY, FFTW_ESTIMATE);
        g.plan.x[0] = 0.1;
        TypeParam::precompute_one_psi(&g.plan);
        EXPECT_EQ(std::count(sentinel, sentinel + 4, 5.0), 4);
    }
}

// ---------------------------------------------------------------------------
// Exact sums

TYPED_TEST(CosineSine, DirectSumsMatchLongDoubleOracle) {
    const std::vector<std::vector<int>> sizes = {{13}, {7, 6}, {4, 5, 3}};
    std::mt19937_64 random(11);
    for (const auto &N : sizes) {
        const int d = static_cast<int>(N.size()), M = 17;
        plan_guard<TypeParam> g;
        TypeParam::init(&g.plan, d, N.data(), M);
        fill_nodes(g.plan.x, d, M, random);
        fill_values(g.plan.f_hat, g.plan.N_total, random);
        fill_values(g.plan.f, M, random);
        const auto f = oracle_trafo<TypeParam>(g.plan);
        const auto f_hat = oracle_adjoint<TypeParam>(g.plan);
        const double f_hat_norm = norm_1(g.plan.f_hat, g.plan.N_total), f_norm = norm_1(g.plan.f, M);
        const std::vector<double> samples(g.plan.f, g.plan.f + M);
        TypeParam::trafo_direct(&g.plan);
        const std::vector<double> f_direct(g.plan.f, g.plan.f + M);
        std::copy(samples.begin(), samples.end(), g.plan.f);
        TypeParam::adjoint_direct(&g.plan);
        // Sums of at most a few hundred terms of size <= 1: rounding ~1e-14.
        EXPECT_LT(max_difference(f, f_direct.data(), M), 1e-14 * f_hat_norm) << d;
        EXPECT_LT(max_difference(f_hat, g.plan.f_hat, g.plan.N_total), 1e-14 * f_norm) << d;
    }
}

TEST(CosineSineDirect, SmallClosedForms) {
    plan_guard<cosine_api> c;
    kivc_init_1d(&c.plan, 1, 3);
    plan_guard<sine_api> s;
    kivs_init_1d(&s.plan, 2, 3);
    const double x[3] = {0.0, 0.1, 0.37};
    std::copy(x, x + 3, c.plan.x);
    std::copy(x, x + 3, s.plan.x);
    c.plan.f_hat[0] = 3;
    s.plan.f_hat[0] = 1;
    kivc_trafo_direct(&c.plan);
    kivs_trafo_direct(&s.plan);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(c.plan.f[j], 3.0);
        EXPECT_NEAR(s.plan.f[j], std::sin(2 * pi * x[j]), 1e-15);
    }
    // d = 2, N = {3, 2}: the frequency pairs (1, 1) and (2, 1).
    plan_guard<sine_api> s2;
    kivs_init_2d(&s2.plan, 3, 2, 1);
    s2.plan.x[0] = 0.1;
    s2.plan.x[1] = 0.2;
    s2.plan.f[0] = 1;
    kivs_adjoint_direct(&s2.plan);
    ASSERT_EQ(s2.plan.N_total, 2);
    EXPECT_NEAR(s2.plan.f_hat[0], std::sin(2 * pi * 0.1) * std::sin(2 * pi * 0.2), 1e-15);
    EXPECT_NEAR(s2.plan.f_hat[1], std::sin(4 * pi * 0.1) * std::sin(2 * pi * 0.2), 1e-15);
}

// ---------------------------------------------------------------------------
// Fast transforms

struct strategy {
    const char *name;
    unsigned flags;
};
const strategy strategies[] = {
    {"per dimension", PRE_PSI_PER_DIM},
    {"tensor", PRE_PSI_TENSOR},
    {"linear interpolation", PRE_LIN_PSI},
    {"window formula", 0},
    {"FG factors", PRE_FG_PSI_FACTORS},
    {"FG on the fly", FG_PSI_ON_THE_FLY},
};

// Grid size for an oversampling factor of 2.
template <class Api>
int grid_for(int N) {
    return Api::kind::odd ? 2 * N - 1 : 2 * N + 1;
}

template <class Api>
std::vector<int> grids_for(const std::vector<int> &N) {
    std::vector<int> n;
    for (int N_t : N) n.push_back(grid_for<Api>(N_t));
    return n;
}

template <class Api>
struct fast_case {
    plan_guard<Api> fast, exact;

    // `fft_plans`: the flag the fast plan is made with besides `flags`.
    fast_case(const std::vector<int> &N, const std::vector<int> &n, int m, unsigned flags, int M,
              std::mt19937_64 &random, unsigned fft_plans = CREATE_FFT_PLANS) {
        const int d = static_cast<int>(N.size());
        const unsigned arrays = ALLOC_X | ALLOC_F | ALLOC_F_HAT;
        Api::init_guru(&fast.plan, d, N.data(), M, n.data(), m, flags | arrays | fft_plans, FFTW_ESTIMATE);
        Api::init_guru(&exact.plan, d, N.data(), M, n.data(), m, arrays, FFTW_ESTIMATE);
        fill_nodes(fast.plan.x, d, M, random);
        std::copy_n(fast.plan.x, d * M, exact.plan.x);
        fill_values(fast.plan.f_hat, fast.plan.N_total, random);
        std::copy_n(fast.plan.f_hat, fast.plan.N_total, exact.plan.f_hat);
        fill_values(fast.plan.f, M, random);
        std::copy_n(fast.plan.f, M, exact.plan.f);
        Api::precompute_one_psi(&fast.plan);
    }

    // |<A u, v> - <u, A^T v>| / (|u|_1 |v|_1) for the plan's f_hat and f.
    // Both sides sum the same products in another order, and the matrix
    // entries are about 1 in size: rounding only.
    double transposition_gap() {
        auto &p = fast.plan;
        const int64_t M = p.M_total, N_total = p.N_total;
        const std::vector<double> u(p.f_hat, p.f_hat + N_total), v(p.f, p.f + M);
        Api::trafo(&p);
        double left = 0;
        for (int64_t j = 0; j < M; ++j) left += p.f[j] * v[j];
        std::copy(v.begin(), v.end(), p.f);
        Api::adjoint(&p);
        double right = 0;
        for (int64_t k = 0; k < N_total; ++k) right += u[k] * p.f_hat[k];
        return std::fabs(left - right) / (norm_1(u.data(), N_total) * norm_1(v.data(), M));
    }

    // Errors of trafo and adjoint relative to the l1 norm of their input.
    // Each operation overwrites the other's input, so the inputs are kept.
    std::pair<double, double> errors() {
        auto &p = fast.plan, &q = exact.plan;
        const int64_t M = p.M_total, N_total = p.N_total;
        const std::vector<double> f_hat(p.f_hat, p.f_hat + N_total), f(p.f, p.f + M);
        Api::trafo_direct(&q);
        Api::trafo(&p);
        const double trafo_error = max_difference(q.f, p.f, M) / norm_1(f_hat.data(), N_total);
        std::copy(f.begin(), f.end(), q.f);
        std::copy(f.begin(), f.end(), p.f);
        Api::adjoint_direct(&q);
        Api::adjoint(&p);
        const double adjoint_error = max_difference(q.f_hat, p.f_hat, N_total) / norm_1(f.data(), M);
        return {trafo_error, adjoint_error};
    }
};

TYPED_TEST(CosineSine, FastMatchesDirectForEveryStrategy) {
    // Oversampling 2: the window error is about 3e-15 at m = 8, 3e-8 at
    // m = 4 and 4e-4 at m = 2.  The interpolation table (1024 intervals per
    // grid step, fixed by the plan) adds a relative error of about 1e-7
    // (h^2/8 times the window's curvature), so at m = 8 it is held to the
    // bound of m = 4.
    const struct {
        int m;
        double bound, lin_bound;
    } accuracies[] = {{8, 1e-12, 1e-6}, {4, 1e-6, 1e-6}, {2, 1e-3, 1e-3}};
    const std::vector<std::vector<int>> bandwidths = {{24}, {9, 8}, {5, 6, 4}};
    std::mt19937_64 random(3);
    for (const auto &N : bandwidths) {
        const std::vector<int> n = grids_for<TypeParam>(N);
        for (const auto &accuracy : accuracies)
            for (const auto &s : strategies)
                // Sorted nodes take the blockwise adjoint on the plan's order
                // (and in three dimensions the batched walks).
                for (unsigned order : {0u, unsigned(SORT_NODE_INDICES)}) {
                    fast_case<TypeParam> c(N, n, accuracy.m, s.flags | order | PRE_PHI_HUT_INV, 12, random);
                    const auto [trafo_error, adjoint_error] = c.errors();
                    const double bound = s.flags == PRE_LIN_PSI ? accuracy.lin_bound : accuracy.bound;
                    EXPECT_LT(trafo_error, bound) << s.name << ", d = " << N.size() << ", m = " << accuracy.m
                                                  << ", order " << order;
                    EXPECT_LT(adjoint_error, bound) << s.name << ", d = " << N.size() << ", m = " << accuracy.m
                                                    << ", order " << order;
                }
    }
}

// Four dimensions take the last fixed instantiation of the window walk, six
// the run-time recursion.
TYPED_TEST(CosineSine, HigherDimensions) {
    const struct {
        std::vector<int> N;
        int m;
        // About d times the one-dimensional window error at oversampling 2
        // (3e-8 at m = 4, 2e-6 at m = 3).
        double bound;
    } cases[] = {{{4, 3, 4, 3}, 4, 1e-6}, {{3, 3, 3, 3, 3, 3}, 3, 1e-4}};
    std::mt19937_64 random(29);
    for (const auto &c : cases) {
        const std::vector<int> n = grids_for<TypeParam>(c.N);
        for (unsigned flags : {unsigned(PRE_PSI_PER_DIM), 0u}) {
            fast_case<TypeParam> f(c.N, n, c.m, flags, 4, random);
            const auto [trafo_error, adjoint_error] = f.errors();
            EXPECT_LT(trafo_error, c.bound) << "d = " << c.N.size();
            EXPECT_LT(adjoint_error, c.bound) << "d = " << c.N.size();
        }
    }
}

// The FG flags take the exact window, so they agree with the strategy
// without tables to the last bit.
TYPED_TEST(CosineSine, FgStrategiesUseTheExactWindow) {
    const std::vector<int> N = {7, 6}, n = {grid_for<TypeParam>(7), grid_for<TypeParam>(6)};
    for (unsigned fg : {PRE_FG_PSI_FACTORS, FG_PSI_ON_THE_FLY, FG_PSI_ON_THE_FLY | PRE_LIN_PSI}) {
        std::mt19937_64 random_fg(5), random_formula(5);
        fast_case<TypeParam> with_fg(N, n, 3, fg, 9, random_fg), formula(N, n, 3, 0, 9, random_formula);
        TypeParam::trafo(&with_fg.fast.plan);
        TypeParam::trafo(&formula.fast.plan);
        TypeParam::adjoint(&with_fg.fast.plan);
        TypeParam::adjoint(&formula.fast.plan);
        for (int j = 0; j < 9; ++j) EXPECT_EQ(with_fg.fast.plan.f[j], formula.fast.plan.f[j]) << fg;
        for (int k = 0; k < with_fg.fast.plan.N_total; ++k)
            EXPECT_EQ(with_fg.fast.plan.f_hat[k], formula.fast.plan.f_hat[k]) << fg;
    }
}

// <A u, v> = <u, A^T v>: the adjoint is the transpose of the transform for
// every strategy, also where the window folds over itself.
TYPED_TEST(CosineSine, AdjointIsTranspose) {
    const std::vector<std::vector<int>> bandwidths = {{11}, {6, 5}, {4, 3, 5}};
    std::mt19937_64 random(9);
    for (const auto &N : bandwidths) {
        const std::vector<int> n = grids_for<TypeParam>(N);
        for (int m : {1, 2, 8})
            for (const auto &s : strategies)
                for (unsigned placement : {0u, unsigned(OUT_OF_PLACE_FFT)}) {
                    fast_case<TypeParam> c(N, n, m, s.flags | placement, 10, random);
                    EXPECT_LT(c.transposition_gap(), 1e-13) << s.name << ", d = " << N.size() << ", m = " << m;
                }
    }
}

// Coefficients up to the last grid point, the most the grid holds: the
// cosine grid's end point counts once in FFTW's DCT-I, so its factor is 1,
// and the adjoint stays the transpose.  Without oversampling the plan's own
// shape parameter leaves the top frequency outside the window's band, so the
// cosine case takes a wider one.
TYPED_TEST(CosineSine, CoefficientsOnEveryGridPoint) {
    std::mt19937_64 random(31);
    const std::vector<int> N = {TypeParam::kind::odd ? 7 : 6}, n = {6};
    for (unsigned flags : {unsigned(PRE_PSI_PER_DIM), unsigned(PRE_PSI_TENSOR)}) {
        fast_case<TypeParam> c(N, n, 2, flags, 9, random);
        c.fast.plan.window_shape[0] = 1.5 * pi;
        TypeParam::precompute_one_psi(&c.fast.plan);
        EXPECT_LT(c.transposition_gap(), 1e-13) << flags;
    }
}

// Periods shorter than the window of 2m+2 points: the walk folds the window
// over itself several times.
TYPED_TEST(CosineSine, WindowWiderThanThePeriod) {
    std::mt19937_64 random(13);
    // Cosine N = 3, n = 6 (P = 10, oversampling 5/3); sine N = 3, n = 3
    // (P = 8, oversampling 4/3), both with m = 8 (18 points): window error
    // below 1e-13 at these factors.
    const std::vector<int> N = {3}, n = {TypeParam::kind::odd ? 3 : 6};
    for (unsigned flags : {unsigned(PRE_PSI_PER_DIM), unsigned(PRE_PSI_TENSOR), 0u}) {
        fast_case<TypeParam> c(N, n, 8, flags | PRE_PHI_HUT_INV, 15, random);
        const auto [trafo_error, adjoint_error] = c.errors();
        EXPECT_LT(trafo_error, 1e-12) << flags;
        EXPECT_LT(adjoint_error, 1e-12) << flags;
    }
}

TYPED_TEST(CosineSine, SettingsThatChangeOnlyRounding) {
    // With and without the reciprocal table, in place and out of place.
    std::mt19937_64 first(21), second(21);
    const std::vector<int> N = {8, 7}, n = {grid_for<TypeParam>(8), grid_for<TypeParam>(7)};
    fast_case<TypeParam> a(N, n, 6, PRE_PSI_PER_DIM | PRE_PHI_HUT_INV | OUT_OF_PLACE_FFT, 8, first);
    fast_case<TypeParam> b(N, n, 6, PRE_PSI_PER_DIM, 8, second);
    TypeParam::trafo(&a.fast.plan);
    TypeParam::trafo(&b.fast.plan);
    for (int j = 0; j < 8; ++j) EXPECT_NEAR(a.fast.plan.f[j], b.fast.plan.f[j], 1e-14);
}

TYPED_TEST(CosineSine, DefaultPlansOfSmallBandwidths) {
    // The default grids keep the fast transform exact to the window error
    // (oversampling >= 2 at m = 8) down to N = 0.
    std::mt19937_64 random(17);
    for (int N : {0, 1, 2, 3}) {
        plan_guard<TypeParam> fast, exact;
        TypeParam::init_1d(&fast.plan, N, 5);
        TypeParam::init_1d(&exact.plan, N, 5);
        fill_nodes(fast.plan.x, 1, 5, random);
        std::copy_n(fast.plan.x, 5, exact.plan.x);
        fill_values(fast.plan.f_hat, fast.plan.N_total, random);
        std::copy_n(fast.plan.f_hat, fast.plan.N_total, exact.plan.f_hat);
        std::fill_n(fast.plan.f, 5, std::nan(""));
        TypeParam::precompute_one_psi(&fast.plan);
        TypeParam::trafo(&fast.plan);
        TypeParam::trafo_direct(&exact.plan);
        for (int j = 0; j < 5; ++j)
            EXPECT_NEAR(fast.plan.f[j], exact.plan.f[j], 1e-13) << "N = " << N << ", node " << j;
        if (fast.plan.N_total == 0) {
            for (int j = 0; j < 5; ++j) EXPECT_EQ(fast.plan.f[j], 0.0) << "empty sum, N = " << N;
        }
        fill_values(fast.plan.f, 5, random);
        TypeParam::adjoint(&fast.plan); // must not touch a missing FFTW plan
    }
}

// Grids of 2^16 points and more planned under FFTW_ESTIMATE take their
// real-to-real transform by lines on the team, only over the lines that hold
// coefficients; a grid of one dimension through a complex DFT of half its
// period.  In place and out of place, on one thread and on three.
TYPED_TEST(CosineSine, LargeEstimatedGridsByLines) {
    const std::vector<std::vector<int>> bandwidths = {{40000}, {150, 130}, {20, 22, 21}};
    std::mt19937_64 random(47);
    for (const auto &N : bandwidths) {
        const std::vector<int> n = grids_for<TypeParam>(N);
        for (unsigned arrangement : {0u, unsigned(OUT_OF_PLACE_FFT)})
            for (int threads : {1, 3}) {
                const int before = omp_get_max_threads();
                omp_set_num_threads(threads);
                fast_case<TypeParam> c(N, n, 8, PRE_PSI_PER_DIM | PRE_PHI_HUT_INV | arrangement, 20, random);
                const auto [trafo_error, adjoint_error] = c.errors();
                omp_set_num_threads(before);
                // Oversampling 2 at m = 8: the window error is about 3e-15,
                // but each node's distance to its window, from the product
                // P x, carries a rounding error of up to P/2 * 1.1e-16 grid
                // steps (1e-11 on the 1-d grid, P = 160000).
                const double bound = 1e-12 + 1e-16 * 2 * (n[0] + 1);
                EXPECT_LT(trafo_error, bound) << "d = " << N.size() << ", flags " << arrangement << ", threads "
                                              << threads;
                EXPECT_LT(adjoint_error, bound) << "d = " << N.size() << ", flags " << arrangement << ", threads "
                                                << threads;
            }
    }
}

// No coefficients: the sum is empty, whatever grid FFTW could or could not
// plan for (none for an empty grid or a one-point DCT-I).
TYPED_TEST(CosineSine, EmptySumsWriteZeros) {
    const struct {
        int N, n;
    } cases[] = {{0, 0}, {0, 1}, {1, 0}, {0, 6}};
    for (auto c : cases) {
        plan_guard<TypeParam> g;
        TypeParam::init_guru(&g.plan, 1, &c.N, 3, &c.n, 2,
                             PRE_PSI_PER_DIM | PRE_PHI_HUT_INV | ALLOC_X | ALLOC_F | ALLOC_F_HAT | CREATE_FFT_PLANS,
                             FFTW_ESTIMATE);
        if (g.plan.N_total != 0) continue; // the cosine plan has one coefficient for N = 1
        std::fill_n(g.plan.x, 3, 0.25);
        std::fill_n(g.plan.f, 3, std::nan(""));
        TypeParam::precompute_one_psi(&g.plan);
        TypeParam::trafo(&g.plan);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(g.plan.f[j], 0.0) << "N = " << c.N << ", n = " << c.n;
        TypeParam::adjoint(&g.plan);
    }
}

TYPED_TEST(CosineSine, SizesOffTheGridGiveTheExactSums) {
    // Guru sizes that the check reports: the fast steps would leave the grid,
    // so the transforms compute the exact sums instead.
    struct {
        std::vector<int> N, n;
        int m;
    } cases[] = {{{10}, {4}, 2}, {{5}, {1}, 2}, {{6, 4}, {14, 9}, -1}, {{6}, {0}, 0}};
    std::mt19937_64 random(19);
    for (const auto &c : cases) {
        fast_case<TypeParam> f(c.N, c.n, c.m, PRE_PSI_TENSOR | PRE_PHI_HUT_INV, 6, random);
        const auto [trafo_error, adjoint_error] = f.errors();
        EXPECT_EQ(trafo_error, 0.0) << c.n[0] << " " << c.m;
        EXPECT_EQ(adjoint_error, 0.0) << c.n[0] << " " << c.m;
    }
}

// A plan made without CREATE_FFT_PLANS has no FFT plan or buffers: it
// passes the check, and its transforms compute the exact sums, as a core
// plan's do, on a team as on one thread (the fast steps wrote into the
// missing buffers).
TYPED_TEST(CosineSine, PlansWithoutFftPlansGiveTheExactSums) {
    const int team = omp_get_max_threads();
    const std::vector<std::vector<int>> bandwidths = {{24}, {12, 10}};
    std::mt19937_64 random(37);
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        for (const auto &N : bandwidths)
            for (unsigned strategy : {unsigned(PRE_PSI_PER_DIM), unsigned(PRE_PSI_TENSOR), 0u}) {
                fast_case<TypeParam> c(N, grids_for<TypeParam>(N), 8, strategy | PRE_PHI_HUT_INV, 40, random, 0);
                // The nodes on 0.5 where the check wants them: just below.
                auto &x = c.fast.plan.x;
                for (int64_t i = 0; i < c.fast.plan.d * c.fast.plan.M_total; ++i)
                    if (x[i] == 0.5) x[i] = c.exact.plan.x[i] = std::nextafter(0.5, 0.0);
                EXPECT_EQ(TypeParam::check(&c.fast.plan), nullptr);
                const auto [trafo_error, adjoint_error] = c.errors();
                EXPECT_EQ(trafo_error, 0.0) << threads << " threads, d = " << N.size() << ", flags " << strategy;
                EXPECT_EQ(adjoint_error, 0.0) << threads << " threads, d = " << N.size() << ", flags " << strategy;
            }
    }
    omp_set_num_threads(team);
}

// The full tensor's steps walk the stored period: such a plan holds its grid
// and no unfolded copy, after its initialisation and through its calls,
// while a plan of the per-dimension table keeps one beside its grid.
TYPED_TEST(CosineSine, TensorPlansHoldNoUnfoldedGrid) {
    const int N[2] = {128, 128}, M = 64;
    const int n[2] = {grid_for<TypeParam>(N[0]), grid_for<TypeParam>(N[1])};
    const unsigned flags = PRE_PHI_HUT_INV | ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS;
    std::mt19937_64 random(41);
    // One thread: the grid transform's scratch, a block of lines a thread,
    // stays well below an unfolded grid.
    const int team = omp_get_max_threads();
    omp_set_num_threads(1);
    for (unsigned strategy : {unsigned(PRE_PSI_TENSOR), unsigned(PRE_PSI_PER_DIM)}) {
        kivf_test::counting_hooks hooks;
        plan_guard<TypeParam> g;
        TypeParam::init_guru(&g.plan, 2, N, M, n, 8, flags | strategy, FFTW_ESTIMATE);
        const auto &p = g.plan;
        const int64_t unfolded = 8 * kivf::detail::unfolded_doubles<typename TypeParam::kind>(&p);
        // The grid, the arrays and the deconvolution rows, besides the table.
        const int64_t table = strategy == PRE_PSI_TENSOR ? 16 * 18 * 18 * M + 8 * M : 8 * 2 * 18 * M;
        const int64_t own = 8 * (p.n_total + p.N_total + 3 * M + 2 * N[0]) + table;
        const int64_t after_init = hooks.live_bytes();
        fill_nodes(g.plan.x, 2, M, random);
        fill_values(g.plan.f_hat, p.N_total, random);
        fill_values(g.plan.f, M, random);
        hooks.reset_peak();
        TypeParam::precompute_one_psi(&g.plan);
        TypeParam::trafo(&g.plan);
        TypeParam::adjoint(&g.plan);
        const int64_t calls = hooks.peak_bytes() - after_init;
        if (strategy == PRE_PSI_TENSOR) {
            EXPECT_EQ(unfolded, 0);
            // 16 KiB: the parameter arrays and the small scratch of a call.
            EXPECT_LT(after_init, own + 16384);
            EXPECT_LT(calls, 8 * p.n_total / 4);
        } else {
            EXPECT_GT(unfolded, 8 * p.n_total);
            EXPECT_GT(after_init, own + unfolded);
        }
    }
    omp_set_num_threads(team);
}

// A plan that its initialisation admits can be precomputed and used: the
// memory check's need covers the plan's blocks and what the precomputation
// and the calls allocate for themselves (node sorts, the adjoint's own node
// order and subgrids or runs, the grid transform's blocks), on one thread
// and on a team.
TYPED_TEST(CosineSine, InitRequiresWhatItsCallsAllocate) {
    const int team = omp_get_max_threads();
    const unsigned arrays = PRE_PHI_HUT_INV | ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS;
    const struct {
        std::vector<int> N;
        int M;
        unsigned flags;
    } cases[] = {
        {{4096}, 40000, arrays | PRE_PSI_PER_DIM | OUT_OF_PLACE_FFT},
        {{4096}, 40000, arrays | PRE_PSI_PER_DIM | SORT_NODE_INDICES},
        {{64, 64}, 40000, arrays | PRE_PSI_PER_DIM | SORT_NODE_INDICES},
        {{64, 64}, 40000, arrays | PRE_PSI_PER_DIM},
        {{64, 64}, 20000, arrays | PRE_LIN_PSI | SORT_NODE_INDICES},
        {{64, 64}, 20000, arrays | FG_PSI_ON_THE_FLY | SORT_NODE_INDICES},
        {{64, 64}, 2000, arrays | PRE_PSI_TENSOR},
        {{16, 16, 16}, 20000, arrays | PRE_FG_PSI_FACTORS | SORT_NODE_INDICES},
        {{16, 16, 16}, 20000, arrays},
    };
    std::mt19937_64 random(43);
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        for (const auto &c : cases) {
            kivf_test::counting_hooks hooks;
            plan_guard<TypeParam> g;
            const int d = static_cast<int>(c.N.size());
            const std::vector<int> n = grids_for<TypeParam>(c.N);
            TypeParam::init_guru(&g.plan, d, c.N.data(), c.M, n.data(), 6, c.flags, FFTW_ESTIMATE);
            const uint64_t required = kivf::detail::required_bytes(&g.plan);
            fill_nodes(g.plan.x, d, c.M, random);
            fill_values(g.plan.f_hat, g.plan.N_total, random);
            fill_values(g.plan.f, c.M, random);
            TypeParam::precompute_one_psi(&g.plan);
            TypeParam::trafo(&g.plan);
            TypeParam::adjoint(&g.plan);
            EXPECT_LE(static_cast<uint64_t>(hooks.peak_bytes()), required)
                << threads << " threads, d = " << d << ", flags " << std::hex << c.flags;
        }
    }
    omp_set_num_threads(team);
}

TEST(CosineSineFast, NodesOnTheEndsOfTheRange) {
    // A constant cosine series gives 1 everywhere; any sine series vanishes
    // at 0 and at 0.5.
    plan_guard<cosine_api> c;
    plan_guard<sine_api> s;
    kivc_init_1d(&c.plan, 1, 2);
    kivs_init_1d(&s.plan, 12, 2);
    c.plan.x[0] = s.plan.x[0] = 0.0;
    c.plan.x[1] = s.plan.x[1] = 0.5;
    c.plan.f_hat[0] = 1.0;
    std::mt19937_64 random(23);
    fill_values(s.plan.f_hat, s.plan.N_total, random);
    kivc_precompute_one_psi(&c.plan);
    kivs_precompute_one_psi(&s.plan);
    kivc_trafo(&c.plan);
    kivs_trafo(&s.plan);
    for (int j = 0; j < 2; ++j) {
        EXPECT_NEAR(c.plan.f[j], 1.0, 1e-14);
        EXPECT_NEAR(s.plan.f[j], 0.0, 1e-14);
    }
}

// The window steps run on the team: every node's sample is summed by one
// thread, and the adjoint adds blockwise, each grid point from one thread in
// the order of the sorted nodes (plans without an order sort for the call).
// So repeated calls give the same bits, with sorted nodes and without, and
// a team of one the same sums up to rounding.
TYPED_TEST(CosineSine, RepeatedCallsOnATeamGiveTheSameBits) {
    const int team = omp_get_max_threads();
    omp_set_num_threads(4);
    const std::vector<std::vector<int>> bandwidths = {{40}, {12, 10}, {6, 5, 7}};
    std::mt19937_64 random(43);
    for (const auto &N : bandwidths) {
        const std::vector<int> n = grids_for<TypeParam>(N);
        for (unsigned order : {0u, unsigned(SORT_NODE_INDICES)})
            for (unsigned table : {unsigned(PRE_PSI_PER_DIM), unsigned(PRE_PSI_TENSOR), 0u}) {
                fast_case<TypeParam> c(N, n, 3, table | order, 300, random);
                auto &p = c.fast.plan;
                const std::vector<double> f(p.f, p.f + p.M_total), f_hat(p.f_hat, p.f_hat + p.N_total);
                std::vector<double> first_f, first_f_hat;
                for (int call = 0; call < 3; ++call) {
                    std::copy(f_hat.begin(), f_hat.end(), p.f_hat);
                    TypeParam::trafo(&p);
                    const std::vector<double> samples(p.f, p.f + p.M_total);
                    std::copy(f.begin(), f.end(), p.f);
                    TypeParam::adjoint(&p);
                    const std::vector<double> coefficients(p.f_hat, p.f_hat + p.N_total);
                    if (call == 0) {
                        first_f = samples;
                        first_f_hat = coefficients;
                    }
                    EXPECT_EQ(samples, first_f) << "d = " << N.size() << ", flags " << (table | order);
                    EXPECT_EQ(coefficients, first_f_hat) << "d = " << N.size() << ", flags " << (table | order);
                }
                // A team of one adds in node order, without sorting: the same
                // sums up to rounding.
                omp_set_num_threads(1);
                std::copy(f_hat.begin(), f_hat.end(), p.f_hat);
                TypeParam::trafo(&p);
                const double f_scale = norm_1(f_hat.data(), p.N_total), f_hat_scale = norm_1(f.data(), p.M_total);
                EXPECT_LT(max_difference(first_f, p.f, p.M_total), 1e-14 * f_scale) << "d = " << N.size();
                std::copy(f.begin(), f.end(), p.f);
                TypeParam::adjoint(&p);
                EXPECT_LT(max_difference(first_f_hat, p.f_hat, p.N_total), 1e-14 * f_hat_scale) << "d = " << N.size();
                omp_set_num_threads(4);
            }
    }
    omp_set_num_threads(team);
}

// Many nodes on a line: from three threads on the adjoint spreads by runs,
// with the rows evaluated from the window's half-step fits instead of read
// from the table.  The same bits on every call with one team, the sums of a
// team of one (rows from the table) up to rounding, and the exact sums to
// the window's accuracy.
TYPED_TEST(CosineSine, AdjointOfManyNodesOnALineOnATeam) {
    const int team = omp_get_max_threads();
    std::mt19937_64 random(47);
    const std::vector<int> N = {300};
    fast_case<TypeParam> c(N, grids_for<TypeParam>(N), 8, PRE_PSI_PER_DIM | PRE_PHI_HUT_INV, 20000, random);
    auto &p = c.fast.plan;
    const std::vector<double> f(p.f, p.f + p.M_total);
    const double scale = norm_1(f.data(), p.M_total);
    auto adjoint_with = [&](int threads) {
        omp_set_num_threads(threads);
        std::copy(f.begin(), f.end(), p.f);
        TypeParam::adjoint(&p);
        return std::vector<double>(p.f_hat, p.f_hat + p.N_total);
    };
    const std::vector<double> alone = adjoint_with(1);
    for (int threads : {3, 4}) {
        const std::vector<double> first = adjoint_with(threads);
        EXPECT_EQ(adjoint_with(threads), first) << "threads " << threads;
        EXPECT_LT(max_difference(alone, first.data(), p.N_total), 1e-14 * scale) << "threads " << threads;
    }
    omp_set_num_threads(4);
    EXPECT_LT(c.errors().second, 1e-12);
    omp_set_num_threads(team);
}

// ---------------------------------------------------------------------------
// Plans on several threads

// One plan made, run and released: its samples followed by its coefficients.
// `kind` 0 is the cosine, 1 the sine and 2 the core transform; FFTW_MEASURE
// makes the planner time and keep wisdom, the state that two planners at
// once would corrupt.
std::vector<double> run_one_plan(int kind, int d) {
    const std::vector<int> N(d, 10), n(d, 24);
    const int M = 20;
    const unsigned flags = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F | ALLOC_F_HAT | CREATE_FFT_PLANS |
                           SORT_NODE_INDICES | ADJOINT_OMP_BLOCKWISE;
    std::mt19937_64 random(41 + kind);
    std::vector<double> out;
    auto real_plan = [&](auto api) {
        using Api = decltype(api);
        plan_guard<Api> g;
        Api::init_guru(&g.plan, d, N.data(), M, n.data(), 4, flags, FFTW_MEASURE);
        fill_nodes(g.plan.x, d, M, random);
        fill_values(g.plan.f_hat, g.plan.N_total, random);
        Api::precompute_one_psi(&g.plan);
        Api::trafo(&g.plan);
        out.assign(g.plan.f, g.plan.f + M);
        Api::adjoint(&g.plan);
        out.insert(out.end(), g.plan.f_hat, g.plan.f_hat + g.plan.N_total);
    };
    if (kind == 0) {
        real_plan(cosine_api{});
    } else if (kind == 1) {
        real_plan(sine_api{});
    } else {
        kivf_test::core_plan_guard g;
        kivf_init_guru(&g.plan, d, N.data(), M, n.data(), 4, flags, FFTW_MEASURE);
        std::uniform_real_distribution<double> node(-0.5, 0.5), value(-1.0, 1.0);
        for (int64_t i = 0; i < d * M; ++i) g.plan.x[i] = node(random);
        for (int64_t k = 0; k < g.plan.N_total; ++k) g.plan.f_hat[k][0] = value(random), g.plan.f_hat[k][1] = 0.0;
        kivf_precompute_one_psi(&g.plan);
        kivf_trafo(&g.plan);
        for (int j = 0; j < M; ++j) out.push_back(g.plan.f[j][0]), out.push_back(g.plan.f[j][1]);
        kivf_adjoint(&g.plan);
        for (int64_t k = 0; k < g.plan.N_total; ++k) out.push_back(g.plan.f_hat[k][0]), out.push_back(g.plan.f_hat[k][1]);
    }
    return out;
}

// Cosine, sine and core plans made, run and destroyed on six threads at
// once, each round checked against the same plan made alone.  The planning
// lock keeps FFTW's planner to one thread at a time.  Each thread runs its
// transforms with a team of two, as the plans made alone did.
TEST(CosineSineThreads, PlansOnSeveralThreadsAtOnce) {
    constexpr int threads = 6, rounds = 8;
    const int team = omp_get_max_threads();
    omp_set_num_threads(2);
    std::vector<std::vector<double>> alone(threads);
    for (int t = 0; t < threads; ++t) alone[t] = run_one_plan(t % 3, 1 + t / 3);
    std::vector<double> worst(threads, 0.0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            omp_set_num_threads(2);
            for (int round = 0; round < rounds; ++round) {
                const std::vector<double> again = run_one_plan(t % 3, 1 + t / 3);
                double scale = 0.0, gap = again.size() == alone[t].size() ? 0.0 : 1.0;
                for (double v : alone[t]) scale = std::max(scale, std::fabs(v));
                for (size_t i = 0; i < again.size() && i < alone[t].size(); ++i)
                    gap = std::max(gap, std::fabs(again[i] - alone[t][i]) / scale);
                worst[t] = std::max(worst[t], gap);
            }
        });
    for (auto &w : workers) w.join();
    omp_set_num_threads(team);
    // FFTW_MEASURE may pick another algorithm for the same size each time:
    // rounding only.
    for (int t = 0; t < threads; ++t) EXPECT_LT(worst[t], 1e-13) << "kind " << t % 3 << ", d = " << 1 + t / 3;
}

} // namespace
