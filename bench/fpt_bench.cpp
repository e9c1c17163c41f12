// Timing of the fast polynomial transform against its direct Clenshaw form.
//
//   fpt_bench [--quick] [--threshold T] [--families-at N] [--threads 1,2,4,8] [--scaling-only]
//
// Table 1: for N = 64 .. 4096 (--quick: up to 512) and three families
// (Legendre; the associated Legendre family of order N/4 with its first
// degree N/4 and FPT_ORDER_SYMMETRY, as the spherical transform uses it; a
// random recurrence of Chebyshev type), in the Chebyshev-coefficient mode at
// k_end = N: the precomputation of one family, the time of one fast and one
// direct transform in each direction (best of 5 runs of repeated calls), the
// ratio direct/fast and the largest difference between fast and direct
// relative to the largest direct output value.
//
// Table 2: a set of N+1 associated Legendre families (orders 0 .. N, first
// degree = order, FPT_ORDER_SYMMETRY | FPT_BORROW_COEFFS, as the spherical
// transform's precomputation makes them) at N = 1024 (--families-at): the
// time of fpt_init and of the precomputation of all families on one thread,
// the bytes the set holds (counted through the allocation hooks), and how
// many steps were stabilised.
//
// Thread scaling (--threads, default 1 and all threads): a set made by
// fpt_init with flags 0 (the default) for the N+1 associated Legendre
// families of N = 256 (--quick: 64), at each thread count: fpt_init (with
// fpt_finalize), fpt_init with the precomputation of all families (and
// fpt_finalize), and one fast and one direct transform in each direction per
// family (k_end = N), each timed as in table 1.  A set serves one thread, so
// every figure should stay level; the table shows that none grows with the
// team the caller runs.  Each figure is the lowest of four rounds over all
// thread counts.  --scaling-only prints this table alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fftw3.h>
#include <omp.h>

#include "kivf_fpt.h"
#include "tests/support/polynomial_families.hpp"
#include "timing.hpp"

namespace {

struct options {
    bool quick = false;
    double threshold = 1000.0;
    int families_at = 1024;
    std::vector<int> thread_counts;
    bool scaling_only = false;
};

using complex_d = std::complex<double>;
kivf_complex *as_c(std::vector<complex_d> &v) { return reinterpret_cast<kivf_complex *>(v.data()); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds per call of `op`: repeated until a run lasts 20 ms, best of 5 runs.
template <class Op>
double time_per_call(Op op) {
    int repeats = 1;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) op();
        if (seconds_since(start) > 0.02) break;
        repeats *= 2;
    }
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) op();
        best = std::min(best, seconds_since(start) / repeats);
    }
    return best;
}

using kivf_test::associated_legendre;
using kivf_test::legendre;
using kivf_test::random_recurrence;
using family = kivf_test::polynomial_family;


double relative_difference(const std::vector<complex_d> &fast, const std::vector<complex_d> &direct) {
    double difference = 0, largest = 0;
    for (size_t i = 0; i < fast.size(); ++i) {
        difference = std::max(difference, std::abs(fast[i] - direct[i]));
        largest = std::max(largest, std::abs(direct[i]));
    }
    return difference / largest;
}

void transform_table(const options &o) {
    std::printf("Coefficient mode, k_end = N, threshold %g; seconds per family or transform (best of 5);\n"
                "^T: the transposed transform; dir/fast: direct time / fast time; diff: largest |fast - direct| / "
                "largest |direct|\n",
                o.threshold);
    std::printf("%-22s %5s %9s %10s %10s %10s %10s %8s %10s %9s %9s\n", "family", "N", "precomp", "fast", "direct",
                "fast^T", "direct^T", "dir/fast", "dir/fast^T", "diff", "diff^T");
    const int top = o.quick ? 512 : 4096;
    for (const char *kind : {"Legendre", "associated, order N/4", "random recurrence"}) {
        for (int N = 64; N <= top; N *= 2) {
            const int t = static_cast<int>(std::lround(std::log2(N)));
            const bool associated = kind[0] == 'a';
            const int m = associated ? N / 4 : 0;
            family f = kind[0] == 'L' ? legendre(N) : associated ? associated_legendre(N, m) : random_recurrence(N, 2024);
            fpt_context *set = fpt_init(m + 1, t, associated ? FPT_ORDER_SYMMETRY : 0U);
            const auto start = std::chrono::steady_clock::now();
            fpt_precompute(set, m, f.alpha.data(), f.beta.data(), f.gamma.data(), m, o.threshold);
            const double precompute = seconds_since(start);

            const std::vector<complex_d> a = kivf_test::random_complex_vector(N - m + 1, 1), y_in = kivf_test::random_complex_vector(N + 1, 2);
            std::vector<complex_d> x = a, y(N + 1), x_fast(N - m + 1), x_direct(N - m + 1), y_fast(N + 1),
                                   y_direct(N + 1), y_copy = y_in;
            const double fast = time_per_call([&] { fpt_trafo(set, m, as_c(x), as_c(y), N, 0); });
            const double direct = time_per_call([&] { fpt_trafo_direct(set, m, as_c(x), as_c(y), N, 0); });
            const double fast_t = time_per_call([&] { fpt_transposed(set, m, as_c(x), as_c(y_copy), N, 0); });
            const double direct_t =
                time_per_call([&] { fpt_transposed_direct(set, m, as_c(x), as_c(y_copy), N, 0); });
            x = a;
            fpt_trafo(set, m, as_c(x), as_c(y_fast), N, 0);
            fpt_trafo_direct(set, m, as_c(x), as_c(y_direct), N, 0);
            fpt_transposed(set, m, as_c(x_fast), as_c(y_copy), N, 0);
            fpt_transposed_direct(set, m, as_c(x_direct), as_c(y_copy), N, 0);
            std::printf("%-22s %5d %9.2e %10.3e %10.3e %10.3e %10.3e %8.1f %10.1f %9.1e %9.1e\n", kind, N, precompute,
                        fast, direct, fast_t, direct_t, direct / fast, direct_t / fast_t,
                        relative_difference(y_fast, y_direct), relative_difference(x_fast, x_direct));
            std::fflush(stdout);
            fpt_finalize(set);
        }
    }
}

// Allocation hooks that count the bytes the library holds.
struct byte_count {
    static inline std::mutex lock;
    static inline std::unordered_map<void *, size_t> blocks;
    static inline size_t live = 0, peak = 0;
    static void *allocate(size_t n) {
        void *p = std::malloc(n > 0 ? n : 1);
        std::lock_guard<std::mutex> guard(lock);
        blocks[p] = n;
        live += n;
        peak = std::max(peak, live);
        return p;
    }
    static void release(void *p) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = blocks.find(p);
        if (it == blocks.end()) return;
        live -= it->second;
        blocks.erase(it);
        std::free(p);
    }
};

void family_set_table(const options &o) {
    const int N = o.families_at, t = static_cast<int>(std::lround(std::log2(N)));
    std::vector<family> rows;
    for (int m = 0; m <= N; ++m) rows.push_back(associated_legendre(N, m));
    kivf_malloc_hook = byte_count::allocate;
    kivf_free_hook = byte_count::release;
    auto start = std::chrono::steady_clock::now();
    fpt_context *set = fpt_init(N + 1, t, FPT_ORDER_SYMMETRY | FPT_BORROW_COEFFS);
    const double init = seconds_since(start);
    const size_t after_init = byte_count::live;
    start = std::chrono::steady_clock::now();
    for (int m = 0; m <= N; ++m)
        fpt_precompute(set, m, rows[m].alpha.data(), rows[m].beta.data(), rows[m].gamma.data(), m, o.threshold);
    const double precompute = seconds_since(start);
    int steps = 0, stabilised = 0;
    for (int m = 0; m <= N; ++m)
        for (int tau = 1; tau < t; ++tau)
            for (int l = 0; l < N / (2 << tau); ++l)
                if (set->families[m].steps[tau][l].matrix) {
                    ++steps;
                    stabilised += !set->families[m].steps[tau][l].stable;
                }
    std::printf("\n%d associated Legendre families of length %d, threshold %g, one thread:\n", N + 1, N, o.threshold);
    std::printf("  fpt_init %.3f s (%.2f MB), precomputation %.3f s (%.2f ms a family)\n", init, after_init / 1e6,
                precompute, 1e3 * precompute / (N + 1));
    std::printf("  the set holds %.1f MB (%.1f kB a family); %d steps, %d stabilised\n", byte_count::live / 1e6,
                (byte_count::live - after_init) / 1e3 / (N + 1), steps, stabilised);
    fpt_finalize(set);
    kivf_malloc_hook = nullptr;
    kivf_free_hook = nullptr;
}

void thread_table(const options &o) {
    const int N = o.quick ? 64 : 256, t = static_cast<int>(std::lround(std::log2(N)));
    std::vector<family> rows;
    for (int m = 0; m <= N; ++m) rows.push_back(associated_legendre(N, m));
    // Inputs that no transform overwrites (each direction writes its own
    // output vectors), so that every column transforms the same numbers.
    std::vector<std::vector<complex_d>> x(N + 1), y(N + 1), x_out(N + 1), y_out(N + 1);
    for (int m = 0; m <= N; ++m) {
        x[m] = kivf_test::random_complex_vector(N - m + 1, 3 + m);
        y[m] = kivf_test::random_complex_vector(N + 1, 5000 + m);
        x_out[m].resize(x[m].size());
        y_out[m].resize(y[m].size());
    }
    kivf_bench::thread_scaling scaling(o.thread_counts);
    const int before = omp_get_max_threads();
    // Rounds over all thread counts, each figure the lowest of its rounds:
    // columns timed one after another took up the machine's drift and the
    // first column the faulting in of the heap (2 to 3 times the others),
    // while every operation here runs on the calling thread alone.
    // Every other round runs the counts backwards, so that no column always
    // follows the same one.
    constexpr int rounds = 4;
    const size_t columns = o.thread_counts.size();
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < columns; ++i) {
            const size_t c = round % 2 == 0 ? i : columns - 1 - i;
            omp_set_num_threads(o.thread_counts[c]);
            fpt_context *set = nullptr;
            const auto precompute_all = [&] {
                for (int m = 0; m <= N; ++m)
                    fpt_precompute(set, m, rows[m].alpha.data(), rows[m].beta.data(), rows[m].gamma.data(), m,
                                   o.threshold);
            };
            scaling.record_lowest("fpt_init", c, time_per_call([&] { fpt_finalize(fpt_init(N + 1, t, 0)); }));
            scaling.record_lowest("fpt_init + fpt_precompute", c, time_per_call([&] {
                                      set = fpt_init(N + 1, t, 0);
                                      precompute_all();
                                      fpt_finalize(set);
                                  }));
            set = fpt_init(N + 1, t, 0);
            precompute_all();
            // Every family once, with its own vectors.
            const auto all_families = [&](auto transform, bool transposed) {
                return [&, transform, transposed] {
                    for (int m = 0; m <= N; ++m)
                        transform(set, m, as_c(transposed ? x_out[m] : x[m]), as_c(transposed ? y[m] : y_out[m]), N,
                                  0U);
                };
            };
            scaling.record_lowest("fpt_trafo, all families", c, time_per_call(all_families(fpt_trafo, false)));
            scaling.record_lowest("fpt_trafo_direct, all families", c,
                                  time_per_call(all_families(fpt_trafo_direct, false)));
            scaling.record_lowest("fpt_transposed, all families", c, time_per_call(all_families(fpt_transposed, true)));
            scaling.record_lowest("fpt_transposed_direct, all families", c,
                                  time_per_call(all_families(fpt_transposed_direct, true)));
            fpt_finalize(set);
        }
    omp_set_num_threads(before);
    char title[96];
    std::snprintf(title, sizeof title, "Thread scaling, %d associated Legendre families of length %d", N + 1, N);
    scaling.print(title);
}

} // namespace

int main(int argc, char **argv) {
    const kivf_bench::program_help help(
        "fpt_bench", "times and accuracy of the fast polynomial transform against its direct form",
        {{"--quick", "N up to 512 (default 4096); thread table at N = 64 (default 256)"},
         {"--threshold T", "stabilisation threshold (default 1000)"},
         {"--families-at N", "length of the family set of table 2 (default 1024)"},
         {"--threads 1,2,4,8", "thread counts of the thread table (default: 1 and all threads)"},
         {"--scaling-only", "the thread table alone"}});
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            o.quick = true;
        } else if (arg == "--threshold" && i + 1 < argc) {
            o.threshold = std::atof(argv[++i]);
        } else if (arg == "--scaling-only") {
            o.scaling_only = true;
        } else if (arg == "--families-at" && i + 1 < argc) {
            o.families_at = std::atoi(argv[++i]);
        } else if (arg == "--threads" && i + 1 < argc) {
            o.thread_counts = kivf_bench::thread_list_argument(argv[++i]);
        } else {
            help.answer(arg);
        }
    }
    if (o.thread_counts.empty()) o.thread_counts = {1, omp_get_max_threads()};
    fftw_init_threads();
    if (!o.scaling_only) {
        transform_table(o);
        family_set_table(o);
    }
    thread_table(o);
    fftw_cleanup_threads();
    return 0;
}
