// Internal entries of the fast transform.
#pragma once

#include "kivf.h"

namespace kivf::detail {

// Whether the plan gets the exact sums instead of the fast path: sizes too
// small for the window, grids no larger than the bandwidth, negative
// cut-offs, interpolation tables without an interval, missing FFT plans.
// Modules that run the fast path's steps themselves ask the same question.
bool falls_back_to_direct(const kivf_plan *plan);

// The dimension-independent path (the window walk recursing at run time),
// which serves every d without a compile-time walk; exposed so that tests can
// run it on plans of any dimension.
void trafo_general(kivf_plan *plan);
void adjoint_general(kivf_plan *plan);

// kivf_trafo_2d and kivf_adjoint_2d for a plan whose owner keeps its node
// order current (order_nodes after every change of x): strategies without a
// node table, which otherwise sort the nodes in every call, take the order
// as it is.  With a stale order the blockwise adjoint loses the windows of
// the nodes whose keys no longer say where they lie.
void trafo_2d_in_kept_order(kivf_plan *plan);
void adjoint_2d_in_kept_order(kivf_plan *plan);

} // namespace kivf::detail
