// Internals of the fast summation: the regularisation, the near-field terms
// and the two search structures.
#pragma once

#include <cmath>
#include <cstdint>

#include "kivk.h"

namespace kivf::detail {

inline kivk_complex operator+(kivk_complex a, kivk_complex b) { return {a.re + b.re, a.im + b.im}; }
inline kivk_complex operator-(kivk_complex a, kivk_complex b) { return {a.re - b.re, a.im - b.im}; }
inline kivk_complex operator*(double s, kivk_complex a) { return {s * a.re, s * a.im}; }
inline kivk_complex &operator+=(kivk_complex &a, kivk_complex b) {
    a.re += b.re;
    a.im += b.im;
    return a;
}
inline kivk_complex times(const kivf_complex a, kivk_complex b) {
    return {a[0] * b.re - a[1] * b.im, a[0] * b.im + a[1] * b.re};
}

// ---------------------------------------------------------------------------
// Regularisation
// ---------------------------------------------------------------------------

// The basis polynomial B(m, r, y) of two-point Taylor interpolation on
// [-1, 1]: a zero of order r at y = -1 and of order m + 1 at y = +1.
double BasisPoly(int m, int r, double y);

// The polynomial of degree 2p-1 on y in [-1, 1] whose derivatives of order
// r < p in y are left(r) at y = -1 and, in the reflected variable -y,
// right(r) at y = +1.  A caller with a zone of half width h maps its
// x-derivatives K^(r) to h^r K^(r) at the left end and (-h)^r K^(r) at the
// right end (or by the chain rule of its own variable).
template <class Left, class Right>
kivk_complex two_point_taylor(int p, double y, Left left, Right right) {
    kivk_complex sum{0.0, 0.0};
    for (int r = 0; r < p; ++r) {
        sum += BasisPoly(p - 1, r, y) * left(r);
        sum += BasisPoly(p - 1, r, -y) * right(r);
    }
    return sum;
}

// K_R in one dimension (signed x), radial (depends on |x|) and of the
// general form; the last is public as regkern.
kivk_complex regkern1(kivk_kernel kernel, int p, const double *param, double x, double eps_I, double eps_B);
kivk_complex regkern3(kivk_kernel kernel, int p, const double *param, double x, double eps_I, double eps_B);

// K_R by cubic interpolation in the one-dimensional near table of Ad + 5
// entries (entry i + 2 at x = (i - Ad/2) 2 eps_I/Ad); kubintkern is the
// radial twin.
kivk_complex kubintkern1(double x, const kivf_complex *table, int Ad, double eps_I);

// ---------------------------------------------------------------------------
// Near field
// ---------------------------------------------------------------------------

// What a near-field term needs besides the pair: the kernel and the way K_R
// is evaluated (near table or directly).
struct near_field_kernel {
    int d;
    kivk_kernel kernel;
    const double *param;
    int p;
    unsigned flags;
    int Ad;
    const kivf_complex *table;
};

near_field_kernel near_field_of(const kivk_plan *plan);

// The boundary width that the direct near field passes to the regularisation:
// only the inner zone matters for pairs closer than eps_I.
constexpr double near_field_boundary_width = 0.0625;

// The kernel's argument for target y and source x: the signed difference
// y - x in one dimension, the Euclidean distance in more (0 when d < 1).
inline double pair_argument(int d, const double *y, const double *x) {
    if (d == 1) return y[0] - x[0];
    double sum = 0.0;
    for (int t = 0; t < d; ++t) {
        const double difference = y[t] - x[t];
        sum += difference * difference;
    }
    return std::sqrt(sum);
}

// K(z) - K_R(z) for a pair at difference or distance z, with search radius h.
inline kivk_complex near_field_difference(const near_field_kernel &nf, double z, double h) {
    const kivk_complex value = nf.kernel(z, 0, nf.param);
    kivk_complex regular;
    if (nf.flags & NEAR_FIELD_DIRECT) {
        // The radial form in d > 1, as in the near table and the far field, so
        // that the correction cancels the far field's K_R for odd kernels too.
        regular = nf.d == 1 ? regkern1(nf.kernel, nf.p, nf.param, z, h, near_field_boundary_width)
                            : regkern3(nf.kernel, nf.p, nf.param, z, h, near_field_boundary_width);
    } else {
        regular = nf.d == 1 ? kubintkern1(z, nf.table, nf.Ad, h) : kubintkern(z, nf.table, nf.Ad, h);
    }
    return value - regular;
}

// Sorts the N rows of x (d coordinates each) by coordinate t, moving alpha and
// source_order (when not null) along.
void quicksort(int d, int t, double *x, kivf_complex *alpha, int *source_order, int N);

// Permutes the rows into an implicit kd-tree: the median row of a segment is
// its node, the split coordinate t at the top and advancing by one a level.
void BuildTree(int d, int t, double *x, kivf_complex *alpha, int *source_order, int N);

// The near field at centre from the sources of the (sub)tree strictly inside
// the box [lo, hi] and closer to centre than the box's half width.  Distances
// are measured from the centre itself, not from lo + half width: that point
// is off by a rounding error, which kernels singular at 0 would amplify.
kivk_complex SearchTree(const near_field_kernel &nf, int t, const double *x, const kivf_complex *alpha,
                        const double *lo, const double *hi, const double *centre, int N);

// The box coordinate of coordinate z, clamped to the grid: points outside the
// ball (or every point when eps_B >= 1/2) fall into the edge boxes, and a
// neighbourhood of 3^d boxes still holds every source closer than eps_I.
inline int box_coordinate(double z, double eps_I, double eps_B, int boxes_per_dim) {
    const double inverse_eps_I = 1.0 / eps_I;
    const double c = std::trunc((z + 0.25 - eps_B / 2) * inverse_eps_I);
    if (!(c > 0.0)) return 0; // NaN too
    if (c >= boxes_per_dim - 1) return boxes_per_dim - 1;
    return static_cast<int>(c);
}

// The box grid's near field at target y (d = 1, 2, 3; NaN real part
// otherwise).
kivk_complex box_grid_near_field(const kivk_plan *plan, const near_field_kernel &nf, const double *y);

// The kd-tree's near field at target y; lo and hi are d doubles of scratch.
kivk_complex tree_near_field(const kivk_plan *plan, const near_field_kernel &nf, const double *y, double *lo,
                             double *hi);

// Groups x and alpha by box into box_start, boxed_x and boxed_alpha.
void group_sources_by_box(kivk_plan *plan);

} // namespace kivf::detail
