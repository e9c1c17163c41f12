// Internals of the spherical Fourier transform shared by its plan, module and
// transform files: the module record, the coefficient layout and the steps
// that the fast and direct forms have in common.
//
// The module record is one static instance, zero at load.  kivh_precompute
// fills it once for the largest bandwidth N_max (a power of two): the
// Legendre tables of orders 0..N_max and one polynomial-transform set per
// thread of a default region, all sets sharing the families of set 0.  Every
// transform of every plan reads it; none changes it.
#pragma once

#include <chrono>
#include <cstdint>

#include "kivf_fpt.h"
#include "kivh.h"
#include "util/team.hpp"

namespace kivf::detail {

struct kivh_module {
    bool initialised;
    unsigned flags;
    int max_bandwidth;
    int max_bandwidth_log2;
    double *alpha_table;
    double *beta_table;
    double *gamma_table;
    int thread_count;
    fpt_context **thread_contexts;
    // The polynomial-transform flags the sets were made with: a set made
    // without its fast or direct data would leave a transform's rows as they
    // were, so the transforms test these bits and answer NaN instead.
    unsigned fpt_flags;
    // Per-thread scratch of the per-order sums, order_scratch_size doubles a
    // thread, made with the sets.
    double *order_scratch;
};

// Scratch of one thread's per-order sums: 11 doubles a node for the L/2 <=
// N_max nodes, rounded up to vectors of 8, then a spare row of N_max+1
// complex values.
inline int64_t order_scratch_size(int N_max) { return 11 * (static_cast<int64_t>(N_max) + 8) + 2 * (N_max + 1); }

extern kivh_module wisdom;

// The bandwidth at and below which the fast forms are the direct ones.
constexpr int kivh_direct_bandwidth = 4;

// The team of a region whose thread t uses set t: all sets' threads, or the
// calling thread alone for small work.  (Not num_threads(T) with an if
// clause: some OpenMP runtimes keep a count whose if clause was false and
// give it to the next region of the calling thread.)
inline int team_for(int threads, int64_t operations) { return worth_a_team(operations) ? threads : 1; }

// (N+1)^2, the size of the coefficient array in orders and degrees.
inline int64_t squared_size(int N) { return (static_cast<int64_t>(N) + 1) * (static_cast<int64_t>(N) + 1); }

// 1/(4 pi), the normalisation's constant.
constexpr double inverse_four_pi = 0.07957747154594767;

// Position of degree k, order n in the (2N+2) x (2N+2) coefficient array.
inline int64_t coefficient_index(int N, int k, int n) {
    return static_cast<int64_t>(2 * N + 2) * (N - n + 1) + N + k + 1;
}

// True when the module serves plans of bandwidth N at all.
inline bool module_covers(int N) { return wisdom.initialised && N <= wisdom.max_bandwidth; }

// Whether the plan runs the fast path (N >= 5 with an inner kivf plan).
inline bool has_inner_plan(const kivh_plan *p) {
    return p->N > kivh_direct_bandwidth && !(p->flags & (KIVH_GRID_NODES | KIVH_SKIP_FAST));
}

// NaN + 0i into every sample, or into every coefficient position.
void fill_samples_with_nan(kivh_plan *p);
void fill_coefficients_with_nan(kivh_plan *p);

// Every coefficient times sqrt((2k+1)/(4 pi)).
void normalise(int N, kivf_complex *coefficients);

// The array the forward transforms read and may overwrite: f_hat copied into
// f_hat_work with KIVH_KEEP_COEFFS, f_hat itself otherwise.
kivf_complex *forward_coefficients(kivh_plan *p);

// Zero every entry of f_hat that holds no coefficient.
void clear_unused(kivh_plan *p);

// The steps of the fast transforms and of the module precomputation.  The
// library runs them without a clock; the benchmark passes one to see where
// the time goes, through the same code.
enum class kivh_stage {
    normalise,  // the factors sqrt((2k+1)/(4 pi)), and clearing unused entries
    polynomial, // the per-order polynomial transforms
    rewrite,    // Chebyshev to Fourier series, or back
    inner,      // the 2-d kivf transform, or the grid FFT
    tables,     // Legendre tables
    sets,       // polynomial-transform sets
    families,   // the sets' per-order precomputation
    count
};

class stage_clock {
public:
    void start() {
        for (double &s : seconds_) s = 0.0;
        last_ = std::chrono::steady_clock::now();
    }
    // Adds the time since the last lap (or start) to the stage.
    void lap(kivh_stage stage) {
        const auto now = std::chrono::steady_clock::now();
        seconds_[static_cast<int>(stage)] += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }
    double seconds(kivh_stage stage) const { return seconds_[static_cast<int>(stage)]; }

private:
    std::chrono::steady_clock::time_point last_{};
    double seconds_[static_cast<int>(kivh_stage::count)] = {};
};

inline void lap(stage_clock *clock, kivh_stage stage) {
    if (clock) clock->lap(stage);
}

// kivh_trafo, kivh_adjoint and kivh_precompute with an optional clock.
void fast_forward(kivh_plan *p, stage_clock *clock);
void fast_adjoint(kivh_plan *p, stage_clock *clock);
void precompute_module(int N, double threshold, unsigned flags, unsigned fpt_flags, stage_clock *clock);

// Whether the fast forms take the per-order sums (kivh_order_sums.cpp)
// rather than the sets' cascades: wherever the Legendre tables are there to
// read.  At every bandwidth that fits in memory the sums are the cheaper by
// far: (N-m+1) N/2 short recurrence steps per pair of orders against the
// cascade's O(N log^2 N) with a large constant and, at a threshold such as
// 1000, stabilised steps of length up to N at most orders.  The sets then
// keep no step matrices.
inline bool served_by_sums() { return wisdom.alpha_table != nullptr; }

// The recurrence rows of one order (N_max+2 values each), read as a family
// of the polynomial transform: entry i is its coefficient of index i, and
// gamma[0] its scale.
struct legendre_rows {
    const double *alpha;
    const double *gamma;
};

// Orders m and -m (order 0 alone for m = 0) of the coefficient array, as the
// polynomial transform of order m's family takes them (degrees m..N to the
// Chebyshev coefficients c_0..c_N in the same row, or back when transposed),
// by sums at Chebyshev nodes; `set` lends its nodes, DCT plans and buffers.
void order_pair_by_sums(fpt_context *set, const legendre_rows &family, double *scratch, int N, int m,
                        kivf_complex *coefficients, bool transposed);

// The point of node j: phi/(2 pi) and theta/(2 pi), from x or, with
// KIVH_GRID_NODES, from the grid itself.
struct sphere_point {
    double phi;
    double theta;
};

class point_source {
public:
    explicit point_source(const kivh_plan *p);
    sphere_point operator()(int64_t j) const {
        if (!grid_) return {x_[2 * j], x_[2 * j + 1]};
        const int64_t i = j / columns_, t = j % columns_;
        return {static_cast<double>(i - half_) * step_, static_cast<double>(t) * step_};
    }

private:
    const double *x_;
    bool grid_;
    int64_t columns_;
    int64_t half_;
    double step_;
};

// The grid spacing in units of 2 pi: 1/(2N+2), formed as init writes it.
inline double grid_step(int N) { return 0.5 * (1.0 / static_cast<double>(N + 1)); }

} // namespace kivf::detail
