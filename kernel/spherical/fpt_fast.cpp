// The fast polynomial transform and its exact transpose: the cascade of
// steps over the levels tau = 1 .. tk-1 of a call of length Nk.
//
// `work` holds the running expansion sum_k M_k P_k in pairs: at the start
// entries 2k and 2k+1 are the T_0 and T_1 coefficients of M_k (the
// coefficient a_k itself and 0); after level tau the block of 2 plength
// entries at 2 plength l holds the Chebyshev series (length plength) of the
// multipliers of P_plength*l and P_plength*l+1.  A stable step replaces the
// upper half of such a block of the previous level by its images on the two
// lower polynomials; a stabilised step sends its images straight onto P_0 and
// P_1, accumulated in `result`.  After the last level f = gamma_0 (r_0 +
// (alpha_1 x + beta_1) r_1), r_0 and r_1 being the two halves of result +
// work, whose Chebyshev series the final step forms with x T_k = (T_k+1 +
// T_|k-1|)/2.
//
// Every operation is linear and the transposed form runs the transposes in
// reverse order.  A step is S2 C2 D C3 S1 (S1 doubles element 0 before the
// DCT-III C3, S2 halves it after the DCT-II C2, D the pointwise products);
// since C2^T = C3 S1 and C3^T = S2 C2 for FFTW's unnormalised kinds, its
// transpose is C2 D^T C3 with no scaling of element 0.
#include "spherical/fpt.hpp"

namespace kivf::detail::fpt {
namespace {

// The products of a step at its nodes, forward
//     A <- g norm (m11 A + m12 B),  B <- norm (m21 A + m22 B)
// (A only when g != 0) or transposed
//     A <- norm (g m11 A + m21 B),  B <- norm (g m12 A + m22 B).
struct entries {
    double m11, m12, m21, m22;
};

template <bool transposed, class Matrix>
inline void multiply(kivf_complex *__restrict A, kivf_complex *__restrict B, int count, double g, double norm,
                     const Matrix &matrix) {
    if (!transposed && g == 0.0) {
#pragma omp simd
        for (int j = 0; j < count; ++j) {
            const entries e = matrix(j);
            B[j][0] = norm * (e.m21 * A[j][0] + e.m22 * B[j][0]);
            B[j][1] = norm * (e.m21 * A[j][1] + e.m22 * B[j][1]);
        }
        return;
    }
    const double gn = g * norm;
#pragma omp simd
    for (int j = 0; j < count; ++j) {
        const entries e = matrix(j);
        const double a0 = A[j][0], a1 = A[j][1], b0 = B[j][0], b1 = B[j][1];
        if constexpr (transposed) {
            A[j][0] = gn * e.m11 * a0 + norm * e.m21 * b0;
            A[j][1] = gn * e.m11 * a1 + norm * e.m21 * b1;
            B[j][0] = gn * e.m12 * a0 + norm * e.m22 * b0;
            B[j][1] = gn * e.m12 * a1 + norm * e.m22 * b1;
        } else {
            A[j][0] = gn * (e.m11 * a0 + e.m12 * b0);
            A[j][1] = gn * (e.m11 * a1 + e.m12 * b1);
            B[j][0] = norm * (e.m21 * a0 + e.m22 * b0);
            B[j][1] = norm * (e.m21 * a1 + e.m22 * b1);
        }
    }
}

// Rank-one steps (the half forms of stabilised steps of associated Legendre
// families): m11 = p b1, m12 = p b2, m21 = q b1, m22 = q b2, so forward
// s = b1 A + b2 B, A <- g norm p s, B <- norm q s, and transposed
// s = g p A + q B, A <- norm b1 s, B <- norm b2 s.
struct rank_one {
    double b1, b2, p, q;
};

template <bool transposed, class Factors>
inline void multiply_rank_one(kivf_complex *__restrict A, kivf_complex *__restrict B, int count, double g,
                              double norm, const Factors &factors) {
    const double gn = g * norm;
#pragma omp simd
    for (int j = 0; j < count; ++j) {
        const rank_one f = factors(j);
        if constexpr (transposed) {
            const double s0 = g * f.p * A[j][0] + f.q * B[j][0];
            const double s1 = g * f.p * A[j][1] + f.q * B[j][1];
            A[j][0] = norm * f.b1 * s0;
            A[j][1] = norm * f.b1 * s1;
            B[j][0] = norm * f.b2 * s0;
            B[j][1] = norm * f.b2 * s1;
        } else {
            const double s0 = f.b1 * A[j][0] + f.b2 * B[j][0];
            const double s1 = f.b1 * A[j][1] + f.b2 * B[j][1];
            A[j][0] = gn * f.p * s0;
            A[j][1] = gn * f.p * s1;
            B[j][0] = norm * f.q * s0;
            B[j][1] = norm * f.q * s1;
        }
    }
}

// How a step's matrix is laid out.
enum class layout {
    four_blocks,          // a11, a12, a21, a22 at every node
    four_blocks_mirrored, // the same at the first half of the nodes; a12, a21 odd
    rank_one_even,        // b1 even, b2 odd; p = 1, q = 1 + x
    rank_one_odd,         // b1 odd, b2 even; p = 1/(1 + x), q = 1
};

struct step_shape {
    layout kind;
    int plan_index; // DCTs of length 4 << plan_index
    int block;      // values per stored block
};

step_shape stable_shape(const fpt_context *set, int m, int tau, int l) {
    const int plength = 2 << tau;
    const bool symmetric = symmetric_stable_step(set->flags, m, plength, l);
    return {symmetric ? layout::four_blocks_mirrored : layout::four_blocks, tau - 1,
            symmetric ? plength / 2 : plength};
}

step_shape stabilised_shape(const fpt_context *set, int m, int tau, int l, const fpt_cascade_step &step) {
    const int plength = 2 << tau, Ns = step.stab_length, index = step.stab_length_log2 - 2;
    switch (stabilised_form_of(set->flags, m, plength * l + plength / 2 - 1)) {
    case stabilised_form::full:
        return {layout::four_blocks, index, Ns};
    case stabilised_form::full_mirrored:
        return {layout::four_blocks_mirrored, index, Ns};
    case stabilised_form::even_half:
        return {layout::rank_one_even, index, Ns / 2};
    case stabilised_form::odd_half:
        break;
    }
    return {layout::rank_one_odd, index, Ns / 2};
}

// The pointwise products of one step at its L nodes (the lower half of the
// nodes at stored position j, the upper half mirrored from L-1-j).
template <bool transposed>
void multiply_step(const fpt_context *set, const step_shape &shape, const double *matrix, double g,
                   kivf_complex *A, kivf_complex *B) {
    const int L = 4 << shape.plan_index, half = L / 2, n = shape.block;
    const double norm = 1.0 / (2 * L);
    const double *m1 = matrix, *m2 = matrix + n, *m3 = matrix + 2 * n, *m4 = matrix + 3 * n;
    const double *x = set->cheb_nodes[shape.plan_index];
    switch (shape.kind) {
    case layout::four_blocks:
        multiply<transposed>(A, B, L, g, norm, [=](int j) { return entries{m1[j], m2[j], m3[j], m4[j]}; });
        return;
    case layout::four_blocks_mirrored:
        multiply<transposed>(A, B, half, g, norm, [=](int j) { return entries{m1[j], m2[j], m3[j], m4[j]}; });
        multiply<transposed>(A + half, B + half, half, g, norm, [=](int r) {
            const int s = half - 1 - r;
            return entries{m1[s], -m2[s], -m3[s], m4[s]};
        });
        return;
    case layout::rank_one_even:
        multiply_rank_one<transposed>(A, B, half, g, norm,
                                      [=](int j) { return rank_one{m1[j], m2[j], 1.0, 1.0 + x[j]}; });
        multiply_rank_one<transposed>(A + half, B + half, half, g, norm, [=](int r) {
            const int s = half - 1 - r;
            return rank_one{m1[s], -m2[s], 1.0, 1.0 + x[half + r]};
        });
        return;
    case layout::rank_one_odd:
        multiply_rank_one<transposed>(A, B, half, g, norm,
                                      [=](int j) { return rank_one{m1[j], m2[j], 1.0 / (1.0 + x[j]), 1.0}; });
        multiply_rank_one<transposed>(A + half, B + half, half, g, norm, [=](int r) {
            const int s = half - 1 - r;
            return rank_one{-m1[s], m2[s], 1.0 / (1.0 + x[half + r]), 1.0};
        });
        return;
    }
}

// One step on the vectors A and B (each of the step's DCT length): values by
// DCT-III, products, coefficients by DCT-II.  The forward form leaves A
// alone when g = 0 (its image is not used).
template <bool transposed>
void apply_step(const fpt_context *set, const step_shape &shape, const double *matrix, double g, kivf_complex *A,
                kivf_complex *B) {
    const int index = shape.plan_index;
    if (!transposed) {
        A[0][0] *= 2.0, A[0][1] *= 2.0;
        B[0][0] *= 2.0, B[0][1] *= 2.0;
    }
    execute_in_place(set->to_values_plans[index], A);
    execute_in_place(set->to_values_plans[index], B);
    multiply_step<transposed>(set, shape, matrix, g, A, B);
    if (transposed || g != 0.0) execute_in_place(set->to_coeffs_plans[index], A);
    execute_in_place(set->to_coeffs_plans[index], B);
    if (!transposed) {
        A[0][0] *= 0.5, A[0][1] *= 0.5;
        B[0][0] *= 0.5, B[0][1] *= 0.5;
    }
}

void add(kivf_complex *to, const kivf_complex *from, int count) {
#pragma omp simd
    for (int i = 0; i < count; ++i) {
        to[i][0] += from[i][0];
        to[i][1] += from[i][1];
    }
}

void scale(kivf_complex *v, int count, double factor) {
#pragma omp simd
    for (int i = 0; i < count; ++i) {
        v[i][0] *= factor;
        v[i][1] *= factor;
    }
}

// The cascade's extent for a call of degree k_end and first degree k_start.
struct call_shape {
    int Nk, tk;      // length (a power of two >= k_end) and its log2
    int last_degree; // min(k_end, Nk-1): the degrees carried in pairs
    int low_degree;  // max(0, min(k_start, Nk-2)): the lowest block a step must visit
};

call_shape shape_of_call(int k_start, int k_end) {
    call_shape c{};
    kivf_next_power_of_2_exp_int(k_end, &c.Nk, &c.tk);
    c.last_degree = k_end < c.Nk - 1 ? k_end : c.Nk - 1;
    const int low = k_start < c.Nk - 2 ? k_start : c.Nk - 2;
    c.low_degree = low > 0 ? low : 0;
    return c;
}

// The value-mode DCT of length L, made on first use and kept in the set (its
// planning measures on work and result, so it runs before they hold data).
fftw_plan values_plan(fpt_context *set, int L, bool transposed) {
    fftw_plan &slot = (transposed ? set->values_transposed_plans : set->values_plans)[L];
    if (!slot)
        slot = plan_pair_dct(L, transposed ? FFTW_REDFT10 : FFTW_REDFT01, set->work,
                             transposed ? set->result : set->work, FFTW_MEASURE);
    return slot;
}

void cascade_forward(fpt_context *set, int m, const fpt_family &family, const call_shape &c) {
    kivf_complex *work = set->work, *A = set->step_a, *B = set->step_b;
    for (int tau = 1; tau < c.tk; ++tau) {
        const int plength = 2 << tau, half = plength / 2;
        const int l_end = (c.last_degree + plength) / plength;
        for (int l = c.low_degree / plength; l < l_end; ++l) {
            kivf_complex *q0 = work + 2 * plength * l, *q1 = q0 + half, *q2 = q1 + half, *q3 = q2 + half;
            const fpt_cascade_step &step = family.steps[tau][l];
            const int length = step.stable ? plength : step.stab_length;
            copy(A, q2, half);
            copy(B, q3, half);
            fill(A + half, length - half, 0.0);
            fill(B + half, length - half, 0.0);
            copy(q2, q1, half);
            fill(q1, half, 0.0);
            fill(q3, half, 0.0);
            const double g = step.step_gamma;
            if (step.stable) {
                apply_step<false>(set, stable_shape(set, m, tau, l), step.matrix, g, A, B);
                if (g != 0.0) add(q0, A, plength);
                add(q2, B, plength);
            } else {
                apply_step<false>(set, stabilised_shape(set, m, tau, l, step), step.matrix, g, A, B);
                if (g != 0.0) add(set->result, A, length);
                add(set->result + c.Nk, B, length);
            }
        }
    }
}

void cascade_transposed(fpt_context *set, int m, const fpt_family &family, const call_shape &c) {
    kivf_complex *work = set->work, *A = set->step_a, *B = set->step_b;
    for (int tau = c.tk - 1; tau >= 1; --tau) {
        const int plength = 2 << tau, half = plength / 2;
        const int l_end = (c.last_degree + plength) / plength;
        for (int l = c.low_degree / plength; l < l_end; ++l) {
            kivf_complex *q0 = work + 2 * plength * l, *q1 = q0 + half, *q2 = q1 + half, *q3 = q2 + half;
            const fpt_cascade_step &step = family.steps[tau][l];
            if (step.stable) {
                copy(A, q0, plength);
                copy(B, q2, plength);
                copy(q1, q2, half);
                apply_step<true>(set, stable_shape(set, m, tau, l), step.matrix, step.step_gamma, A, B);
            } else {
                copy(q1, q2, half);
                copy(A, set->result, step.stab_length);
                copy(B, set->result + c.Nk, step.stab_length);
                apply_step<true>(set, stabilised_shape(set, m, tau, l, step), step.matrix, step.step_gamma, A, B);
            }
            copy(q2, A, half);
            copy(q3, B, half);
        }
    }
}

} // namespace
} // namespace kivf::detail::fpt

using namespace kivf::detail;
using namespace kivf::detail::fpt;

extern "C" {

void fpt_trafo(fpt_context *set, int m, const kivf_complex *x, kivf_complex *y, int k_end, unsigned flags) {
    if (k_end >= 0 && k_end < 4) {
        fpt_trafo_direct(set, m, x, y, k_end, flags);
        return;
    }
    const fpt_family *family = enter_call(set, m, k_end, true, true, y);
    if (!family) return;
    const int k_start = family->first_degree;
    const bool values = flags & FPT_VALUES;
    const fftw_plan to_values = values ? values_plan(set, k_end + 1, false) : nullptr;
    const call_shape c = shape_of_call(k_start, k_end);
    const int Nk = c.Nk;
    kivf_complex *work = set->work, *r = set->result;

    // The whole input goes into work before anything is written to y (the
    // two may overlap).
    fill(r, 2 * Nk, 0.0);
    fill(work, 2 * k_start, 0.0);
    for (int k = k_start; k <= c.last_degree; ++k) {
        work[2 * k][0] = x[k - k_start][0];
        work[2 * k][1] = x[k - k_start][1];
        work[2 * k + 1][0] = work[2 * k + 1][1] = 0.0;
    }
    fill(work + 2 * (c.last_degree + 1), 2 * Nk - 2 * (c.last_degree + 1), 0.0);
    if (k_end == Nk) {
        // a P_Nk = a (alpha x + beta) P_Nk-1 + a gamma P_Nk-2 keeps every
        // multiplier within its pair.
        const int top = c.tk - 2;
        const double re = x[k_end - k_start][0], im = x[k_end - k_start][1];
        work[2 * (Nk - 2)][0] += family->top_gamma[top] * re;
        work[2 * (Nk - 2)][1] += family->top_gamma[top] * im;
        work[2 * (Nk - 1)][0] += family->top_beta[top] * re;
        work[2 * (Nk - 1)][1] += family->top_beta[top] * im;
        work[2 * Nk - 1][0] = family->top_alpha[top] * re;
        work[2 * Nk - 1][1] = family->top_alpha[top] * im;
    }

    cascade_forward(set, m, *family, c);
    add(r, work, 2 * Nk);

    // f = g0 (r_0 + (a1 x + b1) r_1); r_0 ends below degree k_end-1 and r_1
    // below k_end, so the highest terms need no r_0 or upper neighbour.
    kivf_complex *out = values ? work : y;
    const double g0 = family->gamma_0, a1 = family->alpha_1, b1 = family->beta_1, h = 0.5 * a1;
    const kivf_complex *r1 = r + Nk;
    for (int p = 0; p < 2; ++p) {
        out[0][p] = g0 * (r[0][p] + b1 * r1[0][p] + h * r1[1][p]);
        out[1][p] = g0 * (r[1][p] + b1 * r1[1][p] + a1 * (r1[0][p] + 0.5 * r1[2][p]));
        out[k_end - 1][p] = g0 * (r[k_end - 1][p] + b1 * r1[k_end - 1][p] + h * r1[k_end - 2][p]);
        out[k_end][p] = g0 * h * r1[k_end - 1][p];
    }
    for (int k = 2; k <= k_end - 2; ++k)
        for (int p = 0; p < 2; ++p) out[k][p] = g0 * (r[k][p] + b1 * r1[k][p] + h * (r1[k - 1][p] + r1[k + 1][p]));

    if (values) {
        work[0][0] *= 2.0, work[0][1] *= 2.0;
        fftw_execute(to_values);
        for (int j = 0; j <= k_end; ++j) {
            y[j][0] = 0.5 * work[j][0];
            y[j][1] = 0.5 * work[j][1];
        }
    }
}

void fpt_transposed(fpt_context *set, int m, kivf_complex *x, const kivf_complex *y, int k_end, unsigned flags) {
    if (k_end >= 0 && k_end < 4) {
        fpt_transposed_direct(set, m, x, y, k_end, flags);
        return;
    }
    const fpt_family *family = enter_call(set, m, k_end, true, false, x);
    if (!family) return;
    const int k_start = family->first_degree;
    const call_shape c = shape_of_call(k_start, k_end);
    const int Nk = c.Nk;
    kivf_complex *work = set->work, *r = set->result;

    // The input, as Chebyshev coefficients, into result.
    if (flags & FPT_VALUES) {
        const fftw_plan to_coeffs = values_plan(set, k_end + 1, true);
        copy(work, y, k_end + 1);
        fftw_execute(to_coeffs);
        scale(r, k_end + 1, 0.5);
    } else {
        copy(r, y, k_end + 1);
    }

    // Transposed final step: work = (r_0, r_1) from the coefficients.
    const double g0 = family->gamma_0, a1 = family->alpha_1, b1 = family->beta_1, h = 0.5 * a1;
    fill(work, 2 * Nk, 0.0);
    for (int k = 0; k <= k_end; ++k)
        for (int p = 0; p < 2; ++p) work[k][p] = g0 * r[k][p];
    for (int p = 0; p < 2; ++p) work[Nk][p] = g0 * (b1 * r[0][p] + a1 * r[1][p]);
    for (int j = 0; j <= k_end - 2; ++j)
        for (int p = 0; p < 2; ++p) work[Nk + 1 + j][p] = g0 * (b1 * r[j + 1][p] + h * (r[j][p] + r[j + 2][p]));
    if (k_end < Nk) fill(work + k_end, Nk - k_end, 0.0);
    copy(r, work, 2 * Nk);

    cascade_transposed(set, m, *family, c);

    for (int k = k_start; k <= c.last_degree; ++k) {
        x[k - k_start][0] = work[2 * k][0];
        x[k - k_start][1] = work[2 * k][1];
    }
    if (k_end == Nk) {
        const int top = c.tk - 2;
        for (int p = 0; p < 2; ++p)
            x[k_end - k_start][p] = family->top_gamma[top] * work[2 * (Nk - 2)][p] +
                                    family->top_beta[top] * work[2 * (Nk - 1)][p] +
                                    family->top_alpha[top] * work[2 * Nk - 1][p];
    }
}

} // extern "C"
