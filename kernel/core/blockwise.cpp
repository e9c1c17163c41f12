#include "blockwise.hpp"

#include <algorithm>

#include <omp.h>

#include "util/common.hpp"

namespace kivf::detail {

grid_block block_of_thread(int64_t thread, int64_t team, int64_t rows, int64_t row_size, int64_t m) {
    grid_block block = {-1, -1, {-1, -1}, {-1, -1}};
    const int64_t T = std::min(rows, team);
    if (thread >= T) return block;
    const index_range mine = static_split(rows, thread, T);
    block.first_row = mine.begin;
    block.last_row = mine.end - 1;
    const int64_t all_keys = rows * row_size - 1;
    if (T == 1) {
        block.keys_a = {0, all_keys};
        return block;
    }
    // A window starting in row r covers rows r .. r+2m+1, so the windows that
    // reach the block start in first_row - 2m - 1 .. last_row (mod rows).
    block.keys_a = {row_size * (block.first_row - 2 * m - 1), row_size * (block.last_row + 1) - 1};
    if (block.keys_a.first < 0) {
        block.keys_b = {row_size * (rows + block.first_row - 2 * m - 1), all_keys};
        block.keys_a.first = 0;
        if (block.keys_b.first <= block.keys_a.last) {
            block.keys_a = {0, all_keys};
            block.keys_b = {-1, -1};
        }
    }
    return block;
}

grid_block my_block(int64_t d, const int64_t *n, int64_t m) {
    const int64_t row_size = d > 1 ? product(n + 1, d - 1) : 1;
    return block_of_thread(omp_get_thread_num(), omp_get_num_threads(), n[0], row_size, m);
}

int64_t first_position_at_or_above(const node_sort_pair *nodes, int64_t count, int64_t first) {
    if (count == 1) return 0;
    int64_t lo = 0, hi = count - 1;
    while (lo < hi - 1) {
        const int64_t mid = (lo + hi) / 2;
        if (nodes[mid].key < first)
            lo = mid;
        else
            hi = mid;
    }
    if (nodes[lo].key < first && lo != count - 1) ++lo;
    return lo;
}

} // namespace kivf::detail

extern "C" void kivf_adjoint_B_omp_blockwise_init(int64_t *block_first, int64_t *block_last, int64_t *keys_a_first,
                                                  int64_t *keys_a_last, int64_t *keys_b_first, int64_t *keys_b_last,
                                                  int64_t d, const int64_t *n, int64_t m) {
    const kivf::detail::grid_block block = kivf::detail::my_block(d, n, m);
    *block_first = block.first_row;
    *block_last = block.last_row;
    *keys_a_first = block.keys_a.first;
    *keys_a_last = block.keys_a.last;
    *keys_b_first = block.keys_b.first;
    *keys_b_last = block.keys_b.last;
}
