// The cosine and sine transforms share one implementation: a kind type holds
// everything in which the two differ (period of the extension, coefficients
// per dimension, frequency of a coefficient, FFTW kind, fold rule).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/plan.hpp"
#include "core/window.hpp"
#include "core/window_step.hpp"
#include "kivf.h"
#include "util/common.hpp"
#include "util/grid_fft.hpp"

namespace kivf::detail {

// The even extension: grid position p holds the value at p, period 2(n-1),
// and the folded range runs from 0 to n-1, both ends on the grid.
struct cosine_kind {
    using plan_type = kivc_plan;
    static constexpr bool odd = false;
    static constexpr fftw_r2r_kind r2r_kind = FFTW_REDFT00;
    static constexpr line_kind grid_transform = line_kind::dct1;
    static void trafo(plan_type *plan) { kivc_trafo(plan); }
    static void adjoint(plan_type *plan) { kivc_adjoint(plan); }
    static void trafo_direct(plan_type *plan) { kivc_trafo_direct(plan); }
    static void adjoint_direct(plan_type *plan) { kivc_adjoint_direct(plan); }
    static double basis(double angle) { return std::cos(angle); }
    static int64_t period(int64_t n) { return 2 * (n - 1); }
    static int64_t oversampling_numerator(int64_t n) { return n - 1; }
    static int64_t coefficients(int64_t N) { return N; }
    static double frequency(int64_t k) { return static_cast<double>(k); }
    static int64_t fold_end(int64_t n) { return n - 1; }
    // Below this the folded range has a single point and the walk cannot turn.
    static constexpr int64_t smallest_grid = 2;
    // n = 2^(k+1) + 1 for N <= 2^k: the DCT-I's period 2(n-1) = 2^(k+2) is a
    // power of two, as the sine grid's, and the oversampling factor 2^(k+1)/N
    // that of the complex grid.  The grid 2(2^k - 1) oversamples about as much,
    // but its period 2(2^(k+1) - 3) has large prime factors (2 * 1021 for
    // N = 512, 2 * 773 * 2713 for N = 2^20), on which FFTW's DCT-I is five to
    // ten times slower than on 2^(k+2) and loses two to three digits.
    static int64_t default_grid_size(int64_t N) { return 2 * kivf_next_power_of_2(N) + 1; }
};

// The odd extension: period 2(n+1) with zeros at 0 and n+1, grid position p
// holds the value at p+1, and the mirrored half carries the sign -1.
struct sine_kind {
    using plan_type = kivs_plan;
    static constexpr bool odd = true;
    static constexpr fftw_r2r_kind r2r_kind = FFTW_RODFT00;
    static constexpr line_kind grid_transform = line_kind::dst1;
    static void trafo(plan_type *plan) { kivs_trafo(plan); }
    static void adjoint(plan_type *plan) { kivs_adjoint(plan); }
    static void trafo_direct(plan_type *plan) { kivs_trafo_direct(plan); }
    static void adjoint_direct(plan_type *plan) { kivs_adjoint_direct(plan); }
    static double basis(double angle) { return std::sin(angle); }
    static int64_t period(int64_t n) { return 2 * (n + 1); }
    static int64_t oversampling_numerator(int64_t n) { return n + 1; }
    static int64_t coefficients(int64_t N) { return N - 1; }
    static double frequency(int64_t k) { return static_cast<double>(k + 1); }
    static int64_t fold_end(int64_t n) { return n + 1; }
    static constexpr int64_t smallest_grid = 0;
    static int64_t default_grid_size(int64_t N) { return 2 * kivf_next_power_of_2(N) - 1; }
};

// A node's window in one dimension: the first of its 2m+2 integer points and
// the node's distance P*x - u from it.
struct node_window {
    int64_t start;
    double offset;
};

// u = round(P*x) - m with ties to even.  A coordinate so far off that the
// rounded product has no exact integer (or is NaN) is placed at 0: such nodes
// are reported by the check, and the walk must still stay on the grid.
inline node_window window_of_node(int64_t period, double x, int64_t m) {
    const double y = static_cast<double>(period) * x;
    double c = std::nearbyint(y);
    if (!(std::fabs(c) < 0x1p53)) c = 0.0;
    return {static_cast<int64_t>(c) - m, (y - c) + static_cast<double>(m)};
}

// Where a node's window lies on the unfolded grid, the grid of the integer
// points z = -m, -m+1, .. of the extension that every transform spreads onto
// and gathers from (index z + m).  A node in [0, 1/2] has its window start
// u = round(P x) - m in [-m, P/2 - m], so the window's first index lies in
// [0, P/2] and the grid needs P/2 + 2m + 2 points per dimension: no window
// wraps.  A coordinate outside the range (reported by the check) is placed
// at the nearest end, centred on its window, so that it stays on the grid.
template <class Kind>
struct rounding_locator : node_coordinates {
    void locate(int64_t j, int64_t t, int64_t &start, double &position) const {
        const int64_t half_period = Kind::period(n[t]) / 2;
        const node_window w = window_of_node(2 * half_period, x[j * d + t], m);
        start = w.start + m;
        position = w.offset;
        if (start < 0 || start > half_period) {
            start = start < 0 ? 0 : half_period;
            position = static_cast<double>(m);
        }
    }
};

// Points per dimension of the unfolded grid: the window starts 0 .. P/2 and
// 2m+2 points from each; the last dimension padded to whole vectors and one
// vector more, so the window step's vector rows stay on it.
template <class Kind, class Plan>
void unfolded_extents(const Plan *plan, int64_t *extent) {
    constexpr int64_t vector = 8;
    for (int64_t t = 0; t < plan->d; ++t) extent[t] = Kind::period(plan->n[t]) / 2 + 2 * plan->m + 2;
    int64_t &last = extent[plan->d - 1];
    last = (last + 2 * vector - 1) / vector * vector;
}

// Position and direction of the fold walk over the range 0 .. end of one
// period.  Stepping turns at either end without a division per point.
struct fold_cursor {
    int64_t position;
    int64_t direction;

    void step(int64_t end) {
        if (position == 0 || position == end) direction = -direction;
        position += direction;
    }
};

template <class Kind>
fold_cursor fold_start(int64_t start, int64_t n) {
    const int64_t period = Kind::period(n);
    int64_t r = start % period;
    if (r < 0) r += period;
    const int64_t v = r <= Kind::fold_end(n) ? r : r - period;
    return v > 0 ? fold_cursor{v, 1} : fold_cursor{-v, -1};
}

// One dimension of a node's window folded onto the stored period: grid
// coordinate and signed weight of each of the `width` points, from the window
// values of the unfolded points.  A sine zero point gets weight 0 on
// coordinate 0.  `adjoint_weights` halves the interior points of the cosine
// grid, which FFTW's DCT-I counts twice.
template <class Kind>
void fold_row(int64_t start, int64_t n, int64_t width, const double *window, bool adjoint_weights,
              int64_t *coordinate, double *weight) {
    fold_cursor cursor = fold_start<Kind>(start, n);
    const int64_t end = Kind::fold_end(n);
    for (int64_t l = 0; l < width; ++l) {
        const int64_t p = cursor.position;
        if constexpr (Kind::odd) {
            const bool zero_point = p == 0 || p == end;
            coordinate[l] = zero_point ? 0 : p - 1;
            weight[l] = zero_point ? 0.0 : static_cast<double>(cursor.direction) * window[l];
        } else {
            coordinate[l] = p;
            weight[l] = (adjoint_weights && p != 0 && p != end) ? 0.5 * window[l] : window[l];
        }
        cursor.step(end);
    }
}

// Per dimension, the number of coefficients and where that dimension's row
// starts in one array of all dimensions' rows (a value per coefficient).
struct coefficient_rows {
    buffer<int64_t> count;
    buffer<int64_t> start;
    int64_t total = 0;

    template <class Kind, class Plan>
    static coefficient_rows of(const Plan *plan, int64_t dims) {
        coefficient_rows rows;
        rows.count = buffer<int64_t>(dims);
        rows.start = buffer<int64_t>(dims);
        for (int64_t t = 0; t < dims; ++t) {
            rows.count[t] = Kind::coefficients(plan->N[t]);
            rows.start[t] = rows.total;
            rows.total += rows.count[t];
        }
        return rows;
    }
};

// Visits the points of extent(0) x .. x extent(d-1) in row-major order (last
// dimension fastest).  Before each point, enter(t, l_t) is called for every
// dimension from the first whose counter changed to the last, so callers keep
// partial products and indices per level; then visit(point number).  Every
// extent must be at least 1; d = 0 visits one point.
template <class Extent, class Enter, class Visit>
void row_major_walk(int64_t d, Extent extent, int64_t *counter, Enter &&enter, Visit &&visit) {
    for (int64_t t = 0; t < d; ++t) counter[t] = 0;
    int64_t from = 0;
    for (int64_t point = 0;; ++point) {
        for (int64_t t = from; t < d; ++t) enter(t, counter[t]);
        visit(point);
        int64_t t = d - 1;
        while (t >= 0 && counter[t] == extent(t) - 1) {
            counter[t] = 0;
            --t;
        }
        if (t < 0) return;
        ++counter[t];
        from = t;
    }
}

// The fast steps stay on the grid only when the cut-off is not negative, the
// fold range has two ends, and every coefficient has its grid position.
template <class Kind>
bool grid_holds_window_and_coefficients(const typename Kind::plan_type *plan) {
    if (plan->m < 0) return false;
    for (int64_t t = 0; t < plan->d; ++t) {
        if (plan->n[t] < Kind::smallest_grid) return false;
        if (Kind::coefficients(plan->N[t]) > plan->n[t]) return false;
    }
    return true;
}

// The doubles of the unfolded grid that the window step of a plan's fast
// operations walks (see unfolded_grid), or 0 where it walks none: a plan
// whose grid cannot hold its windows takes the exact sums, and the full
// tensor's table holds folded grid indices, so its steps walk the stored
// period.  From the sizes and the flags alone, which no call changes, so
// that a plan keeps the one it was made for.
template <class Kind, class Plan>
int64_t unfolded_doubles(const Plan *plan) {
    if (plan->d < 1 || !grid_holds_window_and_coefficients<Kind>(plan)) return 0;
    if (choose_strategy(plan->flags) == window_strategy::tensor) return 0;
    buffer<int64_t> extent(plan->d);
    unfolded_extents<Kind>(plan, extent.get());
    int64_t total = 1;
    for (int64_t t = 0; t < plan->d; ++t)
        if (__builtin_mul_overflow(total, extent[t], &total)) return INT64_MAX; // more than any memory
    return total;
}

// A plan that makes its own FFT buffers (CREATE_FFT_PLANS) keeps its
// unfolded grid behind everything else in fft_buffer_1, from this many
// doubles on (whole pages): in the plan's own mapping and huge pages, as the
// complex plan's grid.  Made for each call, it came from the heap, in small
// pages wherever the process's earlier blocks had left room, and each
// window step, which reads it at random, ran at the speed of those pages.
inline int64_t unfolded_offset(int64_t buffer_doubles) { return (buffer_doubles + 511) / 512 * 512; }

// The scratch of a one-dimensional grid's transform (line_scratch_doubles)
// lies behind the grid in its second buffer, from this many doubles on
// (whole cache lines), so that repeated transforms reuse its pages.  Only
// the plan's own buffers (CREATE_FFT_PLANS) have it.
inline int64_t grid_scratch_offset(int64_t n_total) { return (n_total + 7) / 8 * 8; }

// The doubles of the plan's second FFT buffer: the grid, and behind it the
// scratch of a one-dimensional grid's transform.
template <class Kind>
int64_t second_buffer_doubles(const typename Kind::plan_type *plan) {
    const int64_t scratch = line_scratch_doubles(plan->d, plan->n, Kind::grid_transform, plan->fftw_flags);
    return scratch > 0 ? grid_scratch_offset(plan->n_total) + scratch : plan->n_total;
}

// The doubles of the first buffer before its unfolded grid: the second
// buffer's where the two are one (in place).
template <class Kind>
int64_t first_buffer_doubles(const typename Kind::plan_type *plan) {
    return (plan->flags & OUT_OF_PLACE_FFT) ? plan->n_total : second_buffer_doubles<Kind>(plan);
}

// The plan's unfolded grid (see unfolded_offset), or null where it keeps
// none.
template <class Kind>
double *unfolded_storage(const typename Kind::plan_type *plan) {
    if (!(plan->flags & CREATE_FFT_PLANS) || unfolded_doubles<Kind>(plan) == 0) return nullptr;
    return plan->fft_buffer_1 + unfolded_offset(first_buffer_doubles<Kind>(plan));
}

template <class Kind>
double *grid_scratch(const typename Kind::plan_type *plan) {
    if (!(plan->flags & CREATE_FFT_PLANS) ||
        line_scratch_doubles(plan->d, plan->n, Kind::grid_transform, plan->fftw_flags) == 0)
        return nullptr;
    return plan->fft_buffer_2 + grid_scratch_offset(plan->n_total);
}

// The bytes an initialisation requires of the memory check for a plan of
// its stored sizes and flags (its blocks, and the scratch of its
// precomputation and calls on the calling thread's team).
uint64_t required_bytes(const kivc_plan *plan);
uint64_t required_bytes(const kivs_plan *plan);

} // namespace kivf::detail
