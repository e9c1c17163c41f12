// Speed of the spherical Fourier transform at random points of the sphere,
// step by step.
//
//   kivh_bench [--quick] [--N N]... [--M M] [--m m] [--normalise] [--window-table]
//              [--threads 1,2,4,8]
//
// Default: bandwidths 255 and 1023 at M = 2^20 points, with 1 thread and with
// all threads (OMP_NUM_THREADS, or the machine's cores), the plan of
// kivh_init_advanced (inner cut-off 6, whose inner window table it keeps
// where the table is larger than the inner grid, as at bandwidth 255, and
// leaves out elsewhere, as at 1023; --normalise adds KIVH_NORMALISE) and the
// module threshold 1000.  --m sets another cut-off: the plan is then made by
// kivh_init_guru with the same inner flags but no window table unless
// --window-table is given (PRE_PSI_PER_DIM, 2(2m+2) doubles a point, 302 MB
// at m = 8 and M = 2^20).  --quick: bandwidth 64 at 2^16 points.  Per case:
//   precompute  kivh_precompute: Legendre tables, polynomial-transform sets,
//               the sets' per-order precomputation
//   points      kivh_precompute_x (the inner plan's window values)
//   trafo       kivh_trafo: normalisation, polynomial transforms, Chebyshev
//               to Fourier rewrite, inner 2-d kivf transform
//   adjoint     kivh_adjoint: the same steps in reverse order
//   errors      max |fast - direct| relative to ||f_hat||_1 (transform) or to
//               ||f||_1 (adjoint).  A direct sum over 2^20 points costs
//               O(M N^2), so the transform is compared at 100 of the points,
//               and the adjoint is run on samples that vanish outside those
//               100 points, where the direct adjoint over them is exact.
//   peak        the process's peak resident size so far
// Before the first case of each bandwidth one untimed module precomputation
// makes FFTW's measured DCT plans, which later ones find in FFTW's wisdom.
// The times of the precomputation, of the points' precomputation and of the
// transforms are medians of 3 runs after a warm-up, each run timed as a whole and step by step (the
// library's own sequence of steps, with a clock passed in).  At the end a thread-scaling table gives each
// operation's time and its speed-up over the first thread count.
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
#include <sys/resource.h>

#include "kivh.h"
#include "spherical/kivh.hpp"
#include "tests/support/sphere_plans.hpp"
#include "timing.hpp"

namespace {

using kivf_test::cplx;
using kivf_test::index_of;
using kivf_test::l1_norm;
using kivf_test::max_difference;
using kivf::detail::kivh_stage;
using kivf::detail::stage_clock;
using kivf_bench::clock_type;
using kivf_bench::seconds_since;

constexpr int sample_count = 100;
constexpr int repeats = 3;
constexpr double threshold = 1000.0;
constexpr int default_cutoff = 6; // kivh_init's

struct options {
    std::vector<int> bandwidths = {255, 1023};
    std::vector<int> thread_counts;
    int M = 1 << 20;
    int m = 6;
    bool normalise = false;
    bool window_table = false; // PRE_PSI_PER_DIM whatever kivh_init would choose
};

cplx *as_cplx(kivf_complex *v) { return reinterpret_cast<cplx *>(v); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double peak_megabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// The coefficient positions of f_hat, order by order.
std::vector<cplx> coefficients_of(kivh_plan &p) {
    std::vector<cplx> values;
    for (int n = -p.N; n <= p.N; ++n)
        for (int k = std::abs(n); k <= p.N; ++k) values.push_back(as_cplx(p.f_hat)[index_of(p.N, k, n)]);
    return values;
}

// Whole-call and per-step medians of a fast transform or of the module
// precomputation.
struct staged_time {
    double total = 0;
    double stage[static_cast<int>(kivh_stage::count)] = {};
};

// Runs `prepare` (untimed) and then `transform` with a clock: a warm-up and
// `repeats` timed runs.
template <class Prepare, class Transform>
staged_time time_stages(Prepare prepare, Transform transform) {
    std::vector<double> totals;
    std::vector<std::vector<double>> stages(static_cast<int>(kivh_stage::count));
    for (int r = 0; r <= repeats; ++r) {
        prepare();
        stage_clock clock;
        const auto start = clock_type::now();
        transform(&clock);
        const double total = seconds_since(start);
        if (r == 0) continue;
        totals.push_back(total);
        for (int s = 0; s < static_cast<int>(kivh_stage::count); ++s)
            stages[s].push_back(clock.seconds(static_cast<kivh_stage>(s)));
    }
    staged_time result;
    result.total = median(totals);
    for (int s = 0; s < static_cast<int>(kivh_stage::count); ++s) result.stage[s] = median(stages[s]);
    return result;
}

double stage(const staged_time &t, kivh_stage s) { return t.stage[static_cast<int>(s)]; }

struct case_times {
    double precompute, points, trafo, adjoint;
};

// The input coefficients, drawn again for every run instead of kept: at
// N = 1023 a copy would add 16 MB to the peak the benchmark reports.
void set_random_coefficients(kivh_plan &p) {
    std::mt19937_64 rng(2027);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::fill(as_cplx(p.f_hat), as_cplx(p.f_hat) + p.N_total, cplx(0));
    for (int n = -p.N; n <= p.N; ++n)
        for (int k = std::abs(n); k <= p.N; ++k) as_cplx(p.f_hat)[index_of(p.N, k, n)] = {value(rng), value(rng)};
}

case_times run_case(int N, int threads, const options &o) {
    omp_set_num_threads(threads);
    // Each run starts from a forgotten module; the last one stays for the plan.
    const staged_time module = time_stages([] { kivh_forget(); }, [&](stage_clock *clock) {
        kivf::detail::precompute_module(N, threshold, 0, 0, clock);
    });

    const int M = o.M;
    const unsigned flags = KIVH_ALLOC_X | KIVH_ALLOC_F_HAT | KIVH_ALLOC_F | (o.normalise ? KIVH_NORMALISE : 0U);
    const unsigned window = o.window_table ? PRE_PSI_PER_DIM : 0U;
    kivh_plan plan;
    std::memset(&plan, 0, sizeof plan);
    if (o.m == default_cutoff && !o.window_table)
        kivh_init_advanced(&plan, N, M, flags);
    else
        kivh_init_guru(&plan, N, M, flags, PRE_PHI_HUT_INV | window | CREATE_FFT_PLANS | ADJOINT_OMP_BLOCKWISE, o.m);
    const bool has_table = (plan.inner_plan.flags & PRE_PSI_PER_DIM) != 0;
    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> phi(-0.5, 0.5), theta(0.0, 0.5), value(-1.0, 1.0);
    for (int64_t j = 0; j < M; ++j) plan.x[2 * j] = phi(rng), plan.x[2 * j + 1] = theta(rng);
    // Warm calls, as the other figures: the first call of a plan also pays
    // for the first touch of its node order's pages.
    const double points_time = kivf_bench::median_time([&] { kivh_precompute_x(&plan); }, 3);

    // Without KIVH_KEEP_COEFFS the transform overwrites f_hat: every run
    // starts from the input again.
    const staged_time trafo = time_stages([&] { set_random_coefficients(plan); },
                                          [&](stage_clock *clock) { kivf::detail::fast_forward(&plan, clock); });

    // What the error measures need of the fast results: the samples at the
    // sample points and the adjoint's coefficients.
    std::vector<int64_t> samples(sample_count);
    for (int s = 0; s < sample_count; ++s) samples[s] = (static_cast<int64_t>(s) * M) / sample_count;
    std::vector<cplx> fast_f(sample_count), sample_values(sample_count);
    std::vector<double> sample_points(2 * sample_count);
    for (int s = 0; s < sample_count; ++s) {
        fast_f[s] = as_cplx(plan.f)[samples[s]];
        sample_points[2 * s] = plan.x[2 * samples[s]];
        sample_points[2 * s + 1] = plan.x[2 * samples[s] + 1];
        sample_values[s] = {value(rng), value(rng)};
    }
    std::fill(as_cplx(plan.f), as_cplx(plan.f) + M, cplx(0));
    for (int s = 0; s < sample_count; ++s) as_cplx(plan.f)[samples[s]] = sample_values[s];
    const staged_time adjoint =
        time_stages([] {}, [&](stage_clock *clock) { kivf::detail::fast_adjoint(&plan, clock); });
    const std::vector<cplx> fast_f_hat = coefficients_of(plan);
    kivh_finalize(&plan);

    kivh_plan reference;
    std::memset(&reference, 0, sizeof reference);
    kivh_init_guru(&reference, N, sample_count, flags | KIVH_SKIP_FAST, 0, o.m);
    std::copy(sample_points.begin(), sample_points.end(), reference.x);
    set_random_coefficients(reference);
    const double coefficient_norm = l1_norm(coefficients_of(reference));
    kivh_trafo_direct(&reference);
    const double trafo_error =
        max_difference(std::vector<cplx>(as_cplx(reference.f), as_cplx(reference.f) + sample_count), fast_f) /
        coefficient_norm;
    std::copy(sample_values.begin(), sample_values.end(), as_cplx(reference.f));
    kivh_adjoint_direct(&reference);
    const double adjoint_error = max_difference(coefficients_of(reference), fast_f_hat) / l1_norm(sample_values);
    kivh_finalize(&reference);

    std::printf("N = %d, M = %d, cut-off %d%s, %d thread%s\n", N, M, o.m,
                has_table ? ", window table" : "", threads, threads == 1 ? "" : "s");
    std::printf("  precompute %8.3f s   tables %.3f  sets %.3f  families %.3f\n", module.total,
                stage(module, kivh_stage::tables), stage(module, kivh_stage::sets),
                stage(module, kivh_stage::families));
    std::printf("  points     %8.3f s\n", points_time);
    std::printf("  trafo      %8.3f s   normalise %.3f  polynomial %.3f  rewrite %.3f  inner %.3f\n", trafo.total,
                stage(trafo, kivh_stage::normalise), stage(trafo, kivh_stage::polynomial),
                stage(trafo, kivh_stage::rewrite), stage(trafo, kivh_stage::inner));
    std::printf("  adjoint    %8.3f s   inner %.3f  rewrite %.3f  polynomial %.3f  normalise %.3f\n", adjoint.total,
                stage(adjoint, kivh_stage::inner), stage(adjoint, kivh_stage::rewrite),
                stage(adjoint, kivh_stage::polynomial), stage(adjoint, kivh_stage::normalise));
    std::printf("  errors     trafo %.1e, adjoint %.1e;  peak resident size %.0f MB\n", trafo_error, adjoint_error,
                peak_megabytes());
    std::fflush(stdout);
    return {module.total, points_time, trafo.total, adjoint.total};
}

} // namespace

int main(int argc, char **argv) {
    const kivf_bench::program_help help(
        "kivh_bench", "times, errors and memory of the spherical Fourier transform at M random points",
        {{"--quick", "bandwidth 64 at 2^16 points"},
         {"--N N", "a bandwidth to run; repeat for more (default 255 and 1023)"},
         {"--M M", "random points (default 2^20)"},
         {"--m m", "inner cut-off (default 6, kivh_init_advanced; another through kivh_init_guru)"},
         {"--normalise", "with KIVH_NORMALISE"},
         {"--window-table", "with --m: keep the inner window table (PRE_PSI_PER_DIM)"},
         {"--threads 1,2,4,8", "thread counts to run (default: 1 and all threads)"}});
    options o;
    bool bandwidths_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            o.bandwidths = {64};
            o.M = 1 << 16;
        } else if (arg == "--threads" && i + 1 < argc) {
            o.thread_counts = kivf_bench::parse_thread_list(argv[++i]);
            if (o.thread_counts.empty()) {
                std::fprintf(stderr, "--threads takes a list of positive counts such as 1,2,4,8\n");
                return 2;
            }
        } else if (arg == "--N" && i + 1 < argc) {
            if (!bandwidths_given) o.bandwidths.clear();
            bandwidths_given = true;
            o.bandwidths.push_back(std::atoi(argv[++i]));
        } else if (arg == "--M" && i + 1 < argc) {
            o.M = std::atoi(argv[++i]);
        } else if (arg == "--m" && i + 1 < argc) {
            o.m = std::atoi(argv[++i]);
        } else if (arg == "--normalise") {
            o.normalise = true;
        } else if (arg == "--window-table") {
            o.window_table = true;
        } else {
            help.answer(arg);
        }
    }
    if (o.thread_counts.empty()) o.thread_counts = {1, omp_get_max_threads()};

    fftw_init_threads();
    std::printf("Spherical Fourier transform at M random points, bandwidth N, threshold %g; seconds;\n"
                "errors: largest |fast - direct| against the direct sums, over ||f_hat||_1 at 100 of the points "
                "(trafo) and over ||f||_1 from samples at those 100 points (adjoint)\n",
                threshold);
    kivf_bench::thread_scaling scaling(o.thread_counts);
    for (int N : o.bandwidths) {
        kivh_forget();
        kivh_precompute(N, threshold, 0, 0);
        for (size_t c = 0; c < o.thread_counts.size(); ++c) {
            const case_times t = run_case(N, o.thread_counts[c], o);
            const std::string at = " N=" + std::to_string(N);
            scaling.record("kivh_precompute" + at, c, t.precompute);
            scaling.record("kivh_precompute_x" + at, c, t.points);
            scaling.record("kivh_trafo" + at, c, t.trafo);
            scaling.record("kivh_adjoint" + at, c, t.adjoint);
        }
    }
    scaling.print(("Thread scaling, M=" + std::to_string(o.M) + " m=" + std::to_string(o.m)).c_str());
    kivh_forget();
    fftw_cleanup_threads();
    return 0;
}
