// Internal entries of the fast transform.
#pragma once

#include "kivf.h"

namespace kivf::detail {

// The dimension-independent path (the window walk recursing at run time),
// which serves every d without a compile-time walk; exposed so that tests can
// run it on plans of any dimension.
void trafo_general(kivf_plan *plan);
void adjoint_general(kivf_plan *plan);

} // namespace kivf::detail
