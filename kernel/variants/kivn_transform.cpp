// The fast transform with nonequispaced frequencies and its adjoint: the
// coefficients spread from the frequency nodes onto the inner plan's
// coefficient grid, the inner plan's transform at the scaled nodes, and the
// deconvolution at every node; the adjoint backwards.
#include <cstdint>
#include <cstring>

#include <omp.h>

#include "core/window.hpp"
#include "core/window_row.hpp"
#include "core/window_walk.hpp"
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

void deconvolve(kivn_plan *plan) {
    const int64_t M = plan->M_total;
    const double *table = (plan->flags & PRE_PHI_HUT_INV) ? plan->phi_hut_inv : nullptr;
    kivf_complex *f = plan->f;
    const kivn_plan *view = plan;
#pragma omp parallel default(none) shared(M, table, f, view)
    {
        const index_range nodes = my_static_slice(M);
        for (int64_t j = nodes.begin; j < nodes.end; ++j) {
            const double h = table ? table[j] : kivn::deconvolution_factor(view, j);
            f[j][0] *= h;
            f[j][1] *= h;
        }
    }
}

// Row sources of the window visit: stored per-dimension values or the
// window evaluated.
struct table_rows {
    const double *psi;
    int64_t d, width;
    const double *row(int64_t k, int64_t t, double, double *) const { return psi + (k * d + t) * width; }
};

struct formula_rows {
    const double *shape;
    int64_t m;
    const double *row(int64_t, int64_t t, double position, double *out) const {
        kaiser_bessel_row(shape[t], m, position, out);
        return out;
    }
};

struct visit_scratch {
    buffer<int64_t> stride;
    buffer<window_axis> axes;
    buffer<double> rows;
    buffer<double> work;
    grid_shape shape;

    explicit visit_scratch(const kivn_plan *plan)
        : stride(plan->d), axes(plan->d), rows(plan->d * kivn::width(plan)), work(2 * kivn::width(plan)) {
        const int64_t d = plan->d, *extent = plan->inner_plan->N;
        stride[d - 1] = 1;
        for (int64_t t = d - 2; t >= 0; --t) stride[t] = stride[t + 1] * extent[t + 1];
        shape = {kivn::width(plan), extent, stride.get()};
    }
};

template <class Rows, class Use>
void visit_windows(const kivn_plan *plan, const Rows &rows, Use use) {
    visit_scratch s(plan);
    const kivn::frequency_locator locator = kivn::locator_of(plan);
    const int64_t d = plan->d, width = kivn::width(plan);
    for (int64_t k = 0; k < plan->N_total; ++k) {
        for (int64_t t = 0; t < d; ++t) {
            int64_t start;
            double position;
            locator.locate(k, t, start, position);
            s.axes[t] = {rows.row(k, t, position, s.rows.get() + t * width), nullptr, start};
        }
        use(k, s.shape, s.axes.get(), s.work.get());
    }
}

template <class Use>
void with_rows(const kivn_plan *plan, Use use) {
    switch (kivn::table_flag(plan->flags)) {
    case PRE_PSI_PER_DIM:
        return use(table_rows{plan->psi, plan->d, kivn::width(plan)});
    case PRE_LIN_PSI:
        return use(kivn::interpolated_rows{plan->psi, plan->K, plan->m});
    default:
        return use(formula_rows{plan->window_shape, plan->m});
    }
}

void spread_coefficients(kivn_plan *plan) {
    double *grid = &plan->inner_f_hat[0][0];
    std::memset(grid, 0, sizeof(kivf_complex) * static_cast<size_t>(plan->inner_plan->N_total));
    const kivf_complex *f_hat = plan->f_hat;
    if (kivn::table_flag(plan->flags) == PRE_PSI_TENSOR) {
        const int64_t L = window_points(plan->d, plan->m);
        for (int64_t k = 0; k < plan->N_total; ++k)
            for (int64_t e = 0; e < L; ++e) {
                const int64_t g = plan->psi_grid_index[k * L + e];
                grid[2 * g] += plan->psi[k * L + e] * f_hat[k][0];
                grid[2 * g + 1] += plan->psi[k * L + e] * f_hat[k][1];
            }
        return;
    }
    const row_filter all = {0, plan->inner_plan->N[0] - 1};
    with_rows(plan, [&](const auto &rows) {
        visit_windows(plan, rows, [&](int64_t k, const grid_shape &shape, const window_axis *axis, double *work) {
            scatter<0, plain_add>(plan->d, shape, axis, grid, work, f_hat[k][0], f_hat[k][1], all);
        });
    });
}

void gather_coefficients(kivn_plan *plan) {
    const double *grid = &plan->inner_f_hat[0][0];
    kivf_complex *f_hat = plan->f_hat;
    if (kivn::table_flag(plan->flags) == PRE_PSI_TENSOR) {
        const int64_t L = window_points(plan->d, plan->m);
        for (int64_t k = 0; k < plan->N_total; ++k) {
            double re = 0.0, im = 0.0;
            for (int64_t e = 0; e < L; ++e) {
                const int64_t g = plan->psi_grid_index[k * L + e];
                re += plan->psi[k * L + e] * grid[2 * g];
                im += plan->psi[k * L + e] * grid[2 * g + 1];
            }
            f_hat[k][0] = re;
            f_hat[k][1] = im;
        }
        return;
    }
    with_rows(plan, [&](const auto &rows) {
        visit_windows(plan, rows, [&](int64_t k, const grid_shape &shape, const window_axis *axis, double *work) {
            gather<0>(plan->d, shape, axis, grid, work, f_hat[k][0], f_hat[k][1]);
        });
    });
}

} // namespace

extern "C" {

void kivn_trafo(kivn_plan *plan) {
    if (!kivn::fast_path_serves(plan)) return kivn_trafo_direct(plan);
    ensure_precomputed(plan);
    spread_coefficients(plan);
    kivn::scale_nodes(plan);
    plan->inner_plan->f = plan->f;
    kivf_trafo(plan->inner_plan);
    deconvolve(plan);
}

void kivn_adjoint(kivn_plan *plan) {
    if (!kivn::fast_path_serves(plan)) return kivn_adjoint_direct(plan);
    ensure_precomputed(plan);
    deconvolve(plan);
    kivn::scale_nodes(plan);
    plan->inner_plan->f = plan->f;
    kivf_adjoint(plan->inner_plan);
    gather_coefficients(plan);
}

} // extern "C"
