// Fast summation of the multiquadric kernel sqrt(r^2 + c^2) from 200000
// sources to 200000 targets in the plane, against the library's exact sums.
// The kernel is smooth at 0, so the far field alone serves (eps_I = 0: no
// near field); eps_B = p/n bends it back to periodicity near |x| = 1/2.
//
// The exact sums cost N operations per target, so they run on a second plan
// with every 2000th target (and every source), and their time is scaled to
// all targets.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "demo_timing.h"
#include "kivk.h"

namespace {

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

void fast_sum(void *plan) { kivk_trafo(static_cast<kivk_plan *>(plan)); }
void exact_sum(void *plan) { kivk_exact(static_cast<kivk_plan *>(plan)); }
void precompute(void *plan) { kivk_precompute(static_cast<kivk_plan *>(plan)); }

} // namespace

int main() {
    fftw_init_threads();
    const int d = 2, N = 200000, M = 200000, n = 256, p = 12, m = 8, part_size = 100, step = M / part_size;
    const double eps_B = static_cast<double>(p) / n;
    double c = 0.25;
    char text[32], where[48];
    std::printf("Fast summation of sqrt(r^2 + %g^2) from %d sources to %d targets in the plane, %s\n", c, N, M,
                demo_threads(text));

    kivk_plan plan, part;
    std::memset(&plan, 0, sizeof plan);
    std::memset(&part, 0, sizeof part);
    const kivk_kernel kernel = kivk_kernel_by_name("multiquadric");
    kivk_init_guru(&plan, d, N, M, kernel, &c, 0, n, m, p, 0.0, eps_B);
    std::mt19937 random(3);
    fill_disc(plan.x, N, 0.25 - eps_B / 2, random);
    fill_disc(plan.y, M, 0.25 - eps_B / 2, random);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    double alpha_sum = 0;
    for (int k = 0; k < N; ++k) {
        plan.alpha[k][0] = value(random), plan.alpha[k][1] = value(random);
        alpha_sum += std::hypot(plan.alpha[k][0], plan.alpha[k][1]);
    }
    std::printf("  precomputation for these sources and targets: %s\n",
                demo_duration(demo_median_seconds(precompute, &plan, 3), text));

    // The part reads only the nodes, coefficients and kernel: its own kernel
    // grid, which the exact sums never use, is left small.
    kivk_init_guru(&part, d, N, part_size, kernel, &c, 0, 16, m, p, 0.0, eps_B);
    std::memcpy(part.x, plan.x, sizeof(double) * 2 * N);
    std::memcpy(part.alpha, plan.alpha, sizeof(kivf_complex) * N);
    for (int j = 0; j < part_size; ++j) std::memcpy(part.y + 2 * j, plan.y + 2 * j * step, sizeof(double) * 2);

    const double fast = demo_median_seconds(fast_sum, &plan, 5);
    const double exact = demo_median_seconds(exact_sum, &part, 3) * step;
    double error = 0;
    for (int j = 0; j < part_size; ++j)
        error = std::max(error, std::hypot(part.f[j][0] - plan.f[j * step][0], part.f[j][1] - plan.f[j * step][1]));
    std::snprintf(where, sizeof where, "at %d of the targets", part_size);
    demo_print_comparison("sum", fast, exact, 0, "largest error / sum |alpha_k|", error / alpha_sum, where);
    std::printf("  (exact sums timed at %d of the targets and scaled to all)\n", part_size);

    kivk_finalize(&part);
    kivk_finalize(&plan);
    fftw_cleanup_threads();
    return error / alpha_sum < 1e-8 ? 0 : 1;
}
