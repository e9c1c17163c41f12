// The plan with nonequispaced frequencies: initialisation forms, validation
// and release.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/plan.hpp"
#include "core/window.hpp"
#include "kivf.h"
#include "kivn.hpp"
#include "util/arguments.hpp"
#include "util/common.hpp"
#include "util/fft_length.hpp"
#include "util/memory.hpp"

using namespace kivf::detail;

namespace {

constexpr unsigned default_flags = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F | ALLOC_V;
// The inner plan always tabulates its deconvolution, owns its coefficients
// (the grid the frequency nodes spread onto), its samples (the outer
// samples before their deconvolution, so that the adjoint leaves the
// caller's f as it was) and FFTW plans, and adds its window step blockwise.
constexpr unsigned inner_base_flags =
    PRE_PHI_HUT_INV | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS | ADJOINT_OMP_BLOCKWISE;
constexpr unsigned inner_fftw_flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;
constexpr int default_cut_off = 8;

void apply_trafo_thunk(void *plan) { kivn_trafo(static_cast<kivn_plan *>(plan)); }
void apply_adjoint_thunk(void *plan) { kivn_adjoint(static_cast<kivn_plan *>(plan)); }

// The nearest int to an integral-valued double, saturating (NaN gives 0):
// nonsense sizes (N[t] = 0 gives an infinite oversampling factor) must not
// reach an undefined conversion.
int saturate(double value) {
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int>(value);
}

// value, plus 1 when it is odd, without passing INT32_MAX.
int made_even(int value) { return (value % 2 != 0 && value < INT32_MAX) ? value + 1 : value; }

// The intervals of the interpolation table: 1024 per grid step, up to the
// window's end at m+1 steps (a cut-off beyond 2^21 would overflow the 32-bit
// K).
int lin_intervals(const kivn_plan *plan) { return saturate((static_cast<double>(plan->m) + 1.0) * 1024.0); }

// The bytes of the plan's own window table.
memory_need window_table_need(const kivn_plan *plan) {
    const int64_t d = plan->d, N_total = plan->N_total;
    memory_need need;
    if (kivn::table_flag(plan->flags) == PRE_LIN_PSI) need.add<double>((int64_t{lin_intervals(plan)} + 1) * d);
    if (kivn::table_flag(plan->flags) == PRE_PSI_PER_DIM)
        need.add<double>(saturating_product(N_total, d, kivn::width(plan)));
    if (kivn::table_flag(plan->flags) == PRE_PSI_TENSOR)
        need.add_bytes(window_points(d, plan->m), (sizeof(double) + sizeof(int64_t)) * static_cast<uint64_t>(N_total))
            .add<int64_t>(N_total);
    return need;
}

// The tables start as zeros, as the core plan's do: the precomputation
// fills them, but their pages must be committed by the initialisation.
void allocate_window_table(kivn_plan *plan) {
    const int64_t d = plan->d, N_total = plan->N_total;
    // The per-node tables together must fit before any of them is taken.
    window_table_need(plan).require();
    switch (kivn::table_flag(plan->flags)) {
    case PRE_LIN_PSI:
        plan->K = lin_intervals(plan);
        plan->psi = allocate_zeroed<double>((static_cast<int64_t>(plan->K) + 1) * d);
        break;
    case PRE_PSI_PER_DIM:
        plan->psi = allocate_zeroed<double>(saturating_product(N_total, d, kivn::width(plan)));
        break;
    case PRE_PSI_TENSOR: {
        const int64_t L = window_points(d, plan->m);
        plan->psi = allocate_zeroed<double>(saturating_product(N_total, L));
        plan->psi_count = allocate_zeroed<int64_t>(N_total);
        plan->psi_grid_index = allocate_zeroed<int64_t>(saturating_product(N_total, L));
        break;
    }
    default:
        break;
    }
}

unsigned inner_flags(const kivn_plan *plan) {
    unsigned flags = inner_base_flags | kivn::table_flag(plan->flags);
    if (plan->d == 1) flags |= OUT_OF_PLACE_FFT;
    return flags;
}

// Every array of the plan and of its inner plan, which together must fit
// before any of them is allocated (and all of which the initialisation
// writes).
memory_need plan_and_inner_need(const kivn_plan *plan, const int *inner_n) {
    const int64_t d = plan->d, N_total = plan->N_total, M_total = plan->M_total;
    const unsigned flags = plan->flags;
    memory_need need = window_table_need(plan);
    if (flags & ALLOC_X) need.add<double>(d * M_total);
    if (flags & ALLOC_F) need.add<kivf_complex>(M_total);
    if (flags & ALLOC_V) need.add<double>(d * N_total);
    if (flags & ALLOC_F_HAT) need.add<kivf_complex>(N_total);
    // inner_x, v_order, and the scratch of the sort that fills v_order.
    need.add<double>(d * M_total).add<node_sort_pair>(2 * N_total);
    // The deconvolution factors, a node each, which the precomputation adds.
    if (flags & PRE_PHI_HUT_INV) need.add<double>(M_total);
    return need.add_need(
        core_plan_need(plan->d, plan->inner_N, static_cast<int>(M_total), inner_n, plan->m, 0, inner_flags(plan)));
}

// The inner plan's FFTW plans are made by the first fast transform
// (kivn::make_inner_fft_plans): planning its grid (lengths such as 34, 60 or
// 168, which FFTW plans slowly) would cost a small plan's set-up several
// times all the rest, and a plan used only for the exact sums, or only
// made and released, never needs them.  Its grids and window table are
// allocated here, as every block of the plan, and written where the plan is
// checked (allocate_filled_before_read): the precomputation and the
// transforms fill them later, but a second plan must see the memory they
// take.
void build_inner_plan(kivn_plan *plan, const int *inner_n) {
    const unsigned flags = inner_flags(plan);
    plan->inner_plan = allocate<kivf_plan>(1);
    std::memset(static_cast<void *>(plan->inner_plan), 0, sizeof(kivf_plan));
    init_guru_for_owner(plan->inner_plan, plan->d, plan->inner_N, static_cast<int>(plan->M_total), inner_n, plan->m,
                        flags, inner_fftw_flags, {true});
    plan->inner_plan->x = plan->inner_x;
    plan->inner_f_hat = plan->inner_plan->f_hat;
}

// The set-up of every init once the parameters are stored.  The inner FFT
// lengths are those of the formula, ceil(inner_N[t] * oversampling_factor[t])
// made even, or with `fast_lengths` the next even fast length above them
// (fast_fft_length, any power of two: the inner grid is transformed by the
// library's line FFT): the default inits' plans of large bandwidths would
// otherwise hit lengths such as 2359320 = 120 * 19661 (N = 2^20) or 2328 =
// 24 * 97 (N = 1024), whose FFTs run two to four times longer.
void set_up(kivn_plan *plan, bool fast_lengths) {
    const int d = plan->d, m = plan->m;
    plan->inner_N = allocate<int>(d);
    plan->enlarge = allocate<double>(d);
    plan->oversampling_factor = allocate<double>(d);
    plan->n = plan->N_oversampled;
    buffer<int> inner_n(d);
    int64_t inner_total = 1;
    for (int t = 0; t < d; ++t) {
        const double oversampled = static_cast<double>(plan->N_oversampled[t]);
        plan->enlarge[t] = 2.0 * m / oversampled + 1.0;
        // A negative cut-off leaves the fast path unused (the exact sums
        // serve the plan); its inner grid is sized as for m = 0 rather than
        // shrunk below the bandwidth, or to a negative extent.
        const double grid_enlarge = m < 0 ? 1.0 : plan->enlarge[t];
        // The product is N_oversampled + 2m up to its rounding, which can
        // fall an ulp below (9 + 2*6 gives 20.999999999999996): truncated,
        // an odd N_oversampled would lose the grid's last frequency, and a
        // window near v = 1/2 would wrap its inner points (weights up to
        // e^(-b) of its peak) onto the grid's other end.
        plan->inner_N[t] = made_even(saturate(std::round(grid_enlarge * oversampled)));
        // An inner grid beyond 2^63 points cannot exist; the product saturates.
        if (__builtin_mul_overflow(inner_total, static_cast<int64_t>(plan->inner_N[t]), &inner_total))
            inner_total = INT64_MAX;
        plan->oversampling_factor[t] = oversampled / static_cast<double>(plan->N[t]);
        const double length = std::ceil(static_cast<double>(plan->inner_N[t]) * plan->oversampling_factor[t]);
        // A plan whose oversampling factor is not a number (N[t] = 0) never
        // runs its inner plan fast; its grid is kept to the bandwidth.
        inner_n[t] = std::isfinite(length) ? made_even(saturate(length)) : plan->inner_N[t];
        if (fast_lengths) inner_n[t] = static_cast<int>(fast_fft_length(inner_n[t], true, INT_MAX));
    }
    plan->inner_N_total = inner_total;
    plan->window_shape = allocate<double>(d);
    for (int t = 0; t < d; ++t) plan->window_shape[t] = (2.0 - 1.0 / plan->oversampling_factor[t]) * pi;

    // Every array that a caller or a transform may read before it is filled
    // starts as zeros, so that no such read is undefined, and every block is
    // written here, so that a second plan sees the memory this one takes.
    const required_together checked(plan_and_inner_need(plan, inner_n.get()));
    const unsigned flags = plan->flags;
    if (flags & ALLOC_X) plan->x = allocate_zeroed<double>(d * plan->M_total);
    if (flags & ALLOC_F) plan->f = allocate_zeroed<kivf_complex>(plan->M_total);
    if (flags & ALLOC_V) plan->v = allocate_zeroed<double>(d * plan->N_total);
    if (flags & ALLOC_F_HAT) plan->f_hat = allocate_zeroed<kivf_complex>(plan->N_total);
    plan->K = 0;
    plan->psi = nullptr;
    plan->psi_count = nullptr;
    plan->psi_grid_index = nullptr;
    allocate_window_table(plan);
    plan->phi_hut_inv = nullptr;
    plan->precomputed = 0;
    plan->inner_x = allocate_zeroed<double>(d * plan->M_total);
    plan->v_order = allocate_zeroed<node_sort_pair>(plan->N_total);

    build_inner_plan(plan, inner_n.get());
    plan->apply_trafo = apply_trafo_thunk;
    plan->apply_adjoint = apply_adjoint_thunk;
}

void store_parameters(kivn_plan *plan, int d, int N_total, int M_total, const int *N, const int *N_oversampled, int m,
                      unsigned flags) {
    plan->N_total = N_total;
    plan->M_total = M_total;
    plan->d = d;
    plan->m = m;
    plan->flags = flags;
    plan->N = allocate<int>(d);
    plan->N_oversampled = allocate<int>(d);
    for (int t = 0; t < d; ++t) {
        plan->N[t] = N[t];
        plan->N_oversampled[t] = N_oversampled[t];
    }
}

} // namespace

extern "C" {

void kivn_init_help(kivn_plan *plan) { set_up(plan, false); }

void kivn_init_guru(kivn_plan *plan, int d, int N_total, int M_total, const int *N, const int *N_oversampled, int m,
                    unsigned flags) {
    if (d > 0) {
        require_array(N, "kivn_init_guru", "N");
        require_array(N_oversampled, "kivn_init_guru", "N_oversampled");
    }
    store_parameters(plan, d, N_total, M_total, N, N_oversampled, m, flags);
    kivn_init_help(plan);
}

void kivn_init(kivn_plan *plan, int d, int N_total, int M_total, const int *N) {
    if (d > 0) require_array(N, "kivn_init", "N");
    buffer<int> oversampled(d);
    for (int t = 0; t < d; ++t) oversampled[t] = made_even(saturate(std::ceil(1.5 * static_cast<double>(N[t]))));
    store_parameters(plan, d, N_total, M_total, N, oversampled.get(), default_cut_off, default_flags);
    set_up(plan, true);
}

void kivn_init_1d(kivn_plan *plan, int N, int M) { kivn_init(plan, 1, N, M, &N); }

const char *kivn_check(const kivn_plan *plan) {
    if (!plan->f) return "Member f not initialized.";
    if (!plan->x) return "Member x not initialized.";
    if (!plan->f_hat) return "Member f_hat not initialized.";
    if (!plan->v) return "Member v not initialized.";
    // Written so that NaN, which fails every comparison, is out of range.
    const auto outside = [](const double *values, int64_t count) {
        for (int64_t i = 0; i < count; ++i)
            if (!(values[i] >= -0.5 && values[i] < 0.5)) return true;
        return false;
    };
    if (outside(plan->x, plan->d * plan->M_total)) return "ths->x out of range [-0.5,0.5)";
    if (outside(plan->v, plan->d * plan->N_total)) return "ths->v out of range [-0.5,0.5)";
    for (int t = 0; t < plan->d; ++t)
        if (!(plan->oversampling_factor[t] > 1.0)) return "Oversampling factor too small";
    return nullptr;
}

void kivn_finalize(kivn_plan *plan) {
    // Every member is cleared once released: a second call finds nothing.
    if (plan->inner_plan) kivf_finalize(plan->inner_plan);
    release_block(plan->inner_plan);
    release_block(plan->inner_N);
    release_block(plan->N);
    release_block(plan->N_oversampled);
    plan->n = nullptr; // N_oversampled itself
    release_block(plan->oversampling_factor);
    release_block(plan->enlarge);
    release_block(plan->window_shape);
    const unsigned flags = plan->flags, table = kivn::table_flag(flags);
    if (table == PRE_PSI_TENSOR) {
        release_block(plan->psi_grid_index);
        release_block(plan->psi_count);
    }
    if (table) release_block(plan->psi);
    release_block(plan->phi_hut_inv); // null when never made
    if (flags & ALLOC_F) release_block(plan->f);
    if (flags & ALLOC_F_HAT) release_block(plan->f_hat);
    if (flags & ALLOC_X) release_block(plan->x);
    if (flags & ALLOC_V) release_block(plan->v);
    release_block(plan->inner_x);
    release_block(plan->v_order);
    plan->inner_f_hat = nullptr; // the inner plan's
}

} // extern "C"
