// The direct spherical sums by the Legendre recurrence, O(M N^2): the
// reference for the fast forms and their path for N < 5.
//
// For order n, m = |n|, the degree-k function is
//   L_k^m(theta) = start_m sin^m(theta) q_k(cos theta),  q_m = 1,
//   q_{k+1}(c) = alpha_k c q_k(c) + gamma_k q_{k-1}(c)   (gamma_m = 0),
// with alpha_k, gamma_k at position k+1 of the order's table row.  The forward
// sum over k runs the recurrence backwards (Clenshaw), the adjoint forwards,
// so neither stores the functions.
#include <cmath>

#include "spherical/kivh.hpp"
#include "util/common.hpp"

using namespace kivf::detail;

namespace {

constexpr double two_pi = 6.283185307179586;

bool direct_available(int N) { return !(wisdom.flags & KIVH_SKIP_DIRECT) && module_covers(N); }

// start_m sin^m(theta) from s2 = sin^2(theta).  Zero at the poles for m > 0
// and where the power underflows: such orders add nothing, and skipping them
// keeps a large recurrence value from turning the product into NaN.
inline double order_factor(const double *gamma_row, double s2, int m) {
    return gamma_row[0] * std::pow(s2, m * 0.5);
}

// sum_{k=m..N} a_k q_k(c) for the coefficients a_k of order n, backwards:
// b_k = a_k + alpha_k c b_{k+1} + gamma_{k+1} b_{k+2}, the sum being b_m.
inline void clenshaw(const kivf_complex *coefficients, int N, int n, const double *alpha_row,
                     const double *gamma_row, double c, double &re, double &im) {
    const int m = n < 0 ? -n : n;
    const kivf_complex *row = coefficients + coefficient_index(N, 0, n);
    double re1 = row[N][0], im1 = row[N][1], re2 = 0.0, im2 = 0.0;
    for (int k = N - 1; k >= m; --k) {
        const double a = alpha_row[k + 1] * c, g = gamma_row[k + 2];
        const double re0 = row[k][0] + a * re1 + g * re2;
        const double im0 = row[k][1] + a * im1 + g * im2;
        re2 = re1, im2 = im1;
        re1 = re0, im1 = im0;
    }
    re = re1, im = im1;
}

} // namespace

extern "C" {

void kivh_trafo_direct(kivh_plan *p) {
    if (!direct_available(p->N)) {
        fill_samples_with_nan(p);
        return;
    }
    const int N = p->N;
    kivf_complex *coefficients = forward_coefficients(p);
    if (p->flags & KIVH_NORMALISE) normalise(N, coefficients);
    if (N == 0) {
        const double *value = coefficients[coefficient_index(0, 0, 0)];
        for (int64_t j = 0; j < p->M_total; ++j) p->f[j][0] = value[0], p->f[j][1] = value[1];
        return;
    }
    const point_source points(p);
    const int64_t stride = wisdom.max_bandwidth + 2;
#pragma omp parallel default(none) shared(p, N, coefficients, points, stride, wisdom) \
    if (worth_a_team(p->M_total * squared_size(N)))
    {
        const index_range nodes = my_static_slice(p->M_total);
        for (int64_t j = nodes.begin; j < nodes.end; ++j) {
            const sphere_point point = points(j);
            const double c = std::cos(two_pi * point.theta), s2 = 1.0 - c * c;
            double re = 0.0, im = 0.0;
            for (int n = -N; n <= N; ++n) {
                const int m = n < 0 ? -n : n;
                const double *gamma_row = wisdom.gamma_table + m * stride;
                const double factor = order_factor(gamma_row, s2, m);
                if (factor == 0.0) continue;
                double sum_re, sum_im;
                clenshaw(coefficients, N, n, wisdom.alpha_table + m * stride, gamma_row, c, sum_re, sum_im);
                const double phase = static_cast<double>(n) * (two_pi * point.phi);
                const double cs = std::cos(phase), sn = std::sin(phase);
                sum_re *= factor, sum_im *= factor;
                re += cs * sum_re - sn * sum_im;
                im += sn * sum_re + cs * sum_im;
            }
            p->f[j][0] = re;
            p->f[j][1] = im;
        }
    }
}

void kivh_adjoint_direct(kivh_plan *p) {
    if (!direct_available(p->N)) {
        fill_coefficients_with_nan(p);
        return;
    }
    const int N = p->N;
    const int64_t M = p->M_total;
    for (int64_t i = 0; i < p->N_total; ++i) p->f_hat[i][0] = p->f_hat[i][1] = 0.0;
    if (N == 0) {
        double *sum = p->f_hat[coefficient_index(0, 0, 0)];
        for (int64_t j = 0; j < M; ++j) sum[0] += p->f[j][0], sum[1] += p->f[j][1];
    } else {
        const point_source points(p);
        // cos(theta) of every node, made once instead of once per order.
        buffer<double> cosines(M);
        for (int64_t j = 0; j < M; ++j) cosines[j] = std::cos(two_pi * points(j).theta);
        const int64_t stride = wisdom.max_bandwidth + 2;
        // Each order's row is written by the one thread that takes the order;
        // lower orders cost more, hence the dynamic schedule.
#pragma omp parallel for default(none) shared(p, N, M, points, cosines, stride, wisdom) schedule(dynamic, 1) \
    if (worth_a_team(M * squared_size(N)))
        for (int n = -N; n <= N; ++n) {
            const int m = n < 0 ? -n : n;
            const double *alpha_row = wisdom.alpha_table + m * stride;
            const double *gamma_row = wisdom.gamma_table + m * stride;
            kivf_complex *row = p->f_hat + coefficient_index(N, 0, n);
            for (int64_t j = 0; j < M; ++j) {
                const double c = cosines[j];
                const double factor = order_factor(gamma_row, 1.0 - c * c, m);
                if (factor == 0.0) continue;
                const double phase = static_cast<double>(n) * (two_pi * points(j).phi);
                const double cs = std::cos(phase), sn = -std::sin(phase);
                // v = e^{-i n phi} start_m sin^m(theta) f_j, then w = c alpha_m v
                // and u = c alpha_{k-1} w + gamma_{k-1} v upwards.
                double v_re = factor * (cs * p->f[j][0] - sn * p->f[j][1]);
                double v_im = factor * (sn * p->f[j][0] + cs * p->f[j][1]);
                row[m][0] += v_re, row[m][1] += v_im;
                if (m == N) continue;
                double w_re = c * alpha_row[m + 1] * v_re, w_im = c * alpha_row[m + 1] * v_im;
                row[m + 1][0] += w_re, row[m + 1][1] += w_im;
                for (int k = m + 2; k <= N; ++k) {
                    const double a = c * alpha_row[k], g = gamma_row[k];
                    const double u_re = a * w_re + g * v_re, u_im = a * w_im + g * v_im;
                    v_re = w_re, v_im = w_im;
                    w_re = u_re, w_im = u_im;
                    row[k][0] += u_re, row[k][1] += u_im;
                }
            }
        }
    }
    if (p->flags & KIVH_NORMALISE) normalise(N, p->f_hat);
    if (p->flags & KIVH_CLEAR_UNUSED) clear_unused(p);
}

} // extern "C"
