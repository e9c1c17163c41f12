/* Fourier sums on the rotation group: bandwidth 8 (969 coefficients) at 2000
 * random rotations, fast against the direct forms (exact polynomial
 * transforms and inner sums), and the adjoint.  Written against the comments
 * of kivr.h.  Exits with 1 when an error exceeds 1e-9 (the defaults, cut-off
 * 6 and FFT length 8B, give about 1e-13). */
#include <stdio.h>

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

int main(void) {
    const int B = 8, M = 2000;
    const int64_t coefficients = (int64_t)(B + 1) * (4 * (B + 1) * (B + 1) - 1) / 3;
    const unsigned flags = KIVR_ALLOC_X | KIVR_ALLOC_F_HAT | KIVR_ALLOC_F | KIVR_NORMALISE;
    kivr_plan fast, direct;
    double start, trafo_error, adjoint_error;

    fftw_init_threads();
    start = kivf_clock_gettime_seconds();
    kivr_init_advanced(&fast, B, M, flags);
    printf("rotation group: B = %d, %lld coefficients, %d rotations, %d threads; init %.4f s\n", B,
           (long long)coefficients, M, fast.thread_count, kivf_clock_gettime_seconds() - start);
    kivr_init_advanced(&direct, B, M, flags | KIVR_DIRECT_POLY | KIVR_DIRECT_KIVF);
    fill(&fast, coefficients);
    fill(&direct, coefficients);
    kivr_precompute(&fast);
    kivr_precompute(&direct);

    kivr_trafo(&direct);
    start = kivf_clock_gettime_seconds();
    kivr_trafo(&fast);
    trafo_error = kivf_error_l_2_complex(direct.f, fast.f, M);
    printf("  trafo    fast %8.4f s, relative l2 error %.2e\n", kivf_clock_gettime_seconds() - start, trafo_error);

    /* The adjoint of the samples just computed. */
    kivr_adjoint(&direct);
    start = kivf_clock_gettime_seconds();
    kivr_adjoint(&fast);
    adjoint_error = kivf_error_l_2_complex(direct.f_hat, fast.f_hat, coefficients);
    printf("  adjoint  fast %8.4f s, relative l2 error %.2e\n", kivf_clock_gettime_seconds() - start, adjoint_error);

    kivr_finalize(&fast);
    kivr_finalize(&direct);
    fftw_cleanup_threads();
    return trafo_error < 1e-9 && adjoint_error < 1e-9 ? 0 : 1;
}
