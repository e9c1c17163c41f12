// The iterative solver on small dense operators behind a plan header, for
// both twins: the limits of CGNR and CGNE against independently solved normal
// equations, monotone residuals of Landweber and steepest descent, the norms
// the methods report, the pointer exchange with the plan, the storage and its
// release, refused flag words and steps after exact convergence.
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "counting_hooks.hpp"
#include "kivf_solver.h"

namespace {

using cplx = std::complex<double>;
using cplx_l = std::complex<long double>;

cplx value(const kivf_complex &v) { return {v[0], v[1]}; }
cplx value(const double &v) { return v; }
void assign(kivf_complex &v, cplx z) { v[0] = z.real(), v[1] = z.imag(); }
void assign(double &v, cplx z) { v = z.real(); }

// An M x N matrix (row-major) behind a plan header, with arrays of its own;
// it counts its applications.  With replaces_output, each operation writes a
// new array from kivf_malloc, releases the output array it was given and
// puts the new one in the header, as a caller's own plan may do.
template <class Element>
struct dense_plan {
    KIVF_PLAN_HEADER(Element);
    int64_t columns;
    const cplx *matrix;
    int trafo_calls;
    int adjoint_calls;
    bool replaces_output;
};

template <class Element>
void write_output(const dense_plan<Element> *plan, Element *&output, int64_t count,
                  const std::vector<cplx> &values) {
    Element *target = plan->replaces_output ? static_cast<Element *>(kivf_malloc(sizeof(Element) * count)) : output;
    for (int64_t i = 0; i < count; ++i) assign(target[i], values[i]);
    if (plan->replaces_output) kivf_free(output), output = target;
}

template <class Element>
void dense_trafo(void *p) {
    auto *plan = static_cast<dense_plan<Element> *>(p);
    ++plan->trafo_calls;
    std::vector<cplx> f(plan->M_total);
    for (int64_t j = 0; j < plan->M_total; ++j)
        for (int64_t k = 0; k < plan->N_total; ++k) f[j] += plan->matrix[j * plan->columns + k] * value(plan->f_hat[k]);
    write_output(plan, plan->f, plan->M_total, f);
}

template <class Element>
void dense_adjoint(void *p) {
    auto *plan = static_cast<dense_plan<Element> *>(p);
    ++plan->adjoint_calls;
    std::vector<cplx> f_hat(plan->N_total);
    for (int64_t k = 0; k < plan->N_total; ++k)
        for (int64_t j = 0; j < plan->M_total; ++j)
            f_hat[k] += std::conj(plan->matrix[j * plan->columns + k]) * value(plan->f[j]);
    write_output(plan, plan->f_hat, plan->N_total, f_hat);
}

template <class Record>
struct twin;
template <>
struct twin<solver_plan_complex> {
    using element = kivf_complex;
    static constexpr bool is_complex = true;
    static constexpr auto init_advanced = solver_init_advanced_complex;
    static constexpr auto init = solver_init_complex;
    static constexpr auto before_loop = solver_before_loop_complex;
    static constexpr auto one_step = solver_loop_one_step_complex;
    static constexpr auto finalize = solver_finalize_complex;
};
template <>
struct twin<solver_plan_double> {
    using element = double;
    static constexpr bool is_complex = false;
    static constexpr auto init_advanced = solver_init_advanced_double;
    static constexpr auto init = solver_init_double;
    static constexpr auto before_loop = solver_before_loop_double;
    static constexpr auto one_step = solver_loop_one_step_double;
    static constexpr auto finalize = solver_finalize_double;
};

// Values in [-1, 1) (real for the double twin).
std::vector<cplx> random_values(int64_t count, bool is_complex, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> part(-1.0, 1.0);
    std::vector<cplx> v(count);
    for (auto &z : v) z = is_complex ? cplx(part(rng), part(rng)) : cplx(part(rng), 0.0);
    return v;
}

std::vector<double> random_factors(int64_t count, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> factor(0.5, 2.0);
    std::vector<double> v(count);
    for (auto &x : v) x = factor(rng);
    return v;
}

// A solver record on a dense plan, with the samples, weights and damping
// factors it is loaded with.  Declare counting hooks before it, so that its
// release still goes through them.
template <class Record>
struct dense_solver {
    using api = twin<Record>;
    using element = typename api::element;

    int64_t M, N;
    std::vector<cplx> matrix, y;
    std::vector<double> weights, damping;
    std::vector<element> own_f_hat, own_f;
    dense_plan<element> plan{};
    Record s{};

    dense_solver(std::vector<cplx> A, int64_t rows, int64_t columns, std::vector<cplx> samples)
        : M(rows), N(columns), matrix(std::move(A)), y(std::move(samples)), weights(M, 1.0), damping(N, 1.0),
          own_f_hat(N), own_f(M) {
        plan.N_total = N;
        plan.M_total = M;
        plan.f_hat = own_f_hat.data();
        plan.f = own_f.data();
        plan.apply_trafo = dense_trafo<element>;
        plan.apply_adjoint = dense_adjoint<element>;
        plan.columns = N;
        plan.matrix = matrix.data();
    }
    // A random M x N operator and random samples.
    static dense_solver random(int64_t rows, int64_t columns, unsigned seed) {
        std::mt19937_64 rng(seed);
        auto A = random_values(rows * columns, api::is_complex, rng);
        auto samples = random_values(rows, api::is_complex, rng);
        dense_solver d(std::move(A), rows, columns, std::move(samples));
        d.weights = random_factors(rows, rng);
        d.damping = random_factors(columns, rng);
        return d;
    }
    dense_solver(dense_solver &&other) noexcept
        : dense_solver(std::move(other.matrix), other.M, other.N, std::move(other.y)) {
        weights = std::move(other.weights);
        damping = std::move(other.damping);
    }
    ~dense_solver() {
        api::finalize(&s);
        if (plan.replaces_output) kivf_free(plan.f_hat), kivf_free(plan.f);
    }
    // Makes the plan replace its output arrays, starting from arrays of the
    // library's allocator.
    void replace_outputs() {
        plan.replaces_output = true;
        plan.f_hat = static_cast<element *>(kivf_malloc(sizeof(element) * N));
        plan.f = static_cast<element *>(kivf_malloc(sizeof(element) * M));
    }

    // Initialises with flags, loads y, x0 (zero if empty) and the options'
    // arrays, and starts the loop.
    void start(unsigned flags, const std::vector<cplx> &x0 = {}) {
        api::init_advanced(&s, &plan, flags);
        for (int64_t j = 0; j < M; ++j) assign(s.rhs[j], y[j]);
        for (int64_t k = 0; k < N; ++k) assign(s.iterate[k], x0.empty() ? cplx(0) : x0[k]);
        if (s.flags & SOLVER_WEIGHTS) std::copy(weights.begin(), weights.end(), s.weights);
        if (s.flags & SOLVER_DAMPING) std::copy(damping.begin(), damping.end(), s.damping);
        api::before_loop(&s);
    }
    void step() { api::one_step(&s); }

    std::vector<cplx> iterate() const {
        std::vector<cplx> x(N);
        for (int64_t k = 0; k < N; ++k) x[k] = value(s.iterate[k]);
        return x;
    }
    bool pointers_kept() const { return plan.f_hat == own_f_hat.data() && plan.f == own_f.data(); }
    bool uses_weights() const { return s.flags & SOLVER_WEIGHTS; }
    bool uses_damping() const { return s.flags & SOLVER_DAMPING; }

    // ||y - A x||_W^2 of the current iterate, in long double.
    long double residual_norm() const {
        long double sum = 0;
        for (int64_t j = 0; j < M; ++j) {
            cplx_l r = cplx_l(y[j]);
            for (int64_t k = 0; k < N; ++k) r -= cplx_l(matrix[j * N + k]) * cplx_l(value(s.iterate[k]));
            sum += (uses_weights() ? weights[j] : 1.0L) * std::norm(r);
        }
        return sum;
    }
    long double rhs_norm() const {
        long double sum = 0;
        for (int64_t j = 0; j < M; ++j) sum += (uses_weights() ? weights[j] : 1.0L) * std::norm(cplx_l(y[j]));
        return sum;
    }
};

// Solves the n x n system a u = b (row-major) by elimination with partial
// pivoting in long double.
std::vector<cplx_l> solve(std::vector<cplx_l> a, std::vector<cplx_l> b) {
    const size_t n = b.size();
    for (size_t c = 0; c < n; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::abs(a[r * n + c]) > std::abs(a[pivot * n + c])) pivot = r;
        for (size_t k = 0; k < n; ++k) std::swap(a[c * n + k], a[pivot * n + k]);
        std::swap(b[c], b[pivot]);
        for (size_t r = c + 1; r < n; ++r) {
            const cplx_l factor = a[r * n + c] / a[c * n + c];
            for (size_t k = c; k < n; ++k) a[r * n + k] -= factor * a[c * n + k];
            b[r] -= factor * b[c];
        }
    }
    std::vector<cplx_l> u(n);
    for (size_t c = n; c-- > 0;) {
        cplx_l sum = b[c];
        for (size_t k = c + 1; k < n; ++k) sum -= a[c * n + k] * u[k];
        u[c] = sum / a[c * n + c];
    }
    return u;
}

// The weighted least-squares solution: (A^H W A) x = A^H W y.
template <class Record>
std::vector<cplx> least_squares(const dense_solver<Record> &d) {
    const int64_t M = d.M, N = d.N;
    std::vector<cplx_l> normal(N * N), right(N);
    for (int64_t j = 0; j < M; ++j) {
        const long double w = d.uses_weights() ? d.weights[j] : 1.0L;
        for (int64_t k = 0; k < N; ++k) {
            const cplx_l a_jk = std::conj(cplx_l(d.matrix[j * N + k])) * w;
            right[k] += a_jk * cplx_l(d.y[j]);
            for (int64_t l = 0; l < N; ++l) normal[k * N + l] += a_jk * cplx_l(d.matrix[j * N + l]);
        }
    }
    const auto x = solve(normal, right);
    return {x.begin(), x.end()};
}

// The damped minimum-norm solution of a consistent system: (A D A^H) u = y,
// x = D A^H u.
template <class Record>
std::vector<cplx> minimum_norm(const dense_solver<Record> &d) {
    const int64_t M = d.M, N = d.N;
    auto damping = [&](int64_t k) { return d.uses_damping() ? d.damping[k] : 1.0L; };
    std::vector<cplx_l> gram(M * M), right(M);
    for (int64_t i = 0; i < M; ++i) {
        right[i] = cplx_l(d.y[i]);
        for (int64_t j = 0; j < M; ++j)
            for (int64_t k = 0; k < N; ++k)
                gram[i * M + j] += cplx_l(d.matrix[i * N + k]) * damping(k) * std::conj(cplx_l(d.matrix[j * N + k]));
    }
    const auto u = solve(gram, right);
    std::vector<cplx> x(N);
    for (int64_t k = 0; k < N; ++k) {
        cplx_l sum = 0;
        for (int64_t j = 0; j < M; ++j) sum += std::conj(cplx_l(d.matrix[j * N + k])) * u[j];
        x[k] = cplx(damping(k) * sum);
    }
    return x;
}

double relative_error(const std::vector<cplx> &exact, const std::vector<cplx> &approx) {
    double error = 0, norm = 0;
    for (size_t k = 0; k < exact.size(); ++k) error += std::norm(exact[k] - approx[k]), norm += std::norm(exact[k]);
    return std::sqrt(error / norm);
}

// After every solver call: the plan's pointers are its own again, and
// dot_residual is ||y - A x||_W^2 of the iterate.  The residual is carried
// along by updates (Landweber recomputes it), so it drifts from the
// recomputed one by a few rounding errors of ||y||_W^2 per step.
template <class Record>
void expect_consistent(const dense_solver<Record> &d, const std::string &where) {
    EXPECT_TRUE(d.plan.replaces_output || d.pointers_kept()) << where;
    EXPECT_NEAR(d.s.dot_residual, static_cast<double>(d.residual_norm()), 1e-12 * static_cast<double>(d.rhs_norm()))
        << where;
}

// The Frobenius norm bounds the spectral norm of W^1/2 A D^1/2, so this step
// lies below 2 / ||W^1/2 A D^1/2||^2.
template <class Record>
double safe_landweber_step(const dense_solver<Record> &d) {
    double frobenius = 0;
    for (int64_t j = 0; j < d.M; ++j)
        for (int64_t k = 0; k < d.N; ++k)
            frobenius += (d.uses_weights() ? d.weights[j] : 1.0) * (d.uses_damping() ? d.damping[k] : 1.0) *
                         std::norm(d.matrix[j * d.N + k]);
    return 1.0 / frobenius;
}

template <class Record>
class Solver : public testing::Test {};
using twins = testing::Types<solver_plan_complex, solver_plan_double>;
TYPED_TEST_SUITE(Solver, twins);

enum class limit { least_squares, minimum_norm };

struct limit_case {
    const char *name;
    unsigned flags;
    int64_t M, N;
    limit expected;
};

TYPED_TEST(Solver, ConjugateGradientsReachTheSolutionOfTheNormalEquations) {
    const limit_case cases[] = {
        {"CGNR", SOLVER_CGNR, 48, 8, limit::least_squares},
        {"CGNR, weights", SOLVER_CGNR | SOLVER_WEIGHTS, 48, 8, limit::least_squares},
        // With full column rank damping changes the path, not the limit.
        {"CGNR, weights and damping", SOLVER_CGNR | SOLVER_WEIGHTS | SOLVER_DAMPING, 48, 8, limit::least_squares},
        {"CGNR, damping, underdetermined", SOLVER_CGNR | SOLVER_DAMPING, 6, 10, limit::minimum_norm},
        {"no method bit: CGNR", SOLVER_WEIGHTS, 48, 8, limit::least_squares},
        {"CGNE", SOLVER_CGNE, 6, 10, limit::minimum_norm},
        {"CGNE, weights and damping", SOLVER_CGNE | SOLVER_WEIGHTS | SOLVER_DAMPING, 6, 10, limit::minimum_norm},
    };
    unsigned seed = 1;
    for (const auto &c : cases) {
        auto d = dense_solver<TypeParam>::random(c.M, c.N, seed++);
        d.start(c.flags);
        expect_consistent(d, std::string(c.name) + ", before the loop");
        for (int step = 1; step <= c.N; ++step) {
            d.step();
            const std::string where = std::string(c.name) + ", step " + std::to_string(step);
            expect_consistent(d, where);
            EXPECT_EQ(d.plan.trafo_calls, 1 + step) << where;
            EXPECT_EQ(d.plan.adjoint_calls, 1 + step) << where;
        }
        const auto exact = c.expected == limit::least_squares ? least_squares(d) : minimum_norm(d);
        // Random 48 x 8 and 6 x 10 matrices, scaled by weights and damping
        // in [0.5, 2], have condition numbers of a few units: N steps of
        // conjugate gradients leave errors below 1e-13 (the worst of 300
        // seeds), in both twins and builds.
        EXPECT_LT(relative_error(exact, d.iterate()), 1e-12) << c.name;
    }
}

TYPED_TEST(Solver, LandweberAndSteepestDescentReduceTheResidualInEveryStep) {
    const struct {
        const char *name;
        unsigned flags;
    } cases[] = {
        {"Landweber", SOLVER_LANDWEBER | SOLVER_LANDWEBER_NORMS},
        {"Landweber, weights and damping", SOLVER_LANDWEBER | SOLVER_LANDWEBER_NORMS | SOLVER_WEIGHTS | SOLVER_DAMPING},
        {"steepest descent", SOLVER_STEEPEST_DESCENT},
        {"steepest descent, weights and damping", SOLVER_STEEPEST_DESCENT | SOLVER_WEIGHTS | SOLVER_DAMPING},
    };
    unsigned seed = 20;
    for (const auto &c : cases) {
        auto d = dense_solver<TypeParam>::random(12, 8, seed++);
        d.start(c.flags);
        d.s.step_size = safe_landweber_step(d);
        expect_consistent(d, std::string(c.name) + ", before the loop");
        for (int step = 1; step <= 20; ++step) {
            const double before = d.s.dot_residual;
            d.step();
            const std::string where = std::string(c.name) + ", step " + std::to_string(step);
            expect_consistent(d, where);
            EXPECT_LT(d.s.dot_residual, before) << where;
        }
    }
}

TYPED_TEST(Solver, LandweberWithoutNormsLeavesThemAlone) {
    auto d = dense_solver<TypeParam>::random(12, 8, 30);
    using api = twin<TypeParam>;
    api::init_advanced(&d.s, &d.plan, SOLVER_LANDWEBER);
    d.s.dot_residual = -1.0;
    d.s.dot_normal_residual = -2.0;
    d.s.step_size = 0.01;
    for (int64_t j = 0; j < d.M; ++j) assign(d.s.rhs[j], d.y[j]);
    for (int64_t k = 0; k < d.N; ++k) assign(d.s.iterate[k], 0.0);
    api::before_loop(&d.s);
    long double previous = d.residual_norm();
    for (int step = 0; step < 5; ++step) {
        d.step();
        EXPECT_TRUE(d.pointers_kept());
        EXPECT_LT(d.residual_norm(), previous) << "the iteration still runs";
        previous = d.residual_norm();
    }
    EXPECT_EQ(d.s.dot_residual, -1.0);
    EXPECT_EQ(d.s.dot_normal_residual, -2.0);
}

TYPED_TEST(Solver, StorageByMethodIsReleasedOnce) {
    // Blocks: rhs, residual, iterate, search_dir, then the method's and the
    // options' arrays.
    const struct {
        unsigned flags;
        unsigned stored_flags;
        int64_t blocks;
        bool own_normal_residual, residual_update;
    } cases[] = {
        {SOLVER_LANDWEBER, SOLVER_LANDWEBER, 4, false, false},
        {SOLVER_LANDWEBER | SOLVER_LANDWEBER_NORMS | SOLVER_WEIGHTS,
         SOLVER_LANDWEBER | SOLVER_LANDWEBER_NORMS | SOLVER_WEIGHTS, 5, false, false},
        {SOLVER_STEEPEST_DESCENT, SOLVER_STEEPEST_DESCENT, 5, false, true},
        {SOLVER_STEEPEST_DESCENT | SOLVER_DAMPING, SOLVER_STEEPEST_DESCENT | SOLVER_DAMPING, 6, false, true},
        {SOLVER_CGNR, SOLVER_CGNR, 6, true, true},
        {SOLVER_CGNR | SOLVER_WEIGHTS | SOLVER_DAMPING, SOLVER_CGNR | SOLVER_WEIGHTS | SOLVER_DAMPING, 8, true, true},
        {0, SOLVER_CGNR, 6, true, true},
        {SOLVER_DAMPING, SOLVER_CGNR | SOLVER_DAMPING, 7, true, true},
        {SOLVER_CGNE, SOLVER_CGNE, 4, false, false},
        {SOLVER_CGNE | SOLVER_WEIGHTS | SOLVER_DAMPING, SOLVER_CGNE | SOLVER_WEIGHTS | SOLVER_DAMPING, 6, false, false},
    };
    unsigned seed = 40;
    for (const auto &c : cases) {
        kivf_test::counting_hooks hooks;
        auto d = dense_solver<TypeParam>::random(7, 5, seed++);
        d.s.step_size = 0.01;
        d.start(c.flags);
        const std::string what = "flags " + std::to_string(c.flags);
        EXPECT_EQ(d.s.flags, c.stored_flags) << what;
        EXPECT_EQ(hooks.live_blocks(), c.blocks) << what;
        EXPECT_EQ(d.s.normal_residual != d.s.search_dir, c.own_normal_residual) << what;
        EXPECT_EQ(d.s.residual_update != nullptr, c.residual_update) << what;
        EXPECT_EQ(d.s.weights != nullptr, (c.flags & SOLVER_WEIGHTS) != 0) << what;
        EXPECT_EQ(d.s.damping != nullptr, (c.flags & SOLVER_DAMPING) != 0) << what;
        for (int step = 0; step < 3; ++step) d.step();
        EXPECT_EQ(hooks.total_allocations(), c.blocks) << what << ": allocation after init";
        twin<TypeParam>::finalize(&d.s);
        EXPECT_EQ(hooks.live_blocks(), 0) << what;
        EXPECT_EQ(d.s.iterate, nullptr) << what;
        twin<TypeParam>::finalize(&d.s);
        EXPECT_EQ(hooks.bad_frees(), 0) << what;
        EXPECT_TRUE(d.pointers_kept()) << what;
    }
    // The plain initialisation is CGNR.
    kivf_test::counting_hooks hooks;
    auto d = dense_solver<TypeParam>::random(7, 5, seed);
    twin<TypeParam>::init(&d.s, &d.plan);
    EXPECT_EQ(d.s.flags, SOLVER_CGNR);
    EXPECT_NE(d.s.normal_residual, d.s.search_dir);
    EXPECT_NE(d.s.residual_update, nullptr);
    EXPECT_EQ(hooks.live_blocks(), 6);
}

TYPED_TEST(Solver, SeveralMethodBitsOrNoPlanAreRefused) {
    using api = twin<TypeParam>;
    const struct {
        unsigned flags;
        bool null_plan;
    } cases[] = {
        {SOLVER_LANDWEBER | SOLVER_CGNR, false},
        {SOLVER_STEEPEST_DESCENT | SOLVER_CGNE | SOLVER_WEIGHTS | SOLVER_DAMPING, false},
        {SOLVER_STEEPEST_DESCENT | SOLVER_CGNR, false},
        {SOLVER_LANDWEBER | SOLVER_STEEPEST_DESCENT | SOLVER_CGNR | SOLVER_CGNE, false},
        {SOLVER_CGNR, true},
    };
    for (const auto &c : cases) {
        kivf_test::counting_hooks hooks;
        auto d = dense_solver<TypeParam>::random(7, 5, 50);
        const std::string what = "flags " + std::to_string(c.flags) + (c.null_plan ? ", no plan" : "");
        api::init_advanced(&d.s, c.null_plan ? nullptr : &d.plan, c.flags);
        EXPECT_EQ(hooks.total_allocations(), 0) << what;
        EXPECT_EQ(d.s.flags, c.flags) << what;
        for (const void *array : {(const void *)d.s.rhs, (const void *)d.s.iterate, (const void *)d.s.residual,
                                  (const void *)d.s.normal_residual, (const void *)d.s.search_dir,
                                  (const void *)d.s.residual_update, (const void *)d.s.weights,
                                  (const void *)d.s.damping})
            EXPECT_EQ(array, nullptr) << what;
        EXPECT_TRUE(std::isnan(d.s.dot_residual)) << what;
        api::before_loop(&d.s);
        api::one_step(&d.s);
        api::finalize(&d.s);
        EXPECT_EQ(d.plan.trafo_calls + d.plan.adjoint_calls, 0) << what;
        EXPECT_TRUE(d.pointers_kept()) << what;
        EXPECT_EQ(hooks.total_allocations(), 0) << what;
        EXPECT_EQ(hooks.bad_frees(), 0) << what;
    }
}

TYPED_TEST(Solver, FlagsThatAskForMissingArraysAreLeftAlone) {
    // Flags changed after the initialisation: the calls must not reach the
    // arrays that were never made.
    const struct {
        unsigned initial, changed;
    } cases[] = {
        {SOLVER_LANDWEBER, SOLVER_CGNR},
        {SOLVER_CGNE, SOLVER_STEEPEST_DESCENT},
        {SOLVER_CGNR, SOLVER_CGNR | SOLVER_WEIGHTS},
        {SOLVER_CGNE, SOLVER_CGNE | SOLVER_DAMPING},
    };
    for (const auto &c : cases) {
        auto d = dense_solver<TypeParam>::random(7, 5, 80);
        d.start(c.initial);
        const int calls = d.plan.trafo_calls;
        d.s.flags = c.changed;
        twin<TypeParam>::before_loop(&d.s);
        d.step();
        EXPECT_EQ(d.plan.trafo_calls, calls) << "flags " << c.initial << " changed to " << c.changed;
        d.s.flags = c.initial;
    }
}

TYPED_TEST(Solver, StepsAfterExactConvergenceKeepTheIterate) {
    // Integer systems, so that the residual and A^H r vanish exactly.
    struct system {
        const char *name;
        int64_t M, N;
        std::vector<cplx> A, y, x0;
    };
    const system systems[] = {
        // Started at the solution: r = 0, so z = 0 and p = 0.
        {"started at the solution", 3, 2, {1, 2, 3, -1, 0, 1}, {-3, 5, -2}, {1, -2}},
        // y is orthogonal to the range of A: r = y but A^H r = 0; the CGNE
        // step size would be |r|^2 / 0.
        {"samples orthogonal to the range", 2, 1, {1, 0}, {0, 1}, {0}},
    };
    const unsigned methods[] = {SOLVER_LANDWEBER | SOLVER_LANDWEBER_NORMS, SOLVER_STEEPEST_DESCENT, SOLVER_CGNR,
                                SOLVER_CGNE, SOLVER_CGNR | SOLVER_WEIGHTS | SOLVER_DAMPING,
                                SOLVER_CGNE | SOLVER_WEIGHTS | SOLVER_DAMPING};
    for (const auto &sys : systems)
        for (unsigned flags : methods) {
            dense_solver<TypeParam> d(sys.A, sys.M, sys.N, sys.y);
            d.weights.assign(sys.M, 2.0);
            d.damping.assign(sys.N, 0.5);
            d.s.step_size = 0.1;
            d.start(flags, sys.x0);
            const double residual = d.s.dot_residual;
            for (int step = 1; step <= 3; ++step) {
                d.step();
                const std::string where =
                    std::string(sys.name) + ", flags " + std::to_string(flags) + ", step " + std::to_string(step);
                EXPECT_EQ(d.iterate(), sys.x0) << where;
                EXPECT_EQ(d.s.dot_residual, residual) << where;
                EXPECT_TRUE(std::isfinite(d.s.step_size) && std::isfinite(d.s.search_dir_factor)) << where;
                EXPECT_TRUE(d.pointers_kept()) << where;
            }
        }
}

// A caller with a fixed step count steps on past the solution.  CGNE did so
// into directions made of rounding errors: on a consistent Fourier system
// (20 samples of 8 coefficients, y = A c) it reached c at step 8 and grew to
// 1e90 by step 60; on a random overdetermined system (40 x 2) it gave NaN at
// step 22.  CGNR went the same way on small systems after some hundred
// steps.  Now every method keeps the iterate finite, the conjugate-gradient
// methods stop changing it once they have ended, and the consistent systems
// keep their solution.
enum class system_kind { fourier_consistent, random_inconsistent, random_underdetermined };

template <class Record>
dense_solver<Record> make_system(system_kind kind, unsigned seed) {
    std::mt19937_64 rng(seed);
    if (kind == system_kind::random_inconsistent) return dense_solver<Record>::random(40, 2, seed);
    if (kind == system_kind::random_underdetermined) return dense_solver<Record>::random(6, 10, seed);
    // exp(-2 pi i k x_j) at random nodes, k = -4 .. 3 (for the real twin its
    // imaginary part for k < 0 and real part for k >= 0).
    constexpr double pi = 3.14159265358979323846;
    const int64_t M = 20, N = 8;
    std::uniform_real_distribution<double> node(-0.5, 0.5);
    std::vector<cplx> A(M * N), y(M);
    for (int64_t j = 0; j < M; ++j) {
        const double x = node(rng);
        for (int64_t k = 0; k < N; ++k) {
            const double angle = -2 * pi * double(k - N / 2) * x;
            const cplx e = std::polar(1.0, angle);
            A[j * N + k] = twin<Record>::is_complex ? e : cplx(k < N / 2 ? e.imag() : e.real());
        }
    }
    const auto c = random_values(N, twin<Record>::is_complex, rng);
    for (int64_t j = 0; j < M; ++j)
        for (int64_t k = 0; k < N; ++k) y[j] += A[j * N + k] * c[k];
    dense_solver<Record> d(std::move(A), M, N, std::move(y));
    d.weights = random_factors(M, rng);
    d.damping = random_factors(N, rng);
    return d;
}

TYPED_TEST(Solver, StepsPastTheSolutionStayFinite) {
    const struct {
        const char *name;
        system_kind system;
        unsigned flags;
        bool conjugate;   // a conjugate-gradient method: ends, then keeps the iterate
        bool solution;    // reaches the least-squares (or minimum-norm) solution
    } cases[] = {
        {"CGNE, Fourier", system_kind::fourier_consistent, SOLVER_CGNE, true, true},
        {"CGNE with options, Fourier", system_kind::fourier_consistent, SOLVER_CGNE | SOLVER_WEIGHTS | SOLVER_DAMPING,
         true, true},
        {"CGNE, 40 x 2", system_kind::random_inconsistent, SOLVER_CGNE, true, false},
        {"CGNE with options, 40 x 2", system_kind::random_inconsistent, SOLVER_CGNE | SOLVER_WEIGHTS | SOLVER_DAMPING,
         true, false},
        {"CGNE, 6 x 10", system_kind::random_underdetermined, SOLVER_CGNE, true, true},
        {"CGNR, Fourier", system_kind::fourier_consistent, SOLVER_CGNR, true, true},
        {"CGNR, 40 x 2", system_kind::random_inconsistent, SOLVER_CGNR | SOLVER_WEIGHTS | SOLVER_DAMPING, true, true},
        {"CGNR, 6 x 10", system_kind::random_underdetermined, SOLVER_CGNR, true, true},
        {"steepest descent, 40 x 2", system_kind::random_inconsistent, SOLVER_STEEPEST_DESCENT, false, true},
        {"Landweber, Fourier", system_kind::fourier_consistent, SOLVER_LANDWEBER | SOLVER_LANDWEBER_NORMS, false,
         false},
    };
    constexpr int steps = 400, ended_by = 300;
    unsigned seed = 90;
    for (const auto &c : cases) {
        auto d = make_system<TypeParam>(c.system, seed++);
        d.s.step_size = safe_landweber_step(d);
        d.start(c.flags);
        std::vector<cplx> at_ended_by;
        for (int step = 1; step <= steps; ++step) {
            d.step();
            if (step == ended_by) at_ended_by = d.iterate();
        }
        const auto x = d.iterate();
        bool finite = std::isfinite(d.s.dot_residual) && std::isfinite(d.s.step_size);
        for (const cplx &v : x) finite = finite && std::isfinite(v.real()) && std::isfinite(v.imag());
        EXPECT_TRUE(finite) << c.name;
        if (c.conjugate) {
            EXPECT_EQ(x, at_ended_by) << c.name << ": the iterate still changes";
            EXPECT_EQ(d.s.step_size, 0.0) << c.name;
        }
        if (c.solution) {
            const bool underdetermined = c.system == system_kind::random_underdetermined;
            const auto exact = underdetermined ? minimum_norm(d) : least_squares(d);
            EXPECT_LT(relative_error(exact, x), 1e-12) << c.name;
            expect_consistent(d, c.name);
        }
    }
}

TYPED_TEST(Solver, PlansThatReplaceTheirOutputArrays) {
    // The record must take over every new array and never touch, keep or
    // release one that the plan released; the iteration is unchanged.
    const struct {
        const char *name;
        unsigned flags;
        int64_t M, N;
        int steps;
    } cases[] = {
        {"Landweber", SOLVER_LANDWEBER | SOLVER_LANDWEBER_NORMS, 48, 8, 5},
        {"steepest descent", SOLVER_STEEPEST_DESCENT | SOLVER_DAMPING, 48, 8, 5},
        {"CGNR", SOLVER_CGNR | SOLVER_WEIGHTS | SOLVER_DAMPING, 48, 8, 8},
        {"CGNE", SOLVER_CGNE | SOLVER_WEIGHTS | SOLVER_DAMPING, 6, 10, 10},
    };
    unsigned seed = 70;
    for (const auto &c : cases) {
        kivf_test::counting_hooks hooks;
        std::vector<cplx> result, exact;
        {
            auto d = dense_solver<TypeParam>::random(c.M, c.N, seed++);
            d.replace_outputs();
            d.s.step_size = safe_landweber_step(d);
            d.start(c.flags);
            for (int step = 1; step <= c.steps; ++step) {
                d.step();
                expect_consistent(d, std::string(c.name) + ", step " + std::to_string(step));
            }
            result = d.iterate();
            if (c.flags & SOLVER_CGNR) exact = least_squares(d);
            if (c.flags & SOLVER_CGNE) exact = minimum_norm(d);
        }
        if (!exact.empty()) {
            EXPECT_LT(relative_error(exact, result), 1e-12) << c.name;
        }
        EXPECT_EQ(hooks.live_blocks(), 0) << c.name;
        EXPECT_EQ(hooks.bad_frees(), 0) << c.name;
    }
}

TYPED_TEST(Solver, IteratesDoNotDependOnTheThreadCount) {
    // The vector operations run on the calling thread: a split reduction
    // would change the last bits with the number of threads.
    auto run = [](int threads) {
        const int saved = omp_get_max_threads();
        omp_set_num_threads(threads);
        auto d = dense_solver<TypeParam>::random(400, 300, 60);
        d.start(SOLVER_CGNR | SOLVER_WEIGHTS | SOLVER_DAMPING);
        for (int step = 0; step < 4; ++step) d.step();
        omp_set_num_threads(saved);
        return d.iterate();
    };
    EXPECT_EQ(run(1), run(4));
}

} // namespace
