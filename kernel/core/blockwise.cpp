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

int64_t plan_subgrids(const node_sort_pair *nodes, int64_t count, int64_t key_shift, int64_t team, int64_t rows,
                      int64_t row_size, int64_t m, subgrid_share *shares) {
    const int64_t last_key = rows * row_size - 1, step = int64_t{1} << key_shift;
    for (int64_t t = 0; t < team; ++t) {
        subgrid_share &share = shares[t];
        const index_range mine = static_split(count, t, team);
        share = {mine.begin, mine.end, 0, -1, 0, -1, 0};
        if (share.empty()) continue;
        // The lowest and highest key the share's steps of keys can hold.
        const int64_t low = (nodes[mine.begin].key >> key_shift) << key_shift;
        const int64_t high = std::min(last_key, ((nodes[mine.end - 1].key >> key_shift) << key_shift) + step - 1);
        share.first_row = low / row_size;
        share.last_row = high / row_size + 2 * m + 1;
        if (share.last_row - share.first_row + 1 > rows) return -1;
    }
    int64_t offset = 0;
    for (int64_t t = 0; t < team; ++t) {
        subgrid_share &share = shares[t];
        if (share.empty()) continue;
        // Rows past the grid's end wrap onto rows of other shares: never its own.
        int64_t own_first = share.first_row, own_last = std::min(share.last_row, rows - 1);
        for (int64_t s = 0; s < team && own_first <= own_last; ++s) {
            if (s == t || shares[s].empty()) continue;
            for (int64_t shift = -rows; shift <= rows; shift += rows) {
                const int64_t first = shares[s].first_row + shift, last = shares[s].last_row + shift;
                if (last < own_first || first > own_last) continue;
                // Any other share's rows leave the own rows altogether: the
                // own rows shrink from the side the other rows are on.
                if (first <= own_first)
                    own_first = last + 1;
                else
                    own_last = first - 1;
            }
        }
        if (own_first > own_last) own_first = share.last_row + 1, own_last = share.last_row;
        share.own_first = own_first;
        share.own_last = own_last;
        share.offset = offset;
        offset += share.rows_before() + share.rows_after();
    }
    return offset;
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
