// Plans made one after another must see the memory the ones before took.
// The system grants any block at once and commits its pages only when they
// are written, so a plan whose initialisation leaves its tables unwritten
// (they were filled by the precomputation, the grids by the first transform)
// took nothing as far as the next plan's memory check could tell: two plans
// that each needed 60% of the machine both passed, and their precomputations
// met the out-of-memory killer.
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "kivf.h"
#include "kivf_fpt.h"
#include "kivf_mri.h"
#include "kivh.h"
#include "kivk.h"
#include "kivr.h"
#include "memory_refusal.hpp"
#include "util/memory.hpp"

namespace {

using kivf_test::MiB;

struct plan_in_a_row {
    const char *module;
    std::function<void()> make; // makes one plan and keeps it
};

double gaussian_width = 0.1;

// Each plan needs 85 to 110 MiB (the window tables mostly, all above the
// 64 MiB from which requests are checked) and writes about as much at its
// initialisation, so under a cap of 160 MiB the first fits and the second,
// left with 50 to 75 MiB, does not.  Under AddressSanitizer the written
// pages weigh an eighth more (their shadow), which only widens the gap.
// Unwritten, the first plan would leave more than 130 MiB: the second would
// pass.
TEST(MemoryDeathTest, ASecondPlanThatDoesNotFitBesideTheFirstIsRefused) {
    const plan_in_a_row cases[] = {
        {"core", [] { kivf_init_2d(new kivf_plan, 64, 64, 300000); }},
        {"cosine", [] { kivc_init_2d(new kivc_plan, 64, 64, 300000); }},
        {"sine", [] { kivs_init_2d(new kivs_plan, 64, 64, 300000); }},
        // Half the need is the inner plan's (its window table, grids and node
        // order), half the plan's own window table and arrays.
        {"nonequispaced frequencies",
         [] {
             const int N = 256;
             kivn_init(new kivn_plan, 1, 262144, 262144, &N);
         }},
        {"MRI, 2d1d",
         [] {
             const int N[3] = {64, 64, 16}, n[3] = {128, 128, 32};
             mri_inh_2d1d_init_guru(new mri_inh_2d1d_plan, N, 300000, n, 8, 2.0,
                                    PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F |
                                        CREATE_FFT_PLANS | SORT_NODE_INDICES,
                                    FFTW_ESTIMATE);
         }},
        {"MRI, 3d",
         [] {
             const int N[3] = {64, 64, 16}, n[3] = {128, 128, 32};
             mri_inh_3d_init_guru(new mri_inh_3d_plan, N, 250000, n, 8, 2.0,
                                  PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F |
                                      CREATE_FFT_PLANS | SORT_NODE_INDICES,
                                  FFTW_ESTIMATE);
         }},
        {"sphere, inner plan", [] { kivh_init(new kivh_plan, 32, 360000); }},
        {"rotation group", [] { kivr_init(new kivr_plan, 4, 250000); }},
        // The refusal comes from the second plan's source plan.
        {"summation",
         [] {
             kivk_init_guru(new kivk_plan, 2, 300000, 1000, gaussian, &gaussian_width, 0, 64, 8, 4, 0.0, 0.0);
         }},
        // A million family records: the vectors of 2^t values need a t
        // whose measured DCT plans take half a minute to make.
        {"polynomial transform set", [] { fpt_init(1000000, 4, 0); }},
    };
    for (const auto &c : cases) kivf_test::expect_second_refused(160 * MiB, c.make, c.module);
}

} // namespace
