/* Spherical Fourier transforms at arbitrary points of the sphere: the
 * programming interface.
 *
 * One header for C and C++ callers; it includes kivf.h (complex values, the
 * core plan that a spherical plan embeds) and kivf_fpt.h (the flags of the
 * polynomial transform that kivh_precompute takes).
 *
 * Points are given by phi in [-pi, pi) and theta in [0, pi] (theta = 0 is the
 * north pole), stored divided by 2 pi.  Coefficients are indexed by degree k
 * and order n, 0 <= k <= N, -k <= n <= k: the bandwidth N is the largest
 * degree, and a plan holds (N+1)^2 coefficients (a kivf plan's N, by
 * contrast, counts the frequencies -N/2 .. N/2-1 of a dimension).  The basis
 * is
 *
 *   L_k^|n|(theta) e^{i n phi},  L_k^m = sqrt((k-m)!/(k+m)!) P_k^m(cos theta),
 *
 * P_k^m the associated Legendre function without the Condon-Shortley phase
 * (P_1^1(cos theta) = sin theta).  With KIVH_NORMALISE each coefficient is
 * taken with the extra factor sqrt((2k+1)/(4 pi)), which makes the basis the
 * orthonormal spherical harmonics: in the common convention Y_k^n with that
 * phase (Y_1^1 = -sqrt(3/(8 pi)) sin theta e^{i phi}), the basis function of
 * (k, n) is (-1)^n Y_k^n for n > 0 and Y_k^n for n <= 0. */
#ifndef KIVH_H
#define KIVH_H

#include "kivf.h"
#include "kivf_fpt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Associated Legendre recurrence coefficients
 *
 * For order n the functions of degree k = n..N are gamma_{-1} p_k(cos theta),
 * with p_{-1} = 0, p_0 = 1 and
 *   p_{k+1}(x) = (alpha_k x + beta_k) p_k(x) + gamma_k p_{k-1}(x),  k >= 0.
 * Below degree n the coefficients only build the order's factor: p_n is
 * (1-x^2)^(n/2) for even n and (1-x^2)^((n-1)/2) for odd n (the remaining
 * sin theta is applied by the transform).  A row holds N+2 doubles for the
 * recurrence indices k = -1..N, index 0 holding k = -1; gamma_{-1} is the
 * scale sqrt(Gamma(n+1/2) / (Gamma(n+1) sqrt(pi))).  Seen as a family of the
 * fast polynomial transform, entry i of a row is its coefficient of index i.
 * ------------------------------------------------------------------------- */

/* Write the row of order n (N+2 values) into the caller's array; nothing
 * when N < -1. */
void alpha_al_row(double *alpha, int N, int n);
void beta_al_row(double *beta, int N, int n);
void gamma_al_row(double *gamma, int N, int n);

/* Write the rows of orders 0..N one after another, row n at n(N+2):
 * (N+1)(N+2) values, identical bit for bit to the single rows; nothing when
 * N < 0. */
void alpha_al_all(double *alpha, int N);
void beta_al_all(double *beta, int N);
void gamma_al_all(double *gamma, int N);

/* y[j] = R_k(x[j]) for j < size, where R_{-1} = 0, R_0 = 1 and
 * R_i = (alpha[i] x + beta[i]) R_{i-1} + gamma[i] R_{i-2}, index i of the
 * arrays being step i: with the three rows of order n as they are, R_k = p_k.
 * gamma[1] is not read.  The _thresh form stops at the first j with |y[j]| > threshold and
 * returns 1 (y[j] written, later entries not); otherwise it returns 0. */
void eval_al(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
             const double *gamma);
int eval_al_thresh(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
                   const double *gamma, double threshold);

/* ---------------------------------------------------------------------------
 * Spherical Fourier transform
 *
 * kivh_trafo evaluates, at M points,
 *   f_j = sum_{n=-N..N} e^{i n phi_j} sum_{k=|n|..N} f_hat(k, n) L_k^|n|(theta_j)
 * and kivh_adjoint computes f_hat(k, n) = sum_j f_j e^{-i n phi_j} L_k^|n|(theta_j).
 * The fast forms transform each order to a Chebyshev series in cos theta,
 * rewrite it as a Fourier series in theta and evaluate the double Fourier
 * series with one 2-d kivf transform (or, on the equispaced grid, one FFT);
 * the direct forms sum by the Legendre recurrence, O(M N^2).  The per-order
 * step sums the Legendre recurrence at the Chebyshev nodes (orders n and -n
 * together, about N^3/2 short steps in all) wherever the module has its
 * Legendre tables; a module made without them (KIVH_SKIP_DIRECT) takes the
 * fast polynomial transform's stabilised cascade instead, which is far
 * slower at every bandwidth that fits in memory and less accurate.
 *
 * Everything the transforms need beyond the plan is made once for the whole
 * module by kivh_precompute: the Legendre tables and one polynomial-transform
 * set per OpenMP thread.  Calling order:
 *   kivh_precompute(N_max, threshold, module_flags, fpt_flags);
 *   per plan: kivh_init*, fill x, kivh_precompute_x, fill f_hat or f,
 *             transforms, kivh_finalize;
 *   kivh_forget();
 *
 * Not re-entrant: the module precomputation holds the scratch buffers of the
 * polynomial transforms, which every transform of every plan uses.  Run one
 * kivh transform at a time in the process (never two concurrently, even on
 * different plans), and never kivh_precompute or kivh_forget while one runs.
 *
 * Unavailable transforms write NaN: every output value of a transform is set
 * to NaN + 0i when the module is not precomputed, when it was precomputed for
 * a bandwidth below the plan's N, or when it lacks what that transform needs
 * (see the flags below).  A second kivh_precompute changes nothing, even with
 * a larger bandwidth: to serve a larger N, call kivh_forget and then
 * kivh_precompute with that N.
 * ------------------------------------------------------------------------- */

/* Flags of a plan. */
#define KIVH_NORMALISE (1U << 0)    /* coefficients taken with sqrt((2k+1)/(4 pi)) */
#define KIVH_DIRECT_KIVF (1U << 1)  /* fast forms: exact 2-d sums instead of the kivf transform */
#define KIVH_DIRECT_POLY (1U << 2)  /* fast forms: direct polynomial transforms per order */
#define KIVH_ALLOC_X (1U << 3)      /* init allocates x, finalize releases it */
#define KIVH_ALLOC_F_HAT (1U << 5)  /* init allocates f_hat, finalize releases it */
#define KIVH_ALLOC_F (1U << 6)      /* init allocates f, finalize releases it */
#define KIVH_KEEP_COEFFS (1U << 7)  /* forward transforms work on a copy and leave f_hat unchanged */
#define KIVH_SKIP_FAST (1U << 14)   /* plan: no inner kivf plan, fast forms give NaN; module: no
                                       polynomial-transform sets, fast forms give NaN */
#define KIVH_CLEAR_UNUSED (1U << 16) /* adjoints zero every f_hat entry that holds no coefficient */
#define KIVH_GRID_NODES (1U << 17)  /* the points are the fixed equispaced grid below */

/* Module flag of kivh_precompute: no Legendre tables; the direct forms give NaN. */
#define KIVH_SKIP_DIRECT (1U << 13)

/* The plan.  Header members as in every transform plan: N_total = (2N+2)^2,
 * M_total = M (2(N+1)(N+2) with KIVH_GRID_NODES), f_hat, f, and apply_trafo /
 * apply_adjoint = kivh_trafo / kivh_adjoint.
 *
 * f_hat is a (2N+2) x (2N+2) row-major array; the coefficient of degree k
 * and order n is at (2N+2)(N - n + 1) + N + k + 1 (row N-n+1, column N+k+1).
 * Row 0 and the entries left of degree |n| in each row hold no coefficient:
 * no transform reads them (whatever they hold, NaN included, f stays the
 * same), and the fast transforms use them as work space.
 *
 * x holds two doubles per point: x[2j] = phi_j/(2 pi) in [-1/2, 1/2),
 * x[2j+1] = theta_j/(2 pi) in [0, 1/2] (both poles included).  With
 * KIVH_GRID_NODES the points are the grid of 2N+2 rows i and N+2 columns t,
 * point i(N+2)+t at phi/(2 pi) = (i-(N+1))/(2N+2), theta/(2 pi) = t/(2N+2);
 * init writes it into x when KIVH_ALLOC_X is set, and no transform reads x.
 *
 * inner_plan is the 2-d kivf plan of the fast forms (frequencies -(N+1)..N in
 * each dimension; FFT length the smallest length >= 4N whose prime factors are
 * at most 7, with at most 2^3: 20 at N = 5, 1029 at N = 255, 4116 at
 * N = 1023).  It exists only when N >= 5 and neither
 * KIVH_GRID_NODES nor KIVH_SKIP_FAST is set: below N = 5 the fast forms are
 * the direct ones.  f_hat_work is the copy the forward transforms work on with
 * KIVH_KEEP_COEFFS, otherwise f_hat itself. */
typedef struct {
    KIVF_PLAN_HEADER(kivf_complex);

    int N;
    double *x;
    unsigned flags;
    kivf_plan inner_plan;
    kivf_complex *f_hat_work;
} kivh_plan;

/* Fill the caller's record for bandwidth N >= 0 and M >= 0 points.  flags are
 * the plan flags above; kivf_flags and kivf_cutoff set up the inner kivf plan:
 * window strategy, sorting, adjoint mode, and the cut-off m, which trades
 * speed for accuracy (the window's share of the error, relative to the sum
 * of |f_hat|, is about 1e-11 at m = 6 and below 1e-14 at m = 8; the
 * per-order step adds only rounding, or, in a module without Legendre
 * tables, the cascade's error set by the threshold of kivh_precompute).  The
 * inner plan always gets its FFT plans (CREATE_FFT_PLANS is added) and works
 * on the outer plan's arrays (ALLOC_X, ALLOC_F_HAT and ALLOC_F are ignored
 * there). */
void kivh_init_guru(kivh_plan *p, int N, int M, unsigned flags, unsigned kivf_flags, int kivf_cutoff);

/* kivh_init_guru with cut-off 6 and, for the inner plan, PRE_PHI_HUT_INV |
 * PRE_PSI_PER_DIM | CREATE_FFT_PLANS | ADJOINT_OMP_BLOCKWISE (0x1411) where
 * the per-point window table (2(2m+2) doubles a point, 235 MB at a million
 * points) is larger than the inner FFT grid, and the same without
 * PRE_PSI_PER_DIM (0x1401) where the grid is at least as large (bandwidth
 * 1023 at a million points: the plan then takes about 430 MB in place of
 * 660 MB).  Without the table the window step evaluates the same rows, up
 * to rounding, from a shared fit of the window (for 2^13 points or more;
 * below, from its definition); the table reads faster, which pays where the
 * rows are most of the work, and costs a few per cent where the grid's FFT
 * dominates.  kivh_init_guru takes the caller's flags as they are. */
void kivh_init_advanced(kivh_plan *p, int N, int M, unsigned flags);

/* kivh_init_advanced with KIVH_ALLOC_X | KIVH_ALLOC_F_HAT | KIVH_ALLOC_F. */
void kivh_init(kivh_plan *p, int N, int M);

/* Hand the points in x to the inner plan and precompute its window values,
 * or, for an inner plan without a window table but with SORT_NODE_INDICES,
 * its node order, which the fast transforms then take as it is instead of
 * sorting the points in every call.  Run it after every change of x (or of
 * the pointer x) and before the fast transforms; nothing to do with
 * KIVH_GRID_NODES, KIVH_SKIP_FAST or N < 5. */
void kivh_precompute_x(kivh_plan *p);

/* Release what the plan owns (the inner plan and the arrays its flags name);
 * a null plan is ignored. */
void kivh_finalize(kivh_plan *p);

/* Module precomputation for every plan of bandwidth up to N (N < 0 counts as
 * 0): the Legendre
 * tables for N_max, the smallest power of two >= N (1 for N <= 1), unless
 * flags has KIVH_SKIP_DIRECT, and, unless flags has KIVH_SKIP_FAST and only
 * when N_max > 4, one polynomial-transform set per thread of a default OpenMP
 * region (the later transforms run their per-order loops with that many
 * threads).  With the tables the sets lend the per-order sums their DCTs and
 * buffers and point into the tables for KIVH_DIRECT_POLY; only without them
 * (KIVH_SKIP_DIRECT) are the cascades precomputed, and only then does
 * threshold matter: it bounds the values of the cascade steps (larger: fewer
 * stabilised steps, faster, less accurate; 1000 is usual).  fpt_flags may
 * hold FPT_SKIP_STABILISE, FPT_SKIP_FAST and FPT_SKIP_DIRECT; other bits are
 * ignored.  With FPT_SKIP_FAST the fast forms give NaN unless the plan has
 * KIVH_DIRECT_POLY, with FPT_SKIP_DIRECT they give NaN when it has.
 * Does nothing when the module is already precomputed.  With the tables it
 * costs milliseconds (their (N_max+1)(N_max+2) values, written by the team);
 * without them the cascades take a few seconds of one thread at N = 1024,
 * the per-order work shared by the threads. */
void kivh_precompute(int N, double threshold, unsigned flags, unsigned fpt_flags);

/* Release the module precomputation; nothing when there is none. */
void kivh_forget(void);

/* Fast transform: reads f_hat (and x) and writes f[0..M_total).  Without
 * KIVH_KEEP_COEFFS f_hat is overwritten (it holds the 2-d Fourier
 * coefficients of the last step afterwards).  N < 5 runs kivh_trafo_direct. */
void kivh_trafo(kivh_plan *p);

/* Fast adjoint: reads f (and x) and writes the coefficients of f_hat; the
 * other entries are overwritten as work space unless KIVH_CLEAR_UNUSED, which
 * zeroes them.  N < 5 runs kivh_adjoint_direct. */
void kivh_adjoint(kivh_plan *p);

/* Direct sums, same inputs and outputs.  kivh_trafo_direct with
 * KIVH_NORMALISE and without KIVH_KEEP_COEFFS scales f_hat in place, so a
 * second call sees the scaled coefficients.  These never read the inner plan. */
void kivh_trafo_direct(kivh_plan *p);
void kivh_adjoint_direct(kivh_plan *p);

#ifdef __cplusplus
}
#endif

#endif
