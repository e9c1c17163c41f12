// Window tables of the cosine and sine plans, one per strategy.
#include <cstdint>

#include "core/plan.hpp"
#include "cosine_sine.hpp"
#include "kivf.h"

using namespace kivf::detail;

namespace {

// psi was allocated for the table of this flag only if the flag owns it; a
// call for another strategy would write a layout of a different size.
template <class Plan>
bool owns_psi(const Plan *plan, unsigned flag) {
    return table_flag(plan->flags) == flag;
}

template <class Kind>
void precompute_lin_psi(typename Kind::plan_type *plan) {
    const int64_t d = plan->d, K = plan->K, m = plan->m;
    if (d <= 0 || K < 0 || !owns_psi(plan, PRE_LIN_PSI)) return;
    for (int64_t t = 0; t < d; ++t) {
        const double period = static_cast<double>(Kind::period(plan->n[t]));
        const double step = (static_cast<double>(m + 2) / (static_cast<double>(K) * period)) * period;
        double *row = plan->psi + t * (K + 1);
        for (int64_t j = 0; j <= K; ++j) row[j] = window_at(step * static_cast<double>(j), m, plan->window_shape[t]);
    }
}

template <class Kind>
void precompute_fg_psi(typename Kind::plan_type *plan) {
    if (!owns_psi(plan, PRE_FG_PSI_FACTORS)) return;
    const int64_t d = plan->d, m = plan->m;
    for (int64_t t = 0; t < d; ++t) {
        const int64_t period = Kind::period(plan->n[t]);
        const double shape = plan->window_shape[t];
        for (int64_t j = 0; j < plan->M_total; ++j) {
            const node_window w = window_of_node(period, plan->x[j * d + t], m);
            plan->psi[2 * (j * d + t)] = window_at(w.offset, m, shape);
            plan->psi[2 * (j * d + t) + 1] = std::exp(2.0 * w.offset / shape);
        }
    }
}

template <class Kind>
void precompute_psi(typename Kind::plan_type *plan) {
    if (!owns_psi(plan, PRE_PSI_PER_DIM)) return;
    const int64_t d = plan->d, m = plan->m, width = 2 * m + 2;
    for (int64_t t = 0; t < d; ++t) {
        const int64_t period = Kind::period(plan->n[t]);
        for (int64_t j = 0; j < plan->M_total; ++j) {
            const node_window w = window_of_node(period, plan->x[j * d + t], m);
            window_row_by_formula(w.offset, m, plan->window_shape[t], width, plan->psi + (j * d + t) * width);
        }
    }
}

// Every entry holds the product of the folded signed weights of one window
// point and the grid index it lands on; the cosine adjoint's interior halves
// are left to the adjoint, which derives them from the index.
template <class Kind>
void precompute_full_psi(typename Kind::plan_type *plan) {
    if (!owns_psi(plan, PRE_PSI_TENSOR) || !grid_holds_window_and_coefficients<Kind>(plan)) return;
    const int64_t d = plan->d, m = plan->m, width = 2 * m + 2;
    int64_t L = 1;
    for (int64_t t = 0; t < d; ++t) L *= width;
    window_rows rows(d, width);
    for (int64_t j = 0; j < plan->M_total; ++j) {
        for (int64_t t = 0; t < d; ++t) {
            const node_window w = window_of_node(Kind::period(plan->n[t]), plan->x[j * d + t], m);
            window_row_by_formula(w.offset, m, plan->window_shape[t], width, rows.window.get());
            fold_row<Kind>(w.start, plan->n[t], width, rows.window.get(), false, rows.coordinates_of(t),
                           rows.weights_of(t));
        }
        double *value = plan->psi + j * L;
        int64_t *index = plan->psi_grid_index + j * L;
        int64_t e = 0;
        rows.walk(plan->n, [&](int64_t grid_index, double weight) {
            value[e] = weight;
            index[e] = grid_index;
            ++e;
        });
        plan->psi_count[j] = L;
    }
}

template <class Kind>
void precompute_one_psi(typename Kind::plan_type *plan) {
    switch (table_flag(plan->flags)) {
    case PRE_PSI_PER_DIM:
        precompute_psi<Kind>(plan);
        break;
    case PRE_PSI_TENSOR:
        precompute_full_psi<Kind>(plan);
        break;
    case PRE_FG_PSI_FACTORS:
        precompute_fg_psi<Kind>(plan);
        break;
    case PRE_LIN_PSI:
        precompute_lin_psi<Kind>(plan);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" {

void kivc_precompute_lin_psi(kivc_plan *plan) { precompute_lin_psi<cosine_kind>(plan); }
void kivc_precompute_fg_psi(kivc_plan *plan) { precompute_fg_psi<cosine_kind>(plan); }
void kivc_precompute_psi(kivc_plan *plan) { precompute_psi<cosine_kind>(plan); }
void kivc_precompute_full_psi(kivc_plan *plan) { precompute_full_psi<cosine_kind>(plan); }
void kivc_precompute_one_psi(kivc_plan *plan) { precompute_one_psi<cosine_kind>(plan); }

void kivs_precompute_lin_psi(kivs_plan *plan) { precompute_lin_psi<sine_kind>(plan); }
void kivs_precompute_fg_psi(kivs_plan *plan) { precompute_fg_psi<sine_kind>(plan); }
void kivs_precompute_psi(kivs_plan *plan) { precompute_psi<sine_kind>(plan); }
void kivs_precompute_full_psi(kivs_plan *plan) { precompute_full_psi<sine_kind>(plan); }
void kivs_precompute_one_psi(kivs_plan *plan) { precompute_one_psi<sine_kind>(plan); }

} // extern "C"
