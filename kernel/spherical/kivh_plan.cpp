// The spherical plan: initialisation forms, the hand-over of the points to
// the inner kivf plan, and release.
#include <cstdint>
#include <cstring>

#include "kivh.h"
#include "core/node_order.hpp"
#include "core/plan.hpp"
#include "spherical/kivh.hpp"
#include "util/common.hpp"
#include "util/fft_length.hpp"
#include "util/memory.hpp"

using namespace kivf::detail;

namespace {

constexpr unsigned default_kivf_flags = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | CREATE_FFT_PLANS | ADJOINT_OMP_BLOCKWISE;
constexpr int default_cutoff = 6;

// The inner plan works on the outer plan's arrays, which the outer plan
// releases: arrays of its own would be lost when the pointers are replaced,
// and the outer arrays released twice.  Its FFT plans are always made, since
// nothing else could make them for an embedded plan.
constexpr unsigned inner_owned_arrays = ALLOC_X | ALLOC_F_HAT | ALLOC_F;

// Window strategies whose tables kivf_precompute_one_psi fills.
constexpr unsigned window_tables = PRE_LIN_PSI | PRE_FG_PSI_FACTORS | PRE_PSI_PER_DIM | PRE_PSI_TENSOR;

// The inner plan's FFT length: the smallest fast length (fast_fft_length)
// of at least 4N, an oversampling of about 2 of its 2N+2 frequencies, with
// at most 2^3 (4096 took twice as long as 4116 under FFTW's own plan of the
// grid).  4N itself often has a large prime (4092 = 4 * 3 * 11 * 31 at N =
// 1023, 1020 = 4 * 3 * 5 * 17 at N = 255).
int inner_fft_length(int N) { return static_cast<int>(fast_fft_length(4 * static_cast<int64_t>(N), false, 3)); }

// The inner flags of the simple initialisations.  The per-point window table
// (2(2m+2) doubles a point, 235 MB for a million points at m = 6) is read
// faster than the window step evaluates the rows from the shared fit of the
// window, and pays where the rows are most of the transform's work: at
// bandwidth 255 and 2^20 points it makes the transforms 1.8x faster.  Where
// the inner grid is at least as large as the table, the grid's FFT and
// traffic dominate, the evaluated rows cost a few per cent (bandwidth 1023),
// and the table would nearly double the plan's memory: there it is left out.
unsigned default_inner_flags(int N, int64_t M) {
    const double table_bytes = 2.0 * (2 * default_cutoff + 2) * sizeof(double) * static_cast<double>(M);
    const double side = static_cast<double>(inner_fft_length(N));
    const double grid_bytes = side * side * sizeof(kivf_complex);
    return table_bytes <= grid_bytes ? default_kivf_flags & ~PRE_PSI_PER_DIM : default_kivf_flags;
}

// The nodes of KIVH_GRID_NODES, 2(N+1)(N+2), saturating as every size of
// an initialisation.
int64_t grid_points(int N) { return saturating_product(2, int64_t{N} + 1, int64_t{N} + 2); }

void trafo_thunk(void *plan) { kivh_trafo(static_cast<kivh_plan *>(plan)); }
void adjoint_thunk(void *plan) { kivh_adjoint(static_cast<kivh_plan *>(plan)); }

void write_grid(kivh_plan *p) {
    const int64_t N = p->N, columns = N + 2;
    const double step = grid_step(p->N);
    for (int64_t i = 0; i <= 2 * N + 1; ++i)
        for (int64_t t = 0; t < columns; ++t) {
            p->x[2 * (i * columns + t)] = static_cast<double>(i - (N + 1)) * step;
            p->x[2 * (i * columns + t) + 1] = static_cast<double>(t) * step;
        }
}

} // namespace

extern "C" {

void kivh_init_guru(kivh_plan *p, int N, int M, unsigned flags, unsigned kivf_flags, int kivf_cutoff) {
    const int64_t side = 2 * static_cast<int64_t>(N) + 2;
    p->N_total = saturating_product(side, side);
    p->M_total = (flags & KIVH_GRID_NODES) ? grid_points(N) : M;
    p->N = N;
    p->flags = flags;
    const bool inner = has_inner_plan(p);
    const int length = inner ? inner_fft_length(N) : 0;
    const int frequencies[2] = {static_cast<int>(side), static_cast<int>(side)}, fft_lengths[2] = {length, length};
    const unsigned inner_flags = (kivf_flags & ~inner_owned_arrays) | CREATE_FFT_PLANS;

    // The plan's arrays and its inner plan's must fit together before any of
    // them is allocated.
    memory_need need;
    if (flags & KIVH_KEEP_COEFFS) need.add<kivf_complex>(p->N_total);
    if (flags & KIVH_ALLOC_F_HAT) need.add<kivf_complex>(p->N_total);
    if (flags & KIVH_ALLOC_F) need.add<kivf_complex>(p->M_total);
    if (flags & KIVH_ALLOC_X) need.add<double>(saturating_product(2, p->M_total));
    if (inner)
        need.add_need(core_plan_need(2, frequencies, static_cast<int>(p->M_total), fft_lengths, kivf_cutoff, 0,
                                     inner_flags));
    const required_together checked(need);

    // Every block is written here, as the inner plan's are, so that a later
    // plan sees the memory they take.
    p->f_hat_work = (flags & KIVH_KEEP_COEFFS) ? allocate_zeroed<kivf_complex>(p->N_total) : nullptr;
    if (flags & KIVH_ALLOC_F_HAT) p->f_hat = allocate_zeroed<kivf_complex>(p->N_total);
    if (flags & KIVH_ALLOC_F) p->f = allocate_zeroed<kivf_complex>(p->M_total);
    if (flags & KIVH_ALLOC_X) {
        p->x = allocate_zeroed<double>(saturating_product(2, p->M_total));
        if (flags & KIVH_GRID_NODES) write_grid(p);
    }

    std::memset(&p->inner_plan, 0, sizeof p->inner_plan);
    if (inner) {
        kivf_init_guru(&p->inner_plan, 2, frequencies, static_cast<int>(p->M_total), fft_lengths, kivf_cutoff,
                       inner_flags, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        p->inner_plan.f_hat = p->f_hat;
        p->inner_plan.f = p->f;
        p->inner_plan.x = p->x;
    }

    p->apply_trafo = trafo_thunk;
    p->apply_adjoint = adjoint_thunk;
}

void kivh_init_advanced(kivh_plan *p, int N, int M, unsigned flags) {
    const int64_t points = (flags & KIVH_GRID_NODES) ? grid_points(N) : M;
    kivh_init_guru(p, N, M, flags, default_inner_flags(N, points), default_cutoff);
}

void kivh_init(kivh_plan *p, int N, int M) {
    kivh_init_advanced(p, N, M, KIVH_ALLOC_X | KIVH_ALLOC_F_HAT | KIVH_ALLOC_F);
}

// The node order is made here, once for the points, also for the strategies
// that the core transforms would otherwise sort in every call: the fast
// transforms take it as it is.
void kivh_precompute_x(kivh_plan *p) {
    if (!has_inner_plan(p)) return;
    p->inner_plan.x = p->x;
    if (p->inner_plan.flags & window_tables)
        kivf_precompute_one_psi(&p->inner_plan);
    else
        order_nodes(&p->inner_plan);
}

void kivh_finalize(kivh_plan *p) {
    if (!p) return;
    if (has_inner_plan(p)) kivf_finalize(&p->inner_plan);
    if (p->flags & KIVH_KEEP_COEFFS) kivf_free(p->f_hat_work);
    if (p->flags & KIVH_ALLOC_F_HAT) kivf_free(p->f_hat);
    if (p->flags & KIVH_ALLOC_F) kivf_free(p->f);
    if (p->flags & KIVH_ALLOC_X) kivf_free(p->x);
}

} // extern "C"
