// Whole window rows against the window's definition in long double.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "core/fitted_rows.hpp"
#include "core/plan.hpp"
#include "core/window.hpp"
#include "core/window_fit.hpp"
#include "core/window_row.hpp"
#include "counting_hooks.hpp"
#include "kivf.h"
#include "plan_guard.hpp"
#include "reference_window.hpp"
#include "window_strategies.hpp"

namespace {

using kivf_test::pi_l;

double shape_for(double sigma) { return kivf::detail::pi * (2.0 - 1.0 / sigma); }

// Point l of the row at position s: r2 = m^2 - (s - l)^2, factored as
// (l - f)(2m - l + f), f = s - m, so that the long double result is not
// spoilt by cancellation near the support edge.
struct reference_point {
    long double value; // the window
    long double scale; // 1/(pi sqrt|r2|), the size of the sine branch's oscillation
};

reference_point reference(double shape, int64_t m, double s, int64_t l) {
    const long double f = static_cast<long double>(s) - static_cast<long double>(m);
    const long double r2 = (static_cast<long double>(l) - f) * (static_cast<long double>(2 * m - l) + f);
    const long double scale = r2 < 0 ? 1 / (pi_l * std::sqrt(-r2)) : 0;
    return {kivf_test::reference_window_r2(r2, shape), scale};
}

// Inside the support the values reach sinh(b m)/(pi m); their arguments b r
// are carried to about 2^-100, so a value is off only by the rounding of its
// last few operations (at most 7 units of 2^-53 seen; the formula evaluated
// in double is off by up to b m 2^-53, 7e-14 at m = 16).  The reference is
// good to about b m 2^-64 < 1e-17.
constexpr double inner_tolerance = 16 * 0x1p-53;
// Outside, sin(b r)/(pi r) passes through zeros; there the error is bounded
// by the rounding of the reduced argument against the oscillation's size
// 1/(pi r).  The reference's own argument error b r 2^-64 (below 2e-18 of the
// size) fits under the absolute part.
constexpr double end_relative_tolerance = 8 * 0x1p-53;
constexpr double end_absolute_tolerance = 1e-16;

struct window_case {
    int64_t m;
    double sigma;
};

// Positions of a row: the ends of [m, m+1], m+1 itself (n x - u rounds to it
// for nodes just below a grid point), random ones, and those that put an end
// point on a zero of the sine branch; and, for window starts by rounding,
// positions in [m - 1/2, m), where the first point lies inside the support
// and the point l = 2m outside it.
std::vector<double> positions(int64_t m, double shape, std::mt19937_64 &rng) {
    const double md = static_cast<double>(m);
    std::vector<double> s = {md, std::nextafter(md + 1.0, md), md + 1.0, md + 0.5, std::nextafter(md, md + 1.0),
                             md + 1e-9, md + 1.0 - 1e-9};
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    for (int i = 0; i < 200; ++i) s.push_back(md + fraction(rng));
    std::uniform_real_distribution<double> left(-0.5, 0.0);
    for (int i = 0; i < 100; ++i) s.push_back(md + left(rng));
    s.push_back(md - 0.5);
    s.push_back(std::nextafter(md, md - 1.0));
    // Point l = 0 at sine-branch distance r = k pi / b: f (2m + f) = r^2.
    // Point l = 2m+1: (1 - f)(2m + 1 - f) = r^2.
    for (int k = 1; k * kivf::detail::pi / shape < std::sqrt(2.0 * md + 1.0); ++k) {
        const double r = k * kivf::detail::pi / shape;
        const double g = r * r / (md + std::sqrt(md * md + r * r)); // g (2m + g) = r^2
        s.push_back(md + g);
        s.push_back(md + 1.0 - g);
        // Point l = 2m at f = -g: (2m + g) g = r^2.
        if (g <= 0.5) s.push_back(md - g);
    }
    return s;
}

void expect_row_matches(double shape, int64_t m, double s, const double *row, const std::string &what) {
    for (int64_t l = 0; l < kivf::detail::window_width(m); ++l) {
        const reference_point expected = reference(shape, m, s, l);
        const double error = std::fabs(static_cast<double>(row[l] - expected.value));
        const double magnitude = std::fabs(static_cast<double>(expected.value));
        const bool outside = expected.scale > 0; // the sine branch
        const double bound = outside ? end_relative_tolerance * magnitude + end_absolute_tolerance * expected.scale
                                 : inner_tolerance * magnitude;
        ASSERT_LE(error, bound) << what << " s = " << s << " (f = " << s - static_cast<double>(m) << ") l = " << l
                                << " value " << row[l] << " expected " << static_cast<double>(expected.value);
    }
}

TEST(WindowRow, AgreesWithLongDoubleDefinition) {
    std::mt19937_64 rng(1729);
    for (int64_t m = 0; m <= 16; ++m)
        for (double sigma : {1.1, 1.25, 1.5, 2.0, 4.0}) {
            const double shape = shape_for(sigma);
            std::vector<double> row(kivf::detail::window_width(m));
            for (double s : positions(m, shape, rng)) {
                kivf::detail::kaiser_bessel_row(shape, m, s, row.data());
                expect_row_matches(shape, m, s, row.data(),
                                   "m = " + std::to_string(m) + " sigma = " + std::to_string(sigma));
                if (HasFatalFailure()) return; // one wrong row tells enough
            }
        }
}

// The batched form computes the same operations lane by lane: the same bits,
// for rows of mixed shapes and a count that is not a multiple of its block.
TEST(WindowRow, BatchedRowsEqualSingleRows) {
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    for (int64_t m : {0, 1, 3, 6, 8, 13}) {
        const int64_t rows = 150, width = kivf::detail::window_width(m);
        std::vector<double> shape(rows), s(rows), batched(rows * width), single(width);
        const double sigmas[] = {1.25, 2.0, 4.0};
        for (int64_t i = 0; i < rows; ++i) {
            shape[i] = shape_for(sigmas[i % 3]);
            // Every fifth row starts by rounding (f < 0), so blocks mix both.
            s[i] = static_cast<double>(m) + (i % 17 == 0 ? 0.0 : i % 5 == 0 ? -0.5 * fraction(rng) : fraction(rng));
        }
        kivf::detail::kaiser_bessel_rows(m, rows, shape.data(), s.data(), batched.data());
        for (int64_t i = 0; i < rows; ++i) {
            kivf::detail::kaiser_bessel_row(shape[i], m, s[i], single.data());
            for (int64_t l = 0; l < width; ++l)
                ASSERT_EQ(batched[i * width + l], single[l]) << "m = " << m << " row " << i << " l = " << l;
        }
    }
}

// A core plan with the per-dimension table for d nodes of random
// coordinates (the period's two ends among them), precomputed by a team of
// three so that every thread's slice is written.  Grids of powers of two
// keep n x exact.
void precompute_per_dim_plan(kivf_plan &plan, int d, const int *N, int M, const int *n, int m, unsigned order) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(3);
    std::memset(&plan, 0, sizeof plan);
    kivf_init_guru(&plan, d, N, M, n, m, PRE_PSI_PER_DIM | ALLOC_X | order, 0);
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> coordinate(-0.5, 0.5);
    for (int64_t i = 0; i < d * M; ++i) plan.x[i] = coordinate(rng);
    plan.x[0] = -0.5, plan.x[d * M - 1] = std::nextafter(0.5, 0.0);
    kivf_precompute_psi(&plan);
    omp_set_num_threads(before);
}

// Checks node j's row in dimension t of such a plan with `check`(shape, m,
// s, row, what), s the node's exact distance from its window start; one
// wrong row tells enough.
template <class Check>
void check_every_row(::testing::Test &test, const kivf_plan &plan, const int *n, Check check) {
    const int64_t d = plan.d, m = plan.m;
    for (int64_t j = 0; j < plan.M_total && !test.HasFatalFailure(); ++j)
        for (int64_t t = 0; t < d && !test.HasFatalFailure(); ++t) {
            const double nx = n[t] * plan.x[j * d + t]; // exact
            const double s = nx - (std::floor(nx) - static_cast<double>(m));
            check(plan.window_shape[t], m, s, kivf_test::per_dim_row(plan, j, t).data(),
                  "d = " + std::to_string(d) + " node " + std::to_string(j) + " dimension " + std::to_string(t));
        }
}

// The per-dimension table (cut-offs without a fit, m > 15) is filled in
// blocks of nodes per thread, rows of all dimensions batched together:
// every row of every node must be its node's, also in the last, partial
// block of each thread's slice, and meet the evaluator's own bounds.
TEST(WindowRow, PerDimensionTableHoldsEveryNodesRows) {
    const int d = 3, M = 301, m = 16;
    const int N[d] = {24, 40, 20}, n[d] = {32, 64, 32}; // three different shapes
    kivf_plan plan;
    precompute_per_dim_plan(plan, d, N, M, n, m, SORT_NODE_INDICES);
    ASSERT_FALSE(kivf::detail::per_dim_fitted(plan.flags, m));
    check_every_row(*this, plan, n, expect_row_matches);
    kivf_finalize(&plan);
}

// Fitted rows: Horner's rule in every lane adds a few roundings to the
// fit's own error (the fit raises its degree until its check points are
// within 6 units inside the support and 12 units or 4e-16 of the
// oscillation outside); the bounds leave room for the points between.
// Outside the support, near the zeros of the sine branch, the polynomial
// is off by up to about 1e-15 of the oscillation's size 1/(pi sqrt(-r2))
// (seen at sigma = 1e6, where the sine turns fastest): values at most
// about 0.3 against a row whose largest value is sinh(b m)/(pi m).
constexpr double fitted_inner_tolerance = 10 * 0x1p-53;
constexpr double fitted_end_relative_tolerance = 16 * 0x1p-53;
constexpr double fitted_end_absolute_tolerance = 2e-15;

void expect_fitted_row_matches(double shape, int64_t m, double s, const double *row, const std::string &what) {
    for (int64_t l = 0; l < kivf::detail::window_width(m); ++l) {
        const reference_point expected = reference(shape, m, s, l);
        const double error = std::fabs(static_cast<double>(row[l] - expected.value));
        const double magnitude = std::fabs(static_cast<double>(expected.value));
        const bool outside = expected.scale > 0;
        const double bound = outside ? fitted_end_relative_tolerance * magnitude +
                                           fitted_end_absolute_tolerance * expected.scale
                                     : fitted_inner_tolerance * magnitude;
        ASSERT_LE(error, bound) << what << " s = " << s << " (f = " << s - static_cast<double>(m) << ") l = " << l
                                << " value " << row[l] << " expected " << static_cast<double>(expected.value);
    }
}

// Every cut-off with a fit, shapes from barely oversampled to the limit
// 2 pi, at the hard points of the exact rows (the ends of [m, m+1], zeros of
// the sine branch) and at the ends of the fit's intervals; half-step fits
// (windows that start by rounding) on [m - 1/2, m + 1/2].
TEST(FittedRow, AgreesWithLongDoubleDefinition) {
    std::mt19937_64 rng(4242);
    for (bool half_step : {false, true})
        for (int64_t m = 0; m <= 15; ++m) {
            ASSERT_TRUE(kivf::detail::window_fit_available(m));
            const double origin = static_cast<double>(m) - (half_step ? 0.5 : 0.0);
            for (double sigma : {1.01, 1.25, 2.0, 4.0, 1e6}) {
                const double shape = shape_for(sigma);
                std::vector<double> fit(kivf::detail::fit_doubles(m)), row(kivf::detail::fit_padded_width(m));
                kivf::detail::fit_window(shape, m, fit.data(), half_step);
                std::vector<double> s = positions(m, shape, rng);
                s.erase(std::remove_if(s.begin(), s.end(), [&](double v) { return v < origin || v > origin + 1; }),
                        s.end());
                for (int q = 0; q <= kivf::detail::fit_pieces; ++q) {
                    const double edge = origin + static_cast<double>(q) / kivf::detail::fit_pieces;
                    s.push_back(edge);
                    if (q > 0) s.push_back(std::nextafter(edge, 0.0));
                }
                for (double position : s) {
                    kivf::detail::fitted_row(fit.data(), m, position - origin, row.data());
                    expect_fitted_row_matches(shape, m, position, row.data(),
                                              "m = " + std::to_string(m) + " sigma = " + std::to_string(sigma) +
                                                  (half_step ? " half step" : ""));
                    for (int64_t l = kivf::detail::window_width(m); l < kivf::detail::fit_padded_width(m); ++l)
                        ASSERT_EQ(row[l], 0.0) << "padding lane " << l;
                    if (HasFatalFailure()) return;
                }
            }
        }
    EXPECT_FALSE(kivf::detail::window_fit_available(16));
}

// A plan of fitted rows keeps each node's rows at its place in the visiting
// order: every node's rows, in every dimension, sorted or not, with a team
// of three so that every thread's slice is written (each slice has its own
// start within a cache line and its own last, partial block).  Three shapes
// take the fits one row at a time, one shape (and, with m = 0, rows of two
// points) in groups of rows evaluated together.
TEST(FittedRow, PlanRowsAreEveryNodesOwn) {
    struct plan_case {
        int d, M, m;
        int N[3], n[3];
    };
    const plan_case cases[] = {
        {3, 301, 5, {8, 12, 6}, {16, 32, 16}},
        {2, 517, 6, {16, 16}, {32, 32}},
        {2, 203, 0, {8, 8}, {16, 16}},
    };
    for (const plan_case &c : cases)
        for (unsigned order : {0u, unsigned{SORT_NODE_INDICES}}) {
            kivf_plan plan;
            precompute_per_dim_plan(plan, c.d, c.N, c.M, c.n, c.m, order);
            ASSERT_TRUE(kivf::detail::per_dim_fitted(plan.flags, c.m));
            check_every_row(*this, plan, c.n, expect_fitted_row_matches);
            kivf_finalize(&plan);
        }
}

// The window step's rows from the fits: a node's rows evaluated together
// (two of one degree at a time) have the bits of the rows evaluated one by
// one, in every dimension count up to four, with the dimensions' shapes
// alike (one degree) or not, and no row writes past its 2m+2 points.
TEST(FittedRow, StepRowsOfANodeAreTheSingleRows) {
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    for (int64_t m : {0, 6, 8, 15}) {
        const int64_t width = kivf::detail::window_width(m), padded = kivf::detail::fit_padded_width(m);
        const double shapes[4] = {shape_for(2.0), shape_for(2.0), shape_for(1.25), shape_for(2.0)};
        const double *fits[4];
        for (int t = 0; t < 4; ++t) fits[t] = kivf::detail::acquire_window_fit(shapes[t], m);
        const kivf::detail::fitted_rows rows(fits, m);
        for (int64_t d = 1; d <= 4; ++d)
            for (int trial = 0; trial < 20; ++trial) {
                double position[4];
                for (int64_t t = 0; t < d; ++t) position[t] = static_cast<double>(m) + fraction(rng);
                // A sentinel after the last row catches a write past it.
                std::vector<double> together(d * width + 1, -7.0), single(padded);
                rows.node_rows(d, position, together.data());
                ASSERT_EQ(together[d * width], -7.0) << "m = " << m << " d = " << d;
                for (int64_t t = 0; t < d; ++t) {
                    kivf::detail::fitted_row(fits[t], m, position[t] - static_cast<double>(m), single.data());
                    for (int64_t l = 0; l < width; ++l)
                        ASSERT_EQ(together[t * width + l], single[l]) << "m = " << m << " d = " << d << " t = " << t;
                    double *alone = together.data() + t * width;
                    ASSERT_EQ(rows.row(0, 0, t, position[t], alone), alone);
                    for (int64_t l = 0; l < width; ++l) ASSERT_EQ(alone[l], single[l]);
                }
            }
        for (const double *fit : fits) kivf::detail::release_window_fit(fit);
    }
}

// Plans share one fit per shape and cut-off: the fit a plan's
// precomputation takes has the bits of a fit made for that shape alone (as
// far as its degree uses them), a second user of the shape gets the same
// fit (the half-step fit of the shape is another), and every row of a plan whose dimensions have two shapes, one of
// them twice, has the bits of the row evaluated from its own dimension's
// fit.
TEST(SharedFit, SameBitsAsAFitMadeAlone) {
    using namespace kivf::detail;
    struct fit_case {
        int64_t m;
        double sigma;
    };
    const fit_case cases[] = {{0, 2.0}, {2, 1.5}, {6, 2.0}, {8, 2.0}, {8, 1.25}, {15, 4.0}};
    for (const fit_case &c : cases) {
        const double shape = shape_for(c.sigma);
        std::vector<double> own(fit_doubles(c.m));
        fit_window(shape, c.m, own.data());
        const double *shared = acquire_window_fit(shape, c.m);
        EXPECT_EQ(std::memcmp(shared, own.data(), sizeof(double) * fit_used_doubles(own.data(), c.m)), 0)
            << "m = " << c.m << " sigma = " << c.sigma;
        EXPECT_EQ(acquire_window_fit(shape, c.m), shared) << "m = " << c.m << " sigma = " << c.sigma;
        // The half-step fit of the shape is another fit.
        fit_window(shape, c.m, own.data(), true);
        const double *half_step = acquire_window_fit(shape, c.m, true);
        EXPECT_NE(half_step, shared);
        EXPECT_EQ(std::memcmp(half_step, own.data(), sizeof(double) * fit_used_doubles(own.data(), c.m)), 0)
            << "half step m = " << c.m << " sigma = " << c.sigma;
        release_window_fit(half_step);
        release_window_fit(shared);
        release_window_fit(shared);
    }

    const int d = 3, M = 211, m = 7;
    const int N[d] = {8, 12, 8}, n[d] = {16, 32, 16};
    kivf_plan plan;
    precompute_per_dim_plan(plan, d, N, M, n, m, SORT_NODE_INDICES);
    ASSERT_TRUE(per_dim_fitted(plan.flags, m));
    std::vector<std::vector<double>> fit(d, std::vector<double>(fit_doubles(m)));
    for (int t = 0; t < d; ++t) fit_window(plan.window_shape[t], m, fit[t].data());
    std::vector<double> row(fit_padded_width(m));
    check_every_row(*this, plan, n, [&](double shape, int64_t, double s, const double *table_row, const std::string &what) {
        const int t = shape == plan.window_shape[0] ? 0 : 1;
        fitted_row(fit[t].data(), m, s - m, row.data());
        for (int64_t l = 0; l < window_width(m); ++l) ASSERT_EQ(table_row[l], row[l]) << what << " l = " << l;
    });
    kivf_finalize(&plan);
}

// Results of a two-dimensional default plan of the given shapes (sizes
// from `group` and `round`), precomputed and run with a team of two: the
// samples, then the adjoint's coefficients.
std::vector<double> default_plan_results(int group, int round) {
    const int N0 = 2 * (41 + 7 * round + group), N1 = N0 + 6, M = 150;
    kivf_test::core_plan_guard g;
    kivf_init_2d(&g.plan, N0, N1, M);
    std::mt19937_64 rng(static_cast<uint64_t>(100 * round + group));
    std::uniform_real_distribution<double> node(-0.5, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < 2 * M; ++i) g.plan.x[i] = node(rng);
    for (int64_t k = 0; k < g.plan.N_total; ++k) g.plan.f_hat[k][0] = value(rng), g.plan.f_hat[k][1] = value(rng);
    kivf_precompute_one_psi(&g.plan);
    kivf_trafo(&g.plan);
    std::vector<double> out;
    for (int j = 0; j < M; ++j) out.push_back(g.plan.f[j][0]), out.push_back(g.plan.f[j][1]);
    kivf_adjoint(&g.plan);
    for (int64_t k = 0; k < g.plan.N_total; ++k) out.push_back(g.plan.f_hat[k][0]), out.push_back(g.plan.f_hat[k][1]);
    return out;
}

// Plans of shapes no other test uses, made, precomputed, run and released
// on six threads at once, two threads on each pair of shapes, so that
// threads ask for a fit while another makes it: every result has the bits
// of the same plan made alone afterwards (from the kept fits, or new ones).
TEST(SharedFit, PlansOnSeveralThreadsAtOnceAgreeWithPlansMadeAlone) {
    constexpr int threads = 6, groups = 3, rounds = 4;
    const int team = omp_get_max_threads();
    std::vector<std::vector<std::vector<double>>> together(threads, std::vector<std::vector<double>>(rounds));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            omp_set_num_threads(2);
            for (int round = 0; round < rounds; ++round) together[t][round] = default_plan_results(t % groups, round);
        });
    for (auto &w : workers) w.join();
    omp_set_num_threads(2);
    for (int round = 0; round < rounds; ++round)
        for (int t = 0; t < threads; ++t) {
            const std::vector<double> alone = default_plan_results(t % groups, round);
            ASSERT_EQ(together[t][round].size(), alone.size());
            for (size_t i = 0; i < alone.size(); ++i)
                ASSERT_EQ(together[t][round][i], alone[i]) << "thread " << t << " round " << round << " value " << i;
        }
    omp_set_num_threads(team);
}

// Finalising a plan gives its fits back: with every plan finalised no fit
// is in use any more, no block of the library is left, and at most
// kept_window_fits unused fits stay for later plans.  A plan that is never
// precomputed takes no fit, plans of one shape share one, and a plan with
// nonequispaced frequencies gives back its inner plan's.
TEST(SharedFit, FinalisingEveryPlanReleasesItsFits) {
    using kivf::detail::shared_window_fit_counts;
    kivf_test::counting_hooks hooks;
    const int64_t in_use = shared_window_fit_counts().in_use;
    const int shapes = static_cast<int>(kivf::detail::kept_window_fits) + 4, M = 9;
    std::vector<kivf_plan> plans(shapes + 2);
    for (int i = 0; i < shapes + 2; ++i) {
        std::memset(&plans[i], 0, sizeof(kivf_plan));
        // Sizes of no other test: a shape each, the last two that of the first.
        kivf_init_1d(&plans[i], i < shapes ? 2 * (150 + i) : 300, M);
        for (int j = 0; j < M; ++j) plans[i].x[j] = -0.5 + j / static_cast<double>(M);
    }
    EXPECT_EQ(shared_window_fit_counts().in_use, in_use) << "fits taken before any precomputation";
    for (int i = 0; i < shapes + 1; ++i) kivf_precompute_one_psi(&plans[i]);
    EXPECT_EQ(shared_window_fit_counts().in_use, in_use + shapes);
    kivn_plan frequencies;
    std::memset(&frequencies, 0, sizeof frequencies);
    const int N[2] = {10, 14};
    kivn_init(&frequencies, 2, 5, 7, N);
    kivn_precompute_one_psi(&frequencies);
    EXPECT_GT(shared_window_fit_counts().in_use, in_use + shapes);
    kivn_finalize(&frequencies);
    for (kivf_plan &plan : plans) kivf_finalize(&plan);
    const kivf::detail::window_fit_counts after = shared_window_fit_counts();
    EXPECT_EQ(after.in_use, in_use);
    EXPECT_LE(after.kept, kivf::detail::kept_window_fits);
    EXPECT_EQ(hooks.live_blocks(), 0);
    EXPECT_EQ(hooks.bad_frees(), 0);
}

// What the test below does with a plan of each kind: its init, its node
// domain [node_low, 1/2), and its calls.
template <class Plan>
struct hooked_plan_case {
    const char *name;
    void (*init)(Plan *plan);
    double node_low;
    void (*precompute)(Plan *plan);
    void (*trafo)(Plan *plan);
    void (*adjoint)(Plan *plan);
    void (*finalize)(Plan *plan);
};

// Under a caller's hooks, a plan takes the fits its calls evaluate rows from
// once, at the first call or precomputation that uses them, and holds them
// until its finalisation: the calls after the first make no fit (the fits in
// use stay those the plan holds, and each later round of calls asks the
// hooks for as many blocks as the one before), and the finalisation gives
// every block back.
template <class Plan>
void expect_calls_make_no_fit_after_the_first(const hooked_plan_case<Plan> &c) {
    using kivf::detail::shared_window_fit_counts;
    const int64_t in_use = shared_window_fit_counts().in_use;
    kivf_test::counting_hooks hooks;
    Plan plan;
    std::memset(&plan, 0, sizeof plan);
    c.init(&plan);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> node(c.node_low, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < plan.d * plan.M_total; ++i) plan.x[i] = node(rng);
    const int64_t parts = sizeof(*plan.f) / sizeof(double);
    for (int64_t i = 0; i < parts * plan.N_total; ++i) reinterpret_cast<double *>(plan.f_hat)[i] = value(rng);
    for (int64_t i = 0; i < parts * plan.M_total; ++i) reinterpret_cast<double *>(plan.f)[i] = value(rng);
    c.precompute(&plan);
    int64_t held = -1, allocations = -1;
    for (int round = 0; round < 3; ++round) {
        const int64_t before = hooks.total_allocations();
        c.trafo(&plan);
        c.adjoint(&plan);
        const int64_t now_held = shared_window_fit_counts().in_use - in_use;
        EXPECT_GT(now_held, 0) << c.name << " round " << round << ": the plan holds no fit";
        if (round > 0) {
            EXPECT_EQ(now_held, held) << c.name << " round " << round;
        }
        // The first round may make the fits.
        if (round > 1) {
            EXPECT_EQ(hooks.total_allocations() - before, allocations) << c.name << " round " << round;
        }
        held = now_held;
        allocations = hooks.total_allocations() - before;
    }
    c.finalize(&plan);
    EXPECT_EQ(shared_window_fit_counts().in_use, in_use) << c.name;
    EXPECT_EQ(hooks.live_blocks(), 0) << c.name;
    EXPECT_EQ(hooks.bad_frees(), 0) << c.name;
}

constexpr unsigned plain_fftw_flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;

// Plans whose calls take fits: without a window table (one and two
// dimensions, 2^14 rows a call), with the per-dimension table filled from
// them, and the cosine and sine adjoints that spread by runs (three threads).
TEST(SharedFit, APlansCallsUnderHooksMakeNoFitAfterTheFirst) {
    const int team = omp_get_max_threads();
    omp_set_num_threads(3);
    const hooked_plan_case<kivf_plan> core_cases[] = {
        {"1d FG_PSI_ON_THE_FLY",
         [](kivf_plan *p) {
             const int N = 64, n = 128;
             kivf_init_guru(p, 1, &N, 1 << 14, &n, 6,
                            FG_PSI_ON_THE_FLY | PRE_PHI_HUT_INV | ALLOC_X | ALLOC_F_HAT | ALLOC_F | OUT_OF_PLACE_FFT |
                                CREATE_FFT_PLANS,
                            plain_fftw_flags);
         },
         -0.5, kivf_precompute_one_psi, kivf_trafo, kivf_adjoint, kivf_finalize},
        {"2d without a table",
         [](kivf_plan *p) {
             const int N[2] = {32, 40}, n[2] = {64, 80};
             kivf_init_guru(p, 2, N, 1 << 13, n, 4,
                            PRE_PHI_HUT_INV | ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS | SORT_NODE_INDICES,
                            plain_fftw_flags);
         },
         -0.5, kivf_precompute_one_psi, kivf_trafo, kivf_adjoint, kivf_finalize},
        {"1d fitted table", [](kivf_plan *p) { kivf_init_1d(p, 64, 300); }, -0.5, kivf_precompute_one_psi,
         kivf_trafo, kivf_adjoint, kivf_finalize},
    };
    for (const auto &c : core_cases) expect_calls_make_no_fit_after_the_first(c);
    expect_calls_make_no_fit_after_the_first<kivc_plan>({"cosine", [](kivc_plan *p) { kivc_init_1d(p, 64, 1 << 14); },
                                                         0.0, kivc_precompute_one_psi, kivc_trafo, kivc_adjoint,
                                                         kivc_finalize});
    expect_calls_make_no_fit_after_the_first<kivs_plan>({"sine", [](kivs_plan *p) { kivs_init_1d(p, 64, 1 << 14); },
                                                         0.0, kivs_precompute_one_psi, kivs_trafo, kivs_adjoint,
                                                         kivs_finalize});
    omp_set_num_threads(team);
}

// Hooks of these tests' own: they record their blocks, count releases of
// blocks they never made, and can fail the n-th request by throwing, as a
// plug-in's allocator reports a failure.
namespace recording_hooks {
std::mutex lock;
std::set<void *> live;
int64_t foreign_releases = 0, requests_until_failure = 0; // 0: none fails
void *allocate(size_t n) {
    const std::lock_guard<std::mutex> hold(lock);
    if (requests_until_failure > 0 && --requests_until_failure == 0) throw std::bad_alloc();
    void *block = std::malloc(n > 0 ? n : 1);
    live.insert(block);
    return block;
}
void release(void *block) {
    const std::lock_guard<std::mutex> hold(lock);
    if (live.erase(block) == 0) {
        ++foreign_releases;
        return;
    }
    std::free(block);
}
struct installed {
    installed() {
        live.clear();
        foreign_releases = requests_until_failure = 0;
        kivf_malloc_hook = allocate;
        kivf_free_hook = release;
    }
    ~installed() {
        kivf_malloc_hook = nullptr;
        kivf_free_hook = nullptr;
    }
    static int64_t live_blocks() { return static_cast<int64_t>(live.size()); }
};
} // namespace recording_hooks

// Shapes of no other test (m = 2 fits cost little).
double unused_shape(int i) { return 7.125 + 0.0625 * i; }

// A fit comes from the hooks installed when it is made, serves only plans of
// those hooks, and goes back through them, also when the hooks have changed
// since: a caller who installs hooks between plans gets no block of the
// library's own allocator, and the library's kept fits never reach the
// caller's release.
TEST(SharedFit, FitsComeFromTheHooksOfTheirOwnAllocator) {
    using namespace kivf::detail;
    const int64_t m = 2;
    // Every kept place taken by fits of the library's own allocator, and one
    // more in use: its release under the hooks drops the oldest kept one.
    const int own = static_cast<int>(kept_window_fits) + 1;
    std::vector<const double *> own_fits(own);
    for (int i = 0; i < own; ++i) own_fits[i] = acquire_window_fit(unused_shape(i), m);
    for (int i = 0; i < own - 1; ++i) release_window_fit(own_fits[i]);
    std::vector<double> alone(fit_doubles(m));
    fit_window(unused_shape(own - 1), m, alone.data());
    const size_t used = sizeof(double) * static_cast<size_t>(fit_used_doubles(alone.data(), m));
    {
        const recording_hooks::installed hooks;
        const double *hooked = acquire_window_fit(unused_shape(own - 1), m);
        EXPECT_NE(hooked, own_fits[own - 1]);
        EXPECT_EQ(std::memcmp(hooked, alone.data(), used), 0);
        EXPECT_EQ(hooks.live_blocks(), 1);
        // A second user of the hooks' fit shares it.
        EXPECT_EQ(acquire_window_fit(unused_shape(own - 1), m), hooked);
        release_window_fit(own_fits[own - 1]);
        EXPECT_EQ(recording_hooks::foreign_releases, 0) << "a fit of the library's allocator went to the hook";
        release_window_fit(hooked);
        EXPECT_EQ(hooks.live_blocks(), 1);
        release_window_fit(hooked);
        EXPECT_EQ(hooks.live_blocks(), 0) << "the hooks' fit was kept after its last plan";
        EXPECT_EQ(recording_hooks::foreign_releases, 0);
    }
    // Without hooks again, the kept fit of the library's allocator serves.
    const double *again = acquire_window_fit(unused_shape(own - 1), m);
    EXPECT_EQ(again, own_fits[own - 1]);
    release_window_fit(again);
    EXPECT_LE(shared_window_fit_counts().kept, kept_window_fits);
}

// Hooks that another thread installs while a fit is made.
namespace other_hooks {
std::atomic<int64_t> calls{0};
void *allocate(size_t n) {
    ++calls;
    return std::malloc(n > 0 ? n : 1);
}
void release(void *block) {
    ++calls;
    std::free(block);
}
} // namespace other_hooks

// The recording hooks, whose first request installs the other hooks.
void *allocate_then_change_hooks(size_t n) {
    kivf_malloc_hook = other_hooks::allocate;
    kivf_free_hook = other_hooks::release;
    return recording_hooks::allocate(n);
}

// A fit is made through the hooks it records, also where the installed hooks
// change while it is made: its scratch and its block come from those hooks
// and go back to them, and the hooks installed meanwhile see none of them.
TEST(SharedFit, AFitIsMadeThroughTheHooksItRecords) {
    using namespace kivf::detail;
    const recording_hooks::installed hooks;
    other_hooks::calls = 0;
    kivf_malloc_hook = allocate_then_change_hooks;
    const double *fit = acquire_window_fit(unused_shape(60), 2);
    EXPECT_EQ(other_hooks::calls, 0);
    EXPECT_EQ(hooks.live_blocks(), 1) << "the fit's block, its scratch gone";
    release_window_fit(fit);
    EXPECT_EQ(hooks.live_blocks(), 0);
    EXPECT_EQ(recording_hooks::foreign_releases, 0);
    EXPECT_EQ(other_hooks::calls, 0);
}

// A failed allocation of a fit (the scratch, or the fit's block) unwinds as
// the hook reports it and leaves nothing: no block, no fit in the cache, and
// the cache usable by the next plan.
TEST(SharedFit, FailedAllocationLeavesNothing) {
    using namespace kivf::detail;
    const int64_t m = 2;
    const window_fit_counts before = shared_window_fit_counts();
    for (int64_t failing = 1; failing <= 2; ++failing) {
        const recording_hooks::installed hooks;
        recording_hooks::requests_until_failure = failing;
        EXPECT_THROW(acquire_window_fit(unused_shape(40), m), std::bad_alloc) << "request " << failing;
        EXPECT_EQ(hooks.live_blocks(), 0) << "request " << failing;
        const window_fit_counts after = shared_window_fit_counts();
        EXPECT_EQ(after.in_use, before.in_use) << "request " << failing;
        EXPECT_EQ(after.kept, before.kept) << "request " << failing;
        const double *fit = acquire_window_fit(unused_shape(40), m);
        EXPECT_EQ(hooks.live_blocks(), 1);
        release_window_fit(fit);
        EXPECT_EQ(hooks.live_blocks(), 0);
    }
}

// A host whose hooks outlive its plans (a plug-in) keeps the unused fits of
// its hooks, recognises their blocks, and gets them all back, also one a
// failed command left in use, before it retires the hooks.
TEST(SharedFit, AHostKeepsTheFitsOfItsHooksUntilItDropsThem) {
    using namespace kivf::detail;
    const int64_t m = 2;
    const recording_hooks::installed hooks;
    keep_window_fits_under(recording_hooks::release);
    const double *kept = acquire_window_fit(unused_shape(50), m);
    ASSERT_EQ(hooks.live_blocks(), 1);
    void *block = *recording_hooks::live.begin();
    EXPECT_TRUE(holds_shared_window_fit(block));
    release_window_fit(kept);
    EXPECT_EQ(hooks.live_blocks(), 1);
    EXPECT_EQ(acquire_window_fit(unused_shape(50), m), kept) << "the kept fit serves again";
    acquire_window_fit(unused_shape(51), m); // never released, as by a failed command
    EXPECT_EQ(hooks.live_blocks(), 2);
    drop_window_fits_under(recording_hooks::release);
    EXPECT_EQ(hooks.live_blocks(), 0);
    EXPECT_FALSE(holds_shared_window_fit(block));
    EXPECT_EQ(recording_hooks::foreign_releases, 0);
    // Dropped, the hooks' fits are no longer kept.
    release_window_fit(acquire_window_fit(unused_shape(50), m));
    EXPECT_EQ(hooks.live_blocks(), 0);
}

// Cut-offs whose largest argument b m leaves the exponent range of the vector
// exponential take the scalar formula: finite values, to the formula's own
// accuracy (its argument rounding costs about b m ulps, below 1e-12).
TEST(WindowRow, VeryLargeCutOffFallsBackToTheFormula) {
    const int64_t m = 150;
    const double shape = shape_for(2.0); // b m = 707
    std::vector<double> row(kivf::detail::window_width(m));
    for (double s : {150.0, 150.25, std::nextafter(151.0, 150.0)}) {
        kivf::detail::kaiser_bessel_row(shape, m, s, row.data());
        for (int64_t l = 0; l < kivf::detail::window_width(m); ++l) {
            const reference_point expected = reference(shape, m, s, l);
            ASSERT_TRUE(std::isfinite(row[l])) << "l = " << l;
            EXPECT_LE(std::fabs(static_cast<double>(row[l] - expected.value)),
                      1e-12 * std::fabs(static_cast<double>(expected.value)) + 1e-12 * expected.scale)
                << "s = " << s << " l = " << l;
        }
    }
}

// Positions outside [m - 1/2, m + 1] (no caller makes them, but a row must
// not go wrong silently) take the formula: its values, and b/pi where r2 is
// not a number.  Batched and single rows alike.
TEST(WindowRow, PositionsOutsideTheRowTakeTheFormula) {
    const int64_t m = 4, width = kivf::detail::window_width(m);
    const double shape = shape_for(2.0);
    const double positions[] = {3.25, 5.5, -1.0, 40.0};
    std::vector<double> single(width), batched(4 * width), shapes(4, shape);
    kivf::detail::kaiser_bessel_rows(m, 4, shapes.data(), positions, batched.data());
    for (int i = 0; i < 4; ++i) {
        const double s = positions[i];
        kivf::detail::kaiser_bessel_row(shape, m, s, single.data());
        for (int64_t l = 0; l < width; ++l) {
            const reference_point expected = reference(shape, m, s, l);
            // The formula in double: r2 and b r rounded once each, b m ulps.
            const double bound = 1e-13 * std::fabs(static_cast<double>(expected.value)) + 1e-13 * expected.scale;
            EXPECT_LE(std::fabs(static_cast<double>(single[l] - expected.value)), bound) << "s = " << s << " l = " << l;
            EXPECT_EQ(batched[i * width + l], single[l]) << "s = " << s << " l = " << l;
        }
    }
    const double not_a_number = std::nan("");
    kivf::detail::kaiser_bessel_row(shape, m, not_a_number, single.data());
    for (int64_t l = 0; l < width; ++l) EXPECT_EQ(single[l], shape * kivf::detail::inv_pi) << "l = " << l;
}

} // namespace
