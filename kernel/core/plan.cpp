// The core plan: initialisation forms, validation and release.
#include <cmath>
#include <cstdint>

#include "kivf.h"
#include "plan.hpp"
#include "util/arguments.hpp"
#include "util/common.hpp"
#include "util/fft_planning.hpp"
#include "util/grid_fft.hpp"
#include "util/team.hpp"
#include "window.hpp"

using namespace kivf::detail;

namespace {

constexpr unsigned default_flags_1d = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F |
                                      OUT_OF_PLACE_FFT | CREATE_FFT_PLANS;
constexpr unsigned default_flags = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F |
                                   CREATE_FFT_PLANS | SORT_NODE_INDICES | ADJOINT_OMP_BLOCKWISE;
constexpr unsigned default_fftw_flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;

void apply_trafo_thunk(void *plan) { kivf_trafo(static_cast<kivf_plan *>(plan)); }
void apply_adjoint_thunk(void *plan) { kivf_adjoint(static_cast<kivf_plan *>(plan)); }

void store_sizes(kivf_plan *plan, int d, const int *N, int M, const int *n) {
    plan->d = d;
    plan->M_total = M;
    plan->N = allocate<int64_t>(d);
    for (int t = 0; t < d; ++t) plan->N[t] = N[t];
    plan->n = allocate<int64_t>(d);
    for (int t = 0; t < d; ++t) plan->n[t] = grid_length(N, n, t);
}

// The sizes, cut-off, K and flags as the initialisation stores them, with
// what follows from them.
void store_parameters(kivf_plan *plan, int d, const int *N, int M, const int *n, int m, int K, unsigned flags) {
    store_sizes(plan, d, N, M, n);
    plan->m = m;
    plan->K = K;
    plan->flags = flags;
    if (plan->flags & ADJOINT_OMP_BLOCKWISE) plan->flags |= SORT_NODE_INDICES;
    plan->N_total = product(plan->N, d);
    plan->n_total = product(plan->n, d);
    if (table_flag(plan->flags) == PRE_LIN_PSI && plan->K == 0) plan->K = kivf_m2K(plan->m);
}

// The arrays of a plan whose parameters are stored: one deconvolution row
// of N[t] values per dimension; and its calls' scratch.
memory_need stored_plan_need(const kivf_plan *plan) {
    return arrays_need<kivf_complex>(plan, sum(plan->N, plan->d)).add_need(node_scratch_need(plan));
}

void tabulate_phi_hut_inv(kivf_plan *plan) {
    plan->phi_hut_inv = allocate<double *>(plan->d);
    for (int64_t t = 0; t < plan->d; ++t) {
        const int64_t N = plan->N[t];
        double *row = allocate<double>(N);
        // A Bessel function an entry, about the work of a window row: the row
        // of a bandwidth of 2^20 took 30 ms on the calling thread alone while
        // the rest of the team waited for the init to return.  The loop reads
        // the shape from the plan as the serial one did: held in a register,
        // it let the compiler hoist shape^2, and shape^2 - w^2, which cancels
        // near the band's edge, then rounded otherwise (by up to 30 units in
        // the last place) than in the factors the transforms make without
        // the table.
#pragma omp parallel if (worth_a_team(operations_of(N, window_width(plan->m)))) default(none) shared(plan, row, N, t)
        {
            const index_range entries = my_static_slice(N);
            for (int64_t j = entries.begin; j < entries.end; ++j)
                row[j] = 1.0 / kaiser_bessel_hat(static_cast<double>(plan->n[t]), static_cast<double>(j - N / 2),
                                                 plan->m, plan->window_shape[t]);
        }
        plan->phi_hut_inv[t] = row;
    }
}

void allocate_fft_buffers(kivf_plan *plan) {
    plan->fft_buffer_1 = allocate_filled_before_read<kivf_complex>(plan->n_total);
    plan->fft_buffer_2 = (plan->flags & OUT_OF_PLACE_FFT)
                             ? allocate_filled_before_read<kivf_complex>(plan->n_total)
                             : plan->fft_buffer_1;
}

// The set-up that every initialisation form ends with, once the parameters
// (store_parameters) and fftw_flags are stored.
void init_help(kivf_plan *plan, owned_inner_plan owner) {
    const int64_t d = plan->d;
    const required_together checked(stored_plan_need(plan));

    plan->oversampling_factor = allocate<double>(d);
    for (int64_t t = 0; t < d; ++t)
        plan->oversampling_factor[t] = static_cast<double>(plan->n[t]) / static_cast<double>(plan->N[t]);
    allocate_window_shapes(plan);

    // Every block of a checked plan is written here (the arrays you fill
    // too), so that a later plan sees the memory this one takes; f starts as
    // zeros, since an owner's transform may read it first.
    if (plan->flags & ALLOC_X) plan->x = allocate_filled_before_read<double>(d * plan->M_total);
    if (plan->flags & ALLOC_F_HAT) plan->f_hat = allocate_filled_before_read<kivf_complex>(plan->N_total);
    if (plan->flags & ALLOC_F) plan->f = allocate_zeroed<kivf_complex>(plan->M_total);
    if (plan->flags & PRE_PHI_HUT_INV) tabulate_phi_hut_inv(plan);
    allocate_window_table(plan);
    if (plan->flags & CREATE_FFT_PLANS) {
        plan->fft_plan_forward = plan->fft_plan_backward = nullptr;
        allocate_fft_buffers(plan);
        if (!owner.plans_later) make_fft_plans(plan);
    }
    // Every node sorted as node 0 at key 0 until a precomputation or a
    // transform sorts them.
    plan->node_indices =
        (plan->flags & SORT_NODE_INDICES) ? allocate_zeroed<node_sort_pair>(plan->M_total) : nullptr;

    plan->apply_trafo = apply_trafo_thunk;
    plan->apply_adjoint = apply_adjoint_thunk;
}

void init_with(kivf_plan *plan, int d, const int *N, int M, const int *n, int m, int K, unsigned flags,
               unsigned fftw_flags, owned_inner_plan owner = {}) {
    store_parameters(plan, d, N, M, n, m, K, flags);
    plan->fftw_flags = fftw_flags;
    init_help(plan, owner);
}

// N is read in every dimension; n may be null (the default lengths).
void require_bandwidths(int d, const int *N, const char *entry) {
    if (d > 0) require_array(N, entry, "N");
}

void init_default(kivf_plan *plan, int d, const int *N, int M, const char *entry) {
    require_bandwidths(d, N, entry);
    init_with(plan, d, N, M, nullptr, 8, 0, d <= 1 ? default_flags_1d : default_flags, default_fftw_flags);
}

} // namespace

namespace kivf::detail {

void make_fft_plans(kivf_plan *plan) {
    const int d = static_cast<int>(plan->d);
    buffer<int> lengths(d);
    for (int t = 0; t < d; ++t) lengths[t] = static_cast<int>(plan->n[t]);
    // Where the transforms take grid_fft, these plans stand by unexecuted.
    const bool stand_by = transformed_by_grid_fft(plan->d, plan->n, line_kind::dft_forward, plan->fftw_flags,
                                                  plan->fft_buffer_1 == plan->fft_buffer_2);
    const int threads = stand_by ? 1 : own_grid_plan_threads(d, plan->n_total, plan->fftw_flags);
    plan->fft_plan_forward =
        plan_dft(d, lengths.get(), plan->fft_buffer_1, plan->fft_buffer_2, FFTW_FORWARD, plan->fftw_flags, threads);
    plan->fft_plan_backward =
        plan_dft(d, lengths.get(), plan->fft_buffer_2, plan->fft_buffer_1, FFTW_BACKWARD, plan->fftw_flags, threads);
}

void make_deferred_fft_plans(kivf_plan *plan) {
    if ((plan->flags & CREATE_FFT_PLANS) && !plan->fft_plan_forward && !plan->fft_plan_backward)
        make_fft_plans(plan);
}

void init_guru_for_owner(kivf_plan *plan, int d, const int *N, int M, const int *n, int m, unsigned flags,
                         unsigned fftw_flags, owned_inner_plan owner) {
    init_with(plan, d, N, M, n, m, 0, flags, fftw_flags, owner);
}

memory_need core_plan_need(int d, const int *N, int M, const int *n, int m, int K, unsigned flags) {
    kivf_plan sizes{};
    store_parameters(&sizes, d, N, M, n, m, K, flags);
    const memory_need need = stored_plan_need(&sizes);
    release_block(sizes.n);
    release_block(sizes.N);
    return need;
}

} // namespace kivf::detail

extern "C" {

void kivf_init_1d(kivf_plan *plan, int N0, int M) { init_default(plan, 1, &N0, M, "kivf_init_1d"); }

void kivf_init_2d(kivf_plan *plan, int N0, int N1, int M) {
    const int N[2] = {N0, N1};
    init_default(plan, 2, N, M, "kivf_init_2d");
}

void kivf_init_3d(kivf_plan *plan, int N0, int N1, int N2, int M) {
    const int N[3] = {N0, N1, N2};
    init_default(plan, 3, N, M, "kivf_init_3d");
}

void kivf_init(kivf_plan *plan, int d, const int *N, int M) { init_default(plan, d, N, M, "kivf_init"); }

void kivf_init_guru(kivf_plan *plan, int d, const int *N, int M, const int *n, int m, unsigned flags,
                    unsigned fftw_flags) {
    require_bandwidths(d, N, "kivf_init_guru");
    init_with(plan, d, N, M, n, m, 0, flags, fftw_flags);
}

void kivf_init_lin(kivf_plan *plan, int d, const int *N, int M, const int *n, int m, int K, unsigned flags,
                   unsigned fftw_flags) {
    require_bandwidths(d, N, "kivf_init_lin");
    init_with(plan, d, N, M, n, m, K, flags, fftw_flags);
}

const char *kivf_check(const kivf_plan *plan) {
    if (!plan->f) return "Member f not initialized.";
    if (!plan->x) return "Member x not initialized.";
    if (!plan->f_hat) return "Member f_hat not initialized.";
    if ((plan->flags & PRE_LIN_PSI) && plan->K < plan->M_total)
        return "Number of nodes too small to use PRE_LIN_PSI.";
    const int64_t coordinates = plan->d * plan->M_total;
    for (int64_t i = 0; i < coordinates; ++i) {
        // Written so that NaN, which fails every comparison, is out of range.
        if (!(plan->x[i] >= -0.5 && plan->x[i] < 0.5)) return "ths->x out of range [-0.5,0.5)";
    }
    for (int64_t t = 0; t < plan->d; ++t) {
        if (!(plan->oversampling_factor[t] > 1.0)) return "Oversampling factor too small";
        if (plan->N[t] % 2 == 1) return "polynomial degree N has to be even";
    }
    // The transforms then compute the direct sums.
    if ((plan->flags & CREATE_FFT_PLANS) && (!plan->fft_plan_forward || !plan->fft_plan_backward))
        return "FFTW could not plan with these fftw_flags.";
    return nullptr;
}

void kivf_finalize(kivf_plan *plan) {
    const unsigned flags = plan->flags;
    if (flags & SORT_NODE_INDICES) release_block(plan->node_indices);
    if (flags & CREATE_FFT_PLANS) {
        destroy_plan(plan->fft_plan_backward);
        destroy_plan(plan->fft_plan_forward);
        plan->fft_plan_backward = plan->fft_plan_forward = nullptr;
        if (flags & OUT_OF_PLACE_FFT) release_block(plan->fft_buffer_2);
        release_block(plan->fft_buffer_1);
        plan->fft_buffer_2 = nullptr;
    }
    release_owned_arrays(plan);
}

} // extern "C"
