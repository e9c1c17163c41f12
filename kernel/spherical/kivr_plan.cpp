// The rotation-group plan: initialisation with the polynomial-transform sets
// of every thread, node precomputation and release.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/plan.hpp"
#include "kivr.hpp"
#include "spherical/fpt_memory.hpp"
#include "util/arguments.hpp"
#include "util/common.hpp"
#include "util/memory.hpp"

using namespace kivf::detail;

namespace {

constexpr unsigned default_kivf_flags =
    PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS | ADJOINT_OMP_BLOCKWISE;
constexpr unsigned default_flags = KIVR_ALLOC_X | KIVR_ALLOC_F_HAT | KIVR_ALLOC_F;
constexpr unsigned inner_fftw_flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;
constexpr int default_cut_off = 6;
constexpr int default_kappa = 1000;
constexpr double inverse_two_pi = 1.0 / (2.0 * 3.14159265358979323846);

// 8B, the default FFT length, and 8 for B = 0, where the inner plan is never
// transformed but its window precomputation still needs a grid.  Bandwidths
// for which 8B overflows are refused by the initialisation anyway.
int default_length(int B) { return static_cast<int>(std::clamp<int64_t>(8 * int64_t{B}, 8, INT32_MAX)); }

void apply_trafo_thunk(void *plan) { kivr_trafo(static_cast<kivr_plan *>(plan)); }
void apply_adjoint_thunk(void *plan) { kivr_adjoint(static_cast<kivr_plan *>(plan)); }

// Negative sizes and a grid without a point are the caller's to fix
// (refuse_argument); sizes that no count of the library can hold are
// out-of-memory conditions (refuse_allocation).
void refuse_unusable_sizes(int B, int M, int n, unsigned flags, const char *entry) {
    require_non_negative(B, entry, "B");
    require_non_negative(M, entry, "M");
    if (n < 1) refuse_argument(entry, "n", "is below 1");
    if (B > kivr_largest_bandwidth(flags)) refuse_allocation();
    // The inner grid holds n^3 complex values.
    const int64_t side = n;
    if (side * side > (int64_t{1} << 59) / side) refuse_allocation();
}

// The rows of one order pair and the second precomputation stage of its
// family, on the set of the calling thread.  The set reads 2^t + 1 values of
// each row, which is more than the transform length when that is not a power
// of two (direct polynomial transforms), so the rows run to degree 2^t.
void precompute_family(fpt_context *set, const kivr_family_shape &shape, int k, int m, double *rows,
                       double kappa) {
    const int N = shape.row_degree();
    double *alpha = rows, *beta = rows + (N + 2), *gamma = rows + 2 * (N + 2);
    SO3_alpha_row(alpha, N, k, m);
    SO3_beta_row(beta, N, k, m);
    SO3_gamma_row(gamma, N, k, m);
    fpt_precompute_2(set, shape.family_index(k, m), alpha, beta, gamma, static_cast<int>(kivr_first_degree(k, m)),
                     kappa);
}

// Fills every family: the shared records are written by exactly one thread
// each (the one that took the order k).  The polynomial transform allocates
// nothing inside a parallel region: a family whose stabilised steps need more
// storage than their stable form is left incomplete there; the calling thread
// then allocates that storage (the first stage again), and a second parallel
// pass completes those families.
void precompute_families(kivr_plan *plan, const kivr_family_shape &shape, double kappa) {
    fpt_context **sets = plan->thread_contexts;
    const int threads = plan->thread_count, N = shape.length, families = shape.family_count();
    const int64_t row_stride = 3 * (static_cast<int64_t>(shape.row_degree()) + 2);
    buffer<double> rows(threads * row_stride);
    double *rows_base = rows.get();
    buffer<unsigned char> pending(families);
    unsigned char *again = pending.get();
    for (int pass = 0; pass < 2; ++pass) {
#pragma omp parallel num_threads(threads) default(none) shared(sets, shape, rows_base, row_stride, kappa, N, again, pass)
        {
            const int thread = omp_get_thread_num();
            double *my_rows = rows_base + thread * row_stride;
#pragma omp for schedule(dynamic, 1)
            for (int k = -N; k <= N; ++k)
                for (int m = -N; m <= N; ++m)
                    if (pass == 0 || again[shape.family_index(k, m)])
                        precompute_family(sets[thread], shape, k, m, my_rows, kappa);
        }
        if (pass == 1) break;
        // The first stage again, on the owning set and the calling thread, for
        // the families that wait for storage.
        bool any = false;
        for (int i = 0; i < families; ++i) {
            again[i] = sets[0]->families[i].precomputed == 2;
            if (again[i]) {
                fpt_precompute_1(sets[0], i, sets[0]->families[i].first_degree);
                any = true;
            }
        }
        if (!any) break;
    }
}

// The polynomial-transform sets of `threads` threads, the first of which
// holds the families that the others share.
memory_need thread_contexts_need(const kivr_family_shape &shape, int threads) {
    const int families = shape.family_count();
    memory_need need = fpt::memory_of_set(families, shape.length_log2, shape.fpt_flags);
    const memory_need shared = fpt::memory_of_set(families, shape.length_log2, shape.fpt_flags | FPT_SHARED_FAMILIES);
    return need.add_bytes(threads - 1, shared.bytes()).add<fpt_context *>(threads);
}

void make_thread_contexts(kivr_plan *plan, const kivr_family_shape &shape, int threads) {
    plan->thread_count = threads;
    plan->thread_contexts = allocate<fpt_context *>(plan->thread_count);
    const int families = shape.family_count();
    plan->thread_contexts[0] = fpt_init(families, shape.length_log2, shape.fpt_flags);
    for (int i = 1; i < plan->thread_count; ++i) {
        plan->thread_contexts[i] = fpt_init(families, shape.length_log2, shape.fpt_flags | FPT_SHARED_FAMILIES);
        plan->thread_contexts[i]->families = plan->thread_contexts[0]->families;
    }
}

void precompute_thread_contexts(kivr_plan *plan, const kivr_family_shape &shape, double kappa) {
    for (int k = -shape.length; k <= shape.length; ++k)
        for (int m = -shape.length; m <= shape.length; ++m)
            fpt_precompute_1(plan->thread_contexts[0], shape.family_index(k, m),
                             static_cast<int>(kivr_first_degree(k, m)));
    precompute_families(plan, shape, kappa);
}

} // namespace

namespace kivf::detail {

kivr_family_shape kivr_families(int B, unsigned flags) {
    kivr_family_shape shape{2, 1, 0};
    if (flags & KIVR_DIRECT_POLY) {
        shape.length = B > 2 ? B : 2;
        shape.length_log2 = static_cast<int>(kivf_log2i(kivf_next_power_of_2(shape.length)));
        shape.fpt_flags = FPT_SKIP_FAST;
    } else if (B >= 2) {
        shape.length = static_cast<int>(kivf_next_power_of_2(B));
        shape.length_log2 = static_cast<int>(kivf_log2i(shape.length));
        shape.fpt_flags = shape.length_log2 >= 2 ? FPT_SKIP_DIRECT : 0;
    }
    if (flags & KIVR_SKIP_STABILISE) shape.fpt_flags |= FPT_SKIP_STABILISE;
    return shape;
}

int kivr_largest_bandwidth(unsigned flags) {
    // (2 Nf + 1)^2 <= INT_MAX: Nf <= 23169, a power of two at most 16384
    // unless the lengths are the bandwidths themselves.
    return (flags & KIVR_DIRECT_POLY) ? 23169 : 16384;
}

} // namespace kivf::detail

namespace {

// kivr_init_guru_advanced as called through `entry`, the form whose name a
// refusal gives.
void init_guru_advanced(kivr_plan *plan, int B, int M, unsigned flags, unsigned kivf_flags, int m, int kappa, int n,
                        const char *entry) {
    refuse_unusable_sizes(B, M, n, flags, entry);
    // The transforms read and write the inner plan's nodes, coefficients and
    // samples, and the fast inner transform needs its FFT plans, whatever
    // flags the caller passed for it.
    unsigned inner_flags = kivf_flags | ALLOC_X | ALLOC_F_HAT | ALLOC_F;
    if (!(flags & KIVR_DIRECT_KIVF)) inner_flags |= CREATE_FFT_PLANS;
    const int side = 2 * B + 2, sides[3] = {side, side, side}, lengths[3] = {n, n, n};
    const kivr_family_shape shape = kivr_families(B, flags);
    {
        // The inner plan's arrays, the plan's own and its sets' must fit
        // together before any of them is allocated.  The families' tables,
        // allocated by the precomputation below in many small blocks, are
        // not counted.
        const int threads = static_cast<int>(kivf_get_num_threads());
        memory_need need = core_plan_need(3, sides, M, lengths, m, 0, inner_flags);
        if (flags & KIVR_ALLOC_F_HAT) need.add<kivf_complex>(kivr_coefficient_count(B));
        if (flags & KIVR_ALLOC_X) need.add<double>(3 * static_cast<int64_t>(M));
        if (flags & KIVR_ALLOC_F) need.add<kivf_complex>(M);
        const required_together checked(need.add_need(thread_contexts_need(shape, threads)));
        kivf_init_guru(&plan->inner_plan, 3, sides, M, lengths, m, inner_flags, inner_fftw_flags);
        // Written (zeros), as the inner plan's blocks, so that a later plan
        // sees the memory they take.
        plan->f_hat = (flags & KIVR_ALLOC_F_HAT) ? allocate_zeroed<kivf_complex>(kivr_coefficient_count(B)) : nullptr;
        plan->x = (flags & KIVR_ALLOC_X) ? allocate_zeroed<double>(3 * static_cast<int64_t>(M)) : nullptr;
        plan->f = (flags & KIVR_ALLOC_F) ? allocate_zeroed<kivf_complex>(M) : nullptr;
        make_thread_contexts(plan, shape, threads);
    }
    if (plan->inner_plan.flags & PRE_LIN_PSI) kivf_precompute_lin_psi(&plan->inner_plan);

    plan->N_total = B;
    plan->M_total = M;
    plan->flags = flags;
    plan->apply_trafo = apply_trafo_thunk;
    plan->apply_adjoint = apply_adjoint_thunk;

    precompute_thread_contexts(plan, shape, static_cast<double>(kappa));
}

} // namespace

extern "C" {

void kivr_init_guru_advanced(kivr_plan *plan, int B, int M, unsigned flags, unsigned kivf_flags, int m, int kappa,
                             int n) {
    init_guru_advanced(plan, B, M, flags, kivf_flags, m, kappa, n, "kivr_init_guru_advanced");
}

void kivr_init_guru(kivr_plan *plan, int B, int M, unsigned flags, unsigned kivf_flags, int m, int kappa) {
    init_guru_advanced(plan, B, M, flags, kivf_flags, m, kappa, default_length(B), "kivr_init_guru");
}

void kivr_init_advanced(kivr_plan *plan, int B, int M, unsigned flags) {
    init_guru_advanced(plan, B, M, flags, default_kivf_flags, default_cut_off, default_kappa, default_length(B),
                       "kivr_init_advanced");
}

void kivr_init(kivr_plan *plan, int B, int M) {
    init_guru_advanced(plan, B, M, default_flags, default_kivf_flags, default_cut_off, default_kappa,
                       default_length(B), "kivr_init");
}

void kivr_precompute(kivr_plan *plan) {
    kivf_plan *inner = &plan->inner_plan;
    if (plan->x != inner->x) {
        const int64_t M = plan->M_total;
        const double *x = plan->x;
        double *y = inner->x;
        for (int64_t j = 0; j < M; ++j) {
            y[3 * j] = x[3 * j + 2] * inverse_two_pi;
            y[3 * j + 1] = x[3 * j] * inverse_two_pi;
            y[3 * j + 2] = x[3 * j + 1] * inverse_two_pi;
        }
    }
    if (inner->flags & (PRE_LIN_PSI | PRE_FG_PSI_FACTORS | PRE_PSI_PER_DIM | PRE_PSI_TENSOR))
        kivf_precompute_one_psi(inner);
}

void kivr_finalize(kivr_plan *plan) {
    kivf_plan *inner = &plan->inner_plan;
    // A caller may point x or f at the inner plan's arrays (then the inner
    // plan's release frees them); they must not be released twice.
    const bool own_x = (plan->flags & KIVR_ALLOC_X) && plan->x != inner->x;
    const bool own_f = (plan->flags & KIVR_ALLOC_F) && plan->f != inner->f;
    const bool own_f_hat = (plan->flags & KIVR_ALLOC_F_HAT) && plan->f_hat != inner->f_hat;
    kivf_finalize(inner);
    for (int i = 0; i < plan->thread_count; ++i) fpt_finalize(plan->thread_contexts[i]);
    kivf_free(plan->thread_contexts);
    plan->thread_contexts = nullptr;
    if (own_f_hat) kivf_free(plan->f_hat);
    if (own_f) kivf_free(plan->f);
    if (own_x) kivf_free(plan->x);
    plan->f_hat = nullptr;
    plan->f = nullptr;
    plan->x = nullptr;
}

} // extern "C"
