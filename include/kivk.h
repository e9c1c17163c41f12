/* Fast summation of radial kernels at arbitrary source and target nodes.
 *
 * f_j = sum over k of alpha_k K(y_j - x_k) for N_total sources x_k with complex
 * coefficients alpha_k and M_total targets y_j in d dimensions, where K is a
 * radial kernel (a function of the signed difference in one dimension, of the
 * Euclidean distance in more).  The fast method splits K into a smooth
 * periodic replacement K_R, summed through two embedded kivf transforms (far
 * field), and the difference K - K_R, which vanishes beyond eps_I and is added
 * pair by pair from a kd-tree or a box grid (near field).
 *
 * Plan records belong to the caller.  Life cycle: kernel stage, source and
 * target stages, fill x, alpha and y, the precomputations, then any number of
 * kivk_trafo or kivk_exact calls, and kivk_finalize. */
#ifndef KIVK_H
#define KIVK_H

#include "kivf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The value a kernel returns: a complex number laid out like kivf_complex
 * (real part first).  The kernels of this library always return im = 0. */
typedef struct {
    double re;
    double im;
} kivk_complex;

/* A radial kernel: its derivative of order der (0 for the value) at x, with
 * the shape parameter c = param[0].  Orders without a closed form give 0. */
typedef kivk_complex (*kivk_kernel)(double x, int der, const double *param);

/* ---------------------------------------------------------------------------
 * The kernels
 * ------------------------------------------------------------------------- */

kivk_complex gaussian(double x, int der, const double *param);              /* exp(-x^2/c^2) */
kivk_complex multiquadric(double x, int der, const double *param);          /* sqrt(x^2+c^2) */
kivk_complex inverse_multiquadric(double x, int der, const double *param);  /* 1/sqrt(x^2+c^2) */
kivk_complex logarithm(double x, int der, const double *param);             /* log|x| */
kivk_complex thinplate_spline(double x, int der, const double *param);      /* x^2 log|x| */
kivk_complex one_over_square(double x, int der, const double *param);       /* 1/x^2 */
kivk_complex one_over_modulus(double x, int der, const double *param);      /* 1/|x| */
kivk_complex one_over_x(double x, int der, const double *param);            /* 1/x */
kivk_complex inverse_multiquadric3(double x, int der, const double *param); /* (x^2+c^2)^(-3/2) */
kivk_complex sinc_kernel(double x, int der, const double *param);           /* sin(cx)/x */
kivk_complex cosc(double x, int der, const double *param);                  /* cos(cx)/|x| */
kivk_complex kcot(double x, int der, const double *param);                  /* cot(cx) */
kivk_complex one_over_cube(double x, int der, const double *param);         /* 1/x^3 */
kivk_complex log_sin(double x, int der, const double *param);               /* log|sin(cx)| */
kivk_complex laplacian_rbf(double x, int der, const double *param);         /* exp(-|x|/c) */
kivk_complex der_laplacian_rbf(double x, int der, const double *param);     /* (|x|/c) exp(-|x|/c) */
kivk_complex xx_gaussian(double x, int der, const double *param);           /* (x^2/c^2) exp(-x^2/c^2) */
kivk_complex absx(double x, int der, const double *param);                  /* |x| */

/* The kernel of the given name ("gaussian", ..., "cot" for kcot, ..., "absx";
 * exact, case-sensitive), or null for an unknown name or a null pointer. */
kivk_kernel kivk_kernel_by_name(const char *name);

/* ---------------------------------------------------------------------------
 * Regularisation
 * ------------------------------------------------------------------------- */

/* The regularised kernel K_R(x) of the general form (p Taylor terms, inner
 * radius eps_I, boundary width eps_B). */
kivk_complex regkern(kivk_kernel kernel, int p, const double *param, double x, double eps_I,
                     double eps_B);

/* K_R(x) by cubic interpolation in a radial near table of Ad + 3 entries
 * (entry i at r = i eps_I/Ad); x is a distance in [0, eps_I]. */
kivk_complex kubintkern(double x, const kivf_complex *table, int Ad, double eps_I);

/* ---------------------------------------------------------------------------
 * The summation plan
 * ------------------------------------------------------------------------- */

#define NEAR_FIELD_DIRECT (1U << 0) /* evaluate K_R directly, no near table */
#define NEAR_FIELD_GRID (1U << 1)   /* search a box grid instead of the kd-tree (d <= 3) */
#define KEEP_SOURCE_ORDER (1U << 2) /* record the kd-tree's permutation in source_order */

typedef struct {
    int d;
    int N_total;
    int M_total;
    kivf_complex *alpha; /* N_total coefficients, in the stored order of the sources */
    kivf_complex *f;     /* M_total results */
    double *x;           /* N_total*d source coordinates, node-major */
    double *y;           /* M_total*d target coordinates, node-major */
    kivk_kernel kernel;
    double *kernel_param; /* borrowed: the caller owns it */
    unsigned flags;
    int n;             /* kernel grid points per dimension (even) */
    kivf_complex *b;   /* n^d Fourier coefficients of K_R */
    kivf_complex *f_hat; /* n^d coefficients shared by both embedded plans */
    int p;
    double eps_I;
    double eps_B;
    kivf_plan source_plan;
    kivf_plan target_plan;
    int near_table_size;
    kivf_complex *near_table;
    fftw_plan kernel_fft_plan;
    int box_total;
    int boxes_per_dim;
    int *box_start;
    double *boxed_x;
    kivf_complex *boxed_alpha;
    int *source_order; /* for each stored source, its index in the caller's order */
} kivk_plan;

/* Set-up stages.  The kernel stage comes first and leaves N_total, M_total, x,
 * alpha and y untouched; a node stage may be released and built again while
 * the kernel stage stays.  A box grid too large for a 32-bit box count takes
 * the allocation-failure path (as an out-of-memory condition). */
void kivk_init_guru_kernel(kivk_plan *plan, int d, kivk_kernel kernel, double *param, unsigned flags,
                           int n, int p, double eps_I, double eps_B);
void kivk_init_guru_source_nodes(kivk_plan *plan, int N_total, int nn_oversampled, int m);
void kivk_init_guru_target_nodes(kivk_plan *plan, int M_total, int nn_oversampled, int m);
void kivk_init_guru(kivk_plan *plan, int d, int N_total, int M_total, kivk_kernel kernel, double *param,
                    unsigned flags, int n, int m, int p, double eps_I, double eps_B);

/* After x and alpha (sources) or y (targets) are filled.  Every coordinate
 * belongs in [-0.5, 0.5), and the method is made for nodes in the ball of
 * radius 1/4 - eps_B/2; nothing here checks them.  A node outside (NaN and
 * infinities included) spoils the sums it takes part in, never memory: a bad
 * target leaves the other targets' sums as they are. */
void kivk_precompute_source_nodes(kivk_plan *plan);
void kivk_precompute_target_nodes(kivk_plan *plan);
void kivk_precompute(kivk_plan *plan);

/* Groups the sources and their coefficients by box again, for a plan that
 * searches the box grid after alpha changed; does nothing otherwise. */
void kivk_group_sources_by_box(kivk_plan *plan);

/* Summations: f by the direct double sum, or by the fast method. */
void kivk_exact(kivk_plan *plan);
void kivk_trafo(kivk_plan *plan);

/* Release.  Each stage release frees what the stage made and sets its
 * pointers to null.  kivk_finalize releases the target stage when y is set,
 * the source stage when x or alpha is set, then the kernel stage; so a plan
 * whose node stages were never built (x, alpha and y null) is released as
 * well.  kernel_param and the record stay the caller's. */
void kivk_finalize_source_nodes(kivk_plan *plan);
void kivk_finalize_target_nodes(kivk_plan *plan);
void kivk_finalize_kernel(kivk_plan *plan);
void kivk_finalize(kivk_plan *plan);

#ifdef __cplusplus
}
#endif

#endif
