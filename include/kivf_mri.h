/* Field-inhomogeneity (MRI) transforms: the programming interface.
 *
 * Both transforms evaluate, at M samples j with k-space coordinates
 * x_j = (x_j0, x_j1) in [-0.5, 0.5)^2 and a time t_j, the sums
 *
 *     f_j = sum_k f_hat_k exp(-2 pi i (k . x_j + N3 s_k t_j))
 *
 * over the N0 x N1 frequencies k = (k_0, k_1), k_t = -N_t/2 .. N_t - N_t/2 - 1
 * (row-major, k_1 fastest, as in kivf_plan), each coefficient with its own
 * shift s_k (the off-resonance frequency in units of N3); the adjoints compute
 *
 *     f_hat_k = sum_j f_j exp(+2 pi i (k . x_j + N3 s_k t_j)).
 *
 * The third, separable exponential is approximated by a Kaiser-Bessel window
 * PHI of cut-off m (the inner plan's) and shape pi (2 - 1/sigma3) on a grid of
 * N3 points, PHI_HUT being its Fourier transform:
 *  - mri_inh_2d1d sums two-dimensional transforms over the time slices
 *    l = -(N3/2) .. N3/2 (N3 + 1 slices, N3/2 truncated toward zero), with the
 *    coefficients weighted by exp(-2 pi i l s_k) / PHI_HUT(s_k) and the samples
 *    by PHI(t_j - l/N3).  With the inner plan's default window strategy
 *    (PRE_PSI_PER_DIM, PRE_PHI_HUT_INV and SORT_NODE_INDICES set) each call
 *    makes the slices' oversampled grids (N3 + 1 two-dimensional FFTs of
 *    n0 x n1 points) and stacks them into one grid of n0 x n1 x L complex
 *    values, L being N3 + 1 or the window width 2m + 2, whichever is larger,
 *    rounded up to a few points; one three-dimensional window step over the
 *    stack then serves every sample and every slice its window reaches.  The
 *    stack is scratch of the call (through kivf_malloc, released before it
 *    returns), taken while it holds at most 256 MiB (2^28 bytes), with four
 *    slice grids and 16 (trafo) or 40 (adjoint) bytes per node besides.
 *    Other inner plans, and larger stacks, run the inner transform once per
 *    slice (N3 + 1 inner transforms on the plan's own scratch);
 *  - mri_inh_3d spreads each coefficient over the N3 slots of the third
 *    dimension of a three-dimensional inner plan (window PHI(s_k - slot/N3),
 *    slot = -N3/2 .. N3/2 - 1), whose nodes carry t_j as third coordinate,
 *    runs one transform and divides every sample by PHI_HUT(t_j).
 *
 * Accuracy domains (checked against the sums above in the tests; outside them
 * the error grows to 1e-3 and beyond).  With the window error of cut-off m,
 * about exp(-2 pi m sqrt(1 - 1/sigma)), both for sigma3 and for the inner
 * plan's oversampling:
 *  - 2d1d:  |s_k| <= 1/(2 sigma3)     and  |t_j| <= 1/2 - m/N3
 *           (the slices must cover the window of every sample; the shifts
 *           must stay inside the window's pass band);
 *  - 3d:    |s_k| <= 1/2 - m/N3       and  |t_j| <= 1/(2 sigma3)
 *           (the slots must cover the window of every shift; the times must
 *           stay inside the pass band).
 * For sigma3 = 2, N3 = 32 and m = 8 both domains are |s|, |t| <= 1/4, where
 * the transforms agree with the sums to 1e-9 relative or better.
 * A cut-off m < 1 leaves the third window no point (no slice or slot lies
 * within m/N3 of any value), so both plans then compute the sums above
 * exactly, in O(N_total M) operations, for any shifts and times (no domain
 * applies): an m < 0 does so in kivf plans (kivf.h), and m = 0, which a kivf
 * plan runs with a window of two points, would give no digit here.  The
 * nodes are read from inner_plan.x as always; no precomputation is needed.
 * There a time that is not finite spoils its own sample in the trafo (NaN)
 * and is left out of every coefficient in the adjoint; a shift that is not
 * finite spoils its own coefficient in the adjoint and is left out of every
 * sample in the trafo.
 * Shifts (2d1d) or times (3d) beyond 1 - 1/(2 sigma3) in magnitude, NaN and
 * infinities included, have no window coefficient (PHI_HUT is not defined
 * there).  Such a value spoils only its own output: the 2d1d adjoint gives
 * NaN for the coefficient, the 3d trafo for the sample, and the other
 * operation leaves that coefficient or sample out of every other value.  (A
 * 3d time is also a node of the inner plan: one that is not finite, or too
 * large for the inner grid to place, does what kivf.h says of such nodes.)
 *
 * Choosing N3 and sigma3 for a field map and a readout.  With off-resonance
 * frequencies w_k (rad/s) in [w_min, w_max] and sample times tau_j (s) in
 * [tau_start, tau_start + T], centred by w0 = (w_min + w_max)/2 and
 * tau0 = tau_start + T/2,
 *     exp(-i w_k tau_j) = exp(-i w0 tau_j) exp(-i (w_k - w0) tau0)
 *                         exp(-2 pi i N3 s_k t_j)
 * with  2d1d:  t_j = (tau_j - tau0) (1 - 2m/N3) / T,  s_k = (w_k - w0) T / (2 pi (N3 - 2m)),
 *       3d:    t_j = (tau_j - tau0) / (sigma3 T),      s_k = (w_k - w0) sigma3 T / (2 pi N3).
 * So the signal sum_k rho_k exp(-2 pi i k.x_j - i w_k tau_j) is
 * exp(-i w0 tau_j) times the transform of f_hat_k = rho_k exp(-i (w_k - w0) tau0)
 * (its adjoint: f_j times exp(+i w0 tau_j) before, f_hat_k times
 * exp(+i (w_k - w0) tau0) after).  t and s stay in the domain above when
 *     N3 >= 2m + sigma3 (w_max - w_min) T / (2 pi),
 * the same bound for both transforms (made even for 3d): 2m slices or slots
 * cover the window, the rest is sigma3 times the phase cycles that the field
 * map's range (in Hz) makes over the readout.  sigma3 sets this dimension's
 * window error as sigma sets the inner
 * plan's (the table in kivf.h): sigma3 = 2 with the inner plan's m matches
 * its accuracy; a smaller sigma3 needs a smaller N3 (the 2d1d operations'
 * FFTs and stack grow with the N3 + 1 slices, the 3d inner grid with N3) but
 * a larger m.
 * Example: a 250 Hz range, T = 25 ms, m = 8, sigma3 = 2 give N3 >= 28.5; at
 * N3 = 30 both transforms agree with exp(-2 pi i k.x_j - i w_k tau_j) to
 * 5e-15, at N3 = 22 the 2d1d one is off by 0.7 and the 3d one by 8e-5.
 *
 * Both plans begin with the plan header, so the iterative solver drives them
 * (kivf_solver.h).  The record belongs to the caller; init fills it, finalize
 * releases what it points to.  Calls on one plan must not overlap; each runs
 * its loops in parallel with the current OpenMP team. */
#ifndef KIVF_MRI_H
#define KIVF_MRI_H

#include "kivf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The members of both plans, in this order.
 *  - header: N_total = N0 N1, M_total = M; f_hat (N_total values) and f
 *    (M_total values) are the arrays the operations read and write.  They are
 *    never freed or replaced by a transform: a caller (such as the solver) may
 *    exchange its own arrays into them around a call.
 *  - inner_plan: the embedded kivf plan (d = 2 for 2d1d, d = 3 with
 *    bandwidths N0, N1, N3 for 3d).  The caller fills inner_plan.x (two
 *    coordinates per node for 2d1d; three for 3d, the third being t_j) and
 *    runs kivf_precompute_one_psi(&plan.inner_plan) after every change of x.
 *  - N3, oversampling_factor3: the window's grid length and oversampling.
 *  - sample_times (2d1d: M values t_j, filled by the caller; 3d: null, the
 *    times are the third node coordinates).
 *  - coeff_shifts: N_total values s_k, filled by the caller.
 *  - slice_coefficients, slice_samples, shift_deconvolution: the 2d1d
 *    operations' own scratch (N_total and M_total complex values, N_total
 *    doubles), allocated once by init; the 3d plan has only slice_samples
 *    (M_total values, its adjoint's), the others null.  Not for callers. */
#define KIVF_MRI_PLAN_MEMBERS                                               \
    KIVF_PLAN_HEADER(kivf_complex);                                         \
    kivf_plan inner_plan;                                                   \
    int N3;                                                                 \
    double oversampling_factor3;                                            \
    double *sample_times;                                                   \
    double *coeff_shifts;                                                   \
    kivf_complex *slice_coefficients;                                       \
    kivf_complex *slice_samples;                                            \
    double *shift_deconvolution

typedef struct {
    KIVF_MRI_PLAN_MEMBERS;
} mri_inh_2d1d_plan;

typedef struct {
    KIVF_MRI_PLAN_MEMBERS;
} mri_inh_3d_plan;

/* N points to three bandwidths N0, N1, N3 (N3 >= 1, any parity); n to the
 * two FFT lengths of the inner plan; m is the cut-off of both windows;
 * sigma3 > 1; flags and fftw_flags go to kivf_init_guru for the inner plan
 * (with ALLOC_F_HAT and ALLOC_F the inner plan allocates the header's f_hat
 * and f; without them the caller stores arrays from kivf_malloc in both the
 * header and inner_plan).  Allocates sample_times, coeff_shifts and the
 * scratch; sets apply_trafo and apply_adjoint to the operations below.  N
 * must not be null (refused through kivf_die: "mri_inh_2d1d_init_guru: N is
 * null"); a null n gives the inner plan kivf_init's default lengths. */
void mri_inh_2d1d_init_guru(mri_inh_2d1d_plan *plan, const int *N, int M, const int *n, int m, double sigma3,
                            unsigned flags, unsigned fftw_flags);

/* f = the sums above from f_hat; f_hat is left unchanged.  N3 + 1 FFTs and
 * one stacked window step, or N3 + 1 inner transforms (see above).  For
 * m >= 1 a sample with |t_j - l/N3| >= m/N3 receives nothing from slice l,
 * so samples outside [-1/2 - m/N3, 1/2 + m/N3] get f_j = 0. */
void mri_inh_2d1d_trafo(mri_inh_2d1d_plan *plan);

/* f_hat = the adjoint sums from f; f is left unchanged.  One stacked window
 * step and N3 + 1 FFTs, or N3 + 1 inner adjoints (see above). */
void mri_inh_2d1d_adjoint(mri_inh_2d1d_plan *plan);

/* Frees sample_times, coeff_shifts and the scratch, points the inner plan's
 * f_hat and f at the header's and finalizes the inner plan (which frees them
 * under ALLOC_F_HAT and ALLOC_F).  The released members and the header's
 * f_hat and f are left null, so a second call does nothing (as for 3d). */
void mri_inh_2d1d_finalize(mri_inh_2d1d_plan *plan);

/* N: N0, N1, N3 (N3 even, as every kivf bandwidth); n: the three FFT lengths
 * of the inner plan; m, sigma3, flags, fftw_flags as for 2d1d.  The inner
 * plan works on its own N0 N1 N3 coefficients: keep ALLOC_F_HAT in flags (or
 * store such an array in inner_plan.f_hat).  Allocates the header's f_hat
 * (N_total values), coeff_shifts and slice_samples; the header's f is the
 * inner plan's.  N must not be null (refused through kivf_die:
 * "mri_inh_3d_init_guru: N is null"); a null n as for 2d1d.
 * n[2] and sigma3 are two separate oversampling factors, and neither follows
 * from the other: sigma3 belongs to the window that spreads a coefficient
 * over the N3 slots (its error, and the times' domain |t_j| <= 1/(2 sigma3)),
 * n[2]/N3 to the inner plan's window over those slots, whose error in t it
 * sets as n[0]/N0 does in x (kivf.h).  The error is about the larger of the
 * two.  Use n[2] = 2 N3 and sigma3 = 2, with n[t] = 2 N[t] for the other two:
 * at m = 8 (N0 = N1 = 16, N3 = 32, 2000 samples, times and shifts filling
 * the domain) the trafo agreed with the sums to 6.7e-15 relative (l2), to
 * 6.3e-13 with n[2] = 1.25 N3 and to 1.6e-10 with sigma3 = 1.25.  At m = 4:
 * with sigma3 = 2, n[2] = 1.25, 2 and 4 N3 gave 1.3e-6, 9.1e-8 and 8.9e-8;
 * with n[2] = 2 N3, sigma3 = 1.25, 2 and 4 gave 1.4e-5, 9.1e-8 and 7.8e-8 (a
 * larger sigma3 only narrows the times' domain once the inner plan's error
 * dominates). */
void mri_inh_3d_init_guru(mri_inh_3d_plan *plan, const int *N, int M, const int *n, int m, double sigma3,
                          unsigned flags, unsigned fftw_flags);

/* f = the sums above from f_hat (f_hat unchanged): one inner transform. */
void mri_inh_3d_trafo(mri_inh_3d_plan *plan);

/* f_hat = the adjoint sums from f: one inner adjoint.  f is left as it was
 * (the samples divided by PHI_HUT(t_j) go to slice_samples). */
void mri_inh_3d_adjoint(mri_inh_3d_plan *plan);

/* Frees coeff_shifts, slice_samples and the header's f_hat, then finalizes
 * the inner plan; leaves them and the header's f null. */
void mri_inh_3d_finalize(mri_inh_3d_plan *plan);

#ifdef __cplusplus
}
#endif

#endif
