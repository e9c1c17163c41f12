// The spherical Fourier transform: plan and module life cycle, closed forms,
// fast against direct, adjointness, a quadrature round trip, the grid form,
// the NaN answers of unavailable transforms, and allocation discipline.
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "counting_hooks.hpp"
#include "kivh.h"
#include "quadrature.hpp"
#include "sphere_plans.hpp"
#include "spherical/kivh.hpp"

namespace {

using namespace kivf_test;

constexpr double pi = sphere_pi;

// The transform and its adjoint as a user of the plan calls them.
using transform = void (*)(kivh_plan *);

// The fast transform of seeded coefficients and the fast adjoint of seeded
// samples, at seeded points, normalised, under the module in place.
struct fast_results {
    std::vector<cplx> f, f_hat;
};

// The same on a plan whose points are set.
fast_results run_fast_on(plan_guard &t, unsigned seed) {
    t.random_coefficients(seed + 1);
    kivh_trafo(&t.plan);
    fast_results results{t.samples(), {}};
    t.random_samples(seed + 2);
    kivh_adjoint(&t.plan);
    results.f_hat = t.coefficients();
    return results;
}

fast_results run_fast(int N, int M, unsigned seed) {
    plan_guard t(N, M, owned_arrays | KIVH_NORMALISE);
    t.random_points(seed);
    return run_fast_on(t, seed);
}

// ---------------------------------------------------------------------------
// Plan and module life cycle

TEST(SphericalPlan, SizesLayoutAndInnerPlan) {
    EXPECT_EQ(index_of(0, 0, 0), 3);
    EXPECT_EQ(index_of(2, 2, -2), 35);
    EXPECT_EQ(index_of(2, 0, 0), 21);

    plan_guard small(2, 10);
    EXPECT_EQ(small.plan.N_total, 36);
    EXPECT_EQ(small.plan.M_total, 10);
    // N < 5 runs the direct sums: no inner plan is made.
    EXPECT_EQ(small.plan.inner_plan.d, 0);

    plan_guard fast(5, 10);
    const kivf_plan &inner = fast.plan.inner_plan;
    ASSERT_EQ(inner.d, 2);
    EXPECT_EQ(inner.N[0], 12);
    EXPECT_EQ(inner.N[1], 12);
    EXPECT_EQ(inner.n[0], 20);
    EXPECT_EQ(inner.n[1], 20);
    EXPECT_EQ(inner.m, 6);
    EXPECT_EQ(inner.M_total, 10);
    EXPECT_EQ(inner.f_hat, fast.plan.f_hat);
    EXPECT_EQ(inner.x, fast.plan.x);

    plan_guard skip(5, 10, owned_arrays | KIVH_SKIP_FAST);
    EXPECT_EQ(skip.plan.inner_plan.d, 0);
}

// The inner FFT length: the smallest length of at least 4N made of primes up
// to 7 with at most 2^3, where FFTW is fast (4N itself may hold a large
// prime, a power of two slows the grid's column transforms).
TEST(SphericalPlan, InnerFFTLength) {
    const struct {
        int N, n;
    } lengths[] = {{5, 20}, {8, 35}, {64, 270}, {255, 1029}};
    for (const auto &c : lengths) {
        plan_guard t(c.N, 1);
        EXPECT_EQ(t.plan.inner_plan.n[0], c.n) << "N = " << c.N;
        EXPECT_EQ(t.plan.inner_plan.n[1], c.n) << "N = " << c.N;
    }
}

// The default inits size the inner FFT for every bandwidth they are given,
// even one that leaves no inner plan: a bandwidth of 0 or below must not
// send that search into an endless loop.
TEST(SphericalPlan, DefaultInitsOfBandwidthZeroOrBelowReturn) {
    for (int N : {0, -1}) {
        kivh_plan plan;
        std::memset(&plan, 0, sizeof plan);
        kivh_init(&plan, N, 4);
        EXPECT_EQ(plan.M_total, 4) << "N = " << N;
        kivh_finalize(&plan);
    }
}

TEST(SphericalPlan, GridNodes) {
    plan_guard grid(1, 0, owned_arrays | KIVH_GRID_NODES);
    ASSERT_EQ(grid.plan.M_total, 12);
    // 4 rows of 3: phi/(2 pi) = -1/2, -1/4, 0, 1/4; theta/(2 pi) = 0, 1/4, 1/2.
    for (int i = 0; i < 4; ++i)
        for (int t = 0; t < 3; ++t) {
            EXPECT_EQ(grid.plan.x[2 * (3 * i + t)], -0.5 + 0.25 * i);
            EXPECT_EQ(grid.plan.x[2 * (3 * i + t) + 1], 0.25 * t);
        }
    plan_guard five(5, 0, owned_arrays | KIVH_GRID_NODES);
    EXPECT_EQ(five.plan.M_total, 84);
    EXPECT_EQ(five.plan.inner_plan.d, 0);
}

TEST(SphericalModule, PrecomputeOnceForgetOnce) {
    using kivf::detail::wisdom;
    {
        module_guard module(5);
        EXPECT_TRUE(wisdom.initialised);
        EXPECT_EQ(wisdom.max_bandwidth, 8);
        EXPECT_EQ(wisdom.max_bandwidth_log2, 3);
        ASSERT_NE(wisdom.thread_contexts, nullptr);
        EXPECT_EQ(wisdom.thread_contexts[0]->family_count, 9);
        EXPECT_EQ(wisdom.thread_contexts[0]->max_length, 8);
        for (int t = 1; t < wisdom.thread_count; ++t)
            EXPECT_EQ(wisdom.thread_contexts[t]->families, wisdom.thread_contexts[0]->families);
        // The tables hold 9 rows of 10: order 8, degree 8 is the last alpha.
        std::vector<double> row(10);
        alpha_al_row(row.data(), 8, 8);
        EXPECT_EQ(wisdom.alpha_table[9 * 10 - 1], row[9]);

        // A second call changes nothing, not even with a larger bandwidth.
        kivh_precompute(100, 1000.0, 0, 0);
        EXPECT_EQ(wisdom.max_bandwidth, 8);
    }
    EXPECT_FALSE(wisdom.initialised);
    kivh_forget(); // twice in a row: nothing
    EXPECT_FALSE(wisdom.initialised);

    module_guard small(4);
    EXPECT_EQ(wisdom.max_bandwidth, 4);
    EXPECT_EQ(wisdom.thread_contexts, nullptr);
}

// A negative bandwidth is taken as 0 (the power-of-two search would not end).
TEST(SphericalModule, NegativeBandwidth) {
    module_guard module(-3);
    EXPECT_EQ(kivf::detail::wisdom.max_bandwidth, 1);
}

// ---------------------------------------------------------------------------
// Closed forms: L_k^|n|(theta) e^{i n phi}, no Condon-Shortley phase.

struct closed_form {
    int k, n;
    double (*L)(double theta);
};

const closed_form closed_forms[] = {
    {0, 0, [](double) { return 1.0; }},
    {1, 0, [](double t) { return std::cos(t); }},
    {1, 1, [](double t) { return std::sin(t) / std::sqrt(2.0); }},
    {1, -1, [](double t) { return std::sin(t) / std::sqrt(2.0); }},
    {2, 0, [](double t) { return 1.5 * std::cos(t) * std::cos(t) - 0.5; }},
    {2, 1, [](double t) { return std::sqrt(1.5) * std::sin(t) * std::cos(t); }},
    {2, -1, [](double t) { return std::sqrt(1.5) * std::sin(t) * std::cos(t); }},
    {2, 2, [](double t) { return std::sqrt(3.0 / 8) * std::sin(t) * std::sin(t); }},
    {2, -2, [](double t) { return std::sqrt(3.0 / 8) * std::sin(t) * std::sin(t); }},
};

cplx basis_value(const closed_form &form, const kivh_plan &plan, int64_t j) {
    const double phi = 2 * pi * plan.x[2 * j], theta = 2 * pi * plan.x[2 * j + 1];
    const double scale = (plan.flags & KIVH_NORMALISE) ? std::sqrt((2 * form.k + 1) / (4 * pi)) : 1.0;
    return scale * form.L(theta) * std::polar(1.0, form.n * phi);
}

struct form_case {
    const char *name;
    int N;
    unsigned flags;
    transform trafo, adjoint;
    double bound;
};

// Fast forms at m = 6: the window's error, about 1e-11 of ||f_hat||_1; the
// direct sums: rounding of a few recurrence steps.
const form_case form_cases[] = {
    {"direct", 2, 0, kivh_trafo_direct, kivh_adjoint_direct, 1e-14},
    {"direct", 7, 0, kivh_trafo_direct, kivh_adjoint_direct, 1e-14},
    {"fast below 5", 3, 0, kivh_trafo, kivh_adjoint, 1e-14},
    {"fast", 5, 0, kivh_trafo, kivh_adjoint, 1e-10},
    {"fast", 8, 0, kivh_trafo, kivh_adjoint, 1e-10},
    {"fast on the grid", 6, KIVH_GRID_NODES, kivh_trafo, kivh_adjoint, 1e-13},
};

TEST(SphericalClosedForms, EveryFunctionUpToDegreeTwo) {
    module_guard module(8);
    for (const form_case &c : form_cases)
        for (unsigned normalise : {0u, KIVH_NORMALISE}) {
            plan_guard t(c.N, 30, owned_arrays | c.flags | normalise);
            if (!(c.flags & KIVH_GRID_NODES)) t.random_points(7);
            const std::string what = std::string(c.name) + ", N = " + std::to_string(c.N) +
                                     (normalise ? ", normalised" : "");
            const cplx value(0.6, -0.8);
            for (const closed_form &form : closed_forms) {
                t.clear_coefficients();
                t.coefficient(form.k, form.n) = value;
                c.trafo(&t.plan);
                for (int64_t j = 0; j < t.plan.M_total; ++j)
                    ASSERT_NEAR(std::abs(t.f()[j] - value * basis_value(form, t.plan, j)), 0.0, c.bound)
                        << what << ", k = " << form.k << ", n = " << form.n << ", node " << j;
            }
            // Adjoint: f_hat(k, n) = sum_j f_j conj(basis at x_j).
            t.random_samples(3);
            const auto samples = t.samples();
            c.adjoint(&t.plan);
            for (const closed_form &form : closed_forms) {
                cplx expected = 0;
                for (int64_t j = 0; j < t.plan.M_total; ++j)
                    expected += samples[j] * std::conj(basis_value(form, t.plan, j));
                EXPECT_NEAR(std::abs(t.coefficient(form.k, form.n) - expected), 0.0, c.bound * l1_norm(samples))
                    << what << ", adjoint, k = " << form.k << ", n = " << form.n;
            }
        }
}

TEST(SphericalClosedForms, BandwidthZero) {
    module_guard module(0);
    for (unsigned normalise : {0u, KIVH_NORMALISE})
        for (transform trafo : {kivh_trafo, kivh_trafo_direct}) {
            plan_guard t(0, 5, owned_arrays | normalise);
            t.random_points(1);
            t.coefficient(0, 0) = {2.0, -1.0};
            trafo(&t.plan);
            const cplx expected = normalise ? cplx(2.0, -1.0) * std::sqrt(1 / (4 * pi)) : cplx(2.0, -1.0);
            for (const cplx &v : t.samples()) EXPECT_NEAR(std::abs(v - expected), 0.0, 1e-15);
        }
    for (transform adjoint : {kivh_adjoint, kivh_adjoint_direct}) {
        plan_guard t(0, 5);
        t.random_points(1);
        t.random_samples(2);
        cplx sum = 0;
        for (const cplx &v : t.samples()) sum += v;
        adjoint(&t.plan);
        EXPECT_NEAR(std::abs(t.coefficient(0, 0) - sum), 0.0, 1e-14);
    }
}

// ---------------------------------------------------------------------------
// Fast against direct

// Each variant runs the fast path with some of its approximations replaced
// by exact sums, so that each one's share of the error shows.  The
// transform's errors are measured against ||f_hat||_1, a sum over (N+1)^2
// coefficients, the adjoint's against ||f||_1 over a few dozen points: the
// same error per operator entry looks larger in the adjoint.
const std::vector<fast_variant> variants = {
    // Direct polynomial transforms and 2-d sums: only the rewrites remain.
    // The Chebyshev series of odd orders divided by sin(theta) grow like N,
    // so rounding grows like N^2 eps in the adjoint.
    {"exact steps", KIVH_DIRECT_POLY | KIVH_DIRECT_KIVF, 6, 1e-13, 1e-13},
    // The polynomial transform alone: threshold 1000 lets cascade values
    // reach 1000, which multiplies rounding by as much (about 3e-12 in the
    // adjoint at N = 128).
    {"fast polynomial transform", KIVH_DIRECT_KIVF, 6, 1e-13, 1e-11},
    // The 2-d kivf transform alone: window cut-off 6 at oversampling near 2.
    {"fast kivf", KIVH_DIRECT_POLY, 6, 1e-11, 1e-11},
    {"fast", 0, 6, 1e-11, 1e-11},
    // Cut-off 8 leaves the polynomial transform's share.
    {"fast, cut-off 8", 0, 8, 1e-12, 1e-11},
};

TEST(SphericalAccuracy, FastAgainstDirect) {
    // N = 1024 runs in the slow binary.
    for (int N : {5, 8, 64, 128}) check_fast_against_direct(N, N < 128 ? 60 : 30, variants);
}

// <A u, v> = <u, A^H v> for the fast operators at the points and on the grid.
TEST(SphericalAccuracy, AdjointIdentity) {
    module_guard module(64);
    for (int N : {8, 64})
        for (unsigned flags : {0u, KIVH_GRID_NODES, KIVH_NORMALISE}) {
            plan_guard t(N, 500, owned_arrays | flags);
            if (!(flags & KIVH_GRID_NODES)) t.random_points(5);
            t.random_coefficients(6);
            const auto u = t.coefficients();
            kivh_trafo(&t.plan);
            const auto Au = t.samples();
            t.random_samples(7);
            const auto v = t.samples();
            kivh_adjoint(&t.plan);
            const auto AHv = t.coefficients();
            cplx left = 0, right = 0;
            double scale = 0;
            for (size_t j = 0; j < v.size(); ++j) left += Au[j] * std::conj(v[j]), scale += std::abs(Au[j] * v[j]);
            for (size_t k = 0; k < u.size(); ++k) right += u[k] * std::conj(AHv[k]);
            // The same sums in another order: rounding of the FFTs, the
            // cascade and the window step.
            EXPECT_LT(std::abs(left - right) / scale, 1e-12) << "N = " << N << ", flags " << std::hex << flags;
        }
}

// With normalised coefficients the basis is orthonormal on the sphere, and
// the product rule of N+1 Gauss-Legendre nodes in cos(theta) by 2N+2
// equispaced phi is exact for the degree-2N products: synthesis, weighting
// and the adjoint give the coefficients back.
TEST(SphericalAccuracy, QuadratureRoundTrip) {
    const int N = 64, rows = 2 * N + 2, M = (N + 1) * rows;
    module_guard module(N);
    const kivf_test::gauss_legendre_rule rule = kivf_test::gauss_legendre(N + 1);
    struct form {
        const char *name;
        transform trafo, adjoint;
        double bound;
    };
    // Direct: rounding of O(N) recurrence steps summed over M points; fast:
    // the window's error of both directions.
    for (const form &f : {form{"direct", kivh_trafo_direct, kivh_adjoint_direct, 1e-12},
                          form{"fast", kivh_trafo, kivh_adjoint, 1e-9}}) {
        plan_guard t(N, M, owned_arrays | KIVH_NORMALISE | KIVH_KEEP_COEFFS);
        for (int i = 0; i < rows; ++i)
            for (int l = 0; l <= N; ++l) {
                t.plan.x[2 * (i * (N + 1) + l)] = (i - (N + 1)) / static_cast<double>(rows);
                t.plan.x[2 * (i * (N + 1) + l) + 1] = static_cast<double>(std::acos(rule.nodes[l]) / (2 * pi));
            }
        kivh_precompute_x(&t.plan);
        t.random_coefficients(21);
        const auto original = t.coefficients();
        f.trafo(&t.plan);
        for (int i = 0; i < rows; ++i)
            for (int l = 0; l <= N; ++l) t.f()[i * (N + 1) + l] *= static_cast<double>(rule.weights[l]) * (2 * pi / rows);
        f.adjoint(&t.plan);
        EXPECT_LT(max_difference(t.coefficients(), original), f.bound) << f.name;
    }
}

// The grid form and the point form at the grid's points compute the same.
TEST(SphericalAccuracy, GridFormAgainstPointForm) {
    module_guard module(16);
    for (int N : {5, 12}) {
        plan_guard grid(N, 0, owned_arrays | KIVH_GRID_NODES | KIVH_KEEP_COEFFS);
        plan_guard points(N, static_cast<int>(grid.plan.M_total), owned_arrays);
        std::copy(grid.plan.x, grid.plan.x + 2 * grid.plan.M_total, points.plan.x);
        kivh_precompute_x(&points.plan);
        grid.random_coefficients(31);
        const auto coefficients = grid.all_coefficients();
        points.set_all_coefficients(coefficients);
        kivh_trafo(&grid.plan);
        kivh_trafo(&points.plan);
        // The point form carries the window's error, the grid form none.
        EXPECT_LT(max_difference(grid.samples(), points.samples()) / l1_norm(coefficients), 1e-11) << N;
        grid.random_samples(32);
        points.set_samples(grid.samples());
        kivh_adjoint(&grid.plan);
        kivh_adjoint(&points.plan);
        EXPECT_LT(max_difference(grid.coefficients(), points.coefficients()) / l1_norm(grid.samples()), 1e-11) << N;
    }
}

// Below 5 the grid takes the direct sums, which need no x: the grid points
// are computed, not read, so a grid plan without KIVH_ALLOC_X works.
TEST(SphericalAccuracy, SmallGridWithoutNodeArray) {
    module_guard module(4);
    plan_guard with_x(3, 0, owned_arrays | KIVH_GRID_NODES);
    plan_guard without_x(3, 0, KIVH_ALLOC_F_HAT | KIVH_ALLOC_F | KIVH_GRID_NODES);
    ASSERT_EQ(without_x.plan.x, nullptr);
    with_x.random_coefficients(4);
    without_x.set_all_coefficients(with_x.all_coefficients());
    kivh_trafo(&with_x.plan);
    kivh_trafo(&without_x.plan);
    EXPECT_EQ(with_x.samples(), without_x.samples());
    kivh_adjoint(&with_x.plan);
    kivh_adjoint(&without_x.plan);
    EXPECT_EQ(with_x.coefficients(), without_x.coefficients());
}

// Every bandwidth from 0 works, fast and direct, at points and on the grid;
// the fast forms are driven through the plan header as the solver does.
TEST(SphericalAccuracy, EveryBandwidthFromZero) {
    module_guard module(8);
    for (int N = 0; N <= 8; ++N)
        for (unsigned grid : {0u, KIVH_GRID_NODES}) {
            plan_guard t(N, 40, owned_arrays | KIVH_KEEP_COEFFS | grid);
            if (!grid) t.random_points(static_cast<unsigned>(N));
            t.random_coefficients(41);
            kivh_trafo_direct(&t.plan);
            const auto exact_f = t.samples();
            t.plan.apply_trafo(&t.plan);
            const std::string what = "N = " + std::to_string(N) + (grid ? ", grid" : "");
            // m = 6: the window's error.
            EXPECT_LT(max_difference(t.samples(), exact_f) / l1_norm(t.coefficients()), 1e-10) << what;
            t.random_samples(42);
            kivh_adjoint_direct(&t.plan);
            const auto exact_f_hat = t.coefficients();
            t.plan.apply_adjoint(&t.plan);
            EXPECT_LT(max_difference(t.coefficients(), exact_f_hat) / l1_norm(t.samples()), 1e-10) << what;
        }
}

// No points: nothing to write, and the adjoint's sums are empty.
TEST(SphericalAccuracy, NoPoints) {
    module_guard module(8);
    for (int N : {3, 8})
        for (transform adjoint : {kivh_adjoint, kivh_adjoint_direct}) {
            plan_guard t(N, 0);
            t.random_coefficients(1);
            kivh_trafo(&t.plan);
            adjoint(&t.plan);
            for (const cplx &v : t.coefficients()) EXPECT_EQ(v, cplx(0)) << "N = " << N;
        }
}

// Without the Legendre tables the orders go through the sets' cascades,
// with them through the per-order sums: the fast forms agree up to the
// cascade's error.
TEST(SphericalAccuracy, CascadeAgreesWithSums) {
    fast_results results[2];
    for (int run = 0; run < 2; ++run) {
        module_guard module(64, run == 0 ? KIVH_SKIP_DIRECT : 0U);
        EXPECT_EQ(kivf::detail::served_by_sums(), run == 1);
        results[run] = run_fast(64, 200, 61);
    }
    // Threshold 1000: cascade values up to 1000 multiply the rounding (the
    // bounds of the "fast polynomial transform" variant above).
    EXPECT_LT(max_difference(results[0].f, results[1].f) / l1_norm(results[1].f), 1e-13);
    EXPECT_LT(max_difference(results[0].f_hat, results[1].f_hat) / l1_norm(results[1].f_hat), 1e-11);
}

// ---------------------------------------------------------------------------
// Per-order sums against the direct polynomial transforms of the module's
// own sets, order by order and in both directions.  The cases cover node
// blocks of 4 and of 16, transposed sums over one and over several chunks of
// nodes, order 0 (which has no partner row) and the orders near N whose
// factor sin^m underflows near the poles.

struct order_sums_case {
    int N;
    std::vector<int> orders; // empty: every order
};

TEST(SphericalOrderSums, AgreeWithTheDirectPolynomialTransforms) {
    using namespace kivf::detail;
    const order_sums_case cases[] = {{5, {}}, {8, {}}, {40, {}}, {600, {0, 1, 2, 3, 300, 599, 600}}};
    for (const order_sums_case &c : cases) {
        const int N = c.N;
        module_guard module(N);
        fpt_context *set = wisdom.thread_contexts[0];
        std::vector<int> orders = c.orders;
        if (orders.empty())
            for (int m = 0; m <= N; ++m) orders.push_back(m);
        const int64_t side = 2 * static_cast<int64_t>(N) + 2;
        std::vector<cplx> sums(static_cast<size_t>(side * side)), direct(sums.size());
        for (bool transposed : {false, true})
            for (int m : orders) {
                // Only the two rows of the orders are read and written.
                std::mt19937_64 rng(static_cast<unsigned>(1000 * N + m));
                std::uniform_real_distribution<double> value(-1.0, 1.0);
                for (int n : {m, -m})
                    for (int64_t i = index_of(N, -N - 1, n); i < index_of(N, N + 1, n); ++i)
                        sums[i] = direct[i] = {value(rng), value(rng)};
                const int64_t row = static_cast<int64_t>(m) * (wisdom.max_bandwidth + 2);
                order_pair_by_sums(set, {wisdom.alpha_table + row, wisdom.gamma_table + row}, wisdom.order_scratch, N,
                                   m, reinterpret_cast<kivf_complex *>(sums.data()), transposed);
                auto *d = reinterpret_cast<kivf_complex *>(direct.data());
                for (int n : {m, -m}) {
                    if (transposed)
                        fpt_transposed_direct(set, m, d + index_of(N, m, n), d + index_of(N, 0, n), N, 0);
                    else
                        fpt_trafo_direct(set, m, d + index_of(N, m, n), d + index_of(N, 0, n), N, 0);
                    if (m == 0) break;
                }
                // The outputs: Chebyshev coefficients 0..N, or degrees m..N,
                // of both rows; their size sets the scale of the rounding.
                double difference = 0, size = 0;
                for (int n : {m, -m})
                    for (int k = transposed ? m : 0; k <= N; ++k) {
                        const int64_t i = index_of(N, k, n); // Chebyshev index k lies where degree k does
                        difference = std::max(difference, std::abs(sums[i] - direct[i]));
                        size = std::max(size, std::abs(direct[i]));
                    }
                // Both sum the same recurrence at the same nodes, in another
                // order, with the order's factor as a power or as a product
                // of m factors: rounding of N terms.  Odd orders lack their
                // factor sin theta, so their functions reach about k^2 at the
                // poles while the outputs stay near 1: up to 4e-13 at N = 600.
                EXPECT_LT(difference, 1e-12 * size)
                    << "N = " << N << ", m = " << m << (transposed ? ", transposed" : "");
            }
    }
}

// ---------------------------------------------------------------------------
// Unavailable transforms answer NaN

struct availability_case {
    const char *name;
    bool precompute;
    int module_N;
    unsigned module_flags, fpt_flags;
    int N;
    unsigned plan_flags;
    bool fast_computes, direct_computes;
};

const availability_case availability_cases[] = {
    {"no module", false, 0, 0, 0, 8, 0, false, false},
    {"N above N_max", true, 4, 0, 0, 5, 0, false, false},
    {"N at N_max", true, 4, 0, 0, 4, 0, true, true},
    {"module without sets", true, 8, KIVH_SKIP_FAST, 0, 8, 0, false, true},
    {"module without sets, N < 5", true, 8, KIVH_SKIP_FAST, 0, 3, 0, false, true},
    {"module without tables", true, 8, KIVH_SKIP_DIRECT, 0, 8, 0, true, false},
    {"module without tables, N < 5", true, 8, KIVH_SKIP_DIRECT, 0, 3, 0, false, false},
    {"plan without inner plan", true, 8, 0, 0, 8, KIVH_SKIP_FAST, false, true},
    // Sets without the data a per-order step needs would leave the rows as
    // they were: the transform must say so.
    {"sets without fast data", true, 8, 0, FPT_SKIP_FAST, 8, 0, false, true},
    {"sets without fast data, grid", true, 8, 0, FPT_SKIP_FAST, 8, KIVH_GRID_NODES, false, true},
    {"sets without fast data, direct orders", true, 8, 0, FPT_SKIP_FAST, 8, KIVH_DIRECT_POLY, true, true},
    {"sets without direct data", true, 8, 0, FPT_SKIP_DIRECT, 8, 0, true, true},
    {"sets without direct data, direct orders", true, 8, 0, FPT_SKIP_DIRECT, 8, KIVH_DIRECT_POLY, false, true},
    {"sets without direct data, N < 5", true, 8, 0, FPT_SKIP_DIRECT, 4, KIVH_DIRECT_POLY, true, true},
    {"sets flags the module sets itself", true, 8, 0, FPT_SHARED_FAMILIES | FPT_BORROW_COEFFS, 8, 0, true, true},
    {"unstabilised sets", true, 8, 0, FPT_SKIP_STABILISE, 8, 0, true, true},
};

// Runs one transform on fresh data and reports whether it computed: every
// output finite, or every output NaN + 0i with the adjoint's other entries
// untouched.  Anything else fails the test.
bool computes(plan_guard &t, transform run, bool adjoint, const std::string &what) {
    const cplx sentinel(7.0, -7.0);
    if (adjoint) {
        std::fill(t.f_hat(), t.f_hat() + t.plan.N_total, sentinel);
        t.random_samples(52);
    } else {
        t.random_coefficients(51);
    }
    run(&t.plan);
    const auto out = adjoint ? t.coefficients() : t.samples();
    if (all_finite(out)) return true;
    EXPECT_TRUE(all_nan(out)) << what;
    if (adjoint) {
        auto all = t.all_coefficients();
        for (int n = -t.N(); n <= t.N(); ++n)
            for (int k = std::abs(n); k <= t.N(); ++k) all[index_of(t.N(), k, n)] = sentinel;
        for (const cplx &v : all) EXPECT_EQ(v, sentinel) << what << ": an entry without coefficient changed";
    }
    return false;
}

TEST(SphericalAvailability, NaNWhereTheModuleLacksWhatATransformNeeds) {
    for (const availability_case &c : availability_cases) {
        if (c.precompute) kivh_precompute(c.module_N, 1000.0, c.module_flags, c.fpt_flags);
        {
            plan_guard t(c.N, 20, owned_arrays | c.plan_flags);
            if (!(c.plan_flags & KIVH_GRID_NODES)) t.random_points(1);
            const std::string what = c.name;
            EXPECT_EQ(computes(t, kivh_trafo, false, what + ", trafo"), c.fast_computes) << what;
            const auto fast_f = t.samples();
            EXPECT_EQ(computes(t, kivh_adjoint, true, what + ", adjoint"), c.fast_computes) << what;
            const auto fast_f_hat = t.coefficients();
            EXPECT_EQ(computes(t, kivh_trafo_direct, false, what + ", trafo_direct"), c.direct_computes) << what;
            if (c.fast_computes && c.direct_computes) {
                EXPECT_LT(max_difference(fast_f, t.samples()) / l1_norm(t.coefficients()), 1e-10) << what;
            }
            EXPECT_EQ(computes(t, kivh_adjoint_direct, true, what + ", adjoint_direct"), c.direct_computes) << what;
            if (c.fast_computes && c.direct_computes) {
                EXPECT_LT(max_difference(fast_f_hat, t.coefficients()) / l1_norm(t.samples()), 1e-10) << what;
            }
        }
        kivh_forget();
    }
}

// A module made for a smaller bandwidth does not grow by a second
// precomputation; forgetting it and precomputing again does.
TEST(SphericalAvailability, LargerBandwidthNeedsANewPrecomputation) {
    kivh_precompute(8, 1000.0, 0, 0);
    kivh_precompute(16, 1000.0, 0, 0);
    {
        plan_guard t(16, 20);
        t.random_points(1);
        EXPECT_FALSE(computes(t, kivh_trafo, false, "kept N_max 8"));
        EXPECT_FALSE(computes(t, kivh_trafo_direct, false, "kept N_max 8"));
        kivh_forget();
        kivh_precompute(16, 1000.0, 0, 0);
        EXPECT_TRUE(computes(t, kivh_trafo, false, "N_max 16"));
        EXPECT_TRUE(computes(t, kivh_adjoint_direct, true, "N_max 16"));
    }
    kivh_forget();
}

// ---------------------------------------------------------------------------
// Flags that change what is kept or cleared

TEST(SphericalFlags, KeepCoefficients) {
    module_guard module(8);
    for (int N : {3, 8})
        for (transform trafo : {kivh_trafo, kivh_trafo_direct}) {
            plan_guard t(N, 20, owned_arrays | KIVH_KEEP_COEFFS | KIVH_NORMALISE);
            t.random_points(2);
            t.random_coefficients(3);
            const auto before = t.all_coefficients();
            trafo(&t.plan);
            EXPECT_EQ(t.all_coefficients(), before) << "N = " << N;
        }
}

TEST(SphericalFlags, ClearUnused) {
    module_guard module(8);
    for (unsigned grid : {0u, KIVH_GRID_NODES})
        for (transform adjoint : {kivh_adjoint, kivh_adjoint_direct}) {
            plan_guard t(8, 20, owned_arrays | KIVH_CLEAR_UNUSED | grid);
            if (!grid) t.random_points(2);
            std::fill(t.f_hat(), t.f_hat() + t.plan.N_total, cplx(7.0, 7.0));
            t.random_samples(4);
            adjoint(&t.plan);
            auto all = t.all_coefficients();
            for (int n = -8; n <= 8; ++n)
                for (int k = std::abs(n); k <= 8; ++k) all[index_of(8, k, n)] = 0;
            for (const cplx &v : all) EXPECT_EQ(v, cplx(0)) << (grid ? "grid" : "points");
        }
}

// Entries of f_hat that hold no coefficient (row 0, and the places left of
// degree |n| in each row) never reach the samples, whatever they hold: the
// same samples, bit for bit, with NaN and huge values there.
TEST(SphericalFlags, EntriesOutsideTheTriangleIgnored) {
    module_guard module(16);
    struct layout_case {
        const char *name;
        int N;
        unsigned flags;
        transform trafo;
    };
    const layout_case cases[] = {
        {"fast below 5", 3, 0, kivh_trafo},
        {"fast", 16, 0, kivh_trafo},
        {"fast, kept coefficients", 16, KIVH_KEEP_COEFFS | KIVH_NORMALISE, kivh_trafo},
        {"fast on the grid", 16, KIVH_GRID_NODES, kivh_trafo},
        {"direct", 16, 0, kivh_trafo_direct},
        {"direct, normalised", 16, KIVH_NORMALISE, kivh_trafo_direct},
    };
    for (const layout_case &c : cases) {
        plan_guard t(c.N, 40, owned_arrays | c.flags);
        if (!(c.flags & KIVH_GRID_NODES)) t.random_points(5);
        t.random_coefficients(6);
        std::vector<cplx> dirty = t.all_coefficients();
        c.trafo(&t.plan);
        const std::vector<cplx> expected = t.samples();

        std::vector<bool> holds_coefficient(dirty.size(), false);
        for (int n = -c.N; n <= c.N; ++n)
            for (int k = std::abs(n); k <= c.N; ++k) holds_coefficient[index_of(c.N, k, n)] = true;
        for (size_t i = 0; i < dirty.size(); ++i)
            if (!holds_coefficient[i]) dirty[i] = i % 2 ? cplx(NAN, 1.0) : cplx(1e300, -1e300);
        t.set_all_coefficients(dirty);
        c.trafo(&t.plan);
        EXPECT_EQ(t.samples(), expected) << c.name;
    }
}

// kivh_init's inner plan keeps no window table: its window step evaluates
// the rows (from the window's fit, at this many points) and takes the node
// order kivh_precompute_x made.  Its results are those of a plan with the
// per-node table up to rounding, also after the points change and
// kivh_precompute_x runs again (a stale order would lose windows in the
// blockwise adjoint), on one thread and on several.
TEST(SphericalAccuracy, NoWindowTableAgreesWithTheTable) {
    const int N = 32, M = 1 << 13;
    const int before = omp_get_max_threads();
    module_guard module(N);
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        plan_guard evaluated(N, M), tabled(N, M, owned_arrays, 6, default_kivf_flags | PRE_PSI_PER_DIM);
        EXPECT_EQ(evaluated.plan.inner_plan.flags & PRE_PSI_PER_DIM, 0u);
        for (unsigned seed : {1u, 2u}) {
            evaluated.random_points(seed);
            tabled.random_points(seed);
            const fast_results results[2] = {run_fast_on(evaluated, seed), run_fast_on(tabled, seed)};
            // The norms of the seeded inputs, the same in both plans.
            tabled.random_coefficients(seed + 1);
            const double coefficient_norm = l1_norm(tabled.coefficients()), sample_norm = l1_norm(tabled.samples());
            // Window values off by a few units of 2^-53 each.
            EXPECT_LT(max_difference(results[0].f, results[1].f) / coefficient_norm, 1e-14)
                << threads << " threads, points " << seed;
            EXPECT_LT(max_difference(results[0].f_hat, results[1].f_hat) / sample_norm, 1e-14)
                << threads << " threads, points " << seed;
        }
    }
    omp_set_num_threads(before);
}

// ---------------------------------------------------------------------------
// Threads and memory

TEST(SphericalThreads, OneAndFourThreadsAgree) {
    const int before = omp_get_max_threads();
    fast_results results[2];
    for (int run = 0; run < 2; ++run) {
        omp_set_num_threads(run == 0 ? 1 : 4);
        // Large enough for every step to run with a team.
        module_guard module(128);
        EXPECT_EQ(kivf::detail::wisdom.thread_count, run == 0 ? 1 : 4);
        results[run] = run_fast(128, 400, 8);
    }
    omp_set_num_threads(before);
    // The blockwise adjoint sums grid points in an order that depends on the
    // team: rounding only.
    EXPECT_LT(max_difference(results[0].f, results[1].f) / l1_norm(results[0].f), 1e-14);
    EXPECT_LT(max_difference(results[0].f_hat, results[1].f_hat) / l1_norm(results[0].f_hat), 1e-14);
}

// The inner plan ignores requests to own arrays (the outer plan's would be
// released twice) and always has its FFT plans.
TEST(SphericalMemory, InnerPlanUsesTheOuterArrays) {
    kivf_test::counting_hooks hooks;
    {
        module_guard module(8);
        plan_guard t(8, 30, owned_arrays | KIVH_KEEP_COEFFS, 6, PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F);
        t.random_points(1);
        t.random_coefficients(2);
        kivh_trafo_direct(&t.plan);
        const auto exact = t.samples();
        kivh_trafo(&t.plan);
        EXPECT_LT(max_difference(t.samples(), exact) / l1_norm(t.coefficients()), 1e-10);
    }
    EXPECT_EQ(hooks.live_blocks(), 0);
    EXPECT_EQ(hooks.bad_frees(), 0);
}

// Every block is taken on the calling thread, the only one from which the
// plug-ins' hooks may be entered, and released by kivh_finalize and
// kivh_forget.
TEST(SphericalMemory, AllocatesOnTheCallingThreadAndReleasesEverything) {
    kivf_test::counting_hooks hooks;
    // Bandwidth 128: every step runs with a team.
    for (unsigned module_flags : {0u, KIVH_SKIP_DIRECT}) {
        module_guard module(128, module_flags);
        for (unsigned flags : {0u, KIVH_GRID_NODES | KIVH_CLEAR_UNUSED, KIVH_KEEP_COEFFS | KIVH_NORMALISE}) {
            plan_guard t(128, 50, owned_arrays | flags);
            if (!(flags & KIVH_GRID_NODES)) t.random_points(3);
            t.random_coefficients(4);
            kivh_trafo(&t.plan);
            kivh_adjoint(&t.plan);
            kivh_trafo_direct(&t.plan);
            kivh_adjoint_direct(&t.plan);
        }
    }
    EXPECT_GT(hooks.total_allocations(), 0);
    EXPECT_EQ(hooks.allocations_in_parallel(), 0);
    EXPECT_EQ(hooks.live_blocks(), 0);
    EXPECT_EQ(hooks.bad_frees(), 0);
}

} // namespace
