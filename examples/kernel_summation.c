/* Fast summation of the kernel 1/|x| (singular at 0, so the near field
 * matters) from 6000 sources to 5000 targets in the plane, against the exact
 * double sum, with times.  Written against the comments of kivk.h alone.
 * Exits with 1 when the error relative to sum |alpha_k| exceeds 1e-6. */
#include <stdio.h>

#include "kivk.h"

static double seconds_since(double start) { return kivf_clock_gettime_seconds() - start; }

/* count points spread uniformly over the disc of the given radius. */
static void fill_disc(double *z, int count, double radius) {
    int j;
    for (j = 0; j < count; ++j) {
        double a, b;
        do {
            a = radius * (2.0 * kivf_drand48() - 1.0);
            b = radius * (2.0 * kivf_drand48() - 1.0);
        } while (a * a + b * b >= radius * radius);
        z[2 * j] = a;
        z[2 * j + 1] = b;
    }
}

int main(void) {
    const int d = 2, N = 6000, M = 5000, n = 256, m = 8, p = 8;
    const double eps = (double)p / n; /* eps_I = eps_B = p/n */
    double c = 0.0;                   /* the kernel's parameter, unused by 1/|x| */
    kivk_plan plan;
    kivf_complex *exact;
    double start, fast_time, exact_time, error;

    fftw_init_threads();
    start = kivf_clock_gettime_seconds();
    kivk_init_guru(&plan, d, N, M, kivk_kernel_by_name("one_over_modulus"), &c, 0, n, m, p, eps, eps);

    /* Sources and targets in the ball of radius 1/4 - eps_B/2. */
    kivf_srand48(7);
    fill_disc(plan.x, N, 0.25 - eps / 2);
    fill_disc(plan.y, M, 0.25 - eps / 2);
    kivf_vrand_unit_complex(plan.alpha, N);
    kivk_precompute(&plan);
    printf("kernel summation 1/|x|: %d sources, %d targets, n = %d, p = %d, eps_I = eps_B = %g, %lld threads\n", N,
           M, n, p, eps, (long long)kivf_get_num_threads());
    printf("  set-up         %8.4f s\n", seconds_since(start));

    start = kivf_clock_gettime_seconds();
    kivk_trafo(&plan);
    fast_time = seconds_since(start);
    exact = (kivf_complex *)kivf_malloc(sizeof(kivf_complex) * (size_t)M);
    kivf_cp_complex(exact, plan.f, M); /* keep the fast result */
    start = kivf_clock_gettime_seconds();
    kivk_exact(&plan);
    exact_time = seconds_since(start);
    /* max_j |f_fast - f_exact| / sum_k |alpha_k|; alpha is in the sources'
     * stored order, which does not change the sum. */
    error = kivf_error_l_infty_1_complex(plan.f, exact, M, plan.alpha, N);
    printf("  fast sum       %8.4f s\n  exact sum      %8.4f s\n", fast_time, exact_time);
    printf("  error relative to sum |alpha|: %.2e\n", error);

    kivf_free(exact);
    kivk_finalize(&plan);
    fftw_cleanup_threads();
    return error < 1e-6 ? 0 : 1;
}
