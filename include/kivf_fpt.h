/* Fast polynomial transform: expansions in a family of polynomials given by a
 * three-term recurrence, taken to Chebyshev coefficients or to values at
 * Chebyshev nodes, and back by the exact transpose.
 *
 * A family is three double arrays alpha, beta, gamma read at indices 0 .. N.
 * Its polynomials are P_-1 = 0, P_0 = 1 and
 *     P_k(x) = (alpha[k] x + beta[k]) P_k-1(x) + gamma[k] P_k-2(x),  k >= 1;
 * gamma[0] is an overall scale: the coefficients a_k (k = k_start .. k_end)
 * stand for f(x) = gamma[0] * sum_k a_k P_k(x).  gamma[1] is never read.
 * Its Chebyshev coefficients y_0 .. y_K are those of f(x) = sum_k y_k T_k(x),
 * T_k(cos t) = cos(k t), with y_0 the plain coefficient of T_0 (not halved:
 * the Chebyshev polynomials as a family map coefficients to themselves).
 * The Chebyshev nodes of length L are x_j = cos((j + 1/2) pi / L),
 * j = 0 .. L-1 (decreasing, node L-1-j is -x_j).
 *
 * A set (fpt_context) serves many families of one maximal length N = 2^t,
 * for example one family per order of a spherical-harmonic expansion.  The
 * fast transform is a cascade of steps; each takes pairs of short Chebyshev
 * series to values by a DCT-III, multiplies them by a precomputed 2x2 matrix
 * of polynomial values and returns by a DCT-II.  A step whose matrix values
 * exceed the caller's threshold is "stabilised": it is computed from the
 * start of the recurrence instead, at a larger length.  Cost: O(N log^2 N)
 * per transform once the family is precomputed; the direct forms (Clenshaw
 * sums) cost O(N^2).
 *
 * Life cycle: fpt_init; per family fpt_precompute_1 (allocation) and
 * fpt_precompute_2 (computation), or fpt_precompute for both; any number of
 * transforms; fpt_finalize.  A set is used by one thread at a time; several
 * sets may share one family array (FPT_SHARED_FAMILIES) and then transform
 * concurrently, each in its own buffers.
 *
 * Nothing here reports errors.  Calls outside the documented ranges (family
 * index, degrees, a family not precomputed) never write outside a buffer:
 * they return leaving the output untouched, or write NaN where a result was
 * asked of a family that cannot give it, as described per function. */
#ifndef KIVF_FPT_H
#define KIVF_FPT_H

#include "kivf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Set flags (fpt_init) and the call flag FPT_VALUES (transforms). */
#define FPT_SKIP_STABILISE (1U << 0)  /* no threshold test: every step is stable */
#define FPT_SKIP_FAST (1U << 2)       /* no fast-algorithm data; fast forms with k_end >= 4 return at once */
#define FPT_SKIP_DIRECT (1U << 3)     /* no direct-algorithm data; direct forms return at once */
#define FPT_BORROW_COEFFS (1U << 4)   /* direct forms keep the caller's coefficient arrays (no copy) */
#define FPT_VALUES (1U << 5)          /* call flag: values at Chebyshev nodes, not coefficients */
#define FPT_ORDER_SYMMETRY (1U << 6)  /* associated Legendre families, family index = order */
#define FPT_SHARED_FAMILIES (1U << 7) /* no own family array: install another set's `families` */

/* One step of the cascade.  For level tau (plength = 2^(tau+1), half =
 * 2^tau) and index l, `matrix` holds four blocks one after the other, one
 * value per node: the companion and value polynomials of degrees half-1 and
 * half started at c = plength*l + 1.  A stabilised step (stable = 0) holds
 * its blocks at stab_length nodes instead, started at offset 1. */
typedef struct {
    unsigned char stable; /* 1: stable or untested, 0: stabilised */
    int stab_length;      /* Ns, a power of two (stabilised steps) */
    int stab_length_log2;
    double *matrix;
    double step_gamma;
} fpt_cascade_step;

/* The precomputed data of one family. */
typedef struct {
    fpt_cascade_step **steps; /* steps[tau], tau = 1 .. t-1; null until fpt_precompute_1 */
    int first_degree;         /* k_start: lower degrees have zero coefficients */
    double *top_alpha;        /* alpha[2^tau] at tau-2, tau = 2 .. t (one block with the next two) */
    double *top_beta;
    double *top_gamma;
    double alpha_1;
    double beta_1;
    double gamma_0;
    double *direct_alpha; /* N+1 values each: a copy, or the caller's arrays (FPT_BORROW_COEFFS) */
    double *direct_beta;
    double *direct_gamma;
    /* 1 once the fast part is computed.  2 and 3 are the intermediate states
     * of a family precomputed inside a parallel region (see
     * fpt_precompute_2): 2 = stabilised steps wait for their storage, 3 =
     * storage made, values still to compute. */
    unsigned char precomputed;
} fpt_family;

/* A transform set.  Every DCT plan transforms the real and the imaginary
 * parts of a complex vector as two interleaved sequences. */
typedef struct {
    unsigned flags;
    int family_count;     /* M */
    int max_length;       /* N = 2^t */
    int max_length_log2;  /* t */
    fpt_family *families; /* M records; null with FPT_SHARED_FAMILIES until the caller installs them */
    double **cheb_nodes;  /* cheb_nodes[tau]: the Chebyshev nodes of length 4 * 2^tau, tau = 0 .. t-1 */
    kivf_complex *direct_temp; /* N+1, scratch of the direct forms (null with FPT_SKIP_DIRECT) */
    kivf_complex *work;        /* 2N, scratch of the cascade */
    kivf_complex *result;      /* 2N, scratch: stabilised contributions and final input */
    kivf_complex *step_a;      /* N each, scratch of a step (null with FPT_SKIP_FAST) */
    kivf_complex *step_b;
    kivf_complex *step_z;
    fftw_plan *to_values_plans; /* DCT-III of length 4 * 2^tau, tau = 0 .. t-1 */
    fftw_plan *to_coeffs_plans; /* DCT-II, same lengths */
    double *direct_nodes;       /* N+1, scratch of the direct value mode (null with FPT_SKIP_DIRECT) */
    /* Plans of the value mode (FPT_VALUES) of the fast forms, made on first
     * use of a length L = k_end+1 and kept until fpt_finalize: entry L of
     * each (L = 0 .. N+1; null until made).  Null with FPT_SKIP_FAST. */
    fftw_plan *values_plans;            /* DCT-III of length L, in place on work */
    fftw_plan *values_transposed_plans; /* DCT-II of length L, from work to result */
} fpt_context;

/* ---------------------------------------------------------------------------
 * Sets and precomputation
 * ------------------------------------------------------------------------- */

/* A new set for M families of length up to N = 2^t, with the set flags
 * above.  Makes its DCT plans (FFTW_MEASURE, under the library's planning
 * lock, for one thread: a set serves one thread and its DCTs are short).
 * The value mode of the fast forms plans its DCT of length k_end+1 on the
 * first call with that length and keeps it.  Returns null when t < 1,
 * t > 29 or M < 0.  A set larger than the memory available now (see
 * kivf_malloc; at least 2^(t+7) bytes, 16 GiB at t = 27) is refused
 * before anything is allocated, as an allocation failure.  Release with
 * fpt_finalize. */
fpt_context *fpt_init(int M, int t, unsigned flags);

/* fpt_precompute_1 then fpt_precompute_2. */
void fpt_precompute(fpt_context *set, int m, double *alpha, double *beta, double *gamma, int k_start,
                    double threshold);

/* Allocation stage of family m (0 <= m < M) whose coefficients below degree
 * k_start (>= 0) are zero.  Runs on the set that owns the family array, on
 * one thread, before fpt_precompute_2.  A family already allocated is left
 * alone, except that storage is made for stabilised steps that
 * fpt_precompute_2 marked inside a parallel region (precomputed = 2).
 * Out-of-range m or negative k_start: nothing. */
void fpt_precompute_1(fpt_context *set, int m, int k_start);

/* Computation stage of family m: reads alpha, beta, gamma at indices 0 .. N
 * (N+1 values each; recurrence rows of N+2 values are passed as they are),
 * evaluates the step matrices, stabilises the steps whose values exceed
 * |threshold| (unless FPT_SKIP_STABILISE) and copies (or, with
 * FPT_BORROW_COEFFS, keeps) the coefficients for the direct forms.  The
 * threshold trades speed for accuracy: stable steps multiply by values up to
 * it, so rounding grows with it (about 1e-11 relative at 1000, 1e-12 at 10
 * and below); stabilised steps cost more.  Pass the k_start given to
 * fpt_precompute_1.  A precomputed family is left alone.  May run on any set
 * sharing the family array, different families on different threads at
 * once.
 *
 * Inside a parallel region it allocates and releases nothing (allocation
 * hooks may not be entered there).  A stabilised step that needs more
 * storage than its stable form is then only marked, and the family stays
 * incomplete (precomputed = 2; fast forms give NaN for it).  Complete such
 * families outside the region with fpt_precompute_1, then fpt_precompute_2
 * again (inside a region or not); for complete families both return at once,
 * so the two loops may simply be run twice.  Outside a parallel region one
 * call completes the family. */
void fpt_precompute_2(fpt_context *set, int m, double *alpha, double *beta, double *gamma, int k_start,
                      double threshold);

/* ---------------------------------------------------------------------------
 * Transforms
 *
 * All four take family m of the set, precomputed with first degree k_start,
 * the coefficient array x (x[i] belongs to degree k_start+i, i = 0 ..
 * k_end-k_start), the Chebyshev array y (y[0 .. k_end]) and the degree
 * k_end, k_start <= k_end <= N.  Flags: only FPT_VALUES is read; with it y
 * holds the values of f at the k_end+1 Chebyshev nodes of length k_end+1
 * instead of the Chebyshev coefficients of f.  x and y may overlap (x = y +
 * k_start within one row is the intended use): every form reads its whole
 * input before it writes its output.  The set's scratch buffers are
 * overwritten; nothing persists between calls except the value-mode plans.
 *
 * Outside the ranges (m, k_end < 0 or > N, families not installed) the calls
 * return leaving the output untouched; k_end < k_start gives y = 0 (forward)
 * and writes no x (transposed).  A family whose required part was never
 * (completely) precomputed gives NaN in every output value.
 * ------------------------------------------------------------------------- */

/* Fast: y = Chebyshev coefficients (or values) of gamma_0 sum a_k P_k.  k_end
 * < 4 uses fpt_trafo_direct; a set with FPT_SKIP_FAST returns at once for
 * k_end >= 4. */
void fpt_trafo(fpt_context *set, int m, const kivf_complex *x, kivf_complex *y, int k_end, unsigned flags);

/* Fast: the exact transpose of fpt_trafo, x = T^T y (real family
 * coefficients: sum conj(y) (T a) = sum conj(T^T y) a).  Same fallbacks. */
void fpt_transposed(fpt_context *set, int m, kivf_complex *x, const kivf_complex *y, int k_end,
                    unsigned flags);

/* Direct (Clenshaw sums, exact up to rounding): the same maps.  A set with
 * FPT_SKIP_DIRECT returns at once.  y is never modified by the transposed
 * form. */
void fpt_trafo_direct(fpt_context *set, int m, const kivf_complex *x, kivf_complex *y, int k_end,
                      unsigned flags);
void fpt_transposed_direct(fpt_context *set, int m, kivf_complex *x, const kivf_complex *y, int k_end,
                           unsigned flags);

/* Releases the set, its buffers and plans, and (unless FPT_SHARED_FAMILIES)
 * its families.  A set that owns families shared by others is released after
 * every sharing set has stopped transforming.  A null set is ignored. */
void fpt_finalize(fpt_context *set);

/* ---------------------------------------------------------------------------
 * Clenshaw evaluators
 *
 * With arrays already offset by the caller (alpha[i] is the family's
 * alpha[c+i] for a start offset c), the associated polynomials Q_0 = 1,
 * Q_-1 = 0, Q_i = (alpha[i] x + beta[i]) Q_i-1 + gamma[i] Q_i-2 are
 * evaluated backwards; gamma[1] is never read.
 * ------------------------------------------------------------------------- */

/* y[j] = Q_k(x[j]) for j < size. */
void eval_clenshaw(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
                   const double *gamma);

/* y[j] = Q_k(x[j]) and its companion z[j] (Q_k-1 started one index later);
 * returns 1 as soon as |y[j]| > |threshold| or y[j] is NaN (later entries
 * unwritten), else 0.  k = 0 gives y = 1, z = 0 and returns 0. */
int eval_clenshaw_thresh2(const double *x, double *z, double *y, int size, int k, const double *alpha,
                          const double *beta, const double *gamma, double threshold);

/* a[k] = lambda sum_{j=0..M} y[j] R_k(x[j]) for k = 0 .. N, where R_0 = 1,
 * R_1 = alpha[0] x + beta[0], R_k+1 = (alpha[k] x + beta[k]) R_k + gamma[k]
 * R_k-1 (pass a family's arrays offset by one to get R_k = P_k).  y is
 * overwritten; temp holds M+1 values.  M < 0 gives a = 0. */
void eval_sum_clenshaw_transposed(int N, int M, kivf_complex *a, const double *x, kivf_complex *y,
                                  kivf_complex *temp, const double *alpha, const double *beta,
                                  const double *gamma, double lambda);

#ifdef __cplusplus
}
#endif

#endif
