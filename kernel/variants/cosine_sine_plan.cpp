// Cosine and sine plans: initialisation forms, validation and release.
#include <algorithm>
#include <cstdint>

#include "core/plan.hpp"
#include "cosine_sine.hpp"
#include "kivf.h"
#include "util/fft_planning.hpp"
#include "util/grid_fft.hpp"
#include "util/team.hpp"

using namespace kivf::detail;

namespace {

constexpr unsigned default_flags_1d = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F |
                                      OUT_OF_PLACE_FFT | CREATE_FFT_PLANS;
constexpr unsigned default_flags = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F |
                                   CREATE_FFT_PLANS | SORT_NODE_INDICES;
constexpr unsigned default_fftw_flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;
// Intervals of the interpolation table per grid step.
constexpr int64_t lin_intervals_per_step = 1024;

template <class Kind>
void apply_trafo_thunk(void *plan) {
    Kind::trafo(static_cast<typename Kind::plan_type *>(plan));
}
template <class Kind>
void apply_adjoint_thunk(void *plan) {
    Kind::adjoint(static_cast<typename Kind::plan_type *>(plan));
}

template <class Kind>
void tabulate_phi_hut_inv(typename Kind::plan_type *plan) {
    plan->phi_hut_inv = allocate<double *>(plan->d);
    for (int64_t t = 0; t < plan->d; ++t) {
        const int64_t count = Kind::coefficients(plan->N[t]);
        const double period = static_cast<double>(Kind::period(plan->n[t]));
        double *row = allocate<double>(count);
        // A Bessel function an entry: shared out over the team where that
        // pays, as the core plan's table (2^20 entries: 25 ms on one thread),
        // the shape read from the plan as there.
#pragma omp parallel if (worth_a_team(operations_of(count, window_width(plan->m)))) default(none) \
    shared(plan, row, count, period, t)
        {
            const index_range entries = my_static_slice(count);
            for (int64_t j = entries.begin; j < entries.end; ++j)
                row[j] = 1.0 / kaiser_bessel_hat(period, Kind::frequency(j), plan->m, plan->window_shape[t]);
        }
        plan->phi_hut_inv[t] = row;
    }
}

// The doubles of the unfolded grid behind the first buffer, with the pages'
// rounding before it (see unfolded_offset).
template <class Kind>
int64_t unfolded_doubles_behind(const typename Kind::plan_type *plan) {
    const int64_t unfolded = unfolded_doubles<Kind>(plan);
    if (unfolded == 0) return 0;
    // A first buffer beyond any memory (n_total saturated) is refused for
    // itself; its rounding must not overflow first.
    const int64_t first = first_buffer_doubles<Kind>(plan);
    if (first > INT64_MAX - 512) return INT64_MAX;
    const int64_t rounding = unfolded_offset(first) - first;
    return unfolded > INT64_MAX - rounding ? INT64_MAX : rounding + unfolded;
}

// The most that the precomputation or one fast operation of the plan
// allocates for its own use while it runs, on a team of the size the
// calling thread has now: the init requires it beside the plan's blocks, so
// that a plan it admits can also be precomputed and transformed.  Each
// term is the largest of its step's blocks, the team's sum where each
// thread has its own; the steps run one after another, so the largest
// counts.
template <class Kind>
int64_t call_scratch_bytes(const typename Kind::plan_type *plan) {
    const int64_t d = plan->d, M = std::max<int64_t>(plan->M_total, 0), threads = omp_get_max_threads();
    if (d < 1 || !grid_holds_window_and_coefficients<Kind>(plan)) return 0; // the exact sums
    const bool sorted = plan->flags & SORT_NODE_INDICES;
    // Sizes beyond any memory are refused for the plan's own blocks.
    constexpr int64_t beyond_memory = INT64_MAX / 64;
    const int64_t unfolded_values = unfolded_doubles<Kind>(plan);
    if (unfolded_values > beyond_memory || d > beyond_memory / (int64_t{1} << 31)) return INT64_MAX;
    const int64_t pair = sizeof(node_sort_pair), unfolded = 8 * unfolded_values;
    // The second array of a node sort (precomputation, or a call of a
    // strategy without node table), and the order an adjoint on a team makes
    // for itself where the plan keeps none (but for the full tensor's, which
    // adds on the stored period without one).
    int64_t nodes = sorted ? pair * M : 0;
    if (!sorted && d > 1 && threads > 1 && unfolded > 0) nodes = 2 * pair * M;
    // The adjoint's scatter on a team: a line's unsorted nodes dealt to runs
    // (a 32-bit run and up to two list entries a node), or the pieces of the
    // subgrids, at most half the unfolded grid.
    int64_t scatter = 0;
    if (threads > 1 && unfolded > 0) scatter = std::max<int64_t>(d == 1 && !sorted ? 12 * M : 0, unfolded / 2);
    // The grid transform: a block of 16 periods of the longest dimension a
    // thread; the deconvolution's factors of every dimension.
    int64_t longest = 0, factors = 0;
    for (int64_t t = 0; t < d; ++t) {
        longest = std::max(longest, Kind::period(plan->n[t]));
        factors += Kind::coefficients(plan->N[t]);
    }
    const int64_t transform = threads * 8 * (16 * longest + 8) + 8 * factors;
    // Each thread's rows and batches of the window step and its counters of
    // a sort: below this.
    const int64_t per_thread = threads * (256 << 10);
    return std::max(nodes + scatter, transform) + per_thread;
}

// The grid's second buffer (the only one in place) also holds the scratch of
// a one-dimensional grid's transform, behind the grid (see grid_scratch), and
// the first one the unfolded grid, behind all else (see unfolded_storage).
template <class Kind>
void create_fft_plan(typename Kind::plan_type *plan) {
    const bool two = plan->flags & OUT_OF_PLACE_FFT;
    plan->fft_buffer_1 = allocate_zeroed<double>(first_buffer_doubles<Kind>(plan) + unfolded_doubles_behind<Kind>(plan));
    plan->fft_buffer_2 = two ? allocate_zeroed<double>(second_buffer_doubles<Kind>(plan)) : plan->fft_buffer_1;
    const int d = static_cast<int>(plan->d);
    buffer<int> lengths(d);
    for (int t = 0; t < d; ++t) lengths[t] = static_cast<int>(plan->n[t]);
    // FFTW gives no plan for sizes it cannot transform (a DCT-I of fewer than
    // two points, empty grids); the transforms then use the exact sums.
    // Small grids are planned for one thread (see planner_threads), and so
    // is a plan that stands by where grid_fft transforms the grid.
    const bool stand_by = transformed_by_grid_fft(plan->d, plan->n, Kind::grid_transform, plan->fftw_flags,
                                                  plan->fft_buffer_1 == plan->fft_buffer_2);
    plan->fft_plan = plan_r2r(d, lengths.get(), plan->fft_buffer_1, plan->fft_buffer_2, plan->r2r_kinds,
                              plan->fftw_flags, stand_by ? 1 : planner_threads(plan->n_total));
}

// What a plan whose sizes (N_total and n_total included), cut-off, K and
// flags are stored requires: its blocks, and the scratch of its
// precomputation and calls.
template <class Kind>
memory_need plan_need(const typename Kind::plan_type *plan) {
    const int64_t d = plan->d;
    int64_t deconvolution_entries = 0;
    for (int64_t t = 0; t < d; ++t) deconvolution_entries += std::max<int64_t>(Kind::coefficients(plan->N[t]), 0);
    memory_need need = arrays_need<double>(plan, deconvolution_entries);
    if (plan->flags & CREATE_FFT_PLANS) {
        need.add<double>(line_scratch_doubles(d, plan->n, Kind::grid_transform, plan->fftw_flags) + 8);
        need.add<double>(unfolded_doubles_behind<Kind>(plan));
        // A plan without FFT plans takes the exact sums, which allocate a
        // few rows.
        need.add<char>(call_scratch_bytes<Kind>(plan));
    }
    return need;
}

// The set-up that every form ends with, once d, M_total, N, n, m, flags and
// fftw_flags are stored.
template <class Kind>
void init_help(typename Kind::plan_type *plan) {
    if (plan->flags & ADJOINT_OMP_BLOCKWISE) plan->flags |= SORT_NODE_INDICES;
    const int64_t d = plan->d;
    // A dimension without coefficients empties the whole set, so N_total
    // never becomes negative or a product of negative counts; a product
    // beyond 64 bits saturates, as the core's, and is refused with the
    // coefficients it would hold.
    buffer<int64_t> counts(d);
    for (int64_t t = 0; t < d; ++t) counts[t] = std::max<int64_t>(Kind::coefficients(plan->N[t]), 0);
    plan->N_total = product(counts.get(), d);
    plan->n_total = product(plan->n, d);
    if (plan->flags & PRE_LIN_PSI) plan->K = (plan->m + 2) * lin_intervals_per_step;
    plan_need<Kind>(plan).require();

    plan->oversampling_factor = allocate<double>(d);
    for (int64_t t = 0; t < d; ++t)
        plan->oversampling_factor[t] = static_cast<double>(Kind::oversampling_numerator(plan->n[t])) /
                                       static_cast<double>(plan->N[t]);
    plan->r2r_kinds = allocate<fftw_r2r_kind>(d);
    for (int64_t t = 0; t < d; ++t) plan->r2r_kinds[t] = Kind::r2r_kind;
    allocate_window_shapes(plan);

    // Every block is written here (the arrays you fill too), so that a
    // later plan sees the memory this one takes.
    if (plan->flags & ALLOC_X) plan->x = allocate_zeroed<double>(d * plan->M_total);
    if (plan->flags & ALLOC_F_HAT) plan->f_hat = allocate_zeroed<double>(plan->N_total);
    if (plan->flags & ALLOC_F) plan->f = allocate_zeroed<double>(plan->M_total);
    if (plan->flags & PRE_PHI_HUT_INV) tabulate_phi_hut_inv<Kind>(plan);
    allocate_window_table(plan);
    if (plan->flags & CREATE_FFT_PLANS) {
        create_fft_plan<Kind>(plan);
    } else {
        // Until an owner supplies them, the plan has no FFT plan or buffers,
        // and its transforms take the exact sums.
        plan->fft_plan = nullptr;
        plan->fft_buffer_1 = plan->fft_buffer_2 = nullptr;
    }
    if (plan->flags & SORT_NODE_INDICES) {
        // Until a precomputation or a transform sorts them, the nodes stand in
        // index order, all under key 0: a step that reads the order before
        // stays on the grid.
        plan->node_indices = allocate<node_sort_pair>(plan->M_total);
        for (int64_t j = 0; j < plan->M_total; ++j) plan->node_indices[j] = {0, j};
    }

    plan->apply_trafo = apply_trafo_thunk<Kind>;
    plan->apply_adjoint = apply_adjoint_thunk<Kind>;
}

// n == nullptr asks for the default grid sizes.
template <class Kind>
void init_with(typename Kind::plan_type *plan, int d, const int *N, int M, const int *n, int m, unsigned flags,
               unsigned fftw_flags) {
    plan->d = d;
    plan->M_total = M;
    plan->N = allocate<int64_t>(d);
    for (int t = 0; t < d; ++t) plan->N[t] = N[t];
    plan->n = allocate<int64_t>(d);
    for (int t = 0; t < d; ++t) plan->n[t] = n ? n[t] : Kind::default_grid_size(N[t]);
    plan->m = m;
    plan->flags = flags;
    plan->fftw_flags = fftw_flags;
    init_help<Kind>(plan);
}

template <class Kind>
void init_default(typename Kind::plan_type *plan, int d, const int *N, int M) {
    init_with<Kind>(plan, d, N, M, nullptr, 8, d >= 2 ? default_flags : default_flags_1d, default_fftw_flags);
}

template <class Kind>
const char *check(const typename Kind::plan_type *plan) {
    if (!plan->f) return "Member f not initialized.";
    if (!plan->x) return "Member x not initialized.";
    if (!plan->f_hat) return "Member f_hat not initialized.";
    const int64_t coordinates = plan->d * plan->M_total;
    for (int64_t i = 0; i < coordinates; ++i) {
        // Written so that NaN, which fails every comparison, is out of range.
        if (!(plan->x[i] >= 0.0 && plan->x[i] < 0.5)) return "ths->x out of range [0.0,0.5)";
    }
    if (plan->d <= 0) return nullptr;
    for (int64_t t = 0; t < plan->d; ++t) {
        if (!(plan->oversampling_factor[t] > 1.0)) return "Oversampling factor too small";
        if (plan->N[t] - 1 <= plan->m) return "Polynomial degree N is smaller than cut-off m";
        // With a negative cut-off the two tests above let through sizes that
        // would take the fast steps off the grid.
        if (plan->n[t] < Kind::smallest_grid) return "Grid size n too small";
        if (Kind::coefficients(plan->N[t]) < 0) return "Polynomial degree N too small";
        if (Kind::coefficients(plan->N[t]) > plan->n[t]) return "Polynomial degree N is larger than grid size n";
    }
    if (plan->m < 0) return "Cut-off m is negative";
    return nullptr;
}

template <class Plan>
void finalize(Plan *plan) {
    const unsigned flags = plan->flags;
    if (flags & CREATE_FFT_PLANS) {
        destroy_plan(plan->fft_plan);
        plan->fft_plan = nullptr;
        if (flags & OUT_OF_PLACE_FFT) release_block(plan->fft_buffer_2);
        release_block(plan->fft_buffer_1);
        plan->fft_buffer_2 = nullptr;
    }
    if (flags & SORT_NODE_INDICES) release_block(plan->node_indices);
    release_owned_arrays(plan);
    release_block(plan->r2r_kinds);
}

} // namespace

namespace kivf::detail {

uint64_t required_bytes(const kivc_plan *plan) { return plan_need<cosine_kind>(plan).bytes(); }
uint64_t required_bytes(const kivs_plan *plan) { return plan_need<sine_kind>(plan).bytes(); }

} // namespace kivf::detail

extern "C" {

void kivc_init_1d(kivc_plan *plan, int N0, int M) { init_default<cosine_kind>(plan, 1, &N0, M); }
void kivc_init_2d(kivc_plan *plan, int N0, int N1, int M) {
    const int N[2] = {N0, N1};
    init_default<cosine_kind>(plan, 2, N, M);
}
void kivc_init_3d(kivc_plan *plan, int N0, int N1, int N2, int M) {
    const int N[3] = {N0, N1, N2};
    init_default<cosine_kind>(plan, 3, N, M);
}
void kivc_init(kivc_plan *plan, int d, const int *N, int M) { init_default<cosine_kind>(plan, d, N, M); }
void kivc_init_guru(kivc_plan *plan, int d, const int *N, int M, const int *n, int m, unsigned flags,
                    unsigned fftw_flags) {
    init_with<cosine_kind>(plan, d, N, M, n, m, flags, fftw_flags);
}
const char *kivc_check(const kivc_plan *plan) { return check<cosine_kind>(plan); }
void kivc_finalize(kivc_plan *plan) { finalize(plan); }

void kivs_init_1d(kivs_plan *plan, int N0, int M) { init_default<sine_kind>(plan, 1, &N0, M); }
void kivs_init_2d(kivs_plan *plan, int N0, int N1, int M) {
    const int N[2] = {N0, N1};
    init_default<sine_kind>(plan, 2, N, M);
}
void kivs_init_3d(kivs_plan *plan, int N0, int N1, int N2, int M) {
    const int N[3] = {N0, N1, N2};
    init_default<sine_kind>(plan, 3, N, M);
}
void kivs_init(kivs_plan *plan, int d, const int *N, int M) { init_default<sine_kind>(plan, d, N, M); }
void kivs_init_guru(kivs_plan *plan, int d, const int *N, int M, const int *n, int m, unsigned flags,
                    unsigned fftw_flags) {
    init_with<sine_kind>(plan, d, N, M, n, m, flags, fftw_flags);
}
const char *kivs_check(const kivs_plan *plan) { return check<sine_kind>(plan); }
void kivs_finalize(kivs_plan *plan) { finalize(plan); }

} // extern "C"
