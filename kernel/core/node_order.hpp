// The order in which the window steps visit the nodes: by the row-major grid
// index of the wrapped window start, so that consecutive nodes touch
// neighbouring grid memory and the blockwise adjoint finds a block's nodes by
// binary search.
#pragma once

#include <cstdint>

#include "kivf.h"
#include "window_step.hpp"

namespace kivf::detail {

// Row-major index, over n[0] x .. x n[d-1], of the wrapped window start of node j.
int64_t sort_key(const kivf_plan *plan, int64_t j);

// Index of the highest key bit to sort by: every key is below 2^(rhigh+1);
// -1 when all keys are 0 (one grid point, or d < 1).
int64_t sort_width(const kivf_plan *plan);

// Fills node_indices with (key, j) for every node and sorts it stably by key.
// Does nothing without SORT_NODE_INDICES (the plan keeps no node_indices).
void order_nodes(kivf_plan *plan);

// The order the window steps visit the nodes in: sorted under
// SORT_NODE_INDICES, by index otherwise.
inline node_order visiting_order(const kivf_plan *plan) {
    return {plan->M_total, (plan->flags & SORT_NODE_INDICES) ? plan->node_indices : nullptr};
}

} // namespace kivf::detail
