/* A two-dimensional cosine transform of 64 x 48 real coefficients at 20000
 * nodes in [0, 0.5)^2, and its adjoint: fast against exact, with times.
 * Written against the comments of kivf.h alone.  Exits with 1 when an error
 * exceeds 1e-9 (the defaults, m = 8 and oversampling near 2, give about
 * 1e-14). */
#include <stdio.h>

#include "kivf.h"

static double seconds_since(double start) { return kivf_clock_gettime_seconds() - start; }

/* Runs the exact and then the fast operation, both writing output (count
 * values), and prints their times and the relative l2 error of the fast
 * result, which it returns.  exact is scratch for count values. */
static double fast_against_exact(const char *name, kivc_plan *plan, void (*exact_operation)(kivc_plan *),
                                 void (*fast_operation)(kivc_plan *), const double *output, int64_t count,
                                 double *exact) {
    double start = kivf_clock_gettime_seconds(), exact_time, fast_time, error;
    exact_operation(plan);
    exact_time = seconds_since(start);
    kivf_cp_double(exact, output, count);
    start = kivf_clock_gettime_seconds();
    fast_operation(plan);
    fast_time = seconds_since(start);
    error = kivf_error_l_2_double(exact, output, count);
    printf("  %-8s exact %8.4f s, fast %8.4f s, relative l2 error %.2e\n", name, exact_time, fast_time, error);
    return error;
}

int main(void) {
    const int N0 = 64, N1 = 48, M = 20000;
    kivc_plan plan;
    const char *problem;
    double *exact, start, trafo_error, adjoint_error;
    int64_t i;

    fftw_init_threads();
    kivc_init_2d(&plan, N0, N1, M);

    /* Nodes in [0, 0.5), coefficients in [-0.5, 0.5). */
    kivf_srand48(2024);
    for (i = 0; i < plan.d * plan.M_total; ++i) plan.x[i] = 0.5 * kivf_drand48();
    kivf_vrand_shifted_unit_double(plan.f_hat, plan.N_total);
    problem = kivc_check(&plan);
    if (problem) {
        printf("invalid plan: %s\n", problem);
        return 1;
    }

    printf("cosine transform: %lld x %lld coefficients, %lld nodes, grid %lld x %lld, m = %lld, %lld threads\n",
           (long long)plan.N[0], (long long)plan.N[1], (long long)plan.M_total, (long long)plan.n[0],
           (long long)plan.n[1], (long long)plan.m, (long long)kivf_get_num_threads());
    start = kivf_clock_gettime_seconds();
    kivc_precompute_one_psi(&plan);
    printf("  precompute      %8.4f s\n", seconds_since(start));

    exact = (double *)kivf_malloc(sizeof(double) * (size_t)(plan.M_total > plan.N_total ? plan.M_total : plan.N_total));
    /* The transform: f from f_hat; then the adjoint: f_hat from new samples f. */
    trafo_error = fast_against_exact("trafo", &plan, kivc_trafo_direct, kivc_trafo, plan.f, plan.M_total, exact);
    kivf_vrand_shifted_unit_double(plan.f, plan.M_total);
    adjoint_error =
        fast_against_exact("adjoint", &plan, kivc_adjoint_direct, kivc_adjoint, plan.f_hat, plan.N_total, exact);

    kivf_free(exact);
    kivc_finalize(&plan);
    fftw_cleanup_threads();
    return trafo_error < 1e-9 && adjoint_error < 1e-9 ? 0 : 1;
}
