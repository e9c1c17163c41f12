// Speed of the window rows: nanoseconds per window value for the scalar
// formula and for the row evaluators (one row per call, and batched), and for
// a 2-d plan of 2^20 nodes the time of the per-dimension precomputation (with
// its node sort), of one transform from that table and of one transform that
// evaluates the rows from the formula.
//
//   window_bench [--repeats R] [--rows-only | --precompute-only]
//
// Run it with OMP_NUM_THREADS=1 for single-core figures.  Every time is the
// median of R runs (default 9) after one warm-up, since other processes may
// share the machine.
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

#include "core/node_order.hpp"
#include "core/window.hpp"
#include "core/window_row.hpp"
#include "kivf.h"
#include "timing.hpp"

namespace {

using kivf_bench::clock_type;
using kivf_bench::median_time;
using kivf_bench::seconds_since;

// Keeps the compiler from dropping the rows it is timed on.
volatile double sink;

void time_rows(int64_t m, int repeats) {
    using namespace kivf::detail;
    const int64_t width = window_width(m), rows = 1 << 16;
    const double shape = pi * (2.0 - 1.0 / 2.0);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    std::vector<double> s(rows), shapes(rows, shape), out(rows * width);
    for (auto &v : s) v = static_cast<double>(m) + fraction(rng);
    const double values = static_cast<double>(rows * width);

    // The formula as the window steps evaluated it, point by point.
    const double m2 = static_cast<double>(m) * static_cast<double>(m);
    const double scalar = median_time(
        [&] {
            for (int64_t i = 0; i < rows; ++i)
                for (int64_t l = 0; l < width; ++l) {
                    const double y = s[i] - static_cast<double>(l);
                    out[i * width + l] = kaiser_bessel_r2(m2 - y * y, shape);
                }
            sink = out[rows / 2];
        },
        repeats);
    const double single = median_time(
        [&] {
            for (int64_t i = 0; i < rows; ++i) kaiser_bessel_row(shape, m, s[i], out.data() + i * width);
            sink = out[rows / 2];
        },
        repeats);
    const double batched = median_time(
        [&] {
            kaiser_bessel_rows(m, rows, shapes.data(), s.data(), out.data());
            sink = out[rows / 2];
        },
        repeats);
    std::printf("m = %2lld  ns/value: scalar formula %6.2f   row %6.2f   rows %6.2f\n", static_cast<long long>(m),
                1e9 * scalar / values, 1e9 * single / values, 1e9 * batched / values);
}

// The 2-d plan of the performance target: N = 1024 x 1024, n = 2048 x 2048,
// m = 6, M = 2^20 sorted nodes, per-dimension rows.
void time_precompute(int repeats) {
    const int d = 2, M = 1 << 20, m = 6;
    const int N[2] = {1024, 1024}, n[2] = {2048, 2048};
    const unsigned flags = PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F | ALLOC_F_HAT | CREATE_FFT_PLANS | SORT_NODE_INDICES |
                           ADJOINT_OMP_BLOCKWISE | PRE_PHI_HUT_INV;
    kivf_plan plan;
    std::memset(&plan, 0, sizeof plan);
    kivf_init_guru(&plan, d, N, M, n, m, flags, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> node(-0.5, 0.5), value(-1.0, 1.0);
    for (int64_t i = 0; i < plan.d * plan.M_total; ++i) plan.x[i] = node(rng);
    for (int64_t k = 0; k < plan.N_total; ++k) plan.f_hat[k][0] = value(rng), plan.f_hat[k][1] = value(rng);

    const double sort = median_time([&] { kivf::detail::order_nodes(&plan); }, repeats);
    const double precompute = median_time([&] { kivf_precompute_psi(&plan); }, repeats);
    const int transform_repeats = std::max(3, repeats / 3);
    const double trafo = median_time([&] { kivf_trafo(&plan); }, transform_repeats);
    // The same transform evaluating every row from the formula instead of the
    // table (the node sort is part of each call there).
    plan.flags &= ~PRE_PSI_PER_DIM;
    const double formula_trafo = median_time([&] { kivf_trafo(&plan); }, transform_repeats);
    plan.flags |= PRE_PSI_PER_DIM;
    const double values = static_cast<double>(plan.M_total) * d * kivf::detail::window_width(m);
    std::printf("2-d, N = 1024x1024, n = 2048x2048, M = 2^20, m = 6, %d thread(s):\n", omp_get_max_threads());
    std::printf("  kivf_precompute_psi %8.2f ms  (node sort %.2f ms = %.0f%%; rest %.2f ns/value)\n", 1e3 * precompute,
                1e3 * sort, 100.0 * sort / precompute, 1e9 * (precompute - sort) / values);
    std::printf("  kivf_trafo          %8.2f ms  (precompute / trafo = %.2f)\n", 1e3 * trafo, precompute / trafo);
    std::printf("  kivf_trafo, rows from the formula %8.2f ms\n", 1e3 * formula_trafo);
    kivf_finalize(&plan);
}

} // namespace

int main(int argc, char **argv) {
    const kivf_bench::program_help help(
        "window_bench", "speed of the window rows, and of the window precomputation and transforms of a 2-d plan",
        {{"--repeats R", "runs per figure, the median kept (default 9)"},
         {"--rows-only", "only the window rows"},
         {"--precompute-only", "only the 2-d plan (N = 1024x1024, n = 2048x2048, M = 2^20, m = 6)"}});
    int repeats = 9;
    bool rows = true, precompute = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--repeats" && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
        else if (a == "--rows-only") precompute = false;
        else if (a == "--precompute-only") rows = false;
        else
            help.answer(a);
    }
    fftw_init_threads();
    if (rows)
        for (int64_t m : {3, 6, 8}) time_rows(m, repeats);
    if (precompute) time_precompute(repeats);
    return 0;
}
