// How much memory a request may take, and the refusal of one that asks for
// more.
//
// A request the machine cannot serve must fail before any of its pages is
// touched.  The kernel grants almost any size at once (it commits pages only
// when they are first written), so a plan far too large for memory used to
// be granted, then filled, and its process ended by the kernel's
// out-of-memory killer: no message, and in a plug-in the host killed with
// it.  "What the machine has" is therefore the memory the system could hand
// out now without swapping: MemAvailable of /proc/meminfo (free memory plus
// the caches it can drop), read at the time of the request.  Memory already
// written by other plans and processes is not available, so two plans that
// each fit alone but not together are not both accepted, as long as the
// first has written its blocks (every initialisation writes the blocks it
// allocates: write_zeros).  Where /proc/meminfo cannot be read, the physical memory
// counts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivf::detail {

// kivf_malloc, and (own_mapping false) the same for a scratch block that
// lives for one call: large blocks of a plan get mappings of their own,
// scratch comes from the heap, whose pages the next call finds faulted in
// already (a fresh mapping in every call would fault in every page again,
// all threads at once, and its release would flush every thread's
// translations).  kivf_free releases either.
// `fresh_mapping`, where given, tells whether the block is a new mapping of
// the library's own, whose pages read as zeros until written.
void *allocate_block(size_t n, bool own_mapping, bool *fresh_mapping = nullptr);
// allocate_block through the given malloc hook (null: the library's own
// allocator) rather than the one installed now: for a block that must come
// from the allocator it is recorded with.
void *allocate_block_through(void *(*malloc_hook)(size_t), size_t n, bool own_mapping,
                             bool *fresh_mapping = nullptr);

// kivf_free without a free hook: releases a block that allocate_block made
// while no hook was installed, whatever hooks are installed now.
void release_unhooked_block(void *p);

// Zero bits in `bytes` bytes of a block.  Every initialisation writes the
// blocks it allocates this way before it returns, so that their pages are
// committed and the available memory the next plan sees is what is left: a
// block granted and written only later (by the precomputation, the first
// transform or the caller) would let a second plan pass that does not fit
// beside the first, and both would be ended by the out-of-memory killer
// once written.  From parallel_zeroing_bytes on, the calling thread's team
// writes the block in the static split of the node loops that fill it later
// (each thread first touches the pages it will write, and the page faults of
// a fresh mapping, its whole cost, are taken by all threads at once); below
// that, the calling thread alone, without waking a team: a small plan's
// set-up costs less than a team's start.  Not for parallel regions of the
// library (it opens one).
void write_zeros(void *block, uint64_t bytes);

// Blocks from this size on come from a mapping of their own (allocate_block),
// every page of which faults at its first write, and are worth a team.
inline constexpr uint64_t parallel_zeroing_bytes = uint64_t{1} << 20;

template <class T>
void zero_in_parallel(T *block, int64_t count) {
    if (count > 0) write_zeros(block, sizeof(T) * static_cast<uint64_t>(count));
}

// allocate_block(bytes, true) holding zeros, written (write_zeros) except
// where it is a fresh mapping of the library's own (zeros already) inside
// a required_together whose arrays the memory check lets pass unread (at
// most unchecked_request bytes in all): such a plan is checked by nobody, and
// its pages are left to their first use, so that a small plan's set-up does
// not pay for the page faults of grids it may never transform (a core plan
// of 64^3 coefficients took 6 ms to initialise instead of 0.06 ms).
void *allocate_written(size_t bytes);

// allocate_block(bytes, true) for a block that nothing reads before it is
// filled (the arrays the caller fills, FFT buffers and grids): written with
// zeros only where allocate_written must write a fresh mapping (a checked
// initialisation, or outside one), so that the memory check counts it; a
// small plan leaves it to its first use, as a fresh heap block of a plug-in's
// host would otherwise fault in its pages in every init.
void *allocate_committed(size_t bytes);

// Bytes available to a request now (see above).
uint64_t available_memory();

// Requests of at most this many bytes are served without a look at the
// available memory: reading it costs a system call and a parse, while such a
// block costs little more than that to write.
inline constexpr uint64_t unchecked_request = uint64_t{64} << 20;

// Whether a request of `bytes` exceeds what is available now.
bool exceeds_available_memory(uint64_t bytes);

// Takes the library's allocation-failure path for a request that cannot be
// served: an installed malloc hook is asked for SIZE_MAX, which no allocator
// grants, so that it reports the failure its own way (the plug-ins raise "Not
// enough memory."); then kivf_die("kivf_malloc: out of memory\n").
[[noreturn]] void refuse_allocation();

// The bytes of several arrays that must fit together, summed without
// overflow (a sum beyond 2^64 counts as too much).
class memory_need {
public:
    template <class T>
    memory_need &add(int64_t count) {
        return add_bytes(count, sizeof(T));
    }
    memory_need &add_bytes(int64_t count, uint64_t element_size);
    // The arrays of another need (an embedded plan's, say) as well.
    memory_need &add_need(const memory_need &other) { return add_bytes(1, other.bytes()); }
    uint64_t bytes() const { return overflow_ ? UINT64_MAX : bytes_; }
    // Refuses (refuse_allocation) when the arrays together exceed the
    // available memory.
    void require() const;

private:
    uint64_t bytes_ = 0;
    bool overflow_ = false;
};

// Within its scope, the calling thread's requests that the constructor's
// need covered (up to its bytes in all) pass without another look at the
// available memory, and so do needs within it: an initialisation that has
// required all its arrays together reads /proc/meminfo once, not once more
// for every large array and for its inner plan's need (each read costs
// several microseconds, a small plan's whole set-up a few dozen).
class required_together {
public:
    explicit required_together(const memory_need &need);
    ~required_together();
    required_together(const required_together &) = delete;
    required_together &operator=(const required_together &) = delete;

private:
    uint64_t saved_;
    int saved_writing_;
};

// For tests: the available memory as if the machine had `bytes` (0: no such
// cap) of which the pages this process writes from now on are taken, while
// the system's own available memory stays a bound, process-wide.  The pages
// written count through the growth of the resident size since the call
// (pages released again are returned), so that a plan that allocates its
// blocks without writing them leaves the next plan the whole cap, as the
// system would, and a test of two plans in a row sees the second refused
// only where the first has written its blocks.
void cap_available_memory(uint64_t bytes);

} // namespace kivf::detail
