// Three-term recurrence families (and random inputs) for the
// polynomial-transform tests and benchmark: N+2 coefficients each, index i of the family being recurrence
// index i-1 of the associated Legendre rows.  Test data, written from the
// recurrences' definitions, independent of the library.
#pragma once

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "reference_window.hpp"

namespace kivf_test {

struct polynomial_family {
    std::vector<double> alpha, beta, gamma;
    explicit polynomial_family(int N) : alpha(N + 2), beta(N + 2), gamma(N + 2) {}
};

// P_k = ((2k-1) x P_k-1 - (k-1) P_k-2) / k.
inline polynomial_family legendre(int N) {
    polynomial_family f(N);
    f.gamma[0] = 1.0;
    for (int k = 1; k <= N + 1; ++k) {
        f.alpha[k] = (2.0 * k - 1.0) / k;
        f.gamma[k] = -(k - 1.0) / k;
    }
    return f;
}

// The normalised associated Legendre row of order n: below degree n it only
// builds the factor (1 - x^2)^(n/2) (even n) or (1 - x^2)^((n-1)/2) (odd n);
// the scale is sqrt(Gamma(n + 1/2) / Gamma(n + 1) / sqrt(pi)).
inline polynomial_family associated_legendre(int N, int n) {
    constexpr long double pi = pi_l;
    polynomial_family f(N);
    f.gamma[0] = static_cast<double>(std::sqrt(std::exp(std::lgamma(n + 0.5L) - std::lgamma(n + 1.0L)) / std::sqrt(pi)));
    for (int k = 0; k <= N; ++k) {
        const int i = k + 1;
        if (k == 0) {
            f.alpha[i] = n == 0 ? 1.0 : (n % 2 ? 0.0 : -1.0);
            f.beta[i] = n > 0 ? 1.0 : 0.0;
        } else if (k < n) {
            f.alpha[i] = k % 2 ? 1.0 : -1.0;
            f.beta[i] = 1.0;
        } else {
            f.alpha[i] = std::sqrt(((2.0 * k + 1) / (k - n + 1)) * ((2.0 * k + 1) / (k + n + 1)));
            if (k > n) f.gamma[i] = -std::sqrt(((k - n) / (k - n + 1.0)) * (k + n) / (k + n + 1.0));
        }
    }
    return f;
}

// A recurrence of Chebyshev type whose coefficients wander at random:
// P_k = 2 r_k (x + b_k) P_k-1 - s_k P_k-2 with r_k (1 + |b_k|) <= sqrt(s_k),
// so that no product of steps grows fast on [-1, 1].
inline polynomial_family random_recurrence(int N, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> s_range(0.97, 1.0), b_range(-0.01, 0.01), shrink(0.97, 1.0),
        scale(0.5, 2.0);
    polynomial_family f(N);
    f.gamma[0] = scale(random);
    for (int k = 1; k <= N + 1; ++k) {
        const double s = s_range(random), b = b_range(random);
        const double r = std::sqrt(s) / (1 + std::abs(b)) * shrink(random);
        f.alpha[k] = (k == 1 ? 1 : 2) * r;
        f.beta[k] = f.alpha[k] * b;
        f.gamma[k] = k == 1 ? 0.0 : -s;
    }
    return f;
}

// Complex values with both parts uniform in [-1, 1].
inline std::vector<std::complex<double>> random_complex_vector(int count, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<std::complex<double>> v(count);
    for (auto &e : v) e = {value(random), value(random)};
    return v;
}

} // namespace kivf_test
