/* kivf: fast Fourier transforms at nonequispaced nodes.
 *
 * This header declares the core transform kivf (a d-dimensional
 * trigonometric polynomial evaluated at arbitrary nodes, and its adjoint),
 * the utilities around it, the cosine and sine transforms kivc and kivs, and
 * the transform with nonequispaced frequencies kivn.  kivk.h adds the fast
 * summation of radial kernels.  Both headers are valid C99 and C++.
 *
 * Conventions of every header of the library
 * ===========================================
 * Complex numbers.  kivf_complex is double[2], real part first: the layout of
 *   fftw_complex, C99 double _Complex and std::complex<double>, so arrays of
 *   it may be cast to and from those.
 * Sizes and order.  Initialisation functions take sizes as int; the kivf,
 *   kivc and kivs records keep them as int64_t (N_total, M_total, N[t], ...),
 *   the records of kivk and later modules as int.  Arrays over several
 *   dimensions are row-major, the last dimension fastest.  Node coordinates
 *   are node-major: coordinate t of node j is x[j*d + t].
 * Flag words.  A plan's choices are an unsigned word of the flag macros of
 *   its module (PRE_PHI_HUT_INV, ALLOC_X, ...), and, where a plan makes FFTW
 *   plans, a second word of FFTW planner flags (FFTW_ESTIMATE,
 *   FFTW_MEASURE, FFTW_DESTROY_INPUT, ...).
 * Life cycle.  A plan record belongs to the caller (a local variable, a
 *   member, a block of the caller's); the library fills it and releases what
 *   it points to, never the record.
 *   1. init: _init_1d, _init_2d, _init_3d and _init take sizes and use
 *      default parameters; _init_guru takes every parameter.  Init allocates
 *      the parameter arrays and whatever the flags ask for, and writes
 *      every block it allocates (but for the small plans named at
 *      kivf_malloc), but promises no values in the arrays you fill.
 *   2. fill: write the nodes x and the input (f_hat before a transform, f
 *      before an adjoint), or, where an ALLOC_ flag was left clear, point the
 *      member at an array of your own of the documented length.
 *   3. precompute: _precompute_one_psi after every change of x.
 *   4. use: any number of _trafo, _adjoint and their exact twins
 *      _trafo_direct and _adjoint_direct, in any order; each overwrites its
 *      whole output array and leaves its input as it was.
 *   5. finalize: frees what init allocated; the record may be initialised
 *      again.  Arrays of your own stay yours.
 * Failures.  Transforms check nothing and report nothing: call _check on a
 *   filled plan to validate it (null when the plan is valid, else a constant
 *   message).  Sizes on which a fast path would leave its arrays are served
 *   by the exact sums instead, as each comment says.  Out of memory ends the
 *   process through kivf_die, unless a malloc hook reports it itself.
 * Memory.  The library allocates only through kivf_malloc and releases only
 *   through kivf_free; installing kivf_malloc_hook and kivf_free_hook routes
 *   every allocation of every module to the caller's allocator.
 * Threads.  Operations run OpenMP parallel regions with the calling thread's
 *   default team size (OMP_NUM_THREADS, omp_set_num_threads or
 *   kivf_set_num_threads), or on the calling thread alone, never on a team
 *   of another size.  So do the FFTs of grids of 2^16 values and more of
 *   plans made under FFTW_ESTIMATE (the default), by one-thread FFTW plans
 *   made for the call: in two or more dimensions line by line; in one
 *   dimension (complex plans with OUT_OF_PLACE_FFT, the default there, and
 *   cosine and sine plans, through a complex FFT of half the period) as a
 *   matrix of two factors of the length near its square root, in two
 *   passes; a cosine or sine half period without such factors takes
 *   FFTW's threaded plan of it, made for the call.  Every other FFT (a
 *   complex 1-d plan in place or of a length without such factors among
 *   them) is the plan's own FFTW plan, which runs with the team size in
 *   force when the plan was initialised, and with one thread for grids of
 *   fewer than 2^16 values.  Where a grid is transformed by plans made for
 *   the call, the plan's own FFTW plans only stand by (a call runs them
 *   where FFTW gives it no plan of a line) and are made for one thread: in
 *   two or more dimensions, and in one dimension those of the cosine and
 *   sine plans and of the complex plans with OUT_OF_PLACE_FFT whose length
 *   has such factors.
 *   Operations too small to gain from a team run every parallel region on
 *   the calling thread alone: the core precomputations of node tables of
 *   fewer than 2^16 values, and the kivn operations whose window values
 *   and inner grid together number fewer than that.
 *   For multi-threaded FFTW plans call FFTW's fftw_init_threads() once
 *   before the first init: the library never does.
 *   A plan serves one caller at a time (its grids and buffers are scratch of
 *   every call); different plans may be used from different threads at once,
 *   since FFTW plans are made and destroyed under one lock: the named OpenMP
 *   critical section kivf_omp_critical_fftw_plan, entered by initialisations,
 *   finalisations and the transforms that plan for the call.  FFTW's planner
 *   is not thread-safe, so a program that makes or destroys FFTW plans itself
 *   on another thread while the library may run does so inside that section
 *   (#pragma omp critical(kivf_omp_critical_fftw_plan), with the same OpenMP
 *   runtime), or never at the same time as a library call.  Inside the
 *   section the library sets FFTW's planner thread count for its own plans
 *   and puts back the count it found (fftw_planner_nthreads) before it
 *   leaves: a caller's fftw_plan_with_nthreads stays in force.  With the same
 *   team size every result is the same on every run, except the core
 *   adjoint without ADJOINT_OMP_BLOCKWISE on a plan with a full tensor table
 *   (PRE_PSI_TENSOR): it adds atomically, and its sums into shared grid
 *   points may differ in the last bits.  (Every other multi-threaded core
 *   adjoint adds without atomics: on the plan's node order (SORT_NODE_INDICES)
 *   as with ADJOINT_OMP_BLOCKWISE, the same bits, or on nodes it groups for
 *   the call.) */
#ifndef KIVF_H
#define KIVF_H

#include <stddef.h>
#include <stdint.h>
#include <fftw3.h>

/* The library's version, also returned by kivf_get_version. */
#define KIVF_VERSION_MAJOR 3
#define KIVF_VERSION_MINOR 6
#define KIVF_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

typedef double kivf_complex[2];

/* ===========================================================================
 * Runtime services
 *
 * Allocation with replaceable hooks, the fatal exit, thread control, version
 * and window queries, clocks and small integer functions.  None of them keeps
 * state besides the three hooks; all may be called before any plan exists.
 * ======================================================================== */

/* Hooks, all null when the program starts; the library never sets them.
 * kivf_malloc_hook(n) must return a valid block for every n, 0 included, and
 *   should report a failure in its own way and not return; a null it returns
 *   all the same takes kivf_malloc's failure path (kivf_die).
 * kivf_free_hook(p) releases a block of kivf_malloc_hook (never null).
 * kivf_die_hook(message) is called by kivf_die before the process ends.
 * The library allocates on the thread that called it, never inside its own
 * parallel regions, so the malloc and free hooks need to be thread-safe only
 * when several of your threads call the library at once.  Install or remove
 * them only while the library holds no block: a block must be freed under
 * the regime it was allocated under. */
extern void *(*kivf_malloc_hook)(size_t n);
extern void (*kivf_free_hook)(void *p);
extern void (*kivf_die_hook)(const char *message);

/* 1/sqrt(pi). */
extern const double KSQRTPII;

/* A block of n bytes (a valid block also for n = 0), from kivf_malloc_hook
 * when set, else from FFTW's aligned allocator or, from 1 MiB on, normally
 * from a mapping of its own (released to the system by kivf_free, so only
 * kivf_free may release it).  Never null: a failure
 * without a hook, or a null from the hook, calls
 * kivf_die("kivf_malloc: out of memory\n").
 * A request for more than is available is refused at once, before any page
 * of it is granted or written (the system would grant it and end the process
 * once the pages are written).  Available is the least of what the system
 * can hand out now without swapping, MemAvailable of /proc/meminfo (the
 * physical memory where that cannot be read), and of what the process's
 * memory cgroup leaves it at each of its levels, from its own cgroup up to
 * the root: the level's limit less what the level holds and cannot reclaim,
 * its usage less its inactive file cache (cgroup v1's memory controller
 * where there is one, else v2; a limit of "max" or of 2^62 bytes and more is
 * none; where a container's cgroup mount does not show the path
 * /proc/self/cgroup names, the mount's root alone; a path with "..", seen by
 * a process outside its cgroup namespace's root, is not followed and sets no
 * bound).  Memory that other plans and processes have written is therefore
 * not counted twice.  Requests of at most 64 MiB pass without a look while,
 * added up since the last look, they stay within a sixteenth of what that
 * look left available; the first beyond is checked against what is
 * available now, and the count starts anew.  Many small plans are thus
 * refused once memory runs short, while a small plan's init rarely pays for
 * a look (a machine with gigabytes free looks once per hundreds of
 * megabytes of small requests).  A refused request first asks
 * kivf_malloc_hook, when set, for SIZE_MAX bytes (so that it reports the
 * failure its own way; the plug-ins raise "Not enough memory."), then calls
 * kivf_die as above.  The initialisations likewise refuse a plan whose
 * arrays together (nodes, coefficients, samples, deconvolution rows, window
 * tables, FFT buffers, node order, and those of an inner plan, with the
 * blocks the precomputation allocates later, such as the deconvolution
 * factors of a kivn plan, and the node-order scratch of the calls: 16 bytes
 * a node, 48 in more than one dimension without SORT_NODE_INDICES, and the
 * stacked grid of an MRI 2d1d plan) exceed what is available before
 * allocating any of them, so that a plan admitted by its init can be filled,
 * precomputed and used.  Every block an initialisation
 * allocates is written before it returns (zeros where nothing else is due),
 * so that a later plan sees the memory an earlier one took and is refused at
 * its init when it does not fit beside it: window tables, FFT buffers and
 * grids, node order, the blocks of inner plans (kivn, kivh, kivr, the MRI
 * plans, the summation), the solver's vectors, the arrays of fpt_init's
 * sets, and the arrays you fill that an ALLOC_ flag allocates (arrays of
 * your own count once you have written them).  Blocks from 1 MiB on are
 * written by the calling thread's team (see "Threads"); blocks of
 * kivf_malloc_hook are written as well.  Except in a plan or solver whose
 * arrays together, an inner plan's included, take at most 64 MiB (which
 * counts as one small request), so that its init does not fault in
 * grids it may never transform: there the x and f_hat that ALLOC_X and
 * ALLOC_F_HAT allocate in a core plan (the plan itself or an inner one) and
 * every core plan's FFT buffers are not written at all, at any size and
 * under kivf_malloc_hook too (x and f_hat hold undefined values until you
 * fill them), and its other blocks of 1 MiB and more, fresh mappings that
 * read as zeros, are left to their first use (under kivf_malloc_hook they
 * are written).  An inner plan does not decide this for itself: it writes
 * its blocks wherever its owner's arrays together exceed 64 MiB, even where
 * its own do not.  The cosine and sine plans and fpt_init's sets write all
 * their blocks at any size.
 * Not counted at init: FFTW's own tables and buffers, and blocks allocated
 * after init other than those named above (fpt_precompute_1's, other
 * scratch of the operations; the cosine and sine inits with
 * CREATE_FFT_PLANS require their calls' scratch too, see there): they are
 * checked when requested, as every request, and refused there where memory
 * ran short. */
void *kivf_malloc(size_t n);
/* Releases a block of kivf_malloc (through kivf_free_hook when set); null is
 * ignored. */
void kivf_free(void *p);
/* Passes message to kivf_die_hook when set, then ends the process with status
 * 1, also when the hook returns.  Prints nothing itself. */
void kivf_die(const char *message);
/* Flushes standard output, writes "kivf: <path>:<line>: assertion failed:
 * <expression>" to standard error and aborts. */
void kivf_assertion_failed(const char *expression, int line, const char *path);

/* The team size of the library's parallel regions when called from this
 * thread, also inside a parallel region of the caller's: 1 where the nesting
 * limit (max-active-levels, OMP_MAX_ACTIVE_LEVELS) leaves no active level,
 * as for every call under OMP_MAX_ACTIVE_LEVELS=0.  Outside every active
 * parallel region, without dynamic team sizes, it follows from the thread's
 * settings (its thread count within the thread limit); otherwise it opens a
 * parallel region to find out. */
int64_t kivf_get_num_threads(void);
/* omp_set_num_threads(n): later parallel regions of the calling thread use n
 * threads.  Existing FFTW plans keep their thread count; initialise a plan
 * again to change the count of the FFTs that run by its own FFTW plan (see
 * "Threads" above). */
void kivf_set_num_threads(int n);
/* 1: the library is always built with OpenMP. */
int kivf_has_threads_enabled(void);

/* Writes KIVF_VERSION_MAJOR, _MINOR and _PATCH of the built library. */
void kivf_get_version(int *major, int *minor, int *patch);
/* "kaiserbessel", the only window of this library. */
const char *kivf_get_window_name(void);
/* 8, the cut-off m of the default initialisations. */
int64_t kivf_get_default_window_cut_off(void);

/* (t1 - t0) / 24120185: a tick difference in seconds for a counter of
 * 24120185 ticks per second (the counter is the caller's). */
double kivf_elapsed_seconds(uint64_t t1, uint64_t t0);
/* Seconds since the epoch from the real-time clock; 0.0 when it fails. */
double kivf_clock_gettime_seconds(void);

/* The smallest power of two >= N for N >= 2; 1 for N = 0 and 2 for N = 1 (the
 * default grids double it); -1 for N < 0 or N > 2^62. */
int64_t kivf_next_power_of_2(int64_t N);
/* N2 = the smallest power of two >= N and t = log2(N2): (1, 0) for N = 0 and
 * N = 1.  A negative N, or one above 2^62 (2^30 for the int twin), gives
 * N2 = t = -1. */
void kivf_next_power_of_2_exp(int64_t N, int64_t *N2, int64_t *t);
void kivf_next_power_of_2_exp_int(int N, int *N2, int *t);
/* 2^n for n = 0 .. 30; 0 for any other n (no int holds it). */
int kivf_exp2i(int n);
/* floor(log2(m)) for m >= 1; -1 for m <= 0. */
int64_t kivf_log2i(int64_t m);

/* ===========================================================================
 * The core plan
 *
 * A kivf_plan computes, for d dimensions with bandwidths N[t] (even) and
 * M_total nodes x_j in the torus [-0.5, 0.5)^d,
 *   trafo:    f[j]     = sum over k of f_hat[k] * exp(-2 pi i k.x_j)
 *   adjoint:  f_hat[k] = sum over j of f[j]     * exp(+2 pi i k.x_j)
 * where k runs over the frequencies k_t = -N[t]/2 .. N[t]/2 - 1.  f_hat holds
 * N_total = N[0]*..*N[d-1] coefficients, row-major: the coefficient of k sits
 * at the row-major index of (k_0 + N[0]/2, .., k_{d-1} + N[d-1]/2), so index 0
 * is the lowest frequency, not zero.  f holds one sample per node.  The fast
 * operations work on an oversampled grid of n[t] > N[t] points per dimension
 * (oversampling factor sigma = n[t]/N[t], at least 2 by default) with a
 * Kaiser-Bessel window of cut-off m.  Their relative l2 error against the
 * exact sums at sigma = 2 (random data, the larger of trafo and adjoint, as
 * bench/window_accuracy measures it):
 *       m     2       3       4       5        6        7        8
 *     d = 1  2.4e-4  2.7e-6  3.0e-8  3.4e-10  4.0e-12  5.0e-14  2e-14
 *     d = 2  3.6e-4  4.2e-6  5.0e-8  6.3e-10  7.9e-12  9.2e-14  6e-15
 *     d = 3  5.5e-4  7.4e-6  9.6e-8  1.2e-9   1.6e-11  1.9e-13  6e-15
 * It follows about 2d exp(-2 pi m sqrt(1 - 1/sigma)) (at sigma = 1.5 too)
 * until rounding takes over near 1e-14, so for a tolerance eps the smallest
 * m >= ln(2d/eps) / (2 pi sqrt(1 - 1/sigma)) will do; the default m = 8
 * gives double precision.  Below sigma = 2 an m beyond the one that reaches
 * 1e-14 costs accuracy: the deconvolution enlarges the rounding errors
 * (3e-11 at sigma = 1.5, m = 10, d = 3).
 * ======================================================================== */

/* Flag word of kivf, kivc and kivs plans (the same bits in all three).
 *
 * Window strategy: where the window values of the window step come from.
 * The first flag set in this order decides; set at most one of the four
 * PRE_*PSI* table flags (a plan with several keeps the first one's table):
 *   PRE_PSI_TENSOR      (2m+2)^d products and grid indices per node: the
 *                       least work per call, the most memory
 *   PRE_PSI_PER_DIM     2m+2 values per node and dimension (the default);
 *                       in a kivf plan with m <= 15 the precomputation
 *                       evaluates them from a polynomial fit of the window
 *                       (to a few units in the last place), made by the
 *                       first precomputation of its shape and cut-off and
 *                       shared by every plan of that shape and allocator
 *                       (up to 100 KB, from kivf_malloc under the hooks in
 *                       force when it is made, and released through those
 *                       hooks whatever is installed later; finalize gives
 *                       it back: without hooks up to 16 unused fits are kept
 *                       for later plans, under hooks none, so that a
 *                       caller's allocator has every block back once its
 *                       plans are finalized)
 *   PRE_FG_PSI_FACTORS  the precomputation keeps 2 values per node and
 *                       dimension (the window at the window start and the
 *                       factor exp(2 (n x - start) / window_shape)); the
 *                       transforms evaluate the exact window at every point
 *                       in every call, so results and errors are those of
 *                       PRE_PSI_PER_DIM
 *   FG_PSI_ON_THE_FLY   the exact window at every point in every call, as
 *                       with none of the flags
 *   PRE_LIN_PSI         linear interpolation in a table of K+1 values per
 *                       dimension, independent of the nodes
 *   (none of them)      the window formula at every point in every call
 * Where the transforms evaluate the window in every call (FG_PSI_ON_THE_FLY,
 * PRE_FG_PSI_FACTORS, none of the flags), a call of M d >= 2^14 rows with
 * m <= 15 takes them from the shared fit described under PRE_PSI_PER_DIM
 * (the same values up to a few units of 2^-53, at a fraction of the cost).
 * The three node tables (TENSOR, PER_DIM, FG_FACTORS) belong to the nodes:
 * run the precomputation again after every change of x. */
#define PRE_PHI_HUT_INV (1U << 0)    /* init tabulates the deconvolution factors (else evaluated per call) */
#define FG_PSI_ON_THE_FLY (1U << 1)  /* window formula at every point in every call */
#define PRE_LIN_PSI (1U << 2)        /* window by interpolation in a table of K+1 values per dimension */
#define PRE_FG_PSI_FACTORS (1U << 3) /* precompute 2 values per node and dimension; window formula per call */
#define PRE_PSI_PER_DIM (1U << 4)    /* precompute the 2m+2 window values per node and dimension */
#define PRE_PSI_TENSOR (1U << 5)     /* precompute all (2m+2)^d window products per node */
#define ALLOC_X (1U << 6)            /* init allocates x, finalize frees it */
#define ALLOC_F_HAT (1U << 7)        /* init allocates f_hat, finalize frees it */
#define ALLOC_F (1U << 8)            /* init allocates f, finalize frees it */
#define OUT_OF_PLACE_FFT (1U << 9)   /* two FFT buffers instead of one in-place buffer */
#define CREATE_FFT_PLANS (1U << 10)  /* init allocates the FFT buffers and makes the FFTW plans */
#define SORT_NODE_INDICES (1U << 11) /* visit nodes in the order of their window start (node_indices) */
#define ADJOINT_OMP_BLOCKWISE (1U << 12) /* init also sets SORT_NODE_INDICES.  Beyond that it matters
                                          * only to a core adjoint with PRE_PSI_TENSOR on several
                                          * threads: each thread then adds into its own rows of the
                                          * grid in node order, reproducibly, where without it the
                                          * threads add atomically.  Every other adjoint adds without
                                          * atomics whatever this flag says */
/* Only in plans with nonequispaced frequencies, where bit 11 has this meaning:
 * init allocates the frequency nodes v, finalize frees them. */
#define ALLOC_V (1U << 11)

/* A node and its sort key: the row-major index, on the grid n[0] x .. x
 * n[d-1], of the grid point where the node's window starts (wrapped into
 * the grid). */
typedef struct {
    int64_t key;
    int64_t node_index;
} node_sort_pair;

/* The first members of every transform plan, through which the iterative
 * solver drives any plan: N_total coefficients f_hat and M_total samples f
 * (of the plan's own element type, complex or double), and the plan's own
 * trafo (f from f_hat) and adjoint (f_hat from f), each taking the plan. */
#define KIVF_PLAN_HEADER(element_type)                                      \
    int64_t N_total;                                                        \
    int64_t M_total;                                                        \
    element_type *f_hat;                                                    \
    element_type *f;                                                        \
    void (*apply_trafo)(void *plan);                                        \
    void (*apply_adjoint)(void *plan)

/* Members marked "yours to fill" are written by the caller; the others are
 * set by init and read by the operations (change them only through a new
 * init).  Arrays whose ALLOC_ flag is clear are not written by init: store a
 * pointer to an array of your own there. */
typedef struct {
    KIVF_PLAN_HEADER(kivf_complex); /* f_hat: N_total, f: M_total values; yours to fill */

    int64_t d;                   /* dimensions */
    int64_t *N;                  /* d bandwidths */
    double *oversampling_factor; /* d values n[t]/N[t] */
    int64_t *n;                  /* d FFT lengths (the oversampled grid) */
    int64_t n_total;             /* n[0]*..*n[d-1] */
    int64_t m;                   /* window cut-off: 2m+2 grid points per node and dimension */
    double *window_shape;        /* d Kaiser-Bessel shape parameters pi*(2 - 1/oversampling_factor[t]) */
    int64_t K;                   /* intervals per dimension of the PRE_LIN_PSI table */
    unsigned flags;              /* the flag word above */
    unsigned fftw_flags;         /* FFTW planner flags of both FFTW plans */

    double *x;                   /* d*M_total coordinates in [-0.5, 0.5), node-major; yours to fill */
    fftw_plan fft_plan_forward;  /* sign -1, fft_buffer_1 to fft_buffer_2 (trafo) */
    fftw_plan fft_plan_backward; /* sign +1, fft_buffer_2 to fft_buffer_1 (adjoint) */
    double **phi_hut_inv;        /* PRE_PHI_HUT_INV: d rows of N[t] deconvolution factors */
    double *psi;                 /* the window table of the plan's strategy */
    int64_t *psi_grid_index;     /* PRE_PSI_TENSOR: grid index of every table entry */
    int64_t *psi_count;          /* PRE_PSI_TENSOR: entries per node */
    kivf_complex *grid;          /* scratch: the oversampled grid, set by every call */
    kivf_complex *grid_hat;      /* scratch: the grid of Fourier coefficients, set by every call */
    kivf_complex *fft_buffer_1;  /* n_total values */
    kivf_complex *fft_buffer_2;  /* n_total values; fft_buffer_1 itself without OUT_OF_PLACE_FFT */
    node_sort_pair *node_indices; /* SORT_NODE_INDICES: M_total nodes in key order, else null */
} kivf_plan;

/* Initialisation.  Every form fills the record (previous contents are
 * overwritten, not released) and allocates N, n, oversampling_factor and
 * window_shape, plus what the flags ask for; it checks nothing but a null N
 * (see kivf_init).  Defaults:
 * n[t] = 2 * kivf_next_power_of_2(N[t]), m = 8, K chosen by kivf_m2K,
 * fftw_flags FFTW_ESTIMATE | FFTW_DESTROY_INPUT, and the flags
 *   d = 1:  PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F |
 *           OUT_OF_PLACE_FFT | CREATE_FFT_PLANS
 *   d >= 2: PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F |
 *           CREATE_FFT_PLANS | SORT_NODE_INDICES | ADJOINT_OMP_BLOCKWISE
 * Bandwidths must be even (kivf_check tests it) and M >= 0.  After init
 * fill x and the input, and run kivf_precompute_one_psi. */
void kivf_init_1d(kivf_plan *plan, int N0, int M);
void kivf_init_2d(kivf_plan *plan, int N0, int N1, int M);
void kivf_init_3d(kivf_plan *plan, int N0, int N1, int N2, int M);
/* Any d >= 1; N points to d bandwidths.  A null N is refused through
 * kivf_die with a message that names the form called ("kivf_init: N is
 * null"), here and in kivf_init_guru and kivf_init_lin. */
void kivf_init(kivf_plan *plan, int d, const int *N, int M);
/* Every parameter: N and n point to d values each (n[t] > N[t]; for the fast
 * path also n[t] >= 2m+3 and N[t] > m, else the transforms compute the exact
 * sums; a length below 1 too, and the precomputations then leave the
 * tables alone), m >= 0, the flag word and FFTW's planner flags; a null n
 * takes the default lengths.  K = 0, so that a PRE_LIN_PSI table gets
 * kivf_m2K(m) intervals. */
void kivf_init_guru(kivf_plan *plan, int d, const int *N, int M, const int *n, int m,
                    unsigned flags, unsigned fftw_flags);
/* kivf_init_guru with K intervals per dimension for the PRE_LIN_PSI table
 * (K = 0 chooses kivf_m2K(m)). */
void kivf_init_lin(kivf_plan *plan, int d, const int *N, int M, const int *n, int m, int K,
                   unsigned flags, unsigned fftw_flags);
/* Validates a filled plan and changes nothing: null when valid, else the
 * first of "Member f not initialized.", "Member x not initialized.",
 * "Member f_hat not initialized.", "Number of nodes too small to use
 * PRE_LIN_PSI." (K < M_total), "ths->x out of range [-0.5,0.5)" (a coordinate,
 * NaN included, outside [-0.5, 0.5)), per dimension "Oversampling factor too
 * small" (n[t] <= N[t]) or "polynomial degree N has to be even", and "FFTW
 * could not plan with these fftw_flags." (CREATE_FFT_PLANS set, and FFTW gave
 * no plan, as under FFTW_WISDOM_ONLY without wisdom; the transforms then
 * compute the exact sums).  It reads all of x: call it after filling. */
const char *kivf_check(const kivf_plan *plan);
/* Frees what init allocated, as the stored flags say (do not change flags
 * after init), and destroys the FFTW plans; the record and arrays of your own
 * stay.  What it released it sets to null, so a second call does nothing. */
void kivf_finalize(kivf_plan *plan);

/* ===========================================================================
 * Window and precomputation
 *
 * The window tables of the four PRE_*PSI* strategies.  Each single operation
 * fills only its own strategy's table and does nothing on a plan whose table
 * is another's; kivf_precompute_one_psi picks the plan's own.  The node tables
 * (and, with SORT_NODE_INDICES, the node order) are made from x: run the
 * precomputation after every change of x, before the next transform.  A
 * plan with m < 0 has a window of no points: its tables are empty, the
 * precomputations write no window value (they still sort the nodes), and
 * the transforms compute the exact sums; so do the inner plans of kivh,
 * kivr and the MRI transforms.
 * ======================================================================== */

/* The modified Bessel function I0(x) of the first kind, order 0 (relative
 * error about 3e-14 for |x| <= 700); even in x. */
double kivf_bessel_i0(double x);
/* The default K of the PRE_LIN_PSI table for cut-off m: (m+2) times a power
 * of two growing with m, (m+2)*2^24 for m >= 8; 0 for m < 0. */
int64_t kivf_m2K(int64_t m);

/* PRE_LIN_PSI: fills the d*(K+1) table; it depends on n, m and K only, so
 * once after init suffices.  Nothing for d <= 0 or K < 0. */
void kivf_precompute_lin_psi(kivf_plan *plan);
/* PRE_FG_PSI_FACTORS: sorts the nodes (with SORT_NODE_INDICES) and fills 2
 * values per node and dimension.  Reads x. */
void kivf_precompute_fg_psi(kivf_plan *plan);
/* PRE_PSI_PER_DIM: sorts the nodes (with SORT_NODE_INDICES) and fills 2m+2
 * values per node and dimension, in the order the transforms visit the
 * nodes (for m <= 15 from a shared fit of the window, to a few units in the
 * last place).  Reads x. */
void kivf_precompute_psi(kivf_plan *plan);
/* PRE_PSI_TENSOR: sorts the nodes (with SORT_NODE_INDICES) and fills
 * (2m+2)^d products with their grid indices per node, and psi_count.  Reads
 * x. */
void kivf_precompute_full_psi(kivf_plan *plan);
/* The precomputation of the plan's strategy; nothing for FG_PSI_ON_THE_FLY
 * or the window formula (those sort, when asked, in every call). */
void kivf_precompute_one_psi(kivf_plan *plan);

/* ===========================================================================
 * Node sorting
 *
 * Stable radix sorts of node_sort_pair arrays by key, ascending; pairs with
 * equal keys keep their order.  The transforms sort node_indices themselves;
 * these are offered for callers with arrays of their own.
 * ======================================================================== */

/* Sorts count pairs of keys0 by the key bits 0 .. rhigh (keys must be >= 0
 * and below 2^(rhigh+1); use rhigh = ceil(log2(grid points)) - 1); keys1 is
 * scratch for count pairs.  The result is in keys0.  Nothing for rhigh < 0
 * or count <= 0.  Runs parallel regions: call it from outside one.  _lsdf
 * sorts least significant digit first, _msdf most significant first. */
void kivf_sort_node_indices_radix_lsdf(int64_t count, node_sort_pair *keys0,
                                       node_sort_pair *keys1, int64_t rhigh);
void kivf_sort_node_indices_radix_msdf(int64_t count, node_sort_pair *keys0,
                                       node_sort_pair *keys1, int64_t rhigh);

/* ===========================================================================
 * Transforms
 *
 * Preconditions of the fast operations: the plan is initialised, x holds
 * nodes in [-0.5, 0.5)^d and the input array is filled; the precomputation of
 * the plan's strategy ran after the last change of x; the FFTW plans exist
 * (CREATE_FFT_PLANS, or supplied by the plan's owner).  A plan that breaks
 * them gives meaningless results, but no memory access outside its arrays:
 * before the precomputation the node tables hold zeros, and a node outside
 * the domain acts as its periodic image (up to the rounding of n[t] x, while
 * |n[t] x| < 2^52), or, NaN, infinite or larger, spoils its own sample and the
 * adjoint's f_hat only.  Where some dimension has N[t] <= m, n[t] <= 2m+2 or
 * n[t] <= N[t] (a grid too small for the window or the coefficients), where
 * m < 0, K < 1 with the PRE_LIN_PSI window, or FFTW made no plan, the fast
 * operations compute the exact sums instead.
 * ======================================================================== */

/* The exact sums in O(N_total * M_total) operations, the reference for the
 * fast ones.  They read only d, N, N_total, M_total and x: no
 * precomputation, FFTW plans or flags needed.  kivf_trafo_direct reads f_hat
 * and overwrites f; kivf_adjoint_direct reads f and overwrites f_hat. */
void kivf_trafo_direct(kivf_plan *plan);
void kivf_adjoint_direct(kivf_plan *plan);
/* Fast trafo: reads f_hat and x (and the window tables), overwrites f.
 * Fast adjoint: reads f and x, overwrites f_hat.  Both use grid, grid_hat and
 * the FFT buffers as scratch and, for the strategies without node tables
 * under SORT_NODE_INDICES, sort node_indices anew. */
void kivf_trafo(kivf_plan *plan);
void kivf_adjoint(kivf_plan *plan);
/* kivf_trafo and kivf_adjoint for a plan of d = 1, 2, 3 (they call these);
 * given a plan of another dimension they do what kivf_trafo or kivf_adjoint
 * does. */
void kivf_trafo_1d(kivf_plan *plan);
void kivf_trafo_2d(kivf_plan *plan);
void kivf_trafo_3d(kivf_plan *plan);
void kivf_adjoint_1d(kivf_plan *plan);
void kivf_adjoint_2d(kivf_plan *plan);
void kivf_adjoint_3d(kivf_plan *plan);

/* For a thread of the current parallel team: the rows block_first ..
 * block_last of dimension 0 of the grid n[0] x .. x n[d-1] that it owns in a
 * blockwise adjoint (the team's min(n[0], team size) threads share the rows
 * in consecutive blocks), and the inclusive key ranges keys_a and keys_b
 * (the wrapped rows at the grid's end) of the nodes whose windows of 2m+2
 * rows reach it.  -1 marks what a thread does not have. */
void kivf_adjoint_B_omp_blockwise_init(int64_t *block_first, int64_t *block_last,
                                       int64_t *keys_a_first, int64_t *keys_a_last,
                                       int64_t *keys_b_first, int64_t *keys_b_last,
                                       int64_t d, const int64_t *n, int64_t m);

/* ===========================================================================
 * Special functions and machine parameters
 * ======================================================================== */

typedef enum {
    fp_epsilon = 0,             /* 2^-52 */
    fp_safe_min = 1,            /* 2^-1022 */
    fp_base = 2,                /* 2 */
    fp_precision = 3,           /* 2^-51 */
    fp_mantissa_digits = 4,     /* 53 */
    fp_rounding = 5,            /* 0 */
    fp_min_exponent = 6,        /* -1021 */
    fp_underflow_threshold = 7, /* 2^-1022 */
    fp_max_exponent = 8,        /* 1024 */
    fp_overflow_threshold = 9   /* (1 - 2^-52) 2^1024 */
} float_property_kind;

/* The cardinal B-spline of order k (degree k-1) with knots 0, 1, .., k, whose
 * integer translates sum to 1; 0 outside (0, k). */
double kivf_bsplines(int64_t k, double x);
/* sin(x)/x, 1 at 0, accurate near 0. */
double kivf_sinc(double x);
/* Gamma(z + eps) / Gamma(z + 1). */
double kivf_lambda(double z, double eps);
/* sqrt(Gamma(mu + nu + 1) / (Gamma(mu + 1) * Gamma(nu + 1))); 1 when mu or nu
 * is 0. */
double kivf_lambda2(double mu, double nu);
/* The double-precision parameter of the given kind (values above); any other
 * kind is a programming error and aborts through kivf_assertion_failed. */
double kivf_float_property(float_property_kind kind);
/* x[0] * .. * x[n-1]; 1 for n < 1. */
double kivf_prod_real(const double *x, int64_t n);

/* ===========================================================================
 * Vector kernels and fftshift
 *
 * Loops over vectors of length n on the calling thread (nothing happens, or 0
 * is returned, for n < 1).  _complex twins work on kivf_complex vectors, _double
 * twins on doubles; scalars a, b and weights w, w2 are real and scale real and
 * imaginary parts alike.  Nothing is conjugated.
 * ======================================================================== */

/* Sums of squares: sum |x_k|^2, weighted by w_k, w2_k^2 or both. */
double kivf_dot_complex(const kivf_complex *x, int64_t n);
double kivf_dot_double(const double *x, int64_t n);
double kivf_dot_w_complex(const kivf_complex *x, const double *w, int64_t n);
double kivf_dot_w_double(const double *x, const double *w, int64_t n);
double kivf_dot_w_w2_complex(const kivf_complex *x, const double *w, const double *w2, int64_t n);
double kivf_dot_w2_complex(const kivf_complex *x, const double *w2, int64_t n);

/* Copies into x: x = y, x = a y, x = w y (elementwise). */
void kivf_cp_complex(kivf_complex *x, const kivf_complex *y, int64_t n);
void kivf_cp_double(double *x, const double *y, int64_t n);
void kivf_cp_a_complex(kivf_complex *x, const kivf_complex *y, int64_t n, double a);
void kivf_cp_a_double(double *x, const double *y, int64_t n, double a);
void kivf_cp_w_complex(kivf_complex *x, const double *w, const kivf_complex *y, int64_t n);
void kivf_cp_w_double(double *x, const double *w, const double *y, int64_t n);
/* Updates of x: axpy x = a x + y; xpay x = x + a y; axpby x = a x + b y;
 * xpawy x = x + a w y; axpwy x = a x + w y (w elementwise). */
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

/* In place on the row-major array N[0] x .. x N[d-1]: in every dimension of
 * even length the halves change places (the zero frequency moves between the
 * first and the middle position; applying it twice restores the array).  In
 * a dimension of odd length the first N/2 indices change places with the next
 * N/2 and the last stays.  Dimensions of length < 2 are left alone. */
void kivf_fftshift_complex(kivf_complex *x, int64_t d, const int64_t *N);
void kivf_fftshift_complex_int(kivf_complex *x, int d, const int *N);

/* ===========================================================================
 * Damping factors, error norms, random vectors, printing
 * ======================================================================== */

/* Damping factors for the coefficient k of an inversion, each the sum of a
 * smoothing kernel's Fourier coefficients at k and k+1: the Fejer kernel
 * (2/N^2)(1 - |2k+1|/N), the Jackson kernels of order 2 and 4 for degree N,
 * Sobolev S(k) + S(k+1) with S(0) = 1, S(j) = |j|^(-2 mu), and the multiquadric
 * (c^2 + k^2)^(-mu) + (c^2 + (k+1)^2)^(-mu). */
double kivf_modified_fejer(int64_t N, int64_t k);
double kivf_modified_jackson2(int64_t N, int64_t k);
double kivf_modified_jackson4(int64_t N, int64_t k);
double kivf_modified_sobolev(double mu, int64_t k);
double kivf_modified_multiquadric(double mu, double c, int64_t k);

/* Relative errors of y against x: max|x-y| / max|x| (l_infty), max|x-y| /
 * sum|z_k| over nz entries z (l_infty_1), ||x-y||_2 / ||x||_2 (l_2).  A null
 * y counts as the zero vector.  NaN for n < 1 (l_infty, l_2). */
double kivf_error_l_infty_complex(const kivf_complex *x, const kivf_complex *y, int64_t n);
double kivf_error_l_infty_double(const double *x, const double *y, int64_t n);
double kivf_error_l_infty_1_complex(const kivf_complex *x, const kivf_complex *y, int64_t n,
                                    const kivf_complex *z, int64_t nz);
double kivf_error_l_infty_1_double(const double *x, const double *y, int64_t n, const double *z,
                                   int64_t nz);
double kivf_error_l_2_complex(const kivf_complex *x, const kivf_complex *y, int64_t n);
double kivf_error_l_2_double(const double *x, const double *y, int64_t n);

/* Random numbers from the C library's drand48 generator (one process-wide
 * state; seed it with kivf_srand48): uniform in [0, 1); x_k with real and
 * imaginary part in [0, 1); x_k in [-0.5, 0.5); x_k in [a, b). */
double kivf_drand48(void);
void kivf_srand48(int64_t seed);
void kivf_vrand_unit_complex(kivf_complex *x, int64_t n);
void kivf_vrand_shifted_unit_double(double *x, int64_t n);
void kivf_vrand_real(double *x, int64_t n, double a, double b);

/* Debug printing to standard output: with a text, a header with the text and
 * the address, then 8 real (4 complex) values a line with their index;
 * without one, one value a line.  A null vector (of n > 0 values, for the
 * complex twin) prints "null pointer" and ends the process with exit(-1). */
void kivf_vpr_double(const double *x, int64_t n, const char *text);
void kivf_vpr_complex(const kivf_complex *x, int64_t n, const char *text);

/* ===========================================================================
 * Cosine and sine transforms
 *
 * Real coefficients and samples at nodes x_j in [0, 0.5)^d:
 *   kivc (cosine):  f[j] = sum over k of f_hat[k] * prod_t cos(2 pi k_t x_jt),
 *                   k_t = 0 .. N[t]-1, N_total = N[0]*..*N[d-1];
 *   kivs (sine):    f[j] = sum over k of f_hat[k] * prod_t sin(2 pi (k_t+1) x_jt),
 *                   k_t = 0 .. N[t]-2 (index k_t is frequency k_t+1),
 *                   N_total = (N[0]-1)*..*(N[d-1]-1);
 * and the adjoints f_hat[k] = sum over j of f[j] times the same product.
 * f_hat is row-major over k.  The grid of n[t] points per dimension holds
 * one period of the even extension (period 2(n[t]-1), DCT-I) or the odd one
 * (period 2(n[t]+1), DST-I); the oversampling factor is (n[t]-1)/N[t] or
 * (n[t]+1)/N[t].  The flag word is the core's.  The fast operations and the
 * precomputations run their loops on the calling thread's OpenMP team, as
 * the core's do; the exact sums run on the calling thread.  With
 * SORT_NODE_INDICES the plan keeps node_indices, the nodes in the order of
 * their window starts: the precomputation of a node table sorts them, and
 * every fast operation of a strategy without one (PRE_LIN_PSI,
 * FG_PSI_ON_THE_FLY, none) sorts them again.  The adjoint's window step is
 * always blockwise (ADJOINT_OMP_BLOCKWISE changes nothing beyond setting
 * SORT_NODE_INDICES): each thread adds into its own rows of the grid, so the
 * result is the same on every run with the same thread count; a plan
 * without SORT_NODE_INDICES sorts its nodes for the call when the team has
 * more than one thread.  A plan made without CREATE_FFT_PLANS has no FFTW
 * plan or FFT buffers (init sets fft_plan, fft_buffer_1 and fft_buffer_2 to
 * null): its fast operations compute the exact sums, as the core's do,
 * unless its owner supplies all three.  The fast operations of every
 * strategy but PRE_PSI_TENSOR (whose table holds indices on the stored
 * period) work on an unfolded copy of the grid of about
 * prod_t (n[t] + 2m + 3) doubles: a plan with CREATE_FFT_PLANS keeps it
 * behind the grid in fft_buffer_1, one whose owner supplied the buffers
 * holds it for the call; a PRE_PSI_TENSOR plan has none.  The init of a
 * plan with CREATE_FFT_PLANS requires of the memory check, beside its
 * blocks, what its precomputation and each fast operation allocate for
 * themselves on a team of omp_get_max_threads() of the calling thread (node
 * sorts, the adjoint's node order, subgrids or runs, the grid transform's
 * blocks of lines), so that a plan it admits can be precomputed and used;
 * these are allocated by the calls, not written at init.  A plan of one
 * dimension with CREATE_FFT_PLANS, a grid of 2^16 points and more and
 * FFTW_ESTIMATE keeps, behind its grid in fft_buffer_2, 2(n[0]-1) (cosine)
 * or 2(n[0]+1) (sine) doubles more for its real-to-real transform, which
 * runs on the OpenMP team.  The life cycle
 * and the preconditions are the core's, with the node domain [0, 0.5).  The
 * two records have the same members, those of kivf_plan with real arrays,
 * one FFTW plan and its real-to-real kinds.
 * ======================================================================== */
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
    double *fft_buffer_2;                                                   \
    node_sort_pair *node_indices

typedef struct {
    KIVF_COSINE_SINE_PLAN_MEMBERS;
} kivc_plan;

typedef struct {
    KIVF_COSINE_SINE_PLAN_MEMBERS;
} kivs_plan;

/* Initialisation, as kivf_init_*: defaults m = 8, fftw_flags FFTW_ESTIMATE |
 * FFTW_DESTROY_INPUT, flags PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X |
 * ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS, with OUT_OF_PLACE_FFT for d = 1 and
 * SORT_NODE_INDICES for d >= 2; n[t] = 2*kivf_next_power_of_2(N[t]) + 1 (cosine)
 * or 2*kivf_next_power_of_2(N[t]) - 1 (sine), so that the period of both
 * extensions, 2(n-1) or 2(n+1), is a power of two.  The cosine grid
 * 2*(kivf_next_power_of_2(N[t]) - 1) instead, whose DCT-I period has large
 * prime factors (2 * 773 * 2713 for N = 2^20), measured against this default
 * (bench/transform_bench, row cos'; m = 8, the default flags, FFTW_ESTIMATE,
 * 1 and 8 threads): in 1-d, N = 2^20 at M = 2^20 nodes, a trafo error of
 * 6.2e-11 against 4.9e-14 and 1.9 times the time of trafo and adjoint; in
 * 2-d, 512 x 512 at M = 2^19, 3.7e-14 against 3.6e-15 and 1.1 to 1.3 times
 * the time.  kivc_init_guru and
 * kivs_init_guru take every parameter (N[t] <= n[t]-2 for the cosine plan and
 * N[t] <= n[t] for the sine plan give an oversampling factor above 1).  A
 * PRE_LIN_PSI table gets K = (m+2)*1024 intervals.  Nothing is checked; a
 * dimension without coefficients (N[t] = 0 cosine, N[t] <= 1 sine) makes the
 * sums empty (f = 0).  N_total and n_total beyond 2^63 - 1 are held as
 * INT64_MAX, as the core's, so that a plan asking for arrays of that many
 * values is refused as beyond the available memory. */
void kivc_init_1d(kivc_plan *plan, int N0, int M);
void kivc_init_2d(kivc_plan *plan, int N0, int N1, int M);
void kivc_init_3d(kivc_plan *plan, int N0, int N1, int N2, int M);
void kivc_init(kivc_plan *plan, int d, const int *N, int M);
void kivc_init_guru(kivc_plan *plan, int d, const int *N, int M, const int *n, int m,
                    unsigned flags, unsigned fftw_flags);
/* Validates a filled plan and changes nothing: null when valid, else the
 * first of "Member f not initialized.", "Member x not initialized.",
 * "Member f_hat not initialized.", "ths->x out of range [0.0,0.5)" (NaN
 * included), and per dimension "Oversampling factor too small", "Polynomial
 * degree N is smaller than cut-off m" (N[t]-1 <= m), "Grid size n too small"
 * (n[t] < 2), "Polynomial degree N too small" (N[t] < 0) or "Polynomial degree
 * N is larger than grid size n" (N[t] > n[t]); then "Cut-off m is negative".
 * It reads all of x: call it after filling. */
const char *kivc_check(const kivc_plan *plan);
/* Frees what init allocated and destroys the FFTW plan; the record stays.
 * What it released it sets to null, so a second call does nothing. */
void kivc_finalize(kivc_plan *plan);
/* The window tables, as kivf_precompute_*: each fills only its own
 * strategy's table (nothing on another plan), _one_psi the plan's own.  Run
 * after every change of x (PRE_LIN_PSI once suffices). */
void kivc_precompute_lin_psi(kivc_plan *plan);
void kivc_precompute_fg_psi(kivc_plan *plan);
void kivc_precompute_psi(kivc_plan *plan);
void kivc_precompute_full_psi(kivc_plan *plan);
void kivc_precompute_one_psi(kivc_plan *plan);
/* Exact sums: read x and f_hat (trafo) or f (adjoint), overwrite f or f_hat;
 * no precomputation or FFTW plan needed. */
void kivc_trafo_direct(kivc_plan *plan);
void kivc_adjoint_direct(kivc_plan *plan);
/* Fast sums: read and write as the exact ones, after the precomputation, with
 * grid, grid_hat and the FFT buffers as scratch.  Where a coefficient would
 * have no grid point (N[t] > n[t]; sine: N[t]-1 > n[t]), the cosine grid is
 * too short to fold the window (n[t] < 2), m < 0 or FFTW gave no plan, they
 * compute the exact sums.  A window wider than the grid is folded, not an
 * error. */
void kivc_trafo(kivc_plan *plan);
void kivc_adjoint(kivc_plan *plan);

/* The sine twins: the same contracts for the sine transform.  Their check
 * tests n[t] < 0 for "Grid size n too small", N[t] < 1 for "Polynomial degree
 * N too small" and N[t]-1 > n[t] for "larger than grid size n". */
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

/* ===========================================================================
 * Transform with nonequispaced frequencies
 *
 * Both the nodes and the frequencies are arbitrary: for N_total frequency
 * nodes v_k and M_total space nodes x_j in [-0.5, 0.5)^d and bandwidths N[t],
 *   kivn_trafo:   f[j]     = sum over k of f_hat[k] exp(-2 pi i sum_t x[j*d+t] v[k*d+t] N[t]),
 *   kivn_adjoint: f_hat[k] = sum over j of f[j]     exp(+2 pi i sum_t x[j*d+t] v[k*d+t] N[t]).
 * The fast forms spread f_hat with a Kaiser-Bessel window of cut-off m from
 * the points v_kt N_oversampled[t] onto the coefficient grid of an inner kivf
 * plan (inner_N[t] = N_oversampled[t] + 2m frequencies, made even), run that
 * plan at the nodes x_jt / oversampling_factor[t], and divide by the window's
 * Fourier coefficient at each node; the adjoint runs the same steps
 * backwards.  The error has two terms.  The window's: the error of every
 * value is at most about 4 W times the sum of the input's magnitudes (of
 * |f_hat[k]|, or of |f[j]| for the adjoint), W = sum over t of
 * 1 / kivf_bessel_i0(2 pi m sqrt(1 - 1/sigma_t)), sigma_t =
 * N_oversampled[t] / N[t]: the reciprocal of the window's Fourier
 * coefficient at the edge of the domain, about sqrt(2 pi z) e^(-z) with
 * z = 2 pi m sqrt(1 - 1/sigma) for the smallest sigma.  Nodes x at the
 * corners of the domain reach it (measured up to 4.3 W for N[t] <= 16,
 * any N_oversampled[t] up to 2 N[t] + 2, m <= 12, computed and stored
 * windows, frequency nodes anywhere); nodes spread over the domain see a tenth of
 * W or less.  At d = 1, sigma = 1.5 and m = 6, W is 4e-9 (e^(-z) alone would say
 * 3.5e-10).  Second, the rounding errors of the spread and the inner
 * transform as the deconvolution amplifies them: up to a relative 2^-46 e^G,
 * with G = sum over t of m (b_t - sqrt(b_t^2 - (pi/sigma_t)^2)) and b_t =
 * window_shape[t], reached at nodes near the corners of the domain (nodes
 * spread over it see about a tenth of that; measured for sigma from 1.06
 * to 3, d = 1 .. 3 and m up to 48).  The first term falls with m, the
 * second grows with it, the faster the smaller sigma.  Measured in two
 * dimensions with nodes at the corners: for sigma = 1.5, 4e-12 at m = 8,
 * 1e-5 at m = 24 and 8e-2 at m = 32; for sigma = 2, 2e-14 at m = 8 and
 * 4e-10 at m = 32.  Where 4 W or 2^-46 e^G exceeds 1/2 (in one dimension
 * m = 0, m = 1 below sigma = 1.49, m = 2 below 1.09; G above ln 2^45 =
 * 31.2) the result has no useful digits, and the plug-in refuses such
 * plans; with PRE_LIN_PSI the window term is a few 1e-7.  For large N
 * the rounding of the phases x_jt v_kt N[t] in double adds about
 * 1e-16 N[t] (measured 4e-11 at N = 2^20).  The record begins with the plan header, so the
 * iterative solver drives it.  Its sizes are int, as the init arguments;
 * the inner grid's point count and indices are int64_t.  Operations run in
 * parallel with the calling thread's team and give the same result on every
 * run with the same team.
 * ======================================================================== */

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
    kivf_plan *inner_plan;       /* owned: made by init, released by finalize; its f (M_total
                                  * values), f_hat and FFT buffers are its own; its FFTW plans
                                  * are made by the first fast transform (null until then) */
    unsigned flags;
    int *n;                      /* the same array as N_oversampled */
    double *x;                   /* M_total*d space nodes, x[j*d+t] */
    double *v;                   /* N_total*d frequency nodes, v[k*d+t] */
    double *phi_hut_inv;         /* M_total deconvolution factors, null until made */
    double *psi;                 /* the window table of the one strategy in use */
    int64_t *psi_grid_index;     /* PRE_PSI_TENSOR: inner-grid index of every psi entry */
    int64_t *psi_count;          /* PRE_PSI_TENSOR: (2m+2)^d for every frequency node */
    kivf_complex *inner_f_hat;   /* the inner plan's f_hat: inner_N_total values (null until
                                  * the first fast transform) */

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
 *                    (relative error a few 1e-7; the inner plan then keeps
 *                    kivf_m2K(m)+1 samples per dimension, 1.7e8 from m = 8
 *                    on).  With none, the window is evaluated in every
 *                    call.  When several are set, the first in this order
 *                    counts and the others are ignored.
 *   ALLOC_X, ALLOC_F_HAT, ALLOC_F, ALLOC_V
 *                    init allocates (and zeroes) x, f_hat, f, v; finalize
 *                    frees them.  Without the flag the member is the caller's:
 *                    point it at an array of the documented length (the
 *                    inner plan works on its own scaled copy of x). */

/* Full form: d >= 1 dimensions, the caller's N[t] >= 1 and N_oversampled[t]
 * > N[t] (d values each, copied), cut-off m >= 0 and flags.  Allocates the
 * parameter arrays, what the flags ask for and the inner plan with its
 * coefficient grid (inner_f_hat) and FFT buffers; the inner plan's FFTW
 * plans (FFTW_ESTIMATE) are made by the first fast transform (null until
 * then), and the window tables (zeros until then) are filled by the
 * precomputation before any transform reads them (x, v, f and f_hat start zeroed,
 * phi_hut_inv null).  Nothing is validated (kivn_check does after the nodes
 * are filled) but N and N_oversampled, which must not be null: either is
 * refused through kivf_die ("kivn_init_guru: N is null"). */
void kivn_init_guru(kivn_plan *plan, int d, int N_total, int M_total, const int *N, const int *N_oversampled,
                    int m, unsigned flags);
/* Defaults: m = 8, N_oversampled[t] = ceil(1.5 N[t]) made even, flags
 * PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F | ALLOC_V.
 * The inner plan's FFT length in dimension t is not the full form's
 * ceil(inner_N[t] * oversampling_factor[t]) made even but the smallest even
 * length at least as large whose prime factors are 2, 3, 5 and 7 (2352 in
 * place of 2328 = 24 * 97 at N = 1024, 2361960 in place of 2359320 = 120 *
 * 19661 at N = 2^20): a length with a large prime factor runs its FFT two to
 * four times slower and, in one dimension, on FFTW's threads rather than
 * the library's.  The longer inner grid raises only the inner plan's
 * oversampling, so the error is the same or smaller.  kivn_init_guru and
 * kivn_init_help keep the formula.  A null N is refused through kivf_die
 * ("kivn_init: N is null"). */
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
 * set precomputed to 0: the next transform then runs it).  A transform runs
 * itself every precomputation its flags ask for that has not run since init
 * (or since precomputed was set to 0), so it never reads an unfilled table.
 * The single forms do nothing on a plan whose table belongs to another
 * strategy. */
void kivn_precompute_one_psi(kivn_plan *plan);
void kivn_precompute_psi(kivn_plan *plan);      /* PRE_PSI_PER_DIM */
void kivn_precompute_full_psi(kivn_plan *plan); /* PRE_PSI_TENSOR */
void kivn_precompute_lin_psi(kivn_plan *plan);  /* PRE_LIN_PSI (independent of the nodes) */
void kivn_precompute_phi_hut(kivn_plan *plan);  /* PRE_PHI_HUT_INV: makes or refills phi_hut_inv */

/* Fast sums (above): kivn_trafo reads f_hat, x and v and overwrites f;
 * kivn_adjoint reads f, x and v and overwrites f_hat.  Neither changes its
 * input, x or v (the samples times the deconvolution factors live in the
 * inner plan's own f).  Nodes outside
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
 * the ALLOC_ flags name; the record stays the caller's.  What it released it
 * sets to null, so a second call does nothing. */
void kivn_finalize(kivn_plan *plan);

#ifdef __cplusplus
}
#endif

#endif
