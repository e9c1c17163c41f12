// Routines shared by every Octave/MATLAB plug-in gateway: argument readers,
// the argument-count and thread-count checks, the allocation hooks that make
// the library allocate host memory, and the lock that keeps a plug-in (and the
// OpenMP runtime it carries) loaded.
//
// Every routine reports bad input through mexErrMsgTxt, which does not return:
// the host unwinds the running command.  None of them may be called from a
// worker thread, except the two hooks.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mex.h>

extern "C" {

// A real 1-by-1 double, truncated toward zero to 32 bits and saturated at the
// limits (3.9 reads as 3, -0.9 as 0, 1e10 as 2147483647).  Other classes and
// shapes, and NaN, raise `message`.
int kivf_mex_get_int(const mxArray *p, const char *message);
// A real 1-by-1 double, unchanged.
double kivf_mex_get_double(const mxArray *p, const char *message);

// Size arguments of the transform init commands: bandwidths at positions 1 ..
// d of prhs, then the node count M.  The plain forms require even bandwidths,
// the _odd forms only non-negative ones; M must be positive.
void kivf_mex_get_nm(const mxArray *prhs[], int *N, int *M);
void kivf_mex_get_nm_odd(const mxArray *prhs[], int *N, int *M);
void kivf_mex_get_n1n2m(const mxArray *prhs[], int *N1, int *N2, int *M);
void kivf_mex_get_n1n2m_odd(const mxArray *prhs[], int *N1, int *N2, int *M);
void kivf_mex_get_n1n2n3m(const mxArray *prhs[], int *N1, int *N2, int *N3, int *M);
void kivf_mex_get_n1n2n3m_odd(const mxArray *prhs[], int *N1, int *N2, int *N3, int *M);

// Raises `message` unless nrhs == expected.
void kivf_mex_check_nargs(int nrhs, int expected, const char *message);

// The argument of a "set_num_threads" command, validated (1 .. 4096); warns
// when a plan is live and the count changes.  Changes no setting.
int kivf_mex_set_num_threads_check(int nrhs, const mxArray *prhs[], void *const *plans,
                                   int plans_num_allocated);

// Allocation hooks: host memory that survives the command, never null.
void *kivf_mex_malloc(size_t n);
void kivf_mex_free(void *p);
void kivf_mex_install_mem_hooks(void);

void kivf_mex_lock_openmp_runtime(void);

} // extern "C"

namespace kivf::mex {

// True for a full (not sparse) double array.  Sparse arrays also pass
// mxIsDouble, but mxGetPr then holds only their non-zeros.
bool is_full_double(const mxArray *p);

// The largest thread count that "set_num_threads" accepts (its message
// names the number).
inline constexpr int thread_count_limit = 4096;

// A flag word: a real 1-by-1 double converted as kivf_mex_get_int converts,
// to 0 .. 2^32-1 (negative values give 0).  Other classes and shapes, and NaN,
// raise `message`.
uint32_t get_flag_word(const mxArray *p, const char *message);

// Whether `copy`, which mxGetString made of the character array p, holds
// all of it: a NUL inside p ends the copy early and leaves only a prefix.
bool copied_whole(const mxArray *p, const char *copy);

// How far the deconvolution of a transform amplifies the rounding errors of
// its FFT, as a natural logarithm, in one dimension: the window of cut-off m
// on a grid oversampled by sigma, divided out at the highest frequency, whose
// angle per grid step is `highest` (2 pi k / period).  Infinite where the
// window's values overflow or sigma <= 1 (the window's coefficients then
// vanish or change sign within the band).
double deconvolution_growth(double sigma, double highest, int m);

// Growth beyond 2^52 (summed over the dimensions) lifts the FFT's rounding
// errors, 2^-53 of the largest value, above the results themselves: such
// plans give garbage (relative errors from 1 to 1e36 and NaN were measured)
// and are refused.
inline constexpr double deconvolution_growth_limit = 36.04; // ln 2^52

// What the window of cut-off m does to the values of a transform, summed over
// its dimensions, and whether the transform can still give a useful result.
//
// Besides amplifying the FFT's rounding errors (the growth above), the window
// scales the data: in one dimension its values at a node's grid points add up
// to about I0(m b), and the deconvolution divides by up to I0(m b), the
// coefficient at frequency 0.  Over d dimensions these scales multiply, so a
// cut-off that is harmless in one dimension can take a three- or
// four-dimensional transform out of the double range: the trafo's scaled
// coefficients underflow (relative errors near 1), the adjoint's sums
// overflow (NaN everywhere).  The trafo divides by up to 2^d prod I0(m b_t)
// (the real transforms halve per dimension); the adjoint adds up to M nodes'
// samples times prod I0(m b_t) before an FFT that weighs up to 2^d.  Both
// stay within the normal doubles for data of magnitude between 2^-64 and 2^64
// when 2^d M prod I0(m b_t) <= 2^958, which is what `usable` requires.  A
// transform whose rounding errors before the deconvolution exceed the FFT's,
// 2^-53 of the largest value, by 2^extra_bits has a growth limit lower by that
// much.
class window_effect {
public:
    // One more dimension: oversampling factor sigma, and the angle per grid
    // step of its highest frequency (as for deconvolution_growth).
    void add(double sigma, double highest, int m);
    bool usable(int64_t nodes, int extra_bits = 0) const;

private:
    int dimensions_ = 0;
    double growth_ = 0; // natural logarithms
    double scale_ = 0;
};

// Blocks handed out by kivf_mex_malloc and not yet released: lets tests see
// that a failed command left nothing behind.
int64_t live_blocks();

// Marks the thread that runs the current command: only there, and outside
// any parallel region, may an allocation failure be raised.
void enter_command();

// The library's tables shared by plans (the window fits), made from the
// plug-in's blocks: kept for later plans while the plug-in is loaded
// (start-up), and released by the exit clean-up once every plan is gone,
// since the blocks would outlive the code that can release them.
void keep_shared_tables();
void release_shared_tables();

// Records every block that the library allocates while it lives.  Unless
// committed, the destructor releases the blocks still live, so that a command
// that fails half-way through building a plan part leaks nothing; commit once
// the blocks belong to a plan.  A shared table made meanwhile is not the
// plan's: it stays, as other plans may hold it.  Journals do not nest.
class allocation_journal {
public:
    allocation_journal();
    ~allocation_journal();
    allocation_journal(const allocation_journal &) = delete;
    allocation_journal &operator=(const allocation_journal &) = delete;

    void commit();

private:
    bool active_ = true;
};

} // namespace kivf::mex
