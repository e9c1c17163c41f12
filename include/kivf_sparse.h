/* The sparse transform on hyperbolic crosses: the programming interface.
 *
 * A kivx_plan evaluates a trigonometric polynomial whose frequencies fill a
 * hyperbolic cross of level J in d = 2 or 3 dimensions, at M nodes:
 *
 *     f_j = sum_k f_hat_k exp(-2 pi i k . x_j),    adjoint  f_hat_k = sum_j f_j exp(+2 pi i k . x_j),
 *
 * k over the cross inside the full grid of N = 2^(J+2) frequencies per
 * dimension, -N/2 .. N/2-1.  The coefficients are stored block by block: each
 * block is a rectangle of the cross, transformed by a small kivf plan of its
 * own size and moved to its place by a phase factor.
 *
 * kivx_init does not build a plan (it reports that the plan needs a window
 * this library does not provide), and no other function fills a kivx_plan: a
 * caller that wants one builds it member by member as described below.
 *
 * Coefficient layout (n = (J+1)/2, integer division; the offsets of f_hat):
 *  - d = 2: level i = 0 .. n holds four blocks of 2^J coefficients; block b
 *    of level i starts at (4i + b) 2^J; the central block at 4(n+1) 2^J.
 *    Level i runs block_plan with bandwidths (2^r, 2^(J-r)), r = min(i, J-i);
 *    block b is evaluated on the nodes with both coordinates exchanged
 *    (x_swapped) for b = 0, 2 when J-i < i and for b = 1, 3 when i < J-i.
 *    Its frequencies are moved by +B + B/2 (b = 0, 1) or -(B + B/2)
 *    (b = 2, 3), B = 2^(J-i), along coordinate 1 (b = 0, 2) or 0 (b = 1, 3);
 *    for B = 1 (level J, reached only for J <= 1) by +1 and -2, so that every
 *    block covers B <= k < 2B or -2B <= k < -B along its coordinate.
 *  - d = 3: level i holds six blocks of 2^(J+i) coefficients, block b at
 *    6 2^J (2^i - 1) + b 2^(J+i); the central block at 6 2^J (2^(n+1) - 1).
 *    Level i runs block_plan with bandwidths (2^r, 2^i, 2^(J-r)); block b
 *    moves coordinate b mod 3 by +(B + B/2) (b < 3) or -(B + B/2) (b >= 3),
 *    +1 and -2 for B = 1, and is evaluated on the permuted nodes x_perm_120
 *    (b = 0, 3 when i < J-i), x_perm_021 (b = 1, 4 when i < J-i), x_perm_102
 *    (b = 1, 4 when J-i < i) or x_perm_201 (b = 2, 5 when J-i < i), otherwise
 *    on the nodes themselves.  x_perm_abc holds coordinates (a, b, c) of each
 *    node: x_perm_120[3j + t] = x[3j + (1,2,0)[t]].
 *  - Within a block the coefficients are row-major over the block plan's
 *    dimensions; the central block is center_plan's f_hat.
 *
 * What a builder provides (kivx_finalize releases exactly this, see there):
 *  - f_hat (N_total values) and f (M_total values) from kivf_malloc;
 *  - block_plan: a kivf_plan of dimension d with ALLOC_X (the M_total nodes,
 *    node-major), ALLOC_F and CREATE_FFT_PLANS, without ALLOC_F_HAT,
 *    PRE_PHI_HUT_INV or a window table (its sizes change from level to level:
 *    the window is evaluated in each call); its FFT buffers large enough for
 *    every level;
 *  - level_fft_plans_1 and _2 (J/2 + 1 entries for d = 2, indexed by r;
 *    (J+1)/2 + 1 for d = 3, indexed by i): forward and backward FFTW plans of
 *    each level's oversampled grid on block_plan's buffers; entry 0 is
 *    destroyed with block_plan;
 *  - center_plan: a kivf_plan of dimension d without ALLOC_F_HAT whose x is
 *    block_plan's x (precomputed after the nodes were set);
 *  - short_plans_1d (d = 2: kivf_log2i(m) + 1 one-dimensional plans, entry l
 *    of bandwidth 2^(J-l), any valid plan where l > J; d = 3: the entries
 *    l <= kivf_log2i(m) with 2^(J-l) > m, both there and in short_plans_2d,
 *    of bandwidths 2^(J-l) and (2^(J-l), 2^(J-l))), each with ALLOC_X and
 *    ALLOC_F, without ALLOC_F_HAT;
 *  - the exchanged or permuted node copies, and with KIVX_DIRECT_INDEX the
 *    table sparse_to_full.
 * The block_plan and center_plan records themselves stay the builder's.
 *
 * Every operation does nothing on a record that kivx_init left (all zero):
 * it checks d and the inner plans before it reads anything. */
#ifndef KIVF_SPARSE_H
#define KIVF_SPARSE_H

#include "kivf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* sparse_to_full exists (the direct sums and kivx_cp need it). */
#define KIVX_DIRECT_INDEX (1U << 12)

typedef struct {
    KIVF_PLAN_HEADER(kivf_complex);

    int d;                   /* 2 or 3 */
    int cross_level;         /* J */
    int oversampling_factor; /* every block's FFT length is this times its bandwidth */
    unsigned flags;
    int *sparse_to_full;     /* N_total row-major indices into the full N^d grid */
    kivf_plan *block_plan;
    kivf_plan *center_plan;
    fftw_plan *level_fft_plans_1;
    fftw_plan *level_fft_plans_2;
    kivf_plan *short_plans_1d;
    kivf_plan *short_plans_2d;
    double *x_swapped;       /* d = 2: M_total*2 */
    double *x_perm_102;      /* d = 3: M_total*3 each */
    double *x_perm_201;
    double *x_perm_120;
    double *x_perm_021;
} kivx_plan;

/* Writes "\nError in kernel/kivx_init: require GAUSSIAN window function\n"
 * to standard error and sets every member of the record to zero: nothing is
 * allocated, and every kivx operation on the record does nothing. */
void kivx_init(kivx_plan *plan, int d, int J, int M, int m);

/* f from f_hat by the blocks' fast transforms (a block too small for the
 * window takes the short transforms below or the exact sum). */
void kivx_trafo(kivx_plan *plan);

/* f_hat from f, the adjoint of kivx_trafo. */
void kivx_adjoint(kivx_plan *plan);

/* The exact sums over the cross, by sparse_to_full and block_plan's nodes;
 * without KIVX_DIRECT_INDEX they do nothing. */
void kivx_trafo_direct(kivx_plan *plan);
void kivx_adjoint_direct(kivx_plan *plan);

/* f_hat by kivf_vrand_unit_complex and the nodes by
 * kivf_vrand_shifted_unit_double (seeded by kivf_srand48), then the
 * exchanged or permuted copies and center_plan's precomputation. */
void kivx_init_random_nodes_coeffs(kivx_plan *plan);

/* Copies the sparse coefficients into the full plan (d dimensions of N =
 * 2^(J+2) frequencies, all others set to 0) and the nodes into its x.  Needs
 * KIVX_DIRECT_INDEX and a full plan of that shape with M_total nodes;
 * otherwise it does nothing. */
void kivx_cp(kivx_plan *plan, kivf_plan *full);

/* Releases, in this order: sparse_to_full (KIVX_DIRECT_INDEX); center_plan
 * (kivf_finalize); the short plans (as listed above); the level plans 1 ..
 * (block_plan keeps entry 0, with which kivf_finalize releases it); the
 * arrays short_plans_1d, short_plans_2d, level_fft_plans_2,
 * level_fft_plans_1, the node copies, f_hat and f. */
void kivx_finalize(kivx_plan *plan);

/* Transforms of a two- or three-dimensional plan ths whose leading
 * dimensions are summed explicitly and whose trailing dimensions are done by
 * the sub-plan sub (same node count; bandwidths equal to ths's trailing
 * ones): 2d: sub is 1-d on coordinate 1; 3d_1: sub is 1-d on coordinate 2;
 * 3d_2: sub is 2-d on coordinates 1, 2.  They write the nodes' trailing
 * coordinates into sub->x, run sub's window precomputation and restore sub's
 * f_hat pointer afterwards; sub->f is scratch.  When sub does not fit ths
 * they do nothing.  The trafos write ths->f from ths->f_hat, the adjoints
 * ths->f_hat from ths->f. */
void short_kivf_trafo_2d(kivf_plan *ths, kivf_plan *sub);
void short_kivf_trafo_3d_1(kivf_plan *ths, kivf_plan *sub);
void short_kivf_trafo_3d_2(kivf_plan *ths, kivf_plan *sub);
void short_kivf_adjoint_2d(kivf_plan *ths, kivf_plan *sub);
void short_kivf_adjoint_3d_1(kivf_plan *ths, kivf_plan *sub);
void short_kivf_adjoint_3d_2(kivf_plan *ths, kivf_plan *sub);

#ifdef __cplusplus
}
#endif

#endif
