// Window tables of the cosine and sine plans, one per strategy.
#include <cstdint>

#include "core/plan.hpp"
#include "core/window_row.hpp"
#include "core/window_step.hpp"
#include "cosine_sine.hpp"
#include "kivf.h"

using namespace kivf::detail;

namespace {

// psi was allocated for the table of this flag only if the flag owns it; a
// call for another strategy would write a layout of a different size.
template <class Plan>
bool owns_psi(const Plan *plan, unsigned flag) {
    return table_flag(plan->flags) == flag;
}

template <class Kind>
rounding_locator<Kind> locator_of(const typename Kind::plan_type *plan) {
    return {{plan->x, plan->d, plan->n, plan->m}};
}

// The node order of the current x, for the plans that keep one: the
// precomputation of a node table refreshes it, as in the core.
template <class Kind>
void order_nodes(typename Kind::plan_type *plan) {
    if (!(plan->flags & SORT_NODE_INDICES) || !plan->node_indices || plan->d < 1 ||
        !grid_holds_window_and_coefficients<Kind>(plan))
        return;
    buffer<int64_t> extent(plan->d);
    unfolded_extents<Kind>(plan, extent.get());
    sort_by_window_start(locator_of<Kind>(plan), plan->d, extent.get(), plan->M_total, plan->node_indices);
}

template <class Kind>
void precompute_lin_psi(typename Kind::plan_type *plan) {
    const int64_t d = plan->d, K = plan->K;
    if (d <= 0 || K < 0 || !owns_psi(plan, PRE_LIN_PSI)) return;
    for (int64_t t = 0; t < d; ++t)
        fill_interpolation_table(Kind::period(plan->n[t]), K, plan->m, plan->window_shape[t], plan->psi + t * (K + 1));
}

template <class Kind>
void precompute_fg_psi(typename Kind::plan_type *plan) {
    if (!owns_psi(plan, PRE_FG_PSI_FACTORS) || plan->d < 1) return;
    order_nodes<Kind>(plan);
    fill_fg_factors(locator_of<Kind>(plan), plan->M_total, plan->d, plan->m, plan->window_shape, plan->psi);
}

template <class Kind>
void precompute_psi(typename Kind::plan_type *plan) {
    if (!owns_psi(plan, PRE_PSI_PER_DIM) || plan->d < 1) return;
    order_nodes<Kind>(plan);
    fill_window_rows(locator_of<Kind>(plan), plan->M_total, plan->d, plan->m, plan->window_shape, plan->psi);
}

// Every entry holds the product of the folded signed weights of one window
// point and the grid index it lands on; the cosine adjoint's interior halves
// are left to the adjoint, which applies them to the folded grid.
template <class Kind>
void precompute_full_psi(typename Kind::plan_type *plan) {
    if (!owns_psi(plan, PRE_PSI_TENSOR) || !grid_holds_window_and_coefficients<Kind>(plan)) return;
    order_nodes<Kind>(plan);
    const int64_t m = plan->m, width = window_width(m), *n = plan->n;
    // The window's points fold onto the stored period; the unfolded start is
    // the window start u + m.
    const auto fold = [&](int64_t t, int64_t start, const double *window, int64_t *coordinate, double *weight) {
        fold_row<Kind>(start - m, n[t], width, window, false, coordinate, weight);
    };
    fill_tensor_table(locator_of<Kind>(plan), fold, plan->M_total, plan->d, m, plan->window_shape, n, plan->psi,
                      plan->psi_grid_index, plan->psi_count);
}

template <class Kind>
void precompute_one_psi(typename Kind::plan_type *plan) {
    switch (table_flag(plan->flags)) {
    case PRE_PSI_PER_DIM:
        precompute_psi<Kind>(plan);
        break;
    case PRE_PSI_TENSOR:
        precompute_full_psi<Kind>(plan);
        break;
    case PRE_FG_PSI_FACTORS:
        precompute_fg_psi<Kind>(plan);
        break;
    case PRE_LIN_PSI:
        precompute_lin_psi<Kind>(plan);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" {

void kivc_precompute_lin_psi(kivc_plan *plan) { precompute_lin_psi<cosine_kind>(plan); }
void kivc_precompute_fg_psi(kivc_plan *plan) { precompute_fg_psi<cosine_kind>(plan); }
void kivc_precompute_psi(kivc_plan *plan) { precompute_psi<cosine_kind>(plan); }
void kivc_precompute_full_psi(kivc_plan *plan) { precompute_full_psi<cosine_kind>(plan); }
void kivc_precompute_one_psi(kivc_plan *plan) { precompute_one_psi<cosine_kind>(plan); }

void kivs_precompute_lin_psi(kivs_plan *plan) { precompute_lin_psi<sine_kind>(plan); }
void kivs_precompute_fg_psi(kivs_plan *plan) { precompute_fg_psi<sine_kind>(plan); }
void kivs_precompute_psi(kivs_plan *plan) { precompute_psi<sine_kind>(plan); }
void kivs_precompute_full_psi(kivs_plan *plan) { precompute_full_psi<sine_kind>(plan); }
void kivs_precompute_one_psi(kivs_plan *plan) { precompute_one_psi<sine_kind>(plan); }

} // extern "C"
