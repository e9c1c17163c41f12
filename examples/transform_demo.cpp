// A 2-d transform of 1024 x 1024 coefficients at 2^20 random nodes, fast
// against the exact sum on a subset of the nodes.
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "kivf.h"

namespace {

using cplx = std::complex<double>;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The exact sample at one node: the phase factorises per dimension, so the
// sum runs as N0 sums of N1 terms.
cplx exact_sample(const kivf_plan &plan, int64_t j) {
    const int64_t N0 = plan.N[0], N1 = plan.N[1];
    std::vector<cplx> phase1(N1);
    for (int64_t k = 0; k < N1; ++k) phase1[k] = std::polar(1.0, -2.0 * M_PI * double(k - N1 / 2) * plan.x[2 * j + 1]);
    cplx sum = 0;
    for (int64_t k0 = 0; k0 < N0; ++k0) {
        cplx row = 0;
        for (int64_t k1 = 0; k1 < N1; ++k1)
            row += cplx(plan.f_hat[k0 * N1 + k1][0], plan.f_hat[k0 * N1 + k1][1]) * phase1[k1];
        sum += row * std::polar(1.0, -2.0 * M_PI * double(k0 - N0 / 2) * plan.x[2 * j]);
    }
    return sum;
}

} // namespace

int main() {
    fftw_init_threads();
    const int N = 1024, M = 1 << 20, subset = 200;
    std::printf("2-d transform: %d x %d coefficients, %d nodes, %lld threads\n", N, N, M,
                (long long)kivf_get_num_threads());

    kivf_plan plan;
    auto start = std::chrono::steady_clock::now();
    kivf_init_2d(&plan, N, N, M);
    std::printf("  init          %8.3f s (m = %lld, n = %lld x %lld)\n", seconds_since(start), (long long)plan.m,
                (long long)plan.n[0], (long long)plan.n[1]);

    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> node(-0.5, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < 2 * plan.M_total; ++i) plan.x[i] = node(rng);
    for (int64_t k = 0; k < plan.N_total; ++k) plan.f_hat[k][0] = value(rng), plan.f_hat[k][1] = value(rng);
    if (const char *problem = kivf_check(&plan)) {
        std::printf("invalid plan: %s\n", problem);
        return 1;
    }

    start = std::chrono::steady_clock::now();
    kivf_precompute_one_psi(&plan);
    std::printf("  precompute    %8.3f s\n", seconds_since(start));
    start = std::chrono::steady_clock::now();
    kivf_trafo(&plan);
    std::printf("  fast trafo    %8.3f s\n", seconds_since(start));

    start = std::chrono::steady_clock::now();
    double error = 0, norm = 0;
    const int64_t step = plan.M_total / subset;
#pragma omp parallel for reduction(+ : error, norm) schedule(dynamic)
    for (int i = 0; i < subset; ++i) {
        const int64_t j = i * step;
        const cplx exact = exact_sample(plan, j);
        error += std::norm(exact - cplx(plan.f[j][0], plan.f[j][1]));
        norm += std::norm(exact);
    }
    const double direct_time = seconds_since(start);
    std::printf("  direct sums   %8.3f s at %d nodes (%.1f s for all nodes)\n", direct_time, subset,
                direct_time * plan.M_total / subset);
    std::printf("  relative l2 error of the fast transform: %.2e\n", std::sqrt(error / norm));
    kivf_finalize(&plan);
    fftw_cleanup_threads();
    return 0;
}
