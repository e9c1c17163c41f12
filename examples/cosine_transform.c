/* The cosine transform in two dimensions and its adjoint: N0 x N1 real
 * coefficients at M nodes in [0, 0.5)^2, fast against exact.  Written
 * against the comments of kivf.h alone.
 *
 *   cosine_transform [N0 N1 M]      default 512 512 100000
 *
 * Exits with 1 when an error exceeds 1e-9 (the defaults, m = 8 and
 * oversampling near 2, give about 1e-14).
 *
 * The exact sums cost N_total operations per node, so they run on a second
 * plan with 500 of the nodes, and their time is scaled to all nodes.  They
 * run on the calling thread alone, the fast ones on its team: the lines say
 * both counts where these differ.  The
 * errors compare the fast results with them there: the transform's samples
 * at those nodes, and the adjoint of samples that are zero at every other
 * node. */
#include <stdio.h>
#include <stdlib.h>

#include "demo_timing.h"
#include "kivf.h"

enum { PART = 500 };

static void exact_trafo(void *plan) { kivc_trafo_direct((kivc_plan *)plan); }
static void exact_adjoint(void *plan) { kivc_adjoint_direct((kivc_plan *)plan); }
static void precompute(void *plan) { kivc_precompute_one_psi((kivc_plan *)plan); }

int main(int argc, char **argv) {
    const int N0 = argc > 3 ? atoi(argv[1]) : 512, N1 = argc > 3 ? atoi(argv[2]) : 512;
    const int M = argc > 3 ? atoi(argv[3]) : 100000, step = M / PART;
    kivc_plan plan, part;
    const char *problem;
    char text[32], where[48];
    double fast, exact, trafo_error, adjoint_error;
    int64_t i, j;

    if (N0 < 1 || N1 < 1 || M < PART) {
        fprintf(stderr, "usage: cosine_transform [N0 >= 1 N1 >= 1 M >= %d]\n", PART);
        return 2;
    }
    fftw_init_threads();
    kivc_init_2d(&plan, N0, N1, M);
    kivc_init_2d(&part, N0, N1, PART);

    /* Nodes in [0, 0.5), coefficients in [-0.5, 0.5); the part has every
     * step-th node and the same coefficients. */
    kivf_srand48(2024);
    for (i = 0; i < plan.d * plan.M_total; ++i) plan.x[i] = 0.5 * kivf_drand48();
    kivf_vrand_shifted_unit_double(plan.f_hat, plan.N_total);
    kivf_cp_double(part.f_hat, plan.f_hat, plan.N_total);
    for (j = 0; j < PART; ++j) kivf_cp_double(part.x + 2 * j, plan.x + 2 * j * step, 2);
    problem = kivc_check(&plan);
    if (problem) {
        printf("invalid plan: %s\n", problem);
        return 1;
    }

    printf("Cosine transform in 2 dimensions: %d x %d coefficients at %d nodes, %s\n", N0, N1, M, demo_threads(text));
    printf("  window precomputation for these nodes: %s\n", demo_duration(demo_median_seconds(precompute, &plan, 3), text));

    /* f from f_hat. */
    fast = demo_median_seconds(plan.apply_trafo, &plan, 5);
    exact = demo_median_seconds(exact_trafo, &part, 3) * M / PART;
    for (j = 0; j < PART; ++j) plan.f[j] = plan.f[j * step]; /* the part's nodes first */
    trafo_error = kivf_error_l_2_double(part.f, plan.f, PART);
    sprintf(where, "at %d of the nodes", PART);
    demo_print_comparison("transform", fast, exact, 1, "relative error", trafo_error, where);

    /* f_hat from f: timed with samples at every node, checked with samples
     * at the part's nodes only. */
    kivf_vrand_shifted_unit_double(plan.f, plan.M_total);
    fast = demo_median_seconds(plan.apply_adjoint, &plan, 5);
    exact = demo_median_seconds(exact_adjoint, &part, 3) * M / PART;
    for (j = 0; j < M; ++j) plan.f[j] = j % step == 0 && j / step < PART ? part.f[j / step] : 0.0;
    kivc_adjoint(&plan);
    adjoint_error = kivf_error_l_2_double(part.f_hat, plan.f_hat, plan.N_total);
    sprintf(where, "from samples at %d of the nodes", PART);
    demo_print_comparison("adjoint", fast, exact, 1, "relative error", adjoint_error, where);
    printf("  (exact sums timed at %d of the nodes and scaled to all)\n", PART);

    kivc_finalize(&part);
    kivc_finalize(&plan);
    fftw_cleanup_threads();
    return trafo_error < 1e-9 && adjoint_error < 1e-9 ? 0 : 1;
}
