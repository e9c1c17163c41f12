// Three-term recurrence coefficients of the associated Legendre functions,
// one row per order in the layout a polynomial-transform family reads.
//
// Row n holds the recurrence indices k = -1..N at positions 0..N+1.  From
// k = n on they are the coefficients of L_k^n / sin^n theta, normalised so
// that L_k^n = sqrt((k-n)!/(k+n)!) P_k^n; below n they multiply up the order's
// factor (1-x^2)^floor(n/2) one linear factor at a time, alternating 1-x and
// 1+x, so that the polynomial transform sees one family per order starting at
// p_0 = 1.  Every value depends only on (n, k), so the all-orders tables are
// the rows one after another and agree with them bit for bit.
#include <cmath>
#include <cstdint>

#include "kivh.h"
#include "spherical/kivh.hpp"

namespace {

// gamma_{-1}: sqrt(Gamma(n+1/2) / (Gamma(n+1) sqrt(pi))), 1 for n = 0.
double legendre_start(int n) { return std::sqrt(kivf_lambda(static_cast<double>(n), 0.5) * 0.5641895835477563); }

double alpha_at(int k, int n) {
    if (k == -1) return 0.0;
    if (k == 0 && n != 0) return n % 2 == 1 ? 0.0 : -1.0;
    if (k < n) return k % 2 == 1 ? 1.0 : -1.0;
    // Both quotients first, then their product: each stays near 2 for k >> n.
    const double a = static_cast<double>(2 * k + 1) / static_cast<double>(k - n + 1);
    const double b = static_cast<double>(2 * k + 1) / static_cast<double>(k + n + 1);
    return std::sqrt(a * b);
}

double beta_at(int k, int n) { return k >= 0 && k < n ? 1.0 : 0.0; }

double gamma_at(int k, int n) {
    if (k == -1) return legendre_start(n);
    if (k <= n) return 0.0;
    const double ratio = static_cast<double>(k - n) / static_cast<double>(k - n + 1);
    return -std::sqrt(ratio * static_cast<double>(k + n) / static_cast<double>(k + n + 1));
}

template <double (*value)(int, int)>
void write_row(double *row, int N, int n) {
    for (int k = -1; k <= N; ++k) row[k + 1] = value(k, n);
}

// Rows of equal length, each written by one thread: the same values on any
// team.
template <double (*value)(int, int)>
void write_all(double *table, int N) {
    const int64_t size = (static_cast<int64_t>(N) + 1) * (N + 2);
#pragma omp parallel for default(none) shared(table, N) schedule(static) if (kivf::detail::worth_a_team(size))
    for (int n = 0; n <= N; ++n) write_row<value>(table + static_cast<int64_t>(n) * (N + 2), N, n);
}

// The backward recurrence of R_k: (a, b) carries (R-multiplier of the current
// step, of the one after), so one pass needs no stored values.
inline double backward_value(double x, int k, const double *alpha, const double *beta, const double *gamma) {
    if (k == 0) return 1.0;
    double a = 1.0, b = 0.0;
    for (int i = k; i >= 2; --i) {
        const double next = (alpha[i] * x + beta[i]) * a + b;
        b = gamma[i] * a;
        a = next;
    }
    return (alpha[1] * x + beta[1]) * a + b;
}

} // namespace

extern "C" {

void alpha_al_row(double *alpha, int N, int n) { write_row<alpha_at>(alpha, N, n); }
void beta_al_row(double *beta, int N, int n) { write_row<beta_at>(beta, N, n); }
void gamma_al_row(double *gamma, int N, int n) { write_row<gamma_at>(gamma, N, n); }

void alpha_al_all(double *alpha, int N) { write_all<alpha_at>(alpha, N); }
void beta_al_all(double *beta, int N) { write_all<beta_at>(beta, N); }
void gamma_al_all(double *gamma, int N) { write_all<gamma_at>(gamma, N); }

void eval_al(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
             const double *gamma) {
    for (int j = 0; j < size; ++j) y[j] = backward_value(x[j], k, alpha, beta, gamma);
}

int eval_al_thresh(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
                   const double *gamma, double threshold) {
    for (int j = 0; j < size; ++j) {
        y[j] = backward_value(x[j], k, alpha, beta, gamma);
        if (std::fabs(y[j]) > threshold) return 1;
    }
    return 0;
}

} // extern "C"
