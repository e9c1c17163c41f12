// Allocation with replaceable hooks, fatal errors, thread control, queries,
// clocks and small integer functions.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>

#include <fftw3.h>
#include <omp.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "kivf.h"
#include "memory.hpp"

// Window tables, grids and node arrays are read in the order of the sorted
// nodes, that is at random over hundreds of megabytes: with 4 KiB pages
// nearly every node costs a page walk.  Large blocks therefore ask for huge
// pages (where the system grants them only on request).
//
// The advice stays with the addresses, not with the block: once malloc has
// raised its mapping threshold (it does after the first large release),
// blocks of a few megabytes come from the heap, and after their release the
// heap's small blocks land in the advised range, where the first write to
// each 2 MiB costs the zeroing of a whole huge page (a small plan's set-up
// then took twice as long).  So the release of an advised block withdraws
// the advice: the library notes every advised block (no allocation: a
// fixed table, and blocks beyond it get no advice).  Blocks of 32 MiB and
// more are not noted: glibc's malloc maps each of them on its own (its
// threshold for that never rises above 32 MiB on 64 bits), and its release
// unmaps them with their advice; a system call more would only slow down
// the release of every large grid.
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
namespace {

struct advised_block {
    void *block;
    uintptr_t begin, end;
};
constexpr int advised_slots = 256;
advised_block advised[advised_slots]; // [0, advised_used) in use
int advised_used = 0;
std::atomic<int> advised_count{0}; // advised_used, read without the lock
std::mutex advised_lock;

void prefer_huge_pages(void *p, size_t n) {
    constexpr uintptr_t huge = uintptr_t{1} << 21;
    if (n < 2 * huge) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(huge - 1);
    if (end <= begin) return;
    constexpr size_t own_mapping = size_t{32} << 20;
    if (n >= own_mapping) {
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
        return;
    }
    const std::lock_guard<std::mutex> hold(advised_lock);
    if (advised_used == advised_slots) return;
    if (madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE) != 0) return;
    advised[advised_used++] = {p, begin, end};
    advised_count.store(advised_used, std::memory_order_relaxed);
}

void withdraw_huge_page_advice(void *p) {
    if (advised_count.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard<std::mutex> hold(advised_lock);
    for (int i = 0; i < advised_used; ++i) {
        if (advised[i].block != p) continue;
        madvise(reinterpret_cast<void *>(advised[i].begin), advised[i].end - advised[i].begin, MADV_NOHUGEPAGE);
        advised[i] = advised[--advised_used];
        advised_count.store(advised_used, std::memory_order_relaxed);
        return;
    }
}

} // namespace
#else
static void prefer_huge_pages(void *, size_t) {}
static void withdraw_huge_page_advice(void *) {}
#endif

extern "C" {

void *(*kivf_malloc_hook)(size_t n) = nullptr;
void (*kivf_free_hook)(void *p) = nullptr;
void (*kivf_die_hook)(const char *message) = nullptr;

const double KSQRTPII = 0.56418958354775628694807945156;

void *kivf_malloc(size_t n) {
    // Refused before any page is granted: the kernel would grant it and kill
    // the process once the pages are written.
    if (kivf::detail::exceeds_available_memory(n)) kivf::detail::refuse_allocation();
    if (kivf_malloc_hook) {
        // A hook must report its own failures; one that returns null anyway
        // takes the library's failure path instead of handing out null.
        void *p = kivf_malloc_hook(n);
        if (!p) kivf_die("kivf_malloc: out of memory\n");
        return p;
    }
    void *p = fftw_malloc(n > 0 ? n : 1);
    if (!p) kivf_die("kivf_malloc: out of memory\n");
    prefer_huge_pages(p, n);
    return p;
}

void kivf_free(void *p) {
    if (!p) return;
    if (kivf_free_hook) {
        kivf_free_hook(p);
        return;
    }
    withdraw_huge_page_advice(p);
    fftw_free(p);
}

void kivf_die(const char *message) {
    if (kivf_die_hook) kivf_die_hook(message);
    std::exit(EXIT_FAILURE);
}

void kivf_assertion_failed(const char *expression, int line, const char *path) {
    std::fflush(stdout);
    std::fprintf(stderr, "kivf: %s:%d: assertion failed: %s\n", path, line, expression);
    std::abort();
}

int64_t kivf_get_num_threads(void) {
    // Outside any parallel region, with a fixed team size, the team a region
    // would get is the calling thread's setting: asked without waking a team,
    // which costs more than the small plans whose FFTW planning asks.
    if (!omp_in_parallel() && !omp_get_dynamic()) return std::min(omp_get_max_threads(), omp_get_thread_limit());
    int64_t team = 0;
#pragma omp parallel default(none) shared(team)
    {
        if (omp_get_thread_num() == 0) team = omp_get_num_threads();
    }
    return team;
}

void kivf_set_num_threads(int n) { omp_set_num_threads(n); }

int kivf_has_threads_enabled(void) { return 1; }

void kivf_get_version(int *major, int *minor, int *patch) {
    *major = KIVF_VERSION_MAJOR;
    *minor = KIVF_VERSION_MINOR;
    *patch = KIVF_VERSION_PATCH;
}

const char *kivf_get_window_name(void) { return "kaiserbessel"; }

int64_t kivf_get_default_window_cut_off(void) { return 8; }

double kivf_elapsed_seconds(uint64_t t1, uint64_t t0) {
    // 24120185 ticks per second.
    return (static_cast<double>(t1) - static_cast<double>(t0)) * 4.14590518273388e-08;
}

double kivf_clock_gettime_seconds(void) {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

} // extern "C"

namespace {

// Sets every bit below the highest set bit.
uint64_t smear_right(uint64_t v) {
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    v |= v >> 32;
    return v;
}

constexpr uint64_t debruijn_multiplier = 0x03F6EAF2CD271461ULL;

// Entry ((2^(k+1) - 1) * multiplier) >> 58 holds k: a smeared value names its
// highest bit through one multiplication and one lookup.
struct debruijn_table {
    int64_t entry[64];
    constexpr debruijn_table() : entry() {
        for (int k = 0; k < 64; ++k) {
            const uint64_t smeared = k == 63 ? ~0ULL : (uint64_t{1} << (k + 1)) - 1;
            entry[(smeared * debruijn_multiplier) >> 58] = k;
        }
    }
};
constexpr debruijn_table debruijn;

template <class Int>
void next_power_of_2_exp(Int N, Int *N2, Int *t) {
    // A negative N never halves to 1, and above the largest power of two of
    // Int the result would not fit: both give -1.
    constexpr Int largest = Int{1} << (std::numeric_limits<Int>::digits - 1);
    if (N < 0 || N > largest) {
        *N2 = -1;
        *t = -1;
        return;
    }
    if (N == 0 || N == 1) {
        *N2 = 1;
        *t = 0;
        return;
    }
    Int halvings = 0;
    bool some_odd = false;
    while (N != 1) {
        if (N % 2 != 0) some_odd = true;
        N /= 2;
        ++halvings;
    }
    if (some_odd) ++halvings;
    *N2 = Int{1} << halvings;
    *t = halvings;
}

} // namespace

extern "C" {

int64_t kivf_next_power_of_2(int64_t N) {
    if (N < 0 || N > (int64_t{1} << 62)) return -1; // no int64_t holds the power of two above 2^62
    if (N == 0) return 1;
    if (N == 1) return 2;
    return static_cast<int64_t>(smear_right(static_cast<uint64_t>(N - 1)) + 1);
}

void kivf_next_power_of_2_exp(int64_t N, int64_t *N2, int64_t *t) { next_power_of_2_exp(N, N2, t); }

void kivf_next_power_of_2_exp_int(int N, int *N2, int *t) { next_power_of_2_exp(N, N2, t); }

// 2^n is an int only for n = 0 .. 30; any other shift is undefined.
int kivf_exp2i(int n) { return n >= 0 && n <= 30 ? 1 << n : 0; }

int64_t kivf_log2i(int64_t m) {
    if (m <= 0) return -1;
    return debruijn.entry[(smear_right(static_cast<uint64_t>(m)) * debruijn_multiplier) >> 58];
}

} // extern "C"
