// Window rows evaluated from the shared fits of the window (window_fit.hpp)
// inside the window step, for plans that keep no per-node table, and for
// the one-dimensional spread by runs, whose nodes would read their table
// rows scattered over memory (a team then fetches lines faster than the
// memory delivers them).
//
// A row costs its fit's degree in multiply-adds per vector of points, where
// the window's definition costs a hyperbolic sine, a square root and a
// division a point, and where a per-node table costs 2m+2 doubles of memory
// traffic a point and row and (2m+2) d doubles of memory a node: at a million
// nodes and m = 8 the table alone is 300 MB in two dimensions.  The values
// agree with the definition to a few units of 2^-53 (see window_fit.hpp), as
// the table's do.
//
// Making a fit costs a few milliseconds, once per shape and cut-off while
// plans hold it (the plans' own fits, see plan_window_fits): worth it only
// where the call evaluates many rows.
#pragma once

#include <cstdint>

#include "util/common.hpp"
#include "window.hpp"
#include "window_fit.hpp"

namespace kivf::detail {

// Below this many rows in a call the definition is evaluated instead.
constexpr int64_t fitted_rows_minimum = int64_t{1} << 14;

// Whether a call that evaluates `rows` window rows of cut-off m takes them
// from fits.
inline bool fitted_rows_pay(int64_t m, int64_t rows) {
    return window_fit_available(m) && rows >= fitted_rows_minimum;
}

// The row source of the window step (see window_step.hpp): row t of a node
// at `position` grid steps from its window start, from fit[t] (half-step
// fits for windows that start by rounding).
struct fitted_rows {
    const double *const *fit;
    int64_t m, padded, width;
    double origin; // the position of f = 0
    static constexpr bool reads_positions = true, whole_nodes = true;

    fitted_rows(const double *const *fits, int64_t cutoff, bool half_step = false)
        : fit(fits), m(cutoff), padded(fit_padded_width(cutoff)), width(window_width(cutoff)),
          origin(static_cast<double>(cutoff) - (half_step ? 0.5 : 0.0)) {}

    const double *row(int64_t, int64_t, int64_t t, double position, double *scratch) const {
        fitted_row_inline(fit[t], padded, width, position - origin, scratch);
        return scratch;
    }

    // Row t of one node at scratch + t width, t < d: two rows of one degree
    // at a time, whose Horner chains then overlap instead of each waiting
    // for its own previous multiply-add.
    void node_rows(int64_t d, const double *position, double *scratch) const {
        int64_t t = 0;
        for (; t + 2 <= d; t += 2) {
            const double f[2] = {position[t] - origin, position[t + 1] - origin};
            if (fit[t][0] != fit[t + 1][0]) {
                fitted_row_inline(fit[t], padded, width, f[0], scratch + t * width);
                fitted_row_inline(fit[t + 1], padded, width, f[1], scratch + (t + 1) * width);
                continue;
            }
            double *out[2] = {scratch + t * width, scratch + (t + 1) * width};
            fitted_rows_inline<2>(fit + t, padded, width, f, out);
        }
        if (t < d) fitted_row_inline(fit[t], padded, width, position[t] - origin, scratch + t * width);
    }
    // Row t of R nodes (R = 1, 2 or fit_row_group) at once, each as row()
    // gives it: their Horner chains overlap.
    template <int R>
    void rows_of(int64_t t, const double *position, double *const *out) const {
        const double *fits[R];
        double f[R];
        for (int r = 0; r < R; ++r) fits[r] = fit[t], f[r] = position[r] - origin;
        fitted_rows_inline<R>(fits, padded, width, f, out);
    }

    void prefetch(int64_t) const {}
};

} // namespace kivf::detail
