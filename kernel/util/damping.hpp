// The Jackson coefficients behind the damping factors, piece by piece, so that
// the joins of the piecewise polynomials can be checked.
#pragma once

namespace kivf::detail {

// Second-order Jackson coefficient J2(r) for half-width b by its piece 1 (r < b)
// or 2 (b <= r < 2b); any other piece is 0.
double jackson2_piece(int piece, double b, double r);

// Fourth-order Jackson coefficient J4(r) for b by its piece 1 .. 4 (piece i
// serves (i-1) b <= r < i b); any other piece is 0.
double jackson4_piece(int piece, double b, double r);

} // namespace kivf::detail
