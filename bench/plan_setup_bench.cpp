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
//
// Then the one-shot use of a large plan (--one-shot: only that table, which
// --dimension and --bandwidth leave out, so that either with --one-shot is
// refused): init, precomputation, one transform and finalize of a fresh
// default plan, the caller's filling of nodes and inputs between init and
// precomputation left untimed.  Cases at the sizes of kivn_bench and
// transform_bench, m = 8: kivn 1-d with N = 2^20 and N_total = M_total =
// 2^20, kivn 2-d with N = 1024 x 1024 and N_total = M_total = 2^20, kivf 2-d
// with N = 512 x 512 and M = 2^19, kivf 3-d with N = 64 x 64 x 64 and
// M = 2^18; each with the trafo and with the adjoint as its one transform.  Each time is the median over R
// fresh plans (default 5) after an untimed one, which pays the process's
// first use of FFTW and of the window's fits; the table gives it at every
// thread count with the speed-up over the first count, and one table per
// case splits it into its steps.
//
// --hooks gives only the table of calls under a caller's allocation hooks:
// the trafo and the adjoint of plans whose calls evaluate the window from
// its fits (1-d FG_PSI_ON_THE_FLY and 2-d without a window table, M = 2^16;
// the 1-d cosine and sine default plans, whose adjoint spreads by runs on 3
// threads and more), each beside the same plan without hooks, with the hook
// calls each call makes.  Each time is the median of 4R+1 calls.
#include <algorithm>
#include <atomic>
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

// ---------------------------------------------------------------------------
// One-shot use of a large plan.

struct one_shot_case {
    const char *name; // "kivn 1d", ...
    bool frequencies; // kivn, else kivf
    std::vector<int> N;
    int nodes; // kivn: N_total = M_total; kivf: M
};

// The seconds of the steps of one one-shot sequence.
struct one_shot_steps {
    double init, precompute, transform, finalize;
    double total() const { return init + precompute + transform + finalize; }
};

std::string one_shot_label(const one_shot_case &c) {
    std::string sizes;
    for (size_t t = 0; t < c.N.size(); ++t) sizes += (t ? "x" : "") + std::to_string(c.N[t]);
    return std::string(c.name) + " N=" + sizes + (c.frequencies ? " N_total=M_total=" : " M=") +
           std::to_string(c.nodes) + " m=8";
}

// Values in [-0.5, 0.5) for the nodes and the inputs of a case, made once, so
// that the untimed filling of every fresh plan is a copy.
std::vector<double> one_shot_values(const one_shot_case &c) {
    std::vector<double> values(4 * static_cast<size_t>(c.nodes) * c.N.size() + 4 * static_cast<size_t>(c.nodes));
    std::mt19937_64 rng(2026);
    fill_nodes(values.data(), static_cast<int64_t>(values.size()), rng);
    return values;
}

void copy_values(double *target, int64_t count, const std::vector<double> &values) {
    std::memcpy(target, values.data(), sizeof(double) * static_cast<size_t>(count));
}

// What the one-shot sequence does with a plan of each kind: its default
// init, and the nodes and inputs it fills in (frequency nodes too for kivn).
struct frequency_plan_steps {
    using plan_type = kivn_plan;
    static void init(kivn_plan *plan, int d, const one_shot_case &c) {
        kivn_init(plan, d, c.nodes, c.nodes, c.N.data());
    }
    static void fill(kivn_plan *plan, const std::vector<double> &values) {
        copy_values(plan->x, int64_t{plan->d} * plan->M_total, values);
        copy_values(plan->v, int64_t{plan->d} * plan->N_total, values);
        copy_values(&plan->f_hat[0][0], int64_t{2} * plan->N_total, values);
        copy_values(&plan->f[0][0], int64_t{2} * plan->M_total, values);
    }
    static constexpr auto precompute = kivn_precompute_one_psi;
    static constexpr auto trafo = kivn_trafo, adjoint = kivn_adjoint;
    static constexpr auto finalize = kivn_finalize;
};

struct core_plan_steps {
    using plan_type = kivf_plan;
    static void init(kivf_plan *plan, int d, const one_shot_case &c) { kivf_init(plan, d, c.N.data(), c.nodes); }
    static void fill(kivf_plan *plan, const std::vector<double> &values) {
        copy_values(plan->x, plan->d * plan->M_total, values);
        copy_values(&plan->f_hat[0][0], 2 * plan->N_total, values);
        copy_values(&plan->f[0][0], 2 * plan->M_total, values);
    }
    static constexpr auto precompute = kivf_precompute_one_psi;
    static constexpr auto trafo = kivf_trafo, adjoint = kivf_adjoint;
    static constexpr auto finalize = kivf_finalize;
};

template <class Steps>
one_shot_steps timed_one_shot(const one_shot_case &c, bool adjoint, const std::vector<double> &values) {
    typename Steps::plan_type plan;
    std::memset(&plan, 0, sizeof plan);
    one_shot_steps s;
    auto start = clock_type::now();
    Steps::init(&plan, static_cast<int>(c.N.size()), c);
    s.init = seconds_since(start);
    Steps::fill(&plan, values);
    start = clock_type::now();
    Steps::precompute(&plan);
    s.precompute = seconds_since(start);
    start = clock_type::now();
    (adjoint ? Steps::adjoint : Steps::trafo)(&plan);
    s.transform = seconds_since(start);
    start = clock_type::now();
    Steps::finalize(&plan);
    s.finalize = seconds_since(start);
    return s;
}

one_shot_steps one_shot(const one_shot_case &c, bool adjoint, const std::vector<double> &values) {
    return c.frequencies ? timed_one_shot<frequency_plan_steps>(c, adjoint, values)
                         : timed_one_shot<core_plan_steps>(c, adjoint, values);
}

double median_of(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void one_shot_tables(const std::vector<int> &thread_counts, int repeats) {
    const std::vector<one_shot_case> cases = {
        {"kivn 1d", true, {1 << 20}, 1 << 20},
        {"kivn 2d", true, {1024, 1024}, 1 << 20},
        {"kivf 2d", false, {512, 512}, 1 << 19},
        {"kivf 3d", false, {64, 64, 64}, 1 << 18},
    };
    kivf_bench::thread_scaling totals(thread_counts);
    std::vector<kivf_bench::thread_scaling> steps(cases.size(), kivf_bench::thread_scaling(thread_counts));
    for (size_t k = 0; k < cases.size(); ++k) {
        const one_shot_case &c = cases[k];
        const std::vector<double> values = one_shot_values(c);
        for (size_t column = 0; column < thread_counts.size(); ++column) {
            omp_set_num_threads(thread_counts[column]);
            std::vector<double> init, precompute, finalize;
            for (bool adjoint : {false, true}) {
                std::vector<double> total, transform;
                for (int r = -1; r < repeats; ++r) {
                    const one_shot_steps s = one_shot(c, adjoint, values);
                    if (r < 0) continue;
                    total.push_back(s.total());
                    transform.push_back(s.transform);
                    init.push_back(s.init);
                    precompute.push_back(s.precompute);
                    finalize.push_back(s.finalize);
                }
                const char *kind = adjoint ? "adjoint" : "trafo";
                totals.record(std::string(c.name) + " " + kind, column, median_of(total));
                steps[k].record(std::string("first ") + kind, column, median_of(transform));
            }
            steps[k].record("init", column, median_of(init));
            steps[k].record("precompute", column, median_of(precompute));
            steps[k].record("finalize", column, median_of(finalize));
        }
    }
    std::printf("\none-shot use of a fresh default plan (m = 8): init + precompute + first transform + finalize, "
                "median of %d plans\n",
                repeats);
    for (const one_shot_case &c : cases) std::printf("  %s\n", one_shot_label(c).c_str());
    totals.print("one-shot sequence with the trafo or the adjoint as its transform");
    for (size_t k = 0; k < cases.size(); ++k)
        steps[k].print(("steps of the one-shot sequence, " + one_shot_label(cases[k]) +
                        " (init, precompute, finalize: median over trafo and adjoint runs)")
                           .c_str());
}

// ---------------------------------------------------------------------------
// Calls under a caller's allocation hooks.

// Hooks over fftw_malloc that count their calls, as a caller's accounting
// allocator would.
std::atomic<int64_t> hooked_allocations{0}, hooked_live_blocks{0};

void *counting_malloc(size_t n) {
    ++hooked_allocations;
    ++hooked_live_blocks;
    return fftw_malloc(n > 0 ? n : 1);
}

void counting_free(void *p) {
    --hooked_live_blocks;
    fftw_free(p);
}

struct counting_hooks_installed {
    counting_hooks_installed() {
        kivf_malloc_hook = counting_malloc;
        kivf_free_hook = counting_free;
    }
    ~counting_hooks_installed() {
        kivf_malloc_hook = nullptr;
        kivf_free_hook = nullptr;
    }
};

// What the table does with a plan of each kind: its init, filled with nodes
// in the kind's domain and with inputs, and precomputed; its two calls; its
// finalize.
template <class Plan>
struct hooked_plan_calls {
    void (*init)(Plan *plan);
    double node_low; // nodes in [node_low, 0.5)
    void (*precompute)(Plan *plan);
    void (*trafo)(Plan *plan);
    void (*adjoint)(Plan *plan);
    void (*finalize)(Plan *plan);
};

template <class Plan>
void fill_plan(Plan *plan, double node_low) {
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> node(node_low, 0.5);
    for (int64_t i = 0; i < plan->d * plan->M_total; ++i) plan->x[i] = node(rng);
    const int64_t parts = sizeof(*plan->f) / sizeof(double);
    fill_nodes(reinterpret_cast<double *>(plan->f_hat), parts * plan->N_total, rng);
    fill_nodes(reinterpret_cast<double *>(plan->f), parts * plan->M_total, rng);
}

struct hooked_times {
    double plain, hooked;   // seconds per call
    double allocations;     // hook calls per hooked call
};

// The trafo's and the adjoint's times of a plan made, used and finalized
// without hooks beside those of the same plan made, used and finalized
// under the counting hooks: medians of `calls` calls each, the two plans'
// calls taken in turn (so that other work on the machine falls on both
// alike), after one untimed call of each.  Ends the program where a block of
// the hooks is still live once the hooked plan is finalized.
template <class Plan>
std::pair<hooked_times, hooked_times> time_under_hooks(const hooked_plan_calls<Plan> &c, int calls) {
    Plan plain, hooked;
    std::memset(&plain, 0, sizeof plain);
    std::memset(&hooked, 0, sizeof hooked);
    auto make = [&](Plan *plan) {
        c.init(plan);
        fill_plan(plan, c.node_low);
        c.precompute(plan);
    };
    make(&plain);
    {
        const counting_hooks_installed hooks;
        make(&hooked);
    }
    auto time_operation = [&](void (*operation)(Plan *)) {
        std::vector<double> plain_times, hooked_times_;
        int64_t allocations = 0;
        for (int i = -1; i < calls; ++i) {
            auto start = clock_type::now();
            operation(&plain);
            const double plain_seconds = seconds_since(start);
            const counting_hooks_installed hooks;
            const int64_t before = hooked_allocations;
            start = clock_type::now();
            operation(&hooked);
            const double hooked_seconds = seconds_since(start);
            if (i < 0) continue;
            allocations += hooked_allocations - before;
            plain_times.push_back(plain_seconds);
            hooked_times_.push_back(hooked_seconds);
        }
        return hooked_times{median_of(plain_times), median_of(hooked_times_),
                            static_cast<double>(allocations) / calls};
    };
    const hooked_times trafo = time_operation(c.trafo), adjoint = time_operation(c.adjoint);
    c.finalize(&plain);
    {
        const counting_hooks_installed hooks;
        c.finalize(&hooked);
    }
    if (hooked_live_blocks != 0) {
        std::fprintf(stderr, "plan_setup_bench: %lld blocks of the hooks still live after finalize\n",
                     static_cast<long long>(hooked_live_blocks.load()));
        std::exit(1);
    }
    return {trafo, adjoint};
}

constexpr unsigned fast_fftw_flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;

void init_core_on_the_fly(kivf_plan *plan) {
    const int N = 1 << 12, n = 1 << 13;
    kivf_init_guru(plan, 1, &N, 1 << 16, &n, 8,
                   FG_PSI_ON_THE_FLY | PRE_PHI_HUT_INV | ALLOC_X | ALLOC_F_HAT | ALLOC_F | OUT_OF_PLACE_FFT |
                       CREATE_FFT_PLANS,
                   fast_fftw_flags);
}

void init_core_without_table(kivf_plan *plan) {
    const int N[2] = {256, 256}, n[2] = {512, 512};
    kivf_init_guru(plan, 2, N, 1 << 16, n, 8,
                   PRE_PHI_HUT_INV | ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS | SORT_NODE_INDICES,
                   fast_fftw_flags);
}

void init_cosine(kivc_plan *plan) { kivc_init_1d(plan, 1 << 14, 1 << 16); }
void init_sine(kivs_plan *plan) { kivs_init_1d(plan, 1 << 14, 1 << 16); }

void hooks_table(const std::vector<int> &thread_counts, int repeats) {
    const int calls = 4 * repeats + 1;
    std::printf("\ncalls without hooks and under counting hooks over fftw_malloc (each plan made, used and "
                "finalized under its own), milliseconds per call, median of %d calls, %d cores\n"
                "  kivf 1d fly: kivf_init_guru N=2^12 M=2^16 n=2^13 m=8 FG_PSI_ON_THE_FLY\n"
                "  kivf 2d bare: kivf_init_guru N=256x256 M=2^16 n=512x512 m=8, no window table\n"
                "  kivc 1d, kivs 1d: kivc_init_1d and kivs_init_1d, N=2^14 M=2^16\n",
                calls, omp_get_num_procs());
    for (int threads : thread_counts) {
        omp_set_num_threads(threads);
        std::printf("\n%d thread%s  operation       without     hooks  ratio  hook allocations per call\n", threads,
                    threads == 1 ? " " : "s");
        auto print = [](const char *name, const char *operation, const hooked_times &t) {
            std::printf("%-13s %-10s %9.4f %9.4f %6.3f %8.1f\n", name, operation, 1e3 * t.plain, 1e3 * t.hooked,
                        t.hooked / t.plain, t.allocations);
        };
        auto row = [&](const char *name, const auto &times) {
            print(name, "trafo", times.first);
            print(name, "adjoint", times.second);
        };
        row("kivf 1d fly", time_under_hooks<kivf_plan>({init_core_on_the_fly, -0.5, kivf_precompute_one_psi,
                                                         kivf_trafo, kivf_adjoint, kivf_finalize},
                                                        calls));
        row("kivf 2d bare", time_under_hooks<kivf_plan>({init_core_without_table, -0.5, kivf_precompute_one_psi,
                                                          kivf_trafo, kivf_adjoint, kivf_finalize},
                                                         calls));
        row("kivc 1d", time_under_hooks<kivc_plan>(
                           {init_cosine, 0.0, kivc_precompute_one_psi, kivc_trafo, kivc_adjoint, kivc_finalize}, calls));
        row("kivs 1d", time_under_hooks<kivs_plan>(
                           {init_sine, 0.0, kivs_precompute_one_psi, kivs_trafo, kivs_adjoint, kivs_finalize}, calls));
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv) {
    std::vector<int> thread_counts;
    int repeats = 5, only_dimension = 0, only_bandwidth = 0;
    bool only_one_shot = false, only_hooks = false;
    const kivf_bench::program_help help(
        "plan_setup_bench", "what init, finalize, precomputation and transforms of small default plans cost, and the one-shot use of "
        "large ones",
        {{"--threads 1,2,4,8", "thread counts, a table each (default: 1 and all threads)"},
         {"--repeats R", "batches of 100 plans or calls (one-shot: fresh plans), the median kept (default 5)"},
         {"--dimension D", "only the cases of this dimension (default 1, 2 and 3)"},
         {"--bandwidth N", "only the cases of this bandwidth per dimension (default 4, 16 and 64)"},
         {"--one-shot", "only the one-shot table of large plans (not with --dimension or --bandwidth)"},
         {"--hooks", "only the table of calls under counting allocation hooks beside the same without"}});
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
        } else if (a == "--one-shot") {
            only_one_shot = true;
        } else if (a == "--hooks") {
            only_hooks = true;
        } else {
            help.answer(a);
        }
    }
    if (only_one_shot && (only_dimension || only_bandwidth)) {
        // Those select cases of the small plans, which --one-shot leaves out:
        // together they would print nothing.
        std::fprintf(stderr, "plan_setup_bench: --one-shot does not combine with --dimension or --bandwidth, which "
                             "select the small plans' cases\n");
        return 2;
    }
    fftw_init_threads();
    if (thread_counts.empty()) thread_counts = kivf_bench::default_thread_counts();
    if (only_hooks) {
        hooks_table(thread_counts, repeats);
        fftw_cleanup_threads();
        return 0;
    }
    if (!only_one_shot)
        std::printf("default kivf_init and kivn_init plans (m = 8) of bandwidth N per dimension and M = %d nodes, "
                    "milliseconds per plan or call, %d cores\n",
                    nodes, omp_get_num_procs());
    int next_bandwidth = 2000; // shapes of their own, 2000 / 2048 downwards
    for (int threads : only_one_shot ? std::vector<int>{} : thread_counts) {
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
    if (!only_dimension && !only_bandwidth) one_shot_tables(thread_counts, repeats);
    fftw_cleanup_threads();
    return 0;
}
