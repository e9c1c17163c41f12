// Precomputation of the plan with nonequispaced frequencies: the window
// table over the frequency nodes with the inner plan's table over the space
// nodes, and the deconvolution factors.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include <omp.h>

#include "core/window.hpp"
#include "core/window_row.hpp"
#include "kivf.h"
#include "kivn.hpp"
#include "util/common.hpp"

using namespace kivf::detail;

namespace kivf::detail::kivn {

void scale_nodes(kivn_plan *plan) {
    const int64_t d = plan->d, count = d * plan->M_total;
    const double *x = plan->x, *factor = plan->oversampling_factor;
    double *scaled = plan->inner_x;
#pragma omp parallel default(none) shared(d, count, x, factor, scaled)
    {
        const index_range mine = my_static_slice(count);
        for (int64_t i = mine.begin; i < mine.end; ++i) scaled[i] = x[i] / factor[i % d];
    }
    plan->inner_plan->x = scaled;
}

void order_frequency_nodes(kivn_plan *plan) {
    const frequency_locator locator = locator_of(plan);
    const int64_t d = plan->d, count = plan->N_total;
    const int64_t *extent = plan->inner_plan->N;
    node_sort_pair *pairs = plan->v_order;
#pragma omp parallel default(none) shared(locator, d, count, extent, pairs)
    {
        const index_range nodes = my_static_slice(count);
        for (int64_t k = nodes.begin; k < nodes.end; ++k) {
            int64_t key = 0;
            for (int64_t t = 0; t < d; ++t) {
                int64_t start;
                double position;
                locator.locate(k, t, start, position);
                key = key * extent[t] + start;
            }
            pairs[k] = {key, k};
        }
    }
    int64_t rhigh = -1;
    for (int64_t largest = product(extent, d) - 1; largest > 0; largest >>= 1) ++rhigh;
    buffer<node_sort_pair> scratch(count);
    kivf_sort_node_indices_radix_lsdf(count, pairs, scratch.get(), rhigh);
}

void precompute(kivn_plan *plan, unsigned which) {
    switch (table_flag(which & table_flag(plan->flags))) {
    case PRE_PSI_PER_DIM:
        kivn_precompute_psi(plan);
        break;
    case PRE_PSI_TENSOR:
        kivn_precompute_full_psi(plan);
        break;
    case PRE_LIN_PSI:
        kivn_precompute_lin_psi(plan);
        break;
    default:
        break;
    }
    if (which & PRE_PHI_HUT_INV) kivn_precompute_phi_hut(plan);
}

} // namespace kivf::detail::kivn

namespace {

bool owns_table(const kivn_plan *plan, unsigned flag) { return kivn::table_flag(plan->flags) == flag; }

// Frequency nodes whose per-dimension rows are evaluated together.
constexpr int64_t node_block = 64;

// psi[(k d + t) (2m+2) + i] = weight of grid frequency u_kt + i.
void fill_window_rows(kivn_plan *plan) {
    const kivn::frequency_locator locator = kivn::locator_of(plan);
    const int64_t d = plan->d, count = plan->N_total, m = plan->m, width = kivn::width(plan);
    const double *shape = plan->window_shape;
    double *psi = plan->psi;
    const int threads = omp_get_max_threads();
    buffer<double> scratch(int64_t{threads} * 2 * node_block * d);
    double *scratch_base = scratch.get();
#pragma omp parallel num_threads(threads) default(none) shared(locator, d, count, m, width, shape, psi, scratch_base)
    {
        const int64_t most = node_block;
        double *row_shape = scratch_base + int64_t{omp_get_thread_num()} * 2 * most * d;
        double *row_position = row_shape + most * d;
        const index_range nodes = my_static_slice(count);
        for (int64_t first = nodes.begin; first < nodes.end; first += most) {
            const int64_t block = std::min(most, nodes.end - first);
            for (int64_t k = 0; k < block; ++k)
                for (int64_t t = 0; t < d; ++t) {
                    int64_t start;
                    locator.locate(first + k, t, start, row_position[k * d + t]);
                    row_shape[k * d + t] = shape[t];
                }
            kaiser_bessel_rows(m, block * d, row_shape, row_position, psi + first * d * width);
        }
    }
}

// For every frequency node the (2m+2)^d products of its weights, row-major,
// with their inner-grid indices.
void fill_tensor_table(kivn_plan *plan) {
    const kivn::frequency_locator locator = kivn::locator_of(plan);
    const int64_t d = plan->d, count = plan->N_total, m = plan->m, width = kivn::width(plan);
    const int64_t L = window_points(d, m);
    const int64_t *extent = plan->inner_plan->N;
    const double *shape = plan->window_shape;
    const int threads = omp_get_max_threads();
    const int64_t value_stride = d * width + d + 1, index_stride = d * width + 2 * d + 1;
    buffer<double> value_scratch(int64_t{threads} * value_stride);
    buffer<int64_t> index_scratch(int64_t{threads} * index_stride);
    double *value_base = value_scratch.get();
    int64_t *index_base = index_scratch.get();
    double *psi = plan->psi;
    int64_t *grid_index = plan->psi_grid_index;
    int *psi_count = plan->psi_count;
#pragma omp parallel num_threads(threads) default(none) shared(locator, d, count, m, width, L, extent, shape, \
                                                                   value_stride, index_stride, value_base,     \
                                                                   index_base, psi, grid_index, psi_count)
    {
        double *weight = value_base + omp_get_thread_num() * value_stride; // d rows of width
        double *partial = weight + d * width;                            // d+1 levels
        int64_t *position = index_base + omp_get_thread_num() * index_stride; // d rows of width
        int64_t *digit = position + d * width;                                // d digits
        int64_t *partial_index = digit + d;                                   // d+1 levels
        const index_range nodes = my_static_slice(count);
        for (int64_t k = nodes.begin; k < nodes.end; ++k) {
            for (int64_t t = 0; t < d; ++t) {
                int64_t start;
                double distance;
                locator.locate(k, t, start, distance);
                kaiser_bessel_row(shape[t], m, distance, weight + t * width);
                for (int64_t i = 0; i < width; ++i) position[t * width + i] = wrap_index(start + i, extent[t]);
            }
            for (int64_t t = 0; t < d; ++t) digit[t] = 0;
            partial[0] = 1.0;
            partial_index[0] = 0;
            int64_t changed = 0;
            for (int64_t e = 0; e < L; ++e) {
                for (int64_t t = changed; t < d; ++t) {
                    partial[t + 1] = partial[t] * weight[t * width + digit[t]];
                    partial_index[t + 1] = partial_index[t] * extent[t] + position[t * width + digit[t]];
                }
                psi[k * L + e] = partial[d];
                grid_index[k * L + e] = partial_index[d];
                if (e + 1 == L) break;
                int64_t t = d - 1;
                while (t > 0 && digit[t] == width - 1) digit[t--] = 0;
                ++digit[t];
                changed = t;
            }
            psi_count[k] = static_cast<int>(L);
        }
    }
}

} // namespace

extern "C" {

void kivn_precompute_psi(kivn_plan *plan) {
    if (!owns_table(plan, PRE_PSI_PER_DIM) || !kivn::fast_path_serves(plan)) return;
    fill_window_rows(plan);
    kivn::order_frequency_nodes(plan);
    kivn::scale_nodes(plan);
    kivf_precompute_psi(plan->inner_plan);
    plan->precomputed |= PRE_PSI_PER_DIM;
}

void kivn_precompute_full_psi(kivn_plan *plan) {
    if (!owns_table(plan, PRE_PSI_TENSOR) || !kivn::fast_path_serves(plan)) return;
    kivn::scale_nodes(plan);
    kivf_precompute_full_psi(plan->inner_plan);
    fill_tensor_table(plan);
    kivn::order_frequency_nodes(plan);
    plan->precomputed |= PRE_PSI_TENSOR;
}

void kivn_precompute_lin_psi(kivn_plan *plan) {
    if (!owns_table(plan, PRE_LIN_PSI) || !kivn::fast_path_serves(plan)) return;
    kivf_precompute_lin_psi(plan->inner_plan);
    const int64_t d = plan->d, K = plan->K, m = plan->m;
    if (d >= 1 && K >= 0) {
        const double m_squared = static_cast<double>(m) * static_cast<double>(m);
        for (int64_t t = 0; t < d; ++t) {
            double *row = plan->psi + t * (K + 1);
            for (int64_t j = 0; j <= K; ++j) {
                const double y = static_cast<double>(j) * static_cast<double>(m + 1) / static_cast<double>(K);
                row[j] = kaiser_bessel_r2(m_squared - y * y, plan->window_shape[t]);
            }
        }
    }
    plan->precomputed |= PRE_LIN_PSI;
}

void kivn_precompute_phi_hut(kivn_plan *plan) {
    if (!(plan->flags & PRE_PHI_HUT_INV)) return;
    // One table for the life of the plan, refilled by every run.
    if (!plan->phi_hut_inv) plan->phi_hut_inv = allocate<double>(plan->M_total);
    double *factors = plan->phi_hut_inv;
    const int64_t M = plan->M_total;
    const kivn_plan *view = plan;
#pragma omp parallel default(none) shared(factors, M, view)
    {
        const index_range nodes = my_static_slice(M);
        for (int64_t j = nodes.begin; j < nodes.end; ++j) factors[j] = kivn::deconvolution_factor(view, j);
    }
    plan->precomputed |= PRE_PHI_HUT_INV;
}

void kivn_precompute_one_psi(kivn_plan *plan) { kivn::precompute(plan, kivn::needed_precomputations(plan->flags)); }

} // extern "C"
