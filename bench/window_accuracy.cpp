// Accuracy of the fast transform against the cut-off m: the relative l2
// error of kivf_trafo and kivf_adjoint against the exact sums, for m = 2 ..
// 10 at the oversampling factors sigma = n/N given (default 2 and 1.5), in
// 1, 2 and 3 dimensions, beside the estimate exp(-2 pi m sqrt(1 - 1/sigma)).
// With --strategies it compares, at sigma = 2 in 2 dimensions, the window
// strategies with a table per node or none instead (the interpolation table
// of PRE_LIN_PSI has an error of its own).
//
//   window_accuracy [--sigma S[,S...]] [--strategies]
//
// Random coefficients and nodes with fixed seeds; no times.
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fftw3.h>

#include "kivf.h"
#include "timing.hpp"

namespace {

using cplx = std::complex<double>;

cplx *values(kivf_complex *a) { return reinterpret_cast<cplx *>(a); }

// ||fast - exact|| / ||exact||.
double relative_error(const cplx *fast, const std::vector<cplx> &exact) {
    double error = 0, norm = 0;
    for (size_t i = 0; i < exact.size(); ++i) {
        error += std::norm(fast[i] - exact[i]);
        norm += std::norm(exact[i]);
    }
    return std::sqrt(error / norm);
}

struct errors {
    double trafo, adjoint;
};

// A plan of d dimensions with bandwidth N and grid length n in each, M
// nodes, cut-off m and the given window flag, fast against exact.
errors measure(int d, int N, int n, int M, int m, unsigned window_flag) {
    const std::vector<int> Ns(d, N), ns(d, n);
    const unsigned flags = PRE_PHI_HUT_INV | window_flag | ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS |
                           (d > 1 ? SORT_NODE_INDICES : 0u);
    kivf_plan plan;
    kivf_init_guru(&plan, d, Ns.data(), M, ns.data(), m, flags, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> node(-0.5, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < d * plan.M_total; ++i) plan.x[i] = node(random);
    for (int64_t k = 0; k < plan.N_total; ++k) values(plan.f_hat)[k] = {value(random), value(random)};
    kivf_precompute_one_psi(&plan);
    if (const char *problem = kivf_check(&plan)) {
        std::fprintf(stderr, "invalid plan (d = %d, N = %d, n = %d, m = %d): %s\n", d, N, n, m, problem);
        std::exit(1);
    }
    errors e;
    kivf_trafo_direct(&plan);
    const std::vector<cplx> exact_samples(values(plan.f), values(plan.f) + plan.M_total);
    kivf_trafo(&plan);
    e.trafo = relative_error(values(plan.f), exact_samples);

    for (int64_t j = 0; j < plan.M_total; ++j) values(plan.f)[j] = {value(random), value(random)};
    kivf_adjoint_direct(&plan);
    const std::vector<cplx> exact_coefficients(values(plan.f_hat), values(plan.f_hat) + plan.N_total);
    kivf_adjoint(&plan);
    e.adjoint = relative_error(values(plan.f_hat), exact_coefficients);
    kivf_finalize(&plan);
    return e;
}

// Bandwidth and node count per dimension: the exact sums stay below a
// second, the grids well above the window.
struct shape {
    int d, N, M;
};
const shape shapes[] = {{1, 512, 4000}, {2, 64, 4000}, {3, 16, 4000}};

std::vector<double> parse_list(const std::string &text) {
    std::vector<double> list;
    size_t begin = 0;
    while (begin <= text.size()) {
        const size_t end = std::min(text.find(',', begin), text.size());
        list.push_back(std::atof(text.substr(begin, end - begin).c_str()));
        begin = end + 1;
    }
    return list;
}

void by_cut_off(const std::vector<double> &sigmas) {
    for (double sigma : sigmas) {
        std::printf("\nsigma = %g: relative l2 error of trafo / adjoint against the exact sums; estimate = "
                    "exp(-2 pi m sqrt(1 - 1/sigma))\n",
                    sigma);
        std::printf("%3s %10s", "m", "estimate");
        for (const shape &s : shapes) std::printf("   d = %d (N = %d, M = %d)  ", s.d, s.N, s.M);
        std::printf("\n");
        for (int m = 2; m <= 10; ++m) {
            std::printf("%3d %10.1e", m, std::exp(-2 * M_PI * m * std::sqrt(1 - 1 / sigma)));
            for (const shape &s : shapes) {
                const int n = static_cast<int>(std::lround(sigma * s.N));
                const errors e = measure(s.d, s.N, n + n % 2, s.M, m, PRE_PSI_PER_DIM);
                std::printf("   %9.1e / %9.1e      ", e.trafo, e.adjoint);
            }
            std::printf("\n");
        }
    }
}

void by_strategy() {
    struct strategy {
        const char *name;
        unsigned flag;
    };
    const strategy strategies[] = {{"PRE_PSI_PER_DIM", PRE_PSI_PER_DIM},       {"PRE_PSI_TENSOR", PRE_PSI_TENSOR},
                                   {"PRE_FG_PSI_FACTORS", PRE_FG_PSI_FACTORS}, {"FG_PSI_ON_THE_FLY", FG_PSI_ON_THE_FLY},
                                   {"(formula)", 0u}};
    const shape s = shapes[1];
    std::printf("\nsigma = 2, d = %d, N = %d, M = %d: relative l2 error of trafo / adjoint\n", s.d, s.N, s.M);
    std::printf("%3s", "m");
    for (const strategy &w : strategies) std::printf(" %21s", w.name);
    std::printf("\n");
    for (int m = 2; m <= 10; ++m) {
        std::printf("%3d", m);
        for (const strategy &w : strategies) {
            const errors e = measure(s.d, s.N, 2 * s.N, s.M, m, w.flag);
            std::printf("   %8.1e / %8.1e", e.trafo, e.adjoint);
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char **argv) {
    const kivf_bench::program_help help(
        "window_accuracy", "relative l2 errors of kivf_trafo and kivf_adjoint against the exact sums, m = 2 .. 10",
        {{"--sigma S[,S...]", "oversampling factors n/N (default 2,1.5)"},
         {"--strategies", "the window strategies side by side at sigma = 2, d = 2 instead"}});
    std::vector<double> sigmas = {2.0, 1.5};
    bool strategies = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--sigma" && i + 1 < argc)
            sigmas = parse_list(argv[++i]);
        else if (argument == "--strategies")
            strategies = true;
        else
            help.answer(argument);
    }
    fftw_init_threads();
    if (strategies)
        by_strategy();
    else
        by_cut_off(sigmas);
    fftw_cleanup_threads();
    return 0;
}
