/* Fourier transforms on the rotation group SO(3) and the Wigner-d recurrence.
 *
 * One header for C and C++ callers; it includes kivf.h and kivf_fpt.h. */
#ifndef KIVR_H
#define KIVR_H

#include "kivf.h"
#include "kivf_fpt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Wigner-d recurrence
 *
 * For fixed orders m1, m2 the Wigner-d functions of degree j, as functions of
 * x = cos(theta), satisfy d^{j+1} = (alpha_j x + beta_j) d^j + gamma_j d^{j-1}
 * for j >= M = max(|m1|, |m2|).  They are unnormalised (the integral of
 * (d^j)^2 over x in [-1, 1] is 2/(2j+1)) and, in the textbook convention
 * d^j_{m',m}(theta) = <j m'| exp(-i theta J_y) |j m>, equal
 * (-1)^(m1+m2) d^j_{m1,m2} = d^j_{m2,m1}.
 *
 * Below M the coefficients build the factor that all functions of these
 * orders share: one factor (1+x)/2 or (1-x)/2 per degree, or once the
 * constant 1/2 when m1 + m2 is odd; such functions are sin(theta) times the
 * polynomial that the recurrence yields.  gamma_-1 is the start value: the
 * recurrence started with 1 at degree 0 and 0 at degree -1 gives at degree M
 * a polynomial that, times gamma_-1 (and sin(theta) for odd m1 + m2), is the
 * function of degree M.  Coefficients of negative degrees other than
 * gamma_-1 are 0.
 *
 * A coefficient row for orders (m1, m2) and maximal degree N holds N+2
 * doubles: entry j+1 belongs to degree j = -1 .. N.  The caller provides
 * every output array.
 * ------------------------------------------------------------------------- */

/* The coefficients alpha_j, beta_j, gamma_j of orders m1, m2 at degree j
 * (gamma at j = -1 is the start value). */
double SO3_alpha(int m1, int m2, int j);
double SO3_beta(int m1, int m2, int j);
double SO3_gamma(int m1, int m2, int j);

/* out[j+1] = coefficient(m1, m2, j) for j = -1 .. N (N+2 values).  N = -1
 * writes out[0] only; N < -1 writes nothing. */
void SO3_alpha_row(double *out, int N, int m1, int m2);
void SO3_beta_row(double *out, int N, int m1, int m2);
void SO3_gamma_row(double *out, int N, int m1, int m2);

/* 2N+1 rows, m1 = -N .. N: out[(m1+N)(N+2) + j+1] = coefficient(m1, m2, j)
 * ((2N+1)(N+2) values).  N < 0 writes nothing. */
void SO3_alpha_matrix(double *out, int N, int m2);
void SO3_beta_matrix(double *out, int N, int m2);
void SO3_gamma_matrix(double *out, int N, int m2);

/* (2N+1)^2 rows, m2 = -N .. N outer and m1 = -N .. N inner:
 * out[((m2+N)(2N+1) + (m1+N))(N+2) + j+1] = coefficient(m1, m2, j).  N < 0
 * writes nothing.  SO3_alpha_all also prints every value, in the order of
 * out, as the line "alpha_all_<j>^[<m1>,<m2>]=<value>" on standard output. */
void SO3_alpha_all(double *out, int N);
void SO3_beta_all(double *out, int N);
void SO3_gamma_all(double *out, int N);

/* Clenshaw's sum: y[i] = P_k(x[i]) for i = 0 .. size-1, where P_0 = 1,
 * P_-1 = 0 and P_l = (alpha[l] x + beta[l]) P_{l-1} + gamma[l] P_{l-2}.  With
 * coefficient rows as alpha, beta and gamma (entry l belongs to degree l-1),
 * P_k is the recurrence's polynomial at degree k: gamma[0] P_k(cos theta),
 * times sin(theta) when m1 + m2 is odd, is the function of degree k.  Reads
 * alpha[1..k], beta[1..k] and gamma[2..k].  k = 0 gives 1 and k < 0 gives 0;
 * size <= 0 writes nothing. */
void eval_wigner(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
                 const double *gamma);

/* As eval_wigner, but stops as soon as a stored |y[i]| exceeds threshold and
 * returns 1 (later y[i] stay unwritten); returns 0 otherwise.  k <= 0 makes no
 * test. */
int eval_wigner_thresh(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
                       const double *gamma, double threshold);

/* The normalised Wigner-d function sqrt((2M+1)/2) d^M_{m1,m2}(cos theta) of
 * the lowest degree M = max(|m1|, |m2|), in closed form. */
double wigner_start(int m1, int m2, double theta);

/* ---------------------------------------------------------------------------
 * Rotation-group transform
 *
 * Fourier sums on SO(3) at M rotations.  Rotation j is given by the angles
 * (alpha_j, beta_j, gamma_j) = (x[3j], x[3j+1], x[3j+2]), each in [-pi, pi).
 * For a bandwidth B the coefficients f_hat^l_{k,m} have degrees l = 0 .. B
 * and orders max(|k|, |m|) <= l, and kivr_trafo computes
 *
 *   f_j = sum_{l,k,m} f_hat^l_{k,m} exp(-i k gamma_j) exp(-i m alpha_j)
 *                     s_{k,m} c_l (-1)^(k+m) d^l_{k,m}(beta_j),
 *
 * with d^l_{k,m} in the textbook convention described in the Wigner-d
 * section above (so (-1)^(k+m) d^l_{k,m} = d^l_{m,k}), c_l = 1, or
 * sqrt((2l+1)/2) / (2 pi) with KIVR_NORMALISE (then the functions are
 * orthonormal for the measure d alpha sin(beta) d beta d gamma), and s_{k,m} =
 * 1, or with KIVR_SIGN_CONVENTION -1 when m is positive and odd.
 * kivr_adjoint computes the adjoint sums
 *
 *   f_hat^l_{k,m} = sum_j f_j conj(the function of (l, k, m) at rotation j).
 *
 * Coefficient layout: the run of one order pair (k, m) holds degrees
 * l = max(|k|, |m|) .. B in increasing order; runs are ordered by k = -B .. B
 * (outer) and m = -B .. B (inner).  In all (B+1)(4(B+1)^2 - 1)/3 coefficients.
 *
 * The degree sums become Chebyshev series in cos(beta) by one fast polynomial
 * transform per order pair (one transform set per thread, families shared),
 * then Fourier series in beta; the three-dimensional trigonometric sum is
 * evaluated at all rotations by the embedded kivf plan of bandwidth 2B+2 in
 * each dimension, at the inner nodes (gamma_j, alpha_j, beta_j) / (2 pi).
 *
 * Life cycle: an init; fill x and f_hat (or f); kivr_precompute after every
 * change of x; any number of kivr_trafo and kivr_adjoint; kivr_finalize.  No
 * operation checks its input; the record belongs to the caller.  A plan is
 * used by one operation at a time.
 *
 * Accuracy: the polynomial transforms accept cascade steps whose values stay
 * below the threshold kappa, and their rounding grows with it.  At the
 * defaults (kappa 1000, cut-off 6) the relative error is about 1e-13 up to
 * B = 16, 1e-11 at B = 32 and 1e-9 at B = 64; a smaller kappa (100, 10)
 * keeps it near 1e-13 at the price of more stabilised steps in the
 * initialisation.
 * ------------------------------------------------------------------------- */

/* Flag word of kivr_plan. */
#define KIVR_NORMALISE 0x1U        /* degree-l coefficients scaled by sqrt((2l+1)/2)/(2 pi) */
#define KIVR_DIRECT_KIVF 0x2U      /* inner sum by kivf_trafo_direct / kivf_adjoint_direct */
#define KIVR_DIRECT_POLY 0x4U      /* polynomial transforms by their direct (Clenshaw) forms */
#define KIVR_ALLOC_X 0x8U          /* init allocates x, finalize frees it */
#define KIVR_SIGN_CONVENTION 0x10U /* coefficients of positive odd m negated */
#define KIVR_ALLOC_F_HAT 0x20U     /* init allocates f_hat, finalize frees it */
#define KIVR_ALLOC_F 0x40U         /* init allocates f, finalize frees it */
#define KIVR_SKIP_STABILISE 0x2000U /* polynomial transforms without stabilised steps */

typedef struct {
    /* N_total holds the bandwidth B (not a coefficient count), M_total the
     * number of rotations M; f_hat and f as above.  So the iterative solver
     * (kivf_solver.h), which sizes its arrays by N_total, cannot drive a
     * kivr_plan as it is. */
    KIVF_PLAN_HEADER(kivf_complex);

    double *x;                     /* 3M angles, rotation j at x[3j .. 3j+2] */
    unsigned flags;                /* KIVR_ flags */
    kivf_plan inner_plan;          /* d = 3, N = 2B+2 per dimension */
    fpt_context **thread_contexts; /* thread_count polynomial-transform sets */
    int thread_count;              /* OpenMP team size recorded at init */
} kivr_plan;

/* Full set-up of a plan for bandwidth B >= 0 and M >= 0 rotations.  kivf_flags
 * and the cut-off m are those of the inner kivf plan, n its FFT length in
 * every dimension (n > 2m+2 for the fast path), kappa the stabilisation
 * threshold of the polynomial transforms.  The inner plan always gets its x,
 * f_hat and f arrays (ALLOC_X, ALLOC_F_HAT, ALLOC_F are added to kivf_flags)
 * and, unless KIVR_DIRECT_KIVF, its FFT plans (CREATE_FFT_PLANS).  Allocates
 * f_hat, x and f as the KIVR_ALLOC_ flags say (a failed allocation ends in
 * kivf_die like every other; see kivf_malloc).
 * Records the current OpenMP thread count: every later operation runs its
 * polynomial stage with at most that many threads, and a smaller team (a
 * call inside a parallel region) gives the same results.  Sizes whose counts do not
 * fit the library's integers (B above 16384, or above 23169 with
 * KIVR_DIRECT_POLY; n^3 above 2^59) are refused as an allocation failure
 * (kivf_die, or the allocation hook's own report); negative B or M, and n <
 * 1, through kivf_die with a message that names the form called and the
 * argument ("kivr_init: B is negative", "kivr_init_guru_advanced: n is below
 * 1"). */
void kivr_init_guru_advanced(kivr_plan *plan, int B, int M, unsigned flags, unsigned kivf_flags, int m, int kappa,
                             int n);

/* kivr_init_guru_advanced with n = 8B (8 for B = 0). */
void kivr_init_guru(kivr_plan *plan, int B, int M, unsigned flags, unsigned kivf_flags, int m, int kappa);

/* Inner flags PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT |
 * ALLOC_F | CREATE_FFT_PLANS | ADJOINT_OMP_BLOCKWISE, cut-off 6, kappa 1000,
 * n = 8B (8 for B = 0). */
void kivr_init_advanced(kivr_plan *plan, int B, int M, unsigned flags);

/* kivr_init_advanced with KIVR_ALLOC_X | KIVR_ALLOC_F_HAT | KIVR_ALLOC_F. */
void kivr_init(kivr_plan *plan, int B, int M);

/* Passes the angles in x to the inner plan (as (gamma, alpha, beta) / (2 pi);
 * nothing is copied when x is the inner plan's own x array, which then holds
 * the inner nodes) and precomputes its window table when its flags ask for
 * one.  Run after every change of x. */
void kivr_precompute(kivr_plan *plan);

/* f from f_hat (the sum above).  B = 0: f_j = f_hat[0] (no factor).  Reads
 * f_hat and the inner plan's precomputed nodes; overwrites f and the inner
 * plan's f_hat and f. */
void kivr_trafo(kivr_plan *plan);

/* f_hat from f (the adjoint sum).  B = 0: f_hat[0] = sum of f.  Reads f;
 * overwrites f_hat and the inner plan's f and f_hat. */
void kivr_adjoint(kivr_plan *plan);

/* Releases the inner plan, the polynomial-transform sets and the arrays the
 * KIVR_ALLOC_ flags say the plan owns.  An x or f that the caller pointed at
 * the inner plan's own array is released once, with the inner plan. */
void kivr_finalize(kivr_plan *plan);

#ifdef __cplusplus
}
#endif

#endif
