// Speed of the fast transform and its adjoint, side by side with one FFTW
// execute of the same oversampled grid, and of the cosine and sine
// transforms with the same N, M, m, planner flags and thread count.
//
//   transform_bench [--quick] [--threads T] [--case 1d|2d|3d] [--m M] [--measure|--estimate] [--complex]
//
// --complex leaves out the cosine and sine transforms.
// Without --threads it runs every case with 1 thread and with all threads
// (OMP_NUM_THREADS, or the machine's cores).  Times are medians of 5 runs
// after one warm-up (the precomputation's too); errors are relative l2 errors
// against the exact sums on 100 random outputs.  Every plan takes its
// module's default flags (the cosine and sine grids their default sizes, the
// complex grid n = 2 * next power of two of N).  The cosine and sine rows
// give each time relative to the complex transform's ("x complex"); the
// summary at the end gives those ratios and the speed-up from 1 thread to
// the most threads.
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

// Exact sample at node j, factorised per dimension: e^{-2 pi i k.x} is the
// product of d one-dimensional phases.
cplx exact_sample(const kivf_plan &plan, int64_t j) {
    const int64_t d = plan.d;
    std::vector<std::vector<cplx>> phase(d);
    for (int64_t t = 0; t < d; ++t) {
        const int64_t N = plan.N[t];
        phase[t].resize(N);
        for (int64_t s = 0; s < N; ++s) phase[t][s] = std::polar(1.0, -2.0 * M_PI * double(s - N / 2) * plan.x[j * d + t]);
    }
    // Sum over the last dimension first, then fold outward.
    std::vector<cplx> partial(plan.f_hat == nullptr ? 0 : plan.N_total);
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
        double phase = 0;
        for (int64_t t = 0; t < d; ++t) phase += k[t] * plan.x[j * d + t];
        sum += cplx(plan.f[j][0], plan.f[j][1]) * std::polar(1.0, 2.0 * M_PI * phase);
    }
    return sum;
}

double relative_error(const std::vector<cplx> &exact, const std::vector<cplx> &approx) {
    double num = 0, den = 0;
    for (size_t i = 0; i < exact.size(); ++i) num += std::norm(exact[i] - approx[i]), den += std::norm(exact[i]);
    return std::sqrt(num / den);
}

struct timings {
    double precompute, trafo, adjoint;
};

// The exact cosine or sine sum at node j, factorised per dimension like
// exact_sample.
template <class Plan>
double exact_real_sample(const Plan &plan, int64_t j, bool sine) {
    const int64_t d = plan.d;
    std::vector<double> partial(plan.f_hat, plan.f_hat + plan.N_total);
    int64_t count = plan.N_total;
    for (int64_t t = d - 1; t >= 0; --t) {
        const int64_t K = sine ? plan.N[t] - 1 : plan.N[t], outer = count / K;
        for (int64_t o = 0; o < outer; ++o) {
            double sum = 0;
            for (int64_t k = 0; k < K; ++k) {
                const double angle = 2.0 * M_PI * double(sine ? k + 1 : k) * plan.x[j * d + t];
                sum += partial[o * K + k] * (sine ? std::sin(angle) : std::cos(angle));
            }
            partial[o] = sum;
        }
        count = outer;
    }
    return partial[0];
}

// The cosine (or sine) transform of the case: its times and the trafo's
// relative error on 100 random samples.
template <class Plan, class Api>
timings run_real_case(const bench_case &c, int m, unsigned fftw_flags, int threads, const Api &api, double &error,
                      bool power_of_two_period = false) {
    const int d = static_cast<int>(c.N.size());
    Plan plan;
    std::memset(&plan, 0, sizeof plan);
    api.init(&plan, d, c.N.data(), c.M);
    std::vector<int> n(plan.n, plan.n + d);
    // The cosine grid whose DCT-I period 2(n-1) is a power of two.
    if (power_of_two_period)
        for (int t = 0; t < d; ++t) n[t] = 2 * static_cast<int>(kivf_next_power_of_2(c.N[t])) + 1;
    const unsigned flags = plan.flags;
    api.finalize(&plan);
    std::memset(&plan, 0, sizeof plan);
    api.init_guru(&plan, d, c.N.data(), c.M, n.data(), m, flags, fftw_flags | FFTW_DESTROY_INPUT);
    std::mt19937_64 rng(2027);
    std::uniform_real_distribution<double> node(0.0, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < plan.d * plan.M_total; ++i) plan.x[i] = node(rng);
    for (int64_t i = 0; i < plan.N_total; ++i) plan.f_hat[i] = value(rng);
    const std::vector<double> f_hat(plan.f_hat, plan.f_hat + plan.N_total);
    std::vector<double> f(plan.M_total);
    for (auto &v : f) v = value(rng);
    timings t;
    t.precompute = median_time([&] { api.precompute(&plan); });
    t.trafo = median_time([&] {
        std::copy(f_hat.begin(), f_hat.end(), plan.f_hat);
        api.trafo(&plan);
    });
    std::uniform_int_distribution<int64_t> pick(0, plan.M_total - 1);
    std::vector<int64_t> nodes(100);
    for (auto &j : nodes) j = pick(rng);
    double num = 0, den = 0;
    omp_set_num_threads(omp_get_num_procs());
#pragma omp parallel for schedule(dynamic) reduction(+ : num, den)
    for (int i = 0; i < 100; ++i) {
        const double exact = exact_real_sample(plan, nodes[i], api.sine);
        num += (exact - plan.f[nodes[i]]) * (exact - plan.f[nodes[i]]);
        den += exact * exact;
    }
    omp_set_num_threads(threads);
    error = std::sqrt(num / den);
    t.adjoint = median_time([&] {
        std::copy(f.begin(), f.end(), plan.f);
        api.adjoint(&plan);
    });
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

struct summary_row {
    std::string name;
    int m;
    bool measure;
    int threads;
    timings complex, cosine, sine, cosine_pow2;
};
std::vector<summary_row> summary;
bool complex_only = false;

void run_case(const bench_case &c, int m, unsigned fftw_flags, int threads) {
    omp_set_num_threads(threads);
    const int d = static_cast<int>(c.N.size());
    std::vector<int> n(d);
    for (int t = 0; t < d; ++t) n[t] = 2 * static_cast<int>(kivf_next_power_of_2(c.N[t]));
    // The defaults of kivf_init_1d and of the forms for d >= 2.
    const unsigned common = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS;
    const unsigned flags = d == 1 ? common | OUT_OF_PLACE_FFT : common | SORT_NODE_INDICES | ADJOINT_OMP_BLOCKWISE;

    kivf_plan plan;
    std::memset(&plan, 0, sizeof plan);
    auto start = clock_type::now();
    kivf_init_guru(&plan, d, c.N.data(), c.M, n.data(), m, flags, fftw_flags | FFTW_DESTROY_INPUT);
    const double init_time = seconds_since(start);

    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> node(-0.5, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < plan.d * plan.M_total; ++i) plan.x[i] = node(rng);
    std::vector<cplx> f_hat(plan.N_total), f(plan.M_total);
    for (auto &v : f_hat) v = cplx(value(rng), value(rng));
    for (auto &v : f) v = cplx(value(rng), value(rng));

    std::memcpy(plan.f_hat, f_hat.data(), f_hat.size() * sizeof(cplx));
    std::memcpy(plan.f, f.data(), f.size() * sizeof(cplx));
    // The first precomputation also pays for the first touch of the tables.
    const double precompute_time = median_time([&] { kivf_precompute_one_psi(&plan); });

    const double trafo_time = median_time([&] { kivf_trafo(&plan); });
    std::vector<int64_t> nodes(100), coefficients(100);
    std::uniform_int_distribution<int64_t> pick_node(0, plan.M_total - 1), pick_coefficient(0, plan.N_total - 1);
    for (auto &j : nodes) j = pick_node(rng);
    for (auto &k : coefficients) k = pick_coefficient(rng);
    std::vector<cplx> fast(100), exact(100);
    for (int i = 0; i < 100; ++i) fast[i] = cplx(plan.f[nodes[i]][0], plan.f[nodes[i]][1]);
    omp_set_num_threads(omp_get_num_procs());
#pragma omp parallel for schedule(dynamic)
    for (int i = 0; i < 100; ++i) exact[i] = exact_sample(plan, nodes[i]);
    omp_set_num_threads(threads);
    const double trafo_error = relative_error(exact, fast);

    // The plan's own forward FFT: the rest of a trafo is deconvolution and window step.
    const double plan_fft_time = median_time([&] { fftw_execute(plan.fft_plan_forward); });
    const double adjoint_time = median_time([&] { kivf_adjoint(&plan); });
    for (int i = 0; i < 100; ++i) fast[i] = cplx(plan.f_hat[coefficients[i]][0], plan.f_hat[coefficients[i]][1]);
    omp_set_num_threads(omp_get_num_procs());
#pragma omp parallel for schedule(dynamic)
    for (int i = 0; i < 100; ++i) exact[i] = exact_coefficient(plan, coefficients[i]);
    omp_set_num_threads(threads);
    const double adjoint_error = relative_error(exact, fast);

    // One FFTW execute of the same grid, planned the same way.
    fftw_complex *in = fftw_alloc_complex(plan.n_total);
    fftw_complex *out = (flags & OUT_OF_PLACE_FFT) ? fftw_alloc_complex(plan.n_total) : in;
    fftw_plan_with_nthreads(threads);
    fftw_plan fft = fftw_plan_dft(d, n.data(), in, out, FFTW_FORWARD, fftw_flags | FFTW_DESTROY_INPUT);
    for (int64_t i = 0; i < plan.n_total; ++i) in[i][0] = value(rng), in[i][1] = value(rng);
    const double fft_time = median_time([&] { fftw_execute(fft); });
    fftw_destroy_plan(fft);
    if (out != in) fftw_free(out);
    fftw_free(in);
    kivf_finalize(&plan);

    std::printf("%-4s m=%d %-8s T=%-2d | init %8.4f  pre %8.4f  trafo %8.4f  adj %8.4f | err %.1e %.1e | "
                "fft %8.4f | trafo/fft %6.2f  adj/fft %6.2f | plan fft %7.4f\n",
                c.name.c_str(), m, (fftw_flags & FFTW_ESTIMATE) ? "ESTIMATE" : "MEASURE", threads, init_time,
                precompute_time, trafo_time, adjoint_time, trafo_error, adjoint_error, fft_time,
                trafo_time / fft_time, adjoint_time / fft_time, plan_fft_time);
    const timings complex_times = {precompute_time, trafo_time, adjoint_time};
    summary_row row = {c.name, m, (fftw_flags & FFTW_ESTIMATE) == 0, threads, complex_times, {}, {}, {}};
    // cos* is the cosine transform on the grid n = 2^(k+1) + 1 (for N <= 2^k)
    // in place of its default 2(2^k - 1), whose DCT-I period 2(n-1) has large
    // prime factors (2(773 * 2713) for N = 2^20).
    const char *names[3] = {"cos", "sin", "cos*"};
    for (int kind = 0; kind < (complex_only ? 0 : 3); ++kind) {
        double error = 0;
        const timings t =
            kind == 1 ? run_real_case<kivs_plan>(c, m, fftw_flags, threads, sine_api_t{}, error)
                      : run_real_case<kivc_plan>(c, m, fftw_flags, threads, cosine_api_t{}, error, kind == 2);
        (kind == 0 ? row.cosine : kind == 1 ? row.sine : row.cosine_pow2) = t;
        std::printf("  %-4s m=%d %-8s T=%-2d | pre %8.4f (%5.2fx complex)  trafo %8.4f (%5.2fx)  adj %8.4f (%5.2fx) | "
                    "err %.1e\n",
                    names[kind], m, (fftw_flags & FFTW_ESTIMATE) ? "ESTIMATE" : "MEASURE", threads, t.precompute,
                    t.precompute / precompute_time, t.trafo, t.trafo / trafo_time, t.adjoint,
                    t.adjoint / adjoint_time, error);
    }
    summary.push_back(row);
    std::fflush(stdout);
}

// Per case: each cosine and sine time relative to the complex one at every
// thread count, and the speed-up from the fewest to the most threads.
void print_summary() {
    if (!complex_only) std::printf("\nsummary: time relative to the complex transform (pre / trafo / adjoint)\n");
    for (const auto &r : summary) {
        if (complex_only) break;
        std::printf("%-3s m=%d %-8s T=%-2d | cos %5.2f %5.2f %5.2f | sin %5.2f %5.2f %5.2f | cos* %5.2f %5.2f %5.2f\n",
                    r.name.c_str(), r.m, r.measure ? "MEASURE" : "ESTIMATE", r.threads,
                    r.cosine.precompute / r.complex.precompute, r.cosine.trafo / r.complex.trafo,
                    r.cosine.adjoint / r.complex.adjoint, r.sine.precompute / r.complex.precompute,
                    r.sine.trafo / r.complex.trafo, r.sine.adjoint / r.complex.adjoint,
                    r.cosine_pow2.precompute / r.complex.precompute, r.cosine_pow2.trafo / r.complex.trafo,
                    r.cosine_pow2.adjoint / r.complex.adjoint);
    }
    std::printf("\nspeed-up from the fewest to the most threads (pre / trafo / adjoint)\n");
    for (const auto &few : summary)
        for (const auto &many : summary) {
            if (few.name != many.name || few.m != many.m || few.measure != many.measure || many.threads <= few.threads)
                continue;
            auto speedup = [](const timings &a, const timings &b) {
                char text[64];
                std::snprintf(text, sizeof text, "%5.2f %5.2f %5.2f", a.precompute / b.precompute, a.trafo / b.trafo,
                              a.adjoint / b.adjoint);
                return std::string(text);
            };
            std::printf("%-3s m=%d %-8s T=%d->%d | complex %s", few.name.c_str(), few.m,
                        few.measure ? "MEASURE" : "ESTIMATE", few.threads, many.threads,
                        speedup(few.complex, many.complex).c_str());
            if (!complex_only)
                std::printf(" | cos %s | sin %s | cos* %s", speedup(few.cosine, many.cosine).c_str(),
                            speedup(few.sine, many.sine).c_str(), speedup(few.cosine_pow2, many.cosine_pow2).c_str());
            std::printf("\n");
        }
}

} // namespace

int main(int argc, char **argv) {
    bool quick = false;
    int only_threads = 0, only_m = 0;
    std::string only_case;
    int planner = -1; // both
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") quick = true;
        else if (a == "--threads" && i + 1 < argc) only_threads = std::atoi(argv[++i]);
        else if (a == "--case" && i + 1 < argc) only_case = argv[++i];
        else if (a == "--m" && i + 1 < argc) only_m = std::atoi(argv[++i]);
        else if (a == "--measure") planner = FFTW_MEASURE;
        else if (a == "--estimate") planner = FFTW_ESTIMATE;
        else if (a == "--complex") complex_only = true;
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--threads T] [--case 1d|2d|3d] [--m M] [--measure|--estimate] [--complex]\n",
                         argv[0]);
            return 2;
        }
    }
    fftw_init_threads();
    const int all_threads = omp_get_max_threads();
    const int M = quick ? 1 << 16 : 1 << 20;
    const std::vector<bench_case> cases = {
        {"1d", {quick ? 1 << 16 : 1 << 20}, M},
        {"2d", {quick ? 256 : 1024, quick ? 256 : 1024}, M},
        {"3d", {quick ? 32 : 64, quick ? 32 : 64, quick ? 32 : 64}, M},
    };
    std::vector<int> thread_counts = only_threads ? std::vector<int>{only_threads} : std::vector<int>{1, all_threads};
    if (thread_counts.size() == 2 && all_threads == 1) thread_counts.pop_back();
    std::printf("M = %d nodes, n = 2 * next power of two of N, %d cores\n", M, omp_get_num_procs());
    for (const auto &c : cases) {
        if (!only_case.empty() && c.name != only_case) continue;
        for (int m : {6, 3}) {
            if (only_m && m != only_m) continue;
            for (unsigned flags : {unsigned(FFTW_MEASURE), unsigned(FFTW_ESTIMATE)}) {
                if (planner != -1 && int(flags) != planner) continue;
                for (int threads : thread_counts) run_case(c, m, flags, threads);
            }
        }
    }
    print_summary();
    fftw_cleanup_threads();
    return 0;
}
