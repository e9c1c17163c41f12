// The transform with nonequispaced frequencies: what its plan, precomputation
// and transforms share.
//
// The frequency nodes are the "nodes" of a window step whose grid is the
// inner plan's coefficient array: frequency node k sits at c = v_kt
// N_oversampled[t] grid steps from the grid's centre in dimension t, and its
// window covers the 2m+2 grid frequencies u .. u+2m+1, with u = trunc(c) - m
// for c >= 0 and trunc(c) - 1 - m for c < 0 (so that a negative integer c has
// its window one step lower than a positive one would).  Grid frequency l is
// stored at position l + inner_N/2 of its dimension, taken modulo inner_N, so
// windows that pass an end wrap around.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/plan.hpp"
#include "core/window.hpp"
#include "kivf.h"
#include "util/common.hpp"
#include "util/team.hpp"

namespace kivf::detail::kivn {

// The one window table of a plan (0 when none): the first of the strategies
// in the order in which the window visit tests them.  The inner plan gets
// the same single flag, so psi is allocated, filled and released once in
// either plan.
inline unsigned table_flag(unsigned flags) {
    for (unsigned flag : {PRE_PSI_TENSOR, PRE_PSI_PER_DIM, PRE_LIN_PSI})
        if (flags & flag) return flag;
    return 0;
}

// The precomputations a plan's flags ask for.
inline unsigned needed_precomputations(unsigned flags) { return table_flag(flags) | (flags & PRE_PHI_HUT_INV); }

// Window values per frequency node and dimension, and the visit's row width.
inline int64_t width(const kivn_plan *plan) { return window_width(plan->m); }

// The work of the plan's precomputation (the window rows or products of
// both node sets), for team_for_work.
inline int64_t window_values_per_node(const kivn_plan *plan) {
    return table_flag(plan->flags) == PRE_PSI_TENSOR ? window_points(plan->d, plan->m)
                                                     : plan->d * window_width(plan->m);
}
inline int64_t precomputation_operations(const kivn_plan *plan) {
    return operations_of(plan->N_total + plan->M_total, window_values_per_node(plan));
}

// The work of a fast transform's own loops, for team_for_work: the window
// step over the frequency nodes, and the scaling and deconvolution of the
// space nodes (d window rows' worth a node where the factors are computed).
// The inner plan's transform is not counted: it chooses its own team, which
// a team of one around it would overrule (a few frequency nodes against
// millions of space nodes).
inline int64_t own_transform_operations(const kivn_plan *plan) {
    const int64_t steps = operations_of(plan->N_total, window_points(plan->d, plan->m));
    const int64_t nodes = operations_of(plan->M_total, plan->d * window_width(plan->m));
    return steps < INT64_MAX - nodes ? steps + nodes : INT64_MAX;
}

// Whether the fast path can serve the plan's sizes: every window fits on the
// inner grid once (and the grid exists).  Other plans get the exact sums and
// no window tables.
inline bool fast_path_serves(const kivn_plan *plan) {
    if (plan->d < 1 || plan->m < 0) return false;
    for (int t = 0; t < plan->d; ++t)
        if (plan->N[t] < 1 || plan->N_oversampled[t] < 1 || plan->inner_N[t] < 2 * plan->m + 2) return false;
    return true;
}

// Where the window of frequency node k lies in dimension t: its first grid
// position, wrapped into [0, inner_N[t]), and the node's distance from the
// window's first point in grid steps (point i lies position - i steps away;
// position is in [m, m+1] for every finite v).
struct frequency_locator {
    const double *v;
    int64_t d;
    const int *N_oversampled;
    const int64_t *extent; // inner_N[t] as 64-bit values
    int64_t m;

    void locate(int64_t k, int64_t t, int64_t &start, double &position) const {
        const double c = v[k * d + t] * static_cast<double>(N_oversampled[t]);
        // Beyond 2^52 steps (and for NaN) the truncation is clamped before the
        // conversion, which would otherwise be undefined: such nodes get
        // meaningless weights, never a position off the grid.
        constexpr double limit = 0x1p52;
        const double truncated = std::trunc(c);
        const double bounded = truncated >= -limit ? (truncated <= limit ? truncated : limit) : -limit;
        const int64_t u = static_cast<int64_t>(bounded) - m - (c < 0 ? 1 : 0);
        position = c - static_cast<double>(u);
        start = wrap_index(u + extent[t] / 2, extent[t]);
    }
    void prefetch(int64_t k) const { __builtin_prefetch(v + k * d); }
};

inline frequency_locator locator_of(const kivn_plan *plan) {
    return {plan->v, plan->d, plan->N_oversampled, plan->inner_plan->N, plan->m};
}

// The deconvolution factor of space node j: the product over t of the
// reciprocal window Fourier coefficient at frequency x_jt N[t] on a grid of
// N_oversampled[t] points.
inline double deconvolution_factor(const kivn_plan *plan, int64_t j) {
    double h = 1.0;
    for (int64_t t = 0; t < plan->d; ++t)
        h /= kaiser_bessel_hat(static_cast<double>(plan->N_oversampled[t]),
                               plan->x[j * plan->d + t] * static_cast<double>(plan->N[t]), plan->m,
                               plan->window_shape[t]);
    return h;
}

// The inner plan's FFTW plans, where they are still to be made (see
// build_inner_plan).
inline void make_inner_fft_plans(kivn_plan *plan) { make_deferred_fft_plans(plan->inner_plan); }

// Runs the precomputations among `which` (flags) that the plan has: its
// window table's and the deconvolution factors'.
void precompute(kivn_plan *plan, unsigned which);

// The inner plan's nodes: x / oversampling_factor into inner_x, so that the
// caller's x is never touched.
void scale_nodes(kivn_plan *plan);

// Sorts the frequency nodes by the row-major inner-grid index of their
// window start (the key of v_order).
void order_frequency_nodes(kivn_plan *plan);

} // namespace kivf::detail::kivn
