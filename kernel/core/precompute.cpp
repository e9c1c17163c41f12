// The window tables in psi, one strategy per plan.
//
// psi is allocated for one strategy only, so each operation first checks that
// the plan's table is its own and otherwise returns without writing anything:
// filling a table of another layout would run past the end of psi.
#include <algorithm>
#include <cmath>

#include "kivf.h"
#include "node_order.hpp"
#include "plan.hpp"
#include "util/common.hpp"
#include "window.hpp"
#include "window_row.hpp"
#include "window_step.hpp"

using namespace kivf::detail;

namespace {

bool owns_table(const kivf_plan *plan, unsigned flag) { return table_flag(plan->flags) == flag; }

floor_locator locator_of(const kivf_plan *plan) { return {plan->x, plan->d, plan->n, plan->m}; }

} // namespace

extern "C" {

void kivf_precompute_lin_psi(kivf_plan *plan) {
    if (!owns_table(plan, PRE_LIN_PSI)) return;
    const int64_t d = plan->d, K = plan->K;
    if (d <= 0 || K < 0) return;
    for (int64_t t = 0; t < d; ++t)
        fill_interpolation_table(plan->n[t], K, plan->m, plan->window_shape[t], plan->psi + t * (K + 1));
}

void kivf_precompute_fg_psi(kivf_plan *plan) {
    if (!owns_table(plan, PRE_FG_PSI_FACTORS) || plan->d < 0) return;
    order_nodes(plan);
    fill_fg_factors(locator_of(plan), plan->M_total, plan->d, plan->m, plan->window_shape, plan->psi);
}

void kivf_precompute_psi(kivf_plan *plan) {
    if (!owns_table(plan, PRE_PSI_PER_DIM) || plan->d < 0) return;
    order_nodes(plan);
    fill_window_rows(locator_of(plan), plan->M_total, plan->d, plan->m, plan->window_shape, plan->psi);
}

void kivf_precompute_full_psi(kivf_plan *plan) {
    if (!owns_table(plan, PRE_PSI_TENSOR) || plan->d < 0) return;
    order_nodes(plan);
    const int64_t d = plan->d, M = plan->M_total, m = plan->m, width = window_width(m);
    const int64_t L = window_points(d, m);
    const floor_locator locator = locator_of(plan);
    const int64_t *n = plan->n;
    const double *shape = plan->window_shape;
    double *psi = plan->psi;
    int64_t *grid_index = plan->psi_grid_index, *count = plan->psi_count;

    // Per-thread scratch, made here because allocation hooks may not be
    // entered from worker threads: the node's d rows of window values and
    // wrapped indices, and the walk's partial products and counters.
    const int threads = omp_get_max_threads();
    const int64_t value_stride = d * width + d + 1, index_stride = d * width + 2 * d + 1;
    buffer<double> value_scratch(threads * value_stride);
    buffer<int64_t> index_scratch(threads * index_stride);
    double *value_base = value_scratch.get();
    int64_t *index_base = index_scratch.get();

#pragma omp parallel num_threads(threads) default(none) \
    shared(d, M, m, width, L, locator, n, shape, psi, grid_index, count, value_stride, index_stride, value_base, index_base)
    {
        double *values = value_base + omp_get_thread_num() * value_stride;      // d rows of width
        int64_t *wrapped = index_base + omp_get_thread_num() * index_stride;   // d rows of width
        const index_range nodes = my_static_slice(M);
        for (int64_t j = nodes.begin; j < nodes.end; ++j) {
            for (int64_t t = 0; t < d; ++t) {
                int64_t start;
                double position;
                locator.locate(j, t, start, position);
                for (int64_t l = 0; l < width; ++l) wrapped[t * width + l] = wrap_index(start + l, n[t]);
                kaiser_bessel_row(shape[t], m, position, values + t * width);
            }
            fill_tensor_entries(d, width, n, values, wrapped, psi + j * L, grid_index + j * L, values + d * width,
                                wrapped + d * width);
            count[j] = L;
        }
    }
}

void kivf_precompute_one_psi(kivf_plan *plan) {
    // psi holds the table of one strategy only: the one the window step reads.
    switch (table_flag(plan->flags)) {
    case PRE_LIN_PSI:
        kivf_precompute_lin_psi(plan);
        break;
    case PRE_FG_PSI_FACTORS:
        kivf_precompute_fg_psi(plan);
        break;
    case PRE_PSI_PER_DIM:
        kivf_precompute_psi(plan);
        break;
    case PRE_PSI_TENSOR:
        kivf_precompute_full_psi(plan);
        break;
    default:
        break;
    }
}

} // extern "C"
