/*
 * Sorts the plan's node indices by the row-major grid index of each node's wrapped window start,
 * and only when the plan asks for sorted indices, keeps node_indices and its grid has points.
 */
#include "node_order.hpp"

#include "util/common.hpp"
#include "window.hpp"
#include "window_step.hpp"

namespace kivf::detail {

int64_t sort_key(const kivf_plan *plan, int64_t j) {
    const double *x = plan->x + j * plan->d;
    int64_t key = 0;
    // Horner-style row-major index: with n = {4, 8} and window starts {1, 3}, the key goes 0*4+1 =
    // 1, then 1*8+3 = 11.
    for (int64_t t = 0; t < plan->d; ++t) key = key * plan->n[t] + wrapped_window_start(plan->n[t], x[t], plan->m);
    return key;
}

int64_t sort_width(const kivf_plan *plan) { return key_bits(plan->d, plan->n); }

void order_nodes(kivf_plan *plan) {
    if (!(plan->flags & SORT_NODE_INDICES) || !plan->node_indices || !grid_has_points(plan->d, plan->n)) return;
    sort_by_window_start(floor_locator{{plan->x, plan->d, plan->n, plan->m}}, plan->d, plan->n, plan->M_total,
                         plan->node_indices);
}

} // namespace kivf::detail
