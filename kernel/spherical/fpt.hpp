// What the set, the fast cascade and the direct sums of the polynomial
// transform share.
//
// The cascade rests on the identity
//     P_c+k = Q_k(x; c) P_c + gamma[c+1] Q_k-1(x; c+1) P_c-1,
// Q being the associated polynomials started at offset c.  A step of level
// tau (plength = 2^(tau+1), half = 2^tau) and index l takes the multipliers
// of P_plength*l+half and P_plength*l+half+1 (Chebyshev series of length
// half) onto P_plength*l and P_plength*l+1 with c = plength*l + 1; its four
// matrix blocks hold, at the plength Chebyshev nodes of length plength,
//     a11 = W(half-1; c), a12 = W(half; c), a21 = V(half-1; c), a22 = V(half; c)
// where V(k; c) = Q_k(x; c) and W(k; c) = Q_k-1(x; c+1).  The products have
// degree below plength, so a DCT-III, the pointwise product and a DCT-II of
// length plength give them exactly.  A stabilised step uses the same identity
// with c = 1 (onto P_0 and P_1 directly) at a length Ns that holds the degree.
//
// Associated Legendre families of order m (FPT_ORDER_SYMMETRY) have beta = 0
// from family index m+1 on, so a step with c >= m has blocks of definite
// parity: a11 and a22 even, a12 and a21 odd.  Such steps store only the
// positive half of the nodes and mirror the rest (node L-1-j is -x_j).  For
// stabilised steps (c = 1) the parity holds for every degree when m <= 1, and
// for m >= 2 only once the degrees leave the order-building range
// (k1 - 1 >= m - 2 with k1 = plength*l + half - 1); there the family's start
// factors give a21 = (1+x) a11 and a22 = (1+x) a12, so two half blocks
// suffice.  Inside the order-building range no parity holds and the step
// keeps its four full blocks.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kivf_fpt.h"
#include "util/fft_planning.hpp"

namespace kivf::detail::fpt {

// The shapes a stabilised step's matrix takes.
enum class stabilised_form {
    full,          // four blocks of Ns values, no symmetry
    full_mirrored, // four blocks of Ns values, the upper half of the nodes mirrored (m <= 1)
    even_half,     // b1 = V(k1-1; 2), b2 = V(k1; 2) at Ns/2 nodes (even m >= 2)
    odd_half,      // b1 = V(k1; 1), b2 = V(k2; 1) at Ns/2 nodes (odd m >= 3)
};

inline stabilised_form stabilised_form_of(unsigned flags, int m, int k1) {
    if (!(flags & FPT_ORDER_SYMMETRY)) return stabilised_form::full;
    if (m <= 1) return stabilised_form::full_mirrored;
    if (k1 - 1 < m - 2) return stabilised_form::full;
    return m % 2 == 0 ? stabilised_form::even_half : stabilised_form::odd_half;
}

// Doubles a stabilised step of length Ns keeps in `matrix`.
inline int64_t stabilised_matrix_size(stabilised_form form, int Ns) {
    return form == stabilised_form::even_half || form == stabilised_form::odd_half ? Ns : int64_t{4} * Ns;
}

// Whether the stable step (plength, l) of family m keeps half blocks.
inline bool symmetric_stable_step(unsigned flags, int m, int plength, int l) {
    return (flags & FPT_ORDER_SYMMETRY) && int64_t{plength} * l >= int64_t{m} - 1;
}

// Nodes a stable step holds per block.
inline int stable_block_size(unsigned flags, int m, int plength, int l) {
    return symmetric_stable_step(flags, m, plength, l) ? plength / 2 : plength;
}

// The first degree the cascade must carry for a family of first degree
// k_start: lowered to 2 below the next power of two, where the top
// coefficient of a transform of that length folds in.
inline int first_active_degree(int k_start) {
    const int64_t next = kivf_next_power_of_2(k_start);
    const int64_t lowered = k_start < next - 2 ? k_start : next - 2;
    return lowered > 0 ? static_cast<int>(lowered) : 0;
}

// The family m of a set, or null where there is none to use.
inline fpt_family *family_of(const fpt_context *set, int m) {
    if (!set || !set->families || m < 0 || m >= set->family_count) return nullptr;
    return set->families + m;
}

// States of fpt_family::precomputed.
constexpr unsigned char not_precomputed = 0;
constexpr unsigned char precomputed = 1;
constexpr unsigned char awaiting_storage = 2; // stabilised steps marked inside a parallel region
constexpr unsigned char awaiting_values = 3;  // their storage made, values still to compute

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

inline void fill(kivf_complex *v, int64_t count, double value) {
    for (int64_t i = 0; i < count; ++i) v[i][0] = v[i][1] = value;
}

// The checks every transform makes before it computes, for the fast or the
// direct part of family m.  Returns the family when the call computes;
// otherwise writes what the call gives and returns null: nothing when the
// family or degree is out of range or the set skips that part, zeros for an
// empty sum (k_end below the first degree; only the forward forms write),
// NaN when the family's part was never (completely) computed.  `out` is y
// (forward) or x (transposed).
inline const fpt_family *enter_call(const fpt_context *set, int m, int k_end, bool fast, bool forward,
                                    kivf_complex *out) {
    const fpt_family *family = family_of(set, m);
    if (!family || k_end < 0 || k_end > set->max_length) return nullptr;
    if (set->flags & (fast ? FPT_SKIP_FAST : FPT_SKIP_DIRECT)) return nullptr;
    const int k_start = family->first_degree;
    if (k_start > k_end) {
        if (forward) fill(out, int64_t{k_end} + 1, 0.0);
        return nullptr;
    }
    const bool ready = fast ? family->steps && family->precomputed == precomputed : family->direct_alpha != nullptr;
    if (!ready) {
        fill(out, forward ? int64_t{k_end} + 1 : int64_t{k_end} - k_start + 1, not_a_number);
        return nullptr;
    }
    return family;
}
inline void copy(kivf_complex *to, const kivf_complex *from, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        to[i][0] = from[i][0];
        to[i][1] = from[i][1];
    }
}

// Chebyshev nodes of length L, x_j = cos((j + 1/2) pi / L), in this order of
// operations so that every user of a length sees the same values.
inline double chebyshev_node(int j, int L) {
    constexpr double pi = 3.14159265358979323846;
    return std::cos((j + 0.5) * (pi / L));
}

// A DCT of the two interleaved real sequences (real and imaginary parts) of
// a complex vector of length L, in place when in == out; made under the
// library's planning lock for one thread: a set serves one thread, and its
// transforms (at most 2N points) are far too short to share.
fftw_plan plan_pair_dct(int L, fftw_r2r_kind kind, kivf_complex *in, kivf_complex *out, unsigned flags);

// A set's DCT plan run in place on v (a step vector, result or work).
inline void execute_in_place(fftw_plan plan, kivf_complex *v) { fftw_execute_r2r(plan, v[0], v[0]); }

} // namespace kivf::detail::fpt
