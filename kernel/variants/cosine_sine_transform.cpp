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

#include "core/plan.hpp"
#include "core/window_step.hpp"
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

// The weight of folded grid coordinate p in the cosine adjoint: 1/2 for an
// interior point, which FFTW's DCT-I counts twice.
inline double cosine_adjoint_weight(int64_t p, int64_t n) { return p != 0 && p != n - 1 ? 0.5 : 1.0; }

// Calls visit(first row, end row, the row's extent) for the calling thread's
// slice of the rows of the last dimension of a grid of extents[0 .. d).
template <class Visit>
void for_my_rows(int64_t d, const int64_t *extent, Visit visit) {
    const int64_t rows = d > 1 ? product(extent, d - 1) : 1;
    const index_range mine = my_static_slice(rows);
    visit(mine.begin, mine.end);
}

// D places f_hat, scaled, at the coefficient positions of grid_hat (every
// other position 0); D^T reads them back.  Positions are the indices
// themselves (row-major over n).  One parallel region over the rows of the
// last dimension; each row's outer factor is the product of its dimensions'
// factors from dimension 0 up.
template <class Kind, bool adjoint>
void deconvolve(typename Kind::plan_type *plan) {
    const int64_t d = plan->d, last = d - 1;
    const coefficient_rows rows = coefficient_rows::of<Kind>(plan, d);
    buffer<double> factor(rows.total);
    for (int64_t t = 0; t < d; ++t) {
        const double period = static_cast<double>(Kind::period(plan->n[t]));
        for (int64_t k = 0; k < rows.count[t]; ++k) {
            const double inverse = (plan->flags & PRE_PHI_HUT_INV)
                                       ? plan->phi_hut_inv[t][k]
                                       : 1.0 / kaiser_bessel_hat(period, Kind::frequency(k), plan->m,
                                                                 plan->window_shape[t]);
            factor[rows.start[t] + k] = inverse * deconvolution_factor<Kind, adjoint>(k, plan->n[t]);
        }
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
        for_my_rows(last + 1, count, [&](int64_t first, int64_t end) {
            for (int64_t r = first; r < end; ++r) {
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
                for (int64_t k = 0; k < inner; ++k) {
                    const double c = outer * row_factor[k];
                    if constexpr (adjoint)
                        coefficients[k] = grid[k] * c;
                    else
                        grid[k] = coefficients[k] * c;
                }
            }
        });
    }
}

// The unfolded grid of a plan, made for one call: per dimension E_t points
// (z = -m .. ; the last dimension padded to whole vectors and a few points
// more, so the walk's vector rows never pass its end), and per dimension the
// folded coordinate and sign of each point (sign 0 at the sine's zero
// points), from the fold walk.
template <class Kind>
class unfolded_grid {
public:
    explicit unfolded_grid(const typename Kind::plan_type *plan) : d_(plan->d), n_(plan->n), extent_(plan->d) {
        const int64_t m = plan->m;
        unfolded_extents<Kind>(plan, extent_.get());
        int64_t points = 0;
        for (int64_t t = 0; t < d_; ++t) points += extent_[t];
        total_ = product(extent_.get(), d_);
        values_ = buffer<double>(total_);
        start_ = buffer<int64_t>(d_);
        coordinate_ = buffer<int64_t>(points);
        sign_ = buffer<double>(points);
        buffer<double> ones(*std::max_element(extent_.get(), extent_.get() + d_));
        std::fill(ones.get(), ones.get() + ones.size(), 1.0);
        for (int64_t t = 0, offset = 0; t < d_; offset += extent_[t], ++t) {
            start_[t] = offset;
            fold_row<Kind>(-m, n_[t], extent_[t], ones.get(), false, coordinate_.get() + offset, sign_.get() + offset);
        }
    }

    step_grid grid() { return {values_.get(), d_, extent_.get()}; }
    const int64_t *extent() const { return extent_.get(); }

    void clear() { clear_values(values_.get(), total_); }

    // Every unfolded point takes its folded value times its sign.
    void unfold(const double *folded) {
        const int64_t last = d_ - 1, width = extent_[last];
        const int64_t *coordinate = coordinate_.get() + start_[last];
        const double *sign = sign_.get() + start_[last];
        double *values = values_.get();
#pragma omp parallel
        {
            for_my_rows(d_, extent_.get(), [&](int64_t first, int64_t end) {
                for (int64_t r = first; r < end; ++r) {
                    double outer_sign;
                    const int64_t folded_row = folded_outer_of(r, outer_sign) * n_[last];
                    double *row = values + r * width;
                    if (outer_sign == 0.0) {
                        std::fill(row, row + width, 0.0);
                        continue;
                    }
                    const double *source = folded + folded_row;
                    for (int64_t q = 0; q < width; ++q)
                        row[q] = sign[q] != 0.0 ? (outer_sign * sign[q]) * source[coordinate[q]] : 0.0;
                }
            });
        }
    }

    // folded[p] = sum of sign times value over the unfolded points on p, with
    // the cosine adjoint's weights.  Each thread writes its own folded rows,
    // adding the unfolded rows that land on them in a fixed order.
    void fold(double *folded) const {
        const int64_t last = d_ - 1;
        // Per outer dimension t, the unfolded points of each folded
        // coordinate p: members[member_start[t] + first[first_start[t] + p] ..
        // first[first_start[t] + p + 1]).
        buffer<int64_t> member_start(d_), first_start(d_);
        int64_t members_total = 0, firsts_total = 0;
        for (int64_t t = 0; t < last; ++t) {
            member_start[t] = members_total;
            first_start[t] = firsts_total;
            members_total += extent_[t];
            firsts_total += n_[t] + 1;
        }
        buffer<int64_t> members(members_total), first(firsts_total);
        for (int64_t t = 0; t < last; ++t) {
            // A counting sort of the points of dimension t by folded coordinate.
            int64_t *begin = first.get() + first_start[t];
            const int64_t *coordinate = coordinate_.get() + start_[t];
            const double *sign = sign_.get() + start_[t];
            std::fill(begin, begin + n_[t] + 1, 0);
            for (int64_t q = 0; q < extent_[t]; ++q)
                if (sign[q] != 0.0) ++begin[coordinate[q] + 1];
            for (int64_t p = 0; p < n_[t]; ++p) begin[p + 1] += begin[p];
            int64_t *placed = members.get() + member_start[t];
            for (int64_t q = 0; q < extent_[t]; ++q)
                if (sign[q] != 0.0) placed[begin[coordinate[q]]++] = q;
            for (int64_t p = n_[t]; p > 0; --p) begin[p] = begin[p - 1];
            begin[0] = 0;
        }
        buffer<int64_t> digits(int64_t{omp_get_max_threads()} * 2 * d_);
#pragma omp parallel
        {
            int64_t *p = digits.get() + int64_t{omp_get_thread_num()} * 2 * d_, *choice = p + d_;
            const int64_t width = extent_[last], n_last = n_[last];
            const int64_t *coordinate = coordinate_.get() + start_[last];
            const double *sign = sign_.get() + start_[last];
            for_my_rows(d_, n_, [&](int64_t first_row, int64_t end_row) {
                for (int64_t r = first_row; r < end_row; ++r) {
                    double *target = folded + r * n_last;
                    std::fill(target, target + n_last, 0.0);
                    int64_t rest = r;
                    for (int64_t t = last - 1; t >= 0; --t) p[t] = rest % n_[t], rest /= n_[t];
                    bool empty = false;
                    for (int64_t t = 0; t < last; ++t) {
                        choice[t] = first[first_start[t] + p[t]];
                        empty |= choice[t] == first[first_start[t] + p[t] + 1];
                    }
                    // Every combination of the outer dimensions' unfolded points on p.
                    while (!empty) {
                        int64_t row = 0;
                        double outer_sign = 1.0;
                        for (int64_t t = 0; t < last; ++t) {
                            const int64_t q = members[member_start[t] + choice[t]];
                            row = row * extent_[t] + q;
                            outer_sign *= sign_[start_[t] + q];
                        }
                        const double *source = values_.get() + row * width;
                        for (int64_t q = 0; q < width; ++q) target[coordinate[q]] += (outer_sign * sign[q]) * source[q];
                        int64_t t = last - 1;
                        for (; t >= 0; --t) {
                            if (++choice[t] < first[first_start[t] + p[t] + 1]) break;
                            choice[t] = first[first_start[t] + p[t]];
                        }
                        if (t < 0) break;
                    }
                    if constexpr (!Kind::odd) {
                        double weight = 1.0;
                        for (int64_t t = 0; t < last; ++t) weight *= cosine_adjoint_weight(p[t], n_[t]);
                        for (int64_t q = 0; q < n_last; ++q) target[q] *= weight * cosine_adjoint_weight(q, n_last);
                    }
                }
            });
        }
    }

private:
    // The folded row-major index of the outer dimensions of unfolded row r,
    // and the product of their signs.
    int64_t folded_outer_of(int64_t r, double &outer_sign) const {
        int64_t folded = 0, stride = 1;
        outer_sign = 1.0;
        for (int64_t t = d_ - 2; t >= 0; --t) {
            const int64_t q = r % extent_[t];
            r /= extent_[t];
            folded += coordinate_[start_[t] + q] * stride;
            outer_sign *= sign_[start_[t] + q];
            stride *= n_[t];
        }
        return folded;
    }

    int64_t d_;
    const int64_t *n_;
    buffer<int64_t> extent_;
    int64_t total_ = 0;
    buffer<double> values_;
    buffer<int64_t> start_;
    buffer<int64_t> coordinate_;
    buffer<double> sign_;
};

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
void with_rows(const Plan *plan, window_strategy strategy, F f) {
    switch (strategy) {
    case window_strategy::per_dim:
        return f(table_rows{plan->psi, plan->d, 2 * plan->m + 2});
    case window_strategy::lin:
        return f(interpolated_rows{plan->psi, plan->K, plan->m});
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
            for_my_rows(d, n, [&](int64_t first, int64_t end) {
                for (int64_t r = first; r < end; ++r) {
                    double weight = 1.0;
                    int64_t rest = r;
                    for (int64_t t = last - 1; t >= 0; --t) weight *= cosine_adjoint_weight(rest % n[t], n[t]), rest /= n[t];
                    for (int64_t q = 0; q < n_last; ++q) grid[r * n_last + q] *= weight * cosine_adjoint_weight(q, n_last);
                }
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
    fftw_execute(plan->fft_plan);
    const window_strategy strategy = choose_strategy(plan->flags);
    if (strategy == window_strategy::tensor) {
        const node_order order = {plan->M_total, (plan->flags & SORT_NODE_INDICES) ? plan->node_indices : nullptr};
        gather_tensor<1>({plan->grid, plan->d, plan->n}, tensor_of<Kind>(plan), order, plan->f);
        return;
    }
    unfolded_grid<Kind> unfolded(plan);
    unfolded.unfold(plan->grid);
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
        unfolded_grid<Kind> unfolded(plan);
        unfolded.clear();
        const rounding_locator<Kind> locator = {{plan->x, plan->d, plan->n, plan->m}};
        node_order order = order_for_call<Kind>(plan, strategy, locator, unfolded.extent());
        // The scatter is blockwise, so that the adjoint gives the same result
        // on every run with the same thread count; a plan that keeps no node
        // order gets one for this call, unless one thread does all the work.
        buffer<node_sort_pair> call_order;
        const bool alone = omp_get_max_threads() == 1;
        if (!order.sorted && !alone) {
            call_order = buffer<node_sort_pair>(plan->M_total);
            sort_by_window_start(locator, plan->d, unfolded.extent(), plan->M_total, call_order.get());
            order.sorted = call_order.get();
        }
        const step_grid grid = unfolded.grid();
        with_rows(plan, strategy, [&](const auto &rows) {
            with_dimension(plan->d, [&](auto D) {
                scatter_step<D, 1>(grid, plan->m, order, locator, rows, plan->f, !alone);
            });
        });
        unfolded.fold(plan->grid);
    }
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
