// The block partition of the blockwise adjoint and the node search.
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "core/blockwise.hpp"
#include "kivf.h"

namespace {

using kivf::detail::block_of_thread;
using kivf::detail::grid_block;

struct block_case {
    int64_t thread, team, rows, row_size, m;
    grid_block expected;
};

TEST(Blockwise, PartitionAndKeyRanges) {
    const block_case cases[] = {
        // 8 rows over 3 threads: blocks [0,2], [3,5], [6,7]; with m = 1 a
        // window starting 3 rows before a block reaches it, and the first
        // block's earlier rows wrap to the end of the grid.
        {0, 3, 8, 1, 1, {0, 2, {0, 2}, {5, 7}}},
        {1, 3, 8, 1, 1, {3, 5, {0, 5}, {-1, -1}}},
        {2, 3, 8, 1, 1, {6, 7, {3, 7}, {-1, -1}}},
        // One thread visits everything.
        {0, 1, 8, 4, 2, {0, 7, {0, 31}, {-1, -1}}},
        // 4 rows, m = 1, 2 threads: the wrapped range would overlap, so the
        // ranges merge into the whole grid.
        {0, 2, 4, 1, 1, {0, 1, {0, 3}, {-1, -1}}},
        // More threads than rows: the extra ones own nothing.
        {5, 8, 4, 1, 1, {-1, -1, {-1, -1}, {-1, -1}}},
        // Rows of 10 grid points: keys scale with the row size.
        {1, 2, 16, 10, 1, {8, 15, {50, 159}, {-1, -1}}},
    };
    for (const auto &c : cases) {
        const grid_block b = block_of_thread(c.thread, c.team, c.rows, c.row_size, c.m);
        EXPECT_EQ(b.first_row, c.expected.first_row) << c.thread << "/" << c.team;
        EXPECT_EQ(b.last_row, c.expected.last_row) << c.thread << "/" << c.team;
        EXPECT_EQ(b.keys_a.first, c.expected.keys_a.first) << c.thread << "/" << c.team;
        EXPECT_EQ(b.keys_a.last, c.expected.keys_a.last) << c.thread << "/" << c.team;
        EXPECT_EQ(b.keys_b.first, c.expected.keys_b.first) << c.thread << "/" << c.team;
        EXPECT_EQ(b.keys_b.last, c.expected.keys_b.last) << c.thread << "/" << c.team;
    }
}

TEST(Blockwise, ExportedFormInsideARegion) {
    const int64_t n[2] = {8, 5};
    std::vector<int64_t> values(3 * 6, -7);
#pragma omp parallel num_threads(3)
    {
        const int t = omp_get_thread_num();
        if (omp_get_num_threads() == 3) {
            int64_t *v = values.data() + 6 * t;
            kivf_adjoint_B_omp_blockwise_init(v, v + 1, v + 2, v + 3, v + 4, v + 5, 2, n, 1);
        }
    }
    const std::vector<int64_t> expected = {0, 2, 0, 14, 25, 39, 3, 5, 0, 29, -1, -1, 6, 7, 15, 39, -1, -1};
    EXPECT_EQ(values, expected);
}

TEST(Blockwise, FirstPositionAtOrAbove) {
    std::vector<node_sort_pair> nodes = {{1, 0}, {3, 1}, {3, 2}, {7, 3}, {9, 4}};
    struct {
        int64_t first, expected;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 3}, {9, 4}, {10, 4}};
    for (auto c : cases)
        EXPECT_EQ(kivf::detail::first_position_at_or_above(nodes.data(), 5, c.first), c.expected) << c.first;
    const node_sort_pair single = {5, 0};
    EXPECT_EQ(kivf::detail::first_position_at_or_above(&single, 1, 9), 0);
}

} // namespace
