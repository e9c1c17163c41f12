// Internal helpers of the sparse transform and its short transforms.
#pragma once

#include "kivf.h"

namespace kivf::detail {

// Runs a plan's window precomputation when its window lives in a node table
// (the nodes were just replaced); the node-independent interpolation table
// and the on-the-fly strategies need nothing.
inline void precompute_node_tables(kivf_plan *plan) {
    if (plan->flags & (PRE_FG_PSI_FACTORS | PRE_PSI_PER_DIM | PRE_PSI_TENSOR)) kivf_precompute_one_psi(plan);
}

} // namespace kivf::detail
