// Fast cosine and sine transforms and their adjoints: deconvolution, one
// FFTW real-to-real transform, and the window step on the folded grid.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/plan.hpp"
#include "core/window_walk.hpp"
#include "cosine_sine.hpp"
#include "kivf.h"

using namespace kivf::detail;

namespace {

template <class Kind>
bool fast_steps_possible(const typename Kind::plan_type *plan) {
    // Without dimensions the single coefficient is its own sum.
    if (plan->d < 1 || !grid_holds_window_and_coefficients<Kind>(plan)) return false;
    return !((plan->flags & CREATE_FFT_PLANS) && plan->fft_plan == nullptr);
}

// The factor of coefficient index k in one dimension.  FFTW's DCT-I counts
// its interior inputs twice and the two ends once, its DST-I every input
// twice; these factors undo that so that the adjoint is the transpose.
template <class Kind, bool adjoint>
double deconvolution_factor(int64_t k, int64_t n) {
    if constexpr (Kind::odd) {
        return 0.5;
    } else {
        if (adjoint || k == 0 || k == n - 1) return 1.0;
        return 0.5;
    }
}

// D places f_hat, scaled, at the coefficient positions of grid_hat; D^T reads
// them back.  Positions are the indices themselves (row-major over n).
template <class Kind, bool adjoint>
void deconvolve(typename Kind::plan_type *plan) {
    const int64_t d = plan->d, dims = d > 0 ? d : 0;
    const coefficient_rows rows = coefficient_rows::of<Kind>(plan, dims);
    const buffer<int64_t> &count = rows.count, &row_start = rows.start;
    buffer<int64_t> counter(dims), partial_index(dims + 1);
    buffer<double> factor(rows.total), partial_factor(dims + 1);
    for (int64_t t = 0; t < dims; ++t) {
        const double period = static_cast<double>(Kind::period(plan->n[t]));
        for (int64_t k = 0; k < count[t]; ++k) {
            const double inverse = (plan->flags & PRE_PHI_HUT_INV)
                                       ? plan->phi_hut_inv[t][k]
                                       : 1.0 / kaiser_bessel_hat(period, Kind::frequency(k), plan->m,
                                                                 plan->window_shape[t]);
            factor[row_start[t] + k] = inverse * deconvolution_factor<Kind, adjoint>(k, plan->n[t]);
        }
    }
    partial_index[0] = 0;
    partial_factor[0] = 1.0;
    double *grid_hat = plan->grid_hat;
    row_major_walk(
        dims, [&](int64_t t) { return count[t]; }, counter.get(),
        [&](int64_t t, int64_t k) {
            partial_index[t + 1] = partial_index[t] * plan->n[t] + k;
            partial_factor[t + 1] = partial_factor[t] * factor[row_start[t] + k];
        },
        [&](int64_t k) {
            if constexpr (adjoint)
                plan->f_hat[k] = grid_hat[partial_index[dims]] * partial_factor[dims];
            else
                grid_hat[partial_index[dims]] = plan->f_hat[k] * partial_factor[dims];
        });
}

// The window values of node j in dimension t by the plan's strategy.  The FG
// strategies' Gaussian recurrence does not reproduce the Kaiser-Bessel window
// beyond the first point, so they take the window itself, like the strategy
// without tables.
template <class Plan>
void window_row(const Plan *plan, window_strategy strategy, int64_t j, int64_t t, const node_window &node,
                double *row) {
    const int64_t m = plan->m, width = 2 * m + 2;
    switch (strategy) {
    case window_strategy::per_dim:
        std::copy_n(plan->psi + (j * plan->d + t) * width, width, row);
        break;
    case window_strategy::lin: {
        const int64_t K = plan->K, step = K / (m + 2);
        const double *table = plan->psi + t * (K + 1);
        // Rounding the start keeps the offset within half a grid step of m and
        // so every table position within K; an offset beyond that (from a
        // coordinate too large to round, or NaN) is read as m.
        const double offset = std::fabs(node.offset - static_cast<double>(m)) <= 0.5 ? node.offset
                                                                                     : static_cast<double>(m);
        const double y = (static_cast<double>(K) / static_cast<double>(m + 2)) * offset;
        const double below = std::floor(y);
        const double fraction = y - below;
        const int64_t s = static_cast<int64_t>(below);
        for (int64_t l = 0; l < width; ++l) {
            const int64_t p = s - l * step;
            row[l] = (1.0 - fraction) * table[std::abs(p)] + fraction * table[std::abs(p + 1)];
        }
        break;
    }
    default:
        window_row_by_formula(node.offset, m, plan->window_shape[t], width, row);
        break;
    }
}

// The weight of a grid index in the cosine adjoint: 1/2 per dimension whose
// coordinate is interior.
inline double cosine_adjoint_weight(int64_t index, int64_t d, const int64_t *n) {
    double w = 1.0;
    for (int64_t t = d - 1; t >= 0; --t) {
        const int64_t coordinate = index % n[t];
        index /= n[t];
        if (coordinate != 0 && coordinate != n[t] - 1) w *= 0.5;
    }
    return w;
}

// Per-call scratch of the folded window step: for the current node, per
// dimension a row of 2m+2 grid coordinates with their signed weights, the
// walk's axes over them, and the walk's work row.
struct folded_window {
    int64_t d;
    int64_t width;
    buffer<int64_t> stride;
    buffer<int64_t> coordinate;
    buffer<double> weight;
    buffer<double> window;
    buffer<double> work;
    buffer<window_axis> axis;

    folded_window(const int64_t *n, int64_t d_, int64_t width_)
        : d(d_), width(width_), stride(d_), coordinate(d_ * width_), weight(d_ * width_), window(width_),
          work(width_), axis(d_) {
        stride[d - 1] = 1;
        for (int64_t t = d - 2; t >= 0; --t) stride[t] = stride[t + 1] * n[t + 1];
        for (int64_t t = 0; t < d; ++t) axis[t] = {weight.get() + t * width, coordinate.get() + t * width, 0};
    }
};

// B gathers every node's sample from the grid, B^T scatters it onto the
// grid, both by the one window walk over the folded rows.
template <class Kind, bool adjoint, int D>
void folded_window_step(typename Kind::plan_type *plan, window_strategy strategy) {
    const int64_t d = plan->d, m = plan->m, width = 2 * m + 2;
    folded_window rows(plan->n, d, width);
    const grid_shape shape = {width, plan->n, rows.stride.get()};
    const row_filter whole_grid = {0, plan->n[0] - 1};
    double *grid = plan->grid;
    for (int64_t j = 0; j < plan->M_total; ++j) {
        for (int64_t t = 0; t < d; ++t) {
            const node_window node = window_of_node(Kind::period(plan->n[t]), plan->x[j * d + t], m);
            window_row(plan, strategy, j, t, node, rows.window.get());
            fold_row<Kind>(node.start, plan->n[t], width, rows.window.get(), adjoint,
                           rows.coordinate.get() + t * width, rows.weight.get() + t * width);
        }
        if constexpr (adjoint)
            scatter<D, plain_add>(d, shape, rows.axis.get(), grid, rows.work.get(), plan->f[j], whole_grid);
        else
            gather<D>(d, shape, rows.axis.get(), grid, rows.work.get(), plan->f[j]);
    }
}

template <class Kind, bool adjoint>
void tensor_window_step(typename Kind::plan_type *plan) {
    const int64_t d = plan->d, width = 2 * plan->m + 2;
    int64_t L = 1;
    for (int64_t t = 0; t < d; ++t) L *= width;
    double *grid = plan->grid;
    for (int64_t j = 0; j < plan->M_total; ++j) {
        // psi_count comes from the caller's record; never read past the node's entries.
        const int64_t entries = std::clamp<int64_t>(plan->psi_count[j], 0, L);
        const double *value = plan->psi + j * L;
        const int64_t *index = plan->psi_grid_index + j * L;
        if constexpr (adjoint) {
            const double sample = plan->f[j];
            for (int64_t e = 0; e < entries; ++e) {
                const double w = Kind::odd ? 1.0 : cosine_adjoint_weight(index[e], d, plan->n);
                grid[index[e]] += (w * value[e]) * sample;
            }
        } else {
            double sum = 0.0;
            for (int64_t e = 0; e < entries; ++e) sum += value[e] * grid[index[e]];
            plan->f[j] = sum;
        }
    }
}

// The dimension picks the walk's instantiation once per call.
template <class Kind, bool adjoint>
void window_step(typename Kind::plan_type *plan) {
    const window_strategy strategy = choose_strategy(plan->flags);
    if (strategy == window_strategy::tensor) return tensor_window_step<Kind, adjoint>(plan);
    switch (plan->d) {
    case 1: return folded_window_step<Kind, adjoint, 1>(plan, strategy);
    case 2: return folded_window_step<Kind, adjoint, 2>(plan, strategy);
    case 3: return folded_window_step<Kind, adjoint, 3>(plan, strategy);
    case 4: return folded_window_step<Kind, adjoint, 4>(plan, strategy);
    case 5: return folded_window_step<Kind, adjoint, 5>(plan, strategy);
    default: return folded_window_step<Kind, adjoint, 0>(plan, strategy);
    }
}

template <class Kind>
void trafo(typename Kind::plan_type *plan) {
    if (plan->N_total == 0) {
        // The empty sum; such a plan may have no FFTW plan at all.
        std::fill(plan->f, plan->f + plan->M_total, 0.0);
        return;
    }
    if (!fast_steps_possible<Kind>(plan)) {
        Kind::trafo_direct(plan);
        return;
    }
    plan->grid = plan->fft_buffer_2;
    plan->grid_hat = plan->fft_buffer_1;
    std::fill(plan->fft_buffer_1, plan->fft_buffer_1 + plan->n_total, 0.0);
    deconvolve<Kind, false>(plan);
    fftw_execute(plan->fft_plan);
    std::fill(plan->f, plan->f + plan->M_total, 0.0);
    window_step<Kind, false>(plan);
}

template <class Kind>
void adjoint(typename Kind::plan_type *plan) {
    if (plan->N_total == 0) return;
    if (!fast_steps_possible<Kind>(plan)) {
        Kind::adjoint_direct(plan);
        return;
    }
    plan->grid = plan->fft_buffer_1;
    plan->grid_hat = plan->fft_buffer_2;
    std::fill(plan->fft_buffer_1, plan->fft_buffer_1 + plan->n_total, 0.0);
    window_step<Kind, true>(plan);
    fftw_execute(plan->fft_plan);
    deconvolve<Kind, true>(plan);
}

} // namespace

extern "C" {

void kivc_trafo(kivc_plan *plan) { trafo<cosine_kind>(plan); }
void kivc_adjoint(kivc_plan *plan) { adjoint<cosine_kind>(plan); }
void kivs_trafo(kivs_plan *plan) { trafo<sine_kind>(plan); }
void kivs_adjoint(kivs_plan *plan) { adjoint<sine_kind>(plan); }

} // extern "C"
