/*
 * Evaluates a family's three-term recurrence in long double at the K Chebyshev nodes once, in the
 * constructor, and stores the K-by-K table V[j][k] = gamma_0 P_k(x_j), along with a table of 4K
 * cosines. Forward multiplies coefficients by V, then optionally applies the weighted cosine sum
 * to give Chebyshev coefficients. Transposed applies the transposed cosine sum first, then V
 * transposed. Each call costs O(K^2) and only reads the tables.
 */
#include "polynomial_oracle.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kivf_test {

namespace {
using complex_d = std::complex<double>;
using complex_l = std::complex<long double>;
constexpr long double pi_l = 3.141592653589793238462643383279502884L;
} // namespace

oracle::oracle(const family_coefficients &f, int k_end, node_kind nodes)
    : K_(k_end + 1), V_(static_cast<size_t>(K_) * K_), cosines_(4 * K_), max_value_(0) {
    // cos(k (j+1/2) pi/K) = cos(k (2j+1) pi/(2K)): a table of 4K angles.
    for (int i = 0; i < 4 * K_; ++i) cosines_[i] = std::cos(i * (pi_l / (2 * K_)));
    for (int j = 0; j < K_; ++j) {
        long double x = std::cos((j + 0.5L) * (pi_l / K_));
        // Rounded nodes repeat the computation in double, with a double value of pi.
        if (nodes == node_kind::rounded) x = std::cos((j + 0.5) * (3.14159265358979323846 / K_));
        // Starting from P_-1 = 0 and P_0 = 1, the step at k = 1 reduces to alpha_1 x + beta_1,
        // because gamma_1 multiplies zero.
        long double previous = 0, current = 1;
        for (int k = 0; k < K_; ++k) {
            if (k > 0) {
                const long double next = (f.alpha[k] * x + f.beta[k]) * current + f.gamma[k] * previous;
                previous = current;
                current = next;
            }
            V_[static_cast<size_t>(j) * K_ + k] = f.gamma[0] * current;
            max_value_ = std::max(max_value_, std::abs(V_[static_cast<size_t>(j) * K_ + k]));
        }
    }
}

std::vector<complex_l> oracle::forward(const std::vector<complex_d> &t, bool values) const {
    std::vector<complex_l> f(K_);
    for (int j = 0; j < K_; ++j)
        for (int k = 0; k < K_; ++k) f[j] += V_[static_cast<size_t>(j) * K_ + k] * complex_l(t[k]);
    // With values set, the node values are returned unchanged.
    return values ? f : cosine_sum(f);
}

std::vector<complex_l> oracle::transposed(const std::vector<complex_d> &y, bool values) const {
    std::vector<complex_l> z(K_);
    for (int j = 0; j < K_; ++j) z[j] = y[j];
    // When y holds Chebyshev coefficients, the transposed cosine sum first carries them back to
    // node values.
    if (!values) z = cosine_sum_transposed(z);
    std::vector<complex_l> a(K_);
    for (int k = 0; k < K_; ++k)
        for (int j = 0; j < K_; ++j) a[k] += V_[static_cast<size_t>(j) * K_ + k] * z[j];
    return a;
}

long double oracle::cosine(int k, int j) const {
    // Because cos(i pi/(2K)) has period 4K in i, the index is reduced modulo 4K. For example, with
    // K = 4, k = 3 and j = 2, 3*5 = 15 gives cos(15 pi/8). The product is taken in 64 bits so it
    // cannot overflow int.
    return cosines_[(static_cast<int64_t>(k) * (2 * j + 1)) % (4 * K_)];
}

// The weight is 1/K at k = 0 and 2/K otherwise, which halves the first Chebyshev coefficient.
long double oracle::weight(int k) const { return (k == 0 ? 1.0L : 2.0L) / K_; }

std::vector<complex_l> oracle::cosine_sum(const std::vector<complex_l> &f) const {
    std::vector<complex_l> c(K_);
    for (int k = 0; k < K_; ++k) {
        for (int j = 0; j < K_; ++j) c[k] += f[j] * cosine(k, j);
        c[k] *= weight(k);
    }
    return c;
}

std::vector<complex_l> oracle::cosine_sum_transposed(const std::vector<complex_l> &c) const {
    std::vector<complex_l> f(K_);
    for (int j = 0; j < K_; ++j)
        for (int k = 0; k < K_; ++k) f[j] += c[k] * (weight(k) * cosine(k, j));
    return f;
}

} // namespace kivf_test
