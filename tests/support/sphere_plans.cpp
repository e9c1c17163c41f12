/*
 * Implements plan_guard's data helpers, two vector tests and the check shared by the test
 * binaries. Coefficients are read and filled only at positions with |n| <= k <= N, order n running
 * from -N to N, through index_of, so everything outside stays zero. Each random helper seeds its
 * own mt19937_64, so equal seeds give equal values in any plan of the same size.
 * check_fast_against_direct first computes exact results by direct sums on a reference plan, then
 * runs every variant on the same seeded points and data.
 */
#include "sphere_plans.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace kivf_test {

std::vector<cplx> plan_guard::coefficients() {
    std::vector<cplx> values;
    for (int n = -N(); n <= N(); ++n)
        for (int k = std::abs(n); k <= N(); ++k) values.push_back(coefficient(k, n));
    return values;
}

void plan_guard::random_coefficients(unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    // Clearing first keeps the positions that hold no coefficient at zero.
    clear_coefficients();
    for (int n = -N(); n <= N(); ++n)
        for (int k = std::abs(n); k <= N(); ++k) coefficient(k, n) = {value(rng), value(rng)};
}

void plan_guard::random_samples(unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int64_t j = 0; j < plan.M_total; ++j) f()[j] = {value(rng), value(rng)};
}

void plan_guard::random_points(unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> phi(-0.5, 0.5), theta(0.0, 0.5);
    // Both coordinates are drawn from half-open ranges, so theta = 0.5 is never drawn.
    for (int64_t j = 0; j < plan.M_total; ++j) plan.x[2 * j] = phi(rng), plan.x[2 * j + 1] = theta(rng);
    const double special[3][2] = {{0.21, 0.0}, {-0.37, 0.5}, {-0.5, 0.13}};
    // The first three nodes are overwritten with fixed points at the edges of these ranges; with
    // fewer than three nodes only the first ones change.
    for (int64_t j = 0; j < 3 && j < plan.M_total; ++j) plan.x[2 * j] = special[j][0], plan.x[2 * j + 1] = special[j][1];
    // Must follow every write to x, the fixed points included.
    kivh_precompute_x(&plan);
}

bool all_nan(const std::vector<cplx> &v) {
    // A value counts only if its real part is NaN and its imaginary part is exactly zero; an empty
    // vector gives true.
    for (const cplx &z : v)
        if (!std::isnan(z.real()) || z.imag() != 0.0) return false;
    return true;
}

bool all_finite(const std::vector<cplx> &v) {
    for (const cplx &z : v)
        if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return false;
    return true;
}

void check_fast_against_direct(int N, int M, const std::vector<fast_variant> &variants) {
    module_guard module(N);
    std::vector<cplx> coefficients, exact_f, samples, exact_f_hat;
    {
        // The inner scope releases the reference plan before any variant plan is built.
        plan_guard reference(N, M, owned_arrays | KIVH_SKIP_FAST);
        reference.random_points(11);
        reference.random_coefficients(12);
        // The whole f_hat, zeros included, so that set_all_coefficients reproduces the same layout
        // in each variant.
        coefficients = reference.all_coefficients();
        kivh_trafo_direct(&reference.plan);
        exact_f = reference.samples();
        reference.random_samples(13);
        samples = reference.samples();
        kivh_adjoint_direct(&reference.plan);
        // Only coefficient positions, so the comparison skips the unused slots.
        exact_f_hat = reference.coefficients();
    }
    const double coefficient_norm = l1_norm(coefficients), sample_norm = l1_norm(samples);
    for (const fast_variant &v : variants) {
        plan_guard t(N, M, owned_arrays | v.flags, v.cutoff);
        // Seed 11 again gives each variant the same nodes as the reference.
        t.random_points(11);
        t.set_all_coefficients(coefficients);
        kivh_trafo(&t.plan);
        const std::string what = std::string(v.name) + ", N = " + std::to_string(N);
        EXPECT_LT(max_difference(t.samples(), exact_f) / coefficient_norm, v.trafo_bound) << what;
        t.set_samples(samples);
        kivh_adjoint(&t.plan);
        EXPECT_LT(max_difference(t.coefficients(), exact_f_hat) / sample_norm, v.adjoint_bound) << what << ", adjoint";
    }
}

} // namespace kivf_test
