// Parallel radix sorts of node_sort_pair arrays by key, 9 bits per digit.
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

constexpr int digit_bits = 9;
constexpr int64_t digit_values = int64_t{1} << digit_bits;
constexpr int64_t digit_mask = digit_values - 1;
// Above this many pairs a bucket of the MSD sort recurses; below, insertion.
constexpr int64_t insertion_limit = 256;

inline int64_t digit_of(const node_sort_pair &pair, int shift) { return (pair.key >> shift) & digit_mask; }

// Histogram rows, one per chunk, allocated on the calling thread.
struct digit_histogram {
    int64_t chunks;
    buffer<int64_t> counters;

    explicit digit_histogram(int64_t count)
        : chunks(std::max<int64_t>(1, std::min<int64_t>(omp_get_max_threads(), count))),
          counters(chunks * digit_values) {}

    int64_t *row(int64_t chunk) const { return counters.get() + chunk * digit_values; }
};

// One stable counting pass on the digit at `shift`, from source to destination.
// When bucket_start is given it receives the first destination position of
// every digit value, with bucket_start[512] = count.
void radix_pass(int64_t count, const node_sort_pair *source, node_sort_pair *destination, int shift,
                const digit_histogram &histogram, int64_t *bucket_start) {
    const int64_t chunks = histogram.chunks;
#pragma omp parallel num_threads(static_cast<int>(chunks))
    {
        for (int64_t c = omp_get_thread_num(); c < chunks; c += omp_get_num_threads()) {
            int64_t *row = histogram.row(c);
            std::memset(row, 0, sizeof(int64_t) * digit_values);
            const index_range range = static_split(count, c, chunks);
            for (int64_t i = range.begin; i < range.end; ++i) ++row[digit_of(source[i], shift)];
        }
    }

    // Exclusive prefix, digit-major and chunk-minor: equal digits keep the
    // order of their chunks, hence of the input.
    int64_t total = 0;
    for (int64_t digit = 0; digit < digit_values; ++digit) {
        if (bucket_start) bucket_start[digit] = total;
        for (int64_t c = 0; c < chunks; ++c) {
            int64_t &counter = histogram.row(c)[digit];
            const int64_t here = counter;
            counter = total;
            total += here;
        }
    }
    if (bucket_start) bucket_start[digit_values] = total;

#pragma omp parallel num_threads(static_cast<int>(chunks))
    {
        for (int64_t c = omp_get_thread_num(); c < chunks; c += omp_get_num_threads()) {
            int64_t *row = histogram.row(c);
            const index_range range = static_split(count, c, chunks);
            for (int64_t i = range.begin; i < range.end; ++i) destination[row[digit_of(source[i], shift)]++] = source[i];
        }
    }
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
    radix_pass(count, keys0, keys1, shift, histogram, bucket_start);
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
    const digit_histogram histogram(count);
    node_sort_pair *source = keys0, *destination = keys1;
    for (int shift = 0; shift <= rhigh; shift += digit_bits) {
        radix_pass(count, source, destination, shift, histogram, nullptr);
        std::swap(source, destination);
    }
    if (source != keys0) std::memcpy(keys0, source, sizeof(node_sort_pair) * static_cast<size_t>(count));
}

void kivf_sort_node_indices_radix_msdf(int64_t count, node_sort_pair *keys0, node_sort_pair *keys1,
                                       int64_t rhigh) {
    if (rhigh < 0 || count <= 0) return;
    // One histogram for the whole recursion: the levels run one after another.
    const digit_histogram histogram(count);
    msd_level(count, keys0, keys1, clamp_rhigh(rhigh), histogram);
}

} // extern "C"
