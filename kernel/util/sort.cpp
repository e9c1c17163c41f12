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

// Histogram rows of `bits`-bit digits, one per chunk, allocated on the
// calling thread.
struct digit_histogram {
    int64_t chunks;
    int64_t values;
    buffer<int64_t> counters;

    digit_histogram(int64_t count, int bits)
        : chunks(std::max<int64_t>(1, std::min<int64_t>(omp_get_max_threads(), count))),
          values(int64_t{1} << bits), counters(chunks * values) {}

    int64_t *row(int64_t chunk) const { return counters.get() + chunk * values; }
};

inline int64_t digit_of(const node_sort_pair &pair, int shift, int64_t mask) { return (pair.key >> shift) & mask; }

// One stable counting pass on the `bits`-bit digit at `shift` (bits no wider
// than the histogram's), from source to destination.  When bucket_start is
// given it receives the first destination position of every digit value,
// with bucket_start[2^bits] = count.
void radix_pass(int64_t count, const node_sort_pair *source, node_sort_pair *destination, int shift, int bits,
                const digit_histogram &histogram, int64_t *bucket_start) {
    const int64_t chunks = histogram.chunks, values = int64_t{1} << bits, mask = values - 1;
#pragma omp parallel num_threads(static_cast<int>(chunks))
    {
        for (int64_t c = omp_get_thread_num(); c < chunks; c += omp_get_num_threads()) {
            int64_t *row = histogram.row(c);
            std::memset(row, 0, sizeof(int64_t) * static_cast<size_t>(values));
            const index_range range = static_split(count, c, chunks);
            for (int64_t i = range.begin; i < range.end; ++i) ++row[digit_of(source[i], shift, mask)];
        }
    }

    // Exclusive prefix, digit-major and chunk-minor: equal digits keep the
    // order of their chunks, hence of the input.
    int64_t total = 0;
    for (int64_t digit = 0; digit < values; ++digit) {
        if (bucket_start) bucket_start[digit] = total;
        for (int64_t c = 0; c < chunks; ++c) {
            int64_t &counter = histogram.row(c)[digit];
            const int64_t here = counter;
            counter = total;
            total += here;
        }
    }
    if (bucket_start) bucket_start[values] = total;

#pragma omp parallel num_threads(static_cast<int>(chunks))
    {
        for (int64_t c = omp_get_thread_num(); c < chunks; c += omp_get_num_threads()) {
            int64_t *row = histogram.row(c);
            const index_range range = static_split(count, c, chunks);
            for (int64_t i = range.begin; i < range.end; ++i)
                destination[row[digit_of(source[i], shift, mask)]++] = source[i];
        }
    }
}

// The union of the bits of all keys (two's complement, so a negative key
// sets bit 63).
uint64_t key_bits(int64_t count, const node_sort_pair *pairs, int64_t chunks) {
    uint64_t present = 0;
#pragma omp parallel num_threads(static_cast<int>(chunks)) reduction(| : present)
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

void msd_level(int64_t count, node_sort_pair *keys0, node_sort_pair *keys1, int64_t rhigh,
               const digit_histogram &histogram) {
    const int shift = static_cast<int>(rhigh > digit_bits - 1 ? rhigh - (digit_bits - 1) : 0);
    int64_t bucket_start[digit_values + 1];
    radix_pass(count, keys0, keys1, shift, digit_bits, histogram, bucket_start);
    std::memcpy(keys0, keys1, sizeof(node_sort_pair) * static_cast<size_t>(count));
    if (rhigh - digit_bits < 0) return;
    for (int64_t digit = 0; digit < digit_values; ++digit) {
        const int64_t begin = bucket_start[digit], size = bucket_start[digit + 1] - begin;
        if (size > insertion_limit)
            msd_level(size, keys0 + begin, keys1 + begin, rhigh - digit_bits, histogram);
        else if (size >= 2)
            insertion_sort(keys0 + begin, size);
    }
}

} // namespace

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
    const int64_t chunks = std::max<int64_t>(1, std::min<int64_t>(omp_get_max_threads(), count));
    const uint64_t present = key_bits(count, keys0, chunks);
    int64_t bits = 0;
    while (bits < covered && (present >> bits) != 0) ++bits;
    if (bits == 0) return; // every key 0 in the sorted bits: nothing moves
    const int64_t passes = (bits + widest_lsd_digit - 1) / widest_lsd_digit;
    const int width = static_cast<int>((bits + passes - 1) / passes);
    const digit_histogram histogram(count, width);
    node_sort_pair *source = keys0, *destination = keys1;
    for (int64_t pass = 0; pass < passes; ++pass) {
        // The last digit may be narrower: no bit at or above `bits` may
        // order anything (a negative key's sign bit must not).
        const int shift = static_cast<int>(pass * width);
        const int digit = static_cast<int>(std::min<int64_t>(width, bits - shift));
        radix_pass(count, source, destination, shift, digit, histogram, nullptr);
        std::swap(source, destination);
    }
    if (source != keys0) std::memcpy(keys0, source, sizeof(node_sort_pair) * static_cast<size_t>(count));
}

void kivf_sort_node_indices_radix_msdf(int64_t count, node_sort_pair *keys0, node_sort_pair *keys1,
                                       int64_t rhigh) {
    if (rhigh < 0 || count <= 0) return;
    // One histogram for the whole recursion: the levels run one after another.
    const digit_histogram histogram(count, digit_bits);
    msd_level(count, keys0, keys1, clamp_rhigh(rhigh), histogram);
}

} // extern "C"
