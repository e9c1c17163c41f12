// Radix sorts of node_sort_pair arrays and the node order of a plan.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "core/node_order.hpp"
#include "kivf.h"
#include "plan_guard.hpp"

namespace {

using sort_function = void (*)(int64_t, node_sort_pair *, node_sort_pair *, int64_t);

struct named_sort {
    const char *name;
    sort_function sort;
};

const named_sort sorts[] = {{"lsdf", kivf_sort_node_indices_radix_lsdf}, {"msdf", kivf_sort_node_indices_radix_msdf}};

// Pairs in ascending node order with keys below key_limit (small limits give
// many equal keys, which must keep their node order).
std::vector<node_sort_pair> random_pairs(int64_t count, int64_t key_limit, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int64_t> key(0, key_limit - 1);
    std::vector<node_sort_pair> pairs(count);
    for (int64_t j = 0; j < count; ++j) pairs[j] = {key(random), j};
    return pairs;
}

std::vector<node_sort_pair> stable_sorted(std::vector<node_sort_pair> pairs) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const node_sort_pair &a, const node_sort_pair &b) { return a.key < b.key; });
    return pairs;
}

void expect_same(const std::vector<node_sort_pair> &actual, const std::vector<node_sort_pair> &expected,
                 const std::string &context) {
    ASSERT_EQ(actual.size(), expected.size()) << context;
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].key, expected[i].key) << context << " at " << i;
        ASSERT_EQ(actual[i].node_index, expected[i].node_index) << context << " at " << i;
    }
}

// Sorts a copy with the given sort and compares with std::stable_sort.
void check_sort(const named_sort &s, const std::vector<node_sort_pair> &input, int64_t rhigh,
                const std::string &context) {
    std::vector<node_sort_pair> keys0 = input, keys1(input.size());
    s.sort(static_cast<int64_t>(input.size()), keys0.data(), keys1.data(), rhigh);
    expect_same(keys0, stable_sorted(input), context + " " + s.name);
}

// Restores the OpenMP settings a test changes.
struct omp_settings_guard {
    int threads = omp_get_max_threads();
    int dynamic = omp_get_dynamic();
    int levels = omp_get_max_active_levels();
    ~omp_settings_guard() {
        omp_set_num_threads(threads);
        omp_set_dynamic(dynamic);
        omp_set_max_active_levels(levels);
    }
};

TEST(RadixSort, MatchesStableSort) {
    struct {
        int64_t count, key_limit, rhigh;
        int threads;
    } cases[] = {
        {1, 1, 0, 4},                 // one pair
        {2, 2, 0, 4},                 // two pairs, one bit
        {1000, 512, 8, 1},            // one LSD pass
        {1000, 1024, 9, 3},           // two passes, the second on one bit
        {1000, 4096, 11, 2},          // MSD: first level bits 3..11, then buckets
        {3000, 8, 20, 4},             // many equal keys: stability
        {5000, 1 << 18, 17, 4},       // two full passes
        {20000, 1 << 27, 26, 8},      // three passes, MSD recursion below 257
        {777, int64_t{1} << 40, 39, 5},
        {7, 1 << 20, 19, 8},          // fewer pairs than threads
    };
    omp_settings_guard restore;
    for (const auto &c : cases) {
        omp_set_num_threads(c.threads);
        const auto input = random_pairs(c.count, c.key_limit, static_cast<unsigned>(c.count + c.rhigh));
        for (const auto &s : sorts)
            check_sort(s, input, c.rhigh,
                       "count " + std::to_string(c.count) + " rhigh " + std::to_string(c.rhigh) + " threads " +
                           std::to_string(c.threads));
    }
}

// The LSD sort orders by exactly the key bits that 9-bit passes at shifts
// 0, 9, .. <= rhigh cover, 9 ceil((rhigh+1)/9) of them, however it groups
// them into passes: bits above are ignored (also a negative key's sign), and
// narrower key ranges than rhigh promises sort the same.
TEST(RadixSort, LsdOrdersByTheBitsOfItsNineBitPasses) {
    struct {
        int64_t count, key_limit, rhigh;
        int threads;
        bool negative;
    } cases[] = {
        {5000, 1 << 22, 21, 1, false},            // 22 bits: two 11-bit passes
        {5000, 1 << 22, 21, 3, false},
        {5000, 1 << 23, 22, 2, false},            // 23 bits: 8 + 8 + 7
        {4000, 1 << 30, 20, 3, false},            // keys above rhigh: bits 0 .. 26 only
        {3000, 1 << 12, 40, 2, false},            // keys far below the promised width
        {3000, int64_t{1} << 62, 62, 4, true},    // negative keys: bits 0 .. 62
        {3000, 1 << 9, 3, 2, true},               // negative keys, one pass on bits 0 .. 8
    };
    omp_settings_guard restore;
    for (const auto &c : cases) {
        omp_set_num_threads(c.threads);
        auto input = random_pairs(c.count, c.key_limit, static_cast<unsigned>(c.count + c.rhigh));
        if (c.negative)
            for (size_t i = 0; i < input.size(); i += 3) input[i].key = -input[i].key - 1;
        const int covered = static_cast<int>(9 * (c.rhigh / 9 + 1));
        const uint64_t mask = covered >= 64 ? ~uint64_t{0} : (uint64_t{1} << covered) - 1;
        auto expected = input;
        std::stable_sort(expected.begin(), expected.end(), [mask](const node_sort_pair &a, const node_sort_pair &b) {
            return (static_cast<uint64_t>(a.key) & mask) < (static_cast<uint64_t>(b.key) & mask);
        });
        std::vector<node_sort_pair> keys0 = input, keys1(input.size());
        kivf_sort_node_indices_radix_lsdf(c.count, keys0.data(), keys1.data(), c.rhigh);
        expect_same(keys0, expected,
                    "key limit " + std::to_string(c.key_limit) + " rhigh " + std::to_string(c.rhigh) + " threads " +
                        std::to_string(c.threads));
    }
}

TEST(RadixSort, NothingToSort) {
    for (const auto &s : sorts) {
        s.sort(0, nullptr, nullptr, 10); // no pairs: touches nothing
        // rhigh = -1: every key counts as 0, the order stays.
        std::vector<node_sort_pair> keys0 = {{5, 0}, {3, 1}, {4, 2}}, keys1(3);
        const auto input = keys0;
        s.sort(3, keys0.data(), keys1.data(), -1);
        expect_same(keys0, input, s.name);
    }
}

// Teams smaller than omp_get_max_threads(): a single thread of a parallel
// region sorting while 8 threads are the setting (inner regions get one
// thread, or up to 8 with nesting allowed), and dynamic teams.
TEST(RadixSort, TeamsSmallerThanTheSetting) {
    omp_settings_guard restore;
    const auto input = random_pairs(50000, 1 << 20, 7);
    const auto expected = stable_sorted(input);
    for (int levels : {1, 2})
        for (const auto &s : sorts) {
            omp_set_max_active_levels(levels);
            omp_set_num_threads(8);
            std::vector<node_sort_pair> keys0 = input, keys1(input.size());
#pragma omp parallel num_threads(2)
            {
#pragma omp single
                s.sort(static_cast<int64_t>(input.size()), keys0.data(), keys1.data(), 19);
            }
            expect_same(keys0, expected, std::string("nested levels ") + std::to_string(levels) + " " + s.name);
        }
    omp_set_max_active_levels(1);
    omp_set_dynamic(1);
    omp_set_num_threads(8);
    for (int repeat = 0; repeat < 5; ++repeat)
        for (const auto &s : sorts) check_sort(s, input, 19, "dynamic");
}

using plan_guard = kivf_test::core_plan_guard;

TEST(NodeOrder, KeysAndWidth) {
    {
        // n = (16, 16), m = 2: (-0.5, -0.5) starts at (6, 6), (0, 0) at (14, 14).
        plan_guard g;
        const int N[2] = {8, 8}, n[2] = {16, 16};
        kivf_init_guru(&g.plan, 2, N, 2, n, 2, ALLOC_X | SORT_NODE_INDICES, 0);
        const double x[4] = {-0.5, -0.5, 0.0, 0.0};
        std::memcpy(g.plan.x, x, sizeof x);
        EXPECT_EQ(kivf::detail::sort_key(&g.plan, 0), 102);
        EXPECT_EQ(kivf::detail::sort_key(&g.plan, 1), 238);
        EXPECT_EQ(kivf::detail::sort_width(&g.plan), 7); // 256 grid points: bits 0 .. 7
    }
    struct {
        int d;
        int n[3];
        int64_t rhigh;
    } widths[] = {{1, {512}, 8}, {1, {513}, 9}, {2, {32, 16}, 8}, {3, {1, 1, 1}, -1}, {3, {10, 12, 14}, 10}, {0, {}, -1}};
    for (const auto &w : widths) {
        plan_guard g;
        const int N[3] = {1, 1, 1};
        kivf_init_guru(&g.plan, w.d, N, 0, w.n, 0, 0, 0);
        EXPECT_EQ(kivf::detail::sort_width(&g.plan), w.rhigh) << "d = " << w.d << " n[0] = " << w.n[0];
    }
}

// Nodes outside [-0.5, 0.5) still get the key of their wrapped window start
// (the remainder path of the index wrap), as do those at the period's ends.
TEST(NodeOrder, KeysOfNodesOutsideThePeriod) {
    plan_guard g;
    const int N[1] = {8}, n[1] = {16}, m = 2;
    kivf_init_guru(&g.plan, 1, N, 6, n, m, ALLOC_X | SORT_NODE_INDICES, 0);
    const double x[6] = {-0.5, std::nextafter(0.5, 0.0), 1.7, -2.3, 0.5, -1.0};
    std::memcpy(g.plan.x, x, sizeof x);
    for (int64_t j = 0; j < 6; ++j) {
        const int64_t u = static_cast<int64_t>(std::floor(16 * x[j])) - m;
        EXPECT_EQ(kivf::detail::sort_key(&g.plan, j), ((u % 16) + 16) % 16) << "x = " << x[j];
    }
}

// The node order counts the digits while it makes the keys: every digit on
// a team of one, the first one per thread on a team of four.  Grids of
// 16 x 24 x 16 points (two passes) and 2^25 points (three passes, which
// start in the scratch so that the last lands in the plan's array) and a
// grid of one point (no sort, every key 0).
TEST(NodeOrder, SortsNodesByWindowStart) {
    omp_settings_guard restore;
    struct grid_case {
        int N[3], n[3], m;
    };
    const grid_case grids[] = {{{8, 12, 8}, {16, 24, 16}, 3}, {{2048, 1024, 8}, {4096, 2048, 4}, 1}, {{1, 1, 1}, {1, 1, 1}, 0}};
    for (const grid_case &grid : grids)
        for (int threads : {1, 4})
            for (int M : {0, 1, 1000}) {
                omp_set_num_threads(threads);
                plan_guard g;
                const int *n = grid.n, m = grid.m;
                kivf_init_guru(&g.plan, 3, grid.N, M, n, m, ALLOC_X | SORT_NODE_INDICES, 0);
                std::mt19937_64 random(11);
                std::uniform_real_distribution<double> coordinate(-0.5, 0.5);
                for (int64_t i = 0; i < 3 * M; ++i) g.plan.x[i] = coordinate(random);
                if (M > 1) g.plan.x[3] = g.plan.x[0], g.plan.x[4] = g.plan.x[1], g.plan.x[5] = g.plan.x[2]; // equal keys
                kivf::detail::order_nodes(&g.plan);
                std::vector<node_sort_pair> expected(M);
                for (int64_t j = 0; j < M; ++j) {
                    int64_t key = 0;
                    for (int t = 0; t < 3; ++t) {
                        const int64_t u = static_cast<int64_t>(std::floor(n[t] * g.plan.x[3 * j + t])) - m;
                        key = key * n[t] + ((u % n[t]) + n[t]) % n[t];
                    }
                    expected[j] = {key, j};
                }
                expect_same(std::vector<node_sort_pair>(g.plan.node_indices, g.plan.node_indices + M),
                            stable_sorted(expected),
                            "n[0] = " + std::to_string(n[0]) + " threads " + std::to_string(threads) +
                                " M = " + std::to_string(M));
            }
}

} // namespace
