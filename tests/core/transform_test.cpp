// The fast transform and its adjoint against the exact sums, for every window
// strategy, adjoint mode and FFT arrangement.
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "core/transform.hpp"
#include "counting_hooks.hpp"
#include "kivf.h"
#include "window_strategies.hpp"

namespace {

using cplx = std::complex<double>;

constexpr unsigned arrays = ALLOC_X | ALLOC_F | ALLOC_F_HAT | CREATE_FFT_PLANS;

// A plan with seeded random nodes and data; releases itself.
struct test_plan {
    kivf_plan plan;
    test_plan(std::vector<int> N, std::vector<int> n, int M, int m, unsigned flags, int K = 0) {
        std::memset(&plan, 0, sizeof plan);
        kivf_init_lin(&plan, static_cast<int>(N.size()), N.data(), M, n.data(), m, K, flags,
                      FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        std::mt19937_64 rng(12345);
        std::uniform_real_distribution<double> node(-0.5, 0.5), value(-1.0, 1.0);
        for (int64_t i = 0; i < plan.d * plan.M_total; ++i) plan.x[i] = node(rng);
        randomise(rng);
    }
    template <class Rng>
    void randomise(Rng &rng) {
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        for (int64_t k = 0; k < plan.N_total; ++k) plan.f_hat[k][0] = value(rng), plan.f_hat[k][1] = value(rng);
        for (int64_t j = 0; j < plan.M_total; ++j) plan.f[j][0] = value(rng), plan.f[j][1] = value(rng);
    }
    ~test_plan() { kivf_finalize(&plan); }

    void precompute() {
        if (plan.flags & PRE_LIN_PSI) kivf_precompute_lin_psi(&plan);
        kivf_precompute_one_psi(&plan);
    }
    std::vector<cplx> f() const { return {reinterpret_cast<cplx *>(plan.f), reinterpret_cast<cplx *>(plan.f + plan.M_total)}; }
    std::vector<cplx> f_hat() const {
        return {reinterpret_cast<cplx *>(plan.f_hat), reinterpret_cast<cplx *>(plan.f_hat + plan.N_total)};
    }
    void set_f(const std::vector<cplx> &v) { std::memcpy(plan.f, v.data(), v.size() * sizeof(cplx)); }
    void set_f_hat(const std::vector<cplx> &v) { std::memcpy(plan.f_hat, v.data(), v.size() * sizeof(cplx)); }
};

double relative_l2(const std::vector<cplx> &exact, const std::vector<cplx> &approx) {
    return kivf_error_l_2_complex(reinterpret_cast<const kivf_complex *>(exact.data()),
                                  reinterpret_cast<const kivf_complex *>(approx.data()),
                                  static_cast<int64_t>(exact.size()));
}

// Fast and direct, both directions; returns the two relative errors.
std::pair<double, double> fast_against_direct(test_plan &t) {
    const auto coefficients = t.f_hat();
    const auto samples = t.f();
    kivf_trafo_direct(&t.plan);
    const auto exact_f = t.f();
    kivf_trafo(&t.plan);
    const double trafo_error = relative_l2(exact_f, t.f());
    EXPECT_EQ(t.f_hat(), coefficients) << "the transform must not change f_hat";
    t.set_f(samples);
    kivf_adjoint_direct(&t.plan);
    const auto exact_f_hat = t.f_hat();
    kivf_adjoint(&t.plan);
    const double adjoint_error = relative_l2(exact_f_hat, t.f_hat());
    EXPECT_EQ(t.f(), samples) << "the adjoint must not change f";
    return {trafo_error, adjoint_error};
}

const auto &strategies = kivf_test::window_strategies;

struct accuracy_case {
    int m;
    double bound;
};

// sigma = 2: the Kaiser-Bessel window's aliasing error falls like e^{-2 pi m
// sqrt(1 - 1/sigma)}, about 1e-15 at m = 8, 1e-7 at m = 4, 1e-4 at m = 2.
const accuracy_case accuracies[] = {{8, 1e-12}, {4, 1e-6}, {2, 1e-3}};

struct shape_case {
    std::vector<int> N;
    int M;
};

const shape_case shapes[] = {{{32}, 150}, {{16, 12}, 120}, {{8, 10, 6}, 80}, {{6, 4, 8, 4}, 40}};

std::vector<int> oversampled(const std::vector<int> &N) {
    std::vector<int> n;
    for (int v : N) n.push_back(2 * v);
    return n;
}

TEST(FastTransform, EveryStrategyDimensionAndCutOff) {
    for (const auto &shape : shapes)
        for (const auto &strategy : strategies)
            for (const auto &accuracy : accuracies) {
                // m = 8 needs a grid of at least 2m+3 points per dimension.
                std::vector<int> N = shape.N, n = oversampled(shape.N);
                for (size_t t = 0; t < N.size(); ++t)
                    if (N[t] <= accuracy.m) N[t] = 2 * ((accuracy.m + 2) / 2) + 2, n[t] = 2 * N[t];
                if (N.size() == 4 && accuracy.m == 8) continue; // 20^4 points: covered by the general-path test
                for (unsigned mode : {0u, ADJOINT_OMP_BLOCKWISE}) {
                    const unsigned flags = arrays | PRE_PHI_HUT_INV | strategy.flags | mode;
                    test_plan t(N, n, shape.M, accuracy.m, flags, (accuracy.m + 2) << 14);
                    t.precompute();
                    auto [trafo_error, adjoint_error] = fast_against_direct(t);
                    // Interpolation with 2^14 table steps per grid step adds
                    // about h^2/8 |phi''/phi| ~ 1e-10; four dimensions add up
                    // the window error of each.
                    double bound = N.size() == 4 ? 2 * accuracy.bound : accuracy.bound;
                    if (strategy.flags == PRE_LIN_PSI) bound = std::max(bound, 1e-8);
                    const std::string what = std::string(strategy.name) + ", d = " + std::to_string(N.size()) +
                                             ", m = " + std::to_string(accuracy.m) +
                                             (mode ? ", blockwise" : ", without the blockwise flag");
                    EXPECT_LT(trafo_error, bound) << what;
                    EXPECT_LT(adjoint_error, bound) << what;
                }
            }
}

TEST(FastTransform, FlagsThatChangeOnlyTheArrangement) {
    // In-place or out-of-place FFT, tabulated or evaluated deconvolution
    // factors, sorted or unsorted nodes: a pairwise cover.
    const unsigned variants[] = {0, OUT_OF_PLACE_FFT, PRE_PHI_HUT_INV, SORT_NODE_INDICES,
                                 OUT_OF_PLACE_FFT | SORT_NODE_INDICES | PRE_PHI_HUT_INV,
                                 OUT_OF_PLACE_FFT | ADJOINT_OMP_BLOCKWISE};
    for (const auto &shape : {shape_case{{64}, 100}, shape_case{{24, 32}, 100}, shape_case{{12, 10, 14}, 60}})
        for (unsigned variant : variants)
            for (unsigned strategy : {0u, PRE_PSI_PER_DIM, PRE_PSI_TENSOR}) {
                test_plan t(shape.N, oversampled(shape.N), shape.M, 6, arrays | variant | strategy);
                t.precompute();
                auto [trafo_error, adjoint_error] = fast_against_direct(t);
                // m = 6, sigma = 2: about 1e-12.
                EXPECT_LT(trafo_error, 1e-10) << std::hex << variant << " " << strategy;
                EXPECT_LT(adjoint_error, 1e-10) << std::hex << variant << " " << strategy;
            }
}

// <A f_hat, f> = <f_hat, A^H f> for the fast operators themselves, at sizes
// where the direct sums would be slow.
TEST(FastTransform, AdjointIdentity) {
    for (const auto &strategy : strategies)
        for (unsigned mode : {0u, ADJOINT_OMP_BLOCKWISE})
            for (const auto &N : {std::vector<int>{4096}, std::vector<int>{128, 96}, std::vector<int>{32, 24, 40}}) {
                const int M = N.size() == 1 ? 20000 : N.size() == 2 ? 8000 : 3000;
                test_plan t(N, oversampled(N), M, 5, arrays | PRE_PHI_HUT_INV | strategy.flags | mode, 7 << 12);
                t.precompute();
                const auto u = t.f_hat(), v = t.f();
                kivf_trafo(&t.plan);
                const auto Au = t.f();
                t.set_f(v);
                kivf_adjoint(&t.plan);
                const auto AHv = t.f_hat();
                cplx left = 0, right = 0;
                double scale = 0;
                for (size_t j = 0; j < v.size(); ++j) left += Au[j] * std::conj(v[j]), scale += std::abs(Au[j] * v[j]);
                for (size_t k = 0; k < u.size(); ++k) right += u[k] * std::conj(AHv[k]);
                // Both sides are the same sum up to the rounding of the FFT and
                // the window step.
                EXPECT_LT(std::abs(left - right) / scale, 1e-13)
                    << strategy.name << (mode ? " blockwise" : " without the blockwise flag") << " d = " << N.size();
            }
}

TEST(FastTransform, BlockwiseAdjointIsReproducibleForAnyTeam) {
    for (unsigned strategy : {0u, PRE_PSI_PER_DIM, PRE_PSI_TENSOR}) {
        test_plan t({64, 48}, {128, 96}, 3000, 4, arrays | ADJOINT_OMP_BLOCKWISE | PRE_PHI_HUT_INV | strategy);
        t.precompute();
        kivf_adjoint(&t.plan);
        const auto reference = t.f_hat();
        const int before = omp_get_max_threads();
        for (int threads : {1, 2, 3, 7}) {
            omp_set_num_threads(threads);
            kivf_adjoint(&t.plan);
            const auto first = t.f_hat();
            // Each grid point is summed by one thread in key order: bitwise
            // the same on every run with this team, and the same sum as with
            // any other team up to the order of additions.
            kivf_adjoint(&t.plan);
            EXPECT_EQ(t.f_hat(), first) << "threads = " << threads;
            EXPECT_LT(relative_l2(reference, first), 1e-14) << "threads = " << threads;
        }
        omp_set_num_threads(before);

        // Without ADJOINT_OMP_BLOCKWISE (the nodes still sorted) only the
        // full tensor table adds atomically on a team: the blockwise sums up
        // to the order of additions.  With window rows a team scatters on
        // the plan's node order as blockwise does: the same bits.
        for (int threads : {2, 3, 7}) {
            omp_set_num_threads(threads);
            t.plan.flags |= ADJOINT_OMP_BLOCKWISE;
            kivf_adjoint(&t.plan);
            const auto owned = t.f_hat();
            t.plan.flags &= ~ADJOINT_OMP_BLOCKWISE;
            kivf_adjoint(&t.plan);
            if (strategy == PRE_PSI_TENSOR)
                EXPECT_LT(relative_l2(owned, t.f_hat()), 1e-14) << "tensor, threads = " << threads;
            else
                EXPECT_EQ(t.f_hat(), owned) << "strategy " << strategy << " threads = " << threads;
        }
        omp_set_num_threads(before);
    }
}

// Without a node order (the one-dimensional defaults) an adjoint of several
// threads bins the nodes for the call and scatters by subgrids, or in one
// dimension splits the grid among the threads: the same bits on every run
// with one team, the same sums as one thread up to the order of additions,
// and the window tables still read by node number.
TEST(FastTransform, AdjointWithoutNodeOrderIsReproducible) {
    struct order_case {
        std::vector<int> N;
        unsigned strategy;
    };
    const order_case cases[] = {{{256}, PRE_PSI_PER_DIM}, {{256}, 0u}, {{32, 24}, PRE_PSI_PER_DIM}, {{32}, PRE_LIN_PSI}};
    for (const auto &c : cases) {
        test_plan t(c.N, oversampled(c.N), 2000, 6, arrays | PRE_PHI_HUT_INV | c.strategy);
        t.precompute();
        const int before = omp_get_max_threads();
        omp_set_num_threads(1);
        kivf_adjoint(&t.plan);
        const auto alone = t.f_hat();
        omp_set_num_threads(4);
        kivf_adjoint(&t.plan);
        const auto first = t.f_hat();
        kivf_adjoint(&t.plan);
        omp_set_num_threads(before);
        EXPECT_EQ(t.f_hat(), first) << "d = " << c.N.size() << " strategy " << c.strategy;
        EXPECT_LT(relative_l2(alone, first), 1e-14) << "d = " << c.N.size() << " strategy " << c.strategy;
        // m = 6, sigma = 2: the window's error is about 1e-11.
        kivf_adjoint_direct(&t.plan);
        EXPECT_LT(relative_l2(t.f_hat(), first), 1e-9) << "d = " << c.N.size() << " strategy " << c.strategy;
    }
}

// The subgrid scatter (the blockwise adjoint in one to three dimensions, and
// every adjoint of several threads on a plan without node order, from 1024
// nodes a thread) on node sets that stress its shares: windows that wrap
// round the grid's end, all nodes in one cell (no share owns a row), nodes
// in one corner (most threads share rows).  The result is the same bits on
// every run with one team and the same sums as one thread, which scatters
// node by node into the grid, up to the order of additions.  One dimension
// without node order splits the grid into runs instead, cutting the windows
// that wrap or cross a run, also where the grid has fewer runs than the
// team has threads.
TEST(FastTransform, SubgridAdjointOnAwkwardNodes) {
    enum layout { random_nodes, wrapping, one_cell, corner };
    struct subgrid_case {
        std::vector<int> N;
        unsigned flags;
        layout nodes;
    };
    const unsigned blockwise = ADJOINT_OMP_BLOCKWISE | SORT_NODE_INDICES;
    const subgrid_case cases[] = {
        {{256}, 0u, random_nodes},
        {{256}, 0u, wrapping},
        {{256}, 0u, one_cell},
        {{16}, 0u, random_nodes},
        {{16}, 0u, wrapping}, // 3 runs of 32 points for up to 8 threads
        {{64, 24}, blockwise, random_nodes},
        {{64, 24}, blockwise, wrapping},
        {{64, 24}, blockwise, one_cell},
        {{64, 24}, 0u, corner},
        {{12, 16, 10}, blockwise, random_nodes},
        {{12, 16, 10}, blockwise, wrapping},
        {{12, 16, 10}, 0u, corner},
    };
    const int M = 9000;
    for (const auto &c : cases) {
        // 128 rows of dimension 0: room for the pieces of two and three
        // threads (18 rows each), not of eight (blockwise).
        const std::vector<int> n = c.N.size() == 3 ? std::vector<int>{128, 32, 24} : oversampled(c.N);
        test_plan t(c.N, n, M, 4, arrays | PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | c.flags);
        const int64_t d = t.plan.d;
        std::mt19937_64 rng(77);
        std::uniform_real_distribution<double> near_edge(0.45, 0.55), anywhere(-0.5, 0.5), in_corner(0.3, 0.31);
        for (int64_t j = 0; j < M; ++j)
            for (int64_t k = 0; k < d; ++k) {
                double &x = t.plan.x[j * d + k];
                if (c.nodes == wrapping) {
                    x = near_edge(rng);
                    if (x >= 0.5) x -= 1.0;
                } else if (c.nodes == one_cell) {
                    x = 0.1 + 1e-5 * static_cast<double>(j % 3);
                } else if (c.nodes == corner) {
                    x = in_corner(rng);
                } else {
                    x = anywhere(rng);
                }
            }
        t.precompute();
        const int before = omp_get_max_threads();
        omp_set_num_threads(1);
        kivf_adjoint(&t.plan);
        const auto alone = t.f_hat();
        for (int threads : {2, 3, 8}) {
            omp_set_num_threads(threads);
            kivf_adjoint(&t.plan);
            const auto first = t.f_hat();
            kivf_adjoint(&t.plan);
            EXPECT_EQ(t.f_hat(), first) << "d = " << d << " layout " << c.nodes << " threads " << threads;
            EXPECT_LT(relative_l2(alone, first), 1e-14) << "d = " << d << " layout " << c.nodes << " threads " << threads;
        }
        omp_set_num_threads(before);
    }
}

// Grids of 2^16 points and more planned under FFTW_ESTIMATE take the FFT
// line by line over the lines that hold values: every dimension's runs of
// coefficient positions must be found, in place and out of place, also when
// the last dimension's length is not a multiple of the blocks of lines.
TEST(FastTransform, LargeEstimatedGridsByLines) {
    struct line_case {
        std::vector<int> N, n;
        unsigned arrangement;
    };
    const line_case cases[] = {
        {{128, 96}, {256, 256}, 0u},
        {{128, 96}, {256, 256}, OUT_OF_PLACE_FFT},
        {{16, 20}, {2048, 40}, 0u},
        {{127, 95}, {256, 256}, 0u}, // odd bandwidths: one more nonnegative frequency than negative
        {{12, 16, 30}, {32, 32, 72}, OUT_OF_PLACE_FFT},
        {{12, 16, 30}, {32, 32, 72}, 0u},
    };
    for (const auto &c : cases) {
        test_plan t(c.N, c.n, 300, 6, arrays | PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | SORT_NODE_INDICES | c.arrangement);
        t.precompute();
        for (int threads : {1, 3}) {
            const int before = omp_get_max_threads();
            omp_set_num_threads(threads);
            auto [trafo_error, adjoint_error] = fast_against_direct(t);
            omp_set_num_threads(before);
            // m = 6 with sigma >= 2: the window's error is about 1e-11.
            EXPECT_LT(trafo_error, 1e-9) << "N[0] = " << c.N[0] << " d = " << c.N.size() << " threads " << threads;
            EXPECT_LT(adjoint_error, 1e-9) << "N[0] = " << c.N[0] << " d = " << c.N.size() << " threads " << threads;
        }
    }
}

TEST(FastTransform, MoreThreadsThanRows) {
    // n[0] = 2m+3 = 11 rows and 16 threads: the extra threads own no block.
    const int before = omp_get_max_threads();
    omp_set_num_threads(16);
    test_plan t({10, 16}, {11, 32}, 200, 4, arrays | ADJOINT_OMP_BLOCKWISE | PRE_PSI_PER_DIM | PRE_PHI_HUT_INV);
    t.precompute();
    auto [trafo_error, adjoint_error] = fast_against_direct(t);
    omp_set_num_threads(before);
    // m = 4 with sigma = 1.1 in dimension 0: a coarse bound.
    EXPECT_LT(trafo_error, 1e-2);
    EXPECT_LT(adjoint_error, 1e-2);
}

TEST(FastTransform, GeneralPathAgreesWithDedicatedDrivers) {
    for (const auto &shape : {shape_case{{40}, 90}, shape_case{{16, 20}, 90}, shape_case{{10, 12, 14}, 60}})
        for (unsigned strategy : {0u, PRE_PSI_PER_DIM, PRE_LIN_PSI})
            for (unsigned mode : {0u, ADJOINT_OMP_BLOCKWISE}) {
                test_plan t(shape.N, oversampled(shape.N), shape.M, 5, arrays | PRE_PHI_HUT_INV | strategy | mode,
                            7 * 1024);
                t.precompute();
                const auto samples = t.f();
                kivf_trafo(&t.plan);
                const auto dedicated = t.f();
                kivf::detail::trafo_general(&t.plan);
                EXPECT_LT(relative_l2(dedicated, t.f()), 1e-15);
                t.set_f(samples);
                kivf_adjoint(&t.plan);
                const auto dedicated_hat = t.f_hat();
                kivf::detail::adjoint_general(&t.plan);
                EXPECT_LT(relative_l2(dedicated_hat, t.f_hat()), 1e-14);
            }
}

TEST(FastTransform, DimensionDriversOnPlansOfAnotherDimension) {
    // A driver for one dimension, given a plan of another, computes what the
    // general entry computes instead of reading past the ends of N and n.
    using driver = void (*)(kivf_plan *);
    const struct {
        const char *name;
        driver run;
        bool forward;
    } drivers[] = {{"kivf_trafo_1d", kivf_trafo_1d, true},     {"kivf_trafo_2d", kivf_trafo_2d, true},
                   {"kivf_trafo_3d", kivf_trafo_3d, true},     {"kivf_adjoint_1d", kivf_adjoint_1d, false},
                   {"kivf_adjoint_2d", kivf_adjoint_2d, false}, {"kivf_adjoint_3d", kivf_adjoint_3d, false}};
    for (const auto &shape : {shape_case{{24}, 30}, shape_case{{16, 12}, 30}, shape_case{{10, 12, 8}, 30},
                              shape_case{{6, 6, 6, 6}, 20}})
        for (const auto &d : drivers) {
            // Blockwise, so that two adjoints agree to the last bit.
            test_plan t(shape.N, oversampled(shape.N), shape.M, 2,
                        arrays | PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ADJOINT_OMP_BLOCKWISE);
            t.precompute();
            const auto samples = t.f();
            (d.forward ? kivf_trafo : kivf_adjoint)(&t.plan);
            const auto expected = d.forward ? t.f() : t.f_hat();
            t.set_f(samples);
            d.run(&t.plan);
            EXPECT_EQ(d.forward ? t.f() : t.f_hat(), expected) << d.name << ", d = " << shape.N.size();
        }
}

TEST(FastTransform, DenseThreeDimensionalGridLines) {
    // Many nodes per grid line: sorted 3-d nodes are walked in batches of a
    // line, nodes near the end of a line one by one.  Both must agree with
    // the run-time walk, in both adjoint modes and with one or four threads.
    const int before = omp_get_max_threads();
    for (int threads : {1, 4})
        for (unsigned strategy : {0u, PRE_PSI_PER_DIM})
            for (unsigned mode : {SORT_NODE_INDICES, ADJOINT_OMP_BLOCKWISE}) {
                omp_set_num_threads(threads);
                test_plan t({12, 10, 12}, {24, 20, 24}, 6000, 4, arrays | PRE_PHI_HUT_INV | strategy | mode);
                t.precompute();
                const auto samples = t.f();
                kivf_trafo(&t.plan);
                const auto batched = t.f();
                kivf::detail::trafo_general(&t.plan);
                EXPECT_LT(relative_l2(t.f(), batched), 1e-14) << threads << " " << strategy << " " << mode;
                t.set_f(samples);
                kivf_adjoint(&t.plan);
                const auto batched_hat = t.f_hat();
                kivf::detail::adjoint_general(&t.plan);
                EXPECT_LT(relative_l2(t.f_hat(), batched_hat), 1e-14) << threads << " " << strategy << " " << mode;
                auto [trafo_error, adjoint_error] = fast_against_direct(t);
                // m = 4, sigma = 2: about 1e-7.
                EXPECT_LT(trafo_error, 1e-6);
                EXPECT_LT(adjoint_error, 1e-6);
            }
    omp_set_num_threads(before);
}

TEST(FastTransform, FourAndSixDimensions) {
    // m = 8 in 4-d and m = 2 in 6-d through the fixed nest and the run-time walk.
    for (const auto &c : {std::make_pair(std::vector<int>{10, 10, 10, 10}, 8),
                          std::make_pair(std::vector<int>{4, 4, 4, 4, 4, 4}, 2)}) {
        for (unsigned mode : {0u, ADJOINT_OMP_BLOCKWISE}) {
            test_plan t(c.first, oversampled(c.first), 30, c.second, arrays | PRE_PSI_PER_DIM | mode);
            t.precompute();
            auto [trafo_error, adjoint_error] = fast_against_direct(t);
            // Four and six dimensions add up the window error of each.
            const double bound = c.second == 8 ? 1e-12 : 2e-3;
            EXPECT_LT(trafo_error, bound);
            EXPECT_LT(adjoint_error, bound);
        }
    }
}

TEST(FastTransform, NodesAtTheEdgesOfTheTorusAndBlocks) {
    // Nodes at -0.5, 0, just below 0.5 and on the borders between blocks of
    // dimension 0 (4 threads over 32 rows: borders at 8, 16, 24 grid steps).
    const double below_half = std::nextafter(0.5, 0.0);
    const std::vector<double> coordinates = {-0.5, 0.0, below_half, -0.25, 0.25, 0.5 - 8.0 / 32.0,
                                             -0.5 + 16.0 / 32.0, -0.5 + 24.0 / 32.0 - 1e-17};
    const int before = omp_get_max_threads();
    omp_set_num_threads(4);
    for (unsigned mode : {0u, ADJOINT_OMP_BLOCKWISE})
        for (unsigned strategy : {0u, PRE_PSI_TENSOR, PRE_PSI_PER_DIM}) {
            const int M = static_cast<int>(coordinates.size() * coordinates.size());
            test_plan t({16, 16}, {32, 32}, M, 3, arrays | mode | strategy);
            for (size_t a = 0; a < coordinates.size(); ++a)
                for (size_t b = 0; b < coordinates.size(); ++b) {
                    t.plan.x[2 * (a * coordinates.size() + b)] = coordinates[a];
                    t.plan.x[2 * (a * coordinates.size() + b) + 1] = coordinates[b];
                }
            t.precompute();
            auto [trafo_error, adjoint_error] = fast_against_direct(t);
            // m = 3, sigma = 2: about 1e-5.
            EXPECT_LT(trafo_error, 1e-4);
            EXPECT_LT(adjoint_error, 1e-4);
        }
    omp_set_num_threads(before);
}

TEST(FastTransform, SmallestGridAndFallback) {
    struct {
        std::vector<int> N, n;
        int m;
        bool direct;
    } cases[] = {
        {{8}, {19}, 8, true},       // N <= m
        {{12}, {18}, 8, true},      // n = 2m+2
        {{10}, {11}, 4, false},     // n = 2m+3: the fast path
        {{16, 8}, {32, 8}, 3, true},  // one dimension too small decides
        {{6, 6}, {13, 13}, 5, false},
        {{64}, {20}, 2, true},          // more coefficients than grid points
        {{16, 40}, {32, 24}, 2, true},
    };
    for (const auto &c : cases) {
        test_plan t(c.N, c.n, 25, c.m, arrays | PRE_PSI_PER_DIM);
        t.precompute();
        const auto coefficients = t.f_hat();
        const auto samples = t.f();
        kivf_trafo_direct(&t.plan);
        const auto exact = t.f();
        kivf_trafo(&t.plan);
        if (c.direct) {
            EXPECT_EQ(t.f(), exact);
        } else {
            EXPECT_LT(relative_l2(exact, t.f()), 1e-2);
        }
        t.set_f(samples);
        kivf_adjoint_direct(&t.plan);
        const auto exact_hat = t.f_hat();
        kivf_adjoint(&t.plan);
        if (c.direct) {
            EXPECT_EQ(t.f_hat(), exact_hat);
        } else {
            EXPECT_LT(relative_l2(exact_hat, t.f_hat()), 1e-2);
        }
        (void)coefficients;
    }
}

TEST(FastTransform, NoNodes) {
    for (unsigned mode : {0u, ADJOINT_OMP_BLOCKWISE}) {
        test_plan t({16, 16}, {32, 32}, 0, 4, arrays | PRE_PSI_PER_DIM | mode);
        t.precompute();
        kivf_trafo(&t.plan);
        kivf_adjoint(&t.plan);
        for (const auto &c : t.f_hat()) EXPECT_EQ(c, cplx(0.0));
    }
}

TEST(FastTransform, ZeroDimensionsComputeTheSingleCoefficient) {
    kivf_plan plan;
    std::memset(&plan, 0, sizeof plan);
    kivf_init_guru(&plan, 0, nullptr, 3, nullptr, 4, ALLOC_F | ALLOC_F_HAT | ALLOC_X, 0);
    plan.f_hat[0][0] = 2.0, plan.f_hat[0][1] = -1.0;
    kivf_trafo(&plan);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(cplx(plan.f[j][0], plan.f[j][1]), cplx(2.0, -1.0));
    for (int j = 0; j < 3; ++j) plan.f[j][0] = j, plan.f[j][1] = 1;
    kivf_adjoint(&plan);
    EXPECT_EQ(cplx(plan.f_hat[0][0], plan.f_hat[0][1]), cplx(3.0, 3.0));
    kivf_finalize(&plan);
}

TEST(FastTransform, NodesChangedWithoutPrecomputation) {
    // Strategies that sort in every call follow new nodes at once; a
    // precomputed table keeps describing the old nodes.
    for (unsigned strategy : {0u, FG_PSI_ON_THE_FLY, PRE_LIN_PSI}) {
        test_plan t({32, 32}, {64, 64}, 200, 5, arrays | ADJOINT_OMP_BLOCKWISE | strategy, 7 << 14);
        t.precompute();
        kivf_trafo(&t.plan);
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> node(-0.5, 0.5);
        for (int64_t i = 0; i < 2 * t.plan.M_total; ++i) t.plan.x[i] = node(rng);
        auto [trafo_error, adjoint_error] = fast_against_direct(t);
        EXPECT_LT(trafo_error, 1e-8) << strategy;
        EXPECT_LT(adjoint_error, 1e-8) << strategy;
    }
}

TEST(FastTransform, LinearInterpolationWithAnyTableSize) {
    // K not a multiple of m+2, and K smaller than m+2.
    for (int K : {1000, 1001, 997, 5}) {
        test_plan t({64}, {128}, 100, 4, arrays | PRE_LIN_PSI | PRE_PHI_HUT_INV, K);
        t.precompute();
        auto [trafo_error, adjoint_error] = fast_against_direct(t);
        // Linear interpolation error ~ (h^2/8) max|phi''| with h = (m+2)/K
        // grid steps; K = 5 only has to be sane.
        const double bound = K >= 997 ? 1e-4 : 1.0;
        EXPECT_LT(trafo_error, bound) << K;
        EXPECT_LT(adjoint_error, bound) << K;
    }
}

TEST(FastTransform, NoAllocationLeaksAndNoneInsideRegions) {
    kivf_test::counting_hooks hooks;
    for (unsigned strategy : {0u, FG_PSI_ON_THE_FLY, PRE_PSI_PER_DIM, PRE_PSI_TENSOR}) {
        test_plan t({16, 16}, {32, 32}, 50, 3, arrays | ADJOINT_OMP_BLOCKWISE | strategy);
        t.precompute();
        const int64_t live = hooks.live_blocks();
        kivf_trafo(&t.plan);
        kivf_adjoint(&t.plan);
        EXPECT_EQ(hooks.live_blocks(), live);
    }
    EXPECT_EQ(hooks.live_blocks(), 0);
    EXPECT_EQ(hooks.bad_frees(), 0);
    EXPECT_EQ(hooks.allocations_in_parallel(), 0);
}

} // namespace
