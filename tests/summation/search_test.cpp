// The near-field search structures: kd-tree, box grid and a brute-force scan
// agree; the grid copes with sources anywhere; the sort keeps its depth low;
// a team builds the same tree as one thread.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "kivk.h"
#include "memory_refusal.hpp"
#include "plan_guard.hpp"
#include "summation/summation.hpp"

namespace {

using kivf::detail::near_field_kernel;

// An initialised plan with its kernel parameter beside it.
struct plan_guard : kivf_test::summation_plan_guard {
    double c;
    plan_guard(int d, kivk_kernel kernel, double shape, unsigned flags, int N, int M, double eps_I, double eps_B,
               int n = 16, int p = 4)
        : c(shape) {
        kivk_init_guru(&plan, d, N, M, kernel, &c, flags, n, 4, p, eps_I, eps_B);
    }
};

struct node_set {
    int d;
    std::vector<double> x;
    std::vector<double> alpha; // complex pairs
    int count() const { return static_cast<int>(x.size()) / d; }
};

// Random sources in the cube of half width `radius`, with duplicates, sources
// on box borders (k eps_I - (1/4 - eps_B/2)) and one at distance exactly eps_I
// from the target `special` along dimension 0.
node_set make_sources(int d, int N, double radius, double eps_I, double eps_B, const double *special,
                      unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> coordinate(-radius, radius), value(-1.0, 1.0);
    node_set s{d, {}, {}};
    for (int k = 0; k < N; ++k) {
        for (int t = 0; t < d; ++t) s.x.push_back(coordinate(random));
        s.alpha.push_back(value(random));
        s.alpha.push_back(value(random));
    }
    for (int k = 0; k < 10; ++k) { // duplicates of the first sources
        for (int t = 0; t < d; ++t) s.x.push_back(s.x[k * d + t]);
        s.alpha.push_back(value(random));
        s.alpha.push_back(value(random));
    }
    const double offset = 0.25 - eps_B / 2;
    for (int k = 0; k < 4; ++k) { // on box borders in every dimension
        for (int t = 0; t < d; ++t) {
            const double border = (k + t) * eps_I - offset;
            s.x.push_back(border >= 0.5 ? border - 1 : border); // 1 is a whole number of boxes
        }
        s.alpha.push_back(value(random));
        s.alpha.push_back(value(random));
    }
    for (int t = 0; t < d; ++t) s.x.push_back(special[t] + (t == 0 ? eps_I : 0.0));
    s.alpha.push_back(1.0);
    s.alpha.push_back(0.5);
    return s;
}

void load_sources(kivk_plan *plan, const node_set &s) {
    std::copy(s.x.begin(), s.x.end(), plan->x);
    for (int k = 0; k < s.count(); ++k) {
        plan->alpha[k][0] = s.alpha[2 * k];
        plan->alpha[k][1] = s.alpha[2 * k + 1];
    }
}

// The near field by scanning every source: the strict test |z| < eps_I.
kivk_complex brute_force(const kivk_plan *plan, const node_set &s, const double *y) {
    const near_field_kernel nf = kivf::detail::near_field_of(plan);
    kivk_complex sum{0.0, 0.0};
    for (int k = 0; k < s.count(); ++k) {
        double z;
        if (s.d == 1) {
            z = y[0] - s.x[k];
        } else {
            double sum2 = 0.0;
            for (int t = 0; t < s.d; ++t) sum2 += (y[t] - s.x[k * s.d + t]) * (y[t] - s.x[k * s.d + t]);
            z = std::sqrt(sum2);
        }
        if (std::fabs(z) >= plan->eps_I) continue;
        const kivk_complex difference = kivf::detail::near_field_difference(nf, z, plan->eps_I);
        sum.re += s.alpha[2 * k] * difference.re - s.alpha[2 * k + 1] * difference.im;
        sum.im += s.alpha[2 * k] * difference.im + s.alpha[2 * k + 1] * difference.re;
    }
    return sum;
}

double abs_sum(const node_set &s) {
    double sum = 0.0;
    for (int k = 0; k < s.count(); ++k) sum += std::hypot(s.alpha[2 * k], s.alpha[2 * k + 1]);
    return sum;
}

struct search_case {
    int d;
    kivk_kernel kernel;
    double c;
    unsigned flags; // NEAR_FIELD_DIRECT or 0
    double radius;  // half width of the cube of sources and targets
    double eps_B;
};

// Every source and target inside the ball, then sources and targets up to
// 0.49 (outside the grid's cube: they fall into clamped edge boxes), and a
// boundary width of 1/2 or more (one box).
const search_case search_cases[] = {
    {1, one_over_x, 0.0, 0, 0.18, 0.125},
    {2, multiquadric, 0.3, 0, 0.18, 0.125},
    {3, gaussian, 0.2, 0, 0.18, 0.125},
    {1, multiquadric, 0.3, NEAR_FIELD_DIRECT, 0.18, 0.125},
    {2, one_over_x, 0.0, NEAR_FIELD_DIRECT, 0.18, 0.125},
    {3, logarithm, 0.0, NEAR_FIELD_DIRECT, 0.18, 0.125},
    {1, gaussian, 0.2, 0, 0.49, 0.125},
    {2, multiquadric, 0.3, 0, 0.49, 0.125},
    {3, multiquadric, 0.3, 0, 0.49, 0.125},
    {2, multiquadric, 0.3, 0, 0.3, 0.5},
    {3, gaussian, 0.2, 0, 0.3, 0.75},
};

// The near fields of the three searches differ only in the order of their
// sums: 1e-12 of sum |alpha| (terms are at most a few units times |alpha_k|).
TEST(NearField, TreeGridAndBruteForceAgree) {
    const double eps_I = 0.125;
    for (const search_case &sc : search_cases) {
        const int N = 300, M = 120;
        const double special[3] = {0.0625, -0.03125, 0.015625};
        const node_set s = make_sources(sc.d, N, sc.radius, eps_I, sc.eps_B, special, 7u + sc.d);
        plan_guard tree(sc.d, sc.kernel, sc.c, sc.flags | KEEP_SOURCE_ORDER, s.count(), M, eps_I, sc.eps_B);
        plan_guard grid(sc.d, sc.kernel, sc.c, sc.flags | NEAR_FIELD_GRID, s.count(), M, eps_I, sc.eps_B);
        load_sources(&tree.plan, s);
        load_sources(&grid.plan, s);
        kivk_precompute_source_nodes(&tree.plan);
        kivk_precompute_source_nodes(&grid.plan);
        ASSERT_GE(grid.plan.boxes_per_dim, 1);

        std::mt19937 random(99);
        std::uniform_real_distribution<double> coordinate(-sc.radius, sc.radius);
        std::vector<double> targets;
        for (int j = 0; j < M; ++j)
            for (int t = 0; t < sc.d; ++t) targets.push_back(coordinate(random));
        for (int t = 0; t < sc.d; ++t) targets[t] = special[t];
        for (int t = 0; t < sc.d; ++t) targets[sc.d + t] = s.x[t]; // at a duplicated source

        const near_field_kernel nf_tree = kivf::detail::near_field_of(&tree.plan);
        const near_field_kernel nf_grid = kivf::detail::near_field_of(&grid.plan);
        const double tolerance = 1e-12 * abs_sum(s);
        double lo[3], hi[3];
        for (int j = 0; j < M; ++j) {
            const double *y = &targets[j * sc.d];
            const kivk_complex expected = brute_force(&tree.plan, s, y);
            const kivk_complex by_tree = kivf::detail::tree_near_field(&tree.plan, nf_tree, y, lo, hi);
            const kivk_complex by_grid = kivf::detail::box_grid_near_field(&grid.plan, nf_grid, y);
            EXPECT_NEAR(by_tree.re, expected.re, tolerance) << "d = " << sc.d << " target " << j;
            EXPECT_NEAR(by_tree.im, expected.im, tolerance) << "d = " << sc.d << " target " << j;
            EXPECT_NEAR(by_grid.re, expected.re, tolerance) << "d = " << sc.d << " target " << j;
            EXPECT_NEAR(by_grid.im, expected.im, tolerance) << "d = " << sc.d << " target " << j;
        }
    }
}

// The source exactly eps_I away contributes nothing (strict test), both
// copies of a duplicated source contribute, a lone source is found.
TEST(NearField, StrictRadiusDuplicatesAndSingleSource) {
    const double eps_I = 0.125, eps_B = 0.125;
    for (unsigned grid_flag : {0u, NEAR_FIELD_GRID}) {
        plan_guard g(2, multiquadric, 0.3, grid_flag | KEEP_SOURCE_ORDER, 3, 1, eps_I, eps_B);
        const double x[6] = {0.0, 0.0, 0.0, 0.0, 0.125, 0.0}; // a duplicate pair and one at eps_I
        std::copy(x, x + 6, g.plan.x);
        for (int k = 0; k < 3; ++k) {
            g.plan.alpha[k][0] = 1.0;
            g.plan.alpha[k][1] = 0.0;
        }
        kivk_precompute_source_nodes(&g.plan);
        const double y[2] = {0.0, 0.0};
        const near_field_kernel nf = kivf::detail::near_field_of(&g.plan);
        double lo[2], hi[2];
        const kivk_complex near = grid_flag ? kivf::detail::box_grid_near_field(&g.plan, nf, y)
                                            : kivf::detail::tree_near_field(&g.plan, nf, y, lo, hi);
        const kivk_complex one = kivf::detail::near_field_difference(nf, 0.0, eps_I);
        EXPECT_DOUBLE_EQ(near.re, 2 * one.re) << grid_flag;
    }
    plan_guard single(1, one_over_modulus, 0.0, KEEP_SOURCE_ORDER, 1, 1, 0.125, 0.125);
    single.plan.x[0] = 0.05;
    single.plan.alpha[0][0] = 2.0;
    single.plan.alpha[0][1] = 0.0;
    kivk_precompute_source_nodes(&single.plan);
    const double y = 0.0;
    double lo, hi;
    const near_field_kernel nf = kivf::detail::near_field_of(&single.plan);
    const kivk_complex near = kivf::detail::tree_near_field(&single.plan, nf, &y, &lo, &hi);
    EXPECT_NEAR(near.re, 2 * kivf::detail::near_field_difference(nf, -0.05, 0.125).re, 1e-14);
}

TEST(BoxGrid, BoxesPerDimension) {
    struct {
        double eps_I, eps_B;
        int d, boxes_per_dim, box_total;
    } const cases[] = {
        {0.1, 0.1, 2, 5, 25},
        {0.125, 0.0625, 3, 4, 64},
        {0.125, 0.5, 2, 1, 1},  // the boundary zone fills the period
        {0.125, 0.75, 1, 1, 1}, // eps_B beyond 1/2
    };
    for (const auto &c : cases) {
        plan_guard g(c.d, gaussian, 0.2, NEAR_FIELD_GRID, 5, 2, c.eps_I, c.eps_B, 8, 2);
        EXPECT_EQ(g.plan.boxes_per_dim, c.boxes_per_dim) << c.eps_I << " " << c.eps_B;
        EXPECT_EQ(g.plan.box_total, c.box_total) << c.eps_I << " " << c.eps_B;
        EXPECT_NE(g.plan.box_start, nullptr);
        EXPECT_EQ(g.plan.source_order, nullptr);
    }
}

TEST(BoxGrid, ClampsCoordinatesToTheGrid) {
    using kivf::detail::box_coordinate;
    EXPECT_EQ(box_coordinate(-0.49, 0.125, 0.125, 4), 0);
    EXPECT_EQ(box_coordinate(0.49, 0.125, 0.125, 4), 3);
    EXPECT_EQ(box_coordinate(-0.1875, 0.125, 0.125, 4), 0); // the border at -(1/4 - eps_B/2)
    EXPECT_EQ(box_coordinate(-0.0625, 0.125, 0.125, 4), 1); // one box further
    EXPECT_EQ(box_coordinate(std::nan(""), 0.125, 0.125, 4), 0);
    EXPECT_EQ(box_coordinate(0.3, 0.125, 0.6, 1), 0);
}

TEST(BoxGrid, FourDimensionsGiveNaN) {
    plan_guard g(4, gaussian, 0.2, NEAR_FIELD_GRID, 3, 2, 0.125, 0.125, 4, 2);
    EXPECT_EQ(g.plan.box_start, nullptr); // no grid is built
    for (int i = 0; i < 12; ++i) g.plan.x[i] = 0.01 * i;
    for (int i = 0; i < 8; ++i) g.plan.y[i] = -0.01 * i;
    for (int k = 0; k < 3; ++k) g.plan.alpha[k][0] = g.plan.alpha[k][1] = 1.0;
    kivk_precompute(&g.plan);
    kivk_trafo(&g.plan);
    for (int j = 0; j < 2; ++j) EXPECT_TRUE(std::isnan(g.plan.f[j][0]));
}

// B^3 = 5001^3 boxes do not fit the 32-bit box count: the set-up takes the
// out-of-memory path instead of overflowing and writing past its arrays.
TEST(BoxGridDeathTest, RefusesGridsTooLargeForTheBoxCount) {
    const auto build = [] {
        kivf_die_hook = kivf_test::report_and_exit;
        plan_guard g(3, gaussian, 0.2, NEAR_FIELD_GRID, 3, 2, 1e-4, 0.0, 4, 2);
    };
    EXPECT_EXIT(build(), testing::ExitedWithCode(1), "out of memory");
}

// The sort as the kd-tree was first described: recursion on the first part,
// the loop on the second.  The reference for the permutation.
void reference_quicksort(int d, int t, double *x, int *order, int N) {
    while (N > 1) {
        const double v = x[(N / 2) * d + t];
        int i = 0, j = N - 1;
        while (i <= j) {
            while (x[i * d + t] < v) ++i;
            while (x[j * d + t] > v) --j;
            if (i <= j) {
                for (int s = 0; s < d; ++s) std::swap(x[i * d + s], x[j * d + s]);
                std::swap(order[i], order[j]);
                ++i;
                --j;
            }
        }
        if (j > 0) reference_quicksort(d, t, x, order, j + 1);
        if (i >= N - 1) return;
        x += i * d;
        order += i;
        N -= i;
    }
}

// Rows of keys from `levels` values (many equal keys), in the order the
// permutation under test and its reference start from, with each row's
// coefficient holding its first place.
struct rows_to_permute {
    int d, N;
    std::vector<double> x, expected_x;
    std::vector<int> order, expected_order;
    std::vector<kivf_complex> alpha;

    rows_to_permute(int d_, int N_, int levels, unsigned seed)
        : d(d_), N(N_), x(static_cast<size_t>(N_) * d_), order(N_), expected_order(N_), alpha(N_) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> level(0, levels - 1);
        for (double &v : x) v = level(random) / (2.0 * levels) - 0.25;
        expected_x = x;
        std::iota(order.begin(), order.end(), 0);
        std::iota(expected_order.begin(), expected_order.end(), 0);
        for (int k = 0; k < N; ++k) alpha[k][0] = alpha[k][1] = k;
    }

    // The permutation and the reference's agree, and every coefficient
    // stayed with its row.
    void expect_same_permutation(const std::string &what) const {
        EXPECT_EQ(order, expected_order) << what;
        EXPECT_EQ(x, expected_x) << what;
        for (int k = 0; k < N; ++k) ASSERT_EQ(alpha[k][0], order[k]) << what << " row " << k;
    }
};

TEST(Quicksort, SamePermutationAsTheDescribedSort) {
    for (int d : {1, 2, 3}) {
        rows_to_permute rows(d, 500, 21, 3u + d);
        const int t = d - 1;
        kivf::detail::quicksort(d, t, rows.x.data(), rows.alpha.data(), rows.order.data(), rows.N);
        reference_quicksort(d, t, rows.expected_x.data(), rows.expected_order.data(), rows.N);
        rows.expect_same_permutation("d = " + std::to_string(d));
    }
}

// The tree as described: the rows sorted by the split coordinate, the first
// half built on the next coordinate, the rows after the median likewise.
void reference_build_tree(int d, int t, double *x, int *order, int N) {
    while (N > 1) {
        reference_quicksort(d, t, x, order, N);
        const int m = N >> 1, next = (t + 1) % d;
        reference_build_tree(d, next, x, order, m);
        x += (m + 1) * d;
        order += m + 1;
        N -= m + 1;
        t = next;
    }
}

// Trees of many sources are sorted and split by the tasks of a team: the
// same permutation as the described steps on one thread, with every
// coefficient and order entry beside its row, whatever the team (keys of
// few values, so that partitions meet many equal keys).
TEST(KdTree, TeamBuildsTheDescribedTree) {
    const int team = omp_get_max_threads();
    for (int d : {2, 3})
        for (int threads : {1, 4}) {
            rows_to_permute rows(d, 100000, 301, 11u + d);
            omp_set_num_threads(threads);
            kivf::detail::BuildTree(d, 0, rows.x.data(), rows.alpha.data(), rows.order.data(), rows.N);
            omp_set_num_threads(team);
            reference_build_tree(d, 0, rows.expected_x.data(), rows.expected_order.data(), rows.N);
            rows.expect_same_permutation("d = " + std::to_string(d) + ", " + std::to_string(threads) + " threads");
        }
}

// Keys that put the segment's largest value at its middle every time: the
// first part is all but one row at every level, so recursion on the first
// part would nest N deep.  Run on a 256 KiB stack, which N = 10000 frames
// would overflow.
std::vector<double> first_part_killer(int N) {
    std::vector<double> a(1, 0.0);
    for (int n = 2; n <= N; ++n) {
        a.push_back(0.0);
        a[n - 1] = a[n / 2];
        a[n / 2] = n - 1;
    }
    return a;
}

void *sort_killer(void *result) {
    const int N = 10000;
    std::vector<double> x = first_part_killer(N);
    std::vector<kivf_complex> alpha(N);
    kivf::detail::quicksort(1, 0, x.data(), alpha.data(), nullptr, N);
    *static_cast<bool *>(result) = std::is_sorted(x.begin(), x.end());
    return nullptr;
}

TEST(Quicksort, DepthStaysLogarithmic) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    bool sorted = false;
    ASSERT_EQ(pthread_create(&thread, &attributes, sort_killer, &sorted), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(sorted);
}

TEST(KdTree, RowsFollowTheirCoefficientsAndOrder) {
    const int d = 3, N = 257;
    plan_guard g(d, gaussian, 0.2, KEEP_SOURCE_ORDER, N, 1, 0.1, 0.1, 8, 2);
    std::mt19937 random(17);
    std::uniform_real_distribution<double> coordinate(-0.2, 0.2);
    std::vector<double> x(N * d);
    for (double &v : x) v = coordinate(random);
    std::copy(x.begin(), x.end(), g.plan.x);
    for (int k = 0; k < N; ++k) g.plan.alpha[k][0] = g.plan.alpha[k][1] = k;
    kivk_precompute_source_nodes(&g.plan);
    for (int k = 0; k < N; ++k) {
        const int original = g.plan.source_order[k];
        EXPECT_EQ(g.plan.alpha[k][0], original);
        for (int t = 0; t < d; ++t) EXPECT_EQ(g.plan.x[k * d + t], x[original * d + t]);
    }
}

} // namespace
