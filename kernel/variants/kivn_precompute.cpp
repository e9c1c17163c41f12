// Precomputation of the plan with nonequispaced frequencies: the window
// table over the frequency nodes with the inner plan's table over the space
// nodes, and the deconvolution factors.
#include <cstdint>

#include "core/window.hpp"
#include "core/window_step.hpp"
#include "kivf.h"
#include "kivn.hpp"
#include "util/common.hpp"

using namespace kivf::detail;

namespace kivf::detail::kivn {

// Writes each space node's coordinates divided by that dimension's oversampling factor into
// inner_x, each thread on its static slice of the nodes, and points the inner plan at the copy so
// that its tables and transforms read the scaled nodes.
void scale_nodes(kivn_plan *plan) {
    const int64_t d = plan->d, M = plan->M_total;
    const double *x = plan->x, *factor = plan->oversampling_factor;
    double *scaled = plan->inner_x;
#pragma omp parallel default(none) shared(d, M, x, factor, scaled)
    {
        const index_range nodes = my_static_slice(M);
        for (int64_t j = nodes.begin; j < nodes.end; ++j)
            for (int64_t t = 0; t < d; ++t) scaled[j * d + t] = x[j * d + t] / factor[t];
    }
    plan->inner_plan->x = scaled;
}

// Sorts the frequency nodes into v_order by where their windows start on the inner plan's
// coefficient grid, whose extents are inner_plan->N.
void order_frequency_nodes(kivn_plan *plan) {
    sort_by_window_start(locator_of(plan), plan->d, plan->inner_plan->N, plan->N_total, plan->v_order);
}

void precompute(kivn_plan *plan, unsigned which) {
    // Masking `which` with the plan's own table flag means only the table this plan allocated can
    // be filled.
    switch (table_flag(which & table_flag(plan->flags))) {
    case PRE_PSI_PER_DIM:
        kivn_precompute_psi(plan);
        break;
    case PRE_PSI_TENSOR:
        kivn_precompute_full_psi(plan);
        break;
    case PRE_LIN_PSI:
        kivn_precompute_lin_psi(plan);
        break;
    default:
        break;
    }
    if (which & PRE_PHI_HUT_INV) kivn_precompute_phi_hut(plan);
}

} // namespace kivf::detail::kivn

namespace {

bool owns_table(const kivn_plan *plan, unsigned flag) { return kivn::table_flag(plan->flags) == flag; }

} // namespace

extern "C" {

void kivn_precompute_psi(kivn_plan *plan) {
    // Returns without work unless the plan allocated this table and the fast path serves it;
    // otherwise precomputed keeps this bit clear.
    if (!owns_table(plan, PRE_PSI_PER_DIM) || !kivn::fast_path_serves(plan)) return;
    const team_for_work team(kivn::precomputation_operations(plan));
    // The rows in the order the window step visits the nodes.
    kivn::order_frequency_nodes(plan);
    fill_window_rows(kivn::locator_of(plan), node_order{plan->N_total, plan->v_order}, plan->d, plan->m,
                     plan->window_shape, plan->psi);
    // The inner precomputation below reads inner_plan->x, so the nodes must be scaled first.
    kivn::scale_nodes(plan);
    kivf_precompute_psi(plan->inner_plan);
    plan->precomputed |= PRE_PSI_PER_DIM;
}

void kivn_precompute_full_psi(kivn_plan *plan) {
    if (!owns_table(plan, PRE_PSI_TENSOR) || !kivn::fast_path_serves(plan)) return;
    const team_for_work team(kivn::precomputation_operations(plan));
    // As above, scaled first because the inner tensor table is built from the scaled nodes.
    kivn::scale_nodes(plan);
    kivf_precompute_full_psi(plan->inner_plan);
    const int64_t *extent = plan->inner_plan->N;
    // Window points are placed periodically on the inner grid extents, so a window near v = 1/2
    // wraps to the grid's other end.
    fill_tensor_table(kivn::locator_of(plan), periodic_place{extent, kivn::width(plan)}, plan->N_total, plan->d,
                      plan->m, plan->window_shape, extent, plan->psi, plan->psi_grid_index, plan->psi_count);
    kivn::order_frequency_nodes(plan);
    plan->precomputed |= PRE_PSI_TENSOR;
}

void kivn_precompute_lin_psi(kivn_plan *plan) {
    if (!owns_table(plan, PRE_LIN_PSI) || !kivn::fast_path_serves(plan)) return;
    const team_for_work team(kivn::precomputation_operations(plan));
    kivf_precompute_lin_psi(plan->inner_plan);
    const int64_t d = plan->d, K = plan->K, m = plan->m;
    if (d >= 1 && K >= 0) {
        const double m_squared = static_cast<double>(m) * static_cast<double>(m);
        for (int64_t t = 0; t < d; ++t) {
            double *row = plan->psi + t * (K + 1);
            // Samples y from 0 to m+1 in K steps, for example m = 8 gives K = 9216, and j = 1024
            // gives y = 1024 * 9 / 9216 = 1.
            for (int64_t j = 0; j <= K; ++j) {
                const double y = static_cast<double>(j) * static_cast<double>(m + 1) / static_cast<double>(K);
                row[j] = kaiser_bessel_r2(m_squared - y * y, plan->window_shape[t]);
            }
        }
    }
    // Set even when d or K leaves nothing to fill, so a transform does not ask for this table
    // again.
    plan->precomputed |= PRE_LIN_PSI;
}

void kivn_precompute_phi_hut(kivn_plan *plan) {
    if (!(plan->flags & PRE_PHI_HUT_INV)) return;
    // d Bessel functions a node, each about the work of a window row.
    const team_for_work team(operations_of(plan->M_total, plan->d * window_width(plan->m)));
    // One table for the life of the plan, refilled by every run.
    if (!plan->phi_hut_inv) plan->phi_hut_inv = allocate<double>(plan->M_total);
    double *factors = plan->phi_hut_inv;
    const int64_t M = plan->M_total;
    const kivn_plan *view = plan;
#pragma omp parallel default(none) shared(factors, M, view)
    {
        const index_range nodes = my_static_slice(M);
        for (int64_t j = nodes.begin; j < nodes.end; ++j) factors[j] = kivn::deconvolution_factor(view, j);
    }
    plan->precomputed |= PRE_PHI_HUT_INV;
}

void kivn_precompute_one_psi(kivn_plan *plan) {
    // The team is sized for all the work, and then every precomputation the flags ask for runs
    // through kivn::precompute.
    const team_for_work team(kivn::precomputation_operations(plan));
    kivn::precompute(plan, kivn::needed_precomputations(plan->flags));
}

} // extern "C"
