// Random vectors draw from drand48 in a fixed pattern, so seeded runs replay.
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "kivf.h"

namespace {

// Both the library's seed call and srand48 take this seed, so the two sequences can be compared
// draw by draw.
constexpr int64_t seed = 20240611;

TEST(Random, SeedAndDrawAreTheSystemGenerator) {
    kivf_srand48(seed);
    const double first = kivf_drand48(), second = kivf_drand48();
    srand48(seed);
    EXPECT_EQ(first, drand48());
    EXPECT_EQ(second, drand48());
}

// Each complex element takes three draws, keeping the first as its real part and the third as its
// imaginary part. Two elements therefore consume six draws, and the next draw is the seventh.
TEST(Random, UnitComplexUsesFirstAndThirdOfThreeDraws) {
    kivf_complex x[2];
    kivf_srand48(seed);
    kivf_vrand_unit_complex(x, 2);
    const double after = kivf_drand48();
    srand48(seed);
    double d[7];
    for (double &v : d) v = drand48();
    EXPECT_EQ(x[0][0], d[0]);
    EXPECT_EQ(x[0][1], d[2]);
    EXPECT_EQ(x[1][0], d[3]);
    EXPECT_EQ(x[1][1], d[5]);
    EXPECT_EQ(after, d[6]); // exactly six draws consumed
}

// The real vector continues the same sequence after the five shifted draws. Each value is -3 +
// 10d; for example, d = 0.25 gives -0.5, and d below 1 keeps every value under 7.
TEST(Random, ShiftedUnitAndRealIntervals) {
    double shifted[5], real[5];
    kivf_srand48(seed);
    kivf_vrand_shifted_unit_double(shifted, 5);
    kivf_vrand_real(real, 5, -3.0, 7.0);
    srand48(seed);
    for (double v : shifted) EXPECT_EQ(v, drand48() - 0.5);
    for (double v : real) {
        const double d = drand48();
        EXPECT_EQ(v, -3.0 + d * 10.0);
        EXPECT_GE(v, -3.0);
        EXPECT_LT(v, 7.0);
    }
}

} // namespace
