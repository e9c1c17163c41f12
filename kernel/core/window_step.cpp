/*
 * Fills the tables the window steps read: the sort-key bit count, the window's interpolation
 * samples, and one node's full-tensor entries. The interpolation samples are split over the team,
 * each computed alone. The tensor entries are walked like an odometer, reusing the partial
 * products of unchanged leading digits.
 */
#include "window_step.hpp"

namespace kivf::detail {

int64_t key_bits(int64_t d, const int64_t *extent) {
    if (d < 1) return -1;
    // ceil(log2(P)) - 1 for P grid points, in integers so that it stays exact
    // for every P: the bit length of the largest key P-1, minus one.
    int64_t bits = -1;
    // Example: 8 grid points give largest key 7, three shifts, bits = 2.
    for (int64_t largest = product(extent, d) - 1; largest > 0; largest >>= 1) ++bits;
    return bits;
}

void fill_interpolation_table(int64_t length, int64_t K, int64_t m, double shape, double *row) {
    const double m_squared = static_cast<double>(m) * static_cast<double>(m);
    const double n = static_cast<double>(length);
    // Sample i lies n step i = i (m+2)/K grid steps out; at i = K that is m+2, where r2 = m^2 -
    // (m+2)^2 is negative.
    const double step = static_cast<double>(m + 2) / static_cast<double>(K * length);
#pragma omp parallel default(none) shared(row, n, shape, step, K, m_squared)
    {
        const index_range entries = my_static_slice(K + 1);
        for (int64_t i = entries.begin; i < entries.end; ++i) {
            const double y = n * step * static_cast<double>(i);
            row[i] = kaiser_bessel_r2(m_squared - y * y, shape);
        }
    }
}

void fill_tensor_entries(int64_t d, int64_t width, const int64_t *extent, const double *weight,
                         const int64_t *coordinate, double *value, int64_t *index, double *partial,
                         int64_t *counters) {
    // The caller's 2d+1 integers: d digits, then d+1 partial indices.
    int64_t *digit = counters, *partial_index = counters + d;
    for (int64_t t = 0; t < d; ++t) digit[t] = 0;
    partial[0] = 1.0;
    partial_index[0] = 0;
    // width is 2m+2, so this recovers m.
    const int64_t entries = window_points(d, (width - 2) / 2);
    int64_t changed = 0;
    for (int64_t e = 0; e < entries; ++e) {
        for (int64_t t = changed; t < d; ++t) {
            partial[t + 1] = partial[t] * weight[t * width + digit[t]];
            partial_index[t + 1] = partial_index[t] * extent[t] + coordinate[t * width + digit[t]];
        }
        value[e] = partial[d];
        index[e] = partial_index[d];
        // Stops before advancing, since the odometer never resets digit 0 and would push it to
        // width.
        if (e + 1 == entries) break;
        // Advance like an odometer, the last dimension first.
        int64_t t = d - 1;
        while (t > 0 && digit[t] == width - 1) digit[t--] = 0;
        ++digit[t];
        changed = t;
    }
}

} // namespace kivf::detail
