// The solver driving the library's own plans through their headers: CGNR
// recovers the coefficients of samples computed by the exact sums, for the
// core plan (complex twin), the cosine and sine plans (double twin) and a
// spherical plan.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "kivf_solver.h"
#include "sphere_plans.hpp"

namespace {

struct core_family {
    using plan_type = kivf_plan;
    using record = solver_plan_complex;
    static constexpr int parts = 2;
    static constexpr double lowest = -0.5, width = 1.0; // nodes in [-0.5, 0.5)
    static void init(plan_type *p, std::vector<int> N, int M) { kivf_init(p, int(N.size()), N.data(), M); }
    static void precompute(plan_type *p) { kivf_precompute_one_psi(p); }
    static const char *check(const plan_type *p) { return kivf_check(p); }
    static void trafo_direct(plan_type *p) { kivf_trafo_direct(p); }
    static void finalize(plan_type *p) { kivf_finalize(p); }
    static void solver_init(record *s, plan_type *p) { solver_init_complex(s, p); }
    static void before_loop(record *s) { solver_before_loop_complex(s); }
    static void one_step(record *s) { solver_loop_one_step_complex(s); }
    static void solver_finalize(record *s) { solver_finalize_complex(s); }
    static double error(const kivf_complex *exact, const kivf_complex *x, int64_t n) {
        return kivf_error_l_2_complex(exact, x, n);
    }
};

// Cosine and sine plans take nodes in [0, 0.5) and real data.
template <class Plan>
struct real_family {
    using plan_type = Plan;
    using record = solver_plan_double;
    static constexpr int parts = 1;
    static constexpr double lowest = 0.0, width = 0.5;
    static void before_loop(record *s) { solver_before_loop_double(s); }
    static void one_step(record *s) { solver_loop_one_step_double(s); }
    static void solver_init(record *s, plan_type *p) { solver_init_double(s, p); }
    static void solver_finalize(record *s) { solver_finalize_double(s); }
    static double error(const double *exact, const double *x, int64_t n) { return kivf_error_l_2_double(exact, x, n); }
};

struct cosine_family : real_family<kivc_plan> {
    static void init(plan_type *p, std::vector<int> N, int M) { kivc_init(p, int(N.size()), N.data(), M); }
    static void precompute(plan_type *p) { kivc_precompute_one_psi(p); }
    static const char *check(const plan_type *p) { return kivc_check(p); }
    static void trafo_direct(plan_type *p) { kivc_trafo_direct(p); }
    static void finalize(plan_type *p) { kivc_finalize(p); }
};

struct sine_family : real_family<kivs_plan> {
    static void init(plan_type *p, std::vector<int> N, int M) { kivs_init(p, int(N.size()), N.data(), M); }
    static void precompute(plan_type *p) { kivs_precompute_one_psi(p); }
    static const char *check(const plan_type *p) { return kivs_check(p); }
    static void trafo_direct(plan_type *p) { kivs_trafo_direct(p); }
    static void finalize(plan_type *p) { kivs_finalize(p); }
};

// Samples of random coefficients at jittered nodes (one node in each cell of
// a grid of `cells`, moved by up to 0.4 cell widths from its centre), by the
// exact sums; then CGNR with the fast plan from x = 0 until the residual has
// fallen by 10^-12 or 100 steps.  Returns the relative error of the
// coefficients; every call must leave the plan's pointers as they were.
template <class Family>
double recovery_error(const std::vector<int> &N, const std::vector<int> &cells) {
    using plan_type = typename Family::plan_type;
    const int d = int(N.size());
    int M = 1;
    for (int c : cells) M *= c;
    plan_type plan;
    std::memset(&plan, 0, sizeof plan);
    Family::init(&plan, N, M);
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> jitter(-0.4, 0.4), value(-1.0, 1.0);
    for (int j = 0; j < M; ++j)
        for (int t = 0, rest = j; t < d; ++t) {
            const int stride = [&] {
                int s = 1;
                for (int u = t + 1; u < d; ++u) s *= cells[u];
                return s;
            }();
            const int cell = rest / stride;
            rest %= stride;
            plan.x[j * d + t] = Family::lowest + Family::width * (cell + 0.5 + jitter(rng)) / cells[t];
        }
    Family::precompute(&plan);
    EXPECT_EQ(Family::check(&plan), nullptr);

    const int64_t coefficient_doubles = Family::parts * plan.N_total, sample_doubles = Family::parts * plan.M_total;
    std::vector<double> exact(coefficient_doubles), samples(sample_doubles);
    for (auto &v : exact) v = value(rng);
    std::memcpy(plan.f_hat, exact.data(), sizeof(double) * coefficient_doubles);
    Family::trafo_direct(&plan);
    std::memcpy(samples.data(), plan.f, sizeof(double) * sample_doubles);
    double samples_norm = 0;
    for (double v : samples) samples_norm += v * v;

    const auto *own_f_hat = plan.f_hat;
    const auto *own_f = plan.f;
    typename Family::record s;
    Family::solver_init(&s, &plan);
    std::memcpy(s.rhs, samples.data(), sizeof(double) * sample_doubles);
    std::memset(s.iterate, 0, sizeof(double) * coefficient_doubles);
    Family::before_loop(&s);
    EXPECT_TRUE(plan.f_hat == own_f_hat && plan.f == own_f);
    for (int step = 0; step < 100 && s.dot_residual > 1e-24 * samples_norm; ++step) {
        Family::one_step(&s);
        EXPECT_TRUE(plan.f_hat == own_f_hat && plan.f == own_f) << "step " << step;
    }
    const double error = Family::error(reinterpret_cast<const decltype(s.iterate)>(exact.data()), s.iterate,
                                       plan.N_total);
    Family::solver_finalize(&s);
    Family::finalize(&plan);
    return error;
}

TEST(SolverOnPlans, CgnrRecoversTheCoefficients) {
    const struct {
        const char *name;
        std::vector<int> N, cells;
        double (*recover)(const std::vector<int> &, const std::vector<int> &);
    } cases[] = {
        {"core, 1-d", {32}, {64}, recovery_error<core_family>},
        {"core, 2-d", {16, 16}, {32, 16}, recovery_error<core_family>},
        {"cosine, 1-d", {32}, {64}, recovery_error<cosine_family>},
        {"cosine, 2-d", {16, 16}, {32, 16}, recovery_error<cosine_family>},
        {"sine, 1-d", {32}, {64}, recovery_error<sine_family>},
    };
    // The fast plans (m = 8, sigma = 2) agree with the exact sums to about
    // 1e-15; jittered nodes at twice the coefficient count keep the system's
    // condition number small, so the coefficients follow to well below 1e-9.
    // Two threads keep the plans on their parallel paths; a wider team only
    // adds the cost of starting it to each of the few hundred tiny transforms.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(2);
    for (const auto &c : cases) EXPECT_LT(c.recover(c.N, c.cells), 1e-9) << c.name;
    omp_set_num_threads(threads);
}

// A spherical plan qualifies when its adjoint clears the entries of f_hat
// that hold no coefficient: the solver's norms run over all of f_hat.  800
// random points for 169 coefficients; the fast forms at cut-off 6 agree with
// the exact sums to about 1e-11.  Two threads, as above, also for the module
// precomputation, whose team the transforms keep.
TEST(SolverOnPlans, CgnrOnASphericalPlanWithClearedWorkSpace) {
    using namespace kivf_test;
    const int N = 12, M = 800, threads = omp_get_max_threads();
    omp_set_num_threads(2);
    module_guard module(N);
    plan_guard t(N, M, owned_arrays | KIVH_NORMALISE | KIVH_KEEP_COEFFS | KIVH_CLEAR_UNUSED);
    t.random_points(3);
    t.random_coefficients(4);
    const std::vector<cplx> exact = t.all_coefficients();
    kivh_trafo_direct(&t.plan);
    const std::vector<cplx> samples = t.samples();

    solver_plan_complex s;
    solver_init_complex(&s, &t.plan);
    std::memcpy(s.rhs, samples.data(), sizeof(kivf_complex) * M);
    std::memset(s.iterate, 0, sizeof(kivf_complex) * t.plan.N_total);
    const double samples_norm = kivf_dot_complex(s.rhs, M);
    solver_before_loop_complex(&s);
    for (int step = 0; step < 100 && s.dot_residual > 1e-24 * samples_norm; ++step) solver_loop_one_step_complex(&s);
    EXPECT_LT(kivf_error_l_2_complex(reinterpret_cast<const kivf_complex *>(exact.data()), s.iterate, t.plan.N_total),
              1e-9);
    solver_finalize_complex(&s);
    omp_set_num_threads(threads);
}

} // namespace
