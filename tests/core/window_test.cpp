// The Kaiser-Bessel window, I0, the table size rule and every window table.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/window.hpp"
#include "core/window_row.hpp"
#include "kivf.h"
#include "plan_guard.hpp"
#include "reference_window.hpp"
#include "window_strategies.hpp"

namespace {

using kivf_test::reference_window;

// Window of node coordinate x at the unwrapped grid index g on a grid of n points.
double reference_window_at(double x, int64_t g, int64_t n, int64_t m, double shape) {
    return reference_window(static_cast<long double>(n) * x - g, m, shape);
}

int64_t reference_start(double x, int64_t n, int64_t m) {
    return static_cast<int64_t>(std::floor(static_cast<long double>(n) * x)) - m;
}

int64_t reference_wrap(int64_t g, int64_t n) { return ((g % n) + n) % n; }

// Window values span from b/pi to sinh(b m)/(pi m); r2 = m^2 - y^2 loses about
// m^2 ulps near the support edge, where the window is O(1).  1e-12 relative
// covers m <= 8 with a wide margin.
constexpr double window_tolerance = 1e-12;

void expect_close(double actual, double expected, double relative, const char *what) {
    EXPECT_NEAR(actual, expected, relative * std::fabs(expected)) << what;
}

using plan_guard = kivf_test::core_plan_guard;

// A plan without FFT plans: the tables need only sizes, window and nodes.
void make_plan(plan_guard &g, int d, int N, int n, int m, int M, unsigned flags, int K = 0) {
    std::vector<int> Ns(d, N), ns(d, n);
    kivf_init_lin(&g.plan, d, Ns.data(), M, ns.data(), m, K, flags | ALLOC_X, 0);
}

// Coordinate t of node j: the edge cases -0.5, 0 and just below 0.5 in turn,
// rotated per dimension so every dimension sees each of them.
double edge_coordinate(int64_t j, int64_t t) {
    const double values[3] = {-0.5, 0.0, std::nextafter(0.5, 0.0)};
    return values[(j + t) % 3];
}

void fill_edge_nodes(kivf_plan &plan) {
    for (int64_t j = 0; j < plan.M_total; ++j)
        for (int64_t t = 0; t < plan.d; ++t) plan.x[j * plan.d + t] = edge_coordinate(j, t);
}

TEST(Bessel, AgreesWithStandardLibraryOnBothBranches) {
    EXPECT_EQ(kivf_bessel_i0(0.0), 1.0);
    std::vector<double> points;
    for (double x = 0.01; x < 40.0; x *= 1.17) points.push_back(x);
    for (double x : {1e-8, 14.999, 15.0, std::nextafter(15.0, 16.0), 15.001, 100.0, 600.0}) points.push_back(x);
    for (double x : points) {
        const double expected = std::cyl_bessel_i(0.0, x);
        // The rational approximations are accurate to about 3e-14 relative.
        expect_close(kivf_bessel_i0(x), expected, 1e-13, "I0");
        EXPECT_EQ(kivf_bessel_i0(-x), kivf_bessel_i0(x)) << "x = " << x;
    }
}

TEST(TableSize, M2K) {
    struct {
        int64_t m, K;
    } cases[] = {{0, 4}, {1, 24}, {2, 512}, {3, 2560}, {4, 98304}, {5, 917504}, {6, 8388608}, {7, 75497472},
                 {8, 10 * (int64_t{1} << 24)}, {12, 14 * (int64_t{1} << 24)}};
    for (const auto &c : cases) {
        EXPECT_EQ(kivf_m2K(c.m), c.K) << "m = " << c.m;
        EXPECT_EQ(c.K % (c.m + 2), 0) << "K must be a multiple of m+2";
    }
    // A negative cut-off has no window and no table.
    for (int64_t m : {int64_t{-1}, int64_t{-2}, int64_t{-9}, INT64_MIN}) EXPECT_EQ(kivf_m2K(m), 0) << "m = " << m;
}

TEST(WindowStart, ExamplesAndWrapping) {
    using kivf::detail::window_start;
    using kivf::detail::wrapped_window_start;
    EXPECT_EQ(window_start(16.0, -0.5, 2), -10);
    EXPECT_EQ(window_start(16.0, 0.49, 2), 5);
    EXPECT_EQ(wrapped_window_start(16, -0.5, 2), 6);
    EXPECT_EQ(wrapped_window_start(16, 0.0, 2), 14);
    EXPECT_EQ(wrapped_window_start(16, 0.49, 2), 5);
}

TEST(FgExpTable, RecurrenceGivesGaussianFactors) {
    for (int64_t m : {0, 2, 8}) {
        const double shape = kivf::detail::pi * (2.0 - 1.0 / 2.0);
        std::vector<double> row(2 * m + 2);
        kivf::detail::fg_exp_row(shape, m, row.data());
        EXPECT_EQ(row[0], 1.0);
        // Entry l is a product of about l^2/2 rounded factors: < 2e-13 for l <= 17.
        for (int64_t l = 1; l < 2 * m + 2; ++l)
            expect_close(row[l], std::exp(-static_cast<double>(l * l) / shape), 1e-12, "exp(-l^2/b)");
    }
}

TEST(LinTable, SamplesTheWindowAtEvenSpacing) {
    for (int d : {1, 2}) {
        const int m = 3, K = (m + 2) * 16;
        plan_guard g;
        make_plan(g, d, 8, d == 1 ? 16 : 32, m, 1, PRE_LIN_PSI, K);
        kivf_precompute_lin_psi(&g.plan);
        for (int64_t t = 0; t < d; ++t)
            for (int64_t i = 0; i <= K; ++i) {
                const long double y = static_cast<long double>(i) * (m + 2) / K;
                expect_close(g.plan.psi[t * (K + 1) + i], reference_window(y, m, g.plan.window_shape[t]),
                             window_tolerance, "lin table");
            }
    }
}

// Sorted, the rows follow the order the window step visits the nodes.
TEST(PerDimTable, RowsHoldTheWindowAtEveryGridPoint) {
    for (unsigned order : {0u, unsigned{SORT_NODE_INDICES}})
        for (int d : {1, 2, 3}) {
            const int m = 2, n = 16, M = 5;
            plan_guard g;
            make_plan(g, d, 8, n, m, M, PRE_PSI_PER_DIM | order);
            fill_edge_nodes(g.plan);
            kivf_precompute_psi(&g.plan);
            const int64_t width = 2 * m + 2;
            for (int64_t j = 0; j < M; ++j) {
                for (int64_t t = 0; t < d; ++t) {
                    const std::vector<double> row = kivf_test::per_dim_row(g.plan, j, t);
                    ASSERT_EQ(static_cast<int64_t>(row.size()), width) << "node " << j << " missing from the order";
                    const double x = g.plan.x[j * d + t];
                    const int64_t u = reference_start(x, n, m);
                    for (int64_t l = 0; l < width; ++l)
                        expect_close(row[l],
                                     reference_window_at(x, u + l, n, m, g.plan.window_shape[t]), window_tolerance,
                                     "per-dimension table");
                }
            }
        }
}

TEST(FgTable, HoldsFirstValueAndFactor) {
    for (int d : {1, 2, 3})
        for (int m : {0, 2}) {
            const int n = 16, M = 4;
            plan_guard g;
            make_plan(g, d, 8, n, m, M, PRE_FG_PSI_FACTORS);
            fill_edge_nodes(g.plan);
            kivf_precompute_fg_psi(&g.plan);
            for (int64_t j = 0; j < M; ++j)
                for (int64_t t = 0; t < d; ++t) {
                    const double x = g.plan.x[j * d + t], b = g.plan.window_shape[t];
                    const int64_t u = reference_start(x, n, m);
                    const double *pair = g.plan.psi + 2 * (j * d + t);
                    expect_close(pair[0], reference_window_at(x, u, n, m, b), window_tolerance, "P");
                    // One exp of an argument below 2(m+1)/b: a few ulps.
                    expect_close(pair[1], std::exp(2.0 * (n * x - u) / b), 1e-15, "E");
                }
        }
}

// The tensor table is checked against the window's rows of the same nodes,
// from the row evaluator (itself checked against the window's definition in
// window_row_test), and against the grid.
TEST(TensorTable, ProductsOfRowsAtRowMajorWrappedIndices) {
    for (int d : {1, 2, 3}) {
        const int m = 2, n = 16, M = 6;
        plan_guard tensor;
        make_plan(tensor, d, 8, n, m, M, PRE_PSI_TENSOR);
        fill_edge_nodes(tensor.plan);
        kivf_precompute_full_psi(&tensor.plan);
        const int64_t width = 2 * m + 2, L = static_cast<int64_t>(std::pow(width, d));
        // Row t of node j at rows[(j d + t) width]: the window at the node's
        // distance n x - u from its window start.
        std::vector<double> rows(M * d * width);
        for (int64_t j = 0; j < M; ++j)
            for (int64_t t = 0; t < d; ++t) {
                const double x = tensor.plan.x[j * d + t];
                const double distance = n * x - static_cast<double>(reference_start(x, n, m));
                kivf::detail::kaiser_bessel_row(tensor.plan.window_shape[t], m, distance,
                                                rows.data() + (j * d + t) * width);
            }
        for (int64_t j = 0; j < M; ++j) {
            EXPECT_EQ(tensor.plan.psi_count[j], L);
            for (int64_t e = 0; e < L; ++e) {
                double value = 1.0;
                int64_t index = 0;
                for (int64_t t = 0, rest = e; t < d; ++t) {
                    const int64_t place = static_cast<int64_t>(std::pow(width, d - 1 - t));
                    const int64_t l = rest / place;
                    rest %= place;
                    value *= rows[(j * d + t) * width + l];
                    const double x = tensor.plan.x[j * d + t];
                    index = index * n + reference_wrap(reference_start(x, n, m) + l, n);
                }
                // The same factors multiplied in the same order.
                EXPECT_DOUBLE_EQ(tensor.plan.psi[j * L + e], value) << "d = " << d << " j = " << j << " e = " << e;
                EXPECT_EQ(tensor.plan.psi_grid_index[j * L + e], index) << "d = " << d << " j = " << j << " e = " << e;
            }
        }
    }
}

TEST(TensorTable, Examples) {
    {
        // n = 16, m = 2: x = -0.5 covers grid points 6 .. 11, x = 0.49 covers 5 .. 10.
        plan_guard g;
        make_plan(g, 1, 8, 16, 2, 2, PRE_PSI_TENSOR);
        g.plan.x[0] = -0.5;
        g.plan.x[1] = 0.49;
        kivf_precompute_full_psi(&g.plan);
        for (int64_t l = 0; l < 6; ++l) {
            EXPECT_EQ(g.plan.psi_grid_index[l], 6 + l);
            EXPECT_EQ(g.plan.psi_grid_index[6 + l], 5 + l);
        }
    }
    {
        // d = 2, m = 1: 16 entries per node, l_1 fastest.
        plan_guard g;
        make_plan(g, 2, 8, 16, 1, 1, PRE_PSI_TENSOR);
        g.plan.x[0] = 0.0; // starts at -1 -> wraps to 15
        g.plan.x[1] = -0.5; // starts at -9 -> 7
        kivf_precompute_full_psi(&g.plan);
        EXPECT_EQ(g.plan.psi_count[0], 16);
        const int64_t rows0[4] = {15, 0, 1, 2}, rows1[4] = {7, 8, 9, 10};
        for (int64_t e = 0; e < 16; ++e) EXPECT_EQ(g.plan.psi_grid_index[e], rows0[e / 4] * 16 + rows1[e % 4]);
    }
}

// psi is allocated for one strategy: every other operation must leave it,
// and the node order, untouched (ASan reports any write past its end).
TEST(Precompute, OperationsOfAnotherStrategyWriteNothing) {
    const unsigned strategies[] = {PRE_LIN_PSI, PRE_FG_PSI_FACTORS, PRE_PSI_PER_DIM, PRE_PSI_TENSOR};
    void (*operations[])(kivf_plan *) = {kivf_precompute_lin_psi, kivf_precompute_fg_psi, kivf_precompute_psi,
                                         kivf_precompute_full_psi};
    for (int s = 0; s < 4; ++s) {
        const int d = 2, m = 1, n = 16, M = 3, K = 3 * 4;
        plan_guard g;
        make_plan(g, d, 8, n, m, M, strategies[s] | SORT_NODE_INDICES, K);
        fill_edge_nodes(g.plan);
        const int64_t entries[] = {d * (K + 1), 2 * d * M, (2 * m + 2) * d * M, 16 * M};
        std::vector<double> sentinel(entries[s]);
        for (size_t i = 0; i < sentinel.size(); ++i) sentinel[i] = -1.0 - static_cast<double>(i);
        std::memcpy(g.plan.psi, sentinel.data(), sizeof(double) * sentinel.size());
        for (int64_t j = 0; j < M; ++j) g.plan.node_indices[j] = {-7, -7};
        for (int o = 0; o < 4; ++o) {
            if (o == s) continue;
            operations[o](&g.plan);
            EXPECT_EQ(std::memcmp(g.plan.psi, sentinel.data(), sizeof(double) * sentinel.size()), 0)
                << "operation " << o << " on table " << s;
            EXPECT_EQ(g.plan.node_indices[0].key, -7) << "operation " << o << " on table " << s;
        }
    }
}

// With several strategy flags the window step reads the first table of its
// order, so that is the one table init allocates and precompute_one_psi fills.
TEST(Precompute, OnePsiFillsTheTableTheWindowStepReads) {
    plan_guard g, reference;
    make_plan(g, 2, 8, 16, 2, 4, PRE_LIN_PSI | PRE_FG_PSI_FACTORS | PRE_PSI_PER_DIM | SORT_NODE_INDICES);
    make_plan(reference, 2, 8, 16, 2, 4, PRE_PSI_PER_DIM | SORT_NODE_INDICES);
    fill_edge_nodes(g.plan);
    fill_edge_nodes(reference.plan);
    kivf_precompute_one_psi(&g.plan);
    kivf_precompute_psi(&reference.plan);
    for (int64_t j = 0; j < 4; ++j)
        for (int64_t t = 0; t < 2; ++t)
            EXPECT_EQ(kivf_test::per_dim_row(g.plan, j, t), kivf_test::per_dim_row(reference.plan, j, t)) << j;
    for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(g.plan.node_indices[i].node_index, reference.plan.node_indices[i].node_index);
}

TEST(Precompute, NodeTablesSortNodesUnderTheFlag) {
    for (unsigned strategy : {PRE_FG_PSI_FACTORS, PRE_PSI_PER_DIM, PRE_PSI_TENSOR}) {
        const int M = 50, n = 16, m = 2;
        plan_guard g;
        make_plan(g, 2, 8, n, m, M, strategy | SORT_NODE_INDICES);
        for (int64_t i = 0; i < 2 * M; ++i) g.plan.x[i] = -0.5 + static_cast<double>((i * 37) % 101) / 101.0;
        kivf_precompute_one_psi(&g.plan);
        for (int64_t i = 0; i < M; ++i) {
            const node_sort_pair &p = g.plan.node_indices[i];
            const double *x = g.plan.x + 2 * p.node_index;
            EXPECT_EQ(p.key, reference_wrap(reference_start(x[0], n, m), n) * n +
                                 reference_wrap(reference_start(x[1], n, m), n));
            if (i > 0) {
                const node_sort_pair &q = g.plan.node_indices[i - 1];
                EXPECT_TRUE(q.key < p.key || (q.key == p.key && q.node_index < p.node_index));
            }
        }
    }
}

} // namespace
