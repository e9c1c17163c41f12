// Scaffolding of the spherical transform's tests: module and plan guards with
// seeded data, the documented coefficient layout, error measures, and the
// fast-against-direct check shared by the quick and the slow test binaries.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kivh.h"
#include "reference_window.hpp"

namespace kivf_test {

using cplx = std::complex<double>;

constexpr double sphere_pi = pi;
constexpr unsigned owned_arrays = KIVH_ALLOC_X | KIVH_ALLOC_F_HAT | KIVH_ALLOC_F;
// kivh_init's inner flags: no per-node window table.
constexpr unsigned default_kivf_flags = PRE_PHI_HUT_INV | CREATE_FFT_PLANS | ADJOINT_OMP_BLOCKWISE;

// The documented layout, written out here independently of the library.
inline int64_t index_of(int N, int k, int n) { return static_cast<int64_t>(2 * N + 2) * (N - n + 1) + N + k + 1; }

// Module precomputation for one test, released at its end.
struct module_guard {
    explicit module_guard(int N, unsigned flags = 0, unsigned fpt_flags = 0, double threshold = 1000.0) {
        kivh_precompute(N, threshold, flags, fpt_flags);
    }
    ~module_guard() { kivh_forget(); }
    module_guard(const module_guard &) = delete;
    module_guard &operator=(const module_guard &) = delete;
};

struct plan_guard {
    kivh_plan plan;
    plan_guard(int N, int M, unsigned flags = owned_arrays, int cutoff = 6,
               unsigned kivf_flags = default_kivf_flags) {
        std::memset(&plan, 0, sizeof plan);
        kivh_init_guru(&plan, N, M, flags, kivf_flags, cutoff);
    }
    ~plan_guard() { kivh_finalize(&plan); }
    plan_guard(const plan_guard &) = delete;
    plan_guard &operator=(const plan_guard &) = delete;

    int N() const { return plan.N; }
    cplx *f_hat() { return reinterpret_cast<cplx *>(plan.f_hat); }
    cplx *f() { return reinterpret_cast<cplx *>(plan.f); }
    cplx &coefficient(int k, int n) { return f_hat()[index_of(plan.N, k, n)]; }
    std::vector<cplx> samples() { return {f(), f() + plan.M_total}; }
    std::vector<cplx> all_coefficients() { return {f_hat(), f_hat() + plan.N_total}; }
    // Only the positions that hold a coefficient, order by order.
    std::vector<cplx> coefficients();
    void set_samples(const std::vector<cplx> &values) { std::copy(values.begin(), values.end(), f()); }
    void set_all_coefficients(const std::vector<cplx> &values) { std::copy(values.begin(), values.end(), f_hat()); }
    void clear_coefficients() { std::fill(f_hat(), f_hat() + plan.N_total, cplx(0)); }
    // Random coefficients at the coefficient positions, zero elsewhere.
    void random_coefficients(unsigned seed);
    void random_samples(unsigned seed);
    // Seeded random points, then kivh_precompute_x; the first three are the
    // north pole, the south pole and a point at phi = -pi.
    void random_points(unsigned seed);
};

// (Inline, so that the benchmark measures its errors as the tests do.)
inline double l1_norm(const std::vector<cplx> &v) {
    double sum = 0;
    for (const cplx &z : v) sum += std::abs(z);
    return sum;
}

// NaN when any difference is NaN (std::max would drop it).
inline double max_difference(const std::vector<cplx> &a, const std::vector<cplx> &b) {
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = std::abs(a[i] - b[i]);
        if (std::isnan(d)) return d;
        worst = std::max(worst, d);
    }
    return worst;
}
bool all_nan(const std::vector<cplx> &v);
bool all_finite(const std::vector<cplx> &v);

// One way of running the fast forms, with the bounds on
// max |fast - direct| / ||f_hat||_1 (transform) and
// max |fast - direct| / ||f||_1 (adjoint).
struct fast_variant {
    const char *name;
    unsigned flags; // KIVH_DIRECT_POLY and KIVH_DIRECT_KIVF replace a step by exact sums
    int cutoff;
    double trafo_bound;
    double adjoint_bound;
};

// The fast forms of every variant against the direct sums at M seeded
// random points, with a module precomputed for N.
void check_fast_against_direct(int N, int M, const std::vector<fast_variant> &variants);

} // namespace kivf_test
