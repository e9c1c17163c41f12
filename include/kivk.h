/* kivk: fast summation of radial kernels at arbitrary source and target nodes.
 *
 * For N_total sources x_k with complex coefficients alpha_k and M_total
 * targets y_j in d dimensions, a kivk_plan computes
 *   f[j] = sum over k of alpha[k] * K(y_j - x_k),   j = 0 .. M_total-1,
 * for a radial kernel K: a function of the signed difference in one
 * dimension and of the Euclidean distance |y_j - x_k| in more.  The fast
 * method splits K into a smooth 1-periodic replacement K_R, summed through two
 * embedded kivf transforms of n^d coefficients (the far field), and the
 * difference K - K_R, which vanishes beyond the inner radius eps_I and is
 * added pair by pair for the pairs closer than eps_I (the near field, found
 * by a kd-tree or a box grid).  The conventions of kivf.h hold (complex
 * layout, node-major coordinates, caller-owned records, allocation hooks,
 * threads); this record keeps its sizes as int.
 *
 * Node domain: every source and target lies in the ball of radius
 * 1/4 - eps_B/2 around the origin (so that every difference lies where K_R
 * equals K), and every coordinate in [-0.5, 0.5).  Nodes outside the ball,
 * outside [-0.5, 0.5), NaN or infinite give wrong sums, never a memory access
 * outside the plan's arrays; a bad target spoils its own sum only.
 *
 * Parameters and their usual values:
 *   n      kernel grid points per dimension (even); the far field's
 *          bandwidth.  Accuracy grows with n; 2^7 .. 2^10 are typical.
 *   p      Taylor terms of the regularisation: K_R has p-1 continuous
 *          derivatives.  4 .. 12 are typical; a kernel with fewer closed-form
 *          derivatives than p-1 makes K_R less smooth.
 *   eps_I  inner radius: K is replaced by K_R for distances below it and the
 *          near field adds the difference back pair by pair, for every pair
 *          closer than eps_I (so its cost grows as N M eps_I^d); p/n to 4p/n.
 *          eps_I <= 0 turns the near field off: for a kernel smooth at 0
 *          (Gaussian, multiquadrics) that is both faster and more accurate
 *          (the settings below).
 *   eps_B  width of the zone before the period's edge (|x| near 1/2) where
 *          K_R bends back to periodicity; about p/n, or, for the smooth
 *          kernels below, as large as the nodes allow (they lie within
 *          1/4 - eps_B/2 of the origin); 0 for kernels that are already small
 *          there.
 *   m      cut-off of the embedded transforms' window (8 for near double
 *          precision), and nn_oversampled their FFT length per dimension
 *          (2n in kivk_init_guru).
 *
 * How they set the error.  The far field holds n^d Fourier coefficients of
 * K_R, so what K_R has beyond the bandwidth n is aliased into every sum.
 * Within eps_I of 0 (and eps_B of the period's edge) K_R is an interpolant
 * of degree 2p-1 that matches p-1 derivatives at the zone's ends, spread
 * over about n eps_I grid spacings.  A larger p makes K_R smoother as long
 * as the zone spans enough of them, about n eps_I >= p, that is n >= p/eps_I;
 * beyond that the interpolant bends faster than the grid resolves and a
 * larger p costs accuracy.  A smaller eps_I shrinks the near field (the
 * pairs closer than eps_I) but needs a larger n for the same p.  The window
 * of the embedded transforms adds its own error (kivf.h; about 1e-14 at
 * m = 8).  A kernel smooth at 0 and wide against eps_I (the Gaussian of
 * c = 0.1 below) gains from p at every n; a narrow one behaves like a
 * singular one (c = 0.025, eps = 1/16, n = 32: p = 12 gives 8.0e-4, p = 4
 * 2.5e-5; from n = 128 on, p = 12 is best).  Measured: d = 2, 3000 sources
 * and 3000 targets in the ball, m = 8, eps_I = eps_B = eps; the largest
 * |fast - exact| over the targets divided by sum |alpha_k|:
 *                                   p = 4    p = 6    p = 8    p = 12
 *     1/|x|,      eps = 1/16  n = 32   1.4e-3   3.3e-3   1.0e-2   2.6e-2
 *                             n = 64   7.4e-5   3.7e-5   4.9e-5   2.2e-4
 *                             n = 128  3.0e-6   3.7e-7   1.8e-7   1.2e-6
 *                             n = 256  2.5e-7   1.3e-8   2.4e-9   2.4e-10
 *     1/|x|,      eps = 1/32  n = 128  6.9e-5   3.8e-5   4.0e-5   2.5e-4
 *                             n = 256  2.9e-6   4.1e-7   1.2e-7   2.5e-7
 *     Gaussian,   eps = 1/16  n = 32   3.1e-7   3.3e-9   1.2e-11  2.4e-13
 *     c = 0.1                 n = 128  6.2e-10  1.1e-11  1.1e-12  3.7e-14
 *     (these rows compare p; without the near field the Gaussian does
 *     better, faster: the settings below)
 * So for a kernel singular at 0 (1/|x|, and likewise the multiquadrics of
 * small c) p = 4 needs n about 2/eps_I, p = 6 about 4/eps_I, p = 8 about
 * 8/eps_I and p = 12 about 16/eps_I (n = 256 at eps_I = 1/16): at n = 128
 * and eps = 1/16, p = 12 is 7 times worse than p = 8.
 *
 * Settings for a target accuracy, per kind of kernel, with their cost.
 * Measured: d = 2, N = M = 20000 sources and targets in the disc of radius
 * 3/16 (so eps_B <= 1/8), random complex alpha, m = 8, one thread of a
 * shared 8-core machine (times vary about 2x with its load); error as above,
 * on 300 targets; fast: one kivk_trafo (least of 3); set-up: init and
 * precompute.  The exact sum (kivk_exact) took 4.5 to 11 s.
 *                                   target  n     p   eps_I  eps_B  error    fast    set-up
 *   smooth and small at |x| = 1/2:  1e-13   32    -   0      0      2.7e-14  8 ms    0.05 s
 *     gaussian, c = 0.1 (eps_I = eps_B = 1/16, n = 32, p = 8: 4.7e-12 in 1.9 s)
 *   smooth at 0:                    1e-4    32    4   0      1/8    5.7e-7   8 ms    0.05 s
 *     multiquadric, c = 0.25        1e-8    128   4   0      1/8    1.3e-9   8 ms    0.1 s
 *     (inverse_multiquadric,        1e-12   256   8   0      1/8    8.6e-14  11 ms   0.16 s
 *     c = 0.25: 2.1e-6, 4.5e-9, 3.0e-13; eps_B = p/n gave 5.5e-8 and 2.2e-9 for the last two)
 *   singular at 0:                  1e-4    256   4   1/64   1/64   2.8e-5   0.13 s  0.07 s
 *     one_over_modulus              1e-8    1024  8   1/64   1/64   8.4e-10  0.2 s   0.9 s
 *                                   1e-10   512   12  1/32   1/32   8.8e-11  0.56 s  0.55 s
 *                                   (no setting tried reached 1e-12: n <= 1024, p <= 12, eps_I <= 1/16)
 *     logarithm                     1e-4    256   4   1/64   1/64   2.2e-7   0.14 s  0.08 s
 *                                   1e-8    512   4   1/64   1/64   9.8e-9   0.15 s  0.08 s
 *                                   1e-12   1024  12  1/32   1/32   8.9e-13  0.55 s  1.9 s
 *   a kink at 0:                    1e-4    256   4   1/64   1/64   1.0e-8   0.13 s  0.06 s
 *     laplacian_rbf, c = 0.1        1e-8    512   4   1/64   1/64   4.8e-10  0.15 s  0.12 s
 *                                   1e-12   1024  8   1/64   1/64   2.2e-13  0.21 s  0.6 s
 * The near field sets the cost of the last two kinds: 0.13 to 0.3, 0.4 to
 * 0.7 and 1.4 to 2.6 s at eps_I = 1/64, 1/32 and 1/16, whatever n, and it
 * grows as N M, as the exact sum does (1/|x| at n = 256, p = 4, eps_I = 1/64
 * and N = M = 20000, 40000, 80000: 0.17, 0.65, 3.3 s against 4.6, 21, 84 s),
 * while the smooth kernels' sum grows as N (8, 17, 28 ms): for a larger N
 * take a smaller eps_I and a larger n.  The set-up grows with n (0.6 to 1.9 s
 * at n = 1024).
 *
 * Life cycle: kivk_init_guru (or the three stages: kernel, sources,
 * targets); fill x, alpha and y; kivk_precompute; then any number of
 * kivk_trafo or kivk_exact; kivk_finalize.  After a change of x (or, with
 * NEAR_FIELD_GRID, of alpha) run kivk_precompute_source_nodes again, after a
 * change of y kivk_precompute_target_nodes.
 *
 * Stored order: with eps_I > 0 and the kd-tree (NEAR_FIELD_GRID clear) the
 * source precomputation permutes the rows of x, the entries of alpha and
 * those of source_order together into the tree's order.  Results f stay in
 * target order.  To set new coefficients after the precomputation, write
 * alpha[i] = (your coefficient number source_order[i]); KEEP_SOURCE_ORDER
 * keeps that map.  The targets are never permuted. */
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

/* A radial kernel: its derivative of order der >= 0 (0 for the value) at x,
 * with the shape parameter c = param[0] (the only entry read).  x is a signed
 * difference or a distance.  Orders beyond a kernel's closed forms give 0.
 * Any function of this type may serve; it must be pure and thread-safe. */
typedef kivk_complex (*kivk_kernel)(double x, int der, const double *param);

/* ===========================================================================
 * The kernels
 *
 * The value of each is given below; every derivative up to order 12 has a
 * closed form (logarithm: 17, log_sin: 13, laplacian_rbf and
 * der_laplacian_rbf: every order, absx: 1).  Kernels singular at 0 (logarithm,
 * thinplate_spline, one_over_square, one_over_modulus, one_over_x, cosc, kcot,
 * one_over_cube, log_sin) return 0 for |x| < 2^-52 in every order; sinc_kernel
 * returns c there.  kcot and log_sin are not guarded at their other poles.
 * ======================================================================== */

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

/* The kernel of the given name: the function's name, except "cot" for kcot
 * (exact and case-sensitive); null for an unknown name or a null pointer. */
kivk_kernel kivk_kernel_by_name(const char *name);

/* ===========================================================================
 * Regularisation
 * ======================================================================== */

/* The regularised kernel K_R(x) in its general form, for x in [-1/2, 1/2]
 * (clamped there): K itself, except for |x| < eps_I, where a two-point Taylor
 * interpolant of degree 2p-1 matching K and p-1 derivatives at -eps_I and
 * +eps_I takes its place, and within eps_B of -1/2 and +1/2, where a one-sided
 * interpolant joins K to the mean of K(-1/2) and K(1/2).  0 in both zones
 * for p <= 0. */
kivk_complex regkern(kivk_kernel kernel, int p, const double *param, double x, double eps_I,
                     double eps_B);

/* K_R at the distance x in [0, eps_I] by cubic interpolation in a radial
 * table of Ad + 3 entries, entry i holding K_R at i*eps_I/Ad (the plan's
 * near_table for d > 1).  A distance beyond the table extrapolates from its
 * last points instead of reading past it. */
kivk_complex kubintkern(double x, const kivf_complex *table, int Ad, double eps_I);

/* ===========================================================================
 * The summation plan
 * ======================================================================== */

#define NEAR_FIELD_DIRECT (1U << 0) /* near field: evaluate K_R pair by pair instead of the near table */
#define NEAR_FIELD_GRID (1U << 1)   /* near field: search a box grid of side eps_I (d <= 3) instead of
                                     * the kd-tree; keeps copies of the sources, so x and alpha keep
                                     * their order */
#define KEEP_SOURCE_ORDER (1U << 2) /* with the kd-tree: keep in source_order the caller's number of
                                     * every stored source */

/* Members marked "yours to fill" are written by the caller after the
 * stages; the others are set by the stages (change them through a new
 * stage only). */
typedef struct {
    int d;               /* dimensions, >= 1 */
    int N_total;         /* sources */
    int M_total;         /* targets */
    kivf_complex *alpha; /* N_total coefficients, in the stored order of the sources; yours to fill */
    kivf_complex *f;     /* M_total results, in target order */
    double *x;           /* N_total*d source coordinates, node-major; yours to fill */
    double *y;           /* M_total*d target coordinates, node-major; yours to fill */
    kivk_kernel kernel;
    double *kernel_param; /* borrowed: the caller owns it and keeps it alive */
    unsigned flags;
    int n;             /* kernel grid points per dimension (even) */
    kivf_complex *b;   /* n^d Fourier coefficients of K_R */
    kivf_complex *f_hat; /* n^d coefficients, scratch shared by both embedded plans */
    int p;             /* Taylor terms of the regularisation */
    double eps_I;      /* inner radius of the near field */
    double eps_B;      /* width of the boundary zone */
    kivf_plan source_plan; /* embedded transform at the sources (x, alpha) */
    kivf_plan target_plan; /* embedded transform at the targets (y, f) */
    int near_table_size;   /* Ad: intervals of near_table */
    kivf_complex *near_table; /* K_R across the inner zone (eps_I > 0 without NEAR_FIELD_DIRECT) */
    fftw_plan kernel_fft_plan;
    int box_total;     /* boxes of the box grid */
    int boxes_per_dim;
    int *box_start;    /* box_total + 1 offsets into boxed_x and boxed_alpha */
    double *boxed_x;   /* the sources grouped by box */
    kivf_complex *boxed_alpha;
    int *source_order; /* for each stored source, its number in the caller's order */
} kivk_plan;

/* Set-up stages, in this order: the kernel stage first; then the source and
 * target stages (each may be released and built again with other sizes
 * while the kernel stage stays).  Before it allocates anything, each stage
 * requires all its arrays, its embedded transform plan's included, to fit
 * together in the available memory, and kivk_init_guru requires those of
 * all three stages together.  Arrays that do not fit, and sizes whose arrays
 * no int count or no address space can hold (a box grid of more than 2^31
 * boxes, for one), take the allocation-failure path of kivf_malloc before
 * the call allocates any array.
 *
 * Kernel stage: stores d (>= 1), kernel, param, flags, n, p, eps_I and
 * eps_B, makes b (the Fourier coefficients of K_R), f_hat and, for eps_I > 0
 * without NEAR_FIELD_DIRECT, the near table.  Leaves N_total, M_total, x,
 * alpha and y untouched.  A null kernel, a null param for a kernel that
 * reads c (the others, and kernels of your own, may be given null) and a
 * negative n are refused through kivf_die with a message that names the
 * stage and the argument ("kivk_init_guru_kernel: param is null"). */
void kivk_init_guru_kernel(kivk_plan *plan, int d, kivk_kernel kernel, double *param, unsigned flags,
                           int n, int p, double eps_I, double eps_B);
/* Source stage: N_total sources; allocates x and alpha (alpha zeroed), the
 * source transform with FFT length nn_oversampled per dimension and cut-off
 * m, and the near-field arrays.  A negative N_total is refused through
 * kivf_die ("kivk_init_guru_source_nodes: N_total is negative"). */
void kivk_init_guru_source_nodes(kivk_plan *plan, int N_total, int nn_oversampled, int m);
/* Target stage: M_total targets; allocates y and f and the target transform.
 * A negative M_total is refused through kivf_die
 * ("kivk_init_guru_target_nodes: M_total is negative"). */
void kivk_init_guru_target_nodes(kivk_plan *plan, int M_total, int nn_oversampled, int m);
/* The three stages, both node stages with nn_oversampled = 2n (at most
 * INT_MAX), refusing what they refuse under the name kivk_init_guru
 * ("kivk_init_guru: N_total is negative"). */
void kivk_init_guru(kivk_plan *plan, int d, int N_total, int M_total, kivk_kernel kernel, double *param,
                    unsigned flags, int n, int m, int p, double eps_I, double eps_B);

/* Source precomputation, after x and alpha are filled: builds the near-field
 * structure (the kd-tree permutes x, alpha and source_order; the box grid
 * copies the sources by box) and the source transform's window table.
 * Target precomputation, after y is filled: the target transform's window
 * table.  kivk_precompute runs both. */
void kivk_precompute_source_nodes(kivk_plan *plan);
void kivk_precompute_target_nodes(kivk_plan *plan);
void kivk_precompute(kivk_plan *plan);

/* Groups the sources and their coefficients by box again, for a plan that
 * searches the box grid after alpha changed (x unchanged); does nothing
 * otherwise. */
void kivk_group_sources_by_box(kivk_plan *plan);

/* The exact double sum f[j] = sum over k of alpha[k] K(y_j - x_k, 0), every
 * pair included (also a source at its target), in O(N_total M_total)
 * operations.  Reads x, alpha, y and the kernel; needs no precomputation;
 * overwrites f. */
void kivk_exact(kivk_plan *plan);
/* The fast sum, after the precomputations: reads x, alpha, y, b and the
 * near-field structure, overwrites f, and uses f_hat and the embedded plans'
 * arrays as scratch.  Its error, relative to sum |alpha_k|, is set by n, p,
 * eps_I, eps_B and m.  With NEAR_FIELD_GRID in more than 3 dimensions the
 * near field is not available and every f[j] gets a NaN real part. */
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
