// Window rows by vector loops: an exponential for the sinh branch, a sine for
// the two end points, both from polynomials, and 1/sqrt by Newton steps, so
// that no lane waits for the (unpipelined) divide and square-root unit.
#include "window_row.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "window.hpp"

// The vector loops below are long and free of memory traffic, where full
// 512-bit vectors pay off although GCC prefers 256-bit ones on these machines.
#if defined(__AVX512F__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("prefer-vector-width=512")
#endif

namespace kivf::detail {
namespace {

#if defined(__FP_FAST_FMA) || defined(FP_FAST_FMA)
constexpr bool hardware_fma = true;
#else
constexpr bool hardware_fma = false;
#endif

inline uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline double from_bits(uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// a*b + c, fused where the machine has it; the polynomials tolerate the
// second rounding of the plain form.
inline double multiply_add(double a, double b, double c) {
    if constexpr (hardware_fma)
        return std::fma(a, b, c);
    else
        return a * b + c;
}

// The rounding error a*b - p of p = fl(a*b), exactly: one fused operation, or
// Dekker's product of Veltkamp's 26-bit halves.
inline double product_error(double a, double b, double p) {
    if constexpr (hardware_fma) {
        return std::fma(a, b, -p);
    } else {
        constexpr double splitter = 134217729.0; // 2^27 + 1
        const double ta = splitter * a, a_hi = ta - (ta - a), a_lo = a - a_hi;
        const double tb = splitter * b, b_hi = tb - (tb - b), b_lo = b - b_hi;
        return ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo;
    }
}

// An unevaluated sum hi + lo, |lo| <= ulp(hi).
struct two_double {
    double hi, lo;
};

// r2 = m^2 - (s - l)^2 = (l - f)(c + f) with f = s - m in [0, 1], c = 2m - l.
// Factored, r2 has no cancellation near the support edge; both sums are
// exact two-sums (Fast2Sum: the integer term is 0 or at least f in size).
inline two_double window_r2(double f, double l, double c) {
    const double p = l - f, p_lo = (l - p) - f;
    const double q = c + f, q_lo = f - (q - c);
    const double r2 = p * q;
    return {r2, product_error(p, q, r2) + multiply_add(p, q_lo, p_lo * q)};
}

// sqrt(x.hi + x.lo) as hi + lo, and 1/sqrt(x.hi), for normal x.hi > 0,
// without the divide and square-root unit (one per core, and slow for vectors).
// The exponent-halving guess is 3.5% off; three Newton steps bring 1/sqrt to
// 3e-11; then one correction from the residual x - r^2 (exact) gives the root
// to about 1e-21 and 1/sqrt to rounding.
struct square_root {
    double hi, lo, inverse;
};

inline square_root root_of(two_double x) {
    double y = from_bits(0x5fe6eb50c7b537a9ull - (bits_of(x.hi) >> 1));
    const double half_x = 0.5 * x.hi;
    for (int step = 0; step < 3; ++step) y = y * multiply_add(-half_x, y * y, 1.5);
    const double r = x.hi * y, half_y = 0.5 * y;
    double residual;
    if constexpr (hardware_fma) {
        residual = std::fma(-r, r, x.hi);
    } else {
        const double square = r * r;
        residual = (x.hi - square) - product_error(r, r, square);
    }
    // 1 - x y^2 from r = fl(x y): off by one rounding of r, far below 3e-11.
    const double defect = multiply_add(-r, y, 1.0);
    return {r, (residual + x.lo) * half_y, multiply_add(half_y, defect, y)};
}

// b * (r.hi + r.lo) as hi + lo: the arguments of the sinh branch reach b m,
// where one rounding alone would cost the exponential m b ulps.
inline two_double scaled(double shape, const square_root &r) {
    const double a = shape * r.hi;
    return {a, multiply_add(shape, r.lo, product_error(shape, r.hi, a))};
}

// Round-to-integer by adding 1.5 * 2^52: the sum's last mantissa bits hold
// the integer, which also gives 2^k and (-1)^k from its bits.
constexpr double shifter = 0x1.8p52;

// ln 2 and pi split so that k times the leading part is exact for k < 2^21
// and the reduced argument keeps its low bits.
constexpr double log2_e = 0x1.71547652b82fep+0;
constexpr double ln2_hi = 0x1.62e42fee00000p-1;
constexpr double ln2_lo = 0x1.a39ef35793c76p-33;
constexpr double pi_a = 0x1.921fb54400000p+1;
constexpr double pi_b = 0x1.0b4611a600000p-33;
constexpr double pi_c = 0x1.3198a2e037073p-68;
constexpr double one_over_pi = 0x1.45f306dc9c883p-2;

// Below this r2 the window is b/pi to the last bit (b^2 r2 / 6 < 2^-800), and
// 1/sqrt's exponent trick would need a normal number.
constexpr double tiny_r2 = 0x1p-900;

// sinh t and cosh t on |t| <= ln2/2 (w = t^2 <= 0.121) from polynomials in w
// fitted at Chebyshev points: off by less than 1e-17 relative.
inline double sinh_series(double t, double w) {
    double p = 0x1.af389f20208c6p-26;
    p = multiply_add(p, w, 0x1.71de0db2d4e97p-19);
    p = multiply_add(p, w, 0x1.a01a01a7c2f89p-13);
    p = multiply_add(p, w, 0x1.11111111109b5p-7);
    p = multiply_add(p, w, 0x1.5555555555556p-3);
    return multiply_add(t * w, p, t);
}

inline double cosh_series(double w) {
    double p = 0x1.28b405cda9f62p-22;
    p = multiply_add(p, w, 0x1.a01991ac32710p-16);
    p = multiply_add(p, w, 0x1.6c16c187fbffdp-10);
    p = multiply_add(p, w, 0x1.555555554f0cep-5);
    p = multiply_add(p, w, 0x1.0000000000011p-1);
    return multiply_add(p, w, 1.0);
}

// Taylor series of sin t on |t| <= pi/2 (w <= 2.47) through t^21: the first
// omitted term is below 1.3e-18 relative to sin t.
inline double sin_series(double t, double w) {
    double p = 1.9572941063391263e-20;
    p = multiply_add(p, w, -8.22063524662433e-18);
    p = multiply_add(p, w, 2.8114572543455206e-15);
    p = multiply_add(p, w, -7.647163731819816e-13);
    p = multiply_add(p, w, 1.6059043836821613e-10);
    p = multiply_add(p, w, -2.505210838544172e-08);
    p = multiply_add(p, w, 2.7557319223985893e-06);
    p = multiply_add(p, w, -1.984126984126984e-04);
    p = multiply_add(p, w, 8.333333333333333e-03);
    p = multiply_add(p, w, -1.6666666666666666e-01);
    return multiply_add(t * w, p, t);
}

// sinh z for z = hi + lo >= 0.  With z = k ln2 + t, |t| <= ln2/2,
// sinh z = sinh(k ln2) cosh t + cosh(k ln2) sinh t: no e^-z division, and for
// small z (k = 0) the sinh series itself, without cancellation.  Needs
// k <= 1021 (z below 707), beyond which the window overflows anyway.
inline double sinh_of(two_double z) {
    const double shifted = multiply_add(z.hi, log2_e, shifter);
    const double k = shifted - shifter;
    // k ln2_hi is exact and z.hi - k ln2_hi exact (Sterbenz), fused or not.
    const double t = multiply_add(-k, ln2_lo, multiply_add(-k, ln2_hi, z.hi)) + z.lo;
    const double w = t * t;
    // 2^(k-1), whose biased exponent k + 1022 is the integer in the shifter's
    // low bits (the shifter's own bits vanish in the shift), and 2^(-k-1),
    // whose biased exponent is 2044 minus that.
    const uint64_t half_up_bits = (bits_of(shifted) + 1022) << 52;
    const double half_up = from_bits(half_up_bits);
    const double half_down = from_bits((uint64_t{2044} << 52) - half_up_bits);
    return multiply_add(half_up - half_down, cosh_series(w), (half_up + half_down) * sinh_series(t, w));
}

// sin a for a = hi + lo >= 0.  With a = k pi + t, sin a = (-1)^k sin t; the
// reduction is exact to far below the rounding of t, so near a zero of sin
// the value keeps its relative accuracy in a.
inline double sin_of(two_double a) {
    const double shifted = multiply_add(a.hi, one_over_pi, shifter);
    const double k = shifted - shifter;
    const double t = (((a.hi - k * pi_a) - k * pi_b) - k * pi_c) + a.lo;
    const double sin_t = sin_series(t, t * t);
    return from_bits(bits_of(sin_t) ^ (bits_of(shifted) << 63));
}

// phi for r2 > 0: sinh(b r) / (pi r), r = sqrt(r2).
inline double sinh_branch(double shape, two_double r2) {
    const square_root r = root_of(r2);
    return sinh_of(scaled(shape, r)) * (r.inverse * one_over_pi);
}

// phi for r2 < 0: sin(b r) / (pi r), r = sqrt(-r2).
inline double sine_branch(double shape, two_double minus_r2) {
    const square_root r = root_of(minus_r2);
    return sin_of(scaled(shape, r)) * (r.inverse * one_over_pi);
}

// Any point of a row, both branches computed and one kept: for a single row,
// whose two end points alone would fill a vector as costly as a full one.
inline double any_point(double shape, double f, double l, double c) {
    const two_double r2 = window_r2(f, l, c);
    const bool inside = r2.hi > 0;
    const two_double x = {inside ? r2.hi : -r2.hi, inside ? r2.lo : -r2.lo};
    const square_root r = root_of(x);
    const two_double a = scaled(shape, r);
    const double value = (inside ? sinh_of(a) : sin_of(a)) * (r.inverse * one_over_pi);
    return x.hi > tiny_r2 ? value : shape * inv_pi;
}

// Point l = 1 .. 2m of a row (c = 2m - l), where r2 >= 0.  There r2 is 0
// (l = 2m at f = 0, l = 1 at f = 1: put_support_edges fills those) or at
// least f or 1 - f, multiples of ulp(m) >= 2^-52: normal numbers.
inline double inner_point(double shape, double f, double l, double c) {
    return sinh_branch(shape, window_r2(f, l, c));
}

// Point l = 0 (c = 2m) or l = 2m+1 (c = -1), where r2 <= 0 (for m = 0 down
// to -f^2, which may underflow).
inline double end_point(double shape, double f, double l, double c) {
    const two_double r2 = window_r2(f, l, c);
    const two_double minus_r2 = {-r2.hi, -r2.lo};
    const double value = sine_branch(shape, minus_r2);
    return minus_r2.hi > tiny_r2 ? value : shape * inv_pi;
}

// The inner points at r2 = 0, on the edge of the support: b/pi.
inline void put_support_edges(double shape, int64_t m, double f, double *row) {
    if (m == 0) return;
    if (f == 0.0) row[2 * m] = shape * inv_pi;
    if (f == 1.0) row[1] = shape * inv_pi;
}

// The vector path needs f = s - m in [-1/2, 1], where the two-sums are exact
// and the points outside the support are known: for f >= 0 the two end
// points, for f < 0 the point l = 2m and the last one (the first point then
// lies inside).  Window starts by floor give f in [0, 1], by rounding f in
// [-1/2, 1/2].  The arguments must stay below b m, within the exponent range
// of 2^k.  Other rows (s out of range or not a number, or b m >= 700, where
// the largest values overflow anyway) take the scalar formula, with r2
// factored, free of cancellation at the support edge.
bool takes_vector_path(double shape, int64_t m, double f) {
    return f >= -0.5 && f <= 1.0 && shape * static_cast<double>(m) < 700.0;
}

void scalar_row(double shape, int64_t m, double s, double *out) {
    const double f = s - static_cast<double>(m), two_m = 2.0 * static_cast<double>(m);
    for (int64_t l = 0; l < window_width(m); ++l) {
        const double point = static_cast<double>(l);
        out[l] = kaiser_bessel_r2((point - f) * ((two_m - point) + f), shape);
    }
}

// 0, 1, .., 63 as doubles: loaded rather than converted from the loop
// counter, whose 32-bit lanes would make GCC vectorise by 16 and leave rows
// of 8 or 24 points to its remainder loop.
struct point_table {
    double value[64];
    constexpr point_table() : value() {
        for (int l = 0; l < 64; ++l) value[l] = l;
    }
};
constexpr point_table row_points;

// The vector path of kaiser_bessel_row.  Kept out of line: inlined after the
// range test of f, GCC 12 no longer vectorises its loops.
[[gnu::noinline]] void vector_row(double shape, int64_t m, double f, double *out) {
    const double two_m = 2.0 * static_cast<double>(m);
    const int64_t width = window_width(m);
    // Up to m = 31 the row is computed in whole vectors of 8 into a padding
    // buffer, the spare lanes on harmless points past the row, instead of a
    // vector loop with a scalar remainder.
    constexpr int64_t padded_limit = 64;
    if (width <= padded_limit) {
        double values[padded_limit];
        const int64_t lanes = (width + 7) / 8 * 8;
#pragma omp simd
        for (int64_t l = 0; l < lanes; ++l) {
            const double point = row_points.value[l];
            values[l] = any_point(shape, f, point, two_m - point);
        }
        std::memcpy(out, values, sizeof(double) * static_cast<size_t>(width));
    } else {
#pragma omp simd
        for (int64_t l = 0; l < width; ++l) {
            const double point = static_cast<double>(l);
            out[l] = any_point(shape, f, point, two_m - point);
        }
    }
}

} // namespace

void kaiser_bessel_row(double shape, int64_t m, double s, double *out) {
    if (m < 0) return; // a row of no points
    const double f = s - static_cast<double>(m); // exact for s in [m, m+1]
    if (takes_vector_path(shape, m, f))
        vector_row(shape, m, f, out);
    else
        scalar_row(shape, m, s, out);
}

void kaiser_bessel_rows(int64_t m, int64_t rows, const double *shape, const double *s, double *out) {
    const int64_t width = window_width(m);
    if (width == 0) return; // m < 0: rows of no points
    const double two_m = 2.0 * static_cast<double>(m);
    // A block of rows is computed point by point, a lane per row, so that
    // every vector is full whatever the width, into a point-major tile (at
    // most 4096 values, 17 KB for m = 16, in the level-1 cache) that is then
    // copied out row by row: contiguous stores instead of one strided store
    // per value.
    constexpr int64_t tile_size = 4096, most_rows = 64;
    if (width > tile_size) { // m > 2046: only with a degenerate shape, b m < 700
        for (int64_t i = 0; i < rows; ++i) scalar_row(shape[i], m, s[i], out + i * width);
        return;
    }
    const int block = static_cast<int>(std::min(most_rows, tile_size / width));
    double f[most_rows], tile[tile_size];
    for (int64_t begin = 0; begin < rows; begin += block) {
        const int count = static_cast<int>(std::min<int64_t>(block, rows - begin));
        const double *b = shape + begin;
        double *rows_out = out + begin * width;
        for (int i = 0; i < count; ++i) f[i] = s[begin + i] - static_cast<double>(m);
        // Rows that start by rounding may have their first point inside the
        // support and the point l = 2m outside it: those two columns then
        // take either branch lane by lane.
        bool starts_left = false;
        for (int i = 0; i < count; ++i) starts_left |= f[i] < 0.0;
        for (int64_t l = 0; l < width; ++l) {
            const double point = static_cast<double>(l), complement = two_m - point;
            double *column = tile + l * block;
            if (starts_left && (l == 0 || l == width - 2)) {
#pragma omp simd
                for (int i = 0; i < count; ++i) column[i] = any_point(b[i], f[i], point, complement);
            } else if (l == 0 || l == width - 1) {
#pragma omp simd
                for (int i = 0; i < count; ++i) column[i] = end_point(b[i], f[i], point, complement);
            } else {
#pragma omp simd
                for (int i = 0; i < count; ++i) column[i] = inner_point(b[i], f[i], point, complement);
            }
        }
        for (int i = 0; i < count; ++i) {
            double *row = rows_out + i * width;
            for (int64_t l = 0; l < width; ++l) row[l] = tile[l * block + i];
            if (takes_vector_path(b[i], m, f[i]))
                put_support_edges(b[i], m, f[i], row);
            else
                scalar_row(b[i], m, s[begin + i], row);
        }
    }
}

} // namespace kivf::detail
