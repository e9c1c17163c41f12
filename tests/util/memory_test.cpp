// Plans made one after another must see the memory the ones before took.
// The system grants any block at once and commits its pages only when they
// are written, so a plan whose initialisation leaves its blocks unwritten
// (tables filled by the precomputation, grids by the first transform, the
// arrays the caller fills) took nothing as far as the next plan's memory
// check could tell: two plans that each needed 60% of the machine both
// passed, and their first use met the out-of-memory killer.
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "kivf.h"
#include "kivf_mri.h"
#include "kivf_solver.h"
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

// A solver over a one-dimensional core plan of 2^16 coefficients and 2^21
// samples without window table, grids or arrays of its own: CGNR's three
// sample vectors take 96 MiB, its three coefficient vectors 3 MiB.
void make_solver() {
    const int N = 1 << 16, n = 2 * N;
    auto *plan = new kivf_plan;
    kivf_init_guru(plan, 1, &N, 1 << 21, &n, 2, 0, FFTW_ESTIMATE);
    solver_init_complex(new solver_plan_complex, plan);
}

// The 2d1d and 3d MRI plans with an inner plan of the flags given.
void make_mri_2d1d(int M, unsigned flags) {
    const int N[3] = {1024, 1024, 4}, n[3] = {2048, 2048, 8};
    mri_inh_2d1d_init_guru(new mri_inh_2d1d_plan, N, M, n, 2, 2.0, flags, FFTW_ESTIMATE);
}
void make_mri_3d(int M, unsigned flags) {
    const int N[3] = {1024, 1024, 4}, n[3] = {2048, 2048, 8};
    mri_inh_3d_init_guru(new mri_inh_3d_plan, N, M, n, 2, 2.0, flags, FFTW_ESTIMATE);
}

// Each plan needs 95 to 110 MiB (all above the 64 MiB from which requests
// are checked) and writes about as much at its initialisation, so under a
// cap of 160 MiB the first fits and the second, left with at most 61 MiB,
// does not.  Under AddressSanitizer the written pages weigh an eighth more
// (their shadow), which only widens the gap.  Unwritten, the first plan
// would leave nearly the whole cap: the second would pass.  In the core and
// kivn rows the window tables decide; in the others blocks that nothing
// reads before a transform or the caller fills them: the grids, the MRI
// plans' own arrays, the solver's vectors.
TEST(MemoryDeathTest, ASecondPlanThatDoesNotFitBesideTheFirstIsRefused) {
    const plan_in_a_row cases[] = {
        {"core", [] { kivf_init_2d(new kivf_plan, 64, 64, 300000); }},
        // Half the need is the inner plan's (its window table, grids and node
        // order), half the plan's own window table and arrays.
        {"nonequispaced frequencies",
         [] {
             const int N = 256;
             kivn_init(new kivn_plan, 1, 262144, 262144, &N);
         }},
        // At bandwidth 600 and a thousand points the default flags leave the
        // window table out: the inner grid (2400^2 values, 88 MiB) and the
        // coefficients (1202^2, 22 MiB) decide.
        {"sphere, grids", [] { kivh_init(new kivh_plan, 600, 1000); }},
        // Times, shifts, the slice's arrays and the deconvolution: 24 bytes a
        // sample and 32 a coefficient (72 + 32 MiB).
        {"MRI 2d1d, own arrays", [] { make_mri_2d1d(3 << 20, 0); }},
        // Coefficients and shifts, 24 bytes each (24 MiB), and the deconvolved
        // samples, 16 bytes each (80 MiB).
        {"MRI 3d, own arrays", [] { make_mri_3d(5 << 20, 0); }},
        {"solver", make_solver},
    };
    for (const auto &c : cases) kivf_test::expect_second_refused(160 * MiB, c.make, c.module);
}

// Inits with an inner plan, and the solver's: the inner plan's arrays and
// the outer ones each fit within the cap but together do not.  Checked one
// after the other, the inner plan passed and was written, and the outer
// arrays were refused only after it (or, each below the 64 MiB from which
// requests are checked, not at all); checked together, the plan is refused
// before any of its arrays is allocated.  Within 256 MiB every row is made
// as usual.
TEST(MemoryDeathTest, InnerAndOwnArraysThatFitAloneButNotTogetherAreRefusedFirst) {
    const struct {
        const char *name;
        uint64_t cap;
        std::function<void()> make;
    } cases[] = {
        // Inner: nodes and samples, 64 MiB; own arrays 80 MiB.
        {"MRI 2d1d", 128 * MiB, [] { make_mri_2d1d(1 << 21, ALLOC_X | ALLOC_F); }},
        // Inner: nodes and samples, 80 MiB; own arrays 56 MiB.
        {"MRI 3d", 128 * MiB, [] { make_mri_3d(1 << 21, ALLOC_X | ALLOC_F); }},
        // Inner grid 88 MiB; own coefficients 22 MiB.
        {"sphere", 96 * MiB, [] { kivh_init(new kivh_plan, 600, 1000); }},
        // Inner: nodes and samples, 80 MiB; own nodes and samples 80 MiB.
        {"rotation group", 128 * MiB,
         [] { kivr_init_guru(new kivr_plan, 4, 1 << 21, KIVR_ALLOC_X | KIVR_ALLOC_F, PRE_PHI_HUT_INV, 6, 1000); }},
        // Each embedded plan needs 87 MiB (its window table and node order),
        // each stage's own arrays 9 MiB.
        {"summation", 96 * MiB,
         [] {
             kivk_init_guru(new kivk_plan, 2, 300000, 300000, gaussian, &gaussian_width, 0, 64, 8, 4, 0.0, 0.0);
         }},
        // Six vectors of 32 and 1 MiB.
        {"solver", 80 * MiB, make_solver},
    };
    for (const auto &c : cases) {
        kivf_test::expect_refused_first(c.cap, c.make, c.name);
        EXPECT_EXIT(
            {
                kivf::detail::cap_available_memory(256 * MiB);
                c.make();
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "")
            << c.name;
    }
}

} // namespace
