// Window rows from a piecewise-polynomial fit of the Kaiser-Bessel window,
// made once per shape and cut-off, so that the precomputation fills the
// per-dimension table with a few multiply-adds a point where the window's
// definition costs a hyperbolic sine and a square root.  (Evaluated in the
// window step instead, the rows left the precomputation only the sort, but
// the transforms measured slower than with the stored table, most of all on
// many threads.)
//
// A row of a node at s = m + f grid steps from its window start (f in
// [0, 1]) holds phi at distance s - l for l = 0 .. 2m+1: point l is a
// function of f alone.  [0, 1] is cut into `pieces` intervals of length h,
// and on each interval every point l has its own polynomial of a common
// degree in t in [0, h], the distance from the end of the interval where
// the point's value is smaller (the upper end of f for the points l <= m,
// whose distance grows with f, the lower end for the others).  Expanded at
// the small end, the terms of a growing window are nearly all positive, so
// Horner's rule keeps the relative accuracy of every value, also where the
// window falls by orders of magnitude within an interval near the edge of
// its support.  A whole row is evaluated with vector instructions: lane l
// runs point l's polynomial, and every lane of a row shares its interval,
// so a row costs `degree` multiply-adds per vector of points.  (More and
// shorter intervals lower the degree by about one per halving, but the
// coefficients of the rows' random intervals then no longer stay in the
// level-1 cache: slower.)
//
// The fit is Chebyshev interpolation in long double, converted to the
// monomials of t; its degree is the smallest that meets the accuracy
// wanted at check points, up to max_fit_degree.  Fitted values agree with
// the window at the given f to a few units of 2^-53 relative inside the
// support, and outside it (the sine branch of the two end points) to a few
// units relative or 1e-16 of the oscillation's size 1/(pi sqrt(-r2)).
//
// Layout of one fit (at most fit_doubles(m) doubles): the degree p; then
// for every interval q, `padded` doubles each of the lanes' offsets a and
// slopes s (t = s f + a) and of the coefficients of t^0 .. t^p, so that the
// intervals of a low degree lie close together in the cache; lanes past the
// row (2m+2 .. padded-1) hold zeros.
#pragma once

#include <cstdint>

#include <immintrin.h>

#include "window.hpp"
#include "window_walk.hpp"

namespace kivf::detail {

constexpr int fit_pieces = 16;
constexpr int max_fit_degree = 20;
// Rows of up to this many points (m <= 15) are fitted.
constexpr int64_t max_fit_width = 32;

// Whether rows of cut-off m are fitted: widths up to max_fit_width, and
// long double wide enough for the fit's own arithmetic.
bool window_fit_available(int64_t m);

// Points of a row rounded up to whole vectors of 8: the stride of fitted rows.
inline int64_t fit_padded_width(int64_t m) { return (window_width(m) + 7) / 8 * 8; }

// Doubles of one fit of the highest degree, header included, in whole cache lines.
inline int64_t fit_doubles(int64_t m) { return 8 + fit_pieces * (max_fit_degree + 3) * fit_padded_width(m); }

// Fills fit (fit_doubles(m) doubles) for shape b and cut-off m.  A half-step
// fit serves windows that start by rounding (s in [m - 1/2, m + 1/2]): its
// row at f in [0, 1] holds phi at distance m - 1/2 + f - l.
void fit_window(double shape, int64_t m, double *fit, bool half_step = false);

// Doubles of a fit that its own degree uses, header included.
inline int64_t fit_used_doubles(const double *fit, int64_t m) {
    return 8 + fit_pieces * (static_cast<int64_t>(fit[0]) + 3) * fit_padded_width(m);
}

// The fit of shape b and cut-off m shared by every plan that uses it: made
// by the first caller (a few milliseconds, far more than a small plan costs
// otherwise), handed to the others, and released by each with
// release_window_fit.  Safe to call from several threads at once.  Its bits
// are those of fit_window(shape, m, ..).
//
// The fits come from kivf_malloc like every block, under the hooks
// installed when the fit is made; a fit serves only plans made under the
// same hooks and goes back through the release of its own hooks, so that a
// caller may change them between plans.  A failed allocation takes
// kivf_malloc's path (in a plug-in, "Not enough memory.").  A fit no plan
// uses any more is kept for a later plan of its shape if it came from the
// library's own allocator, up to kept_window_fits of them (the least
// recently released go first), so that the cache holds at most the fits in
// use and that many more; one from hooks goes back at once, so that a
// caller's allocator has every block back once the caller's plans are
// finalised.
const double *acquire_window_fit(double shape, int64_t m, bool half_step = false);
void release_window_fit(const double *fit);

constexpr int64_t kept_window_fits = 16;

// For a host whose hooks outlive its plans (a plug-in): the unused fits made
// under hooks with this free function are kept as the library's own are
// (null: none are).
void keep_window_fits_under(void (*free_hook)(void *));
// Releases every fit made under hooks with this free function, whether
// plans hold it or not, and keeps none of them from now on: for a host that
// is about to retire those hooks, once its plans are finalised (a plan that
// still held one would read released memory).
void drop_window_fits_under(void (*free_hook)(void *));
// Whether `block` (as the allocator returned it) holds a shared fit: a block
// that outlives the call that made it, which a host must not release when
// the call fails.
bool holds_shared_window_fit(const void *block);

struct window_fit_counts {
    int64_t in_use; // fits some plan holds
    int64_t kept;   // fits no plan holds, kept for later plans
};
window_fit_counts shared_window_fit_counts();

// The fitted row at f = s - m in [0, 1], into out (fit_padded_width(m)
// doubles; the lanes past the row get zeros).  f outside [0, 1] takes the
// nearest interval: its values are then meaningless, but finite for finite f.
void fitted_row(const double *fit, int64_t m, double f, double *out);

namespace fit_detail {

// The vectors of the window walk.
using walk::lanes;
using walk::vec;
using walk::vec_in_memory;

// a * b + c lane by lane, fused where the machine has it (the compiler does
// not contract in standard mode).
inline vec multiply_add(vec a, vec b, vec c) {
#if defined(__AVX512F__)
    return _mm512_fmadd_pd(a, b, c);
#elif defined(__FMA__) && defined(__AVX__)
    return lanes == 4 ? vec(_mm256_fmadd_pd(a, b, c)) : a * b + c;
#else
    return a * b + c;
#endif
}

inline int piece_of(double f) {
    const double g = f * fit_pieces;
    return g >= 0.0 ? (g < fit_pieces ? static_cast<int>(g) : fit_pieces - 1) : 0; // NaN: piece 0
}

// Stores the first `width` points of a row of V vectors: whole vectors up to
// the row's end, the one across it in part (rows lie back to back in tables
// that several threads write).
template <int V>
inline void store_row(const vec *value, int64_t width, double *out) {
    for (int v = 0; v < V; ++v) {
        const int64_t rest = width - int64_t{v} * lanes;
        double *target = out + v * lanes;
        if (rest >= lanes) {
            *reinterpret_cast<vec_in_memory *>(target) = value[v];
            continue;
        }
        if (rest <= 0) return;
#if defined(__AVX512F__)
        if constexpr (lanes == 8) {
            _mm512_mask_storeu_pd(target, static_cast<__mmask8>((1u << rest) - 1u), value[v]);
            return;
        }
#endif
        for (int64_t l = 0; l < rest; ++l) target[l] = value[v][l];
        return;
    }
}

// R rows of V vectors each (V * lanes = padded points), Horner's rule in
// every lane; row r from fit[r] (all of one degree) at f[r] into out[r].  The
// R rows' chains are independent, so their multiply-adds overlap instead of
// each waiting for the one before.
template <int V, int R>
inline void evaluate(const double *const *fit, int64_t padded, int64_t width, const double *f, double *const *out) {
    const int degree = static_cast<int>(fit[0][0]);
    const double *coefficients[R];
    vec t[R][V], value[R][V];
    for (int r = 0; r < R; ++r) {
        const double *piece = fit[r] + 8 + piece_of(f[r]) * (degree + 3) * padded;
        const vec_in_memory *offset = reinterpret_cast<const vec_in_memory *>(piece);
        const vec_in_memory *slope = reinterpret_cast<const vec_in_memory *>(piece + padded);
        coefficients[r] = piece + 2 * padded;
        const vec fv = vec{} + f[r];
        for (int v = 0; v < V; ++v) {
            t[r][v] = multiply_add(slope[v], fv, offset[v]);
            value[r][v] = *reinterpret_cast<const vec_in_memory *>(coefficients[r] + degree * padded + v * lanes);
        }
    }
    for (int k = degree - 1; k >= 0; --k)
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const vec_in_memory *c = reinterpret_cast<const vec_in_memory *>(coefficients[r] + k * padded);
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) value[r][v] = multiply_add(value[r][v], t[r][v], c[v]);
        }
    for (int r = 0; r < R; ++r) store_row<V>(value[r], width, out[r]);
}

} // namespace fit_detail

// Rows evaluated together by fitted_rows_inline.
constexpr int fit_row_group = 4;

// R (1, 2 or fit_row_group) fitted rows at once (see fitted_row), inlined into
// a loop: row r from fit[r] at f[r], its first `width` points into out[r].
// The fits must share one degree.
template <int R>
inline void fitted_rows_inline(const double *const *fit, int64_t padded, int64_t width, const double *f,
                               double *const *out) {
    using namespace fit_detail;
    switch (padded / lanes) {
    case 1: return evaluate<1, R>(fit, padded, width, f, out);
    case 2: return evaluate<2, R>(fit, padded, width, f, out);
    case 3: return evaluate<3, R>(fit, padded, width, f, out);
    case 4: return evaluate<4, R>(fit, padded, width, f, out);
    case 5: return evaluate<5, R>(fit, padded, width, f, out);
    case 6: return evaluate<6, R>(fit, padded, width, f, out);
    case 7: return evaluate<7, R>(fit, padded, width, f, out);
    default: return evaluate<8, R>(fit, padded, width, f, out);
    }
}

// One fitted row at f = s - m in [0, 1] (see fitted_row), its first `width`
// points into out.
inline void fitted_row_inline(const double *fit, int64_t padded, int64_t width, double f, double *out) {
    fitted_rows_inline<1>(&fit, padded, width, &f, &out);
}

} // namespace kivf::detail
