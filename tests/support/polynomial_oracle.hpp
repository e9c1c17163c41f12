// A long-double oracle for the polynomial transform that shares no code with
// it: the three-term recurrence at Chebyshev nodes and an O(K^2) cosine sum
// for the Chebyshev coefficients.  Serves the polynomial transform's own tests
// and those of the families other modules hand to it.
//
// T a: V[j][k] = gamma_0 P_k(x_j) at the K = k_end+1 nodes of length K, by
// the forward recurrence in long double; the coefficient map is C V with the
// cosine sum C (c_k = (2/K) sum_j f_j cos(k (j+1/2) pi/K), halved at k = 0),
// exact for degree k_end < K.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "polynomial_families.hpp"

namespace kivf_test {

enum class node_kind {
    exact,   // cos((j+1/2) pi/K) in long double: what the DCTs of the fast forms evaluate at
    rounded, // the same rounded to double: the nodes of the direct value mode
};

// Keeps a reference to the family, which must outlive it.
class oracle {
    using complex_d = std::complex<double>;
    using complex_l = std::complex<long double>;
    static constexpr long double pi_l = 3.141592653589793238462643383279502884L;

public:
    oracle(const polynomial_family &f, int k_end, node_kind nodes)
        : f_(f), K_(k_end + 1), x_(K_), cosines_(4 * K_), max_value_(0) {
        for (int j = 0; j < K_; ++j)
            x_[j] = nodes == node_kind::exact ? std::cos((j + 0.5L) * (pi_l / K_))
                                              : std::cos((j + 0.5) * (3.14159265358979323846 / K_));
        // cos(k (j+1/2) pi/K) = cos(k (2j+1) pi/(2K)): a table of 4K angles.
        for (int i = 0; i < 4 * K_; ++i) cosines_[i] = std::cos(i * (pi_l / (2 * K_)));
    }

    // T a for the coefficients t_0 .. t_k_end.
    std::vector<complex_l> forward(const std::vector<complex_d> &t, bool values) const {
        std::vector<complex_l> f(K_);
        for (int j = 0; j < K_; ++j) each_value(j, [&](int k, long double v) { f[j] += v * complex_l(t[k]); });
        return values ? f : cosine_sum(f);
    }

    // T^T y, every degree 0 .. k_end.
    std::vector<complex_l> transposed(const std::vector<complex_d> &y, bool values) const {
        std::vector<complex_l> z(K_);
        for (int j = 0; j < K_; ++j) z[j] = y[j];
        if (!values) z = cosine_sum_transposed(z);
        std::vector<complex_l> a(K_);
        for (int j = 0; j < K_; ++j) each_value(j, [&](int k, long double v) { a[k] += v * z[j]; });
        return a;
    }

    // max |gamma_0 P_k(x_j)|: with ||a||_1 it bounds every output value.
    long double max_value() const {
        if (max_value_ == 0)
            for (int j = 0; j < K_; ++j)
                each_value(j, [&](int, long double v) { max_value_ = std::max(max_value_, std::abs(v)); });
        return max_value_;
    }

private:
    // use(k, gamma_0 P_k(x_j)) for k = 0 .. k_end, by the forward recurrence
    // (long double has the exponent range to carry it without overflow).
    template <class Use>
    void each_value(int j, Use use) const {
        long double previous = 0, current = 1;
        for (int k = 0; k < K_; ++k) {
            if (k > 0) {
                const long double next = (f_.alpha[k] * x_[j] + f_.beta[k]) * current + f_.gamma[k] * previous;
                previous = current;
                current = next;
            }
            use(k, f_.gamma[0] * current);
        }
    }

    long double cosine(int k, int j) const { return cosines_[(static_cast<int64_t>(k) * (2 * j + 1)) % (4 * K_)]; }
    long double weight(int k) const { return (k == 0 ? 1.0L : 2.0L) / K_; }

    std::vector<complex_l> cosine_sum(const std::vector<complex_l> &f) const {
        std::vector<complex_l> c(K_);
        for (int k = 0; k < K_; ++k) {
            for (int j = 0; j < K_; ++j) c[k] += f[j] * cosine(k, j);
            c[k] *= weight(k);
        }
        return c;
    }

    std::vector<complex_l> cosine_sum_transposed(const std::vector<complex_l> &c) const {
        std::vector<complex_l> f(K_);
        for (int j = 0; j < K_; ++j)
            for (int k = 0; k < K_; ++k) f[j] += c[k] * (weight(k) * cosine(k, j));
        return f;
    }

    const polynomial_family &f_;
    int K_;
    std::vector<long double> x_, cosines_;
    mutable long double max_value_;
};

} // namespace kivf_test
