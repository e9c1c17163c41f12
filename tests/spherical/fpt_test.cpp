// The fast polynomial transform against a long-double oracle that shares no
// code with it: the three-term recurrence at Chebyshev nodes and an O(K^2)
// cosine sum for the Chebyshev coefficients.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "counting_hooks.hpp"
#include "kivf_fpt.h"

namespace {

using complex_d = std::complex<double>;
using complex_l = std::complex<long double>;
constexpr long double pi_l = 3.141592653589793238462643383279502884L;

// ---------------------------------------------------------------------------
// Families: N+2 coefficients each (index i of the family is recurrence index
// i-1 of the associated Legendre rows).

struct family_coefficients {
    std::vector<double> alpha, beta, gamma;
};

// P_k = ((2k-1) x P_k-1 - (k-1) P_k-2) / k.
family_coefficients legendre(int N) {
    family_coefficients f{std::vector<double>(N + 2), std::vector<double>(N + 2), std::vector<double>(N + 2)};
    f.gamma[0] = 1.0;
    for (int k = 1; k <= N + 1; ++k) {
        f.alpha[k] = (2.0 * k - 1.0) / k;
        f.gamma[k] = -(k - 1.0) / k;
    }
    return f;
}

// The associated Legendre row of order n: below degree n it only builds the
// factor (1 - x^2)^(n/2) (even n) or (1 - x^2)^((n-1)/2) (odd n).
family_coefficients associated_legendre(int N, int n) {
    family_coefficients f{std::vector<double>(N + 2), std::vector<double>(N + 2), std::vector<double>(N + 2)};
    f.gamma[0] = static_cast<double>(
        std::sqrt(std::exp(std::lgamma(n + 0.5L) - std::lgamma(n + 1.0L)) / std::sqrt(pi_l)));
    for (int k = 0; k <= N; ++k) {
        const int i = k + 1;
        if (k == 0) {
            f.alpha[i] = n == 0 ? 1.0 : (n % 2 ? 0.0 : -1.0);
            f.beta[i] = n > 0 ? 1.0 : 0.0;
        } else if (k < n) {
            f.alpha[i] = k % 2 ? 1.0 : -1.0;
            f.beta[i] = 1.0;
        } else {
            f.alpha[i] = std::sqrt(((2.0 * k + 1) / (k - n + 1)) * ((2.0 * k + 1) / (k + n + 1)));
            if (k > n) f.gamma[i] = -std::sqrt(((k - n) / (k - n + 1.0)) * (k + n) / (k + n + 1.0));
        }
    }
    return f;
}

// A recurrence of Chebyshev type whose coefficients wander at random:
// P_k = 2 r_k (x + b_k) P_k-1 - s_k P_k-2 with r_k (1 + |b_k|) <= sqrt(s_k),
// so that no product of steps grows fast on [-1, 1].
family_coefficients random_recurrence(int N, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> s_range(0.97, 1.0), b_range(-0.01, 0.01), shrink(0.97, 1.0),
        scale(0.5, 2.0);
    family_coefficients f{std::vector<double>(N + 2), std::vector<double>(N + 2), std::vector<double>(N + 2)};
    f.gamma[0] = scale(random);
    for (int k = 1; k <= N + 1; ++k) {
        const double s = s_range(random), b = b_range(random);
        const double r = std::sqrt(s) / (1 + std::abs(b)) * shrink(random);
        f.alpha[k] = (k == 1 ? 1 : 2) * r;
        f.beta[k] = f.alpha[k] * b;
        f.gamma[k] = k == 1 ? 0.0 : -s;
    }
    return f;
}

// ---------------------------------------------------------------------------
// The oracle.  V[j][k] = gamma_0 P_k(x_j) at the K = k_end+1 nodes of length
// K, by the forward recurrence in long double; the coefficient map is
// C V with the cosine sum C (c_k = (2/K) sum_j f_j cos(k (j+1/2) pi/K),
// halved at k = 0), exact for degree k_end < K.

enum class node_kind {
    exact,   // cos((j+1/2) pi/K) in long double: what the DCTs of the fast forms evaluate at
    rounded, // the same rounded to double: the nodes of the direct value mode
};

class oracle {
public:
    oracle(const family_coefficients &f, int k_end, node_kind nodes)
        : K_(k_end + 1), V_(static_cast<size_t>(K_) * K_), cosines_(4 * K_), max_value_(0) {
        // cos(k (j+1/2) pi/K) = cos(k (2j+1) pi/(2K)): a table of 4K angles.
        for (int i = 0; i < 4 * K_; ++i) cosines_[i] = std::cos(i * (pi_l / (2 * K_)));
        for (int j = 0; j < K_; ++j) {
            long double x = std::cos((j + 0.5L) * (pi_l / K_));
            if (nodes == node_kind::rounded) x = std::cos((j + 0.5) * (3.14159265358979323846 / K_));
            long double previous = 0, current = 1;
            for (int k = 0; k < K_; ++k) {
                if (k > 0) {
                    const long double next = (f.alpha[k] * x + f.beta[k]) * current + f.gamma[k] * previous;
                    previous = current;
                    current = next;
                }
                V_[static_cast<size_t>(j) * K_ + k] = f.gamma[0] * current;
                max_value_ = std::max(max_value_, std::abs(V_[static_cast<size_t>(j) * K_ + k]));
            }
        }
    }

    // T a for the coefficients t_0 .. t_k_end.
    std::vector<complex_l> forward(const std::vector<complex_d> &t, bool values) const {
        std::vector<complex_l> f(K_);
        for (int j = 0; j < K_; ++j)
            for (int k = 0; k < K_; ++k) f[j] += V_[static_cast<size_t>(j) * K_ + k] * complex_l(t[k]);
        return values ? f : cosine_sum(f);
    }

    // T^T y, every degree 0 .. k_end.
    std::vector<complex_l> transposed(const std::vector<complex_d> &y, bool values) const {
        std::vector<complex_l> z(K_);
        for (int j = 0; j < K_; ++j) z[j] = y[j];
        if (!values) z = cosine_sum_transposed(z);
        std::vector<complex_l> a(K_);
        for (int k = 0; k < K_; ++k)
            for (int j = 0; j < K_; ++j) a[k] += V_[static_cast<size_t>(j) * K_ + k] * z[j];
        return a;
    }

private:
    long double cosine(int k, int j) const { return cosines_[(static_cast<int64_t>(k) * (2 * j + 1)) % (4 * K_)]; }
    long double weight(int k) const { return (k == 0 ? 1.0L : 2.0L) / K_; }

    std::vector<complex_l> cosine_sum(const std::vector<complex_l> &f) const {
        std::vector<complex_l> c(K_);
        for (int k = 0; k < K_; ++k) {
            for (int j = 0; j < K_; ++j) c[k] += f[j] * cosine(k, j);
            c[k] *= weight(k);
        }
        return c;
    }

    std::vector<complex_l> cosine_sum_transposed(const std::vector<complex_l> &c) const {
        std::vector<complex_l> f(K_);
        for (int j = 0; j < K_; ++j)
            for (int k = 0; k < K_; ++k) f[j] += c[k] * (weight(k) * cosine(k, j));
        return f;
    }

    int K_;
    std::vector<long double> V_, cosines_;
    long double max_value_;

public:
    // max |gamma_0 P_k(x_j)|: with ||a||_1 it bounds every output value.
    long double max_value() const { return max_value_; }
};

// ---------------------------------------------------------------------------
// Helpers

struct set_guard {
    fpt_context *set;
    set_guard(int M, int t, unsigned flags) : set(fpt_init(M, t, flags)) {}
    ~set_guard() { fpt_finalize(set); }
    set_guard(const set_guard &) = delete;
    set_guard &operator=(const set_guard &) = delete;
};

kivf_complex *as_c(std::vector<complex_d> &v) { return reinterpret_cast<kivf_complex *>(v.data()); }
const kivf_complex *as_c(const std::vector<complex_d> &v) { return reinterpret_cast<const kivf_complex *>(v.data()); }

std::vector<complex_d> random_vector(int count, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<complex_d> v(count);
    for (auto &e : v) e = {value(random), value(random)};
    return v;
}

long double norm_1(const std::vector<complex_d> &v) {
    long double s = 0;
    for (const auto &e : v) s += std::abs(complex_l(e));
    return s;
}

// max_i |actual_i - expected_i| / scale
double max_error(const std::vector<complex_d> &actual, const std::vector<complex_l> &expected, size_t offset,
                 long double scale) {
    long double worst = 0;
    for (size_t i = 0; i < actual.size(); ++i)
        worst = std::max(worst, std::abs(complex_l(actual[i]) - expected[offset + i]));
    return static_cast<double>(worst / scale);
}

// sum conj(u) v in long double
complex_l inner(const std::vector<complex_d> &u, const std::vector<complex_d> &v) {
    complex_l s = 0;
    for (size_t i = 0; i < u.size(); ++i) s += std::conj(complex_l(u[i])) * complex_l(v[i]);
    return s;
}

// What kind of step a record is, as the transforms must treat it.
enum class step_kind {
    stable,
    stable_mirrored,
    stabilised_full,
    stabilised_mirrored,
    stabilised_even_half,
    stabilised_odd_half,
    stabilised_order_building, // full blocks although FPT_ORDER_SYMMETRY is set
};

const char *name_of(step_kind kind) {
    switch (kind) {
    case step_kind::stable: return "stable";
    case step_kind::stable_mirrored: return "stable, mirrored";
    case step_kind::stabilised_full: return "stabilised, full";
    case step_kind::stabilised_mirrored: return "stabilised, mirrored";
    case step_kind::stabilised_even_half: return "stabilised, even half";
    case step_kind::stabilised_odd_half: return "stabilised, odd half";
    case step_kind::stabilised_order_building: return "stabilised, order-building range";
    }
    return "";
}

step_kind kind_of(const fpt_context *set, int m, int tau, int l) {
    const fpt_cascade_step &step = set->families[m].steps[tau][l];
    const int plength = 2 << tau, k1 = plength * l + plength / 2 - 1;
    const bool symmetry = set->flags & FPT_ORDER_SYMMETRY;
    if (step.stable) return symmetry && plength * l >= m - 1 ? step_kind::stable_mirrored : step_kind::stable;
    if (!symmetry) return step_kind::stabilised_full;
    if (m <= 1) return step_kind::stabilised_mirrored;
    if (k1 - 1 < m - 2) return step_kind::stabilised_order_building;
    return m % 2 ? step_kind::stabilised_odd_half : step_kind::stabilised_even_half;
}

// Every step record a family uses, counted by kind.
void count_steps(const fpt_context *set, int m, int k_start, std::map<step_kind, int> &counts) {
    const int next = static_cast<int>(kivf_next_power_of_2(k_start));
    const int first = std::max(0, std::min(k_start, next - 2));
    for (int tau = 1; tau < set->max_length_log2; ++tau) {
        const int plength = 2 << tau;
        for (int l = first / plength; l < set->max_length / plength; ++l) ++counts[kind_of(set, m, tau, l)];
    }
}

// ---------------------------------------------------------------------------
// Accuracy against the oracle

enum class family_kind { legendre, associated, random };

struct family_case {
    family_kind kind;
    int m;         // order (associated) or seed (random); also the family index
    int k_start;
    bool symmetry; // FPT_ORDER_SYMMETRY
    std::vector<int> thresholds_x10; // thresholds 1000, 10, 2 (times 10: 10000, 100, 20)
};

std::string describe(const family_case &c, int N) {
    std::string s = c.kind == family_kind::legendre ? "Legendre"
                    : c.kind == family_kind::associated ? "associated Legendre m = " + std::to_string(c.m)
                                                        : "random recurrence " + std::to_string(c.m);
    s += c.symmetry ? " with symmetry" : "";
    return s + ", N = " + std::to_string(N) + ", k_start = " + std::to_string(c.k_start);
}

family_coefficients coefficients_of(const family_case &c, int N) {
    switch (c.kind) {
    case family_kind::legendre: return legendre(N);
    case family_kind::associated: return associated_legendre(N, c.m);
    case family_kind::random: break;
    }
    return random_recurrence(N, static_cast<unsigned>(c.m));
}

struct size_case {
    int t;
    std::vector<int> k_ends;
    std::vector<family_case> families;
};

// Thresholds times 10: 1000, 10 and 2, and 1 where the order-building range
// of an associated Legendre family needs stabilising.
const std::vector<int> all_thresholds = {10000, 100, 20};
const std::vector<int> low_thresholds = {10000, 100, 20, 10};
const std::vector<int> cheap_thresholds = {10000, 100};

const std::vector<size_case> size_cases = {
    {1,
     {0, 1, 2},
     {
         {family_kind::legendre, 0, 0, false, all_thresholds},
         {family_kind::random, 6, 1, false, all_thresholds},
     }},
    {4,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
     {
         {family_kind::legendre, 0, 0, false, all_thresholds},
         {family_kind::legendre, 0, 0, true, all_thresholds},
         {family_kind::associated, 1, 1, true, all_thresholds},
         {family_kind::associated, 2, 2, true, all_thresholds},
         {family_kind::associated, 3, 3, true, all_thresholds},
         {family_kind::associated, 5, 5, false, all_thresholds},
         {family_kind::associated, 14, 14, true, low_thresholds},
         {family_kind::associated, 14, 14, false, low_thresholds},
         {family_kind::associated, 14, 0, true, low_thresholds},
         {family_kind::random, 1, 0, false, all_thresholds},
         {family_kind::random, 2, 3, false, all_thresholds},
     }},
    {7,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 63, 64, 65, 100, 127, 128},
     {
         {family_kind::legendre, 0, 0, false, all_thresholds},
         {family_kind::associated, 0, 0, true, all_thresholds},
         {family_kind::associated, 1, 1, true, all_thresholds},
         {family_kind::associated, 2, 2, true, all_thresholds},
         {family_kind::associated, 7, 7, true, low_thresholds},
         {family_kind::associated, 40, 40, true, low_thresholds},
         {family_kind::associated, 40, 0, true, low_thresholds},
         {family_kind::associated, 40, 40, false, all_thresholds},
         {family_kind::associated, 101, 101, true, all_thresholds},
         {family_kind::random, 3, 0, false, all_thresholds},
         {family_kind::random, 4, 9, false, all_thresholds},
     }},
    // Threshold 2 stabilises nearly every step here, at O(N^3) precomputation:
    // one family (with half-length stabilised forms) covers it.
    {10,
     {8, 512, 513, 1023, 1024},
     {
         {family_kind::legendre, 0, 0, false, cheap_thresholds},
         {family_kind::associated, 300, 300, true, all_thresholds},
         {family_kind::random, 5, 0, false, cheap_thresholds},
     }},
};

// Bounds, relative to ||a||_1 max |gamma_0 P_k(x_j)| (which bounds every
// output value; for Legendre it is ||a||_1 itself):
// - fast forms: a stable step multiplies by matrix values up to the
//   threshold, so rounding grows with it: 2e-14 (threshold + 100), that is
//   about 2e-12 for thresholds up to 10 and 2e-11 at 1000 (seen: 2.4e-13 and
//   5.6e-12, the value mode summing the coefficient errors of all degrees);
// - direct forms (Clenshaw sums, no threshold): 1e-13 (seen: 2.5e-14);
// - the transposition identity, relative to ||a||_1 ||y||_1 max |g0 P|:
//   3e-16 (threshold + 100) (seen: 1e-13 at 1000, 1e-15 up to 10).
double fast_bound(double threshold) { return 2e-14 * (threshold + 100); }
double identity_bound(double threshold) { return 3e-16 * (threshold + 100); }
constexpr double direct_bound = 1e-13;

TEST(FastPolynomialTransform, AgreesWithLongDoubleOracle) {
    std::map<step_kind, int> kinds;
    for (const size_case &size : size_cases) {
        const int N = 1 << size.t;
        for (const family_case &c : size.families) {
            const family_coefficients f = coefficients_of(c, N);
            family_coefficients f_copy = f;
            const unsigned flags = c.symmetry ? FPT_ORDER_SYMMETRY : 0U;
            std::vector<std::unique_ptr<set_guard>> sets;
            for (int threshold : c.thresholds_x10) {
                sets.push_back(std::make_unique<set_guard>(c.m + 1, size.t, flags));
                fpt_precompute(sets.back()->set, c.m, f_copy.alpha.data(), f_copy.beta.data(), f_copy.gamma.data(),
                               c.k_start, threshold / 10.0);
                count_steps(sets.back()->set, c.m, c.k_start, kinds);
            }
            for (int k_end : size.k_ends) {
                if (k_end < c.k_start) continue;
                const int K = k_end + 1;
                const std::vector<complex_d> a = random_vector(k_end - c.k_start + 1, 100 * k_end + c.m);
                const std::vector<complex_d> y_in = random_vector(K, 7 * k_end + c.m + 1);
                std::vector<complex_d> t(K);
                std::copy(a.begin(), a.end(), t.begin() + c.k_start);
                // The fast value mode evaluates through DCTs (at the exact
                // nodes), the direct one by Clenshaw at the nodes rounded to
                // double; near x = +-1 the two differ by up to K^2 ulp.
                const oracle exact(f, k_end, node_kind::exact);
                const oracle rounded(f, k_end, node_kind::rounded);
                for (bool values : {false, true}) {
                    const unsigned call = values ? FPT_VALUES : 0U;
                    const oracle &direct_oracle = values ? rounded : exact;
                    const auto y_ref = exact.forward(t, values), x_ref = exact.transposed(y_in, values);
                    const auto y_ref_direct = direct_oracle.forward(t, values);
                    const auto x_ref_direct = direct_oracle.transposed(y_in, values);
                    const long double scale_a = norm_1(a) * exact.max_value();
                    const long double scale_y = norm_1(y_in) * exact.max_value();
                    for (size_t s = 0; s < sets.size(); ++s) {
                        fpt_context *set = sets[s]->set;
                        const double threshold = c.thresholds_x10[s] / 10.0;
                        const std::string where = describe(c, N) + ", threshold " + std::to_string(threshold) +
                                                  ", k_end " + std::to_string(k_end) +
                                                  (values ? ", values" : ", coefficients");
                        std::vector<complex_d> y(K), x(a.size()), y_direct(K), x_direct(a.size());
                        fpt_trafo(set, c.m, as_c(a), as_c(y), k_end, call);
                        fpt_transposed(set, c.m, as_c(x), as_c(y_in), k_end, call);
                        fpt_trafo_direct(set, c.m, as_c(a), as_c(y_direct), k_end, call);
                        fpt_transposed_direct(set, c.m, as_c(x_direct), as_c(y_in), k_end, call);

                        EXPECT_LE(max_error(y, y_ref, 0, scale_a), fast_bound(threshold)) << where;
                        EXPECT_LE(max_error(x, x_ref, c.k_start, scale_y), fast_bound(threshold)) << where;
                        EXPECT_LE(max_error(y_direct, y_ref_direct, 0, scale_a), direct_bound) << where;
                        EXPECT_LE(max_error(x_direct, x_ref_direct, c.k_start, scale_y), direct_bound) << where;
                        const double identity = static_cast<double>(
                            std::abs(inner(y_in, y) - inner(x, a)) / (scale_a * norm_1(y_in)));
                        EXPECT_LE(identity, identity_bound(threshold)) << where;
                    }
                }
            }
        }
    }
    // Every kind of step ran, in both directions.
    for (const auto kind : {step_kind::stable, step_kind::stable_mirrored, step_kind::stabilised_full,
                            step_kind::stabilised_mirrored, step_kind::stabilised_even_half,
                            step_kind::stabilised_odd_half, step_kind::stabilised_order_building})
        EXPECT_GT(kinds[kind], 0) << name_of(kind);
}

} // namespace
