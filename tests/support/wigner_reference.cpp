/*
 * wigner_d_sum evaluates the explicit sum term by term; wigner_d_degrees evaluates it once, at the
 * lowest degree top = max(|m'|, |m|), and climbs from there by a three-term recurrence in the
 * degree.
 */
#include "wigner_reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kivf_test {

namespace {

long double factorial(int n) {
    long double r = 1;
    for (int i = 2; i <= n; ++i) r *= i;
    return r;
}

} // namespace

long double wigner_d_sum(int l, int mp, int m, long double beta) {
    if (std::abs(mp) > l || std::abs(m) > l) return 0;
    const long double c = std::cos(beta / 2), s = std::sin(beta / 2);
    const long double scale = std::sqrt(factorial(l + mp) * factorial(l - mp) * factorial(l + m) * factorial(l - m));
    long double sum = 0;
    // These bounds keep every factorial argument non-negative: l+m-k, m'-m+k and l-m'-k.
    for (int k = std::max(0, m - mp); k <= std::min(l + m, l - mp); ++k) {
        const long double term =
            scale / (factorial(l + m - k) * factorial(k) * factorial(mp - m + k) * factorial(l - mp - k));
        // k >= m - m' makes the exponent non-negative, so % 2 yields 0 or 1.
        const long double sign = (mp - m + k) % 2 == 0 ? 1 : -1;
        sum += sign * term * std::pow(c, 2 * l + m - mp - 2 * k) * std::pow(s, mp - m + 2 * k);
    }
    return sum;
}

std::vector<long double> wigner_d_degrees(int L, int mp, int m, long double beta) {
    // A negative L gives an empty vector, returned at once since top > L.
    std::vector<long double> d(std::max(L + 1, 0), 0.0L);
    const int top = std::max(std::abs(mp), std::abs(m));
    if (top > L) return d;
    const long double x = std::cos(beta), m1 = mp, m2 = m;
    d[top] = wigner_d_sum(top, mp, m, beta); // one term: no cancellation
    for (int j = top; j < L; ++j) {
        // Only reached when m' = m = 0; there down is zero and the general step would divide by
        // it.
        if (j == 0) {
            d[1] = x; // Legendre: d^1_{00} = cos(beta)
            continue;
        }
        const long double J = j;
        // At j = top the lower degree lies below the support, and up is zero too, since J^2 equals
        // m1^2 or m2^2.
        const long double previous = j > top ? d[j - 1] : 0;
        const long double up = (J + 1) * std::sqrt((J * J - m1 * m1) * (J * J - m2 * m2));
        const long double down = J * std::sqrt(((J + 1) * (J + 1) - m1 * m1) * ((J + 1) * (J + 1) - m2 * m2));
        d[j + 1] = ((2 * J + 1) * (J * (J + 1) * x - m1 * m2) * d[j] - up * previous) / down;
    }
    return d;
}

} // namespace kivf_test
