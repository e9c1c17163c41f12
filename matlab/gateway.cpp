// Shared gateway routines.  See gateway.hpp.
#include "gateway.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <omp.h>

#include "core/window_fit.hpp"
#include "kivf.h"

namespace {

// The thread that runs the current command, and whether its identity is known.
pthread_t command_thread;
bool command_thread_known = false;

// Blocks allocated while a journal is open; touched only inside the
// kivf_omp_matlab section.
bool journaling = false;
std::unordered_set<void *> journal_blocks;
int64_t live_block_count = 0;

bool is_real_scalar(const mxArray *p) {
    return mxIsDouble(p) && !mxIsComplex(p) && mxGetM(p) == 1 && mxGetN(p) == 1;
}

// One size argument: the scalar test, then its range test.
struct size_argument {
    const char *scalar_message;
    const char *range_message;
};

enum class parity { even, any };

int read_bandwidth(const mxArray *p, const size_argument &argument, parity rule) {
    const int value = kivf_mex_get_int(p, argument.scalar_message);
    if (value < 0 || (rule == parity::even && value % 2 != 0)) mexErrMsgTxt(argument.range_message);
    return value;
}

int read_node_count(const mxArray *p) {
    const int value = kivf_mex_get_int(p, "Input argument M must be a scalar.");
    if (value < 1) mexErrMsgTxt("Input argument M must be positive.");
    return value;
}

constexpr size_argument bandwidth_N_even = {"Input argument N must be a scalar.",
                                            "Input argument N must be non-negative and multiple of two."};
constexpr size_argument bandwidth_N_any = {"Input argument N must be a scalar.",
                                           "Input argument N must be non-negative."};
constexpr size_argument bandwidths_even[3] = {
    {"Input argument N1 must be a scalar.", "Input argument N1 must be non-negative and even."},
    {"Input argument N2 must be a scalar.", "Input argument N2 must be non-negative and even."},
    {"Input argument N3 must be a scalar.", "Input argument N3 must be non-negative and even."}};
constexpr size_argument bandwidths_any[3] = {
    {"Input argument N1 must be a scalar.", "Input argument N1 must be non-negative."},
    {"Input argument N2 must be a scalar.", "Input argument N2 must be non-negative."},
    {"Input argument N3 must be a scalar.", "Input argument N3 must be non-negative."}};

// Bandwidths at positions 1 .. count, then M; each value is stored before the
// next one is read.
void read_sizes(const mxArray *prhs[], const size_argument *arguments, int count, parity rule,
                int *const *bandwidths, int *M) {
    for (int t = 0; t < count; ++t) *bandwidths[t] = read_bandwidth(prhs[1 + t], arguments[t], rule);
    *M = read_node_count(prhs[1 + count]);
}

// An allocation failure may be raised only where the host's error (a C++
// exception) can unwind to the gateway: on the command's thread and outside
// every parallel region.  Raising from a worker thread, or across the end of a
// parallel region, would terminate the host.  The library makes its blocks on
// the calling thread before its parallel regions, so the other branch is a last
// resort that ends the process with a message instead of handing the library
// a null pointer.
[[noreturn]] void report_allocation_failure() {
    if (command_thread_known && pthread_equal(pthread_self(), command_thread) && omp_get_level() == 0)
        mexErrMsgTxt("Not enough memory.");
    std::fputs("Not enough memory (allocation inside a parallel region); aborting.\n", stderr);
    std::abort();
}

// The scalar of p truncated toward zero and saturated at the limits of
// Integer.  NaN is refused: read as 0, it would select plan 0 or pass as a
// size.
template <class Integer>
Integer read_saturated(const mxArray *p, const char *message) {
    if (!is_real_scalar(p)) mexErrMsgTxt(message);
    const double value = mxGetScalar(p);
    if (std::isnan(value)) mexErrMsgTxt(message);
    constexpr double lowest = static_cast<double>(std::numeric_limits<Integer>::min());
    constexpr double highest = static_cast<double>(std::numeric_limits<Integer>::max());
    if (value <= lowest) return std::numeric_limits<Integer>::min();
    if (value >= highest) return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(value);
}

} // namespace

extern "C" {

int kivf_mex_get_int(const mxArray *p, const char *message) { return read_saturated<int>(p, message); }

double kivf_mex_get_double(const mxArray *p, const char *message) {
    if (!is_real_scalar(p)) mexErrMsgTxt(message);
    return mxGetScalar(p);
}

void kivf_mex_get_nm(const mxArray *prhs[], int *N, int *M) {
    int *const bandwidths[1] = {N};
    read_sizes(prhs, &bandwidth_N_even, 1, parity::even, bandwidths, M);
}

void kivf_mex_get_nm_odd(const mxArray *prhs[], int *N, int *M) {
    int *const bandwidths[1] = {N};
    read_sizes(prhs, &bandwidth_N_any, 1, parity::any, bandwidths, M);
}

void kivf_mex_get_n1n2m(const mxArray *prhs[], int *N1, int *N2, int *M) {
    int *const bandwidths[2] = {N1, N2};
    read_sizes(prhs, bandwidths_even, 2, parity::even, bandwidths, M);
}

void kivf_mex_get_n1n2m_odd(const mxArray *prhs[], int *N1, int *N2, int *M) {
    int *const bandwidths[2] = {N1, N2};
    read_sizes(prhs, bandwidths_any, 2, parity::any, bandwidths, M);
}

void kivf_mex_get_n1n2n3m(const mxArray *prhs[], int *N1, int *N2, int *N3, int *M) {
    int *const bandwidths[3] = {N1, N2, N3};
    read_sizes(prhs, bandwidths_even, 3, parity::even, bandwidths, M);
}

void kivf_mex_get_n1n2n3m_odd(const mxArray *prhs[], int *N1, int *N2, int *N3, int *M) {
    int *const bandwidths[3] = {N1, N2, N3};
    read_sizes(prhs, bandwidths_any, 3, parity::any, bandwidths, M);
}

void kivf_mex_check_nargs(int nrhs, int expected, const char *message) {
    if (nrhs != expected) mexErrMsgTxt(message);
}

int kivf_mex_set_num_threads_check(int nrhs, const mxArray *prhs[], void *const *plans,
                                   int plans_num_allocated) {
    kivf_mex_check_nargs(nrhs, 2, "Wrong number of arguments for set_num_threads.");
    const int n = kivf_mex_get_int(prhs[1], "Input argument nthreads must be a scalar.");
    if (n < 1) mexErrMsgTxt("Number of threads must be at least 1.");
    // The OpenMP runtime reserves a stack for every thread it starts: a count
    // in the millions exhausts memory and ends the host.
    if (n > kivf::mex::thread_count_limit) mexErrMsgTxt("Number of threads must be at most 4096.");
    if (n != 1 && !kivf_has_threads_enabled()) mexErrMsgTxt("Threads are not enabled.");
    if (n != static_cast<int>(kivf_get_num_threads())) {
        for (int slot = 0; slot < plans_num_allocated; ++slot) {
            if (plans[slot]) {
                mexWarnMsgIdAndTxt("kivf:set_num_threads:plansAllocated", "%s",
                                   "At least one plan is allocated. New number of threads may not affect "
                                   "the FFT step of any allocated plans.");
                break;
            }
        }
    }
    return n;
}

void *kivf_mex_malloc(size_t n) {
    void *block = nullptr;
#pragma omp critical(kivf_omp_matlab)
    {
        // The host's allocator raises its own error (an exception) on failure;
        // it must not leave the critical section, so it is caught here and
        // reported once the section is left.
        try {
            block = mxMalloc(n > 0 ? n : 1);
            if (block) {
                mexMakeMemoryPersistent(block);
                if (journaling) journal_blocks.insert(block);
                ++live_block_count;
            }
        } catch (...) {
            if (block) mxFree(block);
            block = nullptr;
        }
    }
    if (!block) report_allocation_failure();
    return block;
}

void kivf_mex_free(void *p) {
    if (!p) return;
#pragma omp critical(kivf_omp_matlab)
    {
        try {
            if (journaling) journal_blocks.erase(p);
            mxFree(p);
            --live_block_count;
        } catch (...) {
            // Nothing can be done about a failing release; it must not end the
            // process from inside the critical section.
        }
    }
}

void kivf_mex_install_mem_hooks(void) {
    kivf_malloc_hook = kivf_mex_malloc;
    kivf_free_hook = kivf_mex_free;
}

void kivf_mex_lock_openmp_runtime(void) {
    if (!mexIsLocked()) mexLock();
}

} // extern "C"

namespace kivf::mex {

bool is_full_double(const mxArray *p) { return mxIsDouble(p) && !mxIsSparse(p); }

uint32_t get_flag_word(const mxArray *p, const char *message) { return read_saturated<uint32_t>(p, message); }

bool copied_whole(const mxArray *p, const char *copy) { return std::strlen(copy) == mxGetNumberOfElements(p); }

double deconvolution_growth(double sigma, double highest, int m) {
    constexpr double pi = 3.14159265358979323846;
    const double shape = pi * (2.0 - 1.0 / sigma);
    // The window's largest value sinh(b m)/(pi m) and its coefficient
    // I0(b m) overflow beyond b m = 709.
    if (!(sigma > 1.0) || !(shape * m < 700.0) || !(highest < shape)) return INFINITY;
    // ln(I0(m b) / I0(m s)), s = sqrt(b^2 - w^2), by its leading term: the
    // rest, -ln(b/s)/2, is small beside it wherever the limit matters.
    return m * (shape - std::sqrt(shape * shape - highest * highest));
}

void window_effect::add(double sigma, double highest, int m) {
    constexpr double pi = 3.14159265358979323846;
    ++dimensions_;
    growth_ += deconvolution_growth(sigma, highest, m);
    // ln I0(m b); beyond 700 I0 itself overflows, and its leading terms are
    // far past the limit there.
    const double x = std::fabs(m * pi * (2.0 - 1.0 / sigma));
    scale_ += x < 700.0 ? std::log(kivf_bessel_i0(x)) : x - 0.5 * std::log(2 * pi * x);
}

bool window_effect::usable(int64_t nodes, int extra_bits) const {
    constexpr double ln2 = 0.69314718055994531;
    const double range = scale_ + dimensions_ * ln2 + std::log(static_cast<double>(std::max<int64_t>(nodes, 1)));
    return growth_ <= deconvolution_growth_limit - extra_bits * ln2 && range <= 958 * ln2;
}

int64_t live_blocks() {
    int64_t count = 0;
#pragma omp critical(kivf_omp_matlab)
    count = live_block_count;
    return count;
}

void keep_shared_tables() { kivf::detail::keep_window_fits_under(kivf_mex_free); }

void release_shared_tables() { kivf::detail::drop_window_fits_under(kivf_mex_free); }

void enter_command() {
    command_thread = pthread_self();
    command_thread_known = true;
}

allocation_journal::allocation_journal() {
#pragma omp critical(kivf_omp_matlab)
    {
        journal_blocks.clear();
        journaling = true;
    }
}

allocation_journal::~allocation_journal() {
    if (!active_) return;
    std::unordered_set<void *> leftovers;
#pragma omp critical(kivf_omp_matlab)
    {
        journaling = false;
        leftovers.swap(journal_blocks);
    }
    for (void *block : leftovers)
        if (!kivf::detail::holds_shared_window_fit(block)) kivf_mex_free(block);
}

void allocation_journal::commit() {
    if (!active_) return;
#pragma omp critical(kivf_omp_matlab)
    {
        journaling = false;
        journal_blocks.clear();
    }
    active_ = false;
}

} // namespace kivf::mex
