// The fast transform with nonequispaced frequencies and its adjoint: the
// coefficients spread from the frequency nodes onto the inner plan's
// coefficient grid, the inner plan's transform at the scaled nodes, and the
// deconvolution at every node; the adjoint backwards.
#include <cstdint>

#include "core/window.hpp"
#include "core/window_step.hpp"
#include "kivf.h"
#include "kivn.hpp"
#include "util/common.hpp"

using namespace kivf::detail;

namespace {

// A transform runs whatever precomputation its flags ask for and has not
// run since init, so that it never reads an unfilled table.
void ensure_precomputed(kivn_plan *plan) {
    kivn::precompute(plan, kivn::needed_precomputations(plan->flags) & ~plan->precomputed);
}

// to[j] = from[j] times node j's deconvolution factor: between the caller's
// samples and the inner plan's own, so that neither transform writes into
// its input.
void deconvolve(const kivn_plan *plan, const kivf_complex *from, kivf_complex *to) {
    const int64_t M = plan->M_total;
    const double *table = (plan->flags & PRE_PHI_HUT_INV) ? plan->phi_hut_inv : nullptr;
#pragma omp parallel default(none) shared(M, table, from, to, plan)
    {
        const index_range nodes = my_static_slice(M);
        for (int64_t j = nodes.begin; j < nodes.end; ++j) {
            const double h = table ? table[j] : kivn::deconvolution_factor(plan, j);
            to[j][0] = from[j][0] * h;
            to[j][1] = from[j][1] * h;
        }
    }
}

// The window step between the frequency nodes and the inner plan's
// coefficient grid: the spread (Spread) adds f_hat[k] times node k's window
// into the grid, the gather sums the grid over each window into f_hat[k].
// The spread runs blockwise on the sorted nodes, so that its sums are the
// same on every run with the same team.  The per-dimension and tensor tables
// keep the order their precomputation made; the other strategies sort in
// every call, so that a change of v needs no new precomputation for them.
template <bool Spread>
void frequency_window_step(kivn_plan *plan) {
    const step_grid grid = {&plan->inner_f_hat[0][0], plan->d, plan->inner_plan->N};
    const unsigned table = kivn::table_flag(plan->flags);
    if (table != PRE_PSI_PER_DIM && table != PRE_PSI_TENSOR) kivn::order_frequency_nodes(plan);
    const node_order order = {plan->N_total, plan->v_order};
    double *coefficients = &plan->f_hat[0][0];
    if constexpr (Spread) clear_values(grid.values, 2 * plan->inner_plan->N_total);
    if (table == PRE_PSI_TENSOR) {
        const int64_t L = window_points(plan->d, plan->m);
        const tensor_table entries = {plan->psi, plan->psi_grid_index, L, L / kivn::width(plan)};
        if constexpr (Spread)
            scatter_tensor<2>(grid, plan->m, entries, order, coefficients, true, runs_by_key{order});
        else
            gather_tensor<2>(grid, entries, order, coefficients);
        return;
    }
    const kivn::frequency_locator locator = kivn::locator_of(plan);
    auto run = [&](const auto &rows) {
        with_dimension(plan->d, [&](auto dimension) {
            constexpr int D = decltype(dimension)::value;
            if constexpr (Spread)
                scatter_step<D, 2>(grid, plan->m, order, locator, rows, coefficients, true);
            else
                gather_step<D, 2>(grid, plan->m, order, locator, rows, coefficients);
        });
    };
    switch (table) {
    case PRE_PSI_PER_DIM:
        run(table_rows{plan->psi, plan->d, kivn::width(plan), true}); // in v_order (see kivn_precompute_psi)
        break;
    case PRE_LIN_PSI:
        run(interpolated_rows{plan->psi, plan->K, plan->m, static_cast<double>(plan->m + 1), static_cast<double>(plan->m)});
        break;
    default:
        run(formula_rows{plan->window_shape, plan->m});
        break;
    }
}

} // namespace

extern "C" {

void kivn_trafo(kivn_plan *plan) {
    if (!kivn::fast_path_serves(plan)) return kivn_trafo_direct(plan);
    kivn::make_inner_fft_plans(plan);
    ensure_precomputed(plan);
    {
        const team_for_work team(kivn::own_transform_operations(plan));
        frequency_window_step<true>(plan);
        kivn::scale_nodes(plan);
    }
    kivf_trafo(plan->inner_plan);
    const team_for_work team(kivn::own_transform_operations(plan));
    deconvolve(plan, plan->inner_plan->f, plan->f);
}

void kivn_adjoint(kivn_plan *plan) {
    if (!kivn::fast_path_serves(plan)) return kivn_adjoint_direct(plan);
    kivn::make_inner_fft_plans(plan);
    ensure_precomputed(plan);
    {
        const team_for_work team(kivn::own_transform_operations(plan));
        deconvolve(plan, plan->f, plan->inner_plan->f);
        kivn::scale_nodes(plan);
    }
    kivf_adjoint(plan->inner_plan);
    const team_for_work team(kivn::own_transform_operations(plan));
    frequency_window_step<false>(plan);
}

} // extern "C"
