/* Spherical Fourier transform, from C: a random band-limited function on the
 * sphere is evaluated at random points and on the equispaced grid, fast
 * against the exact sums, the adjoint at the points likewise, and its
 * coefficients are computed back from the grid values by a quadrature.
 *
 *   sphere_demo [N] [M]      bandwidth N (default 128), M random points (default 100000)
 *
 * Exits with status 1 when an error exceeds 1e-9.
 *
 * The exact sums cost O(N^2) operations per point, so they run on a plan of
 * 200 of the points, and their time is scaled to all of them.  The errors
 * compare the fast results with them there: the samples at those points,
 * and the adjoint of samples that are zero at every other point.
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

#include "demo_timing.h"
#include "kivh.h"

#define PI 3.14159265358979323846

enum { PART = 200 };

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

/* The point of p that is point j of its part, j = 0 .. PART-1. */
static long part_point(const kivh_plan *p, int j) { return (long)j * p->M_total / PART; }

/* A plan of the direct sums at PART of the points of p, with p's
 * coefficients. */
static void make_part(kivh_plan *part, const kivh_plan *p) {
    memset(part, 0, sizeof *part);
    kivh_init_advanced(part, p->N, PART, KIVH_ALLOC_X | KIVH_ALLOC_F_HAT | KIVH_ALLOC_F | KIVH_SKIP_FAST |
                                             KIVH_KEEP_COEFFS | KIVH_CLEAR_UNUSED | (p->flags & KIVH_NORMALISE));
    memcpy(part->f_hat, p->f_hat, sizeof(kivf_complex) * (size_t)p->N_total);
    for (int s = 0; s < PART; ++s) {
        const long j = part_point(p, s);
        if (p->flags & KIVH_GRID_NODES) { /* the grid's point j, as init writes it */
            const double step = 0.5 * (1.0 / (p->N + 1));
            part->x[2 * s] = (double)(j / (p->N + 2) - (p->N + 1)) * step;
            part->x[2 * s + 1] = (double)(j % (p->N + 2)) * step;
        } else {
            part->x[2 * s] = p->x[2 * j];
            part->x[2 * s + 1] = p->x[2 * j + 1];
        }
    }
}

static void fast_trafo(void *p) { kivh_trafo((kivh_plan *)p); }
static void fast_adjoint(void *p) { kivh_adjoint((kivh_plan *)p); }
static void exact_trafo(void *p) { kivh_trafo_direct((kivh_plan *)p); }
static void exact_adjoint(void *p) { kivh_adjoint_direct((kivh_plan *)p); }
static void precompute_points(void *p) { kivh_precompute_x((kivh_plan *)p); }

/* Times the fast transform of p against the exact sums of its part and
 * prints the line; returns the relative l2 error at the part's points, which
 * the line calls `points`. */
static double compare_trafo(kivh_plan *p, kivh_plan *part, const char *points) {
    char where[48];
    const double fast = demo_median_seconds(fast_trafo, p, 5);
    const double exact = demo_median_seconds(exact_trafo, part, 3) * ((double)p->M_total / PART);
    double error = 0, norm = 0;
    for (int s = 0; s < PART; ++s)
        for (int c = 0; c < 2; ++c) {
            const double d = part->f[s][c] - p->f[part_point(p, s)][c];
            error += d * d;
            norm += part->f[s][c] * part->f[s][c];
        }
    error = sqrt(error / norm);
    sprintf(where, "at %d of the %s", PART, points);
    demo_print_comparison("transform", fast, exact, 0, "relative error", error, where);
    return error;
}

int main(int argc, char **argv) {
    const int N = argc > 1 ? atoi(argv[1]) : 128;
    const int M = argc > 2 ? atoi(argv[2]) : 100000;
    const int L = (N + 1) / 2;
    char text[48];
    if (N < 0 || M < PART) {
        fprintf(stderr, "usage: sphere_demo [N >= 0] [M >= %d]\n", PART);
        return 2;
    }
    fftw_init_threads();
    kivf_srand48(2026);
    printf("Spherical Fourier transform, bandwidth %d, at %d random points, %s\n", N, M, demo_threads(text));

    double start = kivf_clock_gettime_seconds();
    kivh_precompute(N, 1000.0, 0, 0);
    printf("  module precomputation (once for every plan up to this bandwidth): %s\n",
           demo_duration(kivf_clock_gettime_seconds() - start, text));

    /* Random points: fast synthesis and adjoint against the direct sums. */
    kivh_plan points, part;
    memset(&points, 0, sizeof points);
    kivh_init_advanced(&points, N, M, KIVH_ALLOC_X | KIVH_ALLOC_F_HAT | KIVH_ALLOC_F | KIVH_KEEP_COEFFS |
                                          KIVH_NORMALISE | KIVH_CLEAR_UNUSED);
    for (int j = 0; j < M; ++j) {
        points.x[2 * j] = kivf_drand48() - 0.5;     /* phi/(2 pi) in [-1/2, 1/2) */
        points.x[2 * j + 1] = 0.5 * kivf_drand48(); /* theta/(2 pi) in [0, 1/2] */
    }
    printf("  window precomputation for these points: %s\n",
           demo_duration(demo_median_seconds(precompute_points, &points, 3), text));
    random_coefficients(&points, N);
    make_part(&part, &points);
    const double points_error = compare_trafo(&points, &part, "points");

    /* The adjoint: timed with samples at every point, checked with samples
     * at the part's points only. */
    kivf_vrand_unit_complex(points.f, M);
    const double fast = demo_median_seconds(fast_adjoint, &points, 5);
    const double exact = demo_median_seconds(exact_adjoint, &part, 3) * ((double)M / PART);
    memset(points.f, 0, sizeof(kivf_complex) * (size_t)M);
    for (int s = 0; s < PART; ++s) kivf_cp_complex(points.f + part_point(&points, s), part.f + s, 1);
    kivh_adjoint(&points);
    const double adjoint_error = kivf_error_l_2_complex(part.f_hat, points.f_hat, points.N_total);
    sprintf(text, "from samples at %d of the points", PART);
    demo_print_comparison("adjoint", fast, exact, 0, "relative error", adjoint_error, text);
    printf("  (exact sums timed at %d of the points and scaled to all)\n", PART);
    kivh_finalize(&part);
    kivh_finalize(&points);

    /* The grid: synthesis by one FFT, analysis by the quadrature. */
    kivh_plan grid;
    memset(&grid, 0, sizeof grid);
    kivh_init_advanced(&grid, N, 0, KIVH_ALLOC_F_HAT | KIVH_ALLOC_F | KIVH_GRID_NODES | KIVH_KEEP_COEFFS |
                                        KIVH_NORMALISE | KIVH_CLEAR_UNUSED);
    printf("On the equispaced grid of %d x %d points, coefficients up to degree %d:\n", 2 * N + 2, N + 2, L);
    random_coefficients(&grid, L);
    kivf_complex *original = kivf_malloc(sizeof(kivf_complex) * (size_t)grid.N_total);
    memcpy(original, grid.f_hat, sizeof(kivf_complex) * (size_t)grid.N_total);
    make_part(&part, &grid);
    const double grid_error = compare_trafo(&grid, &part, "grid points");
    kivh_finalize(&part);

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
    const double analysis_time = demo_median_seconds(fast_adjoint, &grid, 5);
    double worst = 0;
    for (int n2 = -L; n2 <= L; ++n2)
        for (int k = abs(n2); k <= L; ++k) {
            const long i = coefficient_index(N, k, n2);
            worst = fmax(worst, hypot(grid.f_hat[i][0] - original[i][0], grid.f_hat[i][1] - original[i][1]));
        }
    printf("  analysis by the grid's quadrature: %s, every coefficient back to %.1e\n",
           demo_duration(analysis_time, text), worst);

    kivf_free(original);
    kivh_finalize(&grid);
    kivh_forget();
    fftw_cleanup_threads();
    /* Written so that a NaN fails too. */
    return points_error < 1e-9 && adjoint_error < 1e-9 && grid_error < 1e-9 && worst < 1e-9 ? 0 : 1;
}
