// The window tables in psi, one strategy per plan.
//
// psi is allocated for one strategy only, so each operation first checks that
// the plan's table is its own and otherwise returns without writing anything:
// filling a table of another layout would run past the end of psi.
#include <algorithm>
#include <cmath>

#include "kivf.h"
#include "node_order.hpp"
#include "plan.hpp"
#include "util/common.hpp"
#include "window.hpp"
#include "window_row.hpp"

using namespace kivf::detail;

namespace {

bool owns_table(const kivf_plan *plan, unsigned flag) { return table_flag(plan->flags) == flag; }

// Nodes whose per-dimension rows are computed together.
constexpr int64_t node_block = 64;

// Per-dimension window constants, made once per call on the calling thread.
buffer<dimension_window> dimension_windows(const kivf_plan *plan) {
    buffer<dimension_window> windows(plan->d);
    for (int64_t t = 0; t < plan->d; ++t)
        windows[t] = dimension_window::make(plan->n[t], plan->m, plan->window_shape[t]);
    return windows;
}

} // namespace

extern "C" {

void kivf_precompute_lin_psi(kivf_plan *plan) {
    if (!owns_table(plan, PRE_LIN_PSI)) return;
    const int64_t d = plan->d, K = plan->K, m = plan->m;
    if (d <= 0 || K < 0) return;
    const double m_squared = static_cast<double>(m) * static_cast<double>(m);
    double *psi = plan->psi;
    // Independent of the nodes but long ((m+2) 2^24 + 1 entries per dimension
    // for m >= 8), so it is filled in parallel; every entry is computed alone,
    // hence the same values for any team.
    for (int64_t t = 0; t < d; ++t) {
        const double n = static_cast<double>(plan->n[t]), shape = plan->window_shape[t];
        const double step = static_cast<double>(m + 2) / static_cast<double>(K * plan->n[t]);
        double *row = psi + t * (K + 1);
#pragma omp parallel default(none) shared(row, n, shape, step, K, m_squared)
        {
            const index_range entries = my_static_slice(K + 1);
            for (int64_t i = entries.begin; i < entries.end; ++i) {
                const double y = n * step * static_cast<double>(i);
                row[i] = kaiser_bessel_r2(m_squared - y * y, shape);
            }
        }
    }
}

void kivf_precompute_fg_psi(kivf_plan *plan) {
    if (!owns_table(plan, PRE_FG_PSI_FACTORS) || plan->d < 0) return;
    order_nodes(plan);
    const int64_t d = plan->d, M = plan->M_total, m = plan->m;
    const buffer<dimension_window> windows = dimension_windows(plan);
    const dimension_window *window = windows.get();
    const double *x = plan->x;
    double *psi = plan->psi;
#pragma omp parallel default(none) shared(d, M, m, window, x, psi)
    {
        const index_range nodes = my_static_slice(M);
        for (int64_t j = nodes.begin; j < nodes.end; ++j) {
            for (int64_t t = 0; t < d; ++t) {
                const double coordinate = x[j * d + t];
                const dimension_window &w = window[t];
                const int64_t u = window_start(w.n, coordinate, m);
                double *factors = psi + 2 * (j * d + t);
                factors[0] = w.at(coordinate, u);
                factors[1] = fg_exponential_factor(w.n, coordinate, u, w.shape);
            }
        }
    }
}

void kivf_precompute_psi(kivf_plan *plan) {
    if (!owns_table(plan, PRE_PSI_PER_DIM) || plan->d < 0) return;
    order_nodes(plan);
    const int64_t d = plan->d, M = plan->M_total, m = plan->m, width = window_width(m);
    if (d == 0) return;
    const double *x = plan->x, *shape = plan->window_shape;
    const int64_t *n = plan->n;
    double *psi = plan->psi;
    // A node's d rows are contiguous in psi, so a block of nodes is one run of
    // rows for the batched evaluator, which vectorises across them.  Per
    // thread its inputs (shape and position of each row) are scratch made
    // here, on the calling thread.
    const int threads = omp_get_max_threads();
    buffer<double> scratch(static_cast<int64_t>(threads) * 2 * node_block * d);
    double *scratch_base = scratch.get();
#pragma omp parallel num_threads(threads) default(none) shared(d, M, m, width, x, shape, n, psi, scratch_base)
    {
        const int64_t block = node_block;
        double *row_shape = scratch_base + static_cast<int64_t>(omp_get_thread_num()) * 2 * block * d;
        double *row_position = row_shape + block * d;
        const index_range nodes = my_static_slice(M);
        for (int64_t first = nodes.begin; first < nodes.end; first += block) {
            const int64_t count = std::min(block, nodes.end - first);
            for (int64_t j = 0; j < count; ++j)
                for (int64_t t = 0; t < d; ++t) {
                    const int64_t i = j * d + t;
                    const double grid = static_cast<double>(n[t]), coordinate = x[first * d + i];
                    row_shape[i] = shape[t];
                    row_position[i] = grid * coordinate - static_cast<double>(window_start(grid, coordinate, m));
                }
            kaiser_bessel_rows(m, count * d, row_shape, row_position, psi + first * d * width);
        }
    }
}

void kivf_precompute_full_psi(kivf_plan *plan) {
    if (!owns_table(plan, PRE_PSI_TENSOR) || plan->d < 0) return;
    order_nodes(plan);
    const int64_t d = plan->d, M = plan->M_total, m = plan->m, width = window_width(m);
    const int64_t L = window_points(d, m);
    const buffer<dimension_window> windows = dimension_windows(plan);
    const dimension_window *window = windows.get();
    const double *x = plan->x;
    const int64_t *n = plan->n;
    double *psi = plan->psi;
    int64_t *grid_index = plan->psi_grid_index, *count = plan->psi_count;

    // Per-thread scratch, made here because allocation hooks may not be
    // entered from worker threads: the node's d rows of window values and
    // wrapped indices, the odometer digits and the running products and
    // indices per level.
    const int threads = omp_get_max_threads();
    const int64_t value_stride = d * width + d + 1, index_stride = d * width + d + d + 1;
    buffer<double> value_scratch(threads * value_stride);
    buffer<int64_t> index_scratch(threads * index_stride);
    double *value_base = value_scratch.get();
    int64_t *index_base = index_scratch.get();

#pragma omp parallel num_threads(threads) default(none)                                                   \
    shared(d, M, m, width, L, window, x, n, psi, grid_index, count, value_stride, index_stride, value_base,  \
               index_base)
    {
        double *values = value_base + omp_get_thread_num() * value_stride; // d rows of width
        double *running_value = values + d * width;                        // d+1 levels
        int64_t *wrapped = index_base + omp_get_thread_num() * index_stride; // d rows of width
        int64_t *digit = wrapped + d * width;                                 // d digits
        int64_t *running_index = digit + d;                                   // d+1 levels
        const index_range nodes = my_static_slice(M);
        for (int64_t j = nodes.begin; j < nodes.end; ++j) {
            for (int64_t t = d - 1; t >= 0; --t) {
                const double coordinate = x[j * d + t];
                const dimension_window &w = window[t];
                const int64_t u = window_start(w.n, coordinate, m);
                for (int64_t l = 0; l < width; ++l) wrapped[t * width + l] = wrap_index(u + l, n[t]);
                kaiser_bessel_row(w.shape, m, w.n * coordinate - static_cast<double>(u), values + t * width);
            }
            for (int64_t t = 0; t < d; ++t) digit[t] = 0;
            running_value[0] = 1.0;
            running_index[0] = 0;
            double *node_psi = psi + j * L;
            int64_t *node_index = grid_index + j * L;
            // Only the levels at and after the digit that changed are recomputed.
            int64_t changed = 0;
            for (int64_t e = 0; e < L; ++e) {
                for (int64_t t = changed; t < d; ++t) {
                    running_value[t + 1] = running_value[t] * values[t * width + digit[t]];
                    running_index[t + 1] = running_index[t] * n[t] + wrapped[t * width + digit[t]];
                }
                node_psi[e] = running_value[d];
                node_index[e] = running_index[d];
                if (e + 1 == L) break;
                int64_t t = d - 1;
                while (t > 0 && digit[t] == width - 1) digit[t--] = 0;
                ++digit[t];
                changed = t;
            }
            count[j] = L;
        }
    }
}

void kivf_precompute_one_psi(kivf_plan *plan) {
    // psi holds the table of one strategy only: the one the window step reads.
    switch (table_flag(plan->flags)) {
    case PRE_LIN_PSI:
        kivf_precompute_lin_psi(plan);
        break;
    case PRE_FG_PSI_FACTORS:
        kivf_precompute_fg_psi(plan);
        break;
    case PRE_PSI_PER_DIM:
        kivf_precompute_psi(plan);
        break;
    case PRE_PSI_TENSOR:
        kivf_precompute_full_psi(plan);
        break;
    default:
        break;
    }
}

} // extern "C"
