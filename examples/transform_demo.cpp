// The Fourier transform in two dimensions and its adjoint: 512 x 512
// coefficients at 2^18 random nodes, fast against the library's exact sums.
//
// The exact sums cost N_total operations per node, minutes here, so they
// run on a second plan with every 4096th node, and their time is scaled to
// all nodes.  The errors compare the fast results with them there: the
// transform's samples at those nodes, and the adjoint of samples that are
// zero at every other node.
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "demo_timing.h"
#include "kivf.h"

namespace {

using cplx = std::complex<double>;

cplx *values(kivf_complex *array) { return reinterpret_cast<cplx *>(array); }

void exact_trafo(void *plan) { kivf_trafo_direct(static_cast<kivf_plan *>(plan)); }
void exact_adjoint(void *plan) { kivf_adjoint_direct(static_cast<kivf_plan *>(plan)); }
void precompute(void *plan) { kivf_precompute_one_psi(static_cast<kivf_plan *>(plan)); }

// ||a - b|| / ||b|| over n values, a[i * stride] against b[i].
double relative_error(const cplx *a, int64_t stride, const cplx *b, int64_t n) {
    double error = 0, norm = 0;
    for (int64_t i = 0; i < n; ++i) {
        error += std::norm(a[i * stride] - b[i]);
        norm += std::norm(b[i]);
    }
    return std::sqrt(error / norm);
}

} // namespace

int main() {
    fftw_init_threads();
    const int N = 512, M = 1 << 18, part_size = 64, step = M / part_size;
    char text[16], where[48];
    std::printf("Fourier transform in 2 dimensions: %d x %d coefficients at %d random nodes, %s\n", N, N, M,
                demo_threads(text));

    kivf_plan plan, part;
    kivf_init_2d(&plan, N, N, M);
    kivf_init_2d(&part, N, N, part_size);
    std::mt19937_64 random(1);
    std::uniform_real_distribution<double> node(-0.5, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < 2 * plan.M_total; ++i) plan.x[i] = node(random);
    for (int64_t k = 0; k < plan.N_total; ++k) values(plan.f_hat)[k] = values(part.f_hat)[k] = {value(random), value(random)};
    for (int j = 0; j < part_size; ++j)
        for (int t = 0; t < 2; ++t) part.x[2 * j + t] = plan.x[2 * (j * step) + t];
    if (const char *problem = kivf_check(&plan)) {
        std::printf("invalid plan: %s\n", problem);
        return 1;
    }
    std::printf("  window precomputation for these nodes: %s\n",
                demo_duration(demo_median_seconds(precompute, &plan, 3), text));

    // f from f_hat.
    const double fast_trafo = demo_median_seconds(plan.apply_trafo, &plan, 5);
    const double exact_trafo_time = demo_median_seconds(exact_trafo, &part, 3) * step;
    const double trafo_error = relative_error(values(plan.f), step, values(part.f), part_size);
    std::snprintf(where, sizeof where, "at %d of the nodes", part_size);
    demo_print_comparison("transform", fast_trafo, exact_trafo_time, 0, "relative error", trafo_error, where);

    // f_hat from f: timed with samples at every node, checked with samples
    // at the part's nodes only.
    for (int64_t j = 0; j < plan.M_total; ++j) values(plan.f)[j] = {value(random), value(random)};
    const double fast_adjoint = demo_median_seconds(plan.apply_adjoint, &plan, 5);
    const double exact_adjoint_time = demo_median_seconds(exact_adjoint, &part, 3) * step;
    for (int64_t j = 0; j < plan.M_total; ++j) values(plan.f)[j] = j % step ? cplx(0) : values(part.f)[j / step];
    kivf_adjoint(&plan);
    const double adjoint_error = relative_error(values(plan.f_hat), 1, values(part.f_hat), plan.N_total);
    std::snprintf(where, sizeof where, "from samples at %d of the nodes", part_size);
    demo_print_comparison("adjoint", fast_adjoint, exact_adjoint_time, 0, "relative error", adjoint_error, where);
    std::printf("  (exact sums timed at %d of the nodes and scaled to all)\n", part_size);

    kivf_finalize(&part);
    kivf_finalize(&plan);
    fftw_cleanup_threads();
    return trafo_error < 1e-10 && adjoint_error < 1e-10 ? 0 : 1;
}
