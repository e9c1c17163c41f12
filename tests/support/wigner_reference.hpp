// Wigner-d functions in long double, in the textbook convention
//
//   d^l_{m',m}(beta) = sum_s (-1)^(m'-m+s) sqrt((l+m')! (l-m')! (l+m)! (l-m)!)
//                      / ((l+m-s)! s! (m'-m+s)! (l-m'-s)!)
//                      cos(beta/2)^(2l+m-m'-2s) sin(beta/2)^(m'-m+2s),
//
// for the tests of the rotation-group module: the explicit sum itself, and
// the degree recurrence started from its single-term value at the lowest
// degree (stable for every degree, unlike the sum, whose terms grow like
// binomial coefficients).
#pragma once

#include <vector>

namespace kivf_test {

long double wigner_d_sum(int l, int mp, int m, long double beta);

// d^l_{m',m}(beta) for l = 0 .. L (zero below max(|m'|, |m|)).
std::vector<long double> wigner_d_degrees(int L, int mp, int m, long double beta);

} // namespace kivf_test
