// Vector norms, copies and updates, and the multi-dimensional half swap.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "kivf.h"

namespace {

// Small vectors with distinct, exactly representable parts, so that every
// kernel's result is exact and a mixed-up index or part shows.
struct vectors {
    // Every vectors object starts from these same values, so a test can compare a fresh `before`
    // object with one that a kernel has changed.
    static constexpr int n = 5;
    kivf_complex xc[n] = {{1, -2}, {0.5, 3}, {-4, 0.25}, {2, 2}, {-1, -0.5}};
    kivf_complex yc[n] = {{3, 1}, {-2, 0.5}, {1, -1}, {0, 4}, {0.25, 2}};
    double xd[n] = {1, -2, 0.5, 3, -4};
    double yd[n] = {3, 1, -2, 0.5, 1};
    double w[n] = {2, 0.5, 1, 4, 0.25};
    // w2 holds a negative weight; the norms below only use it squared, so their sums stay
    // nonnegative.
    double w2[n] = {1, 2, 0.5, -1, 4};
};

TEST(VectorNorms, AgainstDirectSums) {
    vectors v;
    double dot_c = 0, dot_d = 0, dot_wc = 0, dot_wd = 0, dot_ww2 = 0, dot_w2 = 0;
    for (int k = 0; k < vectors::n; ++k) {
        // abs2 is |x_k|^2 built from dyadic parts, so it is exact: for k = 0 it is 1 + 4 = 5, and
        // for k = 2 it is 16 + 0.0625 = 16.0625.
        const double abs2 = v.xc[k][0] * v.xc[k][0] + v.xc[k][1] * v.xc[k][1];
        dot_c += abs2;
        dot_d += v.xd[k] * v.xd[k];
        dot_wc += v.w[k] * abs2;
        dot_wd += v.w[k] * v.xd[k] * v.xd[k];
        // For k = 3 this adds w * w2^2 * |x|^2 = 4 * 1 * 8 = 32.
        dot_ww2 += v.w[k] * v.w2[k] * v.w2[k] * abs2;
        dot_w2 += v.w2[k] * v.w2[k] * abs2;
    }
    // EXPECT_EQ can replace a tolerance because every partial sum is exactly representable, so a
    // kernel that adds the terms in another order still gives the same bits.
    EXPECT_EQ(kivf_dot_complex(v.xc, vectors::n), dot_c);
    EXPECT_EQ(kivf_dot_double(v.xd, vectors::n), dot_d);
    EXPECT_EQ(kivf_dot_w_complex(v.xc, v.w, vectors::n), dot_wc);
    EXPECT_EQ(kivf_dot_w_double(v.xd, v.w, vectors::n), dot_wd);
    EXPECT_EQ(kivf_dot_w_w2_complex(v.xc, v.w, v.w2, vectors::n), dot_ww2);
    EXPECT_EQ(kivf_dot_w2_complex(v.xc, v.w2, vectors::n), dot_w2);
    // A length of zero or below gives the empty sum, 0.
    for (int64_t n : {0, -3}) {
        EXPECT_EQ(kivf_dot_complex(v.xc, n), 0.0);
        EXPECT_EQ(kivf_dot_double(v.xd, n), 0.0);
        EXPECT_EQ(kivf_dot_w_complex(v.xc, v.w, n), 0.0);
        EXPECT_EQ(kivf_dot_w_double(v.xd, v.w, n), 0.0);
        EXPECT_EQ(kivf_dot_w_w2_complex(v.xc, v.w, v.w2, n), 0.0);
        EXPECT_EQ(kivf_dot_w2_complex(v.xc, v.w2, n), 0.0);
    }
}

// One row per update: the kernel on both twins and its formula per part.
struct update_case {
    const char *name;
    void (*complex_kernel)(vectors &, int64_t);
    void (*double_kernel)(vectors &, int64_t);
    // Called once for each real part, with x, w and y taken from the unchanged `before` copy at
    // the same index.
    double (*formula)(double x, double w, double y);
};

// Both scalars are dyadic, so a * y, b * y and a * w * y are exact for every part of the vectors.
constexpr double a = -1.5, b = 0.75;

const update_case update_cases[] = {
    {"cp", [](vectors &v, int64_t n) { kivf_cp_complex(v.xc, v.yc, n); },
     [](vectors &v, int64_t n) { kivf_cp_double(v.xd, v.yd, n); }, [](double, double, double y) { return y; }},
    {"cp_a", [](vectors &v, int64_t n) { kivf_cp_a_complex(v.xc, v.yc, n, a); },
     [](vectors &v, int64_t n) { kivf_cp_a_double(v.xd, v.yd, n, a); },
     [](double, double, double y) { return a * y; }},
    {"cp_w", [](vectors &v, int64_t n) { kivf_cp_w_complex(v.xc, v.w, v.yc, n); },
     [](vectors &v, int64_t n) { kivf_cp_w_double(v.xd, v.w, v.yd, n); },
     [](double, double w, double y) { return w * y; }},
    {"upd_axpy", [](vectors &v, int64_t n) { kivf_upd_axpy_complex(v.xc, v.yc, n, a); },
     [](vectors &v, int64_t n) { kivf_upd_axpy_double(v.xd, v.yd, n, a); },
     [](double x, double, double y) { return a * x + y; }},
    {"upd_xpay", [](vectors &v, int64_t n) { kivf_upd_xpay_complex(v.xc, v.yc, n, a); },
     [](vectors &v, int64_t n) { kivf_upd_xpay_double(v.xd, v.yd, n, a); },
     [](double x, double, double y) { return x + a * y; }},
    {"upd_axpby", [](vectors &v, int64_t n) { kivf_upd_axpby_complex(v.xc, v.yc, n, a, b); },
     [](vectors &v, int64_t n) { kivf_upd_axpby_double(v.xd, v.yd, n, a, b); },
     [](double x, double, double y) { return a * x + b * y; }},
    {"upd_xpawy", [](vectors &v, int64_t n) { kivf_upd_xpawy_complex(v.xc, v.w, v.yc, n, a); },
     [](vectors &v, int64_t n) { kivf_upd_xpawy_double(v.xd, v.w, v.yd, n, a); },
     [](double x, double w, double y) { return x + a * w * y; }},
    {"upd_axpwy", [](vectors &v, int64_t n) { kivf_upd_axpwy_complex(v.xc, v.w, v.yc, n, a); },
     [](vectors &v, int64_t n) { kivf_upd_axpwy_double(v.xd, v.w, v.yd, n, a); },
     [](double x, double w, double y) { return a * x + w * y; }},
};

// As an example, upd_axpy on xd[0] = 1 and yd[0] = 3 must give -1.5 * 1 + 3 = 1.5 exactly.
TEST(VectorUpdates, EachKernelOnBothTwins) {
    for (const auto &c : update_cases) {
        SCOPED_TRACE(c.name);
        const vectors before;
        vectors v;
        // Both kernels run on one object because the complex kernel touches only xc and yc, and
        // the double kernel touches only xd and yd, so neither changes the other's inputs.
        c.complex_kernel(v, vectors::n);
        c.double_kernel(v, vectors::n);
        for (int k = 0; k < vectors::n; ++k) {
            // Scalars and weights act on the real and imaginary parts alike.
            for (int p = 0; p < 2; ++p)
                EXPECT_EQ(v.xc[k][p], c.formula(before.xc[k][p], before.w[k], before.yc[k][p])) << "k = " << k;
            EXPECT_EQ(v.xd[k], c.formula(before.xd[k], before.w[k], before.yd[k])) << "k = " << k;
            // The inputs stay as they were.
            EXPECT_EQ(v.yc[k][0], before.yc[k][0]);
            EXPECT_EQ(v.yc[k][1], before.yc[k][1]);
            EXPECT_EQ(v.yd[k], before.yd[k]);
        }
    }
}

// Only the x arrays are checked here, because they are the only arrays any kernel writes.
TEST(VectorUpdates, NothingHappensForEmptyOrNegativeLength) {
    for (const auto &c : update_cases) {
        for (int64_t n : {0, -1}) {
            const vectors before;
            vectors v;
            c.complex_kernel(v, n);
            c.double_kernel(v, n);
            for (int k = 0; k < vectors::n; ++k) {
                EXPECT_EQ(v.xc[k][0], before.xc[k][0]) << c.name;
                EXPECT_EQ(v.xc[k][1], before.xc[k][1]) << c.name;
                EXPECT_EQ(v.xd[k], before.xd[k]) << c.name;
            }
        }
    }
}

// Array of shape N with element i holding (i, -i), so every move is visible.
std::vector<double> numbered(int64_t count) {
    // Real and imaginary parts are interleaved, so element i sits at 2i and 2i + 1; a count of
    // zero gives an empty vector.
    std::vector<double> parts(2 * count);
    for (int64_t i = 0; i < count; ++i) {
        parts[2 * i] = static_cast<double>(i);
        parts[2 * i + 1] = -static_cast<double>(i);
    }
    return parts;
}

// The doubles are viewed as count complex entries of two parts each, with the real part first,
// which matches the [0] and [1] indexing of kivf_complex above.
kivf_complex *as_complex(std::vector<double> &parts) { return reinterpret_cast<kivf_complex *>(parts.data()); }

// Where index l of an extent B goes: the first B/2 indices and the next B/2
// trade places; an odd extent keeps its last index.
int64_t shifted_index(int64_t l, int64_t B) {
    // For B = 5, h = 2, and indices 0, 1, 2, 3, 4 go to 2, 3, 0, 1, 4; each index pairs with l +
    // h, so applying the mapping twice returns l.
    const int64_t h = B / 2;
    return l < h ? l + h : (l < 2 * h ? l - h : l);
}

// The half swap by its multi-index mapping, independent of any slab layout.
std::vector<double> shifted_by_index(const std::vector<double> &in, const std::vector<int64_t> &N) {
    std::vector<double> out(in.size());
    const int64_t count = static_cast<int64_t>(in.size() / 2);
    // i is decoded row-major, with the last dimension varying fastest, and target is rebuilt with
    // the same strides. For N = {2, 4} and i = 1, the last coordinate 1 maps to 3, the first
    // coordinate 0 maps to 1, so target = 3 + 1 * 4 = 7.
    for (int64_t i = 0; i < count; ++i) {
        int64_t rest = i, target = 0, scale = 1;
        for (int64_t t = static_cast<int64_t>(N.size()) - 1; t >= 0; --t) {
            target += shifted_index(rest % N[t], N[t]) * scale;
            rest /= N[t];
            scale *= N[t];
        }
        // This is a scatter: out[target] receives in[i], so storage position target ends up
        // holding the original number i.
        out[2 * target] = in[2 * i];
        out[2 * target + 1] = in[2 * i + 1];
    }
    return out;
}

TEST(Fftshift, SmallExamples) {
    struct {
        std::vector<int64_t> N;
        std::vector<double> expected; // real parts in storage order
    } cases[] = {
        {{4}, {2, 3, 0, 1}},
        {{5}, {2, 3, 0, 1, 4}},
        {{2, 4}, {6, 7, 4, 5, 2, 3, 0, 1}},
        {{1}, {0}},
        {{3}, {1, 0, 2}},
    };
    for (const auto &c : cases) {
        // The count is the size of the expected row, which is the product of the extents in N.
        std::vector<double> parts = numbered(static_cast<int64_t>(c.expected.size()));
        kivf_fftshift_complex(as_complex(parts), static_cast<int64_t>(c.N.size()), c.N.data());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(parts[2 * i], c.expected[i]) << "size " << c.expected.size() << ", i = " << i;
            EXPECT_EQ(parts[2 * i + 1], -c.expected[i]);
        }
    }
}

TEST(Fftshift, MatchesIndexMappingAndIsItsOwnInverse) {
    // The shapes mix odd extents and extents of one, where the last or only index stays in place.
    const std::vector<std::vector<int64_t>> shapes = {{6}, {7}, {3, 5}, {4, 1, 6}, {2, 3, 4}, {5, 2, 3, 3}, {1, 1}, {8, 8}};
    for (const auto &N : shapes) {
        int64_t count = 1;
        for (int64_t e : N) count *= e;
        const std::vector<double> original = numbered(count);
        std::vector<double> parts = original;
        kivf_fftshift_complex(as_complex(parts), static_cast<int64_t>(N.size()), N.data());
        EXPECT_EQ(parts, shifted_by_index(original, N)) << "d = " << N.size() << ", count = " << count;

        // The 32-bit twin moves the same elements.
        std::vector<int> N32(N.begin(), N.end());
        std::vector<double> parts32 = original;
        kivf_fftshift_complex_int(as_complex(parts32), static_cast<int>(N32.size()), N32.data());
        EXPECT_EQ(parts32, parts);

        // Because every index pairs with its partner (see shifted_index), a second shift must
        // restore the original bits.
        kivf_fftshift_complex(as_complex(parts), static_cast<int64_t>(N.size()), N.data());
        EXPECT_EQ(parts, original);
    }
}

TEST(Fftshift, NoDimensionsOrEmptyExtentsLeaveArrayUnchanged) {
    const std::vector<double> original = numbered(4);
    std::vector<double> parts = original;
    // With no dimensions, the null extent array must never be read.
    kivf_fftshift_complex(as_complex(parts), 0, nullptr);
    EXPECT_EQ(parts, original);
    // An extent of zero or below describes no elements; the others must not
    // be swapped on the strength of a product of two negative extents.
    const int64_t shapes[][3] = {{4, 0, 2}, {-2, -2, 1}, {-1, 4, 1}};
    for (const auto &N : shapes) {
        kivf_fftshift_complex(as_complex(parts), 3, N);
        EXPECT_EQ(parts, original);
    }
    // The int twin gets the same test: the product of these extents is 4, but two of the extents
    // are negative.
    const int N32[] = {-2, 2, -1};
    kivf_fftshift_complex_int(as_complex(parts), 3, N32);
    EXPECT_EQ(parts, original);
}

} // namespace
