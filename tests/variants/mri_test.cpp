// The field-inhomogeneity transforms against the sums they approximate,
// f_j = sum_k f_hat_k exp(-2 pi i (k.x_j + N3 s_k t_j)), in long double.
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "counting_hooks.hpp"
#include "kivf.h"
#include "kivf_mri.h"
#include "kivf_solver.h"
#include "reference_window.hpp"

namespace {

using cplx = std::complex<double>;
using complex_l = std::complex<long double>;
constexpr long double two_pi_l = 2 * kivf_test::pi_l;

constexpr unsigned inner_flags = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F |
                                 CREATE_FFT_PLANS | SORT_NODE_INDICES | ADJOINT_OMP_BLOCKWISE;

enum class kind { slices_2d1d, slots_3d };

const char *name_of(kind k) { return k == kind::slices_2d1d ? "2d1d" : "3d"; }

struct shape {
    int N0, N1, N3, M, m;
    double sigma3;
    int inner_oversampling; // n = this times N in every inner dimension; 0: n null (the default lengths)
};

// The two operations behind one interface; both records have the same members.
struct mri_ops {
    kind which;
    unsigned flags = inner_flags;
    void init(mri_inh_2d1d_plan *plan, const shape &s) const {
        const int N[3] = {s.N0, s.N1, s.N3};
        const int lengths[3] = {s.inner_oversampling * s.N0, s.inner_oversampling * s.N1,
                                s.inner_oversampling * s.N3};
        const int *n = s.inner_oversampling > 0 ? lengths : nullptr;
        if (which == kind::slices_2d1d)
            mri_inh_2d1d_init_guru(plan, N, s.M, n, s.m, s.sigma3, flags, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        else
            mri_inh_3d_init_guru(as_3d(plan), N, s.M, n, s.m, s.sigma3, flags,
                                 FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    }
    void finalize(mri_inh_2d1d_plan *plan) const {
        which == kind::slices_2d1d ? mri_inh_2d1d_finalize(plan) : mri_inh_3d_finalize(as_3d(plan));
    }
    static mri_inh_3d_plan *as_3d(mri_inh_2d1d_plan *plan) { return reinterpret_cast<mri_inh_3d_plan *>(plan); }
};

// A plan with seeded nodes in [-0.5, 0.5)^2, times in [-t_max, t_max],
// shifts in [-s_max, s_max] and random data; the copies of the nodes, times
// and shifts feed the reference sums.
struct mri_problem {
    shape size;
    mri_ops ops;
    mri_inh_2d1d_plan plan;
    std::vector<double> x, t, s;

    mri_problem(kind which, const shape &size_, double s_max, double t_max, unsigned seed,
                unsigned flags = inner_flags)
        : size(size_), ops{which, flags} {
        std::memset(&plan, 0, sizeof plan);
        ops.init(&plan, size);
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> node(-0.5, 0.5), time(-t_max, t_max), shift(-s_max, s_max);
        for (int64_t j = 0; j < plan.M_total; ++j) {
            x.push_back(node(rng));
            x.push_back(node(rng));
            t.push_back(time(rng));
        }
        for (int64_t k = 0; k < plan.N_total; ++k) s.push_back(shift(rng));
        store_geometry();
        randomise(rng);
    }
    ~mri_problem() { ops.finalize(&plan); }

    // Nodes, times and shifts into the plan, then the inner precomputation.
    void store_geometry() {
        const int64_t M = plan.M_total;
        for (int64_t j = 0; j < M; ++j) {
            if (ops.which == kind::slices_2d1d) {
                plan.inner_plan.x[2 * j] = x[2 * j];
                plan.inner_plan.x[2 * j + 1] = x[2 * j + 1];
                plan.sample_times[j] = t[j];
            } else {
                plan.inner_plan.x[3 * j] = x[2 * j];
                plan.inner_plan.x[3 * j + 1] = x[2 * j + 1];
                plan.inner_plan.x[3 * j + 2] = t[j];
            }
        }
        std::memcpy(plan.coeff_shifts, s.data(), sizeof(double) * s.size());
        kivf_precompute_one_psi(&plan.inner_plan);
    }

    template <class Rng>
    void randomise(Rng &rng) {
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        for (int64_t k = 0; k < plan.N_total; ++k) plan.f_hat[k][0] = value(rng), plan.f_hat[k][1] = value(rng);
        for (int64_t j = 0; j < plan.M_total; ++j) plan.f[j][0] = value(rng), plan.f[j][1] = value(rng);
    }

    void trafo() { plan.apply_trafo(&plan); }
    void adjoint() { plan.apply_adjoint(&plan); }

    std::vector<cplx> f() const { return {reinterpret_cast<cplx *>(plan.f), reinterpret_cast<cplx *>(plan.f + plan.M_total)}; }
    std::vector<cplx> f_hat() const {
        return {reinterpret_cast<cplx *>(plan.f_hat), reinterpret_cast<cplx *>(plan.f_hat + plan.N_total)};
    }
    void set_f(const std::vector<cplx> &v) { std::memcpy(plan.f, v.data(), v.size() * sizeof(cplx)); }
    void set_f_hat(const std::vector<cplx> &v) { std::memcpy(plan.f_hat, v.data(), v.size() * sizeof(cplx)); }

    // exp(sign 2 pi i (k.x_j + N3 s_k t_j)) for coefficient index i: the
    // phase in long double, reduced to one turn before the double sine.
    complex_l basis(int64_t i, int64_t j, int sign) const {
        const long double k0 = static_cast<long double>(i / size.N1 - size.N0 / 2);
        const long double k1 = static_cast<long double>(i % size.N1 - size.N1 / 2);
        long double phase = k0 * x[2 * j] + k1 * x[2 * j + 1] +
                            static_cast<long double>(size.N3) * s[i] * static_cast<long double>(t[j]);
        phase -= std::nearbyint(phase);
        return complex_l(std::polar(1.0, static_cast<double>(sign * two_pi_l * phase)));
    }
    std::vector<cplx> reference_trafo(const std::vector<cplx> &f_hat) const {
        std::vector<cplx> out(plan.M_total);
        for (int64_t j = 0; j < plan.M_total; ++j) {
            complex_l sum = 0;
            for (int64_t i = 0; i < plan.N_total; ++i) sum += complex_l(f_hat[i]) * basis(i, j, -1);
            out[j] = cplx(sum);
        }
        return out;
    }
    std::vector<cplx> reference_adjoint(const std::vector<cplx> &f) const {
        std::vector<cplx> out(plan.N_total);
        for (int64_t i = 0; i < plan.N_total; ++i) {
            complex_l sum = 0;
            for (int64_t j = 0; j < plan.M_total; ++j) sum += complex_l(f[j]) * basis(i, j, +1);
            out[i] = cplx(sum);
        }
        return out;
    }
};

double relative_l2(const std::vector<cplx> &exact, const std::vector<cplx> &approx) {
    return kivf_error_l_2_complex(reinterpret_cast<const kivf_complex *>(exact.data()),
                                  reinterpret_cast<const kivf_complex *>(approx.data()),
                                  static_cast<int64_t>(exact.size()));
}

// Fast trafo and adjoint against the reference sums: the two relative errors.
std::pair<double, double> errors_against_reference(mri_problem &p) {
    const auto f_hat = p.f_hat(), f = p.f();
    p.trafo();
    const double trafo_error = relative_l2(p.reference_trafo(f_hat), p.f());
    EXPECT_EQ(p.f_hat(), f_hat) << "the transform must not change f_hat";
    p.set_f(f);
    p.adjoint();
    const double adjoint_error = relative_l2(p.reference_adjoint(f), p.f_hat());
    EXPECT_EQ(p.f(), f) << "the adjoint must not change f";
    return {trafo_error, adjoint_error};
}

struct accuracy_case {
    const char *what;
    kind which;
    shape size;
    double s_max, t_max;
    double bound;     // the error stays below this ...
    double at_least;  // ... and above this (0: no lower bound)
};

// The window error exp(-2 pi m sqrt(1 - 1/sigma)): m = 8, sigma = 2 about 4e-16
// per dimension; m = 4 with sigma3 = 8 and an inner oversampling of 4 about
// 1e-10.  The domains: 2d1d |s| <= 1/(2 sigma3), |t| <= 1/2 - m/N3; 3d the
// other way round.  Outside them the first alias, PHI_HUT at 1 - |s| (2d1d)
// or 1 - |t| (3d), is only e^-4 below the main term for 0.375 with
// sigma3 = 8, m = 4.
const accuracy_case accuracies[] = {
    {"common domain", kind::slices_2d1d, {16, 16, 32, 300, 8, 2.0, 2}, 0.2, 0.2, 1e-9, 0},
    {"common domain", kind::slots_3d, {16, 16, 32, 300, 8, 2.0, 2}, 0.2, 0.2, 1e-9, 0},
    {"edges of both domains", kind::slices_2d1d, {12, 10, 32, 300, 8, 2.0, 2}, 0.25, 0.25, 1e-9, 0},
    {"edges of both domains", kind::slots_3d, {12, 10, 32, 300, 8, 2.0, 2}, 0.25, 0.25, 1e-9, 0},
    // n null: the inner plan's default lengths (32, 32, 64), the stacked
    // calls of 2d1d included.
    {"default lengths", kind::slices_2d1d, {12, 10, 32, 300, 8, 2.0, 0}, 0.25, 0.25, 1e-9, 0},
    {"default lengths", kind::slots_3d, {12, 10, 32, 300, 8, 2.0, 0}, 0.25, 0.25, 1e-9, 0},
    {"own domain", kind::slices_2d1d, {12, 12, 32, 300, 4, 8.0, 4}, 0.0625, 0.375, 1e-8, 0},
    {"own domain", kind::slots_3d, {12, 12, 32, 300, 4, 8.0, 4}, 0.375, 0.0625, 1e-8, 0},
    {"the other's domain", kind::slices_2d1d, {12, 12, 32, 300, 4, 8.0, 4}, 0.375, 0.0625, 1, 1e-4},
    {"the other's domain", kind::slots_3d, {12, 12, 32, 300, 4, 8.0, 4}, 0.0625, 0.375, 1, 1e-4},
    // Odd N3 (2d1d only): slices -4 .. 4; m = 3 leaves |t| <= 1/6, window
    // error about 1e-6.
    {"odd N3", kind::slices_2d1d, {8, 8, 9, 200, 3, 2.0, 2}, 0.25, 0.15, 1e-5, 0},
};

TEST(MriTransforms, AgainstReferenceSums) {
    unsigned seed = 1;
    for (const auto &c : accuracies) {
        mri_problem p(c.which, c.size, c.s_max, c.t_max, seed++);
        const auto [trafo_error, adjoint_error] = errors_against_reference(p);
        const std::string what = std::string(name_of(c.which)) + ", " + c.what;
        EXPECT_LT(trafo_error, c.bound) << what;
        EXPECT_LT(adjoint_error, c.bound) << what;
        EXPECT_GT(trafo_error, c.at_least) << what;
        EXPECT_GT(adjoint_error, c.at_least) << what;
    }
}

// A cut-off below 1 leaves the third window no point: the windowed
// operations gave zeros (relative error 1.00).  Such plans compute the sums
// themselves, as a kivf plan with m < 0 does, so shifts and times need not
// stay in any accuracy domain.  One not finite spoils its own output (a time
// its sample in the trafo, a shift its coefficient in the adjoint) and is
// left out elsewhere.
TEST(MriTransforms, CutOffBelowOneGivesTheExactSums) {
    const struct {
        kind which;
        int m;
    } cases[] = {{kind::slices_2d1d, -1}, {kind::slots_3d, -1}, {kind::slices_2d1d, 0}, {kind::slots_3d, 0}};
    for (const auto &c : cases) {
        const std::string what = std::string(name_of(c.which)) + ", m = " + std::to_string(c.m);
        // Beyond both domains and the pass band 3/4 of sigma3 = 2.
        mri_problem p(c.which, {12, 10, 16, 150, c.m, 2.0, 2}, 0.9, 0.9, 41);
        const auto [trafo_error, adjoint_error] = errors_against_reference(p);
        // Phases up to 2 pi (11 + 13) summed in double over 150 terms.
        EXPECT_LT(trafo_error, 1e-13) << what;
        EXPECT_LT(adjoint_error, 1e-13) << what;

        // Shift 3 and time 3 not finite: the trafo's sample 3 is NaN and the
        // other samples are the sums without coefficient 3; the adjoint's
        // coefficient 3 is NaN and the others are the sums without sample 3.
        // The references are formed before, the victims' values having no
        // part in them.
        const size_t victim = 3;
        const auto f_hat = p.f_hat(), f = p.f();
        auto without_f_hat = f_hat, without_f = f;
        without_f_hat[victim] = 0.0;
        without_f[victim] = 0.0;
        auto f_expected = p.reference_trafo(without_f_hat), f_hat_expected = p.reference_adjoint(without_f);
        p.s[victim] = NAN;
        p.t[victim] = INFINITY;
        p.store_geometry();
        p.trafo();
        auto f_result = p.f();
        EXPECT_TRUE(std::isnan(f_result[victim].real())) << what;
        f_result[victim] = f_expected[victim] = 0.0;
        EXPECT_LT(relative_l2(f_expected, f_result), 1e-13) << what;
        p.set_f(f);
        p.adjoint();
        auto f_hat_result = p.f_hat();
        EXPECT_TRUE(std::isnan(f_hat_result[victim].real())) << what;
        f_hat_result[victim] = f_hat_expected[victim] = 0.0;
        EXPECT_LT(relative_l2(f_hat_expected, f_hat_result), 1e-13) << what;
    }
}

// The choice of N3 that kivf_mri.h gives for a field map and a readout:
// off-resonance frequencies w_k in [w_min, w_max] rad/s and sample times
// tau_j in [tau_start, tau_start + T], centred at w0 and tau0, scaled into
// each transform's domain, with N3 >= 2m + sigma3 (w_max - w_min) T / (2 pi),
// 28.5 here; the phases exp(-i w0 tau_j) of the samples and
// exp(-i (w_k - w0) tau0) of the coefficients stay outside.  At N3 = 30 the
// sums exp(-2 pi i k.x_j - i w_k tau_j) come out to rounding; well below the
// bound the shifts leave the window's pass band.
TEST(MriTransforms, FieldMapAndReadoutGiveN3) {
    const double pi = M_PI, sigma3 = 2.0, w_min = 2 * pi * -50, w_max = 2 * pi * 200, tau_start = 0.002, T = 0.025;
    const double w0 = (w_min + w_max) / 2, tau0 = tau_start + T / 2;
    const int m = 8;
    const struct {
        kind which;
        int N3;
        double bound, at_least;
    } cases[] = {
        {kind::slices_2d1d, 30, 1e-12, 0},
        {kind::slots_3d, 30, 1e-12, 0},
        {kind::slices_2d1d, 22, 1, 1e-2}, // measured 0.7
        {kind::slots_3d, 22, 1, 1e-6},    // measured 8e-5
    };
    for (const auto &c : cases) {
        mri_problem p(c.which, {12, 10, c.N3, 300, m, sigma3, 2}, 0.0, 0.0, 5);
        const int64_t M = p.plan.M_total, N_total = p.plan.N_total;
        std::mt19937_64 rng(6);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<double> w(N_total), tau(M);
        for (auto &v : w) v = w_min + (w_max - w_min) * unit(rng);
        for (auto &v : tau) v = tau_start + T * unit(rng);
        w[0] = w_min, w[1] = w_max, tau[0] = tau_start, tau[1] = tau_start + T; // the ends of both ranges
        const bool slices = c.which == kind::slices_2d1d;
        for (int64_t j = 0; j < M; ++j)
            p.t[j] = slices ? (tau[j] - tau0) * (1.0 - 2.0 * m / c.N3) / T : (tau[j] - tau0) / (sigma3 * T);
        for (int64_t k = 0; k < N_total; ++k)
            p.s[k] = slices ? (w[k] - w0) * T / (2 * pi * (c.N3 - 2 * m)) : (w[k] - w0) * sigma3 * T / (2 * pi * c.N3);
        p.store_geometry();

        const std::vector<cplx> rho = p.f_hat();
        std::vector<cplx> shifted(N_total);
        for (int64_t k = 0; k < N_total; ++k) shifted[k] = rho[k] * std::polar(1.0, -(w[k] - w0) * tau0);
        p.set_f_hat(shifted);
        p.trafo();
        std::vector<cplx> f = p.f(), expected(M);
        for (int64_t j = 0; j < M; ++j) {
            f[j] *= std::polar(1.0, -w0 * tau[j]);
            for (int64_t k = 0; k < N_total; ++k) {
                const double k0 = double(k / p.size.N1 - p.size.N0 / 2), k1 = double(k % p.size.N1 - p.size.N1 / 2);
                expected[j] += rho[k] * std::polar(1.0, -2 * pi * (k0 * p.x[2 * j] + k1 * p.x[2 * j + 1]) - w[k] * tau[j]);
            }
        }
        const double error = relative_l2(expected, f);
        const std::string what = std::string(name_of(c.which)) + ", N3 = " + std::to_string(c.N3);
        EXPECT_LT(error, c.bound) << what;
        EXPECT_GT(error, c.at_least) << what;
    }
}

// <A f_hat, f> = <f_hat, A^H f> at sizes where the reference would be slow;
// it holds for any shifts and times, inside the domains or not.
TEST(MriTransforms, AdjointIdentity) {
    for (kind which : {kind::slices_2d1d, kind::slots_3d}) {
        mri_problem p(which, {32, 24, 16, 3000, 6, 2.0, 2}, 0.4, 0.45, 7);
        const auto u = p.f_hat(), v = p.f();
        p.trafo();
        const auto Au = p.f();
        p.set_f(v);
        p.adjoint();
        const auto AHv = p.f_hat();
        complex_l left = 0, right = 0;
        long double scale = 0;
        for (size_t j = 0; j < v.size(); ++j)
            left += complex_l(Au[j]) * std::conj(complex_l(v[j])), scale += std::abs(Au[j] * v[j]);
        for (size_t k = 0; k < u.size(); ++k) right += complex_l(u[k]) * std::conj(complex_l(AHv[k]));
        // Both sides are the same sum up to the rounding of the inner
        // transforms and the window weights.
        EXPECT_LT(static_cast<double>(std::abs(left - right) / scale), 1e-12) << name_of(which);
    }
}

// The window of grid length N3 at z, and its Fourier transform at 0, from
// their formulas (sinh and the standard library's I0).
double window_value(int N3, int m, double sigma3, double z) {
    const double b = M_PI * (2.0 - 1.0 / sigma3), r2 = double(m) * m - (N3 * z) * (N3 * z);
    return r2 > 0 ? std::sinh(b * std::sqrt(r2)) / (M_PI * std::sqrt(r2)) : 0.0;
}
double window_hat_at_zero(int m, double sigma3) { return std::cyl_bessel_i(0.0, m * M_PI * (2.0 - 1.0 / sigma3)); }

// With every shift and time 0, each slice (2d1d) or slot (3d) inside the
// window adds PHI(-l/N3) / PHI_HUT(0) times the two-dimensional sum: the
// factor counts exactly the slices -(N3/2) .. N3/2 or slots -N3/2 .. N3/2-1
// with |l| < m.
TEST(MriTransforms, SlicesAndSlotsAtZeroShiftAndTime) {
    const struct {
        kind which;
        int N3, m, first, last;
    } cases[] = {
        {kind::slices_2d1d, 4, 8, -2, 2}, // five slices, all inside the window
        {kind::slots_3d, 4, 8, -2, 1},    // four slots
        {kind::slices_2d1d, 32, 4, -3, 3}, // the window keeps |l| < m
        {kind::slots_3d, 32, 4, -3, 3},
        {kind::slices_2d1d, 5, 8, -2, 2}, // odd N3
    };
    for (const auto &c : cases) {
        const double sigma3 = 2.0;
        mri_problem p(c.which, {12, 10, c.N3, 60, c.m, sigma3, 4}, 0.0, 0.0, 3);
        double factor = 0;
        for (int l = c.first; l <= c.last; ++l) factor += window_value(c.N3, c.m, sigma3, -double(l) / c.N3);
        factor /= window_hat_at_zero(c.m, sigma3);
        const auto f_hat = p.f_hat(), f = p.f();
        auto expected_f = p.reference_trafo(f_hat), expected_f_hat = p.reference_adjoint(f);
        for (auto &v : expected_f) v *= factor;
        for (auto &v : expected_f_hat) v *= factor;
        p.trafo();
        const auto trafo_result = p.f();
        p.set_f(f);
        p.adjoint();
        // The inner plan's window error, m = 4 with oversampling 4: a few 1e-10.
        const std::string what = std::string(name_of(c.which)) + ", N3 = " + std::to_string(c.N3);
        EXPECT_LT(relative_l2(expected_f, trafo_result), 1e-8) << what;
        EXPECT_LT(relative_l2(expected_f_hat, p.f_hat()), 1e-8) << what;
    }
}

// A sample at |t_j - l/N3| >= m/N3 from every slice receives nothing and
// gives nothing; NaN times likewise.  Slices sit at l/8, l = -4 .. 4, and the
// window reaches 2/8 from each.
TEST(MriTransforms, SamplesOutsideEverySliceWindow) {
    const struct {
        double t;
        bool reached;
    } cases[] = {{0.75, false}, {-0.75, false}, {0.7499, true}, {-0.7499, true}, {NAN, false}, {0.0, true}};
    const int M = static_cast<int>(std::size(cases));
    mri_problem p(kind::slices_2d1d, {8, 8, 8, M, 2, 2.0, 4}, 0.1, 0.0, 5);
    for (int j = 0; j < M; ++j) p.t[j] = cases[j].t;
    p.store_geometry();
    const auto f_hat = p.f_hat();
    p.trafo();
    for (int j = 0; j < M; ++j) {
        const bool zero = p.plan.f[j][0] == 0.0 && p.plan.f[j][1] == 0.0;
        EXPECT_EQ(zero, !cases[j].reached) << "t = " << cases[j].t;
    }
    for (int j = 0; j < M; ++j) {
        std::vector<cplx> f(M, 0.0);
        f[j] = 1.0;
        p.set_f(f);
        p.adjoint();
        double largest = 0;
        for (const auto &v : p.f_hat()) largest = std::max(largest, std::abs(v));
        EXPECT_EQ(largest == 0.0, !cases[j].reached) << "t = " << cases[j].t;
    }
}

// The 2d1d operations of a plan with the default inner flags stack the
// slices' grids for one three-dimensional window step; without the inner
// plan's deconvolution table they run an inner transform per slice.  Both
// form the same sums up to rounding, also for times whose windows pass the
// outer slices or miss every slice, for N3 odd and for fewer slices than a
// window is wide (the stack is padded), on one thread and on several.
TEST(MriTransforms, StackedSlicesAgreeWithSliceBySlice) {
    const shape shapes[] = {{16, 12, 16, 400, 4, 2.0, 2}, {8, 10, 9, 300, 3, 2.0, 2}, {12, 8, 4, 300, 4, 2.0, 2}};
    const double special_times[] = {0.5, -0.5, 0.5 + 1e-9, 0.74, -0.9, 3.0, NAN, INFINITY, 0.0, 1.0 / 16};
    const int saved_threads = omp_get_max_threads();
    for (const shape &size : shapes) {
        for (int threads : {1, 3}) {
            omp_set_num_threads(threads);
            mri_problem stacked(kind::slices_2d1d, size, 0.2, 0.45, 17);
            mri_problem by_slice(kind::slices_2d1d, size, 0.2, 0.45, 17, inner_flags & ~PRE_PHI_HUT_INV);
            for (mri_problem *p : {&stacked, &by_slice}) {
                for (size_t i = 0; i < std::size(special_times); ++i) p->t[i] = special_times[i];
                p->store_geometry();
            }
            const auto f_hat = stacked.f_hat(), f = stacked.f();
            by_slice.set_f_hat(f_hat);
            by_slice.set_f(f);
            stacked.trafo();
            by_slice.trafo();
            const std::string where = "N3 = " + std::to_string(size.N3) + ", " + std::to_string(threads) + " threads";
            // Rounding of sums over up to N3 + 1 slices of values near 1.
            EXPECT_LT(relative_l2(by_slice.f(), stacked.f()), 1e-14) << where;
            for (size_t i = 0; i < std::size(special_times); ++i) {
                const bool zero = stacked.plan.f[i][0] == 0.0 && stacked.plan.f[i][1] == 0.0;
                const bool zero_by_slice = by_slice.plan.f[i][0] == 0.0 && by_slice.plan.f[i][1] == 0.0;
                EXPECT_EQ(zero, zero_by_slice) << where << ", t = " << special_times[i];
            }
            stacked.set_f(f);
            by_slice.set_f(f);
            stacked.adjoint();
            by_slice.adjoint();
            EXPECT_LT(relative_l2(by_slice.f_hat(), stacked.f_hat()), 1e-14) << where;
            // The same team gives the same bits on every call.
            const auto first = stacked.f_hat();
            stacked.adjoint();
            EXPECT_EQ(stacked.f_hat(), first) << where;
        }
    }
    omp_set_num_threads(saved_threads);
}

// A shift (2d1d) or time (3d) beyond the window's pass band, |.| > 1 -
// 1/(2 sigma3) = 3/4, has no window coefficient PHI_HUT.  It spoils its own
// output alone (the 2d1d adjoint's coefficient, the 3d trafo's sample: NaN)
// and is left out of every other value: the other outputs are those of the
// plan with a valid value there and the victim's input set to 0.  (A time
// of 0.8 made every coefficient of the 3d adjoint NaN.)  A time that is not
// finite is also an inner node that the core cannot place, with what kivf.h
// says of such nodes, so it is not among the times.
TEST(MriTransforms, ValuesWithoutWindowCoefficientSpoilOnlyTheirOwnOutput) {
    const struct {
        kind which;
        double value;
    } cases[] = {
        {kind::slices_2d1d, 0.76}, {kind::slices_2d1d, -0.8}, {kind::slices_2d1d, 3.0},
        {kind::slices_2d1d, NAN},  {kind::slices_2d1d, INFINITY}, {kind::slots_3d, 0.76},
        {kind::slots_3d, -0.8},    {kind::slots_3d, 3.0},          {kind::slots_3d, -7.25},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(name_of(c.which)) + ", value " + testing::PrintToString(c.value);
        const shape size = {12, 10, 16, 120, 4, 2.0, 2};
        mri_problem p(c.which, size, 0.2, 0.2, 31), reference(c.which, size, 0.2, 0.2, 31);
        const bool slices = c.which == kind::slices_2d1d;
        const size_t victim = 7;
        (slices ? p.s : p.t)[victim] = c.value;
        p.store_geometry();
        const auto f_hat = p.f_hat(), f = p.f();
        // The reference without the victim's input.
        auto reference_f_hat = f_hat, reference_f = f;
        (slices ? reference_f_hat : reference_f)[victim] = 0.0;
        reference.set_f_hat(reference_f_hat);
        reference.trafo();
        auto f_expected = reference.f();
        reference.set_f(reference_f);
        reference.adjoint();
        auto f_hat_expected = reference.f_hat();

        p.trafo();
        auto f_result = p.f();
        if (!slices) {
            EXPECT_TRUE(std::isnan(f_result[victim].real())) << what;
            f_result[victim] = f_expected[victim] = 0.0;
        }
        EXPECT_LT(relative_l2(f_expected, f_result), 1e-13) << what;
        p.set_f(f);
        p.adjoint();
        auto f_hat_result = p.f_hat();
        if (slices) {
            EXPECT_TRUE(std::isnan(f_hat_result[victim].real())) << what;
            f_hat_result[victim] = f_hat_expected[victim] = 0.0;
        }
        EXPECT_LT(relative_l2(f_hat_expected, f_hat_result), 1e-13) << what;
    }
}

// The iterative solver exchanges its own arrays into the header around each
// call.  The results must land in those arrays, the header and inner
// pointers must be the same afterwards, and finalize must free exactly what
// the plan allocated: nothing of the caller's, nothing twice (not even when
// it is called twice).  The operations
// allocate nothing beyond what their inner transforms do.
TEST(MriTransforms, CallerArraysExchangedIntoTheHeader) {
    for (kind which : {kind::slices_2d1d, kind::slots_3d}) {
        kivf_test::counting_hooks hooks;
        {
            mri_problem p(which, {16, 12, 8, 200, 4, 2.0, 2}, 0.1, 0.1, 9);
            const auto f_hat = p.f_hat(), f = p.f();
            p.trafo();
            const auto expected_f = p.f();
            p.set_f(f);
            p.adjoint();
            const auto expected_f_hat = p.f_hat();
            p.set_f_hat(f_hat);
            p.set_f(f);

            kivf_complex *const plan_f_hat = p.plan.f_hat, *const plan_f = p.plan.f;
            kivf_complex *const inner_f_hat = p.plan.inner_plan.f_hat, *const inner_f = p.plan.inner_plan.f;
            auto *own_f = static_cast<kivf_complex *>(kivf_malloc(sizeof(kivf_complex) * p.plan.M_total));
            auto *own_f_hat = static_cast<kivf_complex *>(kivf_malloc(sizeof(kivf_complex) * p.plan.N_total));

            const int64_t before_trafo = hooks.total_allocations();
            std::swap(p.plan.f, own_f);
            p.trafo();
            std::swap(p.plan.f, own_f);
            const int64_t trafo_allocations = hooks.total_allocations() - before_trafo;
            EXPECT_EQ(std::memcmp(own_f, expected_f.data(), sizeof(cplx) * expected_f.size()), 0) << name_of(which);

            std::memcpy(p.plan.f, f.data(), sizeof(cplx) * f.size());
            std::swap(p.plan.f_hat, own_f_hat);
            p.adjoint();
            std::swap(p.plan.f_hat, own_f_hat);
            EXPECT_EQ(std::memcmp(own_f_hat, expected_f_hat.data(), sizeof(cplx) * expected_f_hat.size()), 0)
                << name_of(which);

            EXPECT_EQ(p.plan.f_hat, plan_f_hat);
            EXPECT_EQ(p.plan.f, plan_f);
            EXPECT_EQ(p.plan.inner_plan.f_hat, inner_f_hat);
            EXPECT_EQ(p.plan.inner_plan.f, inner_f);

            // No copies of the arrays: the 3d trafo allocates what one inner
            // transform does, the 2d1d one at most what one inner transform
            // per slice would (it stacks the slices' grids for one window step).
            const int64_t before_inner = hooks.total_allocations();
            kivf_trafo(&p.plan.inner_plan);
            const int64_t inner_allocations = hooks.total_allocations() - before_inner;
            if (which == kind::slices_2d1d)
                EXPECT_LE(trafo_allocations, (p.size.N3 + 1) * inner_allocations);
            else
                EXPECT_EQ(trafo_allocations, inner_allocations);

            kivf_free(own_f);
            kivf_free(own_f_hat);
            // Finalised here and again by the problem's destructor: the second
            // call finds nothing to release.
            p.ops.finalize(&p.plan);
        }
        EXPECT_EQ(hooks.live_blocks(), 0) << name_of(which);
        EXPECT_EQ(hooks.bad_frees(), 0) << name_of(which);
    }
}

// CGNR and CGNE invert both plans through their headers: from samples of
// known coefficients (made by the plan itself, so the system is consistent)
// they recover those coefficients, the plan's arrays stay where they were,
// and the solver's and the plan's releases free everything exactly once.
TEST(MriTransforms, SolverReconstructsTheCoefficients) {
    const int threads = omp_get_max_threads();
    omp_set_num_threads(2); // parallel paths, without a wide team for each tiny transform
    for (kind which : {kind::slices_2d1d, kind::slots_3d})
        for (unsigned method : {SOLVER_CGNR, SOLVER_CGNE}) {
            const std::string what = std::string(name_of(which)) + (method == SOLVER_CGNR ? ", CGNR" : ", CGNE");
            kivf_test::counting_hooks hooks;
            {
                // 64 coefficients from 320 samples inside both domains.
                mri_problem p(which, {8, 8, 16, 320, 4, 2.0, 2}, 0.2, 0.2, 21);
                const auto exact = p.f_hat();
                p.trafo();
                const auto samples = p.f();
                double samples_norm = 0;
                for (const auto &v : samples) samples_norm += std::norm(v);

                kivf_complex *const plan_f_hat = p.plan.f_hat, *const plan_f = p.plan.f;
                solver_plan_complex solver;
                solver_init_advanced_complex(&solver, &p.plan, method);
                std::memcpy(solver.rhs, samples.data(), sizeof(cplx) * samples.size());
                std::memset(solver.iterate, 0, sizeof(cplx) * exact.size());
                solver_before_loop_complex(&solver);
                int steps = 0;
                while (steps < 200 && solver.dot_residual > 1e-26 * samples_norm) {
                    solver_loop_one_step_complex(&solver);
                    ++steps;
                }
                const std::vector<cplx> iterate(reinterpret_cast<cplx *>(solver.iterate),
                                                reinterpret_cast<cplx *>(solver.iterate) + exact.size());
                // Five samples per coefficient keep the system well conditioned:
                // a residual of 1e-13 leaves the coefficients within 1e-9.
                EXPECT_LT(relative_l2(exact, iterate), 1e-9) << what << " after " << steps << " steps";
                EXPECT_EQ(p.plan.f_hat, plan_f_hat) << what;
                EXPECT_EQ(p.plan.f, plan_f) << what;
                solver_finalize_complex(&solver);
            }
            EXPECT_EQ(hooks.live_blocks(), 0) << what;
            EXPECT_EQ(hooks.bad_frees(), 0) << what;
        }
    omp_set_num_threads(threads);
}

} // namespace
