// A plan record that starts zeroed and is finalised when the test leaves its
// scope, whatever the test's outcome.
#pragma once

#include <cstring>

#include "kivf.h"
#include "kivk.h"

namespace kivf_test {

template <class Plan, void (*Finalize)(Plan *)>
struct plan_guard {
    Plan plan;
    plan_guard() { std::memset(&plan, 0, sizeof plan); }
    ~plan_guard() { Finalize(&plan); }
    plan_guard(const plan_guard &) = delete;
    plan_guard &operator=(const plan_guard &) = delete;
};

// The flag words of the default initialisation forms: one dimension; more
// dimensions (cosine and sine); more dimensions (core).
constexpr unsigned default_flags_1d =
    PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F | OUT_OF_PLACE_FFT | CREATE_FFT_PLANS;
constexpr unsigned cosine_sine_default_flags =
    PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS | SORT_NODE_INDICES;
constexpr unsigned core_default_flags = cosine_sine_default_flags | ADJOINT_OMP_BLOCKWISE;
constexpr unsigned default_fftw_flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;

using core_plan_guard = plan_guard<kivf_plan, kivf_finalize>;
using cosine_plan_guard = plan_guard<kivc_plan, kivc_finalize>;
using sine_plan_guard = plan_guard<kivs_plan, kivs_finalize>;
using summation_plan_guard = plan_guard<kivk_plan, kivk_finalize>;

} // namespace kivf_test
