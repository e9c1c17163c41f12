// Whole window rows: the 2m+2 values phi(x - (u+l)/n), l = 0 .. 2m+1, of one
// node in one dimension, with u = floor(n x) - m.
//
// A row is fixed by s = n x - u in [m, m+1]: point l lies s - l grid steps from
// the node, so r2 = m^2 - (s-l)^2 = (l - f)(2m - l + f) with f = s - m.  The
// points l = 1 .. 2m fall inside the support (r2 >= 0, the sinh branch) and
// the two end points outside it (r2 <= 0, the sine branch); each part runs as
// one vector loop with its own exponential or sine, so a value costs a few
// dozen vector instructions instead of a scalar sinh, sqrt and division.
//
// Accuracy: r2 and b sqrt(r2) are carried as unevaluated sums of two doubles,
// so the large arguments of the sinh branch (up to b m) are not rounded before
// the exponential; every value agrees with the formula at the given s to a few
// ulps, the sine branch near its zeros to a few ulps of 1/(pi sqrt(-r2)).
#pragma once

#include <cstdint>

namespace kivf::detail {

// out[l] = phi at grid distance s - l, l = 0 .. 2m+1, for shape b.
// s must lie in [m, m+1] (n x - u for any node; m+1 only by rounding).
void kaiser_bessel_row(double shape, int64_t m, double s, double *out);

// `rows` rows at once, row i with shape shape[i] and position s[i], stored
// one after another (2m+2 values each) from out.  The end points of many rows
// share vector lanes, so this is faster per row than kaiser_bessel_row.
void kaiser_bessel_rows(int64_t m, int64_t rows, const double *shape, const double *s, double *out);

} // namespace kivf::detail
