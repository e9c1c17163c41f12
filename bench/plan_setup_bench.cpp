// What small plans cost to make and to run: init and finalize of default
// kivf and kivn plans of few coefficients and nodes, the window
// precomputation of such a plan (for a window shape in use, and for one no
// plan has used before, whose precomputation makes the shared fit of the
// window), and its fast transform and adjoint.
//
//   plan_setup_bench [--threads 1,2,4,8] [--repeats R] [--dimension D] [--bandwidth N]
//
// Cases: d = 1, 2, 3 with N = 4, 16, 64 per dimension and 64 nodes (kivn: 64
// frequency and 64 space nodes); --dimension and --bandwidth keep the cases
// of one dimension or bandwidth.  Each time is per plan or call: the median
// over R batches (default 5) of 100 plans or calls, after an untimed batch.
// --threads takes a list of thread counts (default: 1 and all threads,
// OMP_NUM_THREADS or the machine's cores); each count gets its own table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fftw3.h>
#include <omp.h>

#include "kivf.h"
#include "timing.hpp"

namespace {

using kivf_bench::clock_type;
using kivf_bench::seconds_since;

constexpr int batch = 100, nodes = 64;

// Median over `repeats` batches of the per-plan time of `timed`, each batch
// prepared by `before` and cleaned up by `after` (untimed); one untimed batch
// first.
template <class Before, class Timed, class After>
double per_plan(int repeats, Before before, Timed timed, After after) {
    std::vector<double> times;
    for (int r = -1; r < repeats; ++r) {
        before();
        const auto start = clock_type::now();
        for (int i = 0; i < batch; ++i) timed(i);
        const double t = seconds_since(start) / batch;
        after();
        if (r >= 0) times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Values in [-0.5, 0.5): nodes, or the parts of coefficients and samples.
void fill_nodes(double *x, int64_t count, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> node(-0.5, 0.5);
    for (int64_t i = 0; i < count; ++i) x[i] = node(rng);
}

struct row {
    std::string name;
    double kivf_init, kivf_finalize, kivf_precompute, kivf_trafo, kivf_adjoint;
    double kivn_init, kivn_finalize, kivn_precompute, kivn_trafo, kivn_adjoint;
};

// The time of one call of `operation` on a precomputed plan.
template <class Operation>
double per_call(int repeats, Operation operation) {
    auto nothing = [] {};
    return per_plan(repeats, nothing, [&](int) { operation(); }, nothing);
}

row run_case(int d, int N, int repeats) {
    const std::vector<int> sizes(d, N);
    std::vector<kivf_plan> core(batch);
    std::vector<kivn_plan> frequencies(batch);
    std::mt19937_64 rng(7);
    row r;
    r.name = std::to_string(d) + "d N=" + std::to_string(N);
    auto nothing = [] {};
    auto clear_core = [&] { std::memset(core.data(), 0, sizeof(kivf_plan) * batch); };
    auto clear_frequencies = [&] { std::memset(frequencies.data(), 0, sizeof(kivn_plan) * batch); };
    auto make_core = [&] {
        clear_core();
        for (auto &p : core) kivf_init(&p, d, sizes.data(), nodes);
    };
    auto make_frequencies = [&] {
        clear_frequencies();
        for (auto &p : frequencies) kivn_init(&p, d, nodes, nodes, sizes.data());
    };
    auto finalize_core = [&] {
        for (auto &p : core) kivf_finalize(&p);
    };
    auto finalize_frequencies = [&] {
        for (auto &p : frequencies) kivn_finalize(&p);
    };

    r.kivf_init = per_plan(repeats, clear_core, [&](int i) { kivf_init(&core[i], d, sizes.data(), nodes); },
                           finalize_core);
    r.kivf_finalize = per_plan(repeats, make_core, [&](int i) { kivf_finalize(&core[i]); }, nothing);
    r.kivn_init = per_plan(
        repeats, clear_frequencies, [&](int i) { kivn_init(&frequencies[i], d, nodes, nodes, sizes.data()); },
        finalize_frequencies);
    r.kivn_finalize = per_plan(repeats, make_frequencies, [&](int i) { kivn_finalize(&frequencies[i]); }, nothing);

    // The precomputation of plans whose shape is in use (one plan holds it).
    kivf_plan holder;
    std::memset(&holder, 0, sizeof holder);
    kivf_init(&holder, d, sizes.data(), nodes);
    fill_nodes(holder.x, d * nodes, rng);
    kivf_precompute_one_psi(&holder);
    fill_nodes(&holder.f_hat[0][0], 2 * holder.N_total, rng);
    fill_nodes(&holder.f[0][0], 2 * nodes, rng);
    r.kivf_trafo = per_call(repeats, [&] { kivf_trafo(&holder); });
    r.kivf_adjoint = per_call(repeats, [&] { kivf_adjoint(&holder); });
    auto make_core_with_nodes = [&] {
        make_core();
        for (auto &p : core) fill_nodes(p.x, d * nodes, rng);
    };
    r.kivf_precompute =
        per_plan(repeats, make_core_with_nodes, [&](int i) { kivf_precompute_one_psi(&core[i]); }, finalize_core);
    kivn_plan frequency_holder;
    std::memset(&frequency_holder, 0, sizeof frequency_holder);
    kivn_init(&frequency_holder, d, nodes, nodes, sizes.data());
    fill_nodes(frequency_holder.x, d * nodes, rng);
    fill_nodes(frequency_holder.v, d * nodes, rng);
    kivn_precompute_one_psi(&frequency_holder);
    fill_nodes(&frequency_holder.f_hat[0][0], 2 * nodes, rng);
    fill_nodes(&frequency_holder.f[0][0], 2 * nodes, rng);
    r.kivn_trafo = per_call(repeats, [&] { kivn_trafo(&frequency_holder); });
    r.kivn_adjoint = per_call(repeats, [&] { kivn_adjoint(&frequency_holder); });
    auto make_frequencies_with_nodes = [&] {
        make_frequencies();
        for (auto &p : frequencies) {
            fill_nodes(p.x, d * nodes, rng);
            fill_nodes(p.v, d * nodes, rng);
        }
    };
    r.kivn_precompute = per_plan(repeats, make_frequencies_with_nodes,
                                 [&](int i) { kivn_precompute_one_psi(&frequencies[i]); }, finalize_frequencies);
    kivn_finalize(&frequency_holder);
    kivf_finalize(&holder);
    return r;
}

// The first precomputation of plans of shapes no plan has used: each plan of
// the batch has a bandwidth of its own on a grid of 2048, so its fit is made.
double new_shape_precompute(int repeats, int &next_bandwidth) {
    std::vector<kivf_plan> plans(batch);
    std::mt19937_64 rng(11);
    const int n = 2048;
    return per_plan(
        repeats,
        [&] {
            std::memset(plans.data(), 0, sizeof(kivf_plan) * batch);
            for (auto &p : plans) {
                const int N = next_bandwidth;
                next_bandwidth -= 2;
                kivf_init_guru(&p, 1, &N, nodes, &n, 8, PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT |
                               ALLOC_F | OUT_OF_PLACE_FFT | CREATE_FFT_PLANS, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
                fill_nodes(p.x, nodes, rng);
            }
        },
        [&](int i) { kivf_precompute_one_psi(&plans[i]); },
        [&] {
            for (auto &p : plans) kivf_finalize(&p);
        });
}

} // namespace

int main(int argc, char **argv) {
    std::vector<int> thread_counts;
    int repeats = 5, only_dimension = 0, only_bandwidth = 0;
    const char *usage = "usage: %s [--threads 1,2,4,8] [--repeats R] [--dimension D] [--bandwidth N]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) {
            thread_counts = kivf_bench::thread_list_argument(argv[++i]);
        } else if (a == "--repeats" && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--dimension" && i + 1 < argc) {
            only_dimension = std::atoi(argv[++i]);
        } else if (a == "--bandwidth" && i + 1 < argc) {
            only_bandwidth = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, usage, argv[0]);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    fftw_init_threads();
    if (thread_counts.empty()) thread_counts = kivf_bench::default_thread_counts();
    std::printf("default kivf_init and kivn_init plans of %d nodes, milliseconds per plan, %d cores\n", nodes,
                omp_get_num_procs());
    int next_bandwidth = 2000; // shapes of their own, 2000 / 2048 downwards
    for (int threads : thread_counts) {
        omp_set_num_threads(threads);
        std::printf("\n%d thread%s     kivf: init  finalize precompute    trafo  adjoint | kivn: init  finalize "
                    "precompute    trafo  adjoint\n",
                    threads, threads == 1 ? " " : "s");
        for (int d = 1; d <= 3; ++d)
            for (int N : {4, 16, 64}) {
                if ((only_dimension && d != only_dimension) || (only_bandwidth && N != only_bandwidth)) continue;
                const row r = run_case(d, N, repeats);
                std::printf("%-12s %16.4f %9.4f %10.4f %8.4f %8.4f | %11.4f %9.4f %10.4f %8.4f %8.4f\n",
                            r.name.c_str(), 1e3 * r.kivf_init, 1e3 * r.kivf_finalize, 1e3 * r.kivf_precompute,
                            1e3 * r.kivf_trafo, 1e3 * r.kivf_adjoint, 1e3 * r.kivn_init, 1e3 * r.kivn_finalize,
                            1e3 * r.kivn_precompute, 1e3 * r.kivn_trafo, 1e3 * r.kivn_adjoint);
            }
        if (!only_dimension && !only_bandwidth)
            std::printf("1d, a shape no plan has used: the first precomputation %.4f ms (makes the window's fit)\n",
                        1e3 * new_shape_precompute(repeats, next_bandwidth));
        std::fflush(stdout);
    }
    fftw_cleanup_threads();
    return 0;
}
