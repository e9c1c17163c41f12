// One parallel loop over 0 .. count-1 with the library's static split, for
// the element-wise passes of the variant transforms.
#pragma once

#include <cstdint>

#include "util/common.hpp"

namespace kivf::detail {

// Below this many elements a team costs more than it saves.
constexpr int64_t parallel_threshold = 4096;

// body(i) for every i, each thread on its own contiguous slice: every element
// is computed by one thread alone, so results do not depend on the team.
template <class Body>
void parallel_for(int64_t count, const Body &body) {
#pragma omp parallel if (count >= parallel_threshold) default(none) shared(count, body)
    {
        const index_range mine = my_static_slice(count);
        for (int64_t i = mine.begin; i < mine.end; ++i) body(i);
    }
}

} // namespace kivf::detail
