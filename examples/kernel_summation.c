/* Fast summation of the kernel 1/|x| (singular at 0, so the near field
 * matters) from 6000 sources to 5000 targets in the plane, against the exact
 * double sum, with times.  Written against the comments of kivk.h alone.
 * Exits with 1 when the error relative to sum |alpha_k| exceeds 1e-6. */
#include <stdio.h>

#include "demo_timing.h"
#include "kivk.h"

static void fast_sum(void *plan) { kivk_trafo((kivk_plan *)plan); }
static void exact_sum(void *plan) { kivk_exact((kivk_plan *)plan); }
static void precompute(void *plan) { kivk_precompute((kivk_plan *)plan); }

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
    double fast_time, exact_time, error;
    char text[32], where[48];

    fftw_init_threads();
    kivk_init_guru(&plan, d, N, M, kivk_kernel_by_name("one_over_modulus"), &c, 0, n, m, p, eps, eps);

    /* Sources and targets in the ball of radius 1/4 - eps_B/2. */
    kivf_srand48(7);
    fill_disc(plan.x, N, 0.25 - eps / 2);
    fill_disc(plan.y, M, 0.25 - eps / 2);
    kivf_vrand_unit_complex(plan.alpha, N);
    printf("Fast summation of 1/|x| from %d sources to %d targets in the plane, n = %d, p = %d, eps_I = eps_B = %g, %s\n",
           N, M, n, p, eps, demo_threads(text));
    printf("  precomputation for these sources and targets: %s\n",
           demo_duration(demo_median_seconds(precompute, &plan, 3), text));

    exact_time = demo_median_seconds(exact_sum, &plan, 3);
    exact = (kivf_complex *)kivf_malloc(sizeof(kivf_complex) * (size_t)M);
    kivf_cp_complex(exact, plan.f, M);
    fast_time = demo_median_seconds(fast_sum, &plan, 5);
    /* max_j |f_fast - f_exact| / sum_k |alpha_k|; alpha is in the sources'
     * stored order, which does not change the sum. */
    error = kivf_error_l_infty_1_complex(exact, plan.f, M, plan.alpha, N);
    sprintf(where, "at all %d targets", M);
    demo_print_comparison("sum", fast_time, exact_time, 0, "largest error / sum |alpha_k|", error, where);

    kivf_free(exact);
    kivk_finalize(&plan);
    fftw_cleanup_threads();
    return error < 1e-6 ? 0 : 1;
}
