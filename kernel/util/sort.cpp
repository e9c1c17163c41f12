// Parallel radix sorts of node_sort_pair arrays by key: MSD with 9-bit
// digits, LSD with digits of up to 12 bits.
//
// The input is cut into a fixed number of contiguous chunks, one histogram row
// per chunk, and each thread of a region works through the chunks
// tid, tid + T', .. of the team it actually got.  Counting and scattering then
// agree on the chunks whatever the two regions' team sizes are (a call from
// inside a parallel region, OMP_DYNAMIC or a thread limit may shrink either),
// and since the prefix orders rows within a digit, every pass is stable.
#include <algorithm>
#include <cstring>

#include "kivf.h"
#include "util/common.hpp"
#include "util/sort.hpp"

using namespace kivf::detail;

namespace {

// MSD digits, and the digits whose passes define which key bits the LSD sort
// orders by (see kivf_sort_node_indices_radix_lsdf).
constexpr int digit_bits = 9;
constexpr int64_t digit_values = int64_t{1} << digit_bits;
// The widest LSD digit: 4096 counters per chunk, whose write streams still
// fit the level-2 cache, and two passes for grids of up to 2^24 points (the
// unfolded grid of a two-dimensional cosine transform just passes 2^22).
constexpr int widest_lsd_digit = 12;
// Above this many pairs a bucket of the MSD sort recurses; below, insertion.
constexpr int64_t insertion_limit = 256;

// Runs body(c) for every chunk c of `chunks` in one parallel region, each
// thread of the team it actually got taking chunks tid, tid + T', .. (the
// whole team, or the calling thread for one chunk: see team.hpp).
template <class Body>
void for_each_chunk(int64_t chunks, Body body) {
#pragma omp parallel if (chunks > 1)
    {
        for (int64_t c = omp_get_thread_num(); c < chunks; c += omp_get_num_threads()) body(c);
    }
}

// Zeroes every chunk's row(c) and counts digit(key) over its slice of source.
template <class Row, class Digit>
void count_digits(int64_t count, const node_sort_pair *source, int64_t chunks, int64_t values, Row row,
                  Digit digit) {
    for_each_chunk(chunks, [&](int64_t c) {
        int64_t *counters = row(c);
        std::memset(counters, 0, sizeof(int64_t) * static_cast<size_t>(values));
        const index_range range = static_split(count, c, chunks);
        for (int64_t i = range.begin; i < range.end; ++i) ++counters[digit(source[i].key)];
    });
}

// Turns the counters into first destination positions: an exclusive prefix,
// digit-major and chunk-minor, so that equal digits keep the order of their
// chunks, hence of the input.  When bucket_start is given it receives the
// first position of every digit value, with bucket_start[values] = total.
template <class Row>
void prefix_positions(int64_t chunks, int64_t values, Row row, int64_t *bucket_start) {
    int64_t total = 0;
    for (int64_t digit = 0; digit < values; ++digit) {
        if (bucket_start) bucket_start[digit] = total;
        for (int64_t c = 0; c < chunks; ++c) {
            int64_t &counter = row(c)[digit];
            const int64_t here = counter;
            counter = total;
            total += here;
        }
    }
    if (bucket_start) bucket_start[values] = total;
}

// Moves every pair of each chunk's slice, in order, to the position its
// row holds for its digit.
template <class Row, class Digit>
void scatter_by_digit(int64_t count, const node_sort_pair *source, node_sort_pair *destination, int64_t chunks,
                      Row row, Digit digit) {
    for_each_chunk(chunks, [&](int64_t c) {
        int64_t *position = row(c);
        const index_range range = static_split(count, c, chunks);
        for (int64_t i = range.begin; i < range.end; ++i) destination[position[digit(source[i].key)]++] = source[i];
    });
}

inline int64_t chunks_for(int64_t count) { return std::max<int64_t>(1, std::min<int64_t>(omp_get_max_threads(), count)); }

// The union of the bits of all keys (two's complement, so a negative key
// sets bit 63).
uint64_t key_bits(int64_t count, const node_sort_pair *pairs, int64_t chunks) {
    uint64_t present = 0;
#pragma omp parallel if (chunks > 1) reduction(| : present)
    {
        for (int64_t c = omp_get_thread_num(); c < chunks; c += omp_get_num_threads()) {
            const index_range range = static_split(count, c, chunks);
            for (int64_t i = range.begin; i < range.end; ++i) present |= static_cast<uint64_t>(pairs[i].key);
        }
    }
    return present;
}

// Keys hold at most 63 value bits; a wider request sorts by all of them.
inline int64_t clamp_rhigh(int64_t rhigh) { return rhigh > 62 ? 62 : rhigh; }

void insertion_sort(node_sort_pair *pairs, int64_t count) {
    for (int64_t i = 1; i < count; ++i) {
        const node_sort_pair moving = pairs[i];
        int64_t p = i;
        // Only past strictly greater keys: equal keys keep their order.
        while (p > 0 && pairs[p - 1].key > moving.key) {
            pairs[p] = pairs[p - 1];
            --p;
        }
        pairs[p] = moving;
    }
}

void msd_level(int64_t count, node_sort_pair *keys0, node_sort_pair *keys1, int64_t rhigh, int64_t chunks,
               int64_t *counters) {
    const int shift = static_cast<int>(rhigh > digit_bits - 1 ? rhigh - (digit_bits - 1) : 0);
    const auto digit = [shift](int64_t key) { return (key >> shift) & (digit_values - 1); };
    const auto row = [counters](int64_t c) { return counters + c * digit_values; };
    int64_t bucket_start[digit_values + 1];
    count_digits(count, keys0, chunks, digit_values, row, digit);
    prefix_positions(chunks, digit_values, row, bucket_start);
    scatter_by_digit(count, keys0, keys1, chunks, row, digit);
    std::memcpy(keys0, keys1, sizeof(node_sort_pair) * static_cast<size_t>(count));
    if (rhigh - digit_bits < 0) return;
    for (int64_t d = 0; d < digit_values; ++d) {
        const int64_t begin = bucket_start[d], size = bucket_start[d + 1] - begin;
        if (size > insertion_limit)
            msd_level(size, keys0 + begin, keys1 + begin, rhigh - digit_bits, chunks_for(size), counters);
        else if (size >= 2)
            insertion_sort(keys0 + begin, size);
    }
}

} // namespace

namespace kivf::detail {

radix_sort::radix_sort(int64_t count, int64_t bits, int64_t chunks)
    : count_(count), chunks_(std::max<int64_t>(1, chunks)),
      passes_((bits + widest_lsd_digit - 1) / widest_lsd_digit),
      width_(static_cast<int>((bits + passes_ - 1) / passes_)), values_(int64_t{1} << width_),
      counters_(passes_ * chunks_ * values_) {
    std::memset(counters_.get(), 0, sizeof(int64_t) * static_cast<size_t>(counters_.size()));
    for (int64_t pass = 0; pass < passes_; ++pass) {
        // The last digit may be narrower: no bit at or above `bits` may
        // order anything (a negative key's sign bit must not).
        shift_[pass] = static_cast<int>(pass * width_);
        mask_[pass] = (int64_t{1} << std::min<int64_t>(width_, bits - pass * width_)) - 1;
    }
}

void radix_sort::sort(node_sort_pair *source, node_sort_pair *destination) const {
    for (int64_t pass = 0; pass < passes_; ++pass) {
        const auto row = [this, pass](int64_t c) { return this->row(pass, c); };
        const auto digit_of = [this, pass](int64_t key) { return digit(key, pass); };
        if (pass > 0 && !caller_counts_all()) count_digits(count_, source, chunks_, values_, row, digit_of);
        prefix_positions(chunks_, values_, row, nullptr);
        scatter_by_digit(count_, source, destination, chunks_, row, digit_of);
        std::swap(source, destination);
    }
}

} // namespace kivf::detail

extern "C" {

void kivf_sort_node_indices_radix_lsdf(int64_t count, node_sort_pair *keys0, node_sort_pair *keys1,
                                       int64_t rhigh) {
    if (rhigh < 0 || count <= 0) return;
    rhigh = clamp_rhigh(rhigh);
    // Passes of 9-bit digits at shifts 0, 9, .. <= rhigh order the pairs by
    // the key bits below `covered`.  Bits that are 0 in every key order
    // nothing, so the same stable order comes from the bits below the highest
    // one set, in as few passes of at most 12 bits as they need: two instead
    // of three (and no final copy) for grids of up to 2^24 points.
    const int64_t covered = digit_bits * (rhigh / digit_bits + 1);
    const int64_t chunks = chunks_for(count);
    const uint64_t present = key_bits(count, keys0, chunks);
    int64_t bits = 0;
    while (bits < covered && (present >> bits) != 0) ++bits;
    if (bits == 0) return; // every key 0 in the sorted bits: nothing moves
    const radix_sort sorter(count, bits, chunks);
    const int64_t counted = sorter.caller_counts_all() ? sorter.passes() : 1;
    for (int64_t pass = 0; pass < counted; ++pass)
        count_digits(count, keys0, chunks, sorter.values(), [&](int64_t c) { return sorter.row(pass, c); },
                     [&](int64_t key) { return sorter.digit(key, pass); });
    sorter.sort(keys0, keys1);
    if (sorter.passes() % 2) std::memcpy(keys0, keys1, sizeof(node_sort_pair) * static_cast<size_t>(count));
}

void kivf_sort_node_indices_radix_msdf(int64_t count, node_sort_pair *keys0, node_sort_pair *keys1,
                                       int64_t rhigh) {
    if (rhigh < 0 || count <= 0) return;
    // One set of counters for the whole recursion: the levels run one after
    // another.
    const int64_t chunks = chunks_for(count);
    buffer<int64_t> counters(chunks * digit_values);
    msd_level(count, keys0, keys1, clamp_rhigh(rhigh), chunks, counters.get());
}

} // extern "C"
