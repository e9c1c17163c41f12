/*
 * Computes Gauss-Legendre nodes and weights in long double. Each node is found by Newton iteration
 * on P_count, starting from a cosine estimate of the i-th root. A count of 0 yields an empty rule.
 */
#include "quadrature.hpp"

#include <cmath>

#include "reference_window.hpp"

namespace kivf_test {

gauss_legendre_rule gauss_legendre(int count) {
    const long double pi = pi_l;
    gauss_legendre_rule rule;
    for (int i = 1; i <= count; ++i) {
        long double z = std::cos(pi * (i - 0.25L) / (count + 0.5L)), dp = 0;
        for (int iteration = 0; iteration < 100; ++iteration) {
            // P_count(z) and P_count-1(z) by the three-term recurrence.
            long double p0 = 1, p1 = z;
            for (int n = 2; n <= count; ++n) {
                const long double p2 = ((2 * n - 1) * z * p1 - (n - 1) * p0) / n;
                p0 = p1;
                p1 = p2;
            }
            // Uses P'_n(z) = n (z P_n - P_n-1) / (z^2 - 1).
            dp = count * (z * p1 - p0) / (z * z - 1);
            const long double step = p1 / dp;
            z -= step;
            // Iteration stops once a step falls below 1e-20, or after 100 iterations.
            if (std::fabs(step) < 1e-20L) break;
        }
        rule.nodes.push_back(z);
        // The weight is 2 / ((1 - z^2) P'(z)^2), using the derivative from the final iteration.
        rule.weights.push_back(2 / ((1 - z * z) * dp * dp));
    }
    return rule;
}

} // namespace kivf_test
