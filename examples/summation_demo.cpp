// Fast summation of the multiquadric kernel sqrt(r^2 + c^2) from 200000
// sources to 200000 targets in the plane, against the exact double sum on a
// subset of the targets.
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "kivk.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Uniform points in the disc of the given radius: the fast summation needs
// sources and targets within 1/4 - eps_B/2 of the origin.
void fill_disc(double *z, int count, double radius, std::mt19937 &random) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int j = 0; j < count; ++j) {
        do {
            z[2 * j] = radius * unit(random);
            z[2 * j + 1] = radius * unit(random);
        } while (z[2 * j] * z[2 * j] + z[2 * j + 1] * z[2 * j + 1] >= radius * radius);
    }
}

} // namespace

int main() {
    fftw_init_threads();
    const int d = 2, N = 200000, M = 200000, n = 1024, p = 8, m = 8, subset = 400;
    const double eps = static_cast<double>(p) / n;
    double c = 0.25;
    std::printf("fast summation: multiquadric c = %g, %d sources, %d targets, n = %d, p = %d, %lld threads\n", c, N,
                M, n, p, (long long)kivf_get_num_threads());

    kivk_plan plan;
    std::memset(&plan, 0, sizeof plan);
    auto start = std::chrono::steady_clock::now();
    kivk_init_guru(&plan, d, N, M, kivk_kernel_by_name("multiquadric"), &c, 0, n, m, p, eps, eps);
    std::mt19937 random(3);
    fill_disc(plan.x, N, 0.25 - eps / 2, random);
    fill_disc(plan.y, M, 0.25 - eps / 2, random);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    double alpha_sum = 0;
    for (int k = 0; k < N; ++k) {
        plan.alpha[k][0] = value(random), plan.alpha[k][1] = value(random);
        alpha_sum += std::hypot(plan.alpha[k][0], plan.alpha[k][1]);
    }
    kivk_precompute(&plan);
    std::printf("  set-up        %8.3f s\n", seconds_since(start));

    start = std::chrono::steady_clock::now();
    kivk_trafo(&plan);
    std::printf("  fast sum      %8.3f s\n", seconds_since(start));

    // The exact sum at every (M/subset)-th target.
    start = std::chrono::steady_clock::now();
    double error = 0;
#pragma omp parallel for reduction(max : error) schedule(dynamic)
    for (int i = 0; i < subset; ++i) {
        const int j = i * (M / subset);
        std::complex<double> exact = 0;
        for (int k = 0; k < N; ++k) {
            const double r = std::hypot(plan.y[2 * j] - plan.x[2 * k], plan.y[2 * j + 1] - plan.x[2 * k + 1]);
            exact += std::complex<double>(plan.alpha[k][0], plan.alpha[k][1]) * std::sqrt(r * r + c * c);
        }
        error = std::max(error, std::abs(exact - std::complex<double>(plan.f[j][0], plan.f[j][1])));
    }
    const double exact_time = seconds_since(start);
    std::printf("  exact sum     %8.3f s at %d targets (%.1f s for all targets)\n", exact_time, subset,
                exact_time * M / subset);
    std::printf("  largest error relative to sum |alpha|: %.2e\n", error / alpha_sum);
    kivk_finalize(&plan);
    fftw_cleanup_threads();
    return 0;
}
