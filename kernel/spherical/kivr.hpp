// Internal view of the rotation-group plan: the coefficient layout and the
// polynomial-transform families.
//
// Coefficients: the run of order pair (k, m) holds degrees
// max(|k|, |m|) .. B; runs follow k = -B .. B (outer), m = -B .. B (inner).
// The number of coefficients grows like (4/3) B^3, so every offset is
// 64-bit: from B = 810 on, the offsets no longer fit 32 bits.
//
// Families: one per order pair (k, m) with |k|, |m| <= Nf, where Nf is the
// polynomial-transform length (a power of two >= B for the fast forms, so
// that the cascade has whole levels; degrees above B are zero).
#pragma once

#include <cstdint>

#include "kivr.h"

namespace kivf::detail {

// max(|k|, |m|): the lowest degree of orders (k, m).
inline int64_t kivr_first_degree(int64_t k, int64_t m) {
    const int64_t a = k < 0 ? -k : k, b = m < 0 ? -m : m;
    return a > b ? a : b;
}

// Coefficients of orders (k, m): degrees max(|k|, |m|) .. B.
inline int64_t kivr_run_length(int64_t B, int64_t k, int64_t m) { return B + 1 - kivr_first_degree(k, m); }

// (B+1)(4(B+1)^2 - 1)/3 = sum over l of (2l+1)^2.
inline int64_t kivr_coefficient_count(int64_t B) {
    if (B < 0) return 0;
    return (B + 1) * (4 * (B + 1) * (B + 1) - 1) / 3;
}

// base(k): the coefficients of all orders k' < k, sum over k' = -B .. k-1 of
// (B+1)^2 - k'^2.
inline int64_t kivr_block_offset(int64_t B, int64_t k) {
    return (B + 1 + k) * (B + 1) * (B + 1) - ((2 * B + 3) * (B + 2) * (B + 1) + (k - 1) * k * (2 * k - 1)) / 6;
}

// posN(n, m, B): the coefficients of orders (m, n') with n' = -B .. n-1 inside
// the block of order m.
inline int64_t posN(int64_t n, int64_t m, int64_t B) {
    int64_t offset = 0;
    for (int64_t n_previous = -B; n_previous < n; ++n_previous) offset += kivr_run_length(B, m, n_previous);
    return offset;
}

// Position of f_hat^l_{k,m}.
inline int64_t kivr_coefficient_index(int64_t B, int64_t l, int64_t k, int64_t m) {
    return kivr_block_offset(B, k) + posN(m, k, B) + l - kivr_first_degree(k, m);
}

// The polynomial-transform sets a plan of bandwidth B with these flags uses:
// families of length Nf (log2 of the set's length t), set flags.
struct kivr_family_shape {
    int length;
    int length_log2;
    unsigned fpt_flags;

    // The polynomial-transform sets read the coefficients of degrees up to
    // their length 2^t, which exceeds `length` when that is not a power of two.
    int row_degree() const { return 1 << length_log2; }
    int family_count() const { return (2 * length + 1) * (2 * length + 1); }
    int family_index(int k, int m) const { return (k + length) * (2 * length + 1) + (m + length); }
};

kivr_family_shape kivr_families(int B, unsigned flags);

// The largest bandwidth whose family count (2 Nf + 1)^2 fits an int.
int kivr_largest_bandwidth(unsigned flags);

} // namespace kivf::detail
