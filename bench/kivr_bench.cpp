// Speed, accuracy and memory of the rotation-group transform.
//
//   kivr_bench [--bandwidth B] [--threads 1,2,4,8] [--nodes M] [--repeats R]
//
// Without options: B = 16, 32 and 64 at M = 2^18 random rotations, each with
// 1 and all threads (OMP_NUM_THREADS, or the machine's cores; --threads
// takes a list of counts), default initialisation (kivr_init_advanced:
// cut-off 6, FFT length 8B, the default inner flags; normalised functions).
// B = 64 holds an inner grid of 512^3 complex values (2 GiB) and is run once
// per thread count, without repetitions.  After each bandwidth a thread
// table gives every operation's time and its speed-up over the first thread
// count.  Printed per case:
//   init     kivr_init_advanced: inner plan, polynomial-transform sets and
//            every family's precomputation;
//   pre      kivr_precompute: the inner nodes and their window table;
//   trafo, adjoint
//            median of R calls (R = 3, 1 for B = 64), after one warm-up call;
//   err      "trafo": relative l2 error of f against the exact sums at 30 sampled
//            rotations; "adj": that of f_hat against the exact adjoint sums at 30
//            sampled coefficients (Wigner-d functions from the recurrence
//            evaluated node by node in double);
//   memory   peak and live bytes allocated by the library during the case
//            (through the allocation hook), and the inner grid's share.
#include <algorithm>
#include <atomic>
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

#include "kivr.h"
#include "timing.hpp"

namespace {

using cplx = std::complex<double>;
using kivf_bench::clock_type;
using kivf_bench::median_time;
using kivf_bench::seconds_since;

// Library memory through the allocation hooks: a 64-byte header in front of
// each block records its size and keeps the block aligned for FFTW.
std::atomic<int64_t> live_bytes{0}, peak_bytes{0};
constexpr size_t header = 64;

void *counting_malloc(size_t n) {
    char *block = static_cast<char *>(std::aligned_alloc(header, (n + 2 * header - 1) / header * header));
    if (!block) {
        std::fprintf(stderr, "kivr_bench: out of memory\n");
        std::exit(1);
    }
    std::memcpy(block, &n, sizeof n);
    const int64_t now = live_bytes += static_cast<int64_t>(n);
    int64_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return block + header;
}

void counting_free(void *p) {
    char *block = static_cast<char *>(p) - header;
    size_t n;
    std::memcpy(&n, block, sizeof n);
    live_bytes -= static_cast<int64_t>(n);
    std::free(block);
}

// The recurrence coefficients of every order pair of bandwidth B, made once.
struct wigner_rows {
    int B;
    std::vector<double> table;
    explicit wigner_rows(int B_) : B(B_), table(static_cast<size_t>(2 * B_ + 1) * (2 * B_ + 1) * 3 * (B_ + 2)) {
        for (int k = -B; k <= B; ++k)
            for (int m = -B; m <= B; ++m) {
                double *row = pair(k, m);
                SO3_alpha_row(row, B, k, m);
                SO3_beta_row(row + (B + 2), B, k, m);
                SO3_gamma_row(row + 2 * (B + 2), B, k, m);
            }
    }
    double *pair(int k, int m) { return table.data() + ((k + B) * (2 * B + 1) + (m + B)) * 3 * (B + 2); }
    const double *pair(int k, int m) const {
        return table.data() + ((k + B) * (2 * B + 1) + (m + B)) * 3 * (B + 2);
    }

    // value[l] = the normalised function of degree l of orders (k, m) at beta,
    // l = 0 .. top, by the recurrence in double.
    void evaluate(int k, int m, double angle, int top, double *value) const {
        const double *alpha = pair(k, m), *beta = alpha + (B + 2), *gamma = beta + (B + 2);
        const double x = std::cos(angle), factor = gamma[0] * ((k + m) % 2 != 0 ? std::sin(angle) : 1.0);
        double previous = 0, current = 1;
        for (int l = 0; l <= top; ++l) {
            value[l] = factor * current * std::sqrt((2.0 * l + 1) / 2) / (2 * M_PI);
            const double next = (alpha[l + 1] * x + beta[l + 1]) * current + gamma[l + 1] * previous;
            previous = current;
            current = next;
        }
    }
};

cplx exact_sample(const kivr_plan &plan, const wigner_rows &rows, int64_t j) {
    const int B = rows.B;
    std::vector<double> value(B + 1);
    const double *rotation = plan.x + 3 * j;
    cplx sum = 0;
    int64_t index = 0;
    for (int k = -B; k <= B; ++k)
        for (int m = -B; m <= B; ++m) {
            rows.evaluate(k, m, rotation[1], B, value.data());
            cplx inner = 0;
            for (int l = std::max(std::abs(k), std::abs(m)); l <= B; ++l, ++index)
                inner += cplx(plan.f_hat[index][0], plan.f_hat[index][1]) * value[l];
            sum += inner * std::polar(1.0, -(k * rotation[2] + m * rotation[0]));
        }
    return sum;
}

cplx exact_coefficient(const kivr_plan &plan, const wigner_rows &rows, int l, int k, int m) {
    std::vector<double> value(l + 1);
    cplx sum = 0;
    for (int64_t j = 0; j < plan.M_total; ++j) {
        const double *rotation = plan.x + 3 * j;
        rows.evaluate(k, m, rotation[1], l, value.data());
        sum += cplx(plan.f[j][0], plan.f[j][1]) * value[l] * std::polar(1.0, k * rotation[2] + m * rotation[0]);
    }
    return sum;
}

double relative_error(const std::vector<cplx> &exact, const std::vector<cplx> &approx) {
    double num = 0, den = 0;
    for (size_t i = 0; i < exact.size(); ++i) num += std::norm(exact[i] - approx[i]), den += std::norm(exact[i]);
    return std::sqrt(num / den);
}

// Position of f_hat^l_{k,m}: runs of degrees in the order k, then m.
int64_t coefficient_index(int B, int l, int k, int m) {
    int64_t index = 0;
    for (int k2 = -B; k2 <= B; ++k2)
        for (int m2 = -B; m2 <= B; ++m2) {
            const int lowest = std::max(std::abs(k2), std::abs(m2));
            if (k2 == k && m2 == m) return index + (l - lowest);
            index += B + 1 - lowest;
        }
    return -1;
}

void run_case(int B, int M, int threads, int repeats, kivf_bench::thread_scaling &table, size_t column) {
    omp_set_num_threads(threads);
    live_bytes = 0;
    peak_bytes = 0;
    kivr_plan plan;
    std::memset(&plan, 0, sizeof plan);
    auto start = clock_type::now();
    kivr_init_advanced(&plan, B, M, KIVR_ALLOC_X | KIVR_ALLOC_F_HAT | KIVR_ALLOC_F | KIVR_NORMALISE);
    const double init_time = seconds_since(start);

    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI), value(-1.0, 1.0);
    for (int64_t i = 0; i < 3 * static_cast<int64_t>(M); ++i) plan.x[i] = angle(rng);
    const int64_t coefficients = (B + 1) * (4 * int64_t{B + 1} * (B + 1) - 1) / 3;
    for (int64_t i = 0; i < coefficients; ++i) plan.f_hat[i][0] = value(rng), plan.f_hat[i][1] = value(rng);

    start = clock_type::now();
    kivr_precompute(&plan);
    const double precompute_time = seconds_since(start);

    const double trafo_time = median_time([&] { kivr_trafo(&plan); }, repeats);
    const int samples = 30;
    std::vector<int64_t> nodes(samples);
    std::uniform_int_distribution<int64_t> pick_node(0, M - 1);
    for (auto &j : nodes) j = pick_node(rng);
    std::vector<cplx> fast(samples), exact(samples);
    const wigner_rows rows(B);
    for (int i = 0; i < samples; ++i) fast[i] = cplx(plan.f[nodes[i]][0], plan.f[nodes[i]][1]);
    omp_set_num_threads(omp_get_num_procs());
#pragma omp parallel for schedule(dynamic)
    for (int i = 0; i < samples; ++i) exact[i] = exact_sample(plan, rows, nodes[i]);
    const double trafo_error = relative_error(exact, fast);

    // The adjoint of the transform's own samples.
    omp_set_num_threads(threads);
    const double adjoint_time = median_time([&] { kivr_adjoint(&plan); }, repeats);
    struct degree_orders {
        int l, k, m;
    };
    std::vector<degree_orders> picked(samples);
    std::uniform_int_distribution<int> pick_order(-B, B);
    for (auto &p : picked) {
        p.k = pick_order(rng);
        p.m = pick_order(rng);
        p.l = std::uniform_int_distribution<int>(std::max(std::abs(p.k), std::abs(p.m)), B)(rng);
    }
    for (int i = 0; i < samples; ++i) {
        const int64_t index = coefficient_index(B, picked[i].l, picked[i].k, picked[i].m);
        fast[i] = cplx(plan.f_hat[index][0], plan.f_hat[index][1]);
    }
    omp_set_num_threads(omp_get_num_procs());
#pragma omp parallel for schedule(dynamic)
    for (int i = 0; i < samples; ++i) exact[i] = exact_coefficient(plan, rows, picked[i].l, picked[i].k, picked[i].m);
    const double adjoint_error = relative_error(exact, fast);

    const double grid_bytes = 16.0 * std::pow(8.0 * B, 3);
    const int64_t live = live_bytes.load();
    kivr_finalize(&plan);
    std::printf("B=%-3d M=%d m=6 T=%d | init %8.3f  pre %7.3f  trafo %8.3f  adjoint %8.3f s | err trafo %.1e adj %.1e | "
                "peak %7.0f MB  live %7.0f MB  grid %6.0f MB\n",
                B, M, threads, init_time, precompute_time, trafo_time, adjoint_time, trafo_error, adjoint_error,
                peak_bytes.load() / 1e6, live / 1e6, grid_bytes / 1e6);
    std::fflush(stdout);
    table.record(column, {{"init", init_time}, {"precompute", precompute_time}, {"trafo", trafo_time},
                          {"adjoint", adjoint_time}});
}

} // namespace

int main(int argc, char **argv) {
    int only_B = 0, M = 1 << 18, repeats = -1;
    std::vector<int> thread_counts;
    const kivf_bench::program_help help(
        "kivr_bench", "times, errors and memory of the rotation-group transform at M random rotations",
        {{"--bandwidth B", "only this bandwidth (default 16, 32 and 64)"},
         {"--threads 1,2,4,8", "thread counts to run (default: 1 and all threads)"},
         {"--nodes M", "random rotations (default 2^18)"},
         {"--repeats R", "timed calls of trafo and adjoint, the median kept (default 3; 1 for B = 64)"}});
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--bandwidth" && i + 1 < argc) {
            only_B = std::atoi(argv[++i]);
        } else if (a == "--threads" && i + 1 < argc) {
            thread_counts = kivf_bench::thread_list_argument(argv[++i]);
        } else if (a == "--nodes" && i + 1 < argc) {
            M = std::atoi(argv[++i]);
        } else if (a == "--repeats" && i + 1 < argc) {
            repeats = std::atoi(argv[++i]);
        } else {
            help.answer(a);
        }
    }
    fftw_init_threads();
    kivf_malloc_hook = counting_malloc;
    kivf_free_hook = counting_free;
    if (thread_counts.empty()) thread_counts = kivf_bench::default_thread_counts();
    std::printf("kivr: bandwidth B, M random rotations, cut-off m = 6, FFT length 8B; seconds; %d cores;\n"
                "err trafo, err adj: relative l2 errors against the exact sums at 30 random rotations (trafo) and "
                "30 random coefficients (adjoint)\n",
                omp_get_num_procs());
    const std::vector<int> bandwidths = only_B ? std::vector<int>{only_B} : std::vector<int>{16, 32, 64};
    for (int B : bandwidths) {
        kivf_bench::thread_scaling table(thread_counts);
        for (size_t column = 0; column < thread_counts.size(); ++column)
            run_case(B, M, thread_counts[column], repeats > 0 ? repeats : (B >= 64 ? 1 : 3), table, column);
        table.print(("B=" + std::to_string(B) + " M=" + std::to_string(M) + " m=6").c_str());
    }
    kivf_malloc_hook = nullptr;
    kivf_free_hook = nullptr;
    fftw_cleanup_threads();
    return 0;
}
