// Fast cosine and sine transforms and their adjoints: deconvolution, one
// FFTW real-to-real transform, and the shared window step.
//
// The window step does not walk the stored period, where a window near an
// end folds back onto itself, but an unfolded real grid: per dimension the
// integer points z = -m .. P/2 + m + 1 of the even (cosine) or odd (sine)
// extension, on which every window is a contiguous run.  So the transforms
// take the same fixed-width, sorted, batched and vectorised paths as the
// core.  The trafo unfolds the grid that the real-to-real transform leaves
// once per call (each unfolded point copies its folded value, with the
// mirror's sign); the adjoint scatters onto the unfolded grid and folds it
// once (each folded point adds the unfolded points that land on it, then
// takes the weight of FFTW's DCT-I).  The full-tensor strategy stores folded
// indices and works on the stored period directly.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/fitted_rows.hpp"
#include "core/plan.hpp"
#include "core/window_step.hpp"
#include "cosine_sine.hpp"
#include "kivf.h"

using namespace kivf::detail;

namespace {

// Without dimensions the single coefficient is its own sum.  The fast steps
// need an FFTW plan and both its buffers, the plan's own (CREATE_FFT_PLANS)
// or its owner's: a plan without them (or for which FFTW made no plan)
// takes the exact sums, as the core's does.
template <class Kind>
bool fast_steps_possible(const typename Kind::plan_type *plan) {
    if (plan->d < 1 || !grid_holds_window_and_coefficients<Kind>(plan)) return false;
    return plan->fft_plan && plan->fft_buffer_1 && plan->fft_buffer_2;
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

// The weight of folded grid coordinate p in the cosine adjoint: 1/2 for an
// interior point, which FFTW's DCT-I counts twice.
inline double cosine_adjoint_weight(int64_t p, int64_t n) { return p != 0 && p != n - 1 ? 0.5 : 1.0; }

// Visits the points of a grid whose last dimension has `width` points and
// the others `rows` rows, in pieces that the team's threads take as they
// come free, row by row: visit(row, first, end) for the points [first, end)
// of the row.  Points, not rows, are split, so one-dimensional grids run in
// parallel too.
template <class Visit>
void for_points(int64_t rows, int64_t width, Visit visit) {
    for_pieces(rows * width, 4096, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end;) {
            const int64_t row = i / width, first = i % width, last = std::min(width, first + (end - i));
            visit(row, first, last);
            i += last - first;
        }
    });
}

// Rows of a grid of d dimensions: the points of all dimensions but the last.
inline int64_t rows_of(int64_t d, const int64_t *extent) { return d > 1 ? product(extent, d - 1) : 1; }

// D places f_hat, scaled, at the coefficient positions of grid_hat (every
// other position 0); D^T reads them back.  Positions are the indices
// themselves (row-major over n).  One parallel region over the rows of the
// last dimension; each row's outer factor is the product of its dimensions'
// factors from dimension 0 up.
// 1 / phi_hut of coefficient k in dimension t, from the plan's table where it
// keeps one.
template <class Kind>
double inverse_window_hat(const typename Kind::plan_type *plan, int64_t t, int64_t k, double period) {
    return (plan->flags & PRE_PHI_HUT_INV)
               ? plan->phi_hut_inv[t][k]
               : 1.0 / kaiser_bessel_hat(period, Kind::frequency(k), plan->m, plan->window_shape[t]);
}

// One dimension takes each factor where it applies it: a table of a million
// factors, written and read again, cost as much as the rest of the step.
template <class Kind, bool adjoint>
void deconvolve_line(typename Kind::plan_type *plan) {
    const int64_t count = Kind::coefficients(plan->N[0]), n = plan->n[0];
    const double period = static_cast<double>(Kind::period(n));
    if (!adjoint) clear_values(plan->grid_hat, plan->n_total);
    double *grid = plan->grid_hat, *coefficients = plan->f_hat;
#pragma omp parallel if (count >= int64_t{1} << 15) default(none) shared(plan, count, n, period, grid, coefficients)
    for_pieces(count, 4096, [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) {
            const double c = inverse_window_hat<Kind>(plan, 0, k, period) * deconvolution_factor<Kind, adjoint>(k, n);
            if constexpr (adjoint)
                coefficients[k] = grid[k] * c;
            else
                grid[k] = coefficients[k] * c;
        }
    });
}

template <class Kind, bool adjoint>
void deconvolve(typename Kind::plan_type *plan) {
    if (plan->d == 1) return deconvolve_line<Kind, adjoint>(plan);
    const int64_t d = plan->d, last = d - 1;
    const coefficient_rows rows = coefficient_rows::of<Kind>(plan, d);
    buffer<double> factor(rows.total);
    // A million factors of a long line take as long as the rest of the step
    // on eight threads: they are shared out too.
    const int64_t total = rows.total;
    double *factor_of = factor.get();
#pragma omp parallel if (total >= int64_t{1} << 15) default(none) shared(plan, d, rows, factor_of)
    for (int64_t t = 0; t < d; ++t) {
        const double period = static_cast<double>(Kind::period(plan->n[t]));
        for_pieces(rows.count[t], 4096, [&](int64_t begin, int64_t end) {
            for (int64_t k = begin; k < end; ++k) {
                factor_of[rows.start[t] + k] =
                    inverse_window_hat<Kind>(plan, t, k, period) * deconvolution_factor<Kind, adjoint>(k, plan->n[t]);
            }
        });
    }
    if (!adjoint) clear_values(plan->grid_hat, plan->n_total);
    // Per outer dimension, the coefficient rows between two values of its index.
    buffer<int64_t> row_stride(d);
    if (last > 0) row_stride[last - 1] = 1;
    for (int64_t t = last - 2; t >= 0; --t) row_stride[t] = row_stride[t + 1] * rows.count[t + 1];
    const int64_t inner = rows.count[last];
    const double *factors = factor.get();
    const int64_t *count = rows.count.get(), *row_start = rows.start.get(), *stride = row_stride.get();
#pragma omp parallel default(none) shared(plan, last, inner, factors, count, row_start, stride)
    {
        for_points(rows_of(last + 1, count), inner, [&](int64_t r, int64_t first, int64_t end) {
            // The outer factor from dimension 0 up, as the coefficient order has it.
            int64_t grid_row = 0;
            double outer = 1.0;
            for (int64_t t = 0; t < last; ++t) {
                const int64_t k = r / stride[t] % count[t];
                grid_row = grid_row * plan->n[t] + k;
                outer *= factors[row_start[t] + k];
            }
            const double *row_factor = factors + row_start[last];
            double *grid = plan->grid_hat + grid_row * plan->n[last];
            double *coefficients = plan->f_hat + r * inner;
            for (int64_t k = first; k < end; ++k) {
                const double c = outer * row_factor[k];
                if constexpr (adjoint)
                    coefficients[k] = grid[k] * c;
                else
                    grid[k] = coefficients[k] * c;
            }
        });
    }
}

// The unfolded grid of a plan, for one call (its values the plan's own where
// it keeps them, see unfolded_storage): per dimension E_t points,
// z = -m .. (the last dimension padded to whole vectors and a few points
// more, so the walk's vector rows never pass its end).  Point q stands for
// z = q - m.  The points of the stored period, z = 0 .. n-1 for the cosine
// and z = 1 .. n for the sine, are the interior: interior point q is folded
// point q - interior_t with sign +1.  Only the few points on either side,
// the ghosts, fold elsewhere: their folded coordinate and sign (0 at the
// sine's zero points) come from the fold walk.
template <class Kind>
class unfolded_grid {
public:
    explicit unfolded_grid(const typename Kind::plan_type *plan)
        : d_(plan->d), n_(plan->n), extent_(plan->d), ghost_start_(plan->d + 1) {
        const int64_t m = plan->m, interior = Kind::odd ? m + 1 : m;
        unfolded_extents<Kind>(plan, extent_.get());
        ghost_start_[0] = 0;
        for (int64_t t = 0; t < d_; ++t) ghost_start_[t + 1] = ghost_start_[t] + extent_[t] - n_[t];
        total_ = product(extent_.get(), d_);
        values_ = unfolded_storage<Kind>(plan);
        if (!values_) {
            call_values_ = buffer<double>(total_);
            values_ = call_values_.get();
        }
        interior_ = interior;
        ghost_coordinate_ = buffer<int64_t>(ghost_start_[d_]);
        ghost_sign_ = buffer<double>(ghost_start_[d_]);
        buffer<double> ones(std::max<int64_t>(ghost_start_[d_], 1));
        std::fill(ones.get(), ones.get() + ones.size(), 1.0);
        for (int64_t t = 0; t < d_; ++t) {
            // Ghost g < interior is point q = g, the others q = g + n.
            const int64_t first = ghost_start_[t], below = interior, above = extent_[t] - n_[t] - interior;
            fold_row<Kind>(-m, n_[t], below, ones.get(), false, ghost_coordinate_.get() + first,
                           ghost_sign_.get() + first);
            fold_row<Kind>(interior + n_[t] - m, n_[t], above, ones.get(), false,
                           ghost_coordinate_.get() + first + below, ghost_sign_.get() + first + below);
        }
    }

    step_grid grid() { return {values_, d_, extent_.get()}; }
    const int64_t *extent() const { return extent_.get(); }

    // Every unfolded point takes its folded value times its sign.
    void unfold(const double *folded) {
        const int64_t last = d_ - 1, width = extent_[last], n_last = n_[last];
        double *values = values_;
#pragma omp parallel
        {
            for_points(rows_of(d_, extent_.get()), width, [&](int64_t r, int64_t first, int64_t end) {
                double outer_sign = 1.0;
                int64_t folded_row = 0, stride = 1;
                for (int64_t t = last - 1, rest = r; t >= 0; --t) {
                    int64_t p;
                    double sign;
                    fold_point(t, rest % extent_[t], p, sign);
                    rest /= extent_[t];
                    folded_row += p * stride;
                    outer_sign *= sign;
                    stride *= n_[t];
                }
                double *row = values + r * width;
                const double *source = folded + folded_row * n_last;
                if (outer_sign == 0.0) {
                    std::fill(row + first, row + end, 0.0);
                    return;
                }
                // The interior in one run (unless it already lies there, see
                // interior()), then the ghosts on either side.
                const int64_t low = interior_, high = interior_ + n_last;
                if (source != row + low)
                    for (int64_t q = std::max(first, low); q < std::min(end, high); ++q)
                        row[q] = outer_sign * source[q - low];
                auto ghosts = [&](int64_t from, int64_t to) {
                    for (int64_t q = from; q < to; ++q) {
                        int64_t p;
                        double sign;
                        fold_point(last, q, p, sign);
                        row[q] = sign != 0.0 ? (outer_sign * sign) * source[p] : 0.0;
                    }
                };
                ghosts(first, std::min(end, low));
                ghosts(std::max(first, high), end);
            });
        }
    }

    // folded[p] = sum of sign times value over the unfolded points on p, with
    // the cosine adjoint's weights.  Each folded point gathers the unfolded
    // points that land on it in a fixed order (the interior point first,
    // then the ghosts in order), so the result is the same for any team.
    void fold(double *folded) const {
        const int64_t last = d_ - 1, width = extent_[last], n_last = n_[last];
        buffer<int64_t> digits(int64_t{omp_get_max_threads()} * 2 * d_);
#pragma omp parallel
        {
            int64_t *p = digits.get() + int64_t{omp_get_thread_num()} * 2 * d_, *choice = p + d_;
            for_points(rows_of(d_, n_), n_last, [&](int64_t r, int64_t begin, int64_t end) {
                double *target = folded + r * n_last;
                std::fill(target + begin, target + end, 0.0);
                for (int64_t t = last - 1, rest = r; t >= 0; --t) p[t] = rest % n_[t], rest /= n_[t];
                // Every combination of the outer dimensions' unfolded points on
                // p: choice -1 is the interior point, g >= 0 ghost g.
                for (int64_t t = 0; t < last; ++t) choice[t] = -1;
                for (;;) {
                    int64_t row = 0;
                    double outer_sign = 1.0;
                    for (int64_t t = 0; t < last; ++t) {
                        row = row * extent_[t] + unfolded_point(t, choice[t], p[t]);
                        outer_sign *= choice[t] < 0 ? 1.0 : ghost_sign_[ghost_start_[t] + choice[t]];
                    }
                    const double *source = values_ + row * width;
                    for (int64_t q = begin; q < end; ++q) target[q] += outer_sign * source[q + interior_];
                    const int64_t *coordinate = ghost_coordinate_.get() + ghost_start_[last];
                    const double *sign = ghost_sign_.get() + ghost_start_[last];
                    for (int64_t g = 0; g < ghost_start_[last + 1] - ghost_start_[last]; ++g)
                        if (sign[g] != 0.0 && coordinate[g] >= begin && coordinate[g] < end)
                            target[coordinate[g]] += (outer_sign * sign[g]) * source[unfolded_point(last, g, 0)];
                    if (!next_choice(choice, p)) break;
                }
                if constexpr (!Kind::odd) {
                    double weight = 1.0;
                    for (int64_t t = 0; t < last; ++t) weight *= cosine_adjoint_weight(p[t], n_[t]);
                    for (int64_t q = begin; q < end; ++q) target[q] *= weight * cosine_adjoint_weight(q, n_last);
                }
            });
        }
    }

    // One dimension: the interior points, the line as stored; a line
    // written there unfolds in place (unfold(interior())).
    double *interior() { return values_ + interior_; }

private:
    // The folded coordinate p and sign of unfolded point q of dimension t.
    void fold_point(int64_t t, int64_t q, int64_t &p, double &sign) const {
        if (q >= interior_ && q < interior_ + n_[t]) {
            p = q - interior_;
            sign = 1.0;
            return;
        }
        const int64_t g = ghost_start_[t] + (q < interior_ ? q : q - n_[t]);
        p = ghost_coordinate_[g];
        sign = ghost_sign_[g];
    }

    // The unfolded point of choice c (-1: the interior point of folded p,
    // else ghost c) of dimension t.
    int64_t unfolded_point(int64_t t, int64_t c, int64_t p) const {
        if (c < 0) return p + interior_;
        return c < interior_ ? c : c + n_[t];
    }

    // The next combination of outer unfolded points on the folded point p,
    // the last outer dimension first; false after the last one.
    bool next_choice(int64_t *choice, const int64_t *p) const {
        for (int64_t t = d_ - 2; t >= 0; --t) {
            const int64_t ghosts = ghost_start_[t + 1] - ghost_start_[t];
            int64_t c = choice[t] + 1;
            while (c < ghosts && !(ghost_sign_[ghost_start_[t] + c] != 0.0 &&
                                   ghost_coordinate_[ghost_start_[t] + c] == p[t]))
                ++c;
            if (c < ghosts) {
                choice[t] = c;
                return true;
            }
            choice[t] = -1;
        }
        return false;
    }

    int64_t d_;
    const int64_t *n_;
    buffer<int64_t> extent_;
    buffer<int64_t> ghost_start_;
    int64_t total_ = 0;
    int64_t interior_ = 0;
    double *values_ = nullptr;
    buffer<double> call_values_; // where the plan keeps none
    buffer<int64_t> ghost_coordinate_;
    buffer<double> ghost_sign_;
};

// The real-to-real transform from fft_buffer_1 to fft_buffer_2 (see
// grid_fft.hpp).  Before the trafo's transform only the coefficient
// positions 0 .. coefficients-1 of each dimension are nonzero, and after the
// adjoint's only those are read.
template <class Kind>
void real_grid_fft(typename Kind::plan_type *plan, confined_side side, double *out = nullptr) {
    buffer<data_runs> runs(plan->d);
    for (int64_t t = 0; t < plan->d; ++t) runs[t] = {Kind::coefficients(plan->N[t]), plan->n[t]};
    transform_grid(plan->d, plan->n, Kind::grid_transform, plan->fftw_flags, plan->fft_buffer_1,
                   out ? out : plan->fft_buffer_2, runs.get(), side, plan->fft_plan, grid_scratch<Kind>(plan),
                   plan->fft_buffer_2);
}

// The node order the step reads: refreshed for the strategies whose tables
// the precomputation does not make, so that a change of x needs none.
template <class Kind>
node_order order_for_call(typename Kind::plan_type *plan, window_strategy strategy,
                          const rounding_locator<Kind> &locator, const int64_t *extent) {
    if (!(plan->flags & SORT_NODE_INDICES) || !plan->node_indices) return {plan->M_total, nullptr};
    if (strategy == window_strategy::fg_on_the_fly || strategy == window_strategy::lin ||
        strategy == window_strategy::formula)
        sort_by_window_start(locator, plan->d, extent, plan->M_total, plan->node_indices);
    return {plan->M_total, plan->node_indices};
}

// Runs f(rows) with the row source of the plan's strategy.  The FG strategies'
// Gaussian recurrence does not reproduce the Kaiser-Bessel window beyond the
// first point, so they take the window itself, like the strategy without
// tables.
template <class Plan, class F>
void with_rows(const Plan *plan, window_strategy strategy, F f, const fitted_rows *evaluated = nullptr) {
    switch (strategy) {
    case window_strategy::per_dim: // in the plan's node order, if it keeps one (see precompute_psi)
        return f(table_rows{plan->psi, plan->d, 2 * plan->m + 2,
                            (plan->flags & SORT_NODE_INDICES) && plan->node_indices, evaluated});
    case window_strategy::lin:
        return f(interpolation_table_rows(plan->psi, plan->K, plan->m));
    default:
        return f(formula_rows{plan->window_shape, plan->m});
    }
}

template <class Kind>
tensor_table tensor_of(const typename Kind::plan_type *plan) {
    const int64_t L = window_points(plan->d, plan->m);
    return {plan->psi, plan->psi_grid_index, L, L / window_width(plan->m)};
}

// The full tensor on the folded grid: the gather reads it as it is; the
// scatter adds the stored products and then weighs every point once.  Every
// thread walks all nodes and adds the groups of its own rows, so the result
// does not depend on scheduling.
template <class Kind>
void tensor_adjoint_step(typename Kind::plan_type *plan, const node_order &order) {
    const step_grid folded = {plan->grid, plan->d, plan->n};
    const auto every_node = [&](const grid_block &, auto visit) { visit(0, order.count); };
    scatter_tensor<1>(folded, plan->m, tensor_of<Kind>(plan), order, plan->f, true, every_node);
    if constexpr (!Kind::odd) {
        const int64_t d = plan->d, last = d - 1, n_last = plan->n[last];
        double *grid = plan->grid;
        const int64_t *n = plan->n;
#pragma omp parallel default(none) shared(d, last, n_last, grid, n)
        {
            for_points(rows_of(d, n), n_last, [&](int64_t r, int64_t first, int64_t end) {
                double weight = 1.0;
                for (int64_t t = last - 1, rest = r; t >= 0; --t) {
                    weight *= cosine_adjoint_weight(rest % n[t], n[t]);
                    rest /= n[t];
                }
                for (int64_t q = first; q < end; ++q) grid[r * n_last + q] *= weight * cosine_adjoint_weight(q, n_last);
            });
        }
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
    deconvolve<Kind, false>(plan);
    const window_strategy strategy = choose_strategy(plan->flags);
    if (strategy == window_strategy::tensor) {
        real_grid_fft<Kind>(plan, confined_side::input);
        const node_order order = {plan->M_total, (plan->flags & SORT_NODE_INDICES) ? plan->node_indices : nullptr};
        gather_tensor<1>({plan->grid, plan->d, plan->n}, tensor_of<Kind>(plan), order, plan->f);
        return;
    }
    unfolded_grid<Kind> unfolded(plan);
    if (plan->d == 1) {
        // A line is transformed into the unfolded grid, and only its ghosts
        // then take their values: no copy of the whole grid.
        real_grid_fft<Kind>(plan, confined_side::input, unfolded.interior());
        unfolded.unfold(unfolded.interior());
    } else {
        real_grid_fft<Kind>(plan, confined_side::input);
        unfolded.unfold(plan->grid);
    }
    const rounding_locator<Kind> locator = {{plan->x, plan->d, plan->n, plan->m}};
    const node_order order = order_for_call<Kind>(plan, strategy, locator, unfolded.extent());
    const step_grid grid = unfolded.grid();
    with_rows(plan, strategy, [&](const auto &rows) {
        with_dimension(plan->d, [&](auto D) { gather_step<D, 1>(grid, plan->m, order, locator, rows, plan->f); });
    });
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
    const window_strategy strategy = choose_strategy(plan->flags);
    if (strategy == window_strategy::tensor) {
        clear_values(plan->grid, plan->n_total);
        tensor_adjoint_step<Kind>(
            plan, {plan->M_total, (plan->flags & SORT_NODE_INDICES) ? plan->node_indices : nullptr});
    } else {
        unfolded_grid<Kind> unfolded(plan); // set to zero by the scatter
        const rounding_locator<Kind> locator = {{plan->x, plan->d, plan->n, plan->m}};
        node_order order = order_for_call<Kind>(plan, strategy, locator, unfolded.extent());
        // The scatter is blockwise, so that the adjoint gives the same result
        // on every run with the same thread count; a plan that keeps no node
        // order gets one for this call, unless one thread does all the work
        // or the grid has one dimension (whose scatter splits the grid
        // without an order).
        buffer<node_sort_pair> call_order;
        const bool alone = omp_get_max_threads() == 1;
        if (!order.sorted && !alone && plan->d > 1) {
            call_order = buffer<node_sort_pair>(plan->M_total);
            sort_by_window_start(locator, plan->d, unfolded.extent(), plan->M_total, call_order.get());
            order.sorted = call_order.get();
        }
        const step_grid grid = unfolded.grid();
        // A scatter by runs evaluates the rows from the window's fits
        // rather than read them scattered over the table, where the nodes
        // are many enough to pay for a fit.
        std::optional<fitted_rows> evaluated;
        if (strategy == window_strategy::per_dim &&
            spreads_by_runs(plan->d, order.sorted != nullptr, omp_get_max_threads(), true) &&
            fitted_rows_pay(plan->m, plan->M_total))
            evaluated.emplace(plan_window_fits(plan, true), plan->m, true);
        with_rows(
            plan, strategy,
            [&](const auto &rows) {
                with_dimension(plan->d, [&](auto D) {
                    scatter_step<D, 1>(grid, plan->m, order, locator, rows, plan->f, !alone, true);
                });
            },
            evaluated ? &*evaluated : nullptr);
        unfolded.fold(plan->grid);
    }
    real_grid_fft<Kind>(plan, confined_side::output);
    deconvolve<Kind, true>(plan);
}

} // namespace

extern "C" {

void kivc_trafo(kivc_plan *plan) { trafo<cosine_kind>(plan); }
void kivc_adjoint(kivc_plan *plan) { adjoint<cosine_kind>(plan); }
void kivs_trafo(kivs_plan *plan) { trafo<sine_kind>(plan); }
void kivs_adjoint(kivs_plan *plan) { adjoint<sine_kind>(plan); }

} // extern "C"
