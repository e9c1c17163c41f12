/* Fast Fourier transforms at nonequispaced nodes: the programming interface.
 *
 * One header for C and C++ callers.  Complex arrays are arrays of kivf_complex,
 * two doubles with the real part first, so that they can be passed to FFTW as
 * fftw_complex and read from C++ as std::complex<double>.
 *
 * Plan records belong to the caller; initialisation fills them and
 * finalisation releases what they point to.  Transforms report no errors:
 * validate a filled plan with its _check function. */
#ifndef KIVF_H
#define KIVF_H

#include <stddef.h>
#include <stdint.h>
#include <fftw3.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef double kivf_complex[2];

/* ---------------------------------------------------------------------------
 * Runtime services
 * ------------------------------------------------------------------------- */

/* Replaceable allocation and fatal-error hooks, null at load.  A malloc hook
 * must serve a request of 0 bytes and must not return null; it reports a
 * failure itself.  Hooks may be called from several threads at once. */
extern void *(*kivf_malloc_hook)(size_t n);
extern void (*kivf_free_hook)(void *p);
extern void (*kivf_die_hook)(const char *message);

extern const double KSQRTPII; /* 1/sqrt(pi) */

void *kivf_malloc(size_t n);
void kivf_free(void *p);
void kivf_die(const char *message);
void kivf_assertion_failed(const char *expression, int line, const char *path);

int64_t kivf_get_num_threads(void);
void kivf_set_num_threads(int n);
int kivf_has_threads_enabled(void);

void kivf_get_version(int *major, int *minor, int *patch);
const char *kivf_get_window_name(void);
int64_t kivf_get_default_window_cut_off(void);

double kivf_elapsed_seconds(uint64_t t1, uint64_t t0);
double kivf_clock_gettime_seconds(void);

int64_t kivf_next_power_of_2(int64_t N);
void kivf_next_power_of_2_exp(int64_t N, int64_t *N2, int64_t *t);
void kivf_next_power_of_2_exp_int(int N, int *N2, int *t);
int kivf_exp2i(int n);
int64_t kivf_log2i(int64_t m);

/* ---------------------------------------------------------------------------
 * The core plan
 * ------------------------------------------------------------------------- */

/* Plan flag word. */
#define PRE_PHI_HUT_INV (1U << 0)
#define FG_PSI_ON_THE_FLY (1U << 1)
#define PRE_LIN_PSI (1U << 2)
#define PRE_FG_PSI_FACTORS (1U << 3)
#define PRE_PSI_PER_DIM (1U << 4)
#define PRE_PSI_TENSOR (1U << 5)
#define ALLOC_X (1U << 6)
#define ALLOC_F_HAT (1U << 7)
#define ALLOC_F (1U << 8)
#define OUT_OF_PLACE_FFT (1U << 9)
#define CREATE_FFT_PLANS (1U << 10)
#define SORT_NODE_INDICES (1U << 11)
#define ADJOINT_OMP_BLOCKWISE (1U << 12)
/* Only in the plan with nonequispaced frequencies, where bit 11 has this meaning. */
#define ALLOC_V (1U << 11)

/* A node and the row-major grid index where its window starts. */
typedef struct {
    int64_t key;
    int64_t node_index;
} node_sort_pair;

/* The first members of every transform plan, read by the iterative solver.
 * The element type of f_hat and f is the plan's own (complex or double). */
#define KIVF_PLAN_HEADER(element_type)                                      \
    int64_t N_total;                                                        \
    int64_t M_total;                                                        \
    element_type *f_hat;                                                    \
    element_type *f;                                                        \
    void (*apply_trafo)(void *plan);                                        \
    void (*apply_adjoint)(void *plan)

typedef struct {
    KIVF_PLAN_HEADER(kivf_complex);

    int64_t d;
    int64_t *N;
    double *oversampling_factor;
    int64_t *n;
    int64_t n_total;
    int64_t m;
    double *window_shape;
    int64_t K;
    unsigned flags;
    unsigned fftw_flags;

    double *x;
    fftw_plan fft_plan_forward;
    fftw_plan fft_plan_backward;
    double **phi_hut_inv;
    double *psi;
    int64_t *psi_grid_index;
    int64_t *psi_count;
    kivf_complex *grid;
    kivf_complex *grid_hat;
    kivf_complex *fft_buffer_1;
    kivf_complex *fft_buffer_2;
    node_sort_pair *node_indices;
} kivf_plan;

void kivf_init_1d(kivf_plan *plan, int N0, int M);
void kivf_init_2d(kivf_plan *plan, int N0, int N1, int M);
void kivf_init_3d(kivf_plan *plan, int N0, int N1, int N2, int M);
void kivf_init(kivf_plan *plan, int d, const int *N, int M);
void kivf_init_guru(kivf_plan *plan, int d, const int *N, int M, const int *n, int m,
                    unsigned flags, unsigned fftw_flags);
void kivf_init_lin(kivf_plan *plan, int d, const int *N, int M, const int *n, int m, int K,
                   unsigned flags, unsigned fftw_flags);
const char *kivf_check(const kivf_plan *plan);
void kivf_finalize(kivf_plan *plan);

/* ---------------------------------------------------------------------------
 * Window and precomputation
 * ------------------------------------------------------------------------- */

double kivf_bessel_i0(double x);
int64_t kivf_m2K(int64_t m);

void kivf_precompute_lin_psi(kivf_plan *plan);
void kivf_precompute_fg_psi(kivf_plan *plan);
void kivf_precompute_psi(kivf_plan *plan);
void kivf_precompute_full_psi(kivf_plan *plan);
void kivf_precompute_one_psi(kivf_plan *plan);

/* ---------------------------------------------------------------------------
 * Node sorting
 * ------------------------------------------------------------------------- */

void kivf_sort_node_indices_radix_lsdf(int64_t count, node_sort_pair *keys0,
                                       node_sort_pair *keys1, int64_t rhigh);
void kivf_sort_node_indices_radix_msdf(int64_t count, node_sort_pair *keys0,
                                       node_sort_pair *keys1, int64_t rhigh);

/* ---------------------------------------------------------------------------
 * Transforms
 * ------------------------------------------------------------------------- */

void kivf_trafo_direct(kivf_plan *plan);
void kivf_adjoint_direct(kivf_plan *plan);
void kivf_trafo(kivf_plan *plan);
void kivf_adjoint(kivf_plan *plan);
void kivf_trafo_1d(kivf_plan *plan);
void kivf_trafo_2d(kivf_plan *plan);
void kivf_trafo_3d(kivf_plan *plan);
void kivf_adjoint_1d(kivf_plan *plan);
void kivf_adjoint_2d(kivf_plan *plan);
void kivf_adjoint_3d(kivf_plan *plan);

/* The block of grid rows of dimension 0 that the calling thread of a
 * blockwise adjoint owns, and the ranges of node keys whose windows reach it. */
void kivf_adjoint_B_omp_blockwise_init(int64_t *block_first, int64_t *block_last,
                                       int64_t *keys_a_first, int64_t *keys_a_last,
                                       int64_t *keys_b_first, int64_t *keys_b_last,
                                       int64_t d, const int64_t *n, int64_t m);

/* ---------------------------------------------------------------------------
 * Special functions and machine parameters
 * ------------------------------------------------------------------------- */

typedef enum {
    fp_epsilon = 0,
    fp_safe_min = 1,
    fp_base = 2,
    fp_precision = 3,
    fp_mantissa_digits = 4,
    fp_rounding = 5,
    fp_min_exponent = 6,
    fp_underflow_threshold = 7,
    fp_max_exponent = 8,
    fp_overflow_threshold = 9
} float_property_kind;

double kivf_bsplines(int64_t k, double x);
double kivf_sinc(double x);
double kivf_lambda(double z, double eps);
double kivf_lambda2(double mu, double nu);
double kivf_float_property(float_property_kind kind);
double kivf_prod_real(const double *x, int64_t n);

/* ---------------------------------------------------------------------------
 * Vector kernels and fftshift
 * ------------------------------------------------------------------------- */

double kivf_dot_complex(const kivf_complex *x, int64_t n);
double kivf_dot_double(const double *x, int64_t n);
double kivf_dot_w_complex(const kivf_complex *x, const double *w, int64_t n);
double kivf_dot_w_double(const double *x, const double *w, int64_t n);
double kivf_dot_w_w2_complex(const kivf_complex *x, const double *w, const double *w2, int64_t n);
double kivf_dot_w2_complex(const kivf_complex *x, const double *w2, int64_t n);

void kivf_cp_complex(kivf_complex *x, const kivf_complex *y, int64_t n);
void kivf_cp_double(double *x, const double *y, int64_t n);
void kivf_cp_a_complex(kivf_complex *x, const kivf_complex *y, int64_t n, double a);
void kivf_cp_a_double(double *x, const double *y, int64_t n, double a);
void kivf_cp_w_complex(kivf_complex *x, const double *w, const kivf_complex *y, int64_t n);
void kivf_cp_w_double(double *x, const double *w, const double *y, int64_t n);
void kivf_upd_axpy_complex(kivf_complex *x, const kivf_complex *y, int64_t n, double a);
void kivf_upd_axpy_double(double *x, const double *y, int64_t n, double a);
void kivf_upd_xpay_complex(kivf_complex *x, const kivf_complex *y, int64_t n, double a);
void kivf_upd_xpay_double(double *x, const double *y, int64_t n, double a);
void kivf_upd_axpby_complex(kivf_complex *x, const kivf_complex *y, int64_t n, double a, double b);
void kivf_upd_axpby_double(double *x, const double *y, int64_t n, double a, double b);
void kivf_upd_xpawy_complex(kivf_complex *x, const double *w, const kivf_complex *y, int64_t n,
                            double a);
void kivf_upd_xpawy_double(double *x, const double *w, const double *y, int64_t n, double a);
void kivf_upd_axpwy_complex(kivf_complex *x, const double *w, const kivf_complex *y, int64_t n,
                            double a);
void kivf_upd_axpwy_double(double *x, const double *w, const double *y, int64_t n, double a);

void kivf_fftshift_complex(kivf_complex *x, int64_t d, const int64_t *N);
void kivf_fftshift_complex_int(kivf_complex *x, int d, const int *N);

/* ---------------------------------------------------------------------------
 * Damping factors, error norms, random vectors, printing
 * ------------------------------------------------------------------------- */

double kivf_modified_fejer(int64_t N, int64_t k);
double kivf_modified_jackson2(int64_t N, int64_t k);
double kivf_modified_jackson4(int64_t N, int64_t k);
double kivf_modified_sobolev(double mu, int64_t k);
double kivf_modified_multiquadric(double mu, double c, int64_t k);

double kivf_error_l_infty_complex(const kivf_complex *x, const kivf_complex *y, int64_t n);
double kivf_error_l_infty_double(const double *x, const double *y, int64_t n);
double kivf_error_l_infty_1_complex(const kivf_complex *x, const kivf_complex *y, int64_t n,
                                    const kivf_complex *z, int64_t nz);
double kivf_error_l_infty_1_double(const double *x, const double *y, int64_t n, const double *z,
                                   int64_t nz);
double kivf_error_l_2_complex(const kivf_complex *x, const kivf_complex *y, int64_t n);
double kivf_error_l_2_double(const double *x, const double *y, int64_t n);

double kivf_drand48(void);
void kivf_srand48(int64_t seed);
void kivf_vrand_unit_complex(kivf_complex *x, int64_t n);
void kivf_vrand_shifted_unit_double(double *x, int64_t n);
void kivf_vrand_real(double *x, int64_t n, double a, double b);

void kivf_vpr_double(const double *x, int64_t n, const char *text);
void kivf_vpr_complex(const kivf_complex *x, int64_t n, const char *text);

/* ---------------------------------------------------------------------------
 * Cosine and sine transforms
 * ------------------------------------------------------------------------- */

/* Real coefficients and samples at nodes in [0, 0.5)^d.  The cosine plan sums
 * f_hat_k * prod_t cos(2 pi k_t x_t) over k_t = 0 .. N_t-1, the sine plan
 * f_hat_k * prod_t sin(2 pi (k_t+1) x_t) over k_t = 0 .. N_t-2.  The grid of
 * n[t] points per dimension holds one period of the even extension (period
 * 2(n[t]-1), DCT-I) or of the odd one (period 2(n[t]+1), DST-I).  Both records
 * have the same members. */
#define KIVF_COSINE_SINE_PLAN_MEMBERS                                       \
    KIVF_PLAN_HEADER(double);                                               \
    int64_t d;                                                              \
    int64_t *N;                                                             \
    int64_t *n;                                                             \
    int64_t n_total;                                                        \
    double *oversampling_factor;                                            \
    int64_t m;                                                              \
    double *window_shape;                                                   \
    int64_t K;                                                              \
    unsigned flags;                                                         \
    unsigned fftw_flags;                                                    \
    double *x;                                                              \
    fftw_plan fft_plan;                                                     \
    fftw_r2r_kind *r2r_kinds;                                               \
    double **phi_hut_inv;                                                   \
    double *psi;                                                            \
    int64_t *psi_grid_index;                                                \
    int64_t *psi_count;                                                     \
    double *grid;                                                           \
    double *grid_hat;                                                       \
    double *fft_buffer_1;                                                   \
    double *fft_buffer_2

typedef struct {
    KIVF_COSINE_SINE_PLAN_MEMBERS;
} kivc_plan;

typedef struct {
    KIVF_COSINE_SINE_PLAN_MEMBERS;
} kivs_plan;

void kivc_init_1d(kivc_plan *plan, int N0, int M);
void kivc_init_2d(kivc_plan *plan, int N0, int N1, int M);
void kivc_init_3d(kivc_plan *plan, int N0, int N1, int N2, int M);
void kivc_init(kivc_plan *plan, int d, const int *N, int M);
void kivc_init_guru(kivc_plan *plan, int d, const int *N, int M, const int *n, int m,
                    unsigned flags, unsigned fftw_flags);
const char *kivc_check(const kivc_plan *plan);
void kivc_finalize(kivc_plan *plan);
void kivc_precompute_lin_psi(kivc_plan *plan);
void kivc_precompute_fg_psi(kivc_plan *plan);
void kivc_precompute_psi(kivc_plan *plan);
void kivc_precompute_full_psi(kivc_plan *plan);
void kivc_precompute_one_psi(kivc_plan *plan);
void kivc_trafo_direct(kivc_plan *plan);
void kivc_adjoint_direct(kivc_plan *plan);
void kivc_trafo(kivc_plan *plan);
void kivc_adjoint(kivc_plan *plan);

void kivs_init_1d(kivs_plan *plan, int N0, int M);
void kivs_init_2d(kivs_plan *plan, int N0, int N1, int M);
void kivs_init_3d(kivs_plan *plan, int N0, int N1, int N2, int M);
void kivs_init(kivs_plan *plan, int d, const int *N, int M);
void kivs_init_guru(kivs_plan *plan, int d, const int *N, int M, const int *n, int m,
                    unsigned flags, unsigned fftw_flags);
const char *kivs_check(const kivs_plan *plan);
void kivs_finalize(kivs_plan *plan);
void kivs_precompute_lin_psi(kivs_plan *plan);
void kivs_precompute_fg_psi(kivs_plan *plan);
void kivs_precompute_psi(kivs_plan *plan);
void kivs_precompute_full_psi(kivs_plan *plan);
void kivs_precompute_one_psi(kivs_plan *plan);
void kivs_trafo_direct(kivs_plan *plan);
void kivs_adjoint_direct(kivs_plan *plan);
void kivs_trafo(kivs_plan *plan);
void kivs_adjoint(kivs_plan *plan);

/* ---------------------------------------------------------------------------
 * Transform with nonequispaced frequencies
 *
 * Both the nodes and the frequencies are arbitrary: for N_total frequency
 * nodes v_k and M_total space nodes x_j in [-0.5, 0.5)^d and bandwidths N[t],
 *
 *   kivn_trafo:   f[j]     = sum_k f_hat[k] exp(-2 pi i sum_t x[j*d+t] v[k*d+t] N[t]),
 *   kivn_adjoint: f_hat[k] = sum_j f[j]     exp(+2 pi i sum_t x[j*d+t] v[k*d+t] N[t]).
 *
 * The fast forms spread f_hat with a Kaiser-Bessel window of cut-off m from
 * the frequencies v_k N_oversampled[t] onto the coefficient grid of an inner
 * kivf plan (inner_N[t] = N_oversampled[t] + 2m frequencies, made even), run
 * that plan at the nodes x_jt / oversampling_factor[t], and divide by the
 * window's Fourier coefficient at each node (the adjoint runs the same steps
 * backwards).  The error falls like that of kivf with the oversampling factor
 * sigma = N_oversampled[t] / N[t] (about 1e-9 at m = 8 for sigma = 1.5,
 * 1e-13 for sigma = 2).  Sizes are 32-bit as in the init arguments.
 * ------------------------------------------------------------------------- */

typedef struct {
    KIVF_PLAN_HEADER(kivf_complex); /* f_hat: N_total, f: M_total values */

    int d;
    double *oversampling_factor; /* N_oversampled[t] / N[t] */
    double *enlarge;             /* 1 + 2m / N_oversampled[t] */
    int *N;                      /* bandwidths */
    int *N_oversampled;
    int *inner_N;                /* bandwidths of the inner plan */
    int m;                       /* cut-off: 2m+2 grid points per dimension */
    double *window_shape;        /* pi (2 - 1/oversampling_factor[t]) */
    int K;                       /* PRE_LIN_PSI: (m+1)*1024 table intervals, else 0 */
    int64_t inner_N_total;       /* product of inner_N[t] */
    kivf_plan *inner_plan;       /* owned: made by init, released by finalize */
    unsigned flags;
    int *n;                      /* the same array as N_oversampled */
    double *x;                   /* M_total*d space nodes, x[j*d+t] */
    double *v;                   /* N_total*d frequency nodes, v[k*d+t] */
    double *phi_hut_inv;         /* M_total deconvolution factors, null until made */
    double *psi;                 /* the window table of the one strategy in use */
    int64_t *psi_grid_index;     /* PRE_PSI_TENSOR: inner-grid index of every psi entry */
    int *psi_count;              /* PRE_PSI_TENSOR: (2m+2)^d for every frequency node */
    kivf_complex *inner_f_hat;   /* the inner plan's f_hat: inner_N_total values */

    /* The library's own state; read it if useful, never write it but as said. */
    double *inner_x;             /* the inner plan's nodes x[j*d+t] / oversampling_factor[t] */
    node_sort_pair *v_order;     /* frequency nodes in window-start order */
    unsigned precomputed;        /* flags of the precomputations that have run */
} kivn_plan;

/* Plan flags of kivn_plan (the others have no effect):
 *   PRE_PHI_HUT_INV  tabulate the deconvolution factors (precomputation),
 *   PRE_PSI_TENSOR, PRE_PSI_PER_DIM, PRE_LIN_PSI
 *                    the window table in psi, for the frequency nodes and for
 *                    the inner plan alike: every window product with its grid
 *                    index ((2m+2)^d values per node), 2m+2 values per node
 *                    and dimension, or (K+1)*d interpolation samples
 *                    (accuracy about 1e-6).  With none, the window is
 *                    evaluated in every call.  When several are set, the
 *                    first in this order is the one, the others are ignored.
 *   ALLOC_X, ALLOC_F_HAT, ALLOC_F, ALLOC_V
 *                    init allocates (and zeroes) x, f_hat, f, v; finalize
 *                    frees them.  Without the flag the member is the caller's:
 *                    point it at an array of the documented length. */

/* Full form: d >= 1 dimensions, the caller's N[t] >= 1 and N_oversampled[t]
 * > N[t] (d values each, copied), cut-off m >= 0 and flags.  Allocates the
 * parameter arrays, what the flags ask for and the inner plan with its FFTW
 * plans (FFTW_ESTIMATE); tables start zeroed and phi_hut_inv null.  Nothing
 * is validated; kivn_check does after the nodes are filled. */
void kivn_init_guru(kivn_plan *plan, int d, int N_total, int M_total, const int *N, const int *N_oversampled,
                    int m, unsigned flags);
/* Defaults: m = 8, N_oversampled[t] = ceil(1.5 N[t]) made even, flags
 * PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F | ALLOC_V. */
void kivn_init(kivn_plan *plan, int d, int N_total, int M_total, const int *N);
/* kivn_init with d = 1, N_total = N frequency nodes, bandwidth N, M nodes. */
void kivn_init_1d(kivn_plan *plan, int N, int M);
/* The set-up every init ends with, once N_total, M_total, d, m, flags, N and
 * N_oversampled (arrays of kivf_malloc, which finalize frees) are stored. */
void kivn_init_help(kivn_plan *plan);

/* Null when the plan can be transformed, else the first problem as a
 * constant text, in this order: "Member f not initialized.", "Member x not
 * initialized.", "Member f_hat not initialized.", "Member v not
 * initialized.", "ths->x out of range [-0.5,0.5)", "ths->v out of range
 * [-0.5,0.5)" (NaN and infinities included), "Oversampling factor too small"
 * (N_oversampled[t] <= N[t]).  Changes nothing. */
const char *kivn_check(const kivn_plan *plan);

/* Precomputation for the current x and v: kivn_precompute_one_psi runs the
 * one that fills the plan's window table and, with PRE_PHI_HUT_INV,
 * kivn_precompute_phi_hut.  Run it again after every change of x or v (or
 * set precomputed to 0: the next transform then runs it).  A transform
 * finds a precomputation that its flags ask for and that has not run since
 * init missing and runs it itself.  The single forms do nothing on a plan
 * whose table belongs to another strategy. */
void kivn_precompute_one_psi(kivn_plan *plan);
void kivn_precompute_psi(kivn_plan *plan);      /* PRE_PSI_PER_DIM */
void kivn_precompute_full_psi(kivn_plan *plan); /* PRE_PSI_TENSOR */
void kivn_precompute_lin_psi(kivn_plan *plan);  /* PRE_LIN_PSI (independent of the nodes) */
void kivn_precompute_phi_hut(kivn_plan *plan);  /* PRE_PHI_HUT_INV: makes or refills phi_hut_inv */

/* Fast sums (above): kivn_trafo reads f_hat, x and v and overwrites f;
 * kivn_adjoint reads f, x and v, overwrites f_hat and leaves in f its input
 * times the deconvolution factors.  Neither changes x or v.  Nodes outside
 * [-0.5, 0.5) give wrong values but stay within the plan's arrays.  Plans
 * whose sizes the fast path cannot serve (d < 1, m < 0, N[t] < 1,
 * N_oversampled[t] < 1, inner_N[t] < 2m+2) get the exact sums. */
void kivn_trafo(kivn_plan *plan);
void kivn_adjoint(kivn_plan *plan);
/* The same sums exactly, in O(N_total M_total d) operations; they need only
 * x, v and the input array. */
void kivn_trafo_direct(kivn_plan *plan);
void kivn_adjoint_direct(kivn_plan *plan);

/* Releases the inner plan, the parameter arrays, the tables and the arrays
 * the ALLOC_ flags name; the record stays the caller's. */
void kivn_finalize(kivn_plan *plan);

#ifdef __cplusplus
}
#endif

#endif
