// The three-term recurrence of the Wigner-d functions in the degree, for
// fixed orders m1 and m2, as functions of x = cos(theta):
//
//   d^{j+1}(x) = (alpha_j x + beta_j) d^j(x) + gamma_j d^{j-1}(x).
//
// Below the first degree M = max(|m1|, |m2|) the recurrence does not hold the
// functions themselves: there the coefficients build the factor that every
// d^j of these orders shares, one linear factor (1 + x)/2 or (1 - x)/2 per
// degree (cos^2 and sin^2 of theta/2), or the constant 1/2 where m1 + m2 is
// odd, whose remaining factor sin(theta) the caller supplies.  gamma_-1
// carries the normalisation of d^M.  Rows therefore start at degree -1 and
// are read by the polynomial transform as one family each.
//
// Orders are 32-bit at the interface but the arithmetic runs in 64 bits, so
// that |m| and j + 1 exist for every int.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "kivr.h"

namespace kivf::detail {
namespace {

struct order_pair {
    int64_t m1;
    int64_t m2;
    int64_t top;    // max(|m1|, |m2|): the first degree of the functions
    int64_t bottom; // min(|m1|, |m2|)

    order_pair(int m1_, int m2_) : m1(m1_), m2(m2_) {
        const int64_t a1 = m1 < 0 ? -m1 : m1, a2 = m2 < 0 ? -m2 : m2;
        top = a1 > a2 ? a1 : a2;
        bottom = a1 > a2 ? a2 : a1;
    }
};

inline double sign_of(int64_t v) { return v >= 0 ? 1.0 : -1.0; }
inline double as_double(int64_t v) { return static_cast<double>(v); }

struct alpha_coefficient {
    static double at(const order_pair &o, int64_t j) {
        if (j < 0) return 0.0;
        if (j == 0) {
            if (o.m1 == 0 && o.m2 == 0) return 1.0;
            if (o.m1 == o.m2) return 0.5;
            return (o.m1 + o.m2) % 2 == 0 ? -0.5 : 0.0;
        }
        if (j < o.top - o.bottom) return j % 2 == 1 ? 0.5 : -0.5;
        if (j < o.top) return 0.5 * sign_of(o.m1) * sign_of(o.m2);
        const double up = as_double(j + 1), twice = as_double(2 * j + 1);
        return std::sqrt(up / as_double(j + 1 - o.m1) * twice / as_double(j + 1 + o.m1) * up /
                         as_double(j + 1 - o.m2) * twice / as_double(j + 1 + o.m2));
    }
    static constexpr const char *trace_name = "alpha_all";
};

struct beta_coefficient {
    static double at(const order_pair &o, int64_t j) {
        if (j < 0) return 0.0;
        if (j < o.top) return 0.5;
        if (o.m1 == 0 || o.m2 == 0) return 0.0;
        const double a1 = as_double(o.m1 < 0 ? -o.m1 : o.m1), a2 = as_double(o.m2 < 0 ? -o.m2 : o.m2);
        const double twice = as_double(2 * j + 1);
        return -sign_of(o.m1) * sign_of(o.m2) * std::sqrt(a1 * a2) / as_double(j) *
               std::sqrt(a1 / as_double(j + 1 - o.m1) * twice / as_double(j + 1 + o.m1) * a2 /
                         as_double(j + 1 - o.m2) * twice / as_double(j + 1 + o.m2));
    }
    static constexpr const char *trace_name = nullptr;
};

struct gamma_coefficient {
    static double at(const order_pair &o, int64_t j) {
        if (j > o.top) {
            return -std::sqrt(as_double(j - o.m1) / as_double(j + 1 - o.m1) * as_double(j + o.m1) /
                              as_double(j + 1 + o.m1) * as_double(j - o.m2) / as_double(j + 1 - o.m2) *
                              as_double(j + o.m2) / as_double(j + 1 + o.m2)) *
                   (as_double(j + 1) / as_double(j));
        }
        if (j == -1) {
            // The normalisation of d^M, sqrt((2M)! / ((M - mn)! (M + mn)!)),
            // since |m2 - m1| + |m1 + m2| = 2M and ||m2 - m1| - |m1 + m2|| = 2 mn.
            const int64_t difference = o.m2 - o.m1, sum = o.m1 + o.m2;
            const double sign = (o.m2 >= o.m1 && sum % 2 != 0) ? -1.0 : 1.0;
            return sign * kivf_lambda2(as_double(difference < 0 ? -difference : difference),
                                       as_double(sum < 0 ? -sum : sum));
        }
        return 0.0;
    }
    static constexpr const char *trace_name = nullptr;
};

// out[j+1] for j = -1 .. N; nothing for N < -1.
template <class Coefficient>
void fill_row(double *out, int64_t N, const order_pair &o) {
    for (int64_t j = -1; j <= N; ++j) out[j + 1] = Coefficient::at(o, j);
}

// 2N+1 rows, m1 = -N .. N, of N+2 values each.
template <class Coefficient>
void fill_matrix(double *out, int N, int m2) {
    if (N < 0) return;
    const int64_t row_length = static_cast<int64_t>(N) + 2;
    for (int64_t m1 = -static_cast<int64_t>(N); m1 <= N; ++m1)
        fill_row<Coefficient>(out + (m1 + N) * row_length, N, order_pair(static_cast<int>(m1), m2));
}

// (2N+1)^2 rows, m2 outer and m1 inner; the alpha cube also traces every
// value on standard output.
template <class Coefficient>
void fill_cube(double *out, int N) {
    if (N < 0) return;
    const int64_t row_length = static_cast<int64_t>(N) + 2, side = 2 * static_cast<int64_t>(N) + 1;
    for (int64_t m2 = -static_cast<int64_t>(N); m2 <= N; ++m2) {
        for (int64_t m1 = -static_cast<int64_t>(N); m1 <= N; ++m1) {
            double *row = out + ((m2 + N) * side + (m1 + N)) * row_length;
            const order_pair o(static_cast<int>(m1), static_cast<int>(m2));
            fill_row<Coefficient>(row, N, o);
            if (Coefficient::trace_name) {
                for (int64_t j = -1; j <= N; ++j)
                    std::printf("%s_%d^[%d,%d]=%f\n", Coefficient::trace_name, static_cast<int>(j),
                                static_cast<int>(m1), static_cast<int>(m2), row[j + 1]);
            }
        }
    }
}

// Clenshaw's backward sum for the k-th function of the recurrence started
// with 1 at degree 0 and 0 at degree -1; entry l of the rows belongs to
// degree l-1.  With a threshold it stops at the first value above it.
template <bool Thresholded>
int clenshaw(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
             const double *gamma, double threshold) {
    for (int i = 0; i < size; ++i) {
        if (k == 0) {
            y[i] = 1.0;
            continue;
        }
        if (k < 0) {
            // No degree below 0 holds a function other than d^-1 = 0; reading
            // the rows there would take entries the caller need not have.
            y[i] = 0.0;
            continue;
        }
        const double xi = x[i];
        double b = 1.0, c = 0.0;
        for (int l = k; l >= 2; --l) {
            const double next = (alpha[l] * xi + beta[l]) * b + c;
            c = gamma[l] * b;
            b = next;
        }
        y[i] = (alpha[1] * xi + beta[1]) * b + c;
        if (Thresholded && std::fabs(y[i]) > threshold) return 1;
    }
    return 0;
}

} // namespace
} // namespace kivf::detail

using namespace kivf::detail;

extern "C" {

double SO3_alpha(int m1, int m2, int j) { return alpha_coefficient::at(order_pair(m1, m2), j); }
double SO3_beta(int m1, int m2, int j) { return beta_coefficient::at(order_pair(m1, m2), j); }
double SO3_gamma(int m1, int m2, int j) { return gamma_coefficient::at(order_pair(m1, m2), j); }

void SO3_alpha_row(double *out, int N, int m1, int m2) { fill_row<alpha_coefficient>(out, N, order_pair(m1, m2)); }
void SO3_beta_row(double *out, int N, int m1, int m2) { fill_row<beta_coefficient>(out, N, order_pair(m1, m2)); }
void SO3_gamma_row(double *out, int N, int m1, int m2) { fill_row<gamma_coefficient>(out, N, order_pair(m1, m2)); }

void SO3_alpha_matrix(double *out, int N, int m2) { fill_matrix<alpha_coefficient>(out, N, m2); }
void SO3_beta_matrix(double *out, int N, int m2) { fill_matrix<beta_coefficient>(out, N, m2); }
void SO3_gamma_matrix(double *out, int N, int m2) { fill_matrix<gamma_coefficient>(out, N, m2); }

void SO3_alpha_all(double *out, int N) { fill_cube<alpha_coefficient>(out, N); }
void SO3_beta_all(double *out, int N) { fill_cube<beta_coefficient>(out, N); }
void SO3_gamma_all(double *out, int N) { fill_cube<gamma_coefficient>(out, N); }

void eval_wigner(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
                 const double *gamma) {
    clenshaw<false>(x, y, size, k, alpha, beta, gamma, 0.0);
}

int eval_wigner_thresh(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
                       const double *gamma, double threshold) {
    return clenshaw<true>(x, y, size, k, alpha, beta, gamma, threshold);
}

double wigner_start(int m1, int m2, double theta) {
    const order_pair o(m1, m2);
    if (o.top == 0) return std::sqrt(0.5);
    const int64_t J = o.top;
    // sqrt((2J+1)/2) sqrt(binomial(2J, J - mn)), one factor per step so that
    // no factorial overflows.
    double base = std::sqrt(as_double(2 * J + 1) / 2.0);
    for (int64_t i = 0; i < J - o.bottom; ++i) base *= std::sqrt(as_double(2 * J - i) / as_double(i + 1));
    const double c = std::cos(theta / 2.0), s = std::sin(theta / 2.0);
    auto power = [](double v, int64_t e) { return std::pow(v, as_double(e)); };
    auto parity = [](int64_t e) { return e % 2 == 0 ? 1.0 : -1.0; };
    const int64_t a1 = o.m1 < 0 ? -o.m1 : o.m1, a2 = o.m2 < 0 ? -o.m2 : o.m2;
    if (a1 > a2) {
        if (o.m1 > 0) return parity(J - o.m2) * base * power(s, J - o.m2) * power(c, J + o.m2);
        return base * power(s, J + o.m2) * power(c, J - o.m2);
    }
    if (a1 < a2) {
        if (o.m2 > 0) return base * power(s, J - o.m1) * power(c, J + o.m1);
        return parity(J + o.m1) * base * power(s, J + o.m1) * power(c, J - o.m1);
    }
    if (o.m1 == o.m2) return base * power(c, 2 * J);
    return base * power(s, 2 * J);
}

} // extern "C"
