// A long-double oracle for the polynomial transform that shares no code with
// it: the three-term recurrence at Chebyshev nodes and an O(K^2) cosine sum
// for the Chebyshev coefficients.  Serves the polynomial transform's own tests
// and those of the families other modules hand to it.
#pragma once

#include <complex>
#include <vector>

namespace kivf_test {

// A family: N+2 coefficients each (index i of the family is recurrence index
// i-1 of the recurrence rows).
struct family_coefficients {
    std::vector<double> alpha, beta, gamma;
};

enum class node_kind {
    exact,   // cos((j+1/2) pi/K) in long double: what the DCTs of the fast forms evaluate at
    rounded, // the same rounded to double: the nodes of the direct value mode
};

// V[j][k] = gamma_0 P_k(x_j) at the K = k_end+1 nodes of length K, by the
// forward recurrence in long double; the coefficient map is C V with the
// cosine sum C (c_k = (2/K) sum_j f_j cos(k (j+1/2) pi/K), halved at k = 0),
// exact for degree k_end < K.
class oracle {
public:
    oracle(const family_coefficients &f, int k_end, node_kind nodes);

    // T a for the coefficients t_0 .. t_k_end.
    std::vector<std::complex<long double>> forward(const std::vector<std::complex<double>> &t, bool values) const;

    // T^T y, every degree 0 .. k_end.
    std::vector<std::complex<long double>> transposed(const std::vector<std::complex<double>> &y,
                                                      bool values) const;

    // max |gamma_0 P_k(x_j)|: with ||a||_1 it bounds every output value.
    long double max_value() const { return max_value_; }

private:
    long double cosine(int k, int j) const;
    long double weight(int k) const;
    std::vector<std::complex<long double>> cosine_sum(const std::vector<std::complex<long double>> &f) const;
    std::vector<std::complex<long double>> cosine_sum_transposed(const std::vector<std::complex<long double>> &c) const;

    int K_;
    std::vector<long double> V_, cosines_;
    long double max_value_;
};

} // namespace kivf_test
