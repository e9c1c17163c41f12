// Initialisations given arguments no plan can be made of: a required array
// that is null, a negative size, sizes whose products pass 64 bits.  Each
// must end through kivf_die before it reads the array or sizes a block,
// with a message that names the argument (the caller's mistake) or, for
// sizes no memory holds, the allocation failure's.  The sanitizer build
// runs these rows, so a product that overflows on the way fails its row.
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kivf.h"
#include "kivf_mri.h"
#include "kivf_solver.h"
#include "kivh.h"
#include "kivk.h"
#include "kivr.h"
#include "memory_refusal.hpp"

namespace {

constexpr unsigned fftw_flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;
constexpr unsigned plan_arrays = ALLOC_X | ALLOC_F | ALLOC_F_HAT | PRE_PHI_HUT_INV;
const char *const out_of_memory = "kivf_malloc: out of memory";

// A record of the given type, zeroed, that an initialisation fills.
template <class Plan>
Plan *fresh() {
    static Plan plan;
    std::memset(static_cast<void *>(&plan), 0, sizeof plan);
    return &plan;
}

double shape_parameter[1] = {0.5};

struct argument_case {
    const char *name;
    const char *message; // what kivf_die is given
    std::function<void()> init;
};

const int N2[2] = {8, 8}, n2[2] = {16, 16}, n3[3] = {16, 16, 16};

const argument_case cases[] = {
    // Required arrays.
    {"kivf_init, N null", "kivf_init: N is null\n", [] { kivf_init(fresh<kivf_plan>(), 1, nullptr, 10); }},
    {"kivf_init_guru, N null", "kivf_init_guru: N is null\n",
     [] { kivf_init_guru(fresh<kivf_plan>(), 2, nullptr, 10, n2, 4, plan_arrays, fftw_flags); }},
    {"kivf_init_lin, N null", "kivf_init_lin: N is null\n",
     [] { kivf_init_lin(fresh<kivf_plan>(), 2, nullptr, 10, n2, 4, 0, plan_arrays | PRE_LIN_PSI, fftw_flags); }},
    {"kivn_init, N null", "kivn_init: N is null\n", [] { kivn_init(fresh<kivn_plan>(), 2, 10, 12, nullptr); }},
    {"kivn_init_guru, N null", "kivn_init_guru: N is null\n",
     [] { kivn_init_guru(fresh<kivn_plan>(), 2, 10, 12, nullptr, n2, 4, ALLOC_X | ALLOC_F | ALLOC_F_HAT | ALLOC_V); }},
    {"kivn_init_guru, N_oversampled null", "kivn_init_guru: N_oversampled is null\n",
     [] { kivn_init_guru(fresh<kivn_plan>(), 2, 10, 12, N2, nullptr, 4, ALLOC_X | ALLOC_F | ALLOC_F_HAT | ALLOC_V); }},
    {"mri_inh_2d1d_init_guru, N null", "mri_inh_2d1d_init_guru: N is null\n",
     [] { mri_inh_2d1d_init_guru(fresh<mri_inh_2d1d_plan>(), nullptr, 12, n3, 4, 2.0, plan_arrays, fftw_flags); }},
    {"mri_inh_3d_init_guru, N null", "mri_inh_3d_init_guru: N is null\n",
     [] { mri_inh_3d_init_guru(fresh<mri_inh_3d_plan>(), nullptr, 12, n3, 4, 2.0, plan_arrays, fftw_flags); }},
    {"kivk_init_guru, kernel null", "kivk_init_guru: kernel is null\n",
     [] { kivk_init_guru(fresh<kivk_plan>(), 1, 10, 10, nullptr, shape_parameter, 0, 16, 4, 3, 0.0625, 0.0); }},
    {"kivk_init_guru, param null", "kivk_init_guru: param is null\n",
     [] { kivk_init_guru(fresh<kivk_plan>(), 1, 10, 10, gaussian, nullptr, 0, 16, 4, 3, 0.0625, 0.0); }},
    {"kivk_init_guru_kernel, kernel null", "kivk_init_guru_kernel: kernel is null\n",
     [] { kivk_init_guru_kernel(fresh<kivk_plan>(), 1, nullptr, shape_parameter, 0, 16, 3, 0.0625, 0.0); }},
    {"kivk_init_guru_kernel, param null", "kivk_init_guru_kernel: param is null\n",
     [] { kivk_init_guru_kernel(fresh<kivk_plan>(), 2, multiquadric, nullptr, 0, 16, 3, 0.0625, 0.0); }},
    // Negative sizes.
    {"kivr_init, B = -1", "kivr_init: B is negative\n", [] { kivr_init(fresh<kivr_plan>(), -1, 3); }},
    {"kivr_init, M = -1", "kivr_init: M is negative\n", [] { kivr_init(fresh<kivr_plan>(), 2, -1); }},
    {"kivr_init_guru_advanced, n = 0", "kivr_init_guru_advanced: n is below 1\n",
     [] { kivr_init_guru_advanced(fresh<kivr_plan>(), 2, 3, 0, 0, 6, 1000, 0); }},
    {"kivk_init_guru, N_total = -1", "kivk_init_guru: N_total is negative\n",
     [] { kivk_init_guru(fresh<kivk_plan>(), 1, -1, 10, gaussian, shape_parameter, 0, 16, 4, 3, 0.0625, 0.0); }},
    {"kivk_init_guru, M_total = -1", "kivk_init_guru: M_total is negative\n",
     [] { kivk_init_guru(fresh<kivk_plan>(), 1, 10, -1, gaussian, shape_parameter, 0, 16, 4, 3, 0.0625, 0.0); }},
    {"kivk_init_guru, n = -16", "kivk_init_guru: n is negative\n",
     [] { kivk_init_guru(fresh<kivk_plan>(), 1, 10, 10, gaussian, shape_parameter, 0, -16, 4, 3, 0.0625, 0.0); }},
    // Products beyond 64 bits (or an int) are sizes no memory holds.
    {"kivf_init_guru, (2m+2) d M", out_of_memory,
     [] { kivf_init_guru(fresh<kivf_plan>(), 2, N2, INT_MAX, n2, INT_MAX, plan_arrays | PRE_PSI_PER_DIM, fftw_flags); }},
    {"kivf_init_guru, (2m+2)^d M", out_of_memory,
     [] { kivf_init_guru(fresh<kivf_plan>(), 2, N2, INT_MAX, n2, 1 << 20, PRE_PSI_TENSOR, fftw_flags); }},
    {"kivn_init_guru, N_total d (2m+2)", out_of_memory,
     [] { kivn_init_guru(fresh<kivn_plan>(), 2, INT_MAX, 12, N2, n2, INT_MAX, PRE_PSI_PER_DIM); }},
    {"kivh_init_guru, (2N+2)^2", out_of_memory,
     [] { kivh_init_guru(fresh<kivh_plan>(), INT_MAX, 10, KIVH_ALLOC_F_HAT | KIVH_DIRECT_KIVF, 0, 6); }},
    {"kivh_init_guru, grid nodes 2(N+1)(N+2)", out_of_memory,
     [] { kivh_init_guru(fresh<kivh_plan>(), INT_MAX, 0, KIVH_GRID_NODES | KIVH_ALLOC_X | KIVH_DIRECT_KIVF, 0, 6); }},
    {"kivk_init_guru, 2n", out_of_memory,
     [] { kivk_init_guru(fresh<kivk_plan>(), 1, 10, 10, gaussian, shape_parameter, 0, INT_MAX, 4, 3, 0.0, 0.0); }},
    {"kivk_init_guru, p^2 near-table intervals", out_of_memory,
     [] { kivk_init_guru(fresh<kivk_plan>(), 1, 10, 10, gaussian, shape_parameter, 0, 16, 4, INT_MAX, 0.0625, 0.0); }},
    {"solver, 3 M_total", out_of_memory,
     [] {
         // A plan header of more samples than three vectors' bytes can count.
         kivf_plan *plan = fresh<kivf_plan>();
         plan->N_total = 16;
         plan->M_total = INT64_MAX / 2;
         solver_init_advanced_complex(fresh<solver_plan_complex>(), plan, SOLVER_CGNR);
     }},
};

TEST(BadArgumentDeathTest, RefusedThroughKivfDieWithTheArgumentNamed) {
    for (const argument_case &c : cases) {
        EXPECT_EXIT(
            {
                kivf_die_hook = kivf_test::report_and_exit;
                c.init();
                std::fputs("accepted\n", stderr);
                std::_Exit(0);
            },
            testing::ExitedWithCode(1), c.message)
            << c.name;
    }
}

} // namespace
