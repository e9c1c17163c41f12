// The per-order polynomial transforms of the spherical transform as sums at
// Chebyshev nodes, the two orders n = m and n = -m in one pass.
//
// Order m's recurrence rows, read as a family of the polynomial transform,
// give P_k, k = 0..N_max, and f(x) = g0 sum_{k=m..N} a_k P_k(x) with
// g0 = gamma[0].  Below degree m the recurrence only builds the order's
// factor, P_m(x) = (1-x^2)^floor(m/2); from m on it has no beta term
// (P_m+1 = alpha[m+1] x P_m, P_k = alpha[k] x P_k-1 + gamma[k] P_k-2), so
// P_k(-x) = (-1)^(k-m) P_k(x).  Node L-1-j of length L is -x_j: sums over the
// first L/2 nodes, split by the parity of k - m, give f at all L of them.
// Both orders share the recurrence, so each step of it feeds four real sums.
//
// Forward: f at the L = 2^r > N nodes and one DCT-II give the Chebyshev
// coefficients exactly (y = S2 C2 f / L, S2 halving element 0).  Transposed:
// v = C3 y / L and a_k = g0 sum_j v_j P_k(x_j), the same map read backwards
// (C2^T = C3 S1, and S1 S2 = 1).
//
// These are the direct polynomial transform's sums with the order's factor
// taken in closed form and the degrees below m skipped: (N-m+1) L/2 steps of
// a short recurrence per pair of orders, vectorised over the nodes, and no
// precomputed matrix.  Started from the order's factor, the values never
// exceed the functions' own size, so no step needs stabilising and the
// result carries only the recurrence's rounding.
#include <cmath>
#include <initializer_list>

#include "spherical/kivh.hpp"
#include "util/fft_planning.hpp"

namespace kivf::detail {
namespace {

// One order's row of the coefficient array, degree or Chebyshev index k at [k].
struct order_rows {
    kivf_complex *plus;  // order m
    kivf_complex *minus; // order -m
};

// g0 P_m(x) at `count` nodes: the order's factor in closed form, sin^2 as
// (1-x)(1+x), which keeps its relative accuracy near the poles.
void order_factor(const double *x, int count, int m, double g0, double *p) {
    const double exponent = m / 2;
    for (int j = 0; j < count; ++j) p[j] = g0 * std::pow((1.0 - x[j]) * (1.0 + x[j]), exponent);
}

// f at nodes j0..j0+B-1 and their mirror images, both orders: the node
// block's recurrence values and the eight sums (two orders, real and
// imaginary parts, even and odd k - m) stay in registers over all degrees.
// p_odd starts as 0 for P_m-1, which the first step multiplies by
// gamma[m+1] = 0.
template <int B>
void forward_block(const double *alpha, const double *gamma, double g0, int N, int m, const order_rows &rows,
                   const double *x_all, int j0, int L, kivf_complex *values_plus, kivf_complex *values_minus) {
    const kivf_complex *a = rows.plus, *b = rows.minus;
    double x[B], p_even[B], p_odd[B], even[4][B], odd[4][B];
    for (int i = 0; i < B; ++i) x[i] = x_all[j0 + i];
    order_factor(x, B, m, g0, p_even);
    {
        const double c[4] = {a[m][0], a[m][1], b[m][0], b[m][1]};
        for (int i = 0; i < B; ++i) {
            p_odd[i] = 0.0;
            for (int s = 0; s < 4; ++s) even[s][i] = c[s] * p_even[i], odd[s][i] = 0.0;
        }
    }
    int k = m + 1;
    for (; k + 1 <= N; k += 2) {
        const double ak = alpha[k], gk = gamma[k], ak1 = alpha[k + 1], gk1 = gamma[k + 1];
        const double c[4] = {a[k][0], a[k][1], b[k][0], b[k][1]};
        const double d[4] = {a[k + 1][0], a[k + 1][1], b[k + 1][0], b[k + 1][1]};
#pragma omp simd
        for (int i = 0; i < B; ++i) {
            p_odd[i] = ak * x[i] * p_even[i] + gk * p_odd[i];
            for (int s = 0; s < 4; ++s) odd[s][i] += c[s] * p_odd[i];
            p_even[i] = ak1 * x[i] * p_odd[i] + gk1 * p_even[i];
            for (int s = 0; s < 4; ++s) even[s][i] += d[s] * p_even[i];
        }
    }
    if (k == N) {
        const double ak = alpha[k], gk = gamma[k];
        const double c[4] = {a[k][0], a[k][1], b[k][0], b[k][1]};
#pragma omp simd
        for (int i = 0; i < B; ++i) {
            p_odd[i] = ak * x[i] * p_even[i] + gk * p_odd[i];
            for (int s = 0; s < 4; ++s) odd[s][i] += c[s] * p_odd[i];
        }
    }
    for (int i = 0; i < B; ++i) {
        const int j = j0 + i, mirror = L - 1 - j;
        for (int part = 0; part < 2; ++part) {
            values_plus[j][part] = even[part][i] + odd[part][i];
            values_plus[mirror][part] = even[part][i] - odd[part][i];
            values_minus[j][part] = even[2 + part][i] + odd[2 + part][i];
            values_minus[mirror][part] = even[2 + part][i] - odd[2 + part][i];
        }
    }
}

// Blocks of 16 nodes where there are that many (L >= 32), else of 4 (L is
// at least 8 on the fast path, N >= 5).
void forward_values(const legendre_rows &family, int N, int m, const order_rows &rows, const double *x, int L,
                    kivf_complex *values_plus, kivf_complex *values_minus) {
    const double *alpha = family.alpha, *gamma = family.gamma, g0 = family.gamma[0];
    const int half = L / 2;
    if (half >= 16) {
        for (int j0 = 0; j0 < half; j0 += 16)
            forward_block<16>(alpha, gamma, g0, N, m, rows, x, j0, L, values_plus, values_minus);
        return;
    }
    for (int j0 = 0; j0 < half; j0 += 4)
        forward_block<4>(alpha, gamma, g0, N, m, rows, x, j0, L, values_plus, values_minus);
}

// The transposed sums run over vectors of `lanes` nodes, each stored with
// everything the sums read of it in one block: its nodes, the two
// recurrence values and the eight weights (four for even k - m, four for
// odd: order m real and imaginary part, order -m likewise).  One pointer
// then reaches every operand; eight separate arrays would take more address
// registers than the processor has.
constexpr int lanes = 8;

struct node_vector {
    double x[lanes];
    double p_even[lanes]; // P_k for even k - m
    double p_odd[lanes];
    double even[4][lanes];
    double odd[4][lanes];
};

// Adds the lane totals of four sums to one degree of both orders.
inline void add_lanes(double *plus, double *minus, const double *s0, const double *s1, const double *s2,
                      const double *s3) {
    double total[4] = {};
    for (int i = 0; i < lanes; ++i) total[0] += s0[i], total[1] += s1[i], total[2] += s2[i], total[3] += s3[i];
    plus[0] += total[0], plus[1] += total[1], minus[0] += total[2], minus[1] += total[3];
}

// Vectors of a chunk: their data stay in the first-level cache over all
// degrees.
constexpr int chunk_vectors = 32;

// a_k = g0 sum_j v_j P_k(x_j) for both orders, from the weights at the first
// half of the nodes: v_j + v_L-1-j for even k - m, v_j - v_L-1-j for odd
// (P_k(-x) = (-1)^(k-m) P_k(x)).  Nodes beyond L/2 that fill the last vector
// carry zero weights.  Chunk by chunk, degree by degree, two degrees a pass
// (odd, then even k - m): eight independent sums per lane keep the
// multiply-add units busy.  The chunks' sums are added in chunk order.
void transposed_sums(const legendre_rows &family, int N, int m, const double *x, int L,
                     const kivf_complex *values_plus, const kivf_complex *values_minus, const order_rows &rows,
                     double *scratch) {
    const double *alpha = family.alpha, *gamma = family.gamma;
    const int half = L / 2, vector_count = (half + lanes - 1) / lanes;
    node_vector *nodes = reinterpret_cast<node_vector *>(scratch);
    for (int v = 0; v < vector_count; ++v) {
        node_vector &n = nodes[v];
        for (int i = 0; i < lanes; ++i) {
            const int j = v * lanes + i, mirror = L - 1 - j;
            const bool real = j < half;
            n.x[i] = real ? x[j] : 0.0;
            n.p_odd[i] = 0.0; // P_m-1, times gamma[m+1] = 0
            for (int part = 0; part < 2; ++part) {
                n.even[part][i] = real ? values_plus[j][part] + values_plus[mirror][part] : 0.0;
                n.odd[part][i] = real ? values_plus[j][part] - values_plus[mirror][part] : 0.0;
                n.even[2 + part][i] = real ? values_minus[j][part] + values_minus[mirror][part] : 0.0;
                n.odd[2 + part][i] = real ? values_minus[j][part] - values_minus[mirror][part] : 0.0;
            }
        }
        order_factor(n.x, lanes, m, gamma[0], n.p_even);
    }
    kivf_complex *a = rows.plus, *b = rows.minus;
    for (int k = m; k <= N; ++k) a[k][0] = a[k][1] = b[k][0] = b[k][1] = 0.0;
    for (int first = 0; first < vector_count; first += chunk_vectors) {
        const int last = first + chunk_vectors < vector_count ? first + chunk_vectors : vector_count;
        {
            double s0[lanes] = {}, s1[lanes] = {}, s2[lanes] = {}, s3[lanes] = {};
            for (int v = first; v < last; ++v) {
                const node_vector &n = nodes[v];
#pragma omp simd
                for (int i = 0; i < lanes; ++i) {
                    s0[i] += n.p_even[i] * n.even[0][i];
                    s1[i] += n.p_even[i] * n.even[1][i];
                    s2[i] += n.p_even[i] * n.even[2][i];
                    s3[i] += n.p_even[i] * n.even[3][i];
                }
            }
            add_lanes(a[m], b[m], s0, s1, s2, s3);
        }
        for (int k = m + 1; k <= N; k += 2) {
            const bool pair = k + 1 <= N;
            const double ak = alpha[k], gk = gamma[k], ak1 = pair ? alpha[k + 1] : 0.0,
                         gk1 = pair ? gamma[k + 1] : 0.0;
            double s0[lanes] = {}, s1[lanes] = {}, s2[lanes] = {}, s3[lanes] = {};
            double t0[lanes] = {}, t1[lanes] = {}, t2[lanes] = {}, t3[lanes] = {};
            for (int v = first; v < last; ++v) {
                node_vector &n = nodes[v];
#pragma omp simd
                for (int i = 0; i < lanes; ++i) {
                    const double q = ak * n.x[i] * n.p_even[i] + gk * n.p_odd[i];
                    const double r = ak1 * n.x[i] * q + gk1 * n.p_even[i];
                    n.p_odd[i] = q;
                    n.p_even[i] = r;
                    s0[i] += q * n.odd[0][i];
                    s1[i] += q * n.odd[1][i];
                    s2[i] += q * n.odd[2][i];
                    s3[i] += q * n.odd[3][i];
                    t0[i] += r * n.even[0][i];
                    t1[i] += r * n.even[1][i];
                    t2[i] += r * n.even[2][i];
                    t3[i] += r * n.even[3][i];
                }
            }
            add_lanes(a[k], b[k], s0, s1, s2, s3);
            if (pair) add_lanes(a[k + 1], b[k + 1], t0, t1, t2, t3);
        }
    }
}

} // namespace

void order_pair_by_sums(fpt_context *set, const legendre_rows &family, double *scratch, int N, int m,
                        kivf_complex *coefficients, bool transposed) {
    int L = 0, log2_L = 0;
    kivf_next_power_of_2_exp_int(N + 1, &L, &log2_L);
    // Order 0 has no partner: a copy of its row in the spare row stands in
    // for one, so that both outputs have their own row.
    kivf_complex *spare = reinterpret_cast<kivf_complex *>(scratch + 11 * (int64_t{set->max_length} + 8));
    const order_rows rows{coefficients + coefficient_index(N, 0, m),
                          m > 0 ? coefficients + coefficient_index(N, 0, -m) : spare};
    if (m == 0)
        for (int k = 0; k <= N; ++k) spare[k][0] = rows.plus[k][0], spare[k][1] = rows.plus[k][1];
    const double *x = set->cheb_nodes[log2_L - 2];
    kivf_complex *values_plus = set->result, *values_minus = set->work;
    const double norm = 1.0 / L;
    if (!transposed) {
        forward_values(family, N, m, rows, x, L, values_plus, values_minus);
        for (kivf_complex *values : {values_plus, values_minus}) {
            fftw_execute_r2r(set->to_coeffs_plans[log2_L - 2], values[0], values[0]);
            values[0][0] *= 0.5, values[0][1] *= 0.5;
        }
        // The coefficients overwrite the degrees' columns only now, after
        // every degree has been read.
        for (int k = 0; k <= N; ++k)
            for (int part = 0; part < 2; ++part) {
                rows.plus[k][part] = norm * values_plus[k][part];
                rows.minus[k][part] = norm * values_minus[k][part];
            }
        return;
    }
    for (int k = 0; k < L; ++k)
        for (int part = 0; part < 2; ++part) {
            values_plus[k][part] = k <= N ? norm * rows.plus[k][part] : 0.0;
            values_minus[k][part] = k <= N ? norm * rows.minus[k][part] : 0.0;
        }
    for (kivf_complex *values : {values_plus, values_minus})
        fftw_execute_r2r(set->to_values_plans[log2_L - 2], values[0], values[0]);
    transposed_sums(family, N, m, x, L, values_plus, values_minus, rows, scratch);
}

} // namespace kivf::detail
