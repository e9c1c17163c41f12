// FFTW planning under the library's lock: the planner's thread count is the
// caller's setting, and the library leaves it as it found it.
#include <cstdint>
#include <functional>
#include <random>

#include <fftw3.h>
#include <gtest/gtest.h>
#include <omp.h>

#include "kivf.h"
#include "plan_guard.hpp"

namespace {

template <class Plan>
void fill_nodes(Plan *plan, double highest) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> coordinate(0.0, highest);
    for (int64_t j = 0; j < plan->M_total * plan->d; ++j) plan->x[j] = coordinate(random);
}

// Every path that plans: the plans of an initialisation, and those made for
// one call (one-thread plans of a 1-d grid of 2^16 values in two factors, and
// of the lines of a 2-d grid).
TEST(FftPlanning, PlannerThreadCountIsTheCallersAfterEveryOperation) {
    fftw_init_threads();
    const int team_before = omp_get_max_threads();
    kivf_set_num_threads(4);
    const int callers_count = fftw_planner_nthreads();
    fftw_plan_with_nthreads(7);

    kivf_test::core_plan_guard line;
    kivf_test::cosine_plan_guard square;
    const struct {
        const char *name;
        std::function<void()> run;
    } operations[] = {
        {"kivf_init_1d, grid 2^16", [&] { kivf_init_1d(&line.plan, 1 << 15, 1000); }},
        {"kivf_trafo, grid 2^16",
         [&] {
             fill_nodes(&line.plan, 0.5);
             for (int64_t k = 0; k < line.plan.N_total; ++k) line.plan.f_hat[k][0] = line.plan.f_hat[k][1] = 1.0;
             kivf_precompute_one_psi(&line.plan);
             kivf_trafo(&line.plan);
         }},
        {"kivf_adjoint, grid 2^16", [&] { kivf_adjoint(&line.plan); }},
        {"kivc_init_2d, 256^2", [&] { kivc_init_2d(&square.plan, 256, 256, 1000); }},
        {"kivc_trafo, 256^2",
         [&] {
             fill_nodes(&square.plan, 0.5);
             for (int64_t k = 0; k < square.plan.N_total; ++k) square.plan.f_hat[k] = 1.0;
             kivc_precompute_one_psi(&square.plan);
             kivc_trafo(&square.plan);
         }},
        {"kivc_adjoint, 256^2", [&] { kivc_adjoint(&square.plan); }},
        {"kivf_finalize", [&] { kivf_finalize(&line.plan); }},
        {"kivc_finalize", [&] { kivc_finalize(&square.plan); }},
    };
    for (const auto &operation : operations) {
        operation.run();
        EXPECT_EQ(fftw_planner_nthreads(), 7) << operation.name;
    }
    fftw_plan_with_nthreads(callers_count);
    kivf_set_num_threads(team_before);
}

} // namespace
