// One parallel loop over 0 .. count-1 for
// the element-wise passes of the variant transforms.
#pragma once

#include <cstdint>

#include "util/common.hpp"

namespace kivf::detail {

// Below this many elements a team costs more than it saves.
constexpr int64_t parallel_threshold = 4096;

// body(i) for every i, in pieces that the team's threads take as they come
// free: every element is computed by one thread alone, so results do not
// depend on the team.
template <class Body>
void parallel_for(int64_t count, const Body &body) {
#pragma omp parallel if (count >= parallel_threshold) default(none) shared(count, body)
    for_pieces(count, 1024, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) body(i);
    });
}

} // namespace kivf::detail
