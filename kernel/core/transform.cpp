// The fast transform and its adjoint: deconvolution, one oversampled FFT and
// the window step, in every dimension.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <omp.h>

#include "kivf.h"
#include "node_order.hpp"
#include "plan.hpp"
#include "transform.hpp"
#include "util/common.hpp"
#include "util/fft_planning.hpp"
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
    // Fewer rows than threads (one in one dimension): the rows are cut into
    // pieces of at least `least` values, so that every thread has work.
    constexpr int64_t least = 4096;
    const int64_t threads = omp_get_max_threads();
    const int64_t pieces =
        rows >= threads ? 1 : std::max<int64_t>(1, std::min((threads + rows - 1) / rows, N_last / least));
#pragma omp parallel default(none) shared(plan, c, last, N_last, n_last, h, rows, grid_hat, f_hat, pieces)
    {
        const index_range mine = my_static_slice(rows * pieces);
        for (int64_t task = mine.begin; task < mine.end; ++task) {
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
                    std::memset(grid + part.begin, 0, sizeof(kivf_complex) * static_cast<size_t>(part.end - part.begin));
                    continue;
                }
                for (int64_t g = part.begin; g < std::min(part.end, N_last - h); ++g) { // frequencies g >= 0
                    const double factor = outer * row[g + h];
                    grid[g][0] = coefficients[g + h][0] * factor;
                    grid[g][1] = coefficients[g + h][1] * factor;
                }
                const int64_t gap_begin = std::max(part.begin, N_last - h), gap_end = std::min(part.end, n_last - h);
                if (gap_end > gap_begin)
                    std::memset(grid + gap_begin, 0, sizeof(kivf_complex) * static_cast<size_t>(gap_end - gap_begin));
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
    }
}

// ---------------------------------------------------------------------------
// The FFT of the oversampled grid, one dimension at a time over the lines
// that matter, for plans whose FFT was planned under FFTW_ESTIMATE (where
// FFTW's multi-dimensional plan of a large two-dimensional grid runs about
// three times slower than a measured one).  Before the trafo's FFT only the
// N[t] positions of dimension t that hold coefficients (two runs of N[t]/2,
// at the start and at the end) are nonzero, and after the adjoint's only
// those are read.  Along dimension t the FFT therefore runs only on the lines
// whose indices in the dimensions before t lie in those runs: in the trafo
// (dimensions d-1 down to 0) the other lines are still zero, and in the
// adjoint (dimensions 0 up to d-1) their values are never read.  The last
// dimension's lines are contiguous, where FFTW's estimated plans are good;
// along the others the lines are taken in blocks of `block` neighbours of
// the last dimension, copied into a small per-thread buffer, transformed
// there and copied back: FFTW's estimated plans of long strided lines leave
// the cache behind.  Dimension 0 moves the values between the two buffers
// (last in the trafo, first in the adjoint).  The plans are made for each
// call (a fraction of a millisecond).  Small grids, odd bandwidths and
// failed plans take the plan's own FFT.
class line_ffts {
public:
    static constexpr int block = 16;

    line_ffts(const kivf_plan *plan, int sign)
        : plan_(plan), d_(plan->d > 0 ? plan->d : 0), sign_(sign), stride_(d_), strided_(d_) {
        for (int64_t t = 0; t < d_; ++t) strided_[t] = nullptr;
        constexpr int64_t smallest_grid = int64_t{1} << 16;
        if (!(plan->fftw_flags & FFTW_ESTIMATE) || d_ < 2 || plan->n_total < smallest_grid || !plan->fft_buffer_1 ||
            !plan->fft_buffer_2)
            return;
        for (int64_t t = 0; t < d_; ++t)
            if (plan->N[t] % 2 != 0 || plan->N[t] < 2 || plan->n[t] > (int64_t{1} << 30)) return;
        stride_[d_ - 1] = 1;
        for (int64_t t = d_ - 2; t >= 0; --t) stride_[t] = stride_[t + 1] * plan->n[t + 1];
        // The last dimension: contiguous lines, in place in fft_buffer_1.
        buffer<fftw_iodim64> howmany(2 * d_);
        int rank = 0;
        for (int64_t s = 0; s < d_ - 1; ++s) rank = add_coefficient_runs(howmany.get(), rank, s);
        const fftw_iodim64 line = {plan->n[d_ - 1], 1, 1};
        contiguous_ = plan_guru_dft(1, &line, rank, howmany.get(), plan->fft_buffer_1, plan->fft_buffer_1, sign,
                                    FFTW_ESTIMATE);
        if (!contiguous_) return;
        // The others: blocks of lines in the per-thread buffers.
        int64_t longest = 0;
        for (int64_t t = 0; t < d_ - 1; ++t) longest = std::max(longest, plan->n[t]);
        threads_ = omp_get_max_threads();
        scratch_ = buffer<fftw_complex>(int64_t{threads_} * longest * block);
        for (int64_t t = 0; t < d_ - 1; ++t) {
            const int length = static_cast<int>(plan->n[t]);
            strided_[t] = plan_many_dft_one_thread(1, &length, block, scratch_.get(), nullptr, block, 1,
                                                   scratch_.get(), nullptr, block, 1, sign, FFTW_ESTIMATE);
            if (!strided_[t]) return;
        }
        ready_ = true;
    }
    line_ffts(const line_ffts &) = delete;
    line_ffts &operator=(const line_ffts &) = delete;
    ~line_ffts() {
        destroy_plan(contiguous_);
        for (int64_t t = 0; t < d_; ++t) destroy_plan(strided_[t]);
    }

    bool ready() const { return ready_; }

    void execute() const {
        if (sign_ == FFTW_FORWARD) {
            fftw_execute(contiguous_);
            for (int64_t t = d_ - 2; t >= 0; --t) run_strided(t);
        } else {
            for (int64_t t = 0; t < d_ - 1; ++t) run_strided(t);
            fftw_execute(contiguous_);
        }
    }

private:
    // Appends the two runs of coefficient positions of dimension s.
    int add_coefficient_runs(fftw_iodim64 *dims, int rank, int64_t s) const {
        const int64_t half = plan_->N[s] / 2, gap = (plan_->n[s] - half) * stride_[s];
        dims[rank++] = {2, gap, gap};
        dims[rank++] = {half, stride_[s], stride_[s]};
        return rank;
    }

    // The lines along dimension t < d-1, in blocks of the last dimension.
    void run_strided(int64_t t) const {
        // The blocks: an odometer over the dimensions before t (coefficient
        // runs only), after t (all) and the blocks of the last dimension.
        int64_t count[2 * max_static_dimensions + 2], step[2 * max_static_dimensions + 2];
        buffer<int64_t> counts, steps;
        int64_t *c = count, *st = step;
        if (2 * d_ + 1 > 2 * max_static_dimensions + 2) {
            counts = buffer<int64_t>(2 * d_ + 1);
            steps = buffer<int64_t>(2 * d_ + 1);
            c = counts.get(), st = steps.get();
        }
        int levels = 0;
        for (int64_t s = 0; s < d_ - 1; ++s) {
            if (s == t) continue;
            if (s < t) {
                const int64_t half = plan_->N[s] / 2;
                c[levels] = 2, st[levels++] = (plan_->n[s] - half) * stride_[s];
                c[levels] = half, st[levels++] = stride_[s];
            } else {
                c[levels] = plan_->n[s], st[levels++] = stride_[s];
            }
        }
        const int64_t last = plan_->n[d_ - 1];
        c[levels] = (last + block - 1) / block, st[levels++] = block;
        int64_t tasks = 1;
        for (int l = 0; l < levels; ++l) tasks *= c[l];
        const bool moves = t == 0;
        const kivf_complex *source = moves && sign_ == FFTW_BACKWARD ? plan_->fft_buffer_2 : plan_->fft_buffer_1;
        kivf_complex *target = moves && sign_ == FFTW_FORWARD ? plan_->fft_buffer_2 : plan_->fft_buffer_1;
        const int64_t length = plan_->n[t], line_stride = stride_[t];
        const fftw_plan fft = strided_[t];
        fftw_complex *scratch = scratch_.get();
#pragma omp parallel num_threads(threads_) default(none) \
    shared(c, st, levels, tasks, source, target, length, line_stride, fft, scratch, last)
        {
            fftw_complex *lines = scratch + int64_t{omp_get_thread_num()} * length * block;
            const index_range mine = my_static_slice(tasks);
            for (int64_t task = mine.begin; task < mine.end; ++task) {
                int64_t offset = 0, rest = task, first = 0;
                for (int l = levels - 1; l >= 0; --l) {
                    const int64_t digit = rest % c[l];
                    rest /= c[l];
                    offset += digit * st[l];
                    if (l == levels - 1) first = digit * block;
                }
                const size_t bytes = sizeof(fftw_complex) * static_cast<size_t>(std::min<int64_t>(block, last - first));
                for (int64_t k = 0; k < length; ++k)
                    std::memcpy(lines[k * block], source[offset + k * line_stride], bytes);
                fftw_execute_dft(fft, lines, lines);
                for (int64_t k = 0; k < length; ++k)
                    std::memcpy(target[offset + k * line_stride], lines[k * block], bytes);
            }
        }
    }

    const kivf_plan *plan_;
    int64_t d_;
    int sign_;
    buffer<int64_t> stride_;
    fftw_plan contiguous_ = nullptr;
    buffer<fftw_plan> strided_;
    buffer<fftw_complex> scratch_;
    int threads_ = 1;
    bool ready_ = false;
};

// The trafo's or the adjoint's FFT: by lines where it pays, else the plan's own.
void grid_fft(kivf_plan *plan, int sign) {
    const line_ffts lines(plan, sign);
    if (lines.ready())
        lines.execute();
    else
        fftw_execute(sign == FFTW_FORWARD ? plan->fft_plan_forward : plan->fft_plan_backward);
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
    const node_order order = visiting_order(plan);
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
    // An adjoint of several threads on a plan that keeps no node order groups
    // the nodes into bins of window starts for this call and scatters by
    // subgrids: atomic additions at random grid points scale badly with the
    // team (and their last bits depend on scheduling).  Bins of 2^shift
    // keys, at most 4096 of them, are far cheaper to make than a full sort.
    node_order step_order = order;
    buffer<node_sort_pair> call_order;
    if (!Forward && !order.sorted && omp_get_max_threads() > 1) {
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
                               blockwise || call_order.get() != nullptr);
    };
    switch (strategy) {
    case window_strategy::per_dim:
        // Stored in the plan's order (see fill_window_rows, fill_fitted_rows).
        run(table_rows{per_dim_rows(plan), plan->d, window_width(plan->m), order.sorted != nullptr});
        break;
    case window_strategy::lin:
        run(interpolation_table_rows(plan->psi, plan->K, plan->m));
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
    grid_fft(plan, FFTW_FORWARD);
    window_step<D, true>(plan);
}

template <int D>
void fast_adjoint(kivf_plan *plan) {
    plan->grid = plan->fft_buffer_2;
    plan->grid_hat = plan->fft_buffer_1;
    clear_values(&plan->grid[0][0], 2 * plan->n_total);
    window_step<D, false>(plan);
    grid_fft(plan, FFTW_BACKWARD);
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
