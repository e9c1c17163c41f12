// Internal helpers shared by every module of the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <omp.h>

#include "kivf.h"
#include "memory.hpp"
#include "team.hpp"

namespace kivf::detail {

// Inside a parallel region (or outside it, on the calling thread):
// body(begin, end) for pieces of 0 .. count-1 of at least `grain` items,
// handed to the team's threads as they come free.  For loops whose items do
// not depend on one another, so that any split gives the same results.  A
// static split waits for its slowest thread, and the cores of a virtual
// machine need not run at one speed: on the 8-core machine this library is
// timed on, half the cores ran 1.75 times slower than the others, and two
// threads on static halves were barely faster than one.  Every thread of
// the team must call it; there is no barrier at its end.
template <class Body>
void for_pieces(int64_t count, int64_t grain, const Body &body) {
    const int64_t members = omp_get_num_threads();
    int64_t pieces = std::min(16 * members, count / std::max<int64_t>(grain, 1));
    pieces = std::max(pieces, std::min(members, count));
#pragma omp for schedule(dynamic, 1) nowait
    for (int64_t piece = 0; piece < pieces; ++piece) {
        const index_range items = static_split(count, piece, pieces);
        body(items.begin, items.end);
    }
}

// The bytes of count elements of T for kivf_malloc (none for count <= 0).  A
// count whose bytes no size_t holds is refused as an allocation failure:
// the product would wrap to a small block that the callers overrun.
template <class T>
inline size_t bytes_of(int64_t count) {
    if (count <= 0) return 0;
    if (static_cast<uint64_t>(count) > SIZE_MAX / sizeof(T)) refuse_allocation();
    return sizeof(T) * static_cast<size_t>(count);
}

// An array from the library's allocator, released on scope exit: scratch of
// one call, or of an object that lives no longer than a call (see
// allocate_block).  The plug-ins' hooks may report failure, so such buffers
// are made on the calling thread.
template <class T>
class buffer {
public:
    buffer() = default;
    explicit buffer(int64_t count)
        : data_(static_cast<T *>(allocate_block(bytes_of<T>(count), false))), size_(count > 0 ? count : 0) {}
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    buffer(buffer &&other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    buffer &operator=(buffer &&other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~buffer() { kivf_free(data_); }

    T *get() const { return data_; }
    int64_t size() const { return size_; }
    T &operator[](int64_t i) const { return data_[i]; }

private:
    T *data_ = nullptr;
    int64_t size_ = 0;
};

// A typed block from the library's allocator (never null: failure ends in
// kivf_die or the hook's own report).
template <class T>
inline T *allocate(int64_t count) {
    return static_cast<T *>(kivf_malloc(bytes_of<T>(count)));
}

// allocate<T> holding zeros, for an initialisation, whose pages must be
// committed before it returns (allocate_init_block).
template <class T>
inline T *allocate_zeroed(int64_t count) {
    return static_cast<T *>(allocate_init_block(bytes_of<T>(count), init_block::zeros));
}

// allocate<T> for a block of an initialisation that is filled before any
// read (allocate_init_block).
template <class T>
inline T *allocate_filled_before_read(int64_t count) {
    return static_cast<T *>(allocate_init_block(bytes_of<T>(count), init_block::filled_before_read));
}

// Releases a block of kivf_malloc (null is ignored) and forgets it, so that a
// finaliser that releases its members this way may run twice on one record.
template <class T>
inline void release_block(T *&block) {
    kivf_free(const_cast<void *>(static_cast<const void *>(block)));
    block = nullptr;
}

// The first address at or after p that starts a 64-byte cache line (p and
// the block behind it must leave room for up to 63 bytes of slack).
template <class T>
inline T *align_to_line(T *p) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<T *>((address + 63) & ~uintptr_t{63});
}

// a b for sizes and counts, saturating at INT64_MAX (INT64_MIN for factors
// of opposite signs) instead of wrapping: a table of so many elements is
// then refused as too large, a negative count stays one (none).
inline int64_t saturating_product(int64_t a, int64_t b) {
    int64_t p = 0;
    if (!__builtin_mul_overflow(a, b, &p)) return p;
    return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

template <class... More>
inline int64_t saturating_product(int64_t a, int64_t b, int64_t c, More... more) {
    return saturating_product(saturating_product(a, b), c, more...);
}

// The product of `count` sizes.  One beyond 2^63 saturates at INT64_MAX
// (an array of so many elements is then refused as too large) instead of
// wrapping to a size that the memory check would let through.
inline int64_t product(const int64_t *values, int64_t count) {
    int64_t p = 1;
    bool overflow = false;
    for (int64_t t = 0; t < count; ++t) {
        if (values[t] == 0) return 0;
        overflow |= __builtin_mul_overflow(p, values[t], &p);
    }
    return overflow ? INT64_MAX : p;
}

inline int64_t sum(const int64_t *values, int64_t count) {
    int64_t s = 0;
    for (int64_t t = 0; t < count; ++t) s += values[t];
    return s;
}

} // namespace kivf::detail
