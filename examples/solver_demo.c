/* Reconstructs the coefficients of a 2-d trigonometric polynomial from its
 * samples at jittered nodes by CGNR on the fast transform, printing the
 * relative residual and the coefficient error after every step.
 *
 * The polynomial has 16 x 16 coefficients of random phase whose size falls
 * like 1 / (1 + |k|^2).  The nodes are the centres of a grid of cells, each
 * moved at random within its cell; the samples come from the exact sums.
 *
 * 1. 24 x 24 nodes, more samples than coefficients: plain CGNR recovers the
 *    coefficients to rounding.
 * 2. 12 x 12 nodes, fewer samples than coefficients: the samples do not
 *    determine the coefficients.  Plain CGNR tends to the interpolant of
 *    least coefficient norm; with damping d_k = (1 + |k|^2)^-2, the expected
 *    size of |x_k|^2, it tends to the interpolant of least
 *    sum |x_k|^2 / d_k, which puts the missing information where such a
 *    polynomial keeps it.  Both records drive the same plan in turn. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "kivf.h"
#include "kivf_solver.h"

enum { N0 = 16, N1 = 16, STEPS = 30 };

/* The frequency pair of coefficient k (row-major, the last dimension
 * fastest, each from -N_t/2 to N_t/2 - 1) as |k|^2. */
static double frequency_norm(int64_t k) {
    const double k0 = (double)(k / N1 - N0 / 2), k1 = (double)(k % N1 - N1 / 2);
    return k0 * k0 + k1 * k1;
}

/* A plan for cells x cells jittered nodes, and the exact samples of the
 * coefficients there. */
static int make_plan(kivf_plan *plan, int cells, const kivf_complex *coefficients, kivf_complex **samples) {
    const int M = cells * cells;
    const char *problem;
    int j;
    kivf_init_2d(plan, N0, N1, M);
    for (j = 0; j < M; ++j) {
        plan->x[2 * j] = -0.5 + ((double)(j / cells) + 0.5 + 0.8 * (kivf_drand48() - 0.5)) / cells;
        plan->x[2 * j + 1] = -0.5 + ((double)(j % cells) + 0.5 + 0.8 * (kivf_drand48() - 0.5)) / cells;
    }
    kivf_precompute_one_psi(plan);
    memcpy(plan->f_hat, coefficients, sizeof(kivf_complex) * (size_t)plan->N_total);
    problem = kivf_check(plan);
    if (problem) {
        printf("invalid plan: %s\n", problem);
        return 0;
    }
    kivf_trafo_direct(plan);
    *samples = (kivf_complex *)kivf_malloc(sizeof(kivf_complex) * (size_t)M);
    memcpy(*samples, plan->f, sizeof(kivf_complex) * (size_t)M);
    return 1;
}

/* CGNR with the given flags on the samples, from x = 0. */
static void start(solver_plan_complex *solver, kivf_plan *plan, unsigned flags, const kivf_complex *samples) {
    int64_t k;
    solver_init_advanced_complex(solver, plan, flags);
    memcpy(solver->rhs, samples, sizeof(kivf_complex) * (size_t)plan->M_total);
    memset(solver->iterate, 0, sizeof(kivf_complex) * (size_t)plan->N_total);
    if (flags & SOLVER_DAMPING)
        for (k = 0; k < plan->N_total; ++k) solver->damping[k] = pow(1.0 + frequency_norm(k), -2.0);
    solver_before_loop_complex(solver);
}

int main(void) {
    kivf_plan many, few;
    kivf_complex exact[N0 * N1], *many_samples, *few_samples;
    solver_plan_complex plain, damped;
    double many_norm, few_norm;
    int64_t k;
    int step;
    const double two_pi = 6.283185307179586;

    fftw_init_threads();
    kivf_srand48(7);
    for (k = 0; k < N0 * N1; ++k) {
        const double size = 1.0 / (1.0 + frequency_norm(k)), phase = two_pi * kivf_drand48();
        exact[k][0] = size * cos(phase);
        exact[k][1] = size * sin(phase);
    }
    if (!make_plan(&many, 24, (const kivf_complex *)exact, &many_samples) ||
        !make_plan(&few, 12, (const kivf_complex *)exact, &few_samples))
        return 1;
    many_norm = kivf_dot_complex(many_samples, many.M_total);
    few_norm = kivf_dot_complex(few_samples, few.M_total);

    printf("%d x %d coefficients from %lld samples: CGNR\n", N0, N1, (long long)many.M_total);
    printf("  step  |y - A x|/|y|  |x - x_exact|/|x_exact|\n");
    start(&plain, &many, SOLVER_CGNR, (const kivf_complex *)many_samples);
    for (step = 1; step <= STEPS && plain.dot_residual > 1e-24 * many_norm; ++step) {
        solver_loop_one_step_complex(&plain);
        printf("  %4d  %13.3e  %23.3e\n", step, sqrt(plain.dot_residual / many_norm),
               kivf_error_l_2_complex((const kivf_complex *)exact, plain.iterate, many.N_total));
    }
    solver_finalize_complex(&plain);

    printf("\n%d x %d coefficients from %lld samples: CGNR plain and with damping (1 + |k|^2)^-2\n", N0, N1,
           (long long)few.M_total);
    printf("        ----------- plain -----------  ---------- damped -----------\n");
    printf("  step  |y - A x|/|y|  coefficient error  |y - A x|/|y|  coefficient error\n");
    start(&plain, &few, SOLVER_CGNR, (const kivf_complex *)few_samples);
    start(&damped, &few, SOLVER_CGNR | SOLVER_DAMPING, (const kivf_complex *)few_samples);
    for (step = 1; step <= STEPS; ++step) {
        solver_loop_one_step_complex(&plain);
        solver_loop_one_step_complex(&damped);
        printf("  %4d  %13.3e  %17.3e  %13.3e  %17.3e\n", step, sqrt(plain.dot_residual / few_norm),
               kivf_error_l_2_complex((const kivf_complex *)exact, plain.iterate, few.N_total),
               sqrt(damped.dot_residual / few_norm),
               kivf_error_l_2_complex((const kivf_complex *)exact, damped.iterate, few.N_total));
    }
    solver_finalize_complex(&damped);
    solver_finalize_complex(&plain);

    kivf_free(few_samples);
    kivf_free(many_samples);
    kivf_finalize(&few);
    kivf_finalize(&many);
    fftw_cleanup_threads();
    return 0;
}
