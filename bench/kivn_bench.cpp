// Speed of the transform with nonequispaced frequencies, side by side with
// the core transform of its inner plan.
//
//   kivn_bench [--quick] [--threads 1,2,4,8] [--case 1d|2d|3d] [--m M]
//
// Cases: N_total = M_total = 2^20 with N = 2^20 (1-d) and 1024 x 1024 (2-d),
// 2^18 with 64 x 64 x 64 (3-d).  Without --m every plan is made by the
// default initialisation kivn_init (m = 8, N_oversampled = 1.5 N made even,
// per-dimension window tables, tabulated deconvolution); with --m, by the
// guru form with the same sizes and flags and that cut-off.  --threads takes
// a list of thread counts (default: 1 and all threads, OMP_NUM_THREADS or
// the machine's cores).  Times are medians of 5 runs after one warm-up
// (init: one run after an untimed one); "err trafo" and "err adj" are the
// relative l2 errors of the trafo and the adjoint against the exact sums (in
// long double) at 64 random outputs.  Each fast transform is also shown
// divided by its inner core transform alone ("trafo/inner", "adj/inner":
// kivf_trafo or kivf_adjoint on the inner plan): the rest is the spread or
// gather over the frequency nodes and the deconvolution.  After each case a
// thread table gives every operation's time and its speed-up over the first
// thread count ("2.00x": twice as fast).
#include <algorithm>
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
    int nodes; // N_total = M_total
};

// The bandwidths as "N0xN1x..".
std::string bandwidths(const bench_case &c) {
    std::string text;
    for (size_t t = 0; t < c.N.size(); ++t) text += (t ? "x" : "") + std::to_string(c.N[t]);
    return text;
}

// The exact sum at output i over the inputs, in long double: for N = 2^20 a
// phase of up to 2^18 turns formed in double would be off by 1e-10.
cplx exact_sum(const kivn_plan &plan, int64_t i, bool trafo, const std::vector<cplx> &input) {
    const int d = plan.d;
    const int64_t count = trafo ? plan.N_total : plan.M_total;
    const double *mine = trafo ? plan.x + i * d : plan.v + i * d;
    const double *theirs = trafo ? plan.v : plan.x;
    const long double sign = trafo ? -1.0L : 1.0L, two_pi = 6.283185307179586476925286766559005768L;
    std::complex<long double> sum = 0;
    for (int64_t o = 0; o < count; ++o) {
        long double turns = 0;
        for (int t = 0; t < d; ++t) turns += static_cast<long double>(mine[t]) * theirs[o * d + t] * plan.N[t];
        turns -= std::nearbyint(turns);
        sum += std::complex<long double>(input[o]) * std::polar(1.0L, sign * two_pi * turns);
    }
    return cplx(sum);
}

double sampled_error(const kivn_plan &plan, bool trafo, const std::vector<cplx> &input, const kivf_complex *output,
                     std::mt19937_64 &rng, int threads) {
    const int64_t outputs = trafo ? plan.M_total : plan.N_total;
    std::uniform_int_distribution<int64_t> pick(0, outputs - 1);
    std::vector<int64_t> chosen(64);
    for (auto &i : chosen) i = pick(rng);
    std::vector<cplx> exact(chosen.size());
    omp_set_num_threads(omp_get_num_procs());
#pragma omp parallel for schedule(dynamic)
    for (size_t s = 0; s < chosen.size(); ++s) exact[s] = exact_sum(plan, chosen[s], trafo, input);
    omp_set_num_threads(threads);
    double num = 0, den = 0;
    for (size_t s = 0; s < chosen.size(); ++s) {
        num += std::norm(exact[s] - cplx(output[chosen[s]][0], output[chosen[s]][1]));
        den += std::norm(exact[s]);
    }
    return std::sqrt(num / den);
}

// m = 0: the default initialisation.
void run_case(const bench_case &c, int m, int threads, kivf_bench::thread_scaling &table, size_t column) {
    omp_set_num_threads(threads);
    const int d = static_cast<int>(c.N.size());
    kivn_plan plan;
    std::memset(&plan, 0, sizeof plan);
    // The first plan of a process also pays for FFTW's own set-up.
    kivn_init(&plan, d, c.nodes, c.nodes, c.N.data());
    kivn_finalize(&plan);
    std::memset(&plan, 0, sizeof plan);
    auto start = clock_type::now();
    kivn_init(&plan, d, c.nodes, c.nodes, c.N.data());
    double init_time = seconds_since(start);
    if (m > 0) {
        // The same sizes and flags through the guru form.
        const std::vector<int> oversampled(plan.N_oversampled, plan.N_oversampled + d);
        const unsigned flags = plan.flags;
        kivn_finalize(&plan);
        std::memset(&plan, 0, sizeof plan);
        start = clock_type::now();
        kivn_init_guru(&plan, d, c.nodes, c.nodes, c.N.data(), oversampled.data(), m, flags);
        init_time = seconds_since(start);
    }

    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> node(-0.5, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < d * plan.M_total; ++i) plan.x[i] = node(rng);
    for (int64_t i = 0; i < d * plan.N_total; ++i) plan.v[i] = node(rng);
    std::vector<cplx> f_hat(plan.N_total), f(plan.M_total);
    for (auto &v : f_hat) v = cplx(value(rng), value(rng));
    for (auto &v : f) v = cplx(value(rng), value(rng));
    std::memcpy(plan.f_hat, f_hat.data(), f_hat.size() * sizeof(cplx));

    const double precompute_time = median_time([&] { kivn_precompute_one_psi(&plan); });
    const double trafo_time = median_time([&] { kivn_trafo(&plan); });
    const double trafo_error = sampled_error(plan, true, f_hat, plan.f, rng, threads);
    // The adjoint overwrites its input: every run starts from the samples.
    double adjoint_time = median_time([&] {
        std::memcpy(plan.f, f.data(), f.size() * sizeof(cplx));
        kivn_adjoint(&plan);
    });
    const double copy_time = median_time([&] { std::memcpy(plan.f, f.data(), f.size() * sizeof(cplx)); });
    adjoint_time -= copy_time;
    const double adjoint_error = sampled_error(plan, false, f, plan.f_hat, rng, threads);

    // The inner plan alone, at the scaled nodes the transforms left it.
    kivf_plan *inner = plan.inner_plan;
    const double inner_trafo_time = median_time([&] { kivf_trafo(inner); });
    const double inner_adjoint_time = median_time([&] { kivf_adjoint(inner); });
    const int cut_off = plan.m;
    kivn_finalize(&plan);

    std::printf("%-3s N=%s M=%d m=%d%s T=%-2d | init %8.4f  pre %8.4f  trafo %8.4f  adj %8.4f | err trafo %.1e "
                "adj %.1e | inner trafo %8.4f  adj %8.4f | trafo/inner %5.2f  adj/inner %5.2f\n",
                c.name.c_str(), bandwidths(c).c_str(), c.nodes, cut_off, m > 0 ? "" : " (default init)", threads, init_time, precompute_time,
                trafo_time, adjoint_time, trafo_error, adjoint_error, inner_trafo_time, inner_adjoint_time,
                trafo_time / inner_trafo_time, adjoint_time / inner_adjoint_time);
    std::fflush(stdout);
    table.record(column, {{"init", init_time}, {"precompute", precompute_time}, {"trafo", trafo_time},
                          {"adjoint", adjoint_time}, {"inner trafo", inner_trafo_time},
                          {"inner adjoint", inner_adjoint_time}});
}

} // namespace

int main(int argc, char **argv) {
    bool quick = false;
    int only_m = 0;
    std::vector<int> thread_counts;
    std::string only_case;
    const kivf_bench::program_help help(
        "kivn_bench", "times and errors of kivn_trafo and kivn_adjoint beside their inner kivf transform",
        {{"--quick", "a sixteenth of the nodes: 1-d 2^16, 2-d 256x256, 3-d 16x16x16, N_total = M"},
         {"--threads 1,2,4,8", "thread counts to run (default: 1 and all threads)"},
         {"--case 1d|2d|3d", "only this case (default 1-d 2^20, 2-d 1024x1024, 3-d 64x64x64, N_total = M)"},
         {"--m M", "cut-off m through the guru init (default: kivn_init, m = 8)"}});
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--threads" && i + 1 < argc) {
            thread_counts = kivf_bench::thread_list_argument(argv[++i]);
        } else if (a == "--case" && i + 1 < argc) {
            only_case = argv[++i];
        } else if (a == "--m" && i + 1 < argc) {
            only_m = std::atoi(argv[++i]);
        } else {
            help.answer(a);
        }
    }
    fftw_init_threads();
    const int scale = quick ? 4 : 1;
    const std::vector<bench_case> cases = {
        {"1d", {(1 << 20) / (scale * scale)}, (1 << 20) / (scale * scale)},
        {"2d", {1024 / scale, 1024 / scale}, (1 << 20) / (scale * scale)},
        {"3d", {64 / scale, 64 / scale, 64 / scale}, (1 << 18) / (scale * scale)},
    };
    if (thread_counts.empty()) thread_counts = kivf_bench::default_thread_counts();
    std::printf("N bandwidths, N_total = M frequency and space nodes, cut-off m; seconds; %d cores;\n"
                "err trafo, err adj: relative l2 errors against the exact sums (in long double) at 64 random "
                "space nodes (trafo) and 64 random frequency nodes (adjoint)\n",
                omp_get_num_procs());
    for (const auto &c : cases) {
        if (!only_case.empty() && c.name != only_case) continue;
        kivf_bench::thread_scaling table(thread_counts);
        for (size_t column = 0; column < thread_counts.size(); ++column)
            run_case(c, only_m, thread_counts[column], table, column);
        table.print((c.name + " N=" + bandwidths(c) + " M=" + std::to_string(c.nodes) +
                     (only_m ? " m=" + std::to_string(only_m) : " default init")).c_str());
    }
    fftw_cleanup_threads();
    return 0;
}
