// Speed of the spherical Fourier transform at random points of the sphere,
// beside the 2-d kivf transform that it runs inside.
//
//   kivh_bench [--quick] [--threads T] [--N N] [--M M] [--m m]
//
// Default: bandwidths 256 and 1023 at M = 2^20 points, with 1 thread and with
// all threads (OMP_NUM_THREADS, or the machine's cores), inner cut-off 6.
// --quick: bandwidth 64 at 2^16 points.  Per row:
//   module   kivh_precompute (Legendre tables, polynomial-transform sets)
//   points   kivh_precompute_x (the inner plan's window values)
//   trafo, adjoint   the fast transforms (medians of 3 runs after a warm-up)
//   core     kivf_trafo_2d / kivf_adjoint_2d on the inner plan alone, and
//            the ratio of each fast transform's time to it
//   errors   relative l2 errors against the direct sums: the transform at
//            100 sample points, the adjoint of samples that vanish outside
//            100 points.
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

#include "kivh.h"
#include "timing.hpp"

namespace {

using cplx = std::complex<double>;
using kivf_bench::clock_type;
using kivf_bench::seconds_since;

template <class F>
double median_time(F run) {
    return kivf_bench::median_time(run, 3);
}

constexpr int sample_count = 100;

template <class F>
double time_once(F run) {
    const auto start = clock_type::now();
    run();
    return seconds_since(start);
}

cplx *as_cplx(kivf_complex *v) { return reinterpret_cast<cplx *>(v); }

int64_t index_of(int N, int k, int n) { return static_cast<int64_t>(2 * N + 2) * (N - n + 1) + N + k + 1; }

double relative_error(const std::vector<cplx> &exact, const std::vector<cplx> &approx) {
    double num = 0, den = 0;
    for (size_t i = 0; i < exact.size(); ++i) num += std::norm(exact[i] - approx[i]), den += std::norm(exact[i]);
    return std::sqrt(num / den);
}

// The coefficient positions of f_hat, order by order.
std::vector<cplx> coefficients_of(kivh_plan &p) {
    std::vector<cplx> values;
    for (int n = -p.N; n <= p.N; ++n)
        for (int k = std::abs(n); k <= p.N; ++k) values.push_back(as_cplx(p.f_hat)[index_of(p.N, k, n)]);
    return values;
}

void run_case(int N, int M, int m, int threads) {
    omp_set_num_threads(threads);
    kivh_forget();
    const double module_time = time_once([&] { kivh_precompute(N, 1000.0, 0, 0); });

    kivh_plan plan;
    std::memset(&plan, 0, sizeof plan);
    const unsigned flags = KIVH_ALLOC_X | KIVH_ALLOC_F_HAT | KIVH_ALLOC_F | KIVH_KEEP_COEFFS;
    kivh_init_guru(&plan, N, M, flags, PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | CREATE_FFT_PLANS | ADJOINT_OMP_BLOCKWISE,
                   m);
    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> phi(-0.5, 0.5), theta(0.0, 0.5), value(-1.0, 1.0);
    for (int64_t j = 0; j < M; ++j) plan.x[2 * j] = phi(rng), plan.x[2 * j + 1] = theta(rng);
    std::vector<cplx> input(plan.N_total, cplx(0));
    for (int n = -N; n <= N; ++n)
        for (int k = std::abs(n); k <= N; ++k) input[index_of(N, k, n)] = {value(rng), value(rng)};
    std::copy(input.begin(), input.end(), as_cplx(plan.f_hat));
    const double points_time = time_once([&] { kivh_precompute_x(&plan); });

    const double trafo_time = median_time([&] { kivh_trafo(&plan); });
    const std::vector<cplx> fast_f(as_cplx(plan.f), as_cplx(plan.f) + M);

    // The inner plan alone, on the arrays the fast transform left attached.
    const double core_trafo_time = median_time([&] { kivf_trafo_2d(&plan.inner_plan); });
    const double core_adjoint_time = median_time([&] { kivf_adjoint_2d(&plan.inner_plan); });

    // Samples that vanish outside the sample points: the fast adjoint over
    // all M points equals the direct adjoint over the sample points.
    std::vector<int64_t> samples(sample_count);
    for (int s = 0; s < sample_count; ++s) samples[s] = (static_cast<int64_t>(s) * M) / sample_count;
    std::fill(as_cplx(plan.f), as_cplx(plan.f) + M, cplx(0));
    for (int64_t j : samples) as_cplx(plan.f)[j] = {value(rng), value(rng)};
    const double adjoint_time = median_time([&] { kivh_adjoint(&plan); });
    const std::vector<cplx> fast_f_hat = coefficients_of(plan);

    kivh_plan reference;
    std::memset(&reference, 0, sizeof reference);
    kivh_init_guru(&reference, N, sample_count, flags | KIVH_SKIP_FAST, 0, m);
    std::copy(input.begin(), input.end(), as_cplx(reference.f_hat));
    std::vector<cplx> approx_f(sample_count);
    for (int s = 0; s < sample_count; ++s) {
        reference.x[2 * s] = plan.x[2 * samples[s]];
        reference.x[2 * s + 1] = plan.x[2 * samples[s] + 1];
        approx_f[s] = fast_f[samples[s]];
    }
    kivh_trafo_direct(&reference);
    const double trafo_error =
        relative_error(std::vector<cplx>(as_cplx(reference.f), as_cplx(reference.f) + sample_count), approx_f);
    for (int s = 0; s < sample_count; ++s) as_cplx(reference.f)[s] = as_cplx(plan.f)[samples[s]];
    kivh_adjoint_direct(&reference);
    const double adjoint_error = relative_error(coefficients_of(reference), fast_f_hat);

    std::printf("%5d %8d %3d %2d %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %6.2f %6.2f %9.1e %9.1e\n", N, M, threads, m,
                module_time, points_time, trafo_time, adjoint_time, core_trafo_time, core_adjoint_time,
                trafo_time / core_trafo_time, adjoint_time / core_adjoint_time, trafo_error, adjoint_error);
    std::fflush(stdout);
    kivh_finalize(&reference);
    kivh_finalize(&plan);
}

} // namespace

int main(int argc, char **argv) {
    fftw_init_threads();
    std::vector<int> bandwidths = {256, 1023}, thread_counts;
    int M = 1 << 20, m = 6;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            bandwidths = {64};
            M = 1 << 16;
        } else if (arg == "--threads" && i + 1 < argc) {
            thread_counts.push_back(std::atoi(argv[++i]));
        } else if (arg == "--N" && i + 1 < argc) {
            if (bandwidths.size() == 2 && bandwidths[0] == 256) bandwidths.clear();
            bandwidths.push_back(std::atoi(argv[++i]));
        } else if (arg == "--M" && i + 1 < argc) {
            M = std::atoi(argv[++i]);
        } else if (arg == "--m" && i + 1 < argc) {
            m = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: kivh_bench [--quick] [--threads T] [--N N] [--M M] [--m m]\n");
            return 2;
        }
    }
    if (thread_counts.empty()) thread_counts = {1, omp_get_max_threads()};

    std::printf("Spherical Fourier transform at M random points, bandwidth N; seconds\n");
    std::printf("%5s %8s %3s %2s %8s %8s %8s %8s %8s %8s %6s %6s %9s %9s\n", "N", "M", "thr", "m", "module",
                "points", "trafo", "adjoint", "core-tr", "core-adj", "tr/co", "adj/co", "err-tr", "err-adj");
    for (int N : bandwidths)
        for (int threads : thread_counts) run_case(N, M, m, threads);
    kivh_forget();
    fftw_cleanup_threads();
    return 0;
}
