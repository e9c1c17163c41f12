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
// first has written its tables (the library writes every large table when it
// allocates it).  Where /proc/meminfo cannot be read, the physical memory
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
void *allocate_block(size_t n, bool own_mapping);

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
};

// For tests: the available memory as if the machine had at most `bytes`
// (0: no such cap), process-wide.
void cap_available_memory(uint64_t bytes);

} // namespace kivf::detail
