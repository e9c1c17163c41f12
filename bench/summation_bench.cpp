// Timing of the fast kernel summation against the exact double sum.
//
//   summation_bench [--quick] [--threads 1,2,4,8] [--dimension D] [--n N] [--p P] [--m M] [--exact-targets S]
//                   [sizes...]
//
// For each size (default 100000 and 1000000; --quick: 2000) and each of d = 2,
// 3 (--dimension: one of them) with the multiquadric and the Gaussian kernel, sources and targets (as many
// as sources) uniformly in the ball of radius 1/4 - eps_B/2: the time of the
// set-up (kivk_init_guru with the flags the plug-in uses, after an untimed
// one for the first thread count, then the precomputation; the nodes are
// made between them, untimed), of the fast summation and of the exact sum (on S targets,
// extrapolated to all), and the largest error on those targets relative to
// sum |alpha|.  Without --n the expansion degree grows with the size so that
// the near field stays a few thousand pairs a target.  --threads takes a list
// of thread counts (default: the current one, OMP_NUM_THREADS or the
// machine's cores); with more than one, each case is followed by a thread
// table of every operation's time and its speed-up over the first count.
// The set-up and the exact sum are timed once each; the fast sum once when
// it takes a second or more, otherwise as the median of 3 further runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fftw3.h>
#include <omp.h>

#include "kivk.h"
#include "timing.hpp"

namespace {

struct options {
    bool quick = false;
    int n = 0; // 0: chosen by size
    int p = 0; // 0: 8 in two dimensions, 4 in three
    int m = 8;
    int exact_targets = 1000;
    int dimension = 0; // 0: both
    std::vector<int> sizes;
    std::vector<int> thread_counts;
};

using kivf_bench::seconds_since;

int expansion_degree(int d, int N) {
    // n about N^(1/d), a power of two, at least 16.
    const double target = std::pow(static_cast<double>(N), 1.0 / d);
    int n = 16;
    while (n < target) n *= 2;
    return n;
}

void fill_ball(double *z, int count, int d, double radius, std::mt19937 &random) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int j = 0; j < count; ++j) {
        double norm2;
        do {
            norm2 = 0.0;
            for (int t = 0; t < d; ++t) {
                z[j * static_cast<int64_t>(d) + t] = radius * unit(random);
                norm2 += z[j * static_cast<int64_t>(d) + t] * z[j * static_cast<int64_t>(d) + t];
            }
        } while (norm2 >= radius * radius);
    }
}

void run(int d, const char *kernel_name, double c, int N, const options &o, int threads,
         kivf_bench::thread_scaling &table, size_t column) {
    omp_set_num_threads(threads);
    const int n = o.n > 0 ? o.n : expansion_degree(d, N);
    const int p = o.p > 0 ? o.p : (d == 2 ? 8 : 4);
    const double eps = static_cast<double>(p) / n;
    const int M = N;
    double param = c;

    kivk_plan plan;
    auto init_plan = [&] {
        std::memset(&plan, 0, sizeof plan);
        kivk_init_guru(&plan, d, N, M, kivk_kernel_by_name(kernel_name), &param, KEEP_SOURCE_ORDER, n, o.m, p, eps,
                       eps);
    };
    if (column == 0) {
        // The first plan of a case also pays for FFTW's own set-up.
        init_plan();
        kivk_finalize(&plan);
    }
    const auto init_start = std::chrono::steady_clock::now();
    init_plan();
    const double init = seconds_since(init_start);
    std::mt19937 random(2024);
    fill_ball(plan.x, N, d, 0.25 - eps / 2, random);
    fill_ball(plan.y, M, d, 0.25 - eps / 2, random);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    double abs_alpha = 0.0;
    for (int k = 0; k < N; ++k) {
        plan.alpha[k][0] = unit(random);
        plan.alpha[k][1] = unit(random);
        abs_alpha += std::hypot(plan.alpha[k][0], plan.alpha[k][1]);
    }
    const auto precompute_start = std::chrono::steady_clock::now();
    kivk_precompute(&plan);
    const double precompute = seconds_since(precompute_start), setup = init + precompute;

    // A sum of seconds is timed once; a shorter one as a median.
    const auto fast_start = std::chrono::steady_clock::now();
    kivk_trafo(&plan);
    double fast = seconds_since(fast_start);
    if (fast < 1.0) fast = kivf_bench::median_time([&] { kivk_trafo(&plan); }, 3);

    // The exact sum on the first S targets: the plan's target count and result
    // array are narrowed for the call and restored after it.
    const int S = std::min(M, o.exact_targets);
    std::vector<kivf_complex> exact(S);
    kivf_complex *f = plan.f;
    plan.f = exact.data();
    plan.M_total = S;
    const auto exact_start = std::chrono::steady_clock::now();
    kivk_exact(&plan);
    const double exact_time = seconds_since(exact_start) * (static_cast<double>(M) / S);
    plan.f = f;
    plan.M_total = M;

    double error = 0.0;
    for (int j = 0; j < S; ++j)
        error = std::max(error, std::hypot(plan.f[j][0] - exact[j][0], plan.f[j][1] - exact[j][1]));
    std::printf("%d  %-12s %8d %8d %5d %2d %2d %8.5f %3d %10.3f %10.3f %12.3f %10.2e\n", d, kernel_name, N, M, n, p,
                o.m, eps, threads, setup, fast, exact_time, error / abs_alpha);
    std::fflush(stdout);
    kivk_finalize(&plan);
    table.record(column, {{"init", init}, {"precompute", precompute}, {"fast sum", fast},
                          {"exact sum (extrapolated)", exact_time}});
}

int parse_int(const char *text, const char *what) {
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!end || *end || value <= 0 || value > 2147483647L) {
        std::fprintf(stderr, "summation_bench: %s must be a positive integer, not \"%s\"\n", what, text);
        std::exit(2);
    }
    return static_cast<int>(value);
}

} // namespace

int main(int argc, char **argv) {
    const kivf_bench::program_help help(
        "summation_bench",
        "times and errors of the fast kernel summation against the exact sum; other arguments are source counts "
        "N = M (default 100000 and 1000000)",
        {{"--quick", "N = M = 2000, exact sums on 200 targets"},
         {"--threads 1,2,4,8", "thread counts to run (default: the current team)"},
         {"--dimension D", "only d = 2 or 3 (default both)"},
         {"--n N", "kernel grid points per dimension (default: a power of two near N^(1/d), at least 16)"},
         {"--p P", "Taylor terms of the regularisation (default 8 in 2-d, 4 in 3-d)"},
         {"--m M", "cut-off of the embedded transforms (default 8)"},
         {"--exact-targets S", "targets of the exact sum, its time extrapolated to all (default 1000)"}});
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&](const char *what) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "summation_bench: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return parse_int(argv[++i], what);
        };
        if (a == "--quick")
            o.quick = true;
        else if (a == "--threads" && i + 1 < argc)
            o.thread_counts = kivf_bench::thread_list_argument(argv[++i]);
        else if (a == "--dimension")
            o.dimension = next("the dimension");
        else if (a == "--n")
            o.n = next("n");
        else if (a == "--p")
            o.p = next("p");
        else if (a == "--m")
            o.m = next("m");
        else if (a == "--exact-targets")
            o.exact_targets = next("the number of exact targets");
        else if (a.compare(0, 1, "-") == 0)
            help.answer(a);
        else
            o.sizes.push_back(parse_int(argv[i], "a size"));
    }
    if (o.sizes.empty()) o.sizes = o.quick ? std::vector<int>{2000} : std::vector<int>{100000, 1000000};
    if (o.quick) o.exact_targets = std::min(o.exact_targets, 200);

    fftw_init_threads();
    if (o.thread_counts.empty()) o.thread_counts = {omp_get_max_threads()};
    std::printf("%d cores\n", omp_get_num_procs());
    std::printf("N sources, M targets, n grid points per dimension, p Taylor terms, m cut-off, eps = eps_I = eps_B "
                "= p/n, thr threads;\nexact[s]: timed on the first S targets, extrapolated to M; error: the largest "
                "|fast - exact| on them / sum |alpha|\n");
    std::printf("d  kernel              N        M     n  p  m      eps thr   setup[s]    fast[s]     exact[s]  "
                "     error\n");
    struct kernel_case {
        const char *name;
        double c;
    };
    const kernel_case kernels[] = {{"multiquadric", 0.25}, {"gaussian", 0.1}};
    for (int N : o.sizes)
        for (int d : {2, 3}) {
            if (o.dimension && d != o.dimension) continue;
            for (const kernel_case &k : kernels) {
                kivf_bench::thread_scaling table(o.thread_counts);
                for (size_t column = 0; column < o.thread_counts.size(); ++column)
                    run(d, k.name, k.c, N, o, o.thread_counts[column], table, column);
                if (o.thread_counts.size() > 1) {
                    table.print((std::to_string(d) + "d " + k.name + " N=M=" + std::to_string(N) + " (n, p, m as above)").c_str());
                    std::printf("\n");
                }
            }
        }
    fftw_cleanup_threads();
    return 0;
}
