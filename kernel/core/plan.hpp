// Internal view of the core plan: which window strategy a flag word selects.
#pragma once

#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "kivf.h"
#include "util/common.hpp"
#include "util/memory.hpp"
#include "window_fit.hpp"

namespace kivf::detail {

enum class window_strategy { tensor, per_dim, fg_factors, fg_on_the_fly, lin, formula };

// The window step's order of tests: the first strategy whose flag is set.
inline window_strategy choose_strategy(unsigned flags) {
    if (flags & PRE_PSI_TENSOR) return window_strategy::tensor;
    if (flags & PRE_PSI_PER_DIM) return window_strategy::per_dim;
    if (flags & PRE_FG_PSI_FACTORS) return window_strategy::fg_factors;
    if (flags & FG_PSI_ON_THE_FLY) return window_strategy::fg_on_the_fly;
    if (flags & PRE_LIN_PSI) return window_strategy::lin;
    return window_strategy::formula;
}

// The one precomputation flag whose table lives in psi (0 when none is set).
// When a caller sets several, the one the window step's order picks first
// owns psi, so psi is allocated, filled and released exactly once.
inline unsigned table_flag(unsigned flags) {
    for (unsigned flag : {PRE_PSI_TENSOR, PRE_PSI_PER_DIM, PRE_FG_PSI_FACTORS, PRE_LIN_PSI})
        if (flags & flag) return flag;
    return 0;
}

// The two FFTW plans of a plan whose buffers exist, made under the planning
// lock as the initialisation makes them.
void make_fft_plans(kivf_plan *plan);

// What an initialisation with plans_later left out (see owned_inner_plan):
// the FFTW plans, where the flags ask for them and they are still missing.
void make_deferred_fft_plans(kivf_plan *plan);

// What an owner that drives a core plan itself (the inner plan of kivn)
// takes over from kivf_init_guru.
struct owned_inner_plan {
    // The FFTW plans are left null, for the owner to make
    // (make_deferred_fft_plans) where
    // the plan first needs them: under FFTW_ESTIMATE the two plans of a grid
    // whose lengths are not powers of two cost 0.06 to 0.15 ms, more than
    // the rest of a small plan's set-up.  The grids themselves (the
    // coefficient array, the FFT buffers) are allocated by the
    // initialisation, as every other block, and written where the plan is
    // checked (allocate_filled_before_read), so that a later plan sees the
    // memory they take.
    bool plans_later;
};

// kivf_init_guru with the owner's part left out.
void init_guru_for_owner(kivf_plan *plan, int d, const int *N, int M, const int *n, int m, unsigned flags,
                         unsigned fftw_flags, owned_inner_plan owner);

// The bytes of every array that kivf_init_lin (K; kivf_init_guru for K = 0)
// allocates for these arguments.  A plan that embeds a core plan adds it to
// its own arrays' need and requires the sum (required_together) before it
// allocates any of them: checked one after the other, the inner plan would
// pass alone and the outer arrays be refused only after it was written.
memory_need core_plan_need(int d, const int *N, int M, const int *n, int m, int K, unsigned flags);

// The FFT length of dimension t that an init stores for bandwidths N and
// lengths n: n[t], or where n is null the default, twice the next power of
// 2 of N[t].
inline int64_t grid_length(const int *N, const int *n, int t) {
    return n ? n[t] : 2 * kivf_next_power_of_2(N[t]);
}

// The shared fits of the window (window_fit.hpp) that a plan's calls and
// precomputations evaluate rows from are held by the plan, from their first
// use to the finalisation: taken and given back in every call instead, a
// fit under a caller's allocation hooks was made and released each time
// (the hooks' unused fits are not kept), which cost more than the call.
// The record has no member for them, so the window_shape block holds, behind
// the d shapes, d slots for the fits of the dimensions' shapes, null until
// first used: the plan's own fits (half-step ones for a plan whose windows
// start by rounding), whatever strategy uses them.  Serves the plans that
// release_owned_arrays releases.
template <class Plan>
const double **window_fit_slots(const Plan *plan) {
    static_assert(sizeof(const double *) == sizeof(double), "a slot takes the place of a double");
    return reinterpret_cast<const double **>(plan->window_shape + plan->d);
}

// window_shape from the oversampling factors, with its empty fit slots.
template <class Plan>
void allocate_window_shapes(Plan *plan) {
    const int64_t d = plan->d;
    plan->window_shape = allocate<double>(2 * d);
    for (int64_t t = 0; t < d; ++t) plan->window_shape[t] = (2.0 - 1.0 / plan->oversampling_factor[t]) * pi;
    const double **fits = window_fit_slots(plan);
    for (int64_t t = 0; t < d; ++t) fits[t] = nullptr;
}

// The plan's fits, acquired where still missing.
template <class Plan>
const double *const *plan_window_fits(Plan *plan, bool half_step = false) {
    const double **fits = window_fit_slots(plan);
    for (int64_t t = 0; t < plan->d; ++t)
        if (!fits[t]) fits[t] = acquire_window_fit(plan->window_shape[t], plan->m, half_step);
    return fits;
}

// The per-dimension table of a core plan is filled from the plan's fits
// wherever there is one for its cut-off (its first precomputation acquires
// them: a plan that is never precomputed never pays for a fit).  Its rows,
// as in every other plan 2m+2 values per node and dimension in the visiting
// order, start at psi's first whole cache line.  Dimensions of one
// shape get the same fit, which then stays in the level-1 cache while the
// rows are evaluated.
inline bool per_dim_fitted(unsigned flags, int64_t m) {
    return table_flag(flags) == PRE_PSI_PER_DIM && window_fit_available(m);
}

inline int64_t fitted_table_doubles(int64_t d, int64_t m, int64_t M) {
    return std::min(saturating_product(d, M, window_width(m)), INT64_MAX - 8) + 8; // 8: slack for the alignment
}

// Where the window step reads the per-dimension rows of a core plan.
inline double *per_dim_rows(const kivf_plan *plan) {
    return per_dim_fitted(plan->flags, plan->m) ? align_to_line(plan->psi) : plan->psi;
}

// The bytes of the one window table the flags ask for (K already chosen),
// with the fits of a core plan's per-dimension table.
template <class Plan>
memory_need window_table_need(const Plan *plan) {
    const int64_t d = plan->d, M = plan->M_total, width = window_width(plan->m);
    memory_need need;
    switch (table_flag(plan->flags)) {
    case PRE_LIN_PSI: return need.add<double>(saturating_product(d, int64_t{plan->K} + 1));
    case PRE_FG_PSI_FACTORS: return need.add<double>(saturating_product(2, d, M));
    case PRE_PSI_PER_DIM:
        if constexpr (std::is_same_v<Plan, kivf_plan>)
            if (window_fit_available(plan->m)) return need.add<double>(fitted_table_doubles(d, plan->m, M));
        return need.add<double>(saturating_product(width, d, M));
    case PRE_PSI_TENSOR: {
        const int64_t L = window_points(d, plan->m);
        // L M doubles and as many indices; M counts.  L M itself may not fit
        // 64 bits: the sum saturates instead.
        const uint64_t per_point = (sizeof(double) + sizeof(int64_t)) * static_cast<uint64_t>(M > 0 ? M : 0);
        return need.add_bytes(L, per_point).add<int64_t>(M);
    }
    default: return need;
    }
}

// The bytes of every array that an initialisation allocates for a plan whose
// sizes (N_total and n_total included), cut-off, K and flags are stored:
// nodes, coefficients and samples (of type Value, as the FFT grid), the
// deconvolution rows (`deconvolution_entries` values in all), the window
// table, the FFT buffers and the node order.  Each of them alone may fit
// where all of them do not: granted one at a time, they would be written
// by the initialisation or its caller and the process ended by the
// out-of-memory killer.  The initialisations therefore ask for all of them
// together before they allocate any.
template <class Value, class Plan>
memory_need arrays_need(const Plan *plan, int64_t deconvolution_entries) {
    const unsigned flags = plan->flags;
    const int64_t M = plan->M_total;
    memory_need need = window_table_need(plan);
    if (flags & ALLOC_X) need.add<double>(saturating_product(plan->d, M));
    if (flags & ALLOC_F_HAT) need.add<Value>(plan->N_total);
    if (flags & ALLOC_F) need.add<Value>(M);
    if (flags & PRE_PHI_HUT_INV) need.add<double>(deconvolution_entries);
    if (flags & CREATE_FFT_PLANS) {
        need.add<Value>(plan->n_total);
        if (flags & OUT_OF_PLACE_FFT) need.add<Value>(plan->n_total);
    }
    if (flags & SORT_NODE_INDICES) need.add<node_sort_pair>(M);
    return need;
}

// The scratch a core plan's calls take for their node orders, at most, so
// that a plan its init admits can be used: the sort of its nodes (its
// precomputation, or a call where the order is not kept) takes a second
// array of node pairs; an adjoint of several threads in more than one
// dimension without SORT_NODE_INDICES bins the nodes into pairs of its own
// and may sort those in full, with a second array (three arrays of pairs in
// all); the one-dimensional adjoint's runs take 12 bytes a node.
template <class Plan>
memory_need node_scratch_need(const Plan *plan) {
    const bool binned = plan->d > 1 && !(plan->flags & SORT_NODE_INDICES);
    return memory_need().add<node_sort_pair>(saturating_product(binned ? 3 : 1, plan->M_total));
}

// Allocates the one window table the flags ask for (K already chosen).
// Every table starts as zeros (the node tables as zero weights on grid
// index 0), so that a transform called before the precomputation reads
// defined values within its tables: its result is meaningless, its memory
// accesses are not.  Writing the zeros at once also commits the pages, so
// that the available memory the next plan sees is what is left.  A table
// larger than the available memory is refused before any of it is
// allocated.  Serves every plan type with these members.
template <class Plan>
void allocate_window_table(Plan *plan) {
    window_table_need(plan).require();
    const int64_t d = plan->d, M = plan->M_total, width = window_width(plan->m);
    switch (table_flag(plan->flags)) {
    case PRE_LIN_PSI:
        plan->psi = allocate_zeroed<double>(saturating_product(d, int64_t{plan->K} + 1));
        break;
    case PRE_FG_PSI_FACTORS:
        plan->psi = allocate_zeroed<double>(saturating_product(2, d, M));
        break;
    case PRE_PSI_PER_DIM:
        if constexpr (std::is_same_v<Plan, kivf_plan>) {
            if (window_fit_available(plan->m)) {
                plan->psi = allocate_zeroed<double>(fitted_table_doubles(d, plan->m, M));
                break;
            }
        }
        plan->psi = allocate_zeroed<double>(saturating_product(width, d, M));
        break;
    case PRE_PSI_TENSOR: {
        const int64_t L = window_points(d, plan->m);
        plan->psi = allocate_zeroed<double>(saturating_product(L, M));
        plan->psi_count = allocate_zeroed<int64_t>(M);
        plan->psi_grid_index = allocate_zeroed<int64_t>(saturating_product(L, M));
        break;
    }
    default:
        break;
    }
}

// Releases what the flags say a plan owns besides its FFT plans: the window
// table in psi, the deconvolution table, the node, coefficient and sample
// arrays, and the parameter arrays that every initialisation makes.  Each
// member is cleared once released, so a second release finds nothing to do.
// Serves every plan type with these members.
template <class Plan>
void release_owned_arrays(Plan *plan) {
    const unsigned flags = plan->flags;
    const unsigned table = table_flag(flags);
    if (table == PRE_PSI_TENSOR) {
        release_block(plan->psi_grid_index);
        release_block(plan->psi_count);
    }
    if (table) release_block(plan->psi);
    if ((flags & PRE_PHI_HUT_INV) && plan->phi_hut_inv) {
        for (int64_t t = 0; t < plan->d; ++t) kivf_free(plan->phi_hut_inv[t]);
        release_block(plan->phi_hut_inv);
    }
    if (flags & ALLOC_F) release_block(plan->f);
    if (flags & ALLOC_F_HAT) release_block(plan->f_hat);
    if (flags & ALLOC_X) release_block(plan->x);
    if (plan->window_shape) {
        const double *const *fits = window_fit_slots(plan);
        for (int64_t t = 0; t < plan->d; ++t) release_window_fit(fits[t]);
    }
    release_block(plan->window_shape);
    release_block(plan->oversampling_factor);
    release_block(plan->n);
    release_block(plan->N);
}

} // namespace kivf::detail
