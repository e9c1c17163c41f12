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

// Large blocks (grids, coefficient arrays, window tables) are mapped on
// their own, outside the heap.  In the heap they fragmented it: a plan's
// megabytes of grid lay between the small blocks of FFTW's planner, every
// release of one made malloc consolidate its free lists, and once malloc had
// raised its mapping threshold (it does after the first large release) the
// heap grew and shrank with every batch of plans, its fresh pages faulting
// in again.  A mapping of its own costs one system call to make and one to
// release, returns its pages to the system at once (the resident size is
// back where it was once a plan is finalised), and leaves the heap to the
// small blocks.  Under AddressSanitizer every block comes from the heap,
// where the sanitizer guards its ends.
//
// Window tables, grids and node arrays are read in the order of the sorted
// nodes, that is at random over hundreds of megabytes: with 4 KiB pages
// nearly every node costs a page walk.  Mappings of several huge pages
// therefore start on a huge-page boundary and ask for huge pages (where the
// system grants them only on request); the advice goes with the mapping.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVF_HEAP_ONLY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIVF_HEAP_ONLY 1
#endif

#if defined(__linux__) && !defined(KIVF_HEAP_ONLY)
namespace {

constexpr uintptr_t huge_page = uintptr_t{1} << 21;
// Every mapping starts on a page boundary: blocks that do not are the heap's.
constexpr uintptr_t page_mask = 4095;

struct own_mapping {
    uintptr_t block; // 0: empty slot
    uintptr_t base;
    size_t length;
};

// The live mappings by block address: open addressing with linear probing,
// at most half full, its slots in a mapping of their own (the table must not
// allocate through the allocator it serves).
struct mapping_table {
    own_mapping *slots = nullptr;
    size_t capacity = 0; // a power of two, or 0
    size_t used = 0;

    size_t home(uintptr_t block) const {
        return static_cast<size_t>(((block >> 12) * 0x9E3779B97F4A7C15ULL) >> 32) & (capacity - 1);
    }

    bool grow() {
        const size_t wanted = capacity ? 2 * capacity : 512;
        void *fresh = mmap(nullptr, wanted * sizeof(own_mapping), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        if (fresh == MAP_FAILED) return false;
        own_mapping *old = slots;
        const size_t old_capacity = capacity;
        slots = static_cast<own_mapping *>(fresh); // zero pages: every slot empty
        capacity = wanted;
        used = 0;
        for (size_t i = 0; i < old_capacity; ++i)
            if (old[i].block) insert(old[i]);
        if (old) munmap(old, old_capacity * sizeof(own_mapping));
        return true;
    }

    bool insert(const own_mapping &entry) {
        if (2 * (used + 1) > capacity && !grow()) return false;
        size_t i = home(entry.block);
        while (slots[i].block) i = (i + 1) & (capacity - 1);
        slots[i] = entry;
        ++used;
        return true;
    }

    // Takes the entry of `block` out of the table; false when it has none.
    bool remove(uintptr_t block, own_mapping &entry) {
        if (used == 0) return false;
        size_t i = home(block);
        while (slots[i].block != block) {
            if (!slots[i].block) return false;
            i = (i + 1) & (capacity - 1);
        }
        entry = slots[i];
        // Entries after the hole that could not sit at their home because of
        // it move into it, so that no probe stops short of its entry.
        for (size_t j = (i + 1) & (capacity - 1); slots[j].block; j = (j + 1) & (capacity - 1)) {
            const size_t k = home(slots[j].block);
            const bool between = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (between) continue;
            slots[i] = slots[j];
            i = j;
        }
        slots[i].block = 0;
        --used;
        return true;
    }
};

mapping_table mappings;
std::atomic<size_t> mapping_count{0}; // mappings.used, read without the lock
std::mutex mapping_lock;

// A block of n bytes in a mapping of its own, or null when none can be made
// (the heap then serves the request).
void *map_own_block(size_t n) {
    const bool huge = n >= 2 * huge_page;
    const size_t length = huge ? n + huge_page : n;
    void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    uintptr_t block = reinterpret_cast<uintptr_t>(base);
    if (huge) {
        block = (block + huge_page - 1) & ~(huge_page - 1);
        madvise(reinterpret_cast<void *>(block), n & ~(huge_page - 1), MADV_HUGEPAGE);
    }
    bool noted = false;
    {
        const std::lock_guard<std::mutex> hold(mapping_lock);
        noted = mappings.insert({block, reinterpret_cast<uintptr_t>(base), length});
        if (noted) mapping_count.store(mappings.used, std::memory_order_relaxed);
    }
    if (!noted) {
        munmap(base, length);
        return nullptr;
    }
    return reinterpret_cast<void *>(block);
}

// Unmaps p if it is a block of its own mapping.
bool unmap_own_block(void *p) {
    const uintptr_t block = reinterpret_cast<uintptr_t>(p);
    if ((block & page_mask) != 0 || mapping_count.load(std::memory_order_relaxed) == 0) return false;
    own_mapping entry{};
    {
        const std::lock_guard<std::mutex> hold(mapping_lock);
        if (!mappings.remove(block, entry)) return false;
        mapping_count.store(mappings.used, std::memory_order_relaxed);
    }
    munmap(reinterpret_cast<void *>(entry.base), entry.length);
    return true;
}

} // namespace
#else
static void *map_own_block(size_t) { return nullptr; }
static bool unmap_own_block(void *) { return false; }
#endif

namespace kivf::detail {

void *allocate_block(size_t n, bool own_mapping, bool *fresh_mapping) {
    return allocate_block_through(kivf_malloc_hook, n, own_mapping, fresh_mapping);
}

void *allocate_block_through(void *(*malloc_hook)(size_t), size_t n, bool own_mapping, bool *fresh_mapping) {
    if (fresh_mapping) *fresh_mapping = false;
    // Refused before any page is granted: the kernel would grant it and kill
    // the process once the pages are written.
    if (exceeds_available_memory(n)) refuse_allocation();
    if (malloc_hook) {
        // A hook must report its own failures; one that returns null anyway
        // takes the library's failure path instead of handing out null.
        void *p = malloc_hook(n);
        if (!p) kivf_die("kivf_malloc: out of memory\n");
        return p;
    }
    void *p = own_mapping && n >= own_mapping_bytes ? map_own_block(n) : nullptr;
    if (p && fresh_mapping) *fresh_mapping = true;
    if (!p) p = fftw_malloc(n > 0 ? n : 1);
    if (!p) kivf_die("kivf_malloc: out of memory\n");
    return p;
}

void release_unhooked_block(void *p) {
    if (p && !unmap_own_block(p)) fftw_free(p);
}

} // namespace kivf::detail

extern "C" {

void *(*kivf_malloc_hook)(size_t n) = nullptr;
void (*kivf_free_hook)(void *p) = nullptr;
void (*kivf_die_hook)(const char *message) = nullptr;

const double KSQRTPII = 0.56418958354775628694807945156;

void *kivf_malloc(size_t n) { return kivf::detail::allocate_block(n, true); }

void kivf_free(void *p) {
    if (!p) return;
    if (kivf_free_hook) {
        kivf_free_hook(p);
        return;
    }
    kivf::detail::release_unhooked_block(p);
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
    // Outside every active region, with a fixed team size, the team a region
    // would get follows from the settings: asked without waking a team,
    // which costs more than the small plans whose FFTW planning asks.  With
    // no active level allowed (max-active-levels 0) a region is inactive and
    // gets the calling thread alone, whatever the thread count.  Inside an
    // active region the threads already busy count against the limit, so the
    // team is measured.
    if (!omp_in_parallel() && !omp_get_dynamic()) {
        if (omp_get_max_active_levels() <= omp_get_active_level()) return 1;
        return std::min(omp_get_max_threads(), omp_get_thread_limit());
    }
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
