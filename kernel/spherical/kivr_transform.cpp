// The rotation-group transform and its adjoint.
//
// For each order pair (k, m) the degree sum sum_l a_l P_l(cos beta) of the
// Wigner-d recurrence's polynomials becomes a Chebyshev series
// sum_i y_i T_i(cos beta) by one polynomial transform, and T_i(cos beta) =
// (e^{i i beta} + e^{-i i beta}) / 2 turns it into a Fourier series in beta
// with frequencies -B .. B.  Where k + m is odd the functions carry a factor
// sin(beta) besides the polynomial, which moves every frequency by one up and
// down; the polynomial then has degree B-1 at most, so the product stays in
// -B .. B+1 and loses only rounding at B+1, which the inner cube (-(B+1) .. B
// per dimension) does not hold.  The Fourier series is the row of (k, m) in
// the inner plan's coefficient cube, and one three-dimensional kivf
// transform sums all rows at all rotations.
//
// The polynomial stage splits the orders k into contiguous blocks, one per
// thread of the team actually running (a caller inside a parallel region gets
// a team of one); thread t uses only the polynomial-transform set t, and every
// row of the cube (transform) or run of f_hat (adjoint) is written by one
// thread, so the results do not depend on the team.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kivr.hpp"
#include "util/common.hpp"

using namespace kivf::detail;

namespace {

constexpr double two_pi = 2.0 * 3.14159265358979323846;

using polynomial_trafo = void (*)(fpt_context *, int, const kivf_complex *, kivf_complex *, int, unsigned);
using polynomial_transposed = void (*)(fpt_context *, int, kivf_complex *, const kivf_complex *, int, unsigned);

// Per-call constants of the polynomial stage.
struct order_stage {
    kivr_plan *plan;
    kivr_family_shape shape;
    int64_t B;
    int64_t side;         // 2B+2, the inner bandwidth
    kivf_complex *cube;   // the inner plan's coefficients
    kivf_complex *coefficients;
    // Per thread: the polynomial transform's input and output (length + 1
    // each) and one Fourier row, made on the calling thread.
    int64_t scratch_stride;
    buffer<kivf_complex> scratch;

    explicit order_stage(kivr_plan *p)
        : plan(p), shape(kivr_families(static_cast<int>(p->N_total), p->flags)), B(p->N_total), side(2 * B + 2),
          cube(p->inner_plan.f_hat), coefficients(p->f_hat),
          scratch_stride(2 * (static_cast<int64_t>(shape.length) + 1) + side),
          scratch(scratch_stride * p->thread_count) {}

    // The factor of degree l and the sign of orders (k, m) that the flags ask for.
    double degree_factor(int64_t l) const {
        return (plan->flags & KIVR_NORMALISE) ? std::sqrt(static_cast<double>(2 * l + 1) / 2.0) / two_pi : 1.0;
    }
    double order_sign(int64_t m) const {
        // Negated for odd k, again for negative odd m and again for odd k + m:
        // together exactly when m is positive and odd.
        return (plan->flags & KIVR_SIGN_CONVENTION) && m > 0 && m % 2 == 1 ? -1.0 : 1.0;
    }
    kivf_complex *row(int64_t k, int64_t m) const { return cube + ((k + B + 1) * side + (m + B + 1)) * side; }
};

// G[B+1] = y_0, G[B+1-i] = G[B+1+i] = y_i / 2 for i = 1 .. B, G[0] = 0.
void chebyshev_to_fourier(const kivf_complex *y, int64_t B, kivf_complex *G) {
    G[0][0] = G[0][1] = 0.0;
    G[B + 1][0] = y[0][0];
    G[B + 1][1] = y[0][1];
    for (int64_t i = 1; i <= B; ++i) {
        const double re = 0.5 * y[i][0], im = 0.5 * y[i][1];
        G[B + 1 - i][0] = G[B + 1 + i][0] = re;
        G[B + 1 - i][1] = G[B + 1 + i][1] = im;
    }
}

// The transpose: y_0 = G[B+1], y_i = (G[B+1-i] + G[B+1+i]) / 2, and zeros
// from B+1 to length.
void fourier_to_chebyshev(const kivf_complex *G, int64_t B, int64_t length, kivf_complex *y) {
    y[0][0] = G[B + 1][0];
    y[0][1] = G[B + 1][1];
    for (int64_t i = 1; i <= B; ++i) {
        y[i][0] = 0.5 * (G[B + 1 - i][0] + G[B + 1 + i][0]);
        y[i][1] = 0.5 * (G[B + 1 - i][1] + G[B + 1 + i][1]);
    }
    for (int64_t i = B + 1; i <= length; ++i) y[i][0] = y[i][1] = 0.0;
}

// Multiplication by sin(beta) of a series sum_n G_n e^{-i n beta}:
// G'_n = (i/2)(G_{n-1} - G_{n+1}), with G outside 0 .. side-1 taken as zero.
// `copy` receives the input.
void multiply_by_sine(kivf_complex *G, kivf_complex *copy, int64_t side) {
    std::memcpy(copy, G, sizeof(kivf_complex) * static_cast<size_t>(side));
    for (int64_t j = 0; j < side; ++j) {
        double re = 0.0, im = 0.0; // G_{j-1} - G_{j+1}
        if (j > 0) re += copy[j - 1][0], im += copy[j - 1][1];
        if (j + 1 < side) re -= copy[j + 1][0], im -= copy[j + 1][1];
        G[j][0] = -0.5 * im;
        G[j][1] = 0.5 * re;
    }
}

// Its adjoint: H_n = (-i/2)(G_{n+1} - G_{n-1}).
void multiply_by_sine_adjoint(const kivf_complex *G, kivf_complex *H, int64_t side) {
    for (int64_t j = 0; j < side; ++j) {
        double re = 0.0, im = 0.0; // G_{j+1} - G_{j-1}
        if (j + 1 < side) re += G[j + 1][0], im += G[j + 1][1];
        if (j > 0) re -= G[j - 1][0], im -= G[j - 1][1];
        H[j][0] = 0.5 * im;
        H[j][1] = -0.5 * re;
    }
}

// The calling thread's polynomial-transform set and scratch.
struct thread_workspace {
    fpt_context *set;
    kivf_complex *polynomial_input;  // length + 1
    kivf_complex *polynomial_output; // length + 1
    kivf_complex *row_copy;          // 2B+2
};

// Calls visit(k, m, run of (k, m) in f_hat, workspace) for every order pair
// of the calling thread's block of orders k, in increasing k and m.
template <class Visit>
void for_my_order_pairs(const order_stage &s, Visit visit) {
    const index_range orders = my_static_slice(2 * s.B + 1);
    const int thread = omp_get_thread_num();
    const int64_t length = s.shape.length;
    kivf_complex *scratch = s.scratch.get() + thread * s.scratch_stride;
    const thread_workspace w{s.plan->thread_contexts[thread], scratch, scratch + length + 1,
                             scratch + 2 * (length + 1)};
    for (int64_t k = orders.begin - s.B; k < orders.end - s.B; ++k) {
        int64_t offset = kivr_block_offset(s.B, k);
        for (int64_t m = -s.B; m <= s.B; ++m) {
            visit(k, m, s.coefficients + offset, w);
            offset += kivr_run_length(s.B, k, m);
        }
    }
}

// Rows of the orders k of the calling thread's block, from f_hat.
void coefficients_to_rows(const order_stage &s, polynomial_trafo transform) {
    const int64_t length = s.shape.length;
    for_my_order_pairs(s, [&](int64_t k, int64_t m, const kivf_complex *run, const thread_workspace &w) {
        // Frequency -(B+1) of the second dimension stays empty.
        if (m == -s.B) std::memset(s.row(k, -s.B - 1), 0, sizeof(kivf_complex) * static_cast<size_t>(s.side));
        const int64_t lowest = kivr_first_degree(k, m);
        const double sign = s.order_sign(m);
        kivf_complex *input = w.polynomial_input;
        for (int64_t l = lowest; l <= s.B; ++l) {
            const double factor = sign * s.degree_factor(l);
            input[l][0] = factor * run[l - lowest][0];
            input[l][1] = factor * run[l - lowest][1];
        }
        for (int64_t l = s.B + 1; l <= length; ++l) input[l][0] = input[l][1] = 0.0;
        transform(w.set, s.shape.family_index(static_cast<int>(k), static_cast<int>(m)), input + lowest,
                  w.polynomial_output, static_cast<int>(length), 0);
        kivf_complex *G = s.row(k, m);
        chebyshev_to_fourier(w.polynomial_output, s.B, G);
        if ((k + m) % 2 != 0) multiply_by_sine(G, w.row_copy, s.side);
    });
}

// Runs of f_hat of the orders k of the calling thread's block, from the rows.
void rows_to_coefficients(const order_stage &s, polynomial_transposed transform) {
    const int64_t length = s.shape.length;
    for_my_order_pairs(s, [&](int64_t k, int64_t m, kivf_complex *run, const thread_workspace &w) {
        const int64_t lowest = kivr_first_degree(k, m);
        const kivf_complex *G = s.row(k, m);
        if ((k + m) % 2 != 0) {
            multiply_by_sine_adjoint(G, w.row_copy, s.side);
            G = w.row_copy;
        }
        fourier_to_chebyshev(G, s.B, length, w.polynomial_input);
        kivf_complex *output = w.polynomial_output;
        transform(w.set, s.shape.family_index(static_cast<int>(k), static_cast<int>(m)), output + lowest,
                  w.polynomial_input, static_cast<int>(length), 0);
        const double sign = s.order_sign(m);
        for (int64_t l = lowest; l <= s.B; ++l) {
            const double factor = sign * s.degree_factor(l);
            run[l - lowest][0] = factor * output[l][0];
            run[l - lowest][1] = factor * output[l][1];
        }
    });
}

} // namespace

extern "C" {

void kivr_trafo(kivr_plan *plan) {
    const int64_t M = plan->M_total;
    if (plan->N_total == 0) {
        for (int64_t j = 0; j < M; ++j) {
            plan->f[j][0] = plan->f_hat[0][0];
            plan->f[j][1] = plan->f_hat[0][1];
        }
        return;
    }
    const order_stage stage(plan);
    // Frequency -(B+1) of the first dimension stays empty; the threads clear
    // or write every other row.
    std::memset(stage.cube, 0, sizeof(kivf_complex) * static_cast<size_t>(stage.side * stage.side));
    const polynomial_trafo transform = (plan->flags & KIVR_DIRECT_POLY) ? fpt_trafo_direct : fpt_trafo;
#pragma omp parallel num_threads(plan->thread_count) default(none) shared(stage, transform)
    coefficients_to_rows(stage, transform);

    kivf_plan *inner = &plan->inner_plan;
    if (plan->flags & KIVR_DIRECT_KIVF)
        kivf_trafo_direct(inner);
    else
        kivf_trafo(inner);
    if (plan->f != inner->f) std::memcpy(plan->f, inner->f, sizeof(kivf_complex) * static_cast<size_t>(M));
}

void kivr_adjoint(kivr_plan *plan) {
    const int64_t M = plan->M_total;
    if (plan->N_total == 0) {
        double re = 0.0, im = 0.0;
        for (int64_t j = 0; j < M; ++j) {
            re += plan->f[j][0];
            im += plan->f[j][1];
        }
        plan->f_hat[0][0] = re;
        plan->f_hat[0][1] = im;
        return;
    }
    kivf_plan *inner = &plan->inner_plan;
    if (plan->f != inner->f) std::memcpy(inner->f, plan->f, sizeof(kivf_complex) * static_cast<size_t>(M));
    if (plan->flags & KIVR_DIRECT_KIVF)
        kivf_adjoint_direct(inner);
    else
        kivf_adjoint(inner);

    const order_stage stage(plan);
    const polynomial_transposed transform =
        (plan->flags & KIVR_DIRECT_POLY) ? fpt_transposed_direct : fpt_transposed;
#pragma omp parallel num_threads(plan->thread_count) default(none) shared(stage, transform)
    rows_to_coefficients(stage, transform);
}

} // extern "C"
