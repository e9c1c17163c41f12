// The fast transform and its adjoint: deconvolution, one oversampled FFT and
// the window step, in every dimension.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <omp.h>

#include "kivf.h"
#include "fitted_rows.hpp"
#include "node_order.hpp"
#include "plan.hpp"
#include "transform.hpp"
#include "util/common.hpp"
#include "util/grid_fft.hpp"
#include "util/team.hpp"
#include "window.hpp"
#include "window_step.hpp"

namespace kivf::detail {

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

namespace {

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
    // Fewer rows than eight a thread (one in one dimension): the rows are
    // cut into pieces of at least `least` values, so that threads coming
    // free find work (see for_pieces).
    constexpr int64_t least = 4096;
    const int64_t tasks_wanted = 8 * int64_t{omp_get_max_threads()};
    const int64_t pieces =
        rows >= tasks_wanted ? 1 : std::max<int64_t>(1, std::min((tasks_wanted + rows - 1) / rows, N_last / least));
#pragma omp parallel default(none) shared(plan, c, last, N_last, n_last, h, rows, grid_hat, f_hat, pieces)
    {
        for_pieces(rows * pieces, 1, [&](int64_t begin, int64_t end) {
            for (int64_t task = begin; task < end; ++task) {
                const int64_t r = task / pieces, piece = task % pieces;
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
                    // This piece's grid positions [begin, end) of the row.
                    const index_range part = static_split(n_last, piece, pieces);
                    if (!holds_coefficients) {
                        std::memset(grid + part.begin, 0,
                                    sizeof(kivf_complex) * static_cast<size_t>(part.end - part.begin));
                        continue;
                    }
                    for (int64_t g = part.begin; g < std::min(part.end, N_last - h); ++g) { // frequencies g >= 0
                        const double factor = outer * row[g + h];
                        grid[g][0] = coefficients[g + h][0] * factor;
                        grid[g][1] = coefficients[g + h][1] * factor;
                    }
                    const int64_t gap_begin = std::max(part.begin, N_last - h),
                                  gap_end = std::min(part.end, n_last - h);
                    if (gap_end > gap_begin)
                        std::memset(grid + gap_begin, 0,
                                    sizeof(kivf_complex) * static_cast<size_t>(gap_end - gap_begin));
                    for (int64_t g = std::max(part.begin, n_last - h); g < part.end; ++g) { // frequencies g - n < 0
                        const int64_t s = g - (n_last - h);
                        const double factor = outer * row[s];
                        grid[g][0] = coefficients[s][0] * factor;
                        grid[g][1] = coefficients[s][1] * factor;
                    }
                } else {
                    const index_range part = static_split(N_last, piece, pieces);
                    for (int64_t s = part.begin; s < part.end; ++s) {
                        const double factor = outer * row[s];
                        const int64_t g = s < h ? n_last - h + s : s - h;
                        coefficients[s][0] = grid[g][0] * factor;
                        coefficients[s][1] = grid[g][1] * factor;
                    }
                }
            }
        });
    }
}

// The FFT of the oversampled grid: by lines on the library's threads where
// that pays (see grid_fft.hpp), else the plan's own FFTW plan.  Before the
// trafo's FFT only the N[t] positions of dimension t that hold coefficients
// (frequencies 0 .. N[t]-N[t]/2-1 at the start, the negative ones at the end)
// are nonzero, and after the adjoint's only those are read.
void oversampled_fft(kivf_plan *plan, int sign) {
    const bool forward = sign == FFTW_FORWARD;
    buffer<data_runs> runs(plan->d);
    for (int64_t t = 0; t < plan->d; ++t) {
        const int64_t half = plan->N[t] / 2;
        runs[t] = {plan->N[t] - half, plan->n[t] - half};
    }
    kivf_complex *in = forward ? plan->fft_buffer_1 : plan->fft_buffer_2;
    kivf_complex *out = forward ? plan->fft_buffer_2 : plan->fft_buffer_1;
    transform_grid(plan->d, plan->n, forward ? line_kind::dft_forward : line_kind::dft_backward, plan->fftw_flags,
                   in ? &in[0][0] : nullptr, out ? &out[0][0] : nullptr, runs.get(),
                   forward ? confined_side::input : confined_side::output,
                   forward ? plan->fft_plan_forward : plan->fft_plan_backward);
}

// Strategies whose node order is not made by a precomputation sort in every
// call, so that a change of x needs no new precomputation; unless the plan's
// owner keeps the order itself (see trafo_2d_in_kept_order).
void prepare_node_order(kivf_plan *plan, window_strategy strategy, bool order_kept) {
    if (!(plan->flags & SORT_NODE_INDICES) || order_kept) return;
    if (strategy == window_strategy::fg_on_the_fly || strategy == window_strategy::lin ||
        strategy == window_strategy::formula)
        order_nodes(plan);
}

// The plan's grid, nodes and window rows handed to the shared window step.
// The FG strategies take the window formula: their exponential recurrence
// does not reproduce the Kaiser-Bessel window that the deconvolution divides
// by.
template <int D, bool Forward>
void window_step(kivf_plan *plan, bool order_kept) {
    const window_strategy strategy = choose_strategy(plan->flags);
    const step_grid grid = {&plan->grid[0][0], plan->d, plan->n};
    const node_order order = visiting_order(plan);
    const bool blockwise = (plan->flags & ADJOINT_OMP_BLOCKWISE) != 0;
    if (strategy == window_strategy::tensor) {
        const int64_t L = window_points(plan->d, plan->m);
        const tensor_table table = {plan->psi, plan->psi_grid_index, L, L / window_width(plan->m)};
        if constexpr (Forward) {
            gather_tensor<2>(grid, table, order, &plan->f[0][0]);
        } else {
            clear_values(grid.values, 2 * plan->n_total);
            scatter_tensor<2>(grid, plan->m, table, order, &plan->f[0][0], blockwise && order.sorted,
                              runs_by_key{order});
        }
        return;
    }
    prepare_node_order(plan, strategy, order_kept);
    const floor_locator locator = {{plan->x, plan->d, plan->n, plan->m}};
    // With window rows (every strategy but the full tensor table above,
    // which scatters blockwise only with ADJOINT_OMP_BLOCKWISE and otherwise
    // adds atomically on a team) an adjoint of several threads never adds
    // atomically: an atomic addition is a locked read-modify-write that
    // neither vectorises nor overlaps the next one, some six times a plain
    // addition even where no other thread touches the point, so a team of
    // two took six times as long as one thread.  A plan that keeps a node
    // order scatters by subgrids or blockwise on it, as with
    // ADJOINT_OMP_BLOCKWISE; one that keeps none groups the nodes into bins
    // of window starts for this call and scatters by subgrids.  Bins of
    // 2^shift keys, at most 4096 of them, are far cheaper to make than a
    // full sort.  One dimension needs no order: the scatter splits the grid
    // instead, or runs on one thread (see spreads_by_runs).
    const bool several_threads = omp_get_max_threads() > 1;
    node_order step_order = order;
    buffer<node_sort_pair> call_order;
    if (!Forward && !order.sorted && plan->d > 1 && several_threads) {
        call_order = buffer<node_sort_pair>(plan->M_total);
        const int64_t shift = std::max<int64_t>(0, key_bits(plan->d, plan->n) + 1 - 12);
        bin_by_window_start(locator, plan->d, plan->n, plan->M_total, shift, call_order.get());
        step_order.sorted = call_order.get();
        step_order.key_shift = shift;
    }
    auto run = [&](const auto &rows) {
        if constexpr (Forward)
            gather_step<D, 2>(grid, plan->m, order, locator, rows, &plan->f[0][0]);
        else
            scatter_step<D, 2>(grid, plan->m, step_order, locator, rows, &plan->f[0][0],
                               blockwise || (several_threads && step_order.sorted), true);
    };
    switch (strategy) {
    case window_strategy::per_dim: {
        // Stored in the plan's order (see fill_window_rows, fill_fitted_rows);
        // rows filled from fits (the plan holds them once precomputed) can
        // be evaluated again.
        const double *const *fits = per_dim_fitted(plan->flags, plan->m) ? window_fit_slots(plan) : nullptr;
        const bool fitted = fits && std::all_of(fits, fits + plan->d, [](const double *fit) { return fit; });
        const fitted_rows evaluated(fits, plan->m);
        run(table_rows{per_dim_rows(plan), plan->d, window_width(plan->m), order.sorted != nullptr,
                       fitted ? &evaluated : nullptr});
        break;
    }
    case window_strategy::lin:
        run(interpolation_table_rows(plan->psi, plan->K, plan->m));
        break;
    default:
        if (fitted_rows_pay(plan->m, plan->M_total * plan->d)) {
            run(fitted_rows(plan_window_fits(plan), plan->m));
        } else {
            run(formula_rows{plan->window_shape, plan->m});
        }
        break;
    }
}

template <int D>
void fast_trafo(kivf_plan *plan, bool order_kept) {
    plan->grid = plan->fft_buffer_2;
    plan->grid_hat = plan->fft_buffer_1;
    deconvolve<true>(plan);
    oversampled_fft(plan, FFTW_FORWARD);
    window_step<D, true>(plan, order_kept);
}

template <int D>
void fast_adjoint(kivf_plan *plan, bool order_kept) {
    plan->grid = plan->fft_buffer_2;
    plan->grid_hat = plan->fft_buffer_1;
    window_step<D, false>(plan, order_kept); // sets the grid to zero first
    oversampled_fft(plan, FFTW_BACKWARD);
    deconvolve<false>(plan);
}

// The work of one transform, for team_for_work: the exact sums' N M terms,
// or the grid and every node's window points.
int64_t transform_operations(const kivf_plan *plan, bool direct) {
    if (direct) return operations_of(plan->N_total, plan->M_total);
    const int64_t window = operations_of(plan->M_total, window_points(plan->d, plan->m));
    return window > INT64_MAX - plan->n_total ? INT64_MAX : window + plan->n_total;
}

template <int D>
void trafo_with_fallback(kivf_plan *plan, bool order_kept = false) {
    const bool direct = falls_back_to_direct(plan);
    const team_for_work team(transform_operations(plan, direct));
    if (direct)
        kivf_trafo_direct(plan);
    else
        fast_trafo<D>(plan, order_kept);
}

template <int D>
void adjoint_with_fallback(kivf_plan *plan, bool order_kept = false) {
    const bool direct = falls_back_to_direct(plan);
    const team_for_work team(transform_operations(plan, direct));
    if (direct)
        kivf_adjoint_direct(plan);
    else
        fast_adjoint<D>(plan, order_kept);
}

} // namespace

void trafo_general(kivf_plan *plan) { trafo_with_fallback<0>(plan); }
void adjoint_general(kivf_plan *plan) { adjoint_with_fallback<0>(plan); }

void trafo_2d_in_kept_order(kivf_plan *plan) {
    if (plan->d != 2) return kivf_trafo(plan);
    trafo_with_fallback<2>(plan, true);
}

void adjoint_2d_in_kept_order(kivf_plan *plan) {
    if (plan->d != 2) return kivf_adjoint(plan);
    adjoint_with_fallback<2>(plan, true);
}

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
