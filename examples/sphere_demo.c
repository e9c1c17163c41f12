/* Spherical Fourier transform, from C: a random band-limited function on the
 * sphere is evaluated at random points and on the equispaced grid, and its
 * coefficients are computed back from the grid values by a quadrature.
 *
 *   sphere_demo [N] [M]      bandwidth N (default 128), M random points (default 100000)
 *
 * Exits with status 1 when an error exceeds 1e-9.
 *
 * The grid has 2N+2 equispaced phi and N+2 equispaced theta from pole to pole.
 * Its quadrature (Clenshaw-Curtis in cos theta, the trapezoidal rule in phi)
 * integrates products of two functions of bandwidth (N+1)/2 exactly, so a
 * function of that bandwidth comes back from its grid values: with
 * KIVH_NORMALISE the basis is orthonormal, and the adjoint of the weighted
 * samples is the function's coefficients. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kivh.h"

#define PI 3.14159265358979323846

static long coefficient_index(int N, int k, int n) { return (long)(2 * N + 2) * (N - n + 1) + N + k + 1; }

/* Random coefficients up to degree L, zero above and outside the layout. */
static void random_coefficients(kivh_plan *p, int L) {
    memset(p->f_hat, 0, sizeof(kivf_complex) * (size_t)p->N_total);
    for (int n = -L; n <= L; ++n)
        for (int k = abs(n); k <= L; ++k) {
            double *c = p->f_hat[coefficient_index(p->N, k, n)];
            c[0] = 2 * kivf_drand48() - 1;
            c[1] = 2 * kivf_drand48() - 1;
        }
}

/* Relative l2 error of the fast samples at `count` points spread over the
 * plan, against the direct sums there. */
static double sample_error(kivh_plan *p, int count) {
    kivh_plan reference;
    memset(&reference, 0, sizeof reference);
    kivh_init_advanced(&reference, p->N, count, KIVH_ALLOC_X | KIVH_ALLOC_F | KIVH_SKIP_FAST | KIVH_KEEP_COEFFS |
                                                    (p->flags & KIVH_NORMALISE));
    reference.f_hat = p->f_hat;
    for (int s = 0; s < count; ++s) {
        const long j = (long)s * p->M_total / count;
        if (p->flags & KIVH_GRID_NODES) { /* the grid's point j, as init writes it */
            const double step = 0.5 * (1.0 / (p->N + 1));
            reference.x[2 * s] = (double)(j / (p->N + 2) - (p->N + 1)) * step;
            reference.x[2 * s + 1] = (double)(j % (p->N + 2)) * step;
        } else {
            reference.x[2 * s] = p->x[2 * j];
            reference.x[2 * s + 1] = p->x[2 * j + 1];
        }
    }
    kivh_trafo_direct(&reference);
    double error = 0, norm = 0;
    for (int s = 0; s < count; ++s) {
        const long j = (long)s * p->M_total / count;
        for (int part = 0; part < 2; ++part) {
            const double d = reference.f[s][part] - p->f[j][part];
            error += d * d;
            norm += reference.f[s][part] * reference.f[s][part];
        }
    }
    kivh_finalize(&reference);
    return sqrt(error / norm);
}

int main(int argc, char **argv) {
    const int N = argc > 1 ? atoi(argv[1]) : 128;
    const int M = argc > 2 ? atoi(argv[2]) : 100000;
    const int L = (N + 1) / 2;
    if (N < 0 || M < 1) {
        fprintf(stderr, "usage: sphere_demo [N >= 0] [M >= 1]\n");
        return 2;
    }
    fftw_init_threads();
    kivf_srand48(2026);
    printf("Spherical Fourier transform, bandwidth %d, %lld threads\n", N, (long long)kivf_get_num_threads());

    double start = kivf_clock_gettime_seconds();
    kivh_precompute(N, 1000.0, 0, 0);
    printf("  %-34s %8.3f s\n", "module precomputation", kivf_clock_gettime_seconds() - start);

    /* Random points: fast synthesis, checked against the direct sums. */
    kivh_plan points;
    memset(&points, 0, sizeof points);
    kivh_init_advanced(&points, N, M, KIVH_ALLOC_X | KIVH_ALLOC_F_HAT | KIVH_ALLOC_F | KIVH_KEEP_COEFFS |
                                          KIVH_NORMALISE);
    for (int j = 0; j < M; ++j) {
        points.x[2 * j] = kivf_drand48() - 0.5;        /* phi/(2 pi) in [-1/2, 1/2) */
        points.x[2 * j + 1] = 0.5 * kivf_drand48();    /* theta/(2 pi) in [0, 1/2] */
    }
    start = kivf_clock_gettime_seconds();
    kivh_precompute_x(&points);
    printf("  %-34s %8.3f s (%d points)\n", "window values at the points", kivf_clock_gettime_seconds() - start, M);
    random_coefficients(&points, N);
    start = kivf_clock_gettime_seconds();
    kivh_trafo(&points);
    const double points_time = kivf_clock_gettime_seconds() - start;
    const double points_error = sample_error(&points, 200);
    printf("  %-34s %8.3f s, error %.1e at 200 points\n", "synthesis at the points", points_time, points_error);
    kivh_finalize(&points);

    /* The grid: synthesis by one FFT, analysis by the quadrature. */
    kivh_plan grid;
    memset(&grid, 0, sizeof grid);
    kivh_init_advanced(&grid, N, 0, KIVH_ALLOC_F_HAT | KIVH_ALLOC_F | KIVH_GRID_NODES | KIVH_KEEP_COEFFS |
                                        KIVH_NORMALISE | KIVH_CLEAR_UNUSED);
    random_coefficients(&grid, L);
    kivf_complex *original = kivf_malloc(sizeof(kivf_complex) * (size_t)grid.N_total);
    memcpy(original, grid.f_hat, sizeof(kivf_complex) * (size_t)grid.N_total);
    start = kivf_clock_gettime_seconds();
    kivh_trafo(&grid);
    const double grid_time = kivf_clock_gettime_seconds() - start;
    const double grid_error = sample_error(&grid, 200);
    printf("  %-34s %8.3f s, error %.1e at 200 of %lld points\n", "synthesis on the grid", grid_time, grid_error,
           (long long)grid.M_total);

    /* Clenshaw-Curtis weights for theta_t = pi t / n, t = 0..n, n = N+1, times
     * the trapezoidal weight 2 pi / (2N+2) of every phi. */
    const int n = N + 1, rows = 2 * N + 2;
    for (int t = 0; t <= n; ++t) {
        const double theta = PI * t / n;
        double sum = 0;
        for (int j = 1; 2 * j <= n; ++j) sum += (2 * j == n ? 1.0 : 2.0) / (4.0 * j * j - 1) * cos(2 * j * theta);
        const double weight = (t == 0 || t == n ? 1.0 : 2.0) / n * (1 - sum) * (2 * PI / rows);
        for (int i = 0; i < rows; ++i) {
            grid.f[i * (N + 2) + t][0] *= weight;
            grid.f[i * (N + 2) + t][1] *= weight;
        }
    }
    start = kivf_clock_gettime_seconds();
    kivh_adjoint(&grid);
    const double analysis_time = kivf_clock_gettime_seconds() - start;
    double worst = 0;
    for (int n2 = -L; n2 <= L; ++n2)
        for (int k = abs(n2); k <= L; ++k) {
            const long i = coefficient_index(N, k, n2);
            worst = fmax(worst, hypot(grid.f_hat[i][0] - original[i][0], grid.f_hat[i][1] - original[i][1]));
        }
    printf("  %-34s %8.3f s, largest error %.1e of the coefficients of degree <= %d\n",
           "analysis by the grid's quadrature", analysis_time, worst, L);

    kivf_free(original);
    kivh_finalize(&grid);
    kivh_forget();
    fftw_cleanup_threads();
    /* Written so that a NaN fails too. */
    return points_error < 1e-9 && grid_error < 1e-9 && worst < 1e-9 ? 0 : 1;
}
