// The module precomputation of the spherical transform: Legendre tables and
// per-thread polynomial-transform sets for the largest bandwidth, made once
// and shared by every plan.
//
// Set 0 owns the families (one per order n, first degree n); every other
// thread's set shares them and brings its own scratch buffers and DCT plans,
// planned for the one thread that will use them.  All sets and family
// storage are made on the calling thread, since the allocation hooks may not
// be entered from a parallel region.
//
// With the Legendre tables the transforms take their per-order sums
// (served_by_sums): the families then only point into the tables, for the
// direct polynomial transforms, and no cascade is precomputed.  Without the
// tables the families' step matrices are computed in parallel, one order per
// thread at a time.  A family whose stabilised steps need storage beyond what
// its stable form took is only marked in that pass; its storage is made on
// the calling thread afterwards, and a second parallel pass completes it
// (complete families return at once).
#include <omp.h>

#include "spherical/kivh.hpp"
#include "util/common.hpp"

namespace kivf::detail {

// Zero at load (constant initialisation, no static initialiser runs).
kivh_module wisdom{};

namespace {

// The flags a caller may give the sets; the module sets the others itself.
constexpr unsigned caller_fpt_flags = FPT_SKIP_STABILISE | FPT_SKIP_FAST | FPT_SKIP_DIRECT;

void make_sets() {
    const int T = wisdom.thread_count, N_max = wisdom.max_bandwidth;
    // With tables the sets point into them; without, the rows are rebuilt per
    // order in per-thread buffers that are reused, so the sets copy them.
    const unsigned flags =
        wisdom.fpt_flags | FPT_ORDER_SYMMETRY | (wisdom.alpha_table ? FPT_BORROW_COEFFS : 0U);

    wisdom.thread_contexts = allocate<fpt_context *>(T);
    wisdom.order_scratch = allocate<double>(T * order_scratch_size(N_max));
    fpt_context *owner = fpt_init(N_max + 1, wisdom.max_bandwidth_log2, flags);
    wisdom.thread_contexts[0] = owner;
    if (!served_by_sums())
        for (int n = 0; n <= N_max; ++n) fpt_precompute_1(owner, n, n);
    for (int t = 1; t < T; ++t) {
        wisdom.thread_contexts[t] = fpt_init(N_max + 1, wisdom.max_bandwidth_log2, flags | FPT_SHARED_FAMILIES);
        wisdom.thread_contexts[t]->families = owner->families;
    }
}

void precompute_families(double threshold) {
    const int T = wisdom.thread_count, N_max = wisdom.max_bandwidth, row = N_max + 2;
    const bool tables = wisdom.alpha_table != nullptr;
    if (served_by_sums()) {
        // Without their allocation stage the families take only the pointers
        // into the tables that the direct polynomial transforms read.
        for (int n = 0; n <= N_max; ++n) {
            const int64_t start = static_cast<int64_t>(n) * row;
            fpt_precompute_2(wisdom.thread_contexts[0], n, wisdom.alpha_table + start, wisdom.beta_table + start,
                             wisdom.gamma_table + start, n, threshold);
        }
        return;
    }
    buffer<double> rows(tables ? 0 : 3 * static_cast<int64_t>(T) * row);
    const int team = team_for(T, 8 * squared_size(N_max));

    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1)
            for (int n = 0; n <= N_max; ++n) fpt_precompute_1(wisdom.thread_contexts[0], n, n);
        // Lower orders have more degrees: a dynamic schedule balances them.
#pragma omp parallel num_threads(team) default(none) shared(wisdom, rows, tables, threshold, N_max, row)
        {
            const int t = omp_get_thread_num();
            fpt_context *set = wisdom.thread_contexts[t];
#pragma omp for schedule(dynamic, 1)
            for (int n = 0; n <= N_max; ++n) {
                double *alpha, *beta, *gamma;
                if (tables) {
                    const int64_t start = static_cast<int64_t>(n) * row;
                    alpha = wisdom.alpha_table + start;
                    beta = wisdom.beta_table + start;
                    gamma = wisdom.gamma_table + start;
                } else {
                    alpha = rows.get() + 3 * static_cast<int64_t>(t) * row;
                    beta = alpha + row;
                    gamma = beta + row;
                    alpha_al_row(alpha, N_max, n);
                    beta_al_row(beta, N_max, n);
                    gamma_al_row(gamma, N_max, n);
                }
                fpt_precompute_2(set, n, alpha, beta, gamma, n, threshold);
            }
        }
    }
}

} // namespace

void precompute_module(int N, double threshold, unsigned flags, unsigned fpt_flags, stage_clock *clock) {
    if (wisdom.initialised) return;
    if (clock) clock->start();
    wisdom.thread_count = static_cast<int>(kivf_get_num_threads());
    wisdom.flags = flags;
    wisdom.fpt_flags = fpt_flags & caller_fpt_flags;
    // The power-of-two search never ends for a negative bandwidth.
    kivf_next_power_of_2_exp_int(N > 0 ? N : 0, &wisdom.max_bandwidth, &wisdom.max_bandwidth_log2);
    const int N_max = wisdom.max_bandwidth;

    wisdom.alpha_table = wisdom.beta_table = wisdom.gamma_table = nullptr;
    if (!(flags & KIVH_SKIP_DIRECT)) {
        const int64_t size = static_cast<int64_t>(N_max + 1) * (N_max + 2);
        wisdom.alpha_table = allocate<double>(size);
        wisdom.beta_table = allocate<double>(size);
        wisdom.gamma_table = allocate<double>(size);
        alpha_al_all(wisdom.alpha_table, N_max);
        beta_al_all(wisdom.beta_table, N_max);
        gamma_al_all(wisdom.gamma_table, N_max);
    }
    lap(clock, kivh_stage::tables);
    wisdom.thread_contexts = nullptr;
    if (!(flags & KIVH_SKIP_FAST) && N_max > kivh_direct_bandwidth) {
        make_sets();
        lap(clock, kivh_stage::sets);
        precompute_families(threshold);
        lap(clock, kivh_stage::families);
    }
    wisdom.initialised = true;
}

} // namespace kivf::detail

using namespace kivf::detail;

extern "C" {

void kivh_precompute(int N, double threshold, unsigned flags, unsigned fpt_flags) {
    precompute_module(N, threshold, flags, fpt_flags, nullptr);
}

void kivh_forget(void) {
    if (!wisdom.initialised) return;
    kivf_free(wisdom.alpha_table);
    kivf_free(wisdom.beta_table);
    kivf_free(wisdom.gamma_table);
    wisdom.alpha_table = wisdom.beta_table = wisdom.gamma_table = nullptr;
    if (wisdom.thread_contexts) {
        // Set 0 owns the families the others read: it goes last.
        for (int t = wisdom.thread_count - 1; t >= 0; --t) fpt_finalize(wisdom.thread_contexts[t]);
        kivf_free(wisdom.thread_contexts);
        wisdom.thread_contexts = nullptr;
        kivf_free(wisdom.order_scratch);
        wisdom.order_scratch = nullptr;
    }
    wisdom.initialised = false;
}

} // extern "C"
