// The fast transform and its adjoint: deconvolution, one oversampled FFT and
// the window step, in every dimension.
#include <cmath>
#include <cstring>

#include <omp.h>

#include "blockwise.hpp"
#include "kivf.h"
#include "node_order.hpp"
#include "plan.hpp"
#include "transform.hpp"
#include "util/common.hpp"
#include "window.hpp"
#include "window_walk.hpp"

namespace kivf::detail {
namespace {

bool falls_back_to_direct(const kivf_plan *plan) {
    if (plan->d < 1) return true;
    for (int64_t t = 0; t < plan->d; ++t)
        if (plan->N[t] <= plan->m || plan->n[t] <= 2 * plan->m + 2) return true;
    return false;
}

void clear(kivf_complex *values, int64_t count) {
#pragma omp parallel default(none) shared(values, count)
    {
        const index_range mine = my_static_slice(count);
        if (mine.end > mine.begin)
            std::memset(values + mine.begin, 0, sizeof(kivf_complex) * static_cast<size_t>(mine.end - mine.begin));
    }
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

// Forward: grid_hat[G] = f_hat[S] * c.  Backward: f_hat[S] = grid_hat[G] * c.
template <bool Forward>
void deconvolve(kivf_plan *plan) {
    const deconvolution_factors factors(plan);
    const double *const *c = factors.rows();
    const int64_t d = plan->d, last = d - 1;
    const int64_t N_last = plan->N[last], n_last = plan->n[last], h = N_last / 2;
    const int64_t rows = N_last > 0 ? plan->N_total / N_last : 0;
    buffer<int64_t> grid_stride(d);
    grid_stride[last] = 1;
    for (int64_t t = last - 1; t >= 0; --t) grid_stride[t] = grid_stride[t + 1] * plan->n[t + 1];
    kivf_complex *grid_hat = plan->grid_hat;
    kivf_complex *f_hat = plan->f_hat;
#pragma omp parallel default(none) shared(plan, c, d, last, N_last, n_last, h, rows, grid_stride, grid_hat, f_hat)
    {
        const index_range mine = my_static_slice(rows);
        for (int64_t r = mine.begin; r < mine.end; ++r) {
            // Outer dimensions: the factor product and the grid row.
            double outer = 1.0;
            int64_t grid_row = 0, rest = r;
            for (int64_t t = last - 1; t >= 0; --t) {
                const int64_t N = plan->N[t], s = rest % N, k = s - N / 2;
                rest /= N;
                outer *= c[t][s];
                grid_row += (k >= 0 ? k : plan->n[t] + k) * grid_stride[t];
            }
            kivf_complex *coefficients = f_hat + r * N_last;
            const double *row = c[last];
            auto move = [&](int64_t s, int64_t g) {
                const double factor = outer * row[s];
                if constexpr (Forward) {
                    grid_hat[grid_row + g][0] = coefficients[s][0] * factor;
                    grid_hat[grid_row + g][1] = coefficients[s][1] * factor;
                } else {
                    coefficients[s][0] = grid_hat[grid_row + g][0] * factor;
                    coefficients[s][1] = grid_hat[grid_row + g][1] * factor;
                }
            };
            for (int64_t s = 0; s < h; ++s) move(s, n_last - h + s); // negative frequencies
            for (int64_t s = h; s < N_last; ++s) move(s, s - h);     // non-negative frequencies
        }
    }
}

// ---------------------------------------------------------------------------
// Window rows: where a node's 2m+2 window values in one dimension come from.
// Each source fills (or points into) a row for grid indices u, .., u+2m+1.

struct per_dim_rows {
    const double *psi;
    int64_t d, width;
    const double *row(int64_t j, int64_t t, double, double, int64_t, double *) const {
        return psi + (j * d + t) * width;
    }
    // Sorted nodes read their rows in random order: fetch them ahead.
    void prefetch(int64_t j) const {
        const char *begin = reinterpret_cast<const char *>(psi + j * d * width);
        const char *end = reinterpret_cast<const char *>(psi + (j + 1) * d * width);
        for (const char *line = begin; line < end; line += 64) __builtin_prefetch(line);
    }
};

// The window formula at every point.  The FG strategies use it too: their
// exponential recurrence does not reproduce the Kaiser-Bessel window that the
// deconvolution divides by.
struct formula_rows {
    const kivf_plan *plan;
    int64_t width;
    const double *row(int64_t, int64_t t, double n, double x, int64_t u, double *scratch) const {
        const double shape = plan->window_shape[t];
        const double y0 = n * x - static_cast<double>(u);
        const double m2 = static_cast<double>(plan->m) * static_cast<double>(plan->m);
        for (int64_t l = 0; l < width; ++l) {
            const double y = y0 - static_cast<double>(l);
            scratch[l] = kaiser_bessel_r2(m2 - y * y, shape);
        }
        return scratch;
    }
    void prefetch(int64_t) const {}
};

// Linear interpolation in the table of K+1 window samples at distances
// i (m+2)/K grid steps.  Each point's table position is computed from its own
// distance, so any K places every point correctly.
struct lin_rows {
    const kivf_plan *plan;
    int64_t width;
    const double *row(int64_t, int64_t t, double n, double x, int64_t u, double *scratch) const {
        const double *table = plan->psi + t * (plan->K + 1);
        const double steps_per_grid = static_cast<double>(plan->K) / static_cast<double>(plan->m + 2);
        const double y0 = n * x - static_cast<double>(u);
        for (int64_t l = 0; l < width; ++l) {
            const double y = std::fabs(y0 - static_cast<double>(l)) * steps_per_grid;
            const double c = std::floor(y);
            const int64_t i = static_cast<int64_t>(c);
            const double r = y - c;
            scratch[l] = (1.0 - r) * table[i] + r * table[i + 1];
        }
        return scratch;
    }
    void prefetch(int64_t) const {}
};

// ---------------------------------------------------------------------------
// Window steps built on the walk.

struct step_context {
    kivf_plan *plan;
    int64_t d, width;
    const int64_t *extent;
    buffer<int64_t> stride;
    int threads;
    buffer<double> scratch;       // per thread: d rows of width values
    buffer<double> sums;          // per thread: the walk's 2 * width values
    buffer<window_axis> axes;     // per thread: d axes

    explicit step_context(kivf_plan *p)
        : plan(p), d(p->d), width(2 * p->m + 2), extent(p->n), stride(p->d), threads(omp_get_max_threads()),
          scratch(static_cast<int64_t>(threads) * p->d * (2 * p->m + 2)),
          sums(static_cast<int64_t>(threads) * 2 * (2 * p->m + 2)),
          axes(static_cast<int64_t>(threads) * p->d) {
        stride[d - 1] = 1;
        for (int64_t t = d - 2; t >= 0; --t) stride[t] = stride[t + 1] * p->n[t + 1];
    }
    grid_shape shape() const { return {width, extent, stride.get()}; }

    // The calling thread's axes for node j.
    template <class Rows>
    window_axis *frame(const Rows &rows, int64_t j) const {
        const int me = omp_get_thread_num();
        window_axis *axis = axes.get() + static_cast<int64_t>(me) * d;
        double *row_scratch = scratch.get() + static_cast<int64_t>(me) * d * width;
        const double *x = plan->x + j * d;
        for (int64_t t = 0; t < d; ++t) {
            const double n = static_cast<double>(extent[t]);
            const int64_t u = window_start(n, x[t], plan->m);
            axis[t].weight = rows.row(j, t, n, x[t], u, row_scratch + t * width);
            axis[t].index = nullptr;
            axis[t].start = u + extent[t]; // nodes in [-0.5, 0.5) and n > 2m+2 keep this in [0, n)
            if (axis[t].start >= extent[t]) axis[t].start -= extent[t];
        }
        return axis;
    }

    double *work() const { return sums.get() + static_cast<int64_t>(omp_get_thread_num()) * 2 * width; }

    int64_t node_at(int64_t position) const {
        return (plan->flags & SORT_NODE_INDICES) ? plan->node_indices[position].node_index : position;
    }

    // Visits node positions [begin, end) in order, fetching the nodes and
    // window rows a few positions ahead: in sorted order they are scattered
    // over memory while the grid they touch is not.
    template <class Rows, class Visit>
    void for_positions(const Rows &rows, int64_t begin, int64_t end, Visit visit) const {
        constexpr int64_t ahead = 8;
        for (int64_t p = begin; p < end; ++p) {
            if (p + ahead < end) {
                const int64_t upcoming = node_at(p + ahead);
                __builtin_prefetch(plan->x + upcoming * d);
                rows.prefetch(upcoming);
            }
            visit(node_at(p));
        }
    }
};

template <int D, class Rows>
void trafo_window_step(step_context &ctx, const Rows &rows) {
    const grid_shape shape = ctx.shape();
    const gather_function gather_node = select_gather<D>(ctx.width);
    const double *grid = &ctx.plan->grid[0][0];
    kivf_complex *f = ctx.plan->f;
#pragma omp parallel num_threads(ctx.threads) default(none) shared(ctx, rows, shape, grid, f, gather_node)
    {
        const index_range mine = my_static_slice(ctx.plan->M_total);
        double *work = ctx.work();
        ctx.for_positions(rows, mine.begin, mine.end, [&](int64_t j) {
            const window_axis *axis = ctx.frame(rows, j);
            double re, im;
            gather_node(ctx.d, shape, axis, grid, work, re, im);
            f[j][0] = re;
            f[j][1] = im;
        });
    }
}

template <int D, class Rows>
void adjoint_window_step(step_context &ctx, const Rows &rows) {
    const grid_shape shape = ctx.shape();
    const scatter_function scatter_plain = select_scatter<D, plain_add>(ctx.width);
    const scatter_function scatter_atomic = select_scatter<D, atomic_add>(ctx.width);
    double *grid = &ctx.plan->grid[0][0];
    const kivf_complex *f = ctx.plan->f;
    kivf_plan *plan = ctx.plan;
    if (plan->flags & ADJOINT_OMP_BLOCKWISE) {
#pragma omp parallel num_threads(ctx.threads) default(none) shared(ctx, rows, shape, grid, f, plan, scatter_plain, scatter_atomic)
        {
            const grid_block block = my_block(plan->d, plan->n, plan->m);
            const row_filter mine = {block.first_row, block.last_row};
            double *work = ctx.work();
            for_each_run_in_block(plan->node_indices, plan->M_total, block, [&](int64_t first, int64_t end) {
                ctx.for_positions(rows, first, end, [&](int64_t j) {
                    const window_axis *axis = ctx.frame(rows, j);
                    scatter_plain(ctx.d, shape, axis, grid, work, f[j][0], f[j][1], mine);
                });
            });
        }
        return;
    }
#pragma omp parallel num_threads(ctx.threads) default(none) shared(ctx, rows, shape, grid, f, plan, scatter_plain, scatter_atomic)
    {
        const row_filter all = {0, plan->n[0] - 1};
        const index_range mine = my_static_slice(plan->M_total);
        double *work = ctx.work();
        // A team of one has nobody to race with.
        const bool alone = omp_get_num_threads() == 1;
        const scatter_function spread = alone ? scatter_plain : scatter_atomic;
        ctx.for_positions(rows, mine.begin, mine.end, [&](int64_t j) {
            const window_axis *axis = ctx.frame(rows, j);
            spread(ctx.d, shape, axis, grid, work, f[j][0], f[j][1], all);
        });
    }
}

// The full-tensor strategy: every window point's value and grid index are
// stored, so the step is a plain sum over the table.
void trafo_tensor(step_context &ctx) {
    kivf_plan *plan = ctx.plan;
    int64_t L = 1;
    for (int64_t t = 0; t < ctx.d; ++t) L *= ctx.width;
#pragma omp parallel num_threads(ctx.threads) default(none) shared(ctx, plan, L)
    {
        const index_range mine = my_static_slice(plan->M_total);
        for (int64_t p = mine.begin; p < mine.end; ++p) {
            const int64_t j = ctx.node_at(p);
            const double *psi = plan->psi + j * L;
            const int64_t *index = plan->psi_grid_index + j * L;
            double re = 0.0, im = 0.0;
            for (int64_t e = 0; e < L; ++e) {
                re += psi[e] * plan->grid[index[e]][0];
                im += psi[e] * plan->grid[index[e]][1];
            }
            plan->f[j][0] = re;
            plan->f[j][1] = im;
        }
    }
}

void adjoint_tensor(step_context &ctx) {
    kivf_plan *plan = ctx.plan;
    int64_t L = 1;
    for (int64_t t = 0; t < ctx.d; ++t) L *= ctx.width;
    const int64_t group = L / ctx.width; // the entries of one row of dimension 0
    const int64_t row_size = ctx.d > 1 ? product(plan->n + 1, ctx.d - 1) : 1;
    if (plan->flags & ADJOINT_OMP_BLOCKWISE) {
#pragma omp parallel num_threads(ctx.threads) default(none) shared(ctx, plan, L, group, row_size)
        {
            const grid_block block = my_block(plan->d, plan->n, plan->m);
            const int64_t lo = row_size * block.first_row, hi = row_size * (block.last_row + 1);
            for_each_run_in_block(plan->node_indices, plan->M_total, block, [&](int64_t first, int64_t end) {
              for (int64_t p = first; p < end; ++p) {
                const int64_t j = plan->node_indices[p].node_index;
                const double *psi = plan->psi + j * L;
                const int64_t *index = plan->psi_grid_index + j * L;
                const double re = plan->f[j][0], im = plan->f[j][1];
                for (int64_t e0 = 0; e0 < L; e0 += group) {
                    if (index[e0] < lo || index[e0] >= hi) continue;
                    for (int64_t e = e0; e < e0 + group; ++e) {
                        plan->grid[index[e]][0] += psi[e] * re;
                        plan->grid[index[e]][1] += psi[e] * im;
                    }
                }
              }
            });
        }
        return;
    }
#pragma omp parallel num_threads(ctx.threads) default(none) shared(ctx, plan, L)
    {
        const index_range mine = my_static_slice(plan->M_total);
        for (int64_t p = mine.begin; p < mine.end; ++p) {
            const int64_t j = ctx.node_at(p);
            const double *psi = plan->psi + j * L;
            const int64_t *index = plan->psi_grid_index + j * L;
            const double re = plan->f[j][0], im = plan->f[j][1];
            for (int64_t e = 0; e < L; ++e) {
                atomic_add::add(plan->grid[index[e]][0], psi[e] * re);
                atomic_add::add(plan->grid[index[e]][1], psi[e] * im);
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

template <int D, bool Forward>
void window_step(kivf_plan *plan) {
    const window_strategy strategy = choose_strategy(plan->flags);
    step_context ctx(plan);
    if (strategy == window_strategy::tensor) {
        if constexpr (Forward)
            trafo_tensor(ctx);
        else
            adjoint_tensor(ctx);
        return;
    }
    prepare_node_order(plan, strategy);
    auto run = [&](const auto &rows) {
        if constexpr (Forward)
            trafo_window_step<D>(ctx, rows);
        else
            adjoint_window_step<D>(ctx, rows);
    };
    switch (strategy) {
    case window_strategy::per_dim:
        run(per_dim_rows{plan->psi, plan->d, ctx.width});
        break;
    case window_strategy::lin:
        run(lin_rows{plan, ctx.width});
        break;
    default:
        run(formula_rows{plan, ctx.width});
        break;
    }
}

template <int D>
void fast_trafo(kivf_plan *plan) {
    plan->grid = plan->fft_buffer_2;
    plan->grid_hat = plan->fft_buffer_1;
    clear(plan->grid_hat, plan->n_total);
    deconvolve<true>(plan);
    fftw_execute(plan->fft_plan_forward);
    window_step<D, true>(plan);
}

template <int D>
void fast_adjoint(kivf_plan *plan) {
    plan->grid = plan->fft_buffer_2;
    plan->grid_hat = plan->fft_buffer_1;
    clear(plan->grid, plan->n_total);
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

void kivf_trafo_1d(kivf_plan *plan) { trafo_with_fallback<1>(plan); }
void kivf_trafo_2d(kivf_plan *plan) { trafo_with_fallback<2>(plan); }
void kivf_trafo_3d(kivf_plan *plan) { trafo_with_fallback<3>(plan); }
void kivf_adjoint_1d(kivf_plan *plan) { adjoint_with_fallback<1>(plan); }
void kivf_adjoint_2d(kivf_plan *plan) { adjoint_with_fallback<2>(plan); }
void kivf_adjoint_3d(kivf_plan *plan) { adjoint_with_fallback<3>(plan); }

} // extern "C"
