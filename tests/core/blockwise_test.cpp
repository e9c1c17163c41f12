// The block partition of the blockwise adjoint and the node search.
#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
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

// Rows handed on: every row receives every node whose window reaches it
// exactly once and in position order, whoever takes it.  Thread 0 starts
// only once every other thread has left the run, so that they must have
// taken its rows, however the system schedules the threads (a pause of a
// fixed length let a loaded machine run thread 0 first); while they take
// rows from each other, shares are also split after their owner began.  A
// team smaller than planned shares out the absent threads' blocks.
TEST(RowShares, EveryRowGetsItsNodesOnceInOrder) {
    struct shares_case {
        int planned, team;
        int64_t rows, m;
    };
    const shares_case cases[] = {{4, 4, 40, 2}, {6, 3, 40, 2}, {3, 3, 9, 3}, {8, 8, 200, 8}};
    for (const auto &c : cases) {
        const int64_t row_size = 8, line = 4;
        std::mt19937_64 random(7);
        std::vector<node_sort_pair> nodes(6000);
        for (size_t j = 0; j < nodes.size(); ++j)
            nodes[j] = {static_cast<int64_t>(random() % static_cast<uint64_t>(c.rows * row_size)),
                        static_cast<int64_t>(j)};
        std::stable_sort(nodes.begin(), nodes.end(), [](auto a, auto b) { return a.key < b.key; });
        const int64_t count = static_cast<int64_t>(nodes.size());
        std::vector<std::vector<int64_t>> expected(c.rows), seen(c.rows);
        std::vector<std::vector<int>> by(c.rows);
        for (int64_t p = 0; p < count; ++p)
            for (int64_t l = 0; l <= 2 * c.m + 1; ++l) expected[(nodes[p].key / row_size + l) % c.rows].push_back(p);
        kivf::detail::row_shares shares(nodes.data(), count, c.planned, c.rows, row_size, line, c.m);
        bool cut_mid_line = false;
        std::atomic<int> left_the_run{0};
#pragma omp parallel num_threads(c.team)
        {
            // Thread 0 holds no share's lock while it waits, so the others
            // never wait for it.
            if (omp_get_thread_num() == 0)
                while (left_the_run.load() < omp_get_num_threads() - 1) std::this_thread::yield();
            shares.run([&](int64_t begin, int64_t end, int64_t first_row, int64_t last_row) {
#pragma omp critical
                {
                    if (begin > 0 && nodes[begin].key / line == nodes[begin - 1].key / line) cut_mid_line = true;
                    for (int64_t p = begin; p < end; ++p)
                        for (int64_t l = 0; l <= 2 * c.m + 1; ++l) {
                            const int64_t r = (nodes[p].key / row_size + l) % c.rows;
                            if (r < first_row || r > last_row) continue;
                            seen[r].push_back(p);
                            if (by[r].empty() || by[r].back() != omp_get_thread_num())
                                by[r].push_back(omp_get_thread_num());
                        }
                }
            });
            ++left_the_run;
        }
        const std::string at =
            std::to_string(c.planned) + "/" + std::to_string(c.team) + " rows " + std::to_string(c.rows);
        int handed_on = 0;
        for (int64_t r = 0; r < c.rows; ++r) {
            EXPECT_EQ(seen[r], expected[r]) << at << " row " << r;
            int planned = 0;
            while (block_of_thread(planned, c.planned, c.rows, row_size, c.m).last_row < r) ++planned;
            handed_on += by[r].size() > 1 || by[r].front() != planned % c.team;
        }
        EXPECT_FALSE(cut_mid_line) << at;
        // The held-up thread's rows went on to others.
        if (c.team > 1 && c.rows >= 4 * c.team) {
            EXPECT_GT(handed_on, 0) << at;
        }
    }
}

// Each share's own rows are reached by no other share's windows (also across
// the grid's end), and its pieces hold the rest of its rows.
TEST(Subgrids, OwnRowsAndPieces) {
    using kivf::detail::subgrid_share;
    struct share_rows {
        int64_t first_row, last_row, own_first, own_last, offset;
    };
    struct subgrid_case {
        const char *what;
        std::vector<int64_t> keys;
        int64_t shift, team, rows, m, total;
        std::vector<share_rows> expected;
    };
    const subgrid_case cases[] = {
        // m = 1: a window covers 4 rows.  Share 1's rows 16, 17 wrap onto
        // share 0's rows 0, 1.
        {"two shares", {0, 1, 2, 5, 6, 9, 10, 14}, 0, 2, 16, 1, 10, {{0, 8, 2, 5, 0}, {6, 17, 9, 15, 5}}},
        // All nodes in one cell: no share owns a row, every row is in a piece.
        {"one cell", {7, 7, 7, 7}, 0, 3, 16, 1, 12, {{7, 10, 11, 10, 0}, {7, 10, 11, 10, 4}, {7, 10, 11, 10, 8}}},
        // Bins of 16 keys: the rows are those the bins can hold.
        {"bins", {3, 17, 20, 40}, 4, 2, 64, 1, 38, {{0, 34, 0, 15, 0}, {16, 50, 35, 50, 19}}},
        // Fewer nodes than threads: the others have nothing to do, and the
        // one share owns all its rows.
        {"fewer nodes", {5}, 0, 3, 16, 1, 0, {{5, 8, 5, 8, 0}, {0, -1, 0, -1, 0}, {0, -1, 0, -1, 0}}},
    };
    for (const auto &c : cases) {
        std::vector<node_sort_pair> nodes;
        for (int64_t key : c.keys) nodes.push_back({key, static_cast<int64_t>(nodes.size())});
        std::vector<subgrid_share> shares(c.team);
        EXPECT_EQ(kivf::detail::plan_subgrids(nodes.data(), static_cast<int64_t>(nodes.size()), c.shift, c.team,
                                              c.rows, 1, c.m, shares.data()),
                  c.total)
            << c.what;
        for (int64_t t = 0; t < c.team; ++t) {
            const share_rows &e = c.expected[t];
            if (shares[t].empty()) {
                EXPECT_GT(e.first_row, e.last_row) << c.what << " share " << t;
                continue;
            }
            EXPECT_EQ(shares[t].first_row, e.first_row) << c.what << " share " << t;
            EXPECT_EQ(shares[t].last_row, e.last_row) << c.what << " share " << t;
            EXPECT_EQ(shares[t].own_first, e.own_first) << c.what << " share " << t;
            EXPECT_EQ(shares[t].own_last, e.own_last) << c.what << " share " << t;
            EXPECT_EQ(shares[t].offset, e.offset) << c.what << " share " << t;
        }
    }
    // One share whose windows would pass round the whole grid.
    const std::vector<node_sort_pair> spread = {{0, 0}, {7, 1}};
    std::vector<subgrid_share> one(1);
    EXPECT_EQ(kivf::detail::plan_subgrids(spread.data(), 2, 0, 1, 8, 1, 1, one.data()), -1);
}

} // namespace
