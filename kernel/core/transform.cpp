// The fast transform and its adjoint: deconvolution, one oversampled FFT and
// the window step, in every dimension.
#include <cmath>
#include <cstring>

#include <omp.h>

#include "kivf.h"
#include "node_order.hpp"
#include "plan.hpp"
#include "transform.hpp"
#include "util/common.hpp"
#include "window.hpp"
#include "window_step.hpp"

namespace kivf::detail {
namespace {

// Besides the sizes too small for the window, the exact sums also serve the
// plans that the fast path cannot: grids no larger than the bandwidth (the
// deconvolution would place coefficients off the grid), negative cut-offs,
// interpolation tables without an interval, and plans for which FFTW made no
// FFT plan (FFTW_WISDOM_ONLY without wisdom).
bool falls_back_to_direct(const kivf_plan *plan) {
    if (plan->d < 1 || plan->m < 0) return true;
    if (choose_strategy(plan->flags) == window_strategy::lin && plan->K < 1) return true;
    if (!plan->fft_plan_forward || !plan->fft_plan_backward) return true;
    for (int64_t t = 0; t < plan->d; ++t)
        if (plan->N[t] <= plan->m || plan->n[t] <= 2 * plan->m + 2 || plan->n[t] <= plan->N[t]) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Deconvolution: coefficient k goes to grid position k mod n, divided by the
// window's Fourier coefficient.  Rows of the last dimension are walked as two
// contiguous halves (negative and non-negative frequencies).

// Per dimension, the factor of every coefficient position: the plan's table,
// or one made for this call (N[t] Bessel evaluations instead of one per
// coefficient and dimension).
class deconvolution_factors {
public:
    explicit deconvolution_factors(const kivf_plan *plan) {
        if (plan->flags & PRE_PHI_HUT_INV) {
            rows_ = plan->phi_hut_inv;
            return;
        }
        const int64_t d = plan->d;
        offsets_ = buffer<int64_t>(d + 1);
        offsets_[0] = 0;
        for (int64_t t = 0; t < d; ++t) offsets_[t + 1] = offsets_[t] + plan->N[t];
        values_ = buffer<double>(offsets_[d]);
        pointers_ = buffer<const double *>(d);
        for (int64_t t = 0; t < d; ++t) {
            double *row = values_.get() + offsets_[t];
            const int64_t N = plan->N[t];
            for (int64_t s = 0; s < N; ++s)
                row[s] = 1.0 / kaiser_bessel_hat(static_cast<double>(plan->n[t]), static_cast<double>(s - N / 2),
                                                 plan->m, plan->window_shape[t]);
            pointers_[t] = row;
        }
        rows_ = pointers_.get();
    }
    const double *const *rows() const { return rows_; }

private:
    const double *const *rows_ = nullptr;
    buffer<int64_t> offsets_;
    buffer<double> values_;
    buffer<const double *> pointers_;
};

// Forward: grid_hat[G] = f_hat[S] * c, and every other grid value 0, so the
// grid is written exactly once.  Backward: f_hat[S] = grid_hat[G] * c.
template <bool Forward>
void deconvolve(kivf_plan *plan) {
    const deconvolution_factors factors(plan);
    const double *const *c = factors.rows();
    const int64_t d = plan->d, last = d - 1;
    const int64_t N_last = plan->N[last], n_last = plan->n[last], h = N_last / 2;
    // Forward walks every grid row, backward only the rows that hold coefficients.
    const int64_t rows = Forward ? plan->n_total / n_last : (N_last > 0 ? plan->N_total / N_last : 0);
    kivf_complex *grid_hat = plan->grid_hat;
    kivf_complex *f_hat = plan->f_hat;
#pragma omp parallel default(none) shared(plan, c, last, N_last, n_last, h, rows, grid_hat, f_hat)
    {
        const index_range mine = my_static_slice(rows);
        for (int64_t r = mine.begin; r < mine.end; ++r) {
            // Outer dimensions: the factor product, the coefficient row and
            // the grid row (the forward direction counts grid rows, some of
            // which hold no coefficient).
            double outer = 1.0;
            int64_t coefficient_row = 0, grid_row = 0, rest = r, coefficient_stride = 1, grid_stride = 1;
            bool holds_coefficients = true;
            for (int64_t t = last - 1; t >= 0; --t) {
                const int64_t N = plan->N[t], n = plan->n[t], half = N / 2;
                int64_t s, g;
                if constexpr (Forward) {
                    g = rest % n;
                    rest /= n;
                    if (g < N - half)
                        s = g + half; // frequency g >= 0
                    else if (g >= n - half)
                        s = g - (n - half); // frequency g - n < 0
                    else
                        holds_coefficients = false, s = 0;
                } else {
                    s = rest % N;
                    rest /= N;
                    const int64_t k = s - half;
                    g = k >= 0 ? k : n + k;
                }
                outer *= c[t][s];
                coefficient_row += s * coefficient_stride;
                grid_row += g * grid_stride;
                coefficient_stride *= N;
                grid_stride *= n;
            }
            kivf_complex *grid = grid_hat + grid_row * n_last;
            kivf_complex *coefficients = f_hat + coefficient_row * N_last;
            const double *row = c[last];
            if constexpr (Forward) {
                if (!holds_coefficients) {
                    std::memset(grid, 0, sizeof(kivf_complex) * static_cast<size_t>(n_last));
                    continue;
                }
                for (int64_t s = h; s < N_last; ++s) { // non-negative frequencies
                    const double factor = outer * row[s];
                    grid[s - h][0] = coefficients[s][0] * factor;
                    grid[s - h][1] = coefficients[s][1] * factor;
                }
                std::memset(grid + (N_last - h), 0, sizeof(kivf_complex) * static_cast<size_t>(n_last - N_last));
                for (int64_t s = 0; s < h; ++s) { // negative frequencies
                    const double factor = outer * row[s];
                    grid[n_last - h + s][0] = coefficients[s][0] * factor;
                    grid[n_last - h + s][1] = coefficients[s][1] * factor;
                }
            } else {
                for (int64_t s = 0; s < N_last; ++s) {
                    const double factor = outer * row[s];
                    const int64_t g = s < h ? n_last - h + s : s - h;
                    coefficients[s][0] = grid[g][0] * factor;
                    coefficients[s][1] = grid[g][1] * factor;
                }
            }
        }
    }
}

// Strategies whose node order is not made by a precomputation sort in every
// call, so that a change of x needs no new precomputation.
void prepare_node_order(kivf_plan *plan, window_strategy strategy) {
    if (!(plan->flags & SORT_NODE_INDICES)) return;
    if (strategy == window_strategy::fg_on_the_fly || strategy == window_strategy::lin ||
        strategy == window_strategy::formula)
        order_nodes(plan);
}

// The plan's grid, nodes and window rows handed to the shared window step.
// The FG strategies take the window formula: their exponential recurrence
// does not reproduce the Kaiser-Bessel window that the deconvolution divides
// by.
template <int D, bool Forward>
void window_step(kivf_plan *plan) {
    const window_strategy strategy = choose_strategy(plan->flags);
    const step_grid grid = {&plan->grid[0][0], plan->d, plan->n};
    const node_order order = {plan->M_total, (plan->flags & SORT_NODE_INDICES) ? plan->node_indices : nullptr};
    const bool blockwise = (plan->flags & ADJOINT_OMP_BLOCKWISE) != 0;
    if (strategy == window_strategy::tensor) {
        const int64_t L = window_points(plan->d, plan->m);
        const tensor_table table = {plan->psi, plan->psi_grid_index, L, L / window_width(plan->m)};
        if constexpr (Forward)
            gather_tensor<2>(grid, table, order, &plan->f[0][0]);
        else
            scatter_tensor<2>(grid, plan->m, table, order, &plan->f[0][0], blockwise && order.sorted,
                              runs_by_key{order});
        return;
    }
    prepare_node_order(plan, strategy);
    const floor_locator locator = {{plan->x, plan->d, plan->n, plan->m}};
    auto run = [&](const auto &rows) {
        if constexpr (Forward)
            gather_step<D, 2>(grid, plan->m, order, locator, rows, &plan->f[0][0]);
        else
            scatter_step<D, 2>(grid, plan->m, order, locator, rows, &plan->f[0][0], blockwise);
    };
    switch (strategy) {
    case window_strategy::per_dim:
        run(table_rows{plan->psi, plan->d, window_width(plan->m)});
        break;
    case window_strategy::lin:
        run(interpolated_rows{plan->psi, plan->K, plan->m});
        break;
    default:
        run(formula_rows{plan->window_shape, plan->m});
        break;
    }
}

template <int D>
void fast_trafo(kivf_plan *plan) {
    plan->grid = plan->fft_buffer_2;
    plan->grid_hat = plan->fft_buffer_1;
    deconvolve<true>(plan);
    fftw_execute(plan->fft_plan_forward);
    window_step<D, true>(plan);
}

template <int D>
void fast_adjoint(kivf_plan *plan) {
    plan->grid = plan->fft_buffer_2;
    plan->grid_hat = plan->fft_buffer_1;
    clear_values(&plan->grid[0][0], 2 * plan->n_total);
    window_step<D, false>(plan);
    fftw_execute(plan->fft_plan_backward);
    deconvolve<false>(plan);
}

template <int D>
void trafo_with_fallback(kivf_plan *plan) {
    if (falls_back_to_direct(plan))
        kivf_trafo_direct(plan);
    else
        fast_trafo<D>(plan);
}

template <int D>
void adjoint_with_fallback(kivf_plan *plan) {
    if (falls_back_to_direct(plan))
        kivf_adjoint_direct(plan);
    else
        fast_adjoint<D>(plan);
}

} // namespace

void trafo_general(kivf_plan *plan) { trafo_with_fallback<0>(plan); }
void adjoint_general(kivf_plan *plan) { adjoint_with_fallback<0>(plan); }

} // namespace kivf::detail

using namespace kivf::detail;

extern "C" {

void kivf_trafo(kivf_plan *plan) {
    switch (plan->d) {
    case 1: return trafo_with_fallback<1>(plan);
    case 2: return trafo_with_fallback<2>(plan);
    case 3: return trafo_with_fallback<3>(plan);
    case 4: return trafo_with_fallback<4>(plan);
    case 5: return trafo_with_fallback<5>(plan);
    default: return trafo_with_fallback<0>(plan);
    }
}

void kivf_adjoint(kivf_plan *plan) {
    switch (plan->d) {
    case 1: return adjoint_with_fallback<1>(plan);
    case 2: return adjoint_with_fallback<2>(plan);
    case 3: return adjoint_with_fallback<3>(plan);
    case 4: return adjoint_with_fallback<4>(plan);
    case 5: return adjoint_with_fallback<5>(plan);
    default: return adjoint_with_fallback<0>(plan);
    }
}

// On a plan of another dimension a driver would read past the ends of N and
// n, so it hands such a plan to the entry that serves every dimension.
void kivf_trafo_1d(kivf_plan *plan) {
    if (plan->d != 1) return kivf_trafo(plan);
    trafo_with_fallback<1>(plan);
}
void kivf_trafo_2d(kivf_plan *plan) {
    if (plan->d != 2) return kivf_trafo(plan);
    trafo_with_fallback<2>(plan);
}
void kivf_trafo_3d(kivf_plan *plan) {
    if (plan->d != 3) return kivf_trafo(plan);
    trafo_with_fallback<3>(plan);
}
void kivf_adjoint_1d(kivf_plan *plan) {
    if (plan->d != 1) return kivf_adjoint(plan);
    adjoint_with_fallback<1>(plan);
}
void kivf_adjoint_2d(kivf_plan *plan) {
    if (plan->d != 2) return kivf_adjoint(plan);
    adjoint_with_fallback<2>(plan);
}
void kivf_adjoint_3d(kivf_plan *plan) {
    if (plan->d != 3) return kivf_adjoint(plan);
    adjoint_with_fallback<3>(plan);
}

} // extern "C"
