// The sparse transform on hyperbolic crosses.
//
// The cross of level J is a central cube plus, for every level i = 0 ..
// (J+1)/2, 2d dyadic blocks: along one coordinate the block covers
// B <= k < 2B or -2B <= k < -B with B = 2^(J-i), along the others the
// centred band of 2^i frequencies (or of 2^(J-i) when that is smaller).  A
// block is one kivf transform of its rectangle, centred at 0, whose samples
// are then moved to the block's place by the phase exp(-2 pi i move x_c),
// move = +-(B + B/2) along the block's coordinate c (+1 and -2 when B = 1,
// where B + B/2 would not be a frequency).  One block plan serves every
// block: each level sets its bandwidths, FFT lengths and FFTW plans, and
// the nodes are exchanged (two dimensions) or permuted (three) so that the
// block's long dimension falls on the plan's dimension of that length.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/window.hpp"
#include "kivf.h"
#include "kivf_sparse.h"
#include "parallel_loop.hpp"
#include "sparse.hpp"
#include "util/common.hpp"
#include "util/fft_planning.hpp"

using namespace kivf::detail;

namespace {

constexpr double two_pi = 2.0 * pi;

// A record that kivx_init left, or one whose inner plans do not match, is
// not touched.
bool has_blocks(const kivx_plan *plan) {
    const int64_t d = plan->d;
    if ((d != 2 && d != 3) || plan->cross_level < 0 || !plan->block_plan || !plan->center_plan) return false;
    const kivf_plan *block = plan->block_plan, *center = plan->center_plan;
    const bool copies = d == 2 ? plan->x_swapped != nullptr
                               : plan->x_perm_102 && plan->x_perm_201 && plan->x_perm_120 && plan->x_perm_021;
    return block->d == d && center->d == d && block->M_total == plan->M_total &&
           center->M_total == plan->M_total && block->x && copies && plan->level_fft_plans_1 &&
           plan->level_fft_plans_2 && plan->f_hat && plan->f;
}

int64_t power_of_two(int64_t e) { return int64_t{1} << e; }

// The highest level, (J+1)/2.
int64_t top_level(const kivx_plan *plan) { return (plan->cross_level + 1) / 2; }

int64_t center_offset(const kivx_plan *plan) {
    const int64_t J = plan->cross_level, n = top_level(plan);
    return plan->d == 2 ? 4 * (n + 1) * power_of_two(J) : 6 * power_of_two(J) * (power_of_two(n + 1) - 1);
}

// Where block b of level i sits and how it is moved.
struct block_place {
    int64_t offset;       // of its coefficients in f_hat
    double *kivx_plan::*nodes; // the node copy it runs on, or null for the nodes themselves
    int64_t coordinate;   // along which it is moved
    double move;          // by how many frequencies
};

block_place place_of(const kivx_plan *plan, int64_t i, int64_t b) {
    const int64_t J = plan->cross_level, B = power_of_two(J - i);
    const bool long_first = J - i < i, long_last = i < J - i; // where the long dimension of the plan lies
    const double up = B == 1 ? 1.0 : 1.5 * static_cast<double>(B);
    const double down = B == 1 ? -2.0 : -1.5 * static_cast<double>(B);
    if (plan->d == 2) {
        // Blocks 0, 2 move coordinate 1, blocks 1, 3 coordinate 0.
        const bool swapped = (b % 2 == 0) ? long_first : long_last;
        return {(4 * i + b) * power_of_two(J), swapped ? &kivx_plan::x_swapped : nullptr, b % 2 == 0 ? 1 : 0,
                b < 2 ? up : down};
    }
    const int64_t t = b % 3;
    double *kivx_plan::*nodes = nullptr;
    if (t == 0 && long_last) nodes = &kivx_plan::x_perm_120;
    if (t == 1 && long_last) nodes = &kivx_plan::x_perm_021;
    if (t == 1 && long_first) nodes = &kivx_plan::x_perm_102;
    if (t == 2 && long_first) nodes = &kivx_plan::x_perm_201;
    return {6 * power_of_two(J) * (power_of_two(i) - 1) + b * power_of_two(J + i), nodes, t, b < 3 ? up : down};
}

int64_t blocks_per_level(const kivx_plan *plan) { return 2 * plan->d; }

// Sets the block plan to the sizes and FFTW plans of level i.
void resize_block(kivx_plan *plan, int64_t i) {
    kivf_plan *block = plan->block_plan;
    const int64_t J = plan->cross_level, r = std::min(i, J - i), sigma = plan->oversampling_factor;
    if (plan->d == 2) {
        block->N[0] = power_of_two(r);
        block->N[1] = power_of_two(J - r);
    } else {
        block->N[0] = power_of_two(r);
        block->N[1] = power_of_two(i);
        block->N[2] = power_of_two(J - r);
    }
    for (int64_t t = 0; t < plan->d; ++t) block->n[t] = sigma * block->N[t];
    block->N_total = product(block->N, plan->d);
    block->n_total = product(block->n, plan->d);
    const int64_t entry = plan->d == 2 ? r : i;
    block->fft_plan_forward = plan->level_fft_plans_1[entry];
    block->fft_plan_backward = plan->level_fft_plans_2[entry];
}

// The block plan's transform (Forward) or adjoint at its current sizes: fast
// when the leading dimension is longer than the cut-off, else the short
// transform over the first dimension that is, else the exact sum.
template <bool Forward>
void transform_block(kivx_plan *plan, int64_t i) {
    kivf_plan *block = plan->block_plan;
    const int64_t J = plan->cross_level, r = std::min(i, J - i), m = block->m;
    const bool short_plans = plan->short_plans_1d && (plan->d == 2 || plan->short_plans_2d);
    if (m < block->N[0]) {
        Forward ? kivf_trafo(block) : kivf_adjoint(block);
    } else if (!short_plans) {
        Forward ? kivf_trafo_direct(block) : kivf_adjoint_direct(block);
    } else if (m < block->N[1]) {
        if (plan->d == 2)
            Forward ? short_kivf_trafo_2d(block, &plan->short_plans_1d[r])
                    : short_kivf_adjoint_2d(block, &plan->short_plans_1d[r]);
        else
            Forward ? short_kivf_trafo_3d_2(block, &plan->short_plans_2d[r])
                    : short_kivf_adjoint_3d_2(block, &plan->short_plans_2d[r]);
    } else if (plan->d == 3 && m < block->N[2]) {
        Forward ? short_kivf_trafo_3d_1(block, &plan->short_plans_1d[r])
                : short_kivf_adjoint_3d_1(block, &plan->short_plans_1d[r]);
    } else {
        Forward ? kivf_trafo_direct(block) : kivf_adjoint_direct(block);
    }
}

// The central block through center_plan, whose f_hat is lent for the call.
template <bool Forward>
void transform_center(kivx_plan *plan) {
    kivf_plan *center = plan->center_plan;
    kivf_complex *const own_f_hat = center->f_hat;
    center->f_hat = plan->f_hat + center_offset(plan);
    const bool fast = center->m < center->N[0];
    if constexpr (Forward) {
        fast ? kivf_trafo(center) : kivf_trafo_direct(center);
        std::memcpy(plan->f, center->f, sizeof(kivf_complex) * static_cast<size_t>(plan->M_total));
    } else {
        std::memcpy(center->f, plan->f, sizeof(kivf_complex) * static_cast<size_t>(plan->M_total));
        fast ? kivf_adjoint(center) : kivf_adjoint_direct(center);
    }
    center->f_hat = own_f_hat;
}

template <bool Forward>
void transform(kivx_plan *plan) {
    if (!has_blocks(plan)) return;
    transform_center<Forward>(plan);
    kivf_plan *block = plan->block_plan;
    kivf_complex *const own_f_hat = block->f_hat;
    const int64_t d = plan->d, M = plan->M_total;
    kivf_complex *f = plan->f, *block_f = block->f;
    for (int64_t i = 0; i <= top_level(plan); ++i) {
        resize_block(plan, i);
        for (int64_t b = 0; b < blocks_per_level(plan); ++b) {
            const block_place place = place_of(plan, i, b);
            block->f_hat = plan->f_hat + place.offset;
            const double *x = block->x;
            const double turn = two_pi * place.move;
            const int64_t c = place.coordinate;
            // The samples of the block are those of its centred rectangle
            // times exp(-2 pi i move x_c); the adjoint takes the conjugate.
            if constexpr (!Forward)
                parallel_for(M, [&](int64_t j) {
                    const double angle = turn * x[j * d + c], cs = std::cos(angle), sn = std::sin(angle);
                    block_f[j][0] = cs * f[j][0] - sn * f[j][1];
                    block_f[j][1] = cs * f[j][1] + sn * f[j][0];
                });
            if (place.nodes) std::swap(block->x, plan->*place.nodes);
            transform_block<Forward>(plan, i);
            if (place.nodes) std::swap(block->x, plan->*place.nodes);
            if constexpr (Forward)
                parallel_for(M, [&](int64_t j) {
                    const double angle = turn * x[j * d + c], cs = std::cos(angle), sn = std::sin(angle);
                    f[j][0] += cs * block_f[j][0] + sn * block_f[j][1];
                    f[j][1] += cs * block_f[j][1] - sn * block_f[j][0];
                });
        }
    }
    block->f_hat = own_f_hat;
}

bool has_index(const kivx_plan *plan) {
    return (plan->d == 2 || plan->d == 3) && plan->cross_level >= 0 && (plan->flags & KIVX_DIRECT_INDEX) &&
           plan->sparse_to_full && plan->block_plan && plan->block_plan->x && plan->f_hat && plan->f;
}

// The frequency vector of full-grid index e (row-major, N per dimension).
void frequencies_of(int64_t e, int64_t d, int64_t N, double *k) {
    for (int64_t t = d - 1; t >= 0; --t) {
        k[t] = static_cast<double>(e % N - N / 2);
        e /= N;
    }
}

// 2 pi k.x_j for sparse coefficient k.
double phase_of(const kivx_plan *plan, int64_t k, int64_t j) {
    const int64_t d = plan->d, N = power_of_two(plan->cross_level + 2);
    double frequency[3];
    frequencies_of(plan->sparse_to_full[k], d, N, frequency);
    const double *x = plan->block_plan->x + j * d;
    double sum = 0.0;
    for (int64_t t = 0; t < d; ++t) sum += frequency[t] * x[t];
    return two_pi * sum;
}

// The exact sums: f_j = sum_k f_hat_k e^{-2 pi i k.x_j} (Forward) or f_hat_k =
// sum_j f_j e^{+2 pi i k.x_j}.  Each output is one thread's sum in the order
// of the other index, as with the coefficients in the outer loop.
template <bool Forward>
void direct_sums(kivx_plan *plan) {
    if (!has_index(plan)) return;
    const int64_t outputs = Forward ? plan->M_total : plan->N_total;
    const int64_t terms = Forward ? plan->N_total : plan->M_total;
    const kivf_complex *in = Forward ? plan->f_hat : plan->f;
    kivf_complex *out = Forward ? plan->f : plan->f_hat;
    parallel_for(outputs, [&](int64_t o) {
        double re = 0.0, im = 0.0;
        for (int64_t i = 0; i < terms; ++i) {
            const double angle = Forward ? -phase_of(plan, i, o) : phase_of(plan, o, i);
            const double c = std::cos(angle), s = std::sin(angle);
            re += c * in[i][0] - s * in[i][1];
            im += c * in[i][1] + s * in[i][0];
        }
        out[o][0] = re;
        out[o][1] = im;
    });
}

} // namespace

extern "C" {

void kivx_init(kivx_plan *plan, int d, int J, int M, int m) {
    (void)d, (void)J, (void)M, (void)m;
    static const char message[] = "\nError in kernel/kivx_init: require GAUSSIAN window function\n";
    std::fwrite(message, 1, sizeof message - 1, stderr);
    std::memset(plan, 0, sizeof *plan);
}

void kivx_trafo(kivx_plan *plan) { transform<true>(plan); }

void kivx_adjoint(kivx_plan *plan) { transform<false>(plan); }

void kivx_trafo_direct(kivx_plan *plan) { direct_sums<true>(plan); }

void kivx_adjoint_direct(kivx_plan *plan) { direct_sums<false>(plan); }

void kivx_init_random_nodes_coeffs(kivx_plan *plan) {
    if (!has_blocks(plan)) return;
    const int64_t d = plan->d, M = plan->M_total;
    kivf_vrand_unit_complex(plan->f_hat, plan->N_total);
    double *x = plan->block_plan->x;
    kivf_vrand_shifted_unit_double(x, M * d);
    if (d == 2) {
        for (int64_t j = 0; j < M; ++j) {
            plan->x_swapped[2 * j] = x[2 * j + 1];
            plan->x_swapped[2 * j + 1] = x[2 * j];
        }
    } else {
        const struct {
            double *copy;
            int order[3];
        } copies[] = {{plan->x_perm_102, {1, 0, 2}},
                      {plan->x_perm_201, {2, 0, 1}},
                      {plan->x_perm_120, {1, 2, 0}},
                      {plan->x_perm_021, {0, 2, 1}}};
        for (const auto &c : copies)
            for (int64_t j = 0; j < M; ++j)
                for (int t = 0; t < 3; ++t) c.copy[3 * j + t] = x[3 * j + c.order[t]];
    }
    precompute_node_tables(plan->center_plan);
}

void kivx_cp(kivx_plan *plan, kivf_plan *full) {
    if (!has_index(plan)) return;
    const int64_t d = plan->d, N = power_of_two(plan->cross_level + 2);
    int64_t full_count = 1;
    for (int64_t t = 0; t < d; ++t) full_count *= N;
    if (full->d != d || full->M_total != plan->M_total || full->N_total != full_count || !full->f_hat || !full->x)
        return;
    std::memset(full->f_hat, 0, sizeof(kivf_complex) * static_cast<size_t>(full_count));
    for (int64_t k = 0; k < plan->N_total; ++k) {
        const int64_t e = plan->sparse_to_full[k];
        if (e < 0 || e >= full_count) continue;
        full->f_hat[e][0] = plan->f_hat[k][0];
        full->f_hat[e][1] = plan->f_hat[k][1];
    }
    std::memcpy(full->x, plan->block_plan->x, sizeof(double) * static_cast<size_t>(plan->M_total * d));
}

void kivx_finalize(kivx_plan *plan) {
    const int64_t d = plan->d, J = plan->cross_level;
    if ((d != 2 && d != 3) || J < 0) return;
    if (plan->flags & KIVX_DIRECT_INDEX) kivf_free(plan->sparse_to_full);
    if (plan->center_plan) kivf_finalize(plan->center_plan);
    if (kivf_plan *block = plan->block_plan) {
        const int64_t m = block->m, last = kivf_log2i(m);
        for (int64_t l = 0; l <= last; ++l) {
            if (d == 2) {
                if (plan->short_plans_1d) kivf_finalize(&plan->short_plans_1d[l]);
            } else if (J - l >= 0 && (J - l >= 62 || power_of_two(J - l) > m)) {
                if (plan->short_plans_2d) kivf_finalize(&plan->short_plans_2d[l]);
                if (plan->short_plans_1d) kivf_finalize(&plan->short_plans_1d[l]);
            }
        }
        if (plan->level_fft_plans_1 && plan->level_fft_plans_2) {
            block->fft_plan_forward = plan->level_fft_plans_1[0];
            block->fft_plan_backward = plan->level_fft_plans_2[0];
            const int64_t levels = d == 2 ? J / 2 : (J + 1) / 2;
            for (int64_t l = 1; l <= levels; ++l) {
                destroy_plan(plan->level_fft_plans_1[l]);
                destroy_plan(plan->level_fft_plans_2[l]);
            }
        }
        kivf_finalize(block);
    }
    kivf_free(plan->short_plans_1d);
    if (d == 3) kivf_free(plan->short_plans_2d);
    kivf_free(plan->level_fft_plans_2);
    kivf_free(plan->level_fft_plans_1);
    if (d == 2) {
        kivf_free(plan->x_swapped);
    } else {
        kivf_free(plan->x_perm_102);
        kivf_free(plan->x_perm_201);
        kivf_free(plan->x_perm_120);
        kivf_free(plan->x_perm_021);
    }
    kivf_free(plan->f_hat);
    kivf_free(plan->f);
}

} // extern "C"
