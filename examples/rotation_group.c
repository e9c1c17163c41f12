/* Fourier sums on the rotation group: bandwidth 8 (969 coefficients) at 2000
 * random rotations, fast against the direct forms (exact polynomial
 * transforms and inner sums), and the adjoint.  Written against the comments
 * of kivr.h.  Exits with 1 when an error exceeds 1e-9 (the defaults, cut-off
 * 6 and FFT length 8B, give about 1e-13). */
#include <stdio.h>

#include "demo_timing.h"
#include "kivr.h"

/* Fills x with rotations in [-pi, pi)^3 and f_hat with coefficients in
 * [-0.5, 0.5) + i [-0.5, 0.5), the same on every call. */
static void fill(kivr_plan *plan, int64_t coefficients) {
    const double pi = 3.14159265358979323846;
    int64_t i;
    kivf_srand48(7);
    for (i = 0; i < 3 * plan->M_total; ++i) plan->x[i] = pi * (2.0 * kivf_drand48() - 1.0);
    for (i = 0; i < coefficients; ++i) {
        plan->f_hat[i][0] = kivf_drand48() - 0.5;
        plan->f_hat[i][1] = kivf_drand48() - 0.5;
    }
}

static void trafo(void *plan) { kivr_trafo((kivr_plan *)plan); }
static void adjoint(void *plan) { kivr_adjoint((kivr_plan *)plan); }

int main(void) {
    const int B = 8, M = 2000;
    const int64_t coefficients = (int64_t)(B + 1) * (4 * (B + 1) * (B + 1) - 1) / 3;
    const unsigned flags = KIVR_ALLOC_X | KIVR_ALLOC_F_HAT | KIVR_ALLOC_F | KIVR_NORMALISE;
    kivr_plan fast, direct;
    double fast_time, direct_time, trafo_error, adjoint_error;
    char text[32], where[48];

    fftw_init_threads();
    kivr_init_advanced(&fast, B, M, flags);
    kivr_init_advanced(&direct, B, M, flags | KIVR_DIRECT_POLY | KIVR_DIRECT_KIVF);
    printf("Rotation group: bandwidth %d (%lld coefficients) at %d random rotations, %s\n", B,
           (long long)coefficients, M, demo_threads(text));
    fill(&fast, coefficients);
    fill(&direct, coefficients);
    kivr_precompute(&fast);
    kivr_precompute(&direct);

    direct_time = demo_median_seconds(trafo, &direct, 3);
    fast_time = demo_median_seconds(trafo, &fast, 5);
    trafo_error = kivf_error_l_2_complex(direct.f, fast.f, M);
    sprintf(where, "at all %d rotations", M);
    demo_print_comparison("transform", fast_time, direct_time, 0, "relative error", trafo_error, where);

    /* The adjoint of the samples just computed. */
    direct_time = demo_median_seconds(adjoint, &direct, 3);
    fast_time = demo_median_seconds(adjoint, &fast, 5);
    adjoint_error = kivf_error_l_2_complex(direct.f_hat, fast.f_hat, coefficients);
    sprintf(where, "from samples at all %d rotations", M);
    demo_print_comparison("adjoint", fast_time, direct_time, 0, "relative error", adjoint_error, where);
    printf("  (exact: the direct forms, exact polynomial transforms and inner sums)\n");

    kivr_finalize(&fast);
    kivr_finalize(&direct);
    fftw_cleanup_threads();
    return trafo_error < 1e-9 && adjoint_error < 1e-9 ? 0 : 1;
}
