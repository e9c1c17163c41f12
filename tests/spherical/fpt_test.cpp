// The fast polynomial transform against a long-double oracle that shares no
// code with it: the three-term recurrence at Chebyshev nodes and an O(K^2)
// cosine sum for the Chebyshev coefficients.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <limits>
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
#include "memory_refusal.hpp"
#include "polynomial_families.hpp"
#include "polynomial_oracle.hpp"
#include "spherical/fpt_memory.hpp"

namespace {

using complex_d = std::complex<double>;
using complex_l = std::complex<long double>;

using family_coefficients = kivf_test::polynomial_family;
using kivf_test::associated_legendre;
using kivf_test::legendre;
using kivf_test::node_kind;
using kivf_test::oracle;
using kivf_test::random_recurrence;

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


long double norm_1(const std::vector<complex_d> &v) {
    long double s = 0;
    for (const auto &e : v) s += std::abs(complex_l(e));
    return s;
}

// max_i |actual_i - expected_i| / scale, NaN when any value is NaN
double max_error(const std::vector<complex_d> &actual, const std::vector<complex_l> &expected, size_t offset,
                 long double scale) {
    long double worst = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        const long double e = std::abs(complex_l(actual[i]) - expected[offset + i]);
        if (std::isnan(e)) return std::numeric_limits<double>::quiet_NaN();
        worst = std::max(worst, e);
    }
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
    {10,
     {8, 512, 1023, 1024},
     {
         {family_kind::legendre, 0, 0, false, all_thresholds},
         {family_kind::associated, 300, 300, true, all_thresholds},
         {family_kind::random, 5, 0, false, all_thresholds},
     }},
    // High orders near the poles: the order factor underflows where the
    // recurrence part alone would overflow.
    {11, {2048}, {{family_kind::associated, 400, 400, true, {10000}}}},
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
                const std::vector<complex_d> a = kivf_test::random_complex_vector(k_end - c.k_start + 1, 100 * k_end + c.m);
                const std::vector<complex_d> y_in = kivf_test::random_complex_vector(K, 7 * k_end + c.m + 1);
                std::vector<complex_d> t(K);
                std::copy(a.begin(), a.end(), t.begin() + c.k_start);
                // The fast value mode evaluates through DCTs (at the exact
                // nodes), the direct one by Clenshaw at the nodes rounded to
                // double; near x = +-1 the two differ by up to K^2 ulp.
                const oracle exact(f, k_end, node_kind::exact);
                const oracle rounded(f, k_end, node_kind::rounded);
                for (bool values : {false, true}) {
                    const unsigned call = values ? FPT_VALUES : 0U;
                    const auto y_ref = exact.forward(t, values), x_ref = exact.transposed(y_in, values);
                    const auto y_ref_direct = values ? rounded.forward(t, values) : y_ref;
                    const auto x_ref_direct = values ? rounded.transposed(y_in, values) : x_ref;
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

// ---------------------------------------------------------------------------
// Uses that must give the same numbers

// One family precomputed in a set of its own.
struct prepared {
    family_coefficients f;
    set_guard guard;
    int m, k_start;
    prepared(family_coefficients coefficients, int t, unsigned flags, int m_, int k_start_, double threshold)
        : f(std::move(coefficients)), guard(m_ + 1, t, flags), m(m_), k_start(k_start_) {
        fpt_precompute(guard.set, m, f.alpha.data(), f.beta.data(), f.gamma.data(), k_start, threshold);
    }
};

using transform = void (*)(fpt_context *, int, kivf_complex *, kivf_complex *, int, unsigned);

// The four forms with one signature: (set, m, coefficients, chebyshev, k_end, flags).
void trafo(fpt_context *s, int m, kivf_complex *x, kivf_complex *y, int k, unsigned f) { fpt_trafo(s, m, x, y, k, f); }
void transposed(fpt_context *s, int m, kivf_complex *x, kivf_complex *y, int k, unsigned f) { fpt_transposed(s, m, x, y, k, f); }
void trafo_direct(fpt_context *s, int m, kivf_complex *x, kivf_complex *y, int k, unsigned f) { fpt_trafo_direct(s, m, x, y, k, f); }
void transposed_direct(fpt_context *s, int m, kivf_complex *x, kivf_complex *y, int k, unsigned f) { fpt_transposed_direct(s, m, x, y, k, f); }

struct form {
    const char *name;
    transform run;
    bool forward;
};
const form forms[] = {{"fpt_trafo", trafo, true},
                      {"fpt_transposed", transposed, false},
                      {"fpt_trafo_direct", trafo_direct, true},
                      {"fpt_transposed_direct", transposed_direct, false}};

bool same(const std::vector<complex_d> &u, const std::vector<complex_d> &v) {
    return u.size() == v.size() && std::memcmp(u.data(), v.data(), sizeof(complex_d) * u.size()) == 0;
}

// The output of one form on random input: y (forward) or x (transposed).
std::vector<complex_d> run_form(const form &fm, fpt_context *set, int m, int k_start, int k_end, unsigned call) {
    std::vector<complex_d> x = kivf_test::random_complex_vector(k_end - k_start + 1, 11 + k_end), y = kivf_test::random_complex_vector(k_end + 1, 13 + k_end);
    fm.run(set, m, as_c(x), as_c(y), k_end, call);
    return fm.forward ? y : x;
}

// In the spherical transform a row holds the Chebyshev output from entry 0
// and the coefficients from entry k_start: input and output overlap.
TEST(FastPolynomialTransform, InPlaceEqualsSeparateArrays) {
    const int t = 7, m = 6;
    prepared p(associated_legendre(1 << t, m), t, FPT_ORDER_SYMMETRY, m, m, 2.0);
    for (const form &fm : forms)
        for (int k_end : {6, 7, 64, 100, 128})
            for (unsigned call : {0U, unsigned{FPT_VALUES}}) {
                std::vector<complex_d> x = kivf_test::random_complex_vector(k_end - m + 1, 3), y = kivf_test::random_complex_vector(k_end + 1, 4);
                std::vector<complex_d> row(k_end + 1);
                if (fm.forward) {
                    std::copy(x.begin(), x.end(), row.begin() + m);
                    fm.run(p.guard.set, m, as_c(x), as_c(y), k_end, call);
                    fm.run(p.guard.set, m, as_c(row) + m, as_c(row), k_end, call);
                    EXPECT_TRUE(same(row, y)) << fm.name << ", k_end " << k_end << ", flags " << call;
                } else {
                    row = y;
                    fm.run(p.guard.set, m, as_c(x), as_c(y), k_end, call);
                    fm.run(p.guard.set, m, as_c(row) + m, as_c(row), k_end, call);
                    EXPECT_TRUE(same(std::vector<complex_d>(row.begin() + m, row.end()), x))
                        << fm.name << ", k_end " << k_end << ", flags " << call;
                }
            }
}

// Without a threshold test every step is stable; with a threshold no value
// reaches, the test passes everywhere: the same matrices, the same numbers.
TEST(FastPolynomialTransform, SkipStabiliseEqualsHugeThreshold) {
    const int t = 7, m = 40;
    prepared skipped(associated_legendre(1 << t, m), t, FPT_ORDER_SYMMETRY | FPT_SKIP_STABILISE, m, m, 0.0);
    prepared huge(associated_legendre(1 << t, m), t, FPT_ORDER_SYMMETRY, m, m, 1e300);
    for (const form &fm : forms)
        for (int k_end : {40, 64, 127, 128})
            for (unsigned call : {0U, unsigned{FPT_VALUES}})
                EXPECT_TRUE(same(run_form(fm, skipped.guard.set, m, m, k_end, call),
                                 run_form(fm, huge.guard.set, m, m, k_end, call)))
                    << fm.name << ", k_end " << k_end << ", flags " << call;
}

TEST(FastPolynomialTransform, SecondPrecomputeChangesNothing) {
    const int t = 6;
    prepared p(random_recurrence(1 << t, 8), t, 0, 0, 0, 2.0);
    const std::vector<complex_d> before = run_form(forms[0], p.guard.set, 0, 0, 64, 0);
    family_coefficients other = legendre(1 << t);
    fpt_precompute(p.guard.set, 0, other.alpha.data(), other.beta.data(), other.gamma.data(), 0, 1000.0);
    for (const form &fm : forms) EXPECT_TRUE(same(run_form(fm, p.guard.set, 0, 0, 64, 0), run_form(fm, p.guard.set, 0, 0, 64, 0)));
    EXPECT_TRUE(same(run_form(forms[0], p.guard.set, 0, 0, 64, 0), before));
    EXPECT_TRUE(same(run_form(forms[2], p.guard.set, 0, 0, 64, 0), run_form(forms[2], p.guard.set, 0, 0, 64, 0)));
}

// Above max_length 1024 the transposed direct sum runs node by node instead
// of degree by degree: the same sums in another order.
TEST(FastPolynomialTransform, TransposedDirectAgreesAcrossSetSizes) {
    prepared small(legendre(2048), 10, FPT_SKIP_FAST, 0, 0, 0.0);
    prepared large(legendre(2048), 11, FPT_SKIP_FAST, 0, 0, 0.0);
    for (int k_end : {2, 5, 700, 1024}) {
        const std::vector<complex_d> y = kivf_test::random_complex_vector(k_end + 1, 21);
        std::vector<complex_d> x_small(k_end + 1), x_large(k_end + 1);
        fpt_transposed_direct(small.guard.set, 0, as_c(x_small), as_c(y), k_end, 0);
        fpt_transposed_direct(large.guard.set, 0, as_c(x_large), as_c(y), k_end, 0);
        // Legendre values are at most 1, so |x_k| <= 2 ||y||_1; the two orders of
        // summation differ by rounding, well below 1e-15 of that.
        const double bound = 1e-15 * static_cast<double>(norm_1(y));
        for (int k = 0; k <= k_end; ++k) EXPECT_LE(std::abs(x_small[k] - x_large[k]), bound) << k_end;
    }
}

// ---------------------------------------------------------------------------
// Sets, flags and the life cycle

TEST(FastPolynomialTransform, SkipFlagsLeaveTheOutputAlone) {
    const int t = 5, N = 1 << t;
    struct flag_case {
        unsigned flags;
        bool fast_runs, direct_runs;
    };
    const flag_case cases[] = {{0, true, true}, {FPT_SKIP_FAST, false, true}, {FPT_SKIP_DIRECT, true, false}};
    for (const flag_case &c : cases) {
        kivf_test::counting_hooks hooks;
        {
            prepared p(legendre(N), t, c.flags, 0, 0, 10.0);
            EXPECT_EQ(p.guard.set->families[0].steps == nullptr, (c.flags & FPT_SKIP_FAST) != 0);
            EXPECT_EQ(p.guard.set->families[0].precomputed, (c.flags & FPT_SKIP_FAST) ? 0 : 1);
            for (const form &fm : forms)
                for (int k_end : {2, 3, 4, 17})
                    for (unsigned call : {0U, unsigned{FPT_VALUES}}) {
                        const bool direct = fm.run == trafo_direct || fm.run == transposed_direct || k_end < 4;
                        const bool runs = direct ? c.direct_runs : c.fast_runs;
                        std::vector<complex_d> x(k_end + 1, complex_d(7, 7)), y(k_end + 1, complex_d(7, 7));
                        std::vector<complex_d> &out = fm.forward ? y : x;
                        if (fm.forward) x = kivf_test::random_complex_vector(k_end + 1, 5); else y = kivf_test::random_complex_vector(k_end + 1, 5);
                        fm.run(p.guard.set, 0, as_c(x), as_c(y), k_end, call);
                        const bool untouched = std::all_of(out.begin(), out.end(), [](complex_d v) { return v == complex_d(7, 7); });
                        EXPECT_EQ(untouched, !runs) << "flags " << c.flags << ", " << fm.name << ", k_end " << k_end;
                    }
        }
        EXPECT_EQ(hooks.live_blocks(), 0) << "flags " << c.flags;
        EXPECT_EQ(hooks.bad_frees(), 0);
    }
}

TEST(FastPolynomialTransform, BorrowedCoefficientsAreKept) {
    prepared p(legendre(16), 4, FPT_BORROW_COEFFS, 0, 0, 10.0);
    const fpt_family &family = p.guard.set->families[0];
    EXPECT_EQ(family.direct_alpha, p.f.alpha.data());
    EXPECT_EQ(family.direct_beta, p.f.beta.data());
    EXPECT_EQ(family.direct_gamma, p.f.gamma.data());
}

// Outside the documented ranges nothing is written outside a buffer: the
// output stays as it was, or says plainly that there is no result.
// A set larger than the available memory is refused before anything is
// allocated: at t = 29 (documented as accepted) every 4-16 GiB block used to
// be granted and written until the system's out-of-memory killer ended the
// process at 13 GB.  The capped rows hold on any machine; the uncapped one
// runs where the machine is smaller than the set.
TEST(FastPolynomialTransformDeathTest, SetsBeyondTheAvailableMemoryAreRefused) {
    using kivf_test::GiB;
    using kivf_test::MiB;
    const struct {
        int t;
        unsigned flags;
        uint64_t cap;
    } cases[] = {
        {29, FPT_SKIP_FAST | FPT_SKIP_DIRECT, 0},
        {20, FPT_SKIP_FAST | FPT_SKIP_DIRECT, 100 * MiB},
        {24, 0, 1 * GiB},
    };
    for (const auto &c : cases) {
        const std::string label = "t = " + std::to_string(c.t) + ", flags " + std::to_string(c.flags);
        if (c.cap == 0 && kivf::detail::fpt::memory_of_set(1, c.t, c.flags).bytes() <= kivf::detail::available_memory())
            continue; // the machine holds the set
        kivf_test::expect_refused(c.cap, [&] { fpt_finalize(fpt_init(1, c.t, c.flags)); }, label);
    }
}

TEST(FastPolynomialTransform, CallsOutsideTheRanges) {
    EXPECT_EQ(fpt_init(1, 0, 0), nullptr);
    EXPECT_EQ(fpt_init(1, 30, 0), nullptr);
    EXPECT_EQ(fpt_init(-1, 3, 0), nullptr);
    fpt_finalize(nullptr);

    const int t = 4, N = 1 << t;
    family_coefficients f = associated_legendre(N, 5);
    set_guard set(8, t, FPT_ORDER_SYMMETRY);
    fpt_precompute(set.set, 5, f.alpha.data(), f.beta.data(), f.gamma.data(), 5, 10.0);
    fpt_precompute_1(set.set, 6, 0);   // family 6: allocated, never computed
    fpt_precompute(set.set, 8, f.alpha.data(), f.beta.data(), f.gamma.data(), 5, 10.0); // no family 8
    fpt_precompute(set.set, 2, f.alpha.data(), f.beta.data(), f.gamma.data(), -1, 10.0); // negative first degree
    EXPECT_EQ(set.set->families[2].steps, nullptr);
    set_guard sharing(8, t, FPT_SHARED_FAMILIES); // families never installed
    // A lower first degree in the computation stage than in the allocation
    // stage would reach step records without storage: the allocation's holds.
    fpt_precompute_1(set.set, 3, 9);
    fpt_precompute_2(set.set, 3, f.alpha.data(), f.beta.data(), f.gamma.data(), 0, 10.0);
    EXPECT_EQ(set.set->families[3].first_degree, 9);
    for (const form &fm : forms) {
        const std::vector<complex_d> out = run_form(fm, set.set, 3, 9, N, 0);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](complex_d v) { return std::isfinite(v.real()); }));
    }

    const complex_d sentinel(7, 7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct call_case {
        const char *name;
        fpt_context *set;
        int m, k_end;
        complex_d expected; // sentinel: untouched
    };
    const call_case cases[] = {
        {"k_end above N", set.set, 5, N + 1, sentinel},
        {"negative k_end", set.set, 5, -1, sentinel},
        {"family index too large", set.set, 8, 10, sentinel},
        {"negative family index", set.set, -1, 10, sentinel},
        {"families not installed", sharing.set, 5, 10, sentinel},
        {"family never precomputed", set.set, 0, 10, complex_d(nan, nan)},
        {"family allocated but not computed", set.set, 6, 10, complex_d(nan, nan)},
    };
    for (const call_case &c : cases)
        for (const form &fm : forms)
            for (unsigned call : {0U, unsigned{FPT_VALUES}}) {
                std::vector<complex_d> x(N + 2, sentinel), y(N + 2, sentinel);
                std::vector<complex_d> &out = fm.forward ? y : x;
                fm.run(c.set, c.m, as_c(x), as_c(y), c.k_end, call);
                for (const complex_d &v : out) {
                    if (std::isnan(c.expected.real()))
                        EXPECT_TRUE(std::isnan(v.real()) || v == sentinel) << c.name << ", " << fm.name;
                    else
                        EXPECT_EQ(v, c.expected) << c.name << ", " << fm.name;
                }
                if (std::isnan(c.expected.real())) {
                    EXPECT_TRUE(std::isnan(out[0].real())) << c.name << ", " << fm.name;
                }
            }

    // A degree below the family's first: the sum is empty.
    for (const form &fm : forms) {
        std::vector<complex_d> x(N + 2, sentinel), y(N + 2, sentinel);
        fm.run(set.set, 5, as_c(x), as_c(y), 4, 0);
        if (fm.forward) {
            for (int k = 0; k <= 4; ++k) EXPECT_EQ(y[k], complex_d(0, 0)) << fm.name;
        }
        EXPECT_EQ(x[0], sentinel) << fm.name;
    }
}

// Two sets share one family array: the owner allocates, either computes,
// both transform alike; the sharing set is released first.
TEST(FastPolynomialTransform, SharedFamilies) {
    kivf_test::counting_hooks hooks;
    {
        const int t = 6, N = 1 << t, M = 4;
        std::vector<family_coefficients> f;
        for (int m = 0; m < M; ++m) f.push_back(associated_legendre(N, m));
        set_guard owner(M, t, FPT_ORDER_SYMMETRY | FPT_BORROW_COEFFS);
        set_guard sharing(M, t, FPT_ORDER_SYMMETRY | FPT_BORROW_COEFFS | FPT_SHARED_FAMILIES);
        EXPECT_EQ(sharing.set->families, nullptr);
        sharing.set->families = owner.set->families;
        for (int m = 0; m < M; ++m) fpt_precompute_1(owner.set, m, m);
        for (int m = 0; m < M; ++m)
            fpt_precompute_2(m % 2 ? sharing.set : owner.set, m, f[m].alpha.data(), f[m].beta.data(), f[m].gamma.data(), m, 2.0);
        for (int m = 0; m < M; ++m)
            for (const form &fm : forms)
                EXPECT_TRUE(same(run_form(fm, owner.set, m, m, N, 0), run_form(fm, sharing.set, m, m, N, 0)));
    }
    EXPECT_EQ(hooks.live_blocks(), 0);
    EXPECT_EQ(hooks.bad_frees(), 0);
}

// The spherical and rotation-group transforms compute their families inside a
// parallel region, where allocation hooks must not be entered.  There the
// computation stage only marks stabilised steps that need more storage; a
// second round of both stages completes the families to the same numbers as
// one serial precomputation.
TEST(FastPolynomialTransform, PrecomputationInsideAParallelRegion) {
    const int t = 6, N = 1 << t, M = 12, threads = 4;
    std::vector<family_coefficients> f;
    for (int m = 0; m < M; ++m) f.push_back(associated_legendre(N, m));
    const unsigned flags = FPT_ORDER_SYMMETRY | FPT_BORROW_COEFFS;
    set_guard serial(M, t, flags);
    for (int m = 0; m < M; ++m) fpt_precompute(serial.set, m, f[m].alpha.data(), f[m].beta.data(), f[m].gamma.data(), m, 2.0);

    kivf_test::counting_hooks hooks;
    std::vector<std::unique_ptr<set_guard>> sets;
    for (int i = 0; i < threads; ++i) {
        sets.push_back(std::make_unique<set_guard>(M, t, flags | (i ? FPT_SHARED_FAMILIES : 0U)));
        if (i) sets[i]->set->families = sets[0]->set->families;
    }
    const auto round = [&] {
        for (int m = 0; m < M; ++m) fpt_precompute_1(sets[0]->set, m, m);
        const int64_t before = hooks.total_allocations();
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
        for (int m = 0; m < M; ++m)
            fpt_precompute_2(sets[omp_get_thread_num()]->set, m, f[m].alpha.data(), f[m].beta.data(), f[m].gamma.data(), m, 2.0);
        EXPECT_EQ(hooks.allocations_in_parallel(), 0);
        EXPECT_EQ(hooks.total_allocations(), before);
    };
    round();
    int waiting = 0;
    for (int m = 0; m < M; ++m) {
        const unsigned char state = sets[0]->set->families[m].precomputed;
        EXPECT_TRUE(state == 1 || state == 2) << m;
        if (state == 2) {
            ++waiting;
            EXPECT_TRUE(std::isnan(run_form(forms[0], sets[0]->set, m, m, N, 0)[0].real())) << m;
        }
    }
    EXPECT_GT(waiting, 0);
    round();
    for (int m = 0; m < M; ++m) {
        EXPECT_EQ(sets[0]->set->families[m].precomputed, 1) << m;
        for (const form &fm : forms)
            for (unsigned call : {0U, unsigned{FPT_VALUES}})
                EXPECT_TRUE(same(run_form(fm, sets[m % threads]->set, m, m, N, call), run_form(fm, serial.set, m, m, N, call)))
                    << fm.name << ", family " << m;
    }
    sets.clear();
    EXPECT_EQ(hooks.live_blocks(), 0);
}

// Allocation hooks that return blocks at varying offsets from a 64-byte
// boundary, so that the set's buffers differ in alignment from the array its
// plans were made on.
struct misaligned_hooks {
    static inline int calls = 0;
    static void *allocate(size_t n) {
        const size_t offset = 8 * (1 + calls++ % 3); // 8, 16, 24: any two neighbours differ mod 16
        char *base = static_cast<char *>(std::aligned_alloc(64, (n + offset + 63) / 64 * 64));
        char *block = base + offset;
        std::memcpy(block - sizeof base, &base, sizeof base);
        return block;
    }
    static void release(void *p) {
        char *base;
        std::memcpy(&base, static_cast<char *>(p) - sizeof base, sizeof base);
        std::free(base);
    }
    misaligned_hooks() {
        kivf_malloc_hook = allocate;
        kivf_free_hook = release;
    }
    ~misaligned_hooks() {
        kivf_malloc_hook = nullptr;
        kivf_free_hook = nullptr;
    }
};

TEST(FastPolynomialTransform, BuffersOfAnyAlignment) {
    const int t = 7, N = 1 << t, m = 3;
    prepared aligned(associated_legendre(N, m), t, FPT_ORDER_SYMMETRY, m, m, 2.0);
    misaligned_hooks hooks;
    prepared shifted(associated_legendre(N, m), t, FPT_ORDER_SYMMETRY, m, m, 2.0);
    const fpt_context *set = shifted.guard.set;
    const int work = fftw_alignment_of(set->work[0]);
    EXPECT_TRUE(work != fftw_alignment_of(set->result[0]) || work != fftw_alignment_of(set->step_a[0]));
    for (const form &fm : forms)
        for (int k_end : {2, 64, 100, 128})
            for (unsigned call : {0U, unsigned{FPT_VALUES}}) {
                const std::vector<complex_d> reference = run_form(fm, aligned.guard.set, m, m, k_end, call);
                // The caller's arrays one complex value off their alignment too.
                std::vector<complex_d> x(k_end - m + 2), y(k_end + 2);
                const std::vector<complex_d> x_in = kivf_test::random_complex_vector(k_end - m + 1, 11 + k_end);
                const std::vector<complex_d> y_in = kivf_test::random_complex_vector(k_end + 1, 13 + k_end);
                std::copy(x_in.begin(), x_in.end(), x.begin() + 1);
                std::copy(y_in.begin(), y_in.end(), y.begin() + 1);
                fm.run(shifted.guard.set, m, as_c(x) + 1, as_c(y) + 1, k_end, call);
                const std::vector<complex_d> &out = fm.forward ? y : x;
                const std::vector<complex_d> result(out.begin() + 1, out.end());
                // Plans without an alignment promise may take other FFTW
                // algorithms: equal up to rounding.
                for (size_t i = 0; i < result.size(); ++i)
                    EXPECT_NEAR(std::abs(result[i] - reference[i]), 0.0, 1e-12 * (1 + std::abs(reference[i])))
                        << fm.name << ", k_end " << k_end << ", flags " << call;
            }
}

// The Chebyshev polynomials as a family: every form is the identity, so the
// output at degree 0 is the plain coefficient of T_0 (f = sum_k y_k T_k),
// not a halved one.
TEST(FastPolynomialTransform, ChebyshevFamilyIsTheIdentity) {
    const int t = 5, N = 1 << t;
    family_coefficients chebyshev(N);
    chebyshev.gamma[0] = 1.0;
    for (int k = 1; k <= N + 1; ++k) {
        chebyshev.alpha[k] = k == 1 ? 1.0 : 2.0;
        chebyshev.gamma[k] = k == 1 ? 0.0 : -1.0;
    }
    prepared p(chebyshev, t, 0, 0, 0, 1000.0);
    for (const form &fm : forms)
        for (int k_end : {0, 1, 3, 4, 9, N}) {
            const std::vector<complex_d> input = kivf_test::random_complex_vector(k_end + 1, 5 + k_end),
                                         unwritten(k_end + 1, complex_d(NAN, NAN));
            std::vector<complex_d> x = fm.forward ? input : unwritten, y = fm.forward ? unwritten : input;
            fm.run(p.guard.set, 0, as_c(x), as_c(y), k_end, 0);
            const std::vector<complex_d> &output = fm.forward ? y : x;
            for (int k = 0; k <= k_end; ++k)
                EXPECT_NEAR(std::abs(output[k] - input[k]), 0.0, 1e-13) << fm.name << ", k_end " << k_end << ", degree " << k;
        }
}

TEST(FastPolynomialTransform, Evaluators) {
    const double x[] = {0.5, -0.25, 0.75};
    // P_1 = 2x + 1, P_2 = (3x - 1) P_1 + 4: large at x = 0.75.
    const double alpha[] = {0, 2, 3}, beta[] = {0, 1, -1}, gamma[] = {0, 99, 4};
    double y[3], z[3];
    EXPECT_EQ(eval_clenshaw_thresh2(x, z, y, 3, 0, alpha, beta, gamma, -0.5), 0);
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(y[j] == 1.0 && z[j] == 0.0);
    EXPECT_EQ(eval_clenshaw_thresh2(x, z, y, 3, 1, alpha, beta, gamma, 10.0), 0);
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(y[j] == 2 * x[j] + 1 && z[j] == 1.0);
    // Degree 2: 5, 3.125, 7.125; |threshold| = 4.2 stops once the first value
    // is stored (later entries stay unwritten), 8.2 never.
    y[1] = y[2] = 99;
    EXPECT_EQ(eval_clenshaw_thresh2(x, z, y, 3, 2, alpha, beta, gamma, -4.2), 1);
    EXPECT_DOUBLE_EQ(y[0], 5.0);
    EXPECT_EQ(y[1], 99.0);
    EXPECT_EQ(eval_clenshaw_thresh2(x, z, y, 3, 2, alpha, beta, gamma, 8.2), 0);
    EXPECT_DOUBLE_EQ(y[2], 7.125);
    EXPECT_DOUBLE_EQ(z[2], 3 * 0.75 - 1);
    eval_clenshaw(x, y, 3, 0, alpha, beta, gamma);
    EXPECT_EQ(y[0], 1.0);

    kivf_complex a[3] = {{5, 5}, {5, 5}, {5, 5}}, w[1], temp[1];
    eval_sum_clenshaw_transposed(2, -1, a, x, w, temp, alpha + 1, beta + 1, gamma + 1, 1.0);
    for (auto &v : a) EXPECT_TRUE(v[0] == 0.0 && v[1] == 0.0);
}

} // namespace
