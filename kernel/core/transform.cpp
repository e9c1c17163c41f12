// Entries of the transform and its adjoint.  Until the fast path lands they
// compute the exact sums.
#include "kivf.h"

extern "C" {
void kivf_trafo(kivf_plan *plan) { kivf_trafo_direct(plan); }
void kivf_adjoint(kivf_plan *plan) { kivf_adjoint_direct(plan); }
void kivf_trafo_1d(kivf_plan *plan) { kivf_trafo_direct(plan); }
void kivf_trafo_2d(kivf_plan *plan) { kivf_trafo_direct(plan); }
void kivf_trafo_3d(kivf_plan *plan) { kivf_trafo_direct(plan); }
void kivf_adjoint_1d(kivf_plan *plan) { kivf_adjoint_direct(plan); }
void kivf_adjoint_2d(kivf_plan *plan) { kivf_adjoint_direct(plan); }
void kivf_adjoint_3d(kivf_plan *plan) { kivf_adjoint_direct(plan); }
}
