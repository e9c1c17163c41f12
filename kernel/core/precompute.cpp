// The window tables in psi, one strategy per plan.
//
// psi is allocated for one strategy only, so each operation first checks that
// the plan's table is its own and otherwise returns without writing anything:
// filling a table of another layout would run past the end of psi.
#include <algorithm>
#include <cmath>

#include "kivf.h"
#include "node_order.hpp"
#include "plan.hpp"
#include "util/common.hpp"
#include "util/team.hpp"
#include "window.hpp"
#include "window_row.hpp"
#include "window_step.hpp"

using namespace kivf::detail;

namespace {

bool owns_table(const kivf_plan *plan, unsigned flag) { return table_flag(plan->flags) == flag; }

// Whether the node tables can be filled: the plan owns the table, and every
// grid holds a point for the nodes' windows to start at.  A plan without one
// transforms by the exact sums, and its tables stay as the init left them.
bool fills_node_table(const kivf_plan *plan, unsigned flag) {
    return owns_table(plan, flag) && plan->d >= 0 && grid_has_points(plan->d, plan->n);
}

floor_locator locator_of(const kivf_plan *plan) { return {{plan->x, plan->d, plan->n, plan->m}}; }

} // namespace

extern "C" {

void kivf_precompute_lin_psi(kivf_plan *plan) {
    if (!owns_table(plan, PRE_LIN_PSI)) return;
    const int64_t d = plan->d, K = plan->K;
    if (d <= 0 || K < 0) return;
    const team_for_work team(d * K);
    for (int64_t t = 0; t < d; ++t)
        fill_interpolation_table(plan->n[t], K, plan->m, plan->window_shape[t], plan->psi + t * (K + 1));
}

void kivf_precompute_fg_psi(kivf_plan *plan) {
    if (!fills_node_table(plan, PRE_FG_PSI_FACTORS)) return;
    const team_for_work team(operations_of(plan->M_total, plan->d * window_width(plan->m)));
    order_nodes(plan);
    fill_fg_factors(locator_of(plan), plan->M_total, plan->d, plan->m, plan->window_shape, plan->psi);
}

void kivf_precompute_psi(kivf_plan *plan) {
    if (!fills_node_table(plan, PRE_PSI_PER_DIM)) return;
    const team_for_work team(operations_of(plan->M_total, plan->d * window_width(plan->m)));
    order_nodes(plan);
    if (per_dim_fitted(plan->flags, plan->m)) {
        fill_fitted_rows(locator_of(plan), visiting_order(plan), plan->d, plan->m, plan_window_fits(plan),
                         per_dim_rows(plan));
        return;
    }
    fill_window_rows(locator_of(plan), visiting_order(plan), plan->d, plan->m, plan->window_shape, plan->psi);
}

void kivf_precompute_full_psi(kivf_plan *plan) {
    if (!fills_node_table(plan, PRE_PSI_TENSOR)) return;
    const team_for_work team(operations_of(plan->M_total, window_points(plan->d, plan->m)));
    order_nodes(plan);
    fill_tensor_table(locator_of(plan), periodic_place{plan->n, window_width(plan->m)}, plan->M_total, plan->d,
                      plan->m, plan->window_shape, plan->n, plan->psi, plan->psi_grid_index, plan->psi_count);
}

void kivf_precompute_one_psi(kivf_plan *plan) {
    // psi holds the table of one strategy only: the one the window step reads.
    switch (table_flag(plan->flags)) {
    case PRE_LIN_PSI:
        kivf_precompute_lin_psi(plan);
        break;
    case PRE_FG_PSI_FACTORS:
        kivf_precompute_fg_psi(plan);
        break;
    case PRE_PSI_PER_DIM:
        kivf_precompute_psi(plan);
        break;
    case PRE_PSI_TENSOR:
        kivf_precompute_full_psi(plan);
        break;
    default:
        break;
    }
}

} // extern "C"
