// The direct forms of the polynomial transform: sums by the three-term
// recurrence at Chebyshev nodes (O(N^2)), the reference for the fast forms
// and their path below degree 4.
//
// The coefficient mode evaluates f at the Nk > k_end nodes of length Nk and
// takes them to Chebyshev coefficients with one DCT-II, which is exact for a
// polynomial of degree below Nk.  Degrees 0 and 1 have no DCT length in the
// set and are written in closed form.
#include "spherical/fpt.hpp"

namespace kivf::detail::fpt {
namespace {

// out_j = g0 sum_k t_k P_k(x_j) for the coefficients t_0 .. t_k_end (k_end >=
// 1) at `count` nodes, P_k by the forward recurrence.  Forward, the
// order-building factors of an associated Legendre family shrink the values
// before the recurrence part grows them; a backward (Clenshaw) sum grows
// first and overflows at high orders near the poles (then inf times an
// underflowed factor gives NaN).  The nodes run innermost, spreading the
// recurrence's chain of dependent multiply-adds over vector lanes.  Scratch:
// 2 count doubles.
void forward_sum(const fpt_family &family, const kivf_complex *t, int k_end, const double *x, int count,
                 kivf_complex *out, double *scratch) {
    const double *alpha = family.direct_alpha, *beta = family.direct_beta, *gamma = family.direct_gamma;
    double *previous = scratch, *current = scratch + count;
    const double t0 = t[0][0], t1 = t[0][1];
    for (int j = 0; j < count; ++j) {
        current[j] = alpha[1] * x[j] + beta[1];
        previous[j] = 1.0;
        out[j][0] = t0 + t[1][0] * current[j];
        out[j][1] = t1 + t[1][1] * current[j];
    }
    for (int k = 2; k <= k_end; ++k) {
        const double a = alpha[k], b = beta[k], g = gamma[k], c0 = t[k][0], c1 = t[k][1];
#pragma omp simd
        for (int j = 0; j < count; ++j) {
            const double next = (a * x[j] + b) * current[j] + g * previous[j];
            previous[j] = current[j];
            current[j] = next;
            out[j][0] += c0 * next;
            out[j][1] += c1 * next;
        }
    }
    const double g0 = family.gamma_0;
    for (int j = 0; j < count; ++j) {
        out[j][0] *= g0;
        out[j][1] *= g0;
    }
}

// The coefficients t_0 .. t_k_end of a call: zeros below the first degree.
void place_coefficients(kivf_complex *t, const kivf_complex *x, int k_start, int k_end) {
    fill(t, k_start, 0.0);
    copy(t + k_start, x, k_end - k_start + 1);
}

// Nodes of length k_end+1 for the value mode.
void value_nodes(fpt_context *set, int k_end) {
    for (int j = 0; j <= k_end; ++j) set->direct_nodes[j] = chebyshev_node(j, k_end + 1);
}

} // namespace
} // namespace kivf::detail::fpt

using namespace kivf::detail;
using namespace kivf::detail::fpt;

extern "C" {

void fpt_trafo_direct(fpt_context *set, int m, const kivf_complex *x, kivf_complex *y, int k_end,
                      unsigned flags) {
    const fpt_family *family = enter_call(set, m, k_end, false, true, y);
    if (!family) return;
    const int k_start = family->first_degree;
    const double g0 = family->gamma_0;
    // Degree 0: the constant g0 t_0, both as coefficient and as value.
    if (k_end == 0) {
        y[0][0] = g0 * x[0][0];
        y[0][1] = g0 * x[0][1];
        return;
    }
    if (flags & FPT_VALUES) {
        place_coefficients(set->direct_temp, x, k_start, k_end);
        value_nodes(set, k_end);
        forward_sum(*family, set->direct_temp, k_end, set->direct_nodes, k_end + 1, y, set->work[0]);
        return;
    }
    if (k_end == 1) {
        const double a1 = family->direct_alpha[1], b1 = family->direct_beta[1];
        kivf_complex t[2];
        place_coefficients(t, x, k_start, 1);
        for (int p = 0; p < 2; ++p) {
            y[0][p] = g0 * (t[0][p] + b1 * t[1][p]);
            y[1][p] = g0 * a1 * t[1][p];
        }
        return;
    }
    int Nk = 0, tk = 0;
    kivf_next_power_of_2_exp_int(k_end + 1, &Nk, &tk);
    place_coefficients(set->direct_temp, x, k_start, k_end);
    kivf_complex *r = set->result;
    forward_sum(*family, set->direct_temp, k_end, set->cheb_nodes[tk - 2], Nk, r, set->work[0]);
    execute_in_place(set->to_coeffs_plans[tk - 2], r);
    r[0][0] *= 0.5, r[0][1] *= 0.5;
    const double norm = 2.0 / (2 * Nk);
    for (int k = 0; k <= k_end; ++k) {
        y[k][0] = norm * r[k][0];
        y[k][1] = norm * r[k][1];
    }
}

void fpt_transposed_direct(fpt_context *set, int m, kivf_complex *x, const kivf_complex *y, int k_end,
                           unsigned flags) {
    const fpt_family *family = enter_call(set, m, k_end, false, false, x);
    if (!family) return;
    const int k_start = family->first_degree;
    const double g0 = family->gamma_0;
    const double *alpha = family->direct_alpha, *beta = family->direct_beta, *gamma = family->direct_gamma;
    kivf_complex *a = set->direct_temp;

    if (flags & FPT_VALUES) {
        // The weights are copied so that y stays as the caller gave it.
        value_nodes(set, k_end);
        copy(a, y, k_end + 1);
        eval_sum_clenshaw_transposed(k_end, k_end, set->result, set->direct_nodes, a, set->work, alpha + 1, beta + 1,
                                     gamma + 1, g0);
        copy(x, set->result + k_start, k_end - k_start + 1);
        return;
    }
    if (k_end <= 1) {
        kivf_complex t[2];
        for (int p = 0; p < 2; ++p) {
            t[0][p] = g0 * y[0][p];
            if (k_end == 1) t[1][p] = g0 * (beta[1] * y[0][p] + alpha[1] * y[1][p]);
        }
        copy(x, t + k_start, k_end - k_start + 1);
        return;
    }
    int Nk = 0, tk = 0;
    kivf_next_power_of_2_exp_int(k_end + 1, &Nk, &tk);
    kivf_complex *r = set->result;
    const double norm = 2.0 / (2 * Nk);
    for (int j = 0; j <= k_end; ++j) {
        r[j][0] = norm * y[j][0];
        r[j][1] = norm * y[j][1];
    }
    fill(r + k_end + 1, Nk - k_end - 1, 0.0);
    execute_in_place(set->to_values_plans[tk - 2], r);
    const double *nodes = set->cheb_nodes[tk - 2];
    if (set->max_length <= 1024) {
        // Degree by degree: every level streams the node arrays once.
        eval_sum_clenshaw_transposed(k_end, Nk - 1, a, nodes, r, set->work, alpha + 1, beta + 1, gamma + 1, g0);
    } else {
        // Node by node: no temporary vector of the node count.
        fill(a, k_end + 1, 0.0);
        for (int j = 0; j < Nk; ++j) {
            const double w0 = g0 * r[j][0], w1 = g0 * r[j][1], xj = nodes[j];
            double previous = 1.0, current = alpha[1] * xj + beta[1];
            a[0][0] += w0;
            a[0][1] += w1;
            for (int k = 1; k <= k_end; ++k) {
                a[k][0] += w0 * current;
                a[k][1] += w1 * current;
                if (k == k_end) break;
                const double next = (alpha[k + 1] * xj + beta[k + 1]) * current + gamma[k + 1] * previous;
                previous = current;
                current = next;
            }
        }
    }
    copy(x, a + k_start, k_end - k_start + 1);
}

} // extern "C"
