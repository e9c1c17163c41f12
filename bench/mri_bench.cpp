// Speed of the field-inhomogeneity transforms, each against one transform of
// its own inner plan (2-d for 2d1d, 3-d for 3d) on the same nodes.
//
//   mri_bench [--quick] [--threads 1,2,4,8] [--case 2d1d|3d] [--m M] [--measure]
//
// N0 = N1 = 128, N3 = 32, M = 2^18 (--quick: 64, 64, 32 and 2^15), inner
// oversampling 2, sigma3 = 2, cut-off 8, nodes and shifts with |t|, |s| <=
// 1/4 (inside both accuracy domains).  The module has no default
// initialisation of its own: the inner plan gets what the core's default
// initialisation would give it (the flags of kivf_init, FFT lengths 2 N,
// m = 8, FFTW_ESTIMATE).  --threads takes a list of thread counts (default:
// 1 and all threads, OMP_NUM_THREADS or the machine's cores).  Times are
// medians of 3 runs after one warm-up (init: of 3 runs after the case's
// operations have run); "err trafo" and "err adj" are the relative l2 errors
// of the trafo and the adjoint against the exact sums at 20 random samples
// and coefficients.  "trafo/inner" and "adj/inner" are
// time ratios to one inner transform: the 2d1d operations run N3 + 1
// two-dimensional FFTs and one stacked window step over all slices (see
// kivf_mri.h), so theirs stays well below N3 + 1.  After each transform a
// thread table gives every operation's time and its speed-up over the first
// thread count ("2.00x": twice as fast).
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
#include "kivf_mri.h"
#include "timing.hpp"

namespace {

using cplx = std::complex<double>;
using kivf_bench::clock_type;
using kivf_bench::seconds_since;

template <class F>
double median_time(F run) {
    return kivf_bench::median_time(run, 3);
}

struct sizes {
    int N0, N1, N3, M, m;
};

// The record layout is the same for both transforms.
struct geometry {
    std::vector<double> x, t, s; // two coordinates per node, times, shifts
};

// exp(sign 2 pi i (k.x_j + N3 s_k t_j)).
cplx basis(const sizes &z, const geometry &g, int64_t k, int64_t j, int sign) {
    const double k0 = double(k / z.N1 - z.N0 / 2), k1 = double(k % z.N1 - z.N1 / 2);
    const double phase = k0 * g.x[2 * j] + k1 * g.x[2 * j + 1] + z.N3 * g.s[k] * g.t[j];
    return std::polar(1.0, sign * 2.0 * M_PI * phase);
}

double relative_error(const std::vector<cplx> &exact, const std::vector<cplx> &approx) {
    double num = 0, den = 0;
    for (size_t i = 0; i < exact.size(); ++i) num += std::norm(exact[i] - approx[i]), den += std::norm(exact[i]);
    return std::sqrt(num / den);
}

void run_case(bool three_d, const sizes &z, unsigned fftw_flags, int threads, kivf_bench::thread_scaling &table,
              size_t column) {
    omp_set_num_threads(threads);
    const unsigned flags = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS |
                           SORT_NODE_INDICES | ADJOINT_OMP_BLOCKWISE;
    const int N[3] = {z.N0, z.N1, z.N3}, n[3] = {2 * z.N0, 2 * z.N1, 2 * z.N3};
    mri_inh_2d1d_plan plan; // a 3d plan has the same members
    std::memset(&plan, 0, sizeof plan);
    auto *plan_3d = reinterpret_cast<mri_inh_3d_plan *>(&plan);
    auto init = [&] {
        std::memset(&plan, 0, sizeof plan);
        if (three_d)
            mri_inh_3d_init_guru(plan_3d, N, z.M, n, z.m, 2.0, flags, fftw_flags | FFTW_DESTROY_INPUT);
        else
            mri_inh_2d1d_init_guru(&plan, N, z.M, n, z.m, 2.0, flags, fftw_flags | FFTW_DESTROY_INPUT);
    };
    auto finalize = [&] {
        if (three_d)
            mri_inh_3d_finalize(plan_3d);
        else
            mri_inh_2d1d_finalize(&plan);
    };
    init();

    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> node(-0.5, 0.5), quarter(-0.25, 0.25), value(-1.0, 1.0);
    geometry g;
    const int d = three_d ? 3 : 2;
    for (int64_t j = 0; j < plan.M_total; ++j) {
        g.x.push_back(node(rng));
        g.x.push_back(node(rng));
        g.t.push_back(quarter(rng));
        plan.inner_plan.x[d * j] = g.x[2 * j];
        plan.inner_plan.x[d * j + 1] = g.x[2 * j + 1];
        if (three_d)
            plan.inner_plan.x[3 * j + 2] = g.t[j];
        else
            plan.sample_times[j] = g.t[j];
    }
    for (int64_t k = 0; k < plan.N_total; ++k) g.s.push_back(quarter(rng)), plan.coeff_shifts[k] = g.s[k];
    const double precompute_time = median_time([&] { kivf_precompute_one_psi(&plan.inner_plan); });
    std::vector<cplx> f_hat(plan.N_total), f(plan.M_total);
    for (auto &v : f_hat) v = cplx(value(rng), value(rng));
    for (auto &v : f) v = cplx(value(rng), value(rng));

    std::memcpy(plan.f_hat, f_hat.data(), f_hat.size() * sizeof(cplx));
    const double trafo_time = median_time([&] { plan.apply_trafo(&plan); });
    std::vector<int64_t> nodes(20), coefficients(20);
    std::uniform_int_distribution<int64_t> pick_node(0, plan.M_total - 1), pick_coefficient(0, plan.N_total - 1);
    for (auto &j : nodes) j = pick_node(rng);
    for (auto &k : coefficients) k = pick_coefficient(rng);
    std::vector<cplx> fast(20), exact(20);
    for (int i = 0; i < 20; ++i) {
        fast[i] = cplx(plan.f[nodes[i]][0], plan.f[nodes[i]][1]);
        for (int64_t k = 0; k < plan.N_total; ++k) exact[i] += f_hat[k] * basis(z, g, k, nodes[i], -1);
    }
    const double trafo_error = relative_error(exact, fast);

    // The 3d adjoint overwrites f: every run starts from the same samples.
    const double adjoint_time = median_time([&] {
        std::memcpy(plan.f, f.data(), f.size() * sizeof(cplx));
        plan.apply_adjoint(&plan);
    });
    for (int i = 0; i < 20; ++i) {
        fast[i] = cplx(plan.f_hat[coefficients[i]][0], plan.f_hat[coefficients[i]][1]);
        exact[i] = 0;
        for (int64_t j = 0; j < plan.M_total; ++j) exact[i] += f[j] * basis(z, g, coefficients[i], j, +1);
    }
    const double adjoint_error = relative_error(exact, fast);

    // One transform of the inner plan on its own arrays.
    kivf_plan &inner = plan.inner_plan;
    const double inner_trafo_time = median_time([&] { kivf_trafo(&inner); });
    const double inner_adjoint_time = median_time([&] { kivf_adjoint(&inner); });

    finalize();

    // Inits are timed last: the first ones of a process, before any plan
    // has run its operations, took up to 6 times as long as later ones, so
    // that an init timed first, after one untimed, made the first thread
    // count's init 5 to 12 times slower than the next one's.  The median of
    // 3.
    std::vector<double> init_times;
    for (int r = 0; r < 3; ++r) {
        const auto start = clock_type::now();
        init();
        init_times.push_back(seconds_since(start));
        finalize();
    }
    std::sort(init_times.begin(), init_times.end());
    const double init_time = init_times[1];

    std::printf("%-4s N=%dx%dx%d M=%d m=%d %-8s T=%-2d | init %8.4f  pre %8.4f  trafo %8.4f  adj %8.4f | err trafo "
                "%.1e adj %.1e | inner %dd trafo %8.4f  adj %8.4f | trafo/inner %6.2f  adj/inner %6.2f\n",
                three_d ? "3d" : "2d1d", z.N0, z.N1, z.N3, z.M, z.m,
                (fftw_flags & FFTW_ESTIMATE) ? "ESTIMATE" : "MEASURE", threads, init_time, precompute_time,
                trafo_time, adjoint_time, trafo_error, adjoint_error, d, inner_trafo_time, inner_adjoint_time,
                trafo_time / inner_trafo_time, adjoint_time / inner_adjoint_time);
    std::fflush(stdout);
    table.record(column, {{"init", init_time}, {"precompute", precompute_time}, {"trafo", trafo_time},
                          {"adjoint", adjoint_time}, {"inner trafo", inner_trafo_time},
                          {"inner adjoint", inner_adjoint_time}});
}

} // namespace

int main(int argc, char **argv) {
    bool quick = false;
    int m = 8;
    std::vector<int> thread_counts;
    unsigned planner = FFTW_ESTIMATE;
    std::string only_case;
    const kivf_bench::program_help help(
        "mri_bench", "times and errors of the field-inhomogeneity transforms beside one transform of their inner plan",
        {{"--quick", "N0 = N1 = 64, N3 = 32, M = 2^15 (default 128, 128, 32 and 2^18)"},
         {"--threads 1,2,4,8", "thread counts to run (default: 1 and all threads)"},
         {"--case 2d1d|3d", "only this transform (default both)"},
         {"--m M", "cut-off of both windows (default 8)"},
         {"--measure", "FFTW_MEASURE plans (default FFTW_ESTIMATE)"}});
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--threads" && i + 1 < argc) {
            thread_counts = kivf_bench::thread_list_argument(argv[++i]);
        } else if (a == "--case" && i + 1 < argc && (std::string(argv[i + 1]) == "2d1d" || std::string(argv[i + 1]) == "3d")) {
            only_case = argv[++i];
        } else if (a == "--m" && i + 1 < argc) {
            m = std::atoi(argv[++i]);
        } else if (a == "--measure") {
            planner = FFTW_MEASURE;
        } else {
            help.answer(a);
        }
    }
    fftw_init_threads();
    const sizes z = quick ? sizes{64, 64, 32, 1 << 15, m} : sizes{128, 128, 32, 1 << 18, m};
    if (thread_counts.empty()) thread_counts = kivf_bench::default_thread_counts();
    std::printf("N = N0xN1xN3, M samples, cut-off m; inner oversampling 2, sigma3 = 2, |s|, |t| <= 1/4; seconds; "
                "%d cores;\nerr trafo, err adj: relative l2 errors against the exact sums at 20 random samples "
                "(trafo) and 20 random coefficients (adjoint)\n",
                omp_get_num_procs());
    for (bool three_d : {false, true}) {
        if (!only_case.empty() && only_case != (three_d ? "3d" : "2d1d")) continue;
        kivf_bench::thread_scaling table(thread_counts);
        for (size_t column = 0; column < thread_counts.size(); ++column)
            run_case(three_d, z, planner, thread_counts[column], table, column);
        const std::string title = std::string(three_d ? "3d" : "2d1d") + " N=" + std::to_string(z.N0) + "x" +
                                  std::to_string(z.N1) + "x" + std::to_string(z.N3) + " M=" + std::to_string(z.M) +
                                  " m=" + std::to_string(z.m);
        table.print(title.c_str());
    }
    fftw_cleanup_threads();
    return 0;
}
