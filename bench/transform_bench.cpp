// Speed of the fast transform and its adjoint, side by side with one FFTW
// execute of the same oversampled grid, and of the cosine and sine
// transforms with the same N, M, m, planner flags and thread count.
//
//   transform_bench [--quick] [--threads 1,2,4,8] [--case 1d|2d|3d] [--m M] [--measure|--estimate] [--complex]
//                   [--rounds R] [--plans K]
//
// Cases: 1-d N = 2^20 with M = 2^20 nodes, 2-d 512 x 512 with M = 2^19, 3-d
// 64 x 64 x 64 with M = 2^18 (--quick: 2^16, 128 x 128 and 32 x 32 x 32,
// each with M = 2^16).  Without --m, --measure and --estimate every plan is
// made by its module's default initialisation (kivf_init, kivc_init,
// kivs_init: m = 8, FFTW_ESTIMATE); with any of them, by the guru form with
// the same flags and grid sizes and the m and planner given (both planners
// when only --m is given).  --threads takes a list of thread counts (default:
// 1 and all threads, OMP_NUM_THREADS or the machine's cores); --complex
// leaves out the cosine and sine transforms.
//
// Times are medians of 5 runs after one warm-up (the precomputation's too).
// The cases run in R rounds over all thread counts (default 2; every other
// round in reverse order), since the cores of a shared machine may run at
// different speeds from one minute to the next; each round prints a block
// of rows per thread count.  Each row names its grid n and thread count T;
// "err trafo" and "err adj" are the relative l2 errors of the trafo and the
// adjoint against the exact sums (phases reduced in long double) at 100
// random samples and 100 random coefficients.  The cosine and sine rows
// give each time and, in parentheses, its ratio to the complex transform's
// time in the same block (below 1: faster); the row "cos'" is the cosine
// transform on the other cosine grid (see other_cosine_grid), for
// comparison with the default one.  After the rounds of each case and
// configuration a table gives every operation's time, the lowest over the
// rounds, and with several thread counts its speed-up over the first count
// ("2.00x": twice as fast).  The summary at the end gives the time ratios to
// the complex transform, each the median over the rounds of the ratio within
// a round, so that no ratio sets one round's time against another's.
// --plans K makes K fresh plans of each kind in a row (default 1): each time
// is then the median over the plans, and a line per kind gives the lowest
// and highest plan's trafo and adjoint, their ratio (the spread), and the
// slowest plan's time over the complex transform's median of the same block
// ("slowest / complex").
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fftw3.h>
#include <omp.h>

#include "kivf.h"
#include "timing.hpp"

namespace {

using cplx = std::complex<double>;
using kivf_bench::clock_type;
using kivf_bench::median_time;
using kivf_bench::seconds_since;

struct bench_case {
    std::string name;
    std::vector<int> N;
    int M;
};

// How the plans are made: the modules' default initialisation, or the guru
// form with the default flags and the given cut-off and planner.
struct configuration {
    bool defaults;
    int m;
    unsigned planner;

    std::string label() const {
        char text[64];
        std::snprintf(text, sizeof text, "m=%d %s%s", m, (planner & FFTW_ESTIMATE) ? "ESTIMATE" : "MEASURE",
                      defaults ? " (default init)" : "");
        return text;
    }
};

// e^{-2 pi i k x} with the turns k x reduced modulo 1 in long double: for
// N = 2^20 the phase formed in double would be off by up to 1e-10.
cplx unit_phase(double k, double x, double sign) {
    long double turns = static_cast<long double>(k) * x;
    turns -= std::nearbyint(turns);
    return std::polar(1.0, sign * 2.0 * M_PI * static_cast<double>(turns));
}

// Exact sample at node j, factorised per dimension: e^{-2 pi i k.x} is the
// product of d one-dimensional phases.
cplx exact_sample(const kivf_plan &plan, int64_t j) {
    const int64_t d = plan.d;
    std::vector<std::vector<cplx>> phase(d);
    for (int64_t t = 0; t < d; ++t) {
        const int64_t N = plan.N[t];
        phase[t].resize(N);
        for (int64_t s = 0; s < N; ++s) phase[t][s] = unit_phase(double(s - N / 2), plan.x[j * d + t], -1.0);
    }
    // Sum over the last dimension first, then fold outward.
    std::vector<cplx> partial(plan.N_total);
    for (int64_t i = 0; i < plan.N_total; ++i) partial[i] = cplx(plan.f_hat[i][0], plan.f_hat[i][1]);
    int64_t count = plan.N_total;
    for (int64_t t = d - 1; t >= 0; --t) {
        const int64_t N = plan.N[t], outer = count / N;
        for (int64_t o = 0; o < outer; ++o) {
            cplx sum = 0;
            for (int64_t s = 0; s < N; ++s) sum += partial[o * N + s] * phase[t][s];
            partial[o] = sum;
        }
        count = outer;
    }
    return partial[0];
}

cplx exact_coefficient(const kivf_plan &plan, int64_t index) {
    const int64_t d = plan.d;
    std::vector<double> k(d);
    int64_t rest = index;
    for (int64_t t = d - 1; t >= 0; --t) {
        k[t] = double(rest % plan.N[t] - plan.N[t] / 2);
        rest /= plan.N[t];
    }
    cplx sum = 0;
    for (int64_t j = 0; j < plan.M_total; ++j) {
        cplx phase = 1;
        for (int64_t t = 0; t < d; ++t) phase *= unit_phase(k[t], plan.x[j * d + t], 1.0);
        sum += cplx(plan.f[j][0], plan.f[j][1]) * phase;
    }
    return sum;
}

// The relative l2 error of approx against exact, complex or real values.
template <class Value>
double relative_error(const std::vector<Value> &exact, const std::vector<Value> &approx) {
    double num = 0, den = 0;
    for (size_t i = 0; i < exact.size(); ++i) num += std::norm(exact[i] - approx[i]), den += std::norm(exact[i]);
    return std::sqrt(num / den);
}

// Runs body(i) for i = 0 .. count-1 on every core, whatever the thread count
// under test.
template <class Body>
void on_all_cores(int count, int threads, Body body) {
    omp_set_num_threads(omp_get_num_procs());
#pragma omp parallel for schedule(dynamic)
    for (int i = 0; i < count; ++i) body(i);
    omp_set_num_threads(threads);
}

struct timings {
    double precompute = -1, trafo = -1, adjoint = -1;
};

// Grid lengths as "n0xn1x..".
template <class Length>
std::string extents(const Length *n, int64_t d) {
    std::string text;
    for (int64_t t = 0; t < d; ++t) text += (t ? "x" : "") + std::to_string(n[t]);
    return text;
}

// The exact cosine or sine sum at node j, factorised per dimension like
// exact_sample.
template <class Plan>
double exact_real_sample(const Plan &plan, int64_t j, bool sine) {
    const int64_t d = plan.d;
    std::vector<double> partial(plan.f_hat, plan.f_hat + plan.N_total);
    int64_t count = plan.N_total;
    for (int64_t t = d - 1; t >= 0; --t) {
        const int64_t K = sine ? plan.N[t] - 1 : plan.N[t], outer = count / K;
        std::vector<double> basis(K);
        for (int64_t k = 0; k < K; ++k) {
            const cplx phase = unit_phase(double(sine ? k + 1 : k), plan.x[j * d + t], 1.0);
            basis[k] = sine ? phase.imag() : phase.real();
        }
        for (int64_t o = 0; o < outer; ++o) {
            double sum = 0;
            for (int64_t k = 0; k < K; ++k) sum += partial[o * K + k] * basis[k];
            partial[o] = sum;
        }
        count = outer;
    }
    return partial[0];
}

// The exact cosine or sine adjoint sum at the coefficient of row-major
// index `index`: sum over the nodes of f_j times the d basis values.
template <class Plan>
double exact_real_coefficient(const Plan &plan, int64_t index, bool sine) {
    const int64_t d = plan.d;
    std::vector<double> frequency(d);
    int64_t rest = index;
    for (int64_t t = d - 1; t >= 0; --t) {
        const int64_t K = sine ? plan.N[t] - 1 : plan.N[t];
        frequency[t] = double(rest % K + (sine ? 1 : 0));
        rest /= K;
    }
    double sum = 0;
    for (int64_t j = 0; j < plan.M_total; ++j) {
        double product = plan.f[j];
        for (int64_t t = 0; t < d; ++t) {
            const cplx phase = unit_phase(frequency[t], plan.x[j * d + t], 1.0);
            product *= sine ? phase.imag() : phase.real();
        }
        sum += product;
    }
    return sum;
}

// The grid of the row "cos'": the cosine grid 2(2^k - 1) for N <= 2^k,
// whose DCT-I period 2(n-1) has large prime factors (2 * 1021 for N = 512,
// 2 * 773 * 2713 for N = 2^20), when the default grid is 2^(k+1) + 1 (a
// period of a power of two); and that grid otherwise.
int other_cosine_grid(int N, int default_n) {
    const int power = static_cast<int>(kivf_next_power_of_2(N));
    const int part = 2 * (power - 1), power_of_two_period = 2 * power + 1;
    return default_n == power_of_two_period ? part : power_of_two_period;
}

// The relative l2 errors of a trafo and an adjoint against the exact sums.
struct errors {
    double trafo = 0, adjoint = 0;
};

// The cosine (or sine) transform of the case: its times, its grid and the
// relative errors of the trafo at 100 random samples and of the adjoint at
// 100 random coefficients.
template <class Plan, class Api>
timings run_real_case(const bench_case &c, const configuration &config, int threads, const Api &api, errors &error,
                      std::string &grid, bool other_grid = false) {
    const int d = static_cast<int>(c.N.size());
    Plan plan;
    std::memset(&plan, 0, sizeof plan);
    api.init(&plan, d, c.N.data(), c.M);
    if (!config.defaults || other_grid) {
        std::vector<int> n(plan.n, plan.n + d);
        if (other_grid)
            for (int t = 0; t < d; ++t) n[t] = other_cosine_grid(c.N[t], n[t]);
        const unsigned flags = plan.flags, fftw_flags = config.defaults ? plan.fftw_flags : config.planner;
        const int m = config.defaults ? static_cast<int>(plan.m) : config.m;
        api.finalize(&plan);
        std::memset(&plan, 0, sizeof plan);
        api.init_guru(&plan, d, c.N.data(), c.M, n.data(), m, flags, fftw_flags | FFTW_DESTROY_INPUT);
    }
    grid = extents(plan.n, plan.d);
    std::mt19937_64 rng(2027);
    std::uniform_real_distribution<double> node(0.0, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < plan.d * plan.M_total; ++i) plan.x[i] = node(rng);
    for (int64_t i = 0; i < plan.N_total; ++i) plan.f_hat[i] = value(rng);
    const std::vector<double> f_hat(plan.f_hat, plan.f_hat + plan.N_total);
    std::vector<double> f(plan.M_total);
    for (auto &v : f) v = value(rng);
    timings t;
    t.precompute = median_time([&] { api.precompute(&plan); });
    // The transforms leave their input as it was: timed alone, as the
    // complex transform is (copying it in took a tenth of a 1-d adjoint on
    // 8 threads).
    std::copy(f_hat.begin(), f_hat.end(), plan.f_hat);
    t.trafo = median_time([&] { api.trafo(&plan); });
    std::uniform_int_distribution<int64_t> pick(0, plan.M_total - 1);
    std::vector<int64_t> nodes(100);
    for (auto &j : nodes) j = pick(rng);
    std::vector<double> exact(100), fast(100);
    on_all_cores(100, threads, [&](int i) { exact[i] = exact_real_sample(plan, nodes[i], api.sine); });
    for (int i = 0; i < 100; ++i) fast[i] = plan.f[nodes[i]];
    error.trafo = relative_error(exact, fast);
    std::copy(f.begin(), f.end(), plan.f);
    t.adjoint = median_time([&] { api.adjoint(&plan); });
    std::uniform_int_distribution<int64_t> pick_coefficient(0, plan.N_total - 1);
    std::vector<int64_t> coefficients(100);
    for (auto &k : coefficients) k = pick_coefficient(rng);
    on_all_cores(100, threads, [&](int i) { exact[i] = exact_real_coefficient(plan, coefficients[i], api.sine); });
    for (int i = 0; i < 100; ++i) fast[i] = plan.f_hat[coefficients[i]];
    error.adjoint = relative_error(exact, fast);
    api.finalize(&plan);
    return t;
}

struct cosine_api_t {
    static constexpr bool sine = false;
    void (*init)(kivc_plan *, int, const int *, int) = kivc_init;
    void (*init_guru)(kivc_plan *, int, const int *, int, const int *, int, unsigned, unsigned) = kivc_init_guru;
    void (*precompute)(kivc_plan *) = kivc_precompute_one_psi;
    void (*trafo)(kivc_plan *) = kivc_trafo;
    void (*adjoint)(kivc_plan *) = kivc_adjoint;
    void (*finalize)(kivc_plan *) = kivc_finalize;
};
struct sine_api_t {
    static constexpr bool sine = true;
    void (*init)(kivs_plan *, int, const int *, int) = kivs_init;
    void (*init_guru)(kivs_plan *, int, const int *, int, const int *, int, unsigned, unsigned) = kivs_init_guru;
    void (*precompute)(kivs_plan *) = kivs_precompute_one_psi;
    void (*trafo)(kivs_plan *) = kivs_trafo;
    void (*adjoint)(kivs_plan *) = kivs_adjoint;
    void (*finalize)(kivs_plan *) = kivs_finalize;
};

// A complex plan of the case, its nodes and inputs drawn from `rng`; returns
// the time of its initialisation.
double make_complex_plan(const bench_case &c, const configuration &config, kivf_plan &plan, std::mt19937_64 &rng) {
    const int d = static_cast<int>(c.N.size());
    std::memset(&plan, 0, sizeof plan);
    auto start = clock_type::now();
    kivf_init(&plan, d, c.N.data(), c.M);
    if (!config.defaults) {
        // The same sizes and flags through the guru form.
        const std::vector<int> n(plan.n, plan.n + d);
        const unsigned flags = plan.flags;
        kivf_finalize(&plan);
        std::memset(&plan, 0, sizeof plan);
        start = clock_type::now();
        kivf_init_guru(&plan, d, c.N.data(), c.M, n.data(), config.m, flags, config.planner | FFTW_DESTROY_INPUT);
    }
    const double init_time = seconds_since(start);
    std::uniform_real_distribution<double> node(-0.5, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < plan.d * plan.M_total; ++i) plan.x[i] = node(rng);
    for (int64_t i = 0; i < plan.N_total; ++i) plan.f_hat[i][0] = value(rng), plan.f_hat[i][1] = value(rng);
    for (int64_t j = 0; j < plan.M_total; ++j) plan.f[j][0] = value(rng), plan.f[j][1] = value(rng);
    return init_time;
}

// The times of one more fresh complex plan of the case (see --plans).
timings fresh_complex_plan_times(const bench_case &c, const configuration &config) {
    kivf_plan plan;
    std::mt19937_64 rng(2026);
    make_complex_plan(c, config, plan, rng);
    timings t;
    t.precompute = median_time([&] { kivf_precompute_one_psi(&plan); });
    t.trafo = median_time([&] { kivf_trafo(&plan); });
    t.adjoint = median_time([&] { kivf_adjoint(&plan); });
    kivf_finalize(&plan);
    return t;
}

// Fresh plans of one kind made in a row (--plans): their median times, and
// their spread as one line.
int fresh_plans = 1;

timings median_over_plans(const std::vector<timings> &plans) {
    timings median;
    const auto middle = [&](double timings::*member) {
        std::vector<double> v;
        for (const timings &t : plans) v.push_back(t.*member);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    median.precompute = middle(&timings::precompute);
    median.trafo = middle(&timings::trafo);
    median.adjoint = middle(&timings::adjoint);
    return median;
}

void print_spread(const char *kind, const std::string &grid, int threads, const std::vector<timings> &plans,
                  const timings &complex_median) {
    if (plans.size() < 2) return;
    std::printf("%-7s n=%-9s T=%-2d |    %zu fresh plans:", kind, grid.c_str(), threads, plans.size());
    for (double timings::*member : {&timings::trafo, &timings::adjoint}) {
        double low = plans[0].*member, high = low;
        for (const timings &t : plans) low = std::min(low, t.*member), high = std::max(high, t.*member);
        std::printf("  %s %8.4f .. %8.4f (spread %4.2f, slowest / complex %4.2f)",
                    member == &timings::trafo ? "trafo" : "adj", low, high, high / low,
                    high / (complex_median.*member));
    }
    std::printf("\n");
}

const char *const kind_names[4] = {"complex", "cos", "sin", "cos'"};

struct summary_row {
    std::string name;
    std::string label;
    int threads;
    timings times[4]; // complex, cos, sin, cos'
};
bool complex_only = false;

// Per case, configuration and thread count: each cosine and sine time over
// the complex one of the same round, the median over the rounds (the mean
// of the middle two for an even count), so that a ratio never sets one
// round's time against another's.
struct ratio_row {
    std::string name;
    std::string label;
    int threads;
    timings ratio[4]; // [0] unused
};
std::vector<ratio_row> summary;

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

ratio_row ratios_over_rounds(const std::vector<summary_row> &rounds) {
    ratio_row row{rounds[0].name, rounds[0].label, rounds[0].threads, {}};
    for (int kind = 1; kind < 4; ++kind)
        for (double timings::*member : {&timings::precompute, &timings::trafo, &timings::adjoint}) {
            std::vector<double> ratios;
            for (const summary_row &r : rounds) ratios.push_back(r.times[kind].*member / (r.times[0].*member));
            row.ratio[kind].*member = median_of(ratios);
        }
    return row;
}

summary_row run_case(const bench_case &c, const configuration &config, int threads) {
    omp_set_num_threads(threads);
    const int d = static_cast<int>(c.N.size());
    kivf_plan plan;
    std::mt19937_64 rng(2026);
    const double init_time = make_complex_plan(c, config, plan, rng);
    const std::vector<int> n(plan.n, plan.n + d);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    // The first precomputation also pays for the first touch of the tables.
    const double precompute_time = median_time([&] { kivf_precompute_one_psi(&plan); });

    const double trafo_time = median_time([&] { kivf_trafo(&plan); });
    std::vector<int64_t> nodes(100), coefficients(100);
    std::uniform_int_distribution<int64_t> pick_node(0, plan.M_total - 1), pick_coefficient(0, plan.N_total - 1);
    for (auto &j : nodes) j = pick_node(rng);
    for (auto &k : coefficients) k = pick_coefficient(rng);
    std::vector<cplx> fast(100), exact(100);
    for (int i = 0; i < 100; ++i) fast[i] = cplx(plan.f[nodes[i]][0], plan.f[nodes[i]][1]);
    on_all_cores(100, threads, [&](int i) { exact[i] = exact_sample(plan, nodes[i]); });
    const double trafo_error = relative_error(exact, fast);

    // The plan's own forward FFT: the rest of a trafo is deconvolution and window step.
    const double plan_fft_time = median_time([&] { fftw_execute(plan.fft_plan_forward); });
    const double adjoint_time = median_time([&] { kivf_adjoint(&plan); });
    for (int i = 0; i < 100; ++i) fast[i] = cplx(plan.f_hat[coefficients[i]][0], plan.f_hat[coefficients[i]][1]);
    on_all_cores(100, threads, [&](int i) { exact[i] = exact_coefficient(plan, coefficients[i]); });
    const double adjoint_error = relative_error(exact, fast);

    // One FFTW execute of the same grid, planned the same way.
    const unsigned fftw_flags = plan.fftw_flags;
    fftw_complex *in = fftw_alloc_complex(plan.n_total);
    fftw_complex *out = (plan.flags & OUT_OF_PLACE_FFT) ? fftw_alloc_complex(plan.n_total) : in;
    fftw_plan_with_nthreads(threads);
    fftw_plan fft = fftw_plan_dft(d, n.data(), in, out, FFTW_FORWARD, fftw_flags);
    for (int64_t i = 0; i < plan.n_total; ++i) in[i][0] = value(rng), in[i][1] = value(rng);
    const double fft_time = median_time([&] { fftw_execute(fft); });
    fftw_destroy_plan(fft);
    if (out != in) fftw_free(out);
    fftw_free(in);
    kivf_finalize(&plan);

    std::vector<timings> complex_plans = {{precompute_time, trafo_time, adjoint_time}};
    while (static_cast<int>(complex_plans.size()) < fresh_plans)
        complex_plans.push_back(fresh_complex_plan_times(c, config));
    const timings complex_median = median_over_plans(complex_plans);

    std::printf("%-7s n=%-9s T=%-2d | init %8.4f  pre %8.4f  trafo %8.4f  adj %8.4f | err trafo %.1e adj %.1e | "
                "fft %8.4f | trafo/fft %6.2f  adj/fft %6.2f | plan fft %7.4f\n",
                "complex", extents(n.data(), d).c_str(), threads, init_time, complex_median.precompute,
                complex_median.trafo, complex_median.adjoint, trafo_error, adjoint_error, fft_time,
                complex_median.trafo / fft_time, complex_median.adjoint / fft_time, plan_fft_time);
    print_spread("complex", extents(n.data(), d), threads, complex_plans, complex_median);
    summary_row row;
    row.name = c.name;
    row.label = config.label();
    row.threads = threads;
    row.times[0] = complex_median;
    for (int kind = 1; kind < (complex_only ? 1 : 4); ++kind) {
        errors error;
        std::string grid;
        std::vector<timings> plans;
        while (static_cast<int>(plans.size()) < fresh_plans)
            plans.push_back(kind == 2 ? run_real_case<kivs_plan>(c, config, threads, sine_api_t{}, error, grid)
                                      : run_real_case<kivc_plan>(c, config, threads, cosine_api_t{}, error, grid,
                                                                 kind == 3));
        const timings t = median_over_plans(plans);
        row.times[kind] = t;
        const timings &z = row.times[0];
        std::printf("%-7s n=%-9s T=%-2d |    (time / complex)  pre %8.4f (%5.2f)  trafo %8.4f (%5.2f)  "
                    "adj %8.4f (%5.2f) | err trafo %.1e adj %.1e\n",
                    kind_names[kind], grid.c_str(), threads, t.precompute, t.precompute / z.precompute, t.trafo,
                    t.trafo / z.trafo, t.adjoint, t.adjoint / z.adjoint, error.trafo, error.adjoint);
        print_spread(kind_names[kind], grid, threads, plans, z);
    }
    std::fflush(stdout);
    return row;
}

// Keeps in `lowest` the lower of its times and those of `row`.
void keep_lowest(summary_row &lowest, const summary_row &row) {
    for (int kind = 0; kind < 4; ++kind) {
        timings &low = lowest.times[kind];
        const timings &t = row.times[kind];
        low.precompute = std::min(low.precompute, t.precompute);
        low.trafo = std::min(low.trafo, t.trafo);
        low.adjoint = std::min(low.adjoint, t.adjoint);
    }
}

// Every operation's time at each thread count of one case and configuration,
// the lowest over the rounds, with the speed-up over the first count; with
// one count only the times (a speed-up over itself says nothing).
void print_thread_table(const std::vector<summary_row> &rows, const std::vector<int> &thread_counts,
                        const std::string &sizes, int rounds) {
    kivf_bench::thread_scaling table(thread_counts);
    const int kinds = complex_only ? 1 : 4;
    const char *const operations[3] = {"precompute", "trafo", "adjoint"};
    const double timings::*const members[3] = {&timings::precompute, &timings::trafo, &timings::adjoint};
    const std::string title = rows[0].name + " " + sizes + ", " + rows[0].label + ", lowest of " +
                              std::to_string(rounds) + (rounds == 1 ? " round" : " rounds");
    if (thread_counts.size() == 1) {
        std::printf("\n%s: seconds at %d thread%s\n", title.c_str(), thread_counts[0], thread_counts[0] == 1 ? "" : "s");
        for (int kind = 0; kind < kinds; ++kind)
            for (int op = 0; op < 3; ++op)
                std::printf("%-7s %-10s %9.4f\n", kind_names[kind], operations[op], rows[0].times[kind].*members[op]);
        return;
    }
    for (size_t column = 0; column < rows.size(); ++column)
        for (int kind = 0; kind < kinds; ++kind)
            for (int op = 0; op < 3; ++op)
                table.record(std::string(kind_names[kind]) + " " + operations[op], column,
                             rows[column].times[kind].*members[op]);
    table.print(title.c_str());
}

// Per case: each cosine and sine time relative to the complex one at every
// thread count.
void print_summary(int rounds) {
    if (complex_only) return;
    std::printf("\nsummary: time relative to the complex transform (pre / trafo / adjoint), %s\n",
                rounds == 1 ? "the one round's ratios" : "medians over the rounds of each round's ratio");
    for (const auto &r : summary) {
        std::printf("%-3s %s T=%-2d", r.name.c_str(), r.label.c_str(), r.threads);
        for (int kind = 1; kind < 4; ++kind)
            std::printf(" | %s %5.2f %5.2f %5.2f", kind_names[kind], r.ratio[kind].precompute, r.ratio[kind].trafo,
                        r.ratio[kind].adjoint);
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char **argv) {
    bool quick = false;
    int only_m = 0;
    std::vector<int> thread_counts;
    std::string only_case;
    int planner = -1; // the default initialisation, or both planners with --m
    int rounds = 2;
    const kivf_bench::program_help help(
        "transform_bench",
        "times and errors of kivf_trafo and kivf_adjoint beside one FFT of the same grid, and of the cosine and "
        "sine transforms of the same sizes.\n"
        "Output: each round (\"-- round r of R\") a block of rows per thread count, each cosine and sine time with "
        "its ratio\nto the complex transform's in the same block in parentheses; after the rounds of a case a "
        "table of the lowest\ntimes over the rounds (with several thread counts, the speed-up over the first); "
        "at the end a summary of the\nratios to the complex transform, each the median over the rounds of the "
        "ratio within a round.  With --plans K\na line per kind gives the lowest .. highest time of the K fresh "
        "plans, the spread (highest / lowest) and\n\"slowest / complex\", the highest time over the complex "
        "transform's median in the same block.\n"
        "Run time, measured on 8 cores shared with other work (load 30 to 40): --quick --threads 1 --rounds 1 "
        "36 s;\n--quick 5.6 min, and the 1-d case of a run without options 17 min (threads 1 and 8, 2 rounds).  It "
        "grows\nwith R, K, the thread counts, both planners (--m alone) and FFTW_MEASURE, and on a busy machine "
        "most with 8 threads.",
        {{"--quick", "small cases: 1-d N = 2^16, 2-d 128x128, 3-d 32x32x32, M = 2^16 each"},
         {"--threads 1,2,4,8", "thread counts to run (default: 1 and all threads)"},
         {"--case 1d|2d|3d", "only this case (default 1-d N = M = 2^20, 2-d 512x512 M = 2^19, 3-d 64^3 M = 2^18)"},
         {"--m M", "cut-off m through the guru init (default: the default init, m = 8)"},
         {"--measure", "FFTW_MEASURE plans through the guru init"},
         {"--estimate", "FFTW_ESTIMATE plans through the guru init"},
         {"--complex", "leave out the cosine and sine transforms"},
         {"--rounds R", "rounds over the thread counts (default 2): tables keep the lowest time, the summary the "
                        "median ratio"},
         {"--plans K", "fresh plans of each kind in a row, their median and spread (default 1)"}});
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--threads" && i + 1 < argc) {
            thread_counts = kivf_bench::parse_thread_list(argv[++i]);
            if (thread_counts.empty()) {
                std::fprintf(stderr, "--threads takes a list of positive counts such as 1,2,4,8\n");
                return 2;
            }
        } else if (a == "--case" && i + 1 < argc) {
            only_case = argv[++i];
        } else if (a == "--m" && i + 1 < argc) {
            only_m = std::atoi(argv[++i]);
        } else if (a == "--measure") {
            planner = FFTW_MEASURE;
        } else if (a == "--estimate") {
            planner = FFTW_ESTIMATE;
        } else if (a == "--complex") {
            complex_only = true;
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
            if (rounds < 1) {
                std::fprintf(stderr, "--rounds takes a positive count\n");
                return 2;
            }
        } else if (a == "--plans" && i + 1 < argc) {
            fresh_plans = std::atoi(argv[++i]);
            if (fresh_plans < 1) {
                std::fprintf(stderr, "--plans takes a positive count\n");
                return 2;
            }
        } else {
            help.answer(a);
        }
    }
    fftw_init_threads();
    const int all_threads = omp_get_max_threads();
    const std::vector<bench_case> cases = {
        {"1d", {quick ? 1 << 16 : 1 << 20}, quick ? 1 << 16 : 1 << 20},
        {"2d", {quick ? 128 : 512, quick ? 128 : 512}, quick ? 1 << 16 : 1 << 19},
        {"3d", {quick ? 32 : 64, quick ? 32 : 64, quick ? 32 : 64}, quick ? 1 << 16 : 1 << 18},
    };
    if (thread_counts.empty()) thread_counts = all_threads > 1 ? std::vector<int>{1, all_threads} : std::vector<int>{1};
    std::vector<configuration> configurations;
    if (only_m == 0 && planner == -1) {
        configurations.push_back({true, 8, FFTW_ESTIMATE});
    } else {
        for (unsigned flags : {unsigned(FFTW_MEASURE), unsigned(FFTW_ESTIMATE)})
            if (planner == -1 || int(flags) == planner) configurations.push_back({false, only_m ? only_m : 8, flags});
    }
    std::printf("%d cores; complex grids n = 2 * next power of two of N, cosine and sine grids their defaults;\n"
                "cos' = the cosine transform on the grid 2(2^k - 1) for N <= 2^k (the default is 2^(k+1) + 1); "
                "times in seconds;\nerr trafo, err adj: relative l2 errors against the exact sums at 100 random "
                "samples (trafo) and 100 random coefficients (adjoint);\n"
                "each round runs every thread count (every other round in reverse order), a block of rows per "
                "count;\nin parentheses: the time over the complex transform's in the same block;\n"
                "after the rounds: each time the lowest over the rounds%s\n",
                omp_get_num_procs(), thread_counts.size() > 1 ? ", with the speed-up over the first thread count" : "");
    if (fresh_plans > 1)
        std::printf("fresh plans: the lowest .. highest time of the %d plans of a kind, spread = highest / lowest, "
                    "slowest / complex = the highest time over the complex transform's median in the same block\n",
                    fresh_plans);
    for (const auto &c : cases) {
        if (!only_case.empty() && c.name != only_case) continue;
        for (const auto &config : configurations) {
            const std::string sizes =
                "N = " + extents(c.N.data(), int64_t(c.N.size())) + ", M = " + std::to_string(c.M);
            std::printf("\n%s: %s, %s\n", c.name.c_str(), sizes.c_str(), config.label().c_str());
            const size_t counts = thread_counts.size();
            std::vector<summary_row> rows(counts);
            std::vector<std::vector<summary_row>> by_column(counts);
            for (int round = 0; round < rounds; ++round) {
                std::printf("-- round %d of %d\n", round + 1, rounds);
                for (size_t k = 0; k < counts; ++k) {
                    const size_t column = round % 2 ? counts - 1 - k : k;
                    const summary_row row = run_case(c, config, thread_counts[column]);
                    by_column[column].push_back(row);
                    if (round == 0)
                        rows[column] = row;
                    else
                        keep_lowest(rows[column], row);
                }
            }
            print_thread_table(rows, thread_counts, sizes, rounds);
            for (const auto &column : by_column) summary.push_back(ratios_over_rounds(column));
        }
    }
    print_summary(rounds);
    fftw_cleanup_threads();
    return 0;
}
