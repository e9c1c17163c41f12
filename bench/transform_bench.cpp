// Speed of the fast transform and its adjoint, side by side with one FFTW
// execute of the same oversampled grid.
//
//   transform_bench [--quick] [--threads T] [--case 1d|2d|3d] [--m M] [--measure|--estimate]
//
// Without --threads it runs every case with 1 thread and with all threads
// (OMP_NUM_THREADS, or the machine's cores).  Times are medians of 5 runs
// after one warm-up (the precomputation's too); errors are relative l2 errors
// against the exact sums on 100 random outputs.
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

namespace {

using cplx = std::complex<double>;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

template <class F>
double median_time(F run, int repeats = 5) {
    run(); // warm-up
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        const auto start = clock_type::now();
        run();
        times.push_back(seconds_since(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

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

void run_case(const bench_case &c, int m, unsigned fftw_flags, int threads) {
    omp_set_num_threads(threads);
    const int d = static_cast<int>(c.N.size());
    std::vector<int> n(d);
    for (int t = 0; t < d; ++t) n[t] = 2 * static_cast<int>(kivf_next_power_of_2(c.N[t]));
    const unsigned flags = (d == 1 ? 0x7D1u : 0x1DD1u);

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
                "fft %8.4f | trafo/fft %6.2f  adj/fft %6.2f\n",
                c.name.c_str(), m, (fftw_flags & FFTW_ESTIMATE) ? "ESTIMATE" : "MEASURE", threads, init_time,
                precompute_time, trafo_time, adjoint_time, trafo_error, adjoint_error, fft_time,
                trafo_time / fft_time, adjoint_time / fft_time);
    std::fflush(stdout);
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
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--threads T] [--case 1d|2d|3d] [--m M] [--measure|--estimate]\n",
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
    fftw_cleanup_threads();
    return 0;
}
