// Whole window rows: the 2m+2 values phi(x - (u+l)/n), l = 0 .. 2m+1, of one
// node in one dimension, with u = floor(n x) - m.
//
// A row is fixed by s = n x - u in [m, m+1]: point l lies s - l grid steps from
// the node, so r2 = m^2 - (s-l)^2 = (l - f)(2m - l + f) with f = s - m.  The
// points l = 1 .. 2m fall inside the support (r2 >= 0, the sinh branch) and
// the two end points outside it (r2 <= 0, the sine branch).  Both branches are
// polynomial exponentials or sines in vector loops, so a value costs a few
// dozen vector instructions instead of a scalar sinh, sqrt and division.
//
// With f < 0 (window starts by rounding) the first point lies inside the
// support and the point l = 2m outside it; the rest is the same.
//
// Accuracy: r2 and b sqrt(r2) are carried as unevaluated sums of two doubles,
// so the large arguments of the sinh branch (up to b m) are not rounded before
// the exponential.  Inside the support every value agrees with the formula at
// the given s to a few units of 2^-53 relative (the formula evaluated in
// double loses up to b m units); outside, to a few units of 2^-53 relative or
// of 1/(pi sqrt(-r2)) near the zeros of the sine.
#pragma once

#include <cstdint>

namespace kivf::detail {

// out[l] = phi at grid distance s - l, l = 0 .. 2m+1, for shape b.  A node
// s grid steps from its window start has s in [m, m+1] when the start is
// floor(n x) - m (m+1 only by rounding) and in [m - 1/2, m + 1/2] when it is
// round(P x) - m; the vector path serves s in [m - 1/2, m + 1], other s (and
// b m >= 700) the scalar formula.  A row of m < 0 has no points: nothing is
// written.
void kaiser_bessel_row(double shape, int64_t m, double s, double *out);

// `rows` rows at once, row i with shape shape[i] and position s[i], stored
// one after another (2m+2 values each) from out: the same values as
// kaiser_bessel_row, bit for bit, faster, since the vector lanes run across
// rows and are never idle.
void kaiser_bessel_rows(int64_t m, int64_t rows, const double *shape, const double *s, double *out);

} // namespace kivf::detail
