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
 * must serve a request of 0 bytes and should report a failure itself; a null
 * it returns all the same takes the failure path of kivf_malloc (kivf_die
 * with "kivf_malloc: out of memory\n").  Hooks may be called from several
 * threads at once. */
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
/* Node domain: every coordinate in [-0.5, 0.5).  kivf_check reports nodes
 * outside it, but nothing else refuses them: a finite node outside acts as
 * its periodic image (up to the rounding of n[t] x) while |n[t] x| stays
 * below 2^52; NaN, infinite and
 * larger coordinates give meaningless values at that node (and, through the
 * adjoint, in f_hat), but never a memory access outside the plan's arrays.
 * kivf_check also reports "FFTW could not plan with these fftw_flags." for a
 * CREATE_FFT_PLANS plan whose FFTW plans are null (FFTW_WISDOM_ONLY without
 * wisdom, say); the transforms then compute the direct sums. */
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

/* kivf_trafo and kivf_adjoint (and the drivers for d = 1, 2, 3) compute the
 * direct sums instead of the fast ones whenever the fast path cannot serve
 * the plan: some N[t] <= m, n[t] <= 2m+2 or n[t] <= N[t]; m < 0; an
 * interpolation table with K < 1; or no FFTW plan.  Before the precomputation
 * the node tables hold zeros: a transform then returns meaningless values
 * but stays within the plan's arrays. */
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

#ifdef __cplusplus
}
#endif

#endif
