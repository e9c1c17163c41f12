// The fast FFT lengths that the spherical and nonequispaced-frequency plans
// choose for their inner grids.
#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "util/fft_length.hpp"

namespace {

using kivf::detail::fast_fft_length;

TEST(FastFftLength, SmallestLengthWithFactorsUpToSevenAndAtMostEightTwos) {
    struct length_case {
        int64_t least;
        bool even;
        int64_t expected;
    };
    const length_case cases[] = {
        {52, true, 54},             // 4 * 13 -> 2 * 27
        {48, true, 50},             // 2^4 * 3 has too many twos -> 2 * 25
        {48, false, 49},            // odd lengths allowed: 7^2
        {168, true, 168},           // 8 * 3 * 7 is fast already
        {4092, false, 4116},        // 4 * 3 * 11 * 31 -> 4 * 3 * 7^3
        {4096, false, 4116},        // 2^12 -> 4 * 3 * 7^3
        {2328, true, 2430},         // 8 * 3 * 97 -> 2 * 3^5 * 5
        {2359320, true, 2361960},   // 120 * 19661 -> 8 * 3^10 * 5
        {1, false, 1},
        {1, true, 2},
        {0, true, 0},               // nothing to round
        {-6, false, -6},
        {INT_MAX, false, INT_MAX},  // 2^31 - 1 is prime and nothing fast lies above it
        {int64_t{INT_MAX} + 1, true, int64_t{INT_MAX} + 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fast_fft_length(c.least, c.even), c.expected) << c.least << (c.even ? " even" : "");
}

TEST(FastFftLength, EveryLengthUpToTwoThousandIsTheNextFastOne) {
    // Against a walk over the integers with trial division.
    auto fast = [](int64_t n, bool even) {
        int64_t twos = 0;
        while (n % 2 == 0) n /= 2, ++twos;
        for (int64_t p : {3, 5, 7})
            while (n % p == 0) n /= p;
        return n == 1 && twos <= 3 && (!even || twos >= 1);
    };
    for (bool even : {false, true})
        for (int64_t least = 1; least <= 2000; ++least) {
            int64_t expected = least;
            while (!fast(expected, even)) ++expected;
            ASSERT_EQ(fast_fft_length(least, even), expected) << least << (even ? " even" : "");
        }
}

} // namespace
