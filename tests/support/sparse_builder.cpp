#include "sparse_builder.hpp"

#include <algorithm>
#include <cstring>

#include "util/fft_planning.hpp"

namespace kivf_test {

namespace {

int64_t pow2(int64_t e) { return int64_t{1} << e; }

template <class T>
T *allocate(int64_t count) {
    auto *p = static_cast<T *>(kivf_malloc(sizeof(T) * static_cast<size_t>(std::max<int64_t>(count, 0))));
    std::memset(static_cast<void *>(p), 0, sizeof(T) * static_cast<size_t>(std::max<int64_t>(count, 0)));
    return p;
}

void init_plan(kivf_plan *plan, const std::vector<int> &N, int M, int m, int oversampling, unsigned flags) {
    std::vector<int> n;
    for (int v : N) n.push_back(oversampling * v);
    std::memset(plan, 0, sizeof *plan);
    kivf_init_guru(plan, static_cast<int>(N.size()), N.data(), M, n.data(), m, flags, FFTW_ESTIMATE);
}

// Bandwidths of the block plan at level i: (2^r, 2^(J-r)) or (2^r, 2^i, 2^(J-r)).
std::vector<int64_t> level_bandwidths(int d, int J, int i) {
    const int r = std::min(i, J - i);
    if (d == 2) return {pow2(r), pow2(J - r)};
    return {pow2(r), pow2(i), pow2(J - r)};
}

// Adds the frequencies of one block: a rectangle along whose coordinate c
// lie B <= k < 2B (sign +) or -2B <= k < -B (sign -), B = 2^(J-i), and the
// centred band of 2^i along the others.  Its coefficients are row-major
// over the block plan's dimensions; coordinate c sits on the plan dimension
// of bandwidth B (the last one while B is the longest, i < J-i; the first
// one once it is the shortest), the other coordinates fill the remaining
// dimensions in ascending order; when all bandwidths are equal the
// coordinates keep their own dimensions.
void add_block(std::vector<std::vector<int64_t>> &out, int d, int J, int i, int c, int sign) {
    const std::vector<int64_t> N = level_bandwidths(d, J, i);
    const int64_t B = pow2(J - i);
    std::vector<int> coordinate_of(d);
    if (std::all_of(N.begin(), N.end(), [&](int64_t v) { return v == N[0]; })) {
        for (int t = 0; t < d; ++t) coordinate_of[t] = t;
    } else {
        const int moved_dimension = N[0] == B ? 0 : d - 1;
        int next = 0;
        for (int t = 0; t < d; ++t) {
            if (t == moved_dimension) {
                coordinate_of[t] = c;
            } else {
                if (next == c) ++next;
                coordinate_of[t] = next++;
            }
        }
    }
    int64_t count = 1;
    for (int64_t v : N) count *= v;
    for (int64_t q = 0; q < count; ++q) {
        std::vector<int64_t> k(d);
        int64_t rest = q;
        for (int t = d - 1; t >= 0; --t) {
            const int64_t digit = rest % N[t];
            rest /= N[t];
            k[coordinate_of[t]] = coordinate_of[t] == c ? (sign > 0 ? B : -2 * B) + digit : digit - N[t] / 2;
        }
        out.push_back(k);
    }
}

} // namespace

sparse_plan::sparse_plan(int d, int J, int M, int m, int oversampling, long seed) {
    std::memset(&plan, 0, sizeof plan);
    const int top = (J + 1) / 2, N_full = static_cast<int>(pow2(J + 2));
    const int Nc = static_cast<int>(pow2(J - top + 1));

    // The frequencies in storage order: levels, blocks, then the central cube.
    for (int i = 0; i <= top; ++i)
        for (int b = 0; b < 2 * d; ++b) {
            if (d == 2) add_block(frequencies_, 2, J, i, b % 2 == 0 ? 1 : 0, b < 2 ? +1 : -1);
            else add_block(frequencies_, 3, J, i, b % 3, b < 3 ? +1 : -1);
        }
    int64_t central = 1;
    for (int t = 0; t < d; ++t) central *= Nc;
    for (int64_t q = 0; q < central; ++q) {
        std::vector<int64_t> k(d);
        for (int t = d - 1, rest = static_cast<int>(q); t >= 0; --t, rest /= Nc) k[t] = rest % Nc - Nc / 2;
        frequencies_.push_back(k);
    }

    plan.N_total = static_cast<int64_t>(frequencies_.size());
    plan.M_total = M;
    plan.f_hat = allocate<kivf_complex>(plan.N_total);
    plan.f = allocate<kivf_complex>(M);
    plan.apply_trafo = [](void *p) { kivx_trafo(static_cast<kivx_plan *>(p)); };
    plan.apply_adjoint = [](void *p) { kivx_adjoint(static_cast<kivx_plan *>(p)); };
    plan.d = d;
    plan.cross_level = J;
    plan.oversampling_factor = oversampling;
    plan.flags = KIVX_DIRECT_INDEX;
    plan.sparse_to_full = allocate<int>(plan.N_total);
    for (int64_t k = 0; k < plan.N_total; ++k) {
        int64_t e = 0;
        for (int t = 0; t < d; ++t) e = e * N_full + frequencies_[k][t] + N_full / 2;
        plan.sparse_to_full[k] = static_cast<int>(e);
    }

    // The block plan at the sizes of its largest level (d = 3; all levels
    // have as many grid points for d = 2), so that its buffers serve all;
    // then one pair of FFTW plans per level on those buffers, entry 0 in the
    // block plan, which releases it.
    const int levels = d == 2 ? J / 2 + 1 : top + 1;
    const int largest = d == 2 ? 0 : top;
    std::vector<int> block_N;
    for (int64_t v : level_bandwidths(d, J, largest)) block_N.push_back(static_cast<int>(v));
    init_plan(&block_, block_N, M, m, oversampling, ALLOC_X | ALLOC_F | CREATE_FFT_PLANS | SORT_NODE_INDICES);
    kivf::detail::destroy_plan(block_.fft_plan_forward);
    kivf::detail::destroy_plan(block_.fft_plan_backward);
    plan.level_fft_plans_1 = allocate<fftw_plan>(levels);
    plan.level_fft_plans_2 = allocate<fftw_plan>(levels);
    for (int e = 0; e < levels; ++e) {
        // d = 2 counts levels by r = min(i, J-i) <= J/2, whose bandwidths are
        // those of level i = r; d = 3 by i.
        std::vector<int> n;
        for (int64_t v : level_bandwidths(d, J, e)) n.push_back(static_cast<int>(oversampling * v));
        plan.level_fft_plans_1[e] = kivf::detail::plan_dft(d, n.data(), block_.fft_buffer_1, block_.fft_buffer_2,
                                                           FFTW_FORWARD, FFTW_ESTIMATE);
        plan.level_fft_plans_2[e] = kivf::detail::plan_dft(d, n.data(), block_.fft_buffer_2, block_.fft_buffer_1,
                                                           FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    block_.fft_plan_forward = plan.level_fft_plans_1[0];
    block_.fft_plan_backward = plan.level_fft_plans_2[0];
    plan.block_plan = &block_;

    // The central cube reads the block plan's nodes and keeps a window table.
    init_plan(&center_, std::vector<int>(d, Nc), M, m, oversampling,
              ALLOC_F | CREATE_FFT_PLANS | PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | SORT_NODE_INDICES);
    center_.x = block_.x;
    plan.center_plan = &center_;

    // Short plans, entry l of bandwidth 2^(J-l).
    const int64_t count = std::max<int64_t>(kivf_log2i(m) + 1, 0);
    plan.short_plans_1d = allocate<kivf_plan>(count);
    if (d == 3) plan.short_plans_2d = allocate<kivf_plan>(count);
    const unsigned short_flags = ALLOC_X | ALLOC_F | CREATE_FFT_PLANS | PRE_PHI_HUT_INV | PRE_PSI_PER_DIM;
    for (int64_t l = 0; l < count; ++l) {
        const int length = J - l >= 0 ? static_cast<int>(pow2(J - l)) : 1;
        if (d == 2) {
            init_plan(&plan.short_plans_1d[l], {length}, M, m, oversampling, short_flags);
        } else if (J - l >= 0 && length > m) {
            init_plan(&plan.short_plans_1d[l], {length}, M, m, oversampling, short_flags);
            init_plan(&plan.short_plans_2d[l], {length, length}, M, m, oversampling, short_flags);
        }
    }

    if (d == 2) {
        plan.x_swapped = allocate<double>(2 * M);
    } else {
        plan.x_perm_102 = allocate<double>(3 * M);
        plan.x_perm_201 = allocate<double>(3 * M);
        plan.x_perm_120 = allocate<double>(3 * M);
        plan.x_perm_021 = allocate<double>(3 * M);
    }

    kivf_srand48(seed);
    kivx_init_random_nodes_coeffs(&plan);
}

sparse_plan::~sparse_plan() { kivx_finalize(&plan); }

} // namespace kivf_test
