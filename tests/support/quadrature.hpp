// Gauss-Legendre quadrature in long double, an oracle for integrals.
#pragma once

#include <vector>

namespace kivf_test {

// The count-point rule on [-1, 1]: nodes in descending order and weights,
// by Newton's method on the Legendre polynomial.
struct gauss_legendre_rule {
    std::vector<long double> nodes;
    std::vector<long double> weights;
};

gauss_legendre_rule gauss_legendre(int count);

} // namespace kivf_test
