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
// the caches it can drop), read at the time of the request, and no more
// than any level of the process's memory cgroup leaves it (a container or a
// batch job is limited there, and MemAvailable does not show it: past its
// limit the job meets the out-of-memory killer with the machine half
// empty).  Memory already written by other plans and processes is not
// available, so two plans that each fit alone but not together are not both
// accepted, as long as the first has written its blocks (every
// initialisation writes the blocks it allocates: write_zeros).  Where
// /proc/meminfo cannot be read, the physical memory counts.
//
// What is checked is what the plan will hold: an initialisation's need
// (memory_need) counts every block the plan keeps, those its precomputation
// allocates later included, and the scratch its calls take for their node
// orders, so that a plan admitted at its initialisation can be filled,
// precomputed and used.  Scratch a call takes beyond that (blocks below
// unchecked_request) goes through the cumulative check of small requests:
// where memory ran short since, the call is refused, not killed.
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
// once written.  From own_mapping_bytes on, the calling thread's team
// writes the block in the static split of the node loops that fill it later
// (each thread first touches the pages it will write, and the page faults of
// a fresh mapping, its whole cost, are taken by all threads at once); below
// that, the calling thread alone, without waking a team: a small plan's
// set-up costs less than a team's start.  Not for parallel regions of the
// library (it opens one).
void write_zeros(void *block, uint64_t bytes);

// Blocks of an initialisation from this size on are written by a team
// (write_zeros), and ask for a mapping of their own (allocate_block): on
// Linux without AddressSanitizer and without a malloc hook they get one,
// every page of which faults at its first write; elsewhere (a sanitizer's
// build, another system, a caller's hook) they come from the heap as every
// other block.  Below this size a block costs the heap little, and its
// pages are usually in use already.
inline constexpr uint64_t own_mapping_bytes = uint64_t{1} << 20;

// What an initialisation's block must hold when allocate_init_block returns.
enum class init_block {
    // Zeros.
    zeros,
    // Nothing in particular: the caller, the precomputation or the first
    // transform fills it before anything reads it (the arrays the caller
    // fills, FFT buffers and grids).
    filled_before_read,
};

// allocate_block(bytes, true) for a block of an initialisation, its pages
// committed before the initialisation returns (written with zeros, through
// write_zeros), so that the memory check of a later plan counts them.
// Except inside a required_together of at most unchecked_request bytes in
// all (and no enclosing one of more): such a plan counts against the share
// of unchecked requests with its whole need, written or not, and its pages
// are left to their first use, so that a small plan's set-up does not pay
// for the page faults of grids it may never transform (a core plan of 64^3
// coefficients took 6 ms to initialise instead of 0.06 ms).  There a block of `zeros` is written
// only where it is not a fresh mapping of the library's own (which reads as
// zeros already), and a block `filled_before_read` not at all (a fresh heap
// block of a plug-in's host would otherwise fault in its pages in every
// init).
void *allocate_init_block(size_t bytes, init_block contents);

// Bytes available to a request now (see above).
uint64_t available_memory();

// What the process's memory cgroup leaves it: the least, over its levels
// from its own cgroup up to the root, of the level's limit less what the
// level holds and cannot reclaim (its usage less its inactive file cache);
// UINT64_MAX where no level sets a limit.  A limit of "max" or of 2^62 bytes
// and more is none (cgroup v1 writes "unlimited" as 2^63 less a page); a
// level whose limit cannot be read sets none, one whose usage cannot be read
// is bounded by its limit alone.  The files are read under `root` ("" for
// the system's own): the cgroup's path from root/proc/self/cgroup, the
// memory controller's line of cgroup v1 (memory.limit_in_bytes,
// memory.usage_in_bytes, total_inactive_file of memory.stat) where there is
// one, else the "0::" line of cgroup v2 (memory.max, memory.current,
// inactive_file), below root/sys/fs/cgroup/memory or root/sys/fs/cgroup.
// The membership file is read whole, whatever its length.  Where that path
// is not found below the mount (a container may see its own cgroup at the
// mount's root while /proc names its full path), the mount's root alone is
// read: the root of the process's cgroup namespace, of which a path without
// ".." names a descendant, so the root is the process's cgroup or an
// ancestor of it and its limit holds, while levels between it and the
// process's own cannot be told apart from unrelated cgroups of the same
// name.  A path with a ".." component (a process outside its namespace's
// root sees "/.." and what follows) names a cgroup outside the tree the
// mount shows, of which the mount's root is no ancestor: nothing is read,
// and UINT64_MAX is returned (no bound is known; the system's memory still
// bounds the check).  Plain system calls, no allocation.
uint64_t memory_cgroup_available(const char *root);

// Requests of at most this many bytes are served without a look at the
// available memory while, taken together since the last look, they stay
// within 1/unchecked_share of what that look left available (the available
// memory less the request it was made for): reading it costs a system call
// and a parse, several microseconds, while such a block costs little more
// than that to write.  The first request past that share is checked against
// what is available now, and the share starts anew from what it finds; a
// request that does not fit is refused as a large one is.  So a run of small
// blocks (plans of a few dozen megabytes each, in a container of a few GiB)
// is refused once memory runs short instead of being killed, and never takes
// more without a look than a sixteenth of what remained: in a machine of
// gigabytes free, small plans look once per hundreds of megabytes.  Blocks
// covered by a required_together count against its need, not the share.
// Released blocks give nothing back to the share: the next look sees them.
inline constexpr uint64_t unchecked_request = uint64_t{64} << 20;
inline constexpr uint64_t unchecked_share = 16;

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
// required all its arrays together reads /proc/meminfo and the cgroup files
// once, not once more for every large array and for its inner plan's need
// (each read costs several microseconds, a small plan's whole set-up a few
// dozen).
class required_together {
public:
    explicit required_together(const memory_need &need);
    ~required_together();
    required_together(const required_together &) = delete;
    required_together &operator=(const required_together &) = delete;

    // What becomes of the fresh pages of the blocks an initialisation
    // allocates (memory.cpp).
    enum class fresh_pages : unsigned char;

private:
    uint64_t saved_;
    fresh_pages saved_pages_;
};

// For tests: the available memory as if the machine had `bytes` (0: no such
// cap) of which the pages this process writes from now on are taken, while
// the system's own available memory stays a bound, process-wide; the share
// of unchecked requests starts empty (the next request looks).  The pages
// written count through the growth of the resident size since the call
// (pages released again are returned), so that a plan that allocates its
// blocks without writing them leaves the next plan the whole cap, as the
// system would, and a test of two plans in a row sees the second refused
// only where the first has written its blocks.
void cap_available_memory(uint64_t bytes);

// For tests: the memory check reads the cgroup files under `root`
// (memory_cgroup_available; null: the system's own), process-wide, from the
// next request on (the share of unchecked requests starts empty).  `root`
// must outlive its use.
void read_memory_cgroup_under(const char *root);

} // namespace kivf::detail
