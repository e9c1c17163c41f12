// The blockwise adjoint: each thread owns a slab of consecutive rows of
// dimension 0 and visits exactly the nodes whose windows reach it, so every
// grid point is written by one thread in key order, without atomics.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "kivf.h"

namespace kivf::detail {

struct key_range {
    int64_t first;
    int64_t last;
    bool empty() const { return first == -1; }
};

struct grid_block {
    int64_t first_row; // -1 when the thread owns no block
    int64_t last_row;
    key_range keys_a;
    key_range keys_b; // the window starts that wrap below row 0
    bool empty() const { return first_row == -1; }
};

// Thread `thread` of a team of `team` threads.  rows = n[0], row_size = the
// number of grid points in one row of dimension 0.
grid_block block_of_thread(int64_t thread, int64_t team, int64_t rows, int64_t row_size, int64_t m);

// The calling thread's block inside a parallel region.
grid_block my_block(int64_t d, const int64_t *n, int64_t m);

// First position of the sorted nodes whose key is not below `first`.
int64_t first_position_at_or_above(const node_sort_pair *nodes, int64_t count, int64_t first);

// Visits, in key order, the positions of the sorted nodes whose keys lie in
// the block's ranges: visit(first, end) once per range with the positions
// [first, end).
template <class Visit>
void for_each_run_in_block(const node_sort_pair *nodes, int64_t count, const grid_block &block, Visit visit) {
    if (count <= 0 || block.empty()) return;
    for (const key_range &range : {block.keys_a, block.keys_b}) {
        if (range.empty()) continue;
        const int64_t first = first_position_at_or_above(nodes, count, range.first);
        int64_t end = first;
        while (end < count && nodes[end].key >= range.first && nodes[end].key <= range.last) ++end;
        visit(first, end);
    }
}

} // namespace kivf::detail
