// The stable LSD radix sort of node_sort_pair arrays behind
// kivf_sort_node_indices_radix_lsdf, for callers that make the keys
// themselves: counting a pass's digits needs one read of all the pairs, and
// a caller that counts them while it writes the keys saves that read.
//
// The input is cut into `chunks` contiguous slices (static_split), one row
// of counters per slice and pass.  The caller fills pass 0's rows, and every
// pass's when there is one slice (the counts of an unsorted slice are the
// same in any order); the sort counts the rest itself.
#pragma once

#include <cstdint>

#include "kivf.h"
#include "util/common.hpp"

namespace kivf::detail {

class radix_sort {
public:
    // Keys below 2^bits (bits >= 1), count pairs, `chunks` slices (at least 1).
    radix_sort(int64_t count, int64_t bits, int64_t chunks);

    int64_t chunks() const { return chunks_; }
    int64_t passes() const { return passes_; }
    // Whether the caller counts every pass, not only the first.
    bool caller_counts_all() const { return chunks_ == 1; }
    int64_t digit(int64_t key, int64_t pass) const { return (key >> shift_[pass]) & mask_[pass]; }
    // Counters of `pass` for slice `chunk`, one per digit value (values()),
    // zero until counted.
    int64_t *row(int64_t pass, int64_t chunk) const { return counters_.get() + (pass * chunks_ + chunk) * values_; }

    int64_t values() const { return values_; }

    // Sorts the count pairs in `source` by the counted digits, passing them
    // back and forth between source and `other` (count pairs): the result is
    // in source after an even number of passes, in other after an odd one.
    void sort(node_sort_pair *source, node_sort_pair *other) const;

    // Where a caller should write the keys for the result to land in
    // `result` (`other` being the scratch).
    node_sort_pair *input_for(node_sort_pair *result, node_sort_pair *other) const {
        return passes_ % 2 ? other : result;
    }

private:
    static constexpr int most_passes = 8; // keys of up to 63 bits, digits of 8 or more
    int64_t count_, chunks_, passes_;
    int width_;
    int64_t values_;
    int shift_[most_passes];
    int64_t mask_[most_passes];
    buffer<int64_t> counters_;
};

} // namespace kivf::detail
