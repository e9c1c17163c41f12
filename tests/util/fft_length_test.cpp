// The fast FFT lengths that the spherical and nonequispaced-frequency plans
// choose for their inner grids.
#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "util/fft_length.hpp"

namespace {

using kivf::detail::fast_fft_length;

TEST(FastFftLength, SmallestLengthWithFactorsUpToSeven) {
    struct length_case {
        int64_t least;
        bool even;
        int most_twos;
        int64_t expected;
    };
    const length_case cases[] = {
        {52, true, 3, 54},                      // 4 * 13 -> 2 * 27
        {48, true, 3, 50},                      // 2^4 * 3 has too many twos -> 2 * 25
        {48, true, INT_MAX, 48},
        {48, false, 3, 49},                     // odd lengths allowed: 7^2
        {168, true, 3, 168},                    // 8 * 3 * 7 is fast already
        {4092, false, 3, 4116},                 // 4 * 3 * 11 * 31 -> 4 * 3 * 7^3
        {4096, false, 3, 4116},                 // 2^12 -> 4 * 3 * 7^3
        {4096, true, INT_MAX, 4096},
        {2328, true, 3, 2430},                  // 8 * 3 * 97 -> 2 * 3^5 * 5
        {2328, true, INT_MAX, 2352},            // -> 2^4 * 3 * 7^2
        {2359320, true, INT_MAX, 2361960},      // 120 * 19661 -> 8 * 3^10 * 5
        {1, false, 3, 1},
        {1, true, 3, 2},
        {3, true, 0, 3},                        // no two allowed: `even` cannot hold, `least` stays
        {0, true, 3, 0},                        // nothing to round
        {-6, false, 3, -6},
        {INT_MAX, false, INT_MAX, INT_MAX},     // 2^31 - 1 is prime and nothing fast lies above it
        {int64_t{INT_MAX} + 1, true, 3, int64_t{INT_MAX} + 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fast_fft_length(c.least, c.even, c.most_twos), c.expected)
            << c.least << (c.even ? " even" : "") << " at most 2^" << c.most_twos;
}

TEST(FastFftLength, EveryLengthUpToTwoThousandIsTheNextFastOne) {
    // Against a walk over the integers with trial division.
    auto fast = [](int64_t n, bool even, int most_twos) {
        int twos = 0;
        while (n % 2 == 0) n /= 2, ++twos;
        for (int64_t p : {3, 5, 7})
            while (n % p == 0) n /= p;
        return n == 1 && twos <= most_twos && (!even || twos >= 1);
    };
    for (int most_twos : {3, INT_MAX})
        for (bool even : {false, true})
            for (int64_t least = 1; least <= 2000; ++least) {
                int64_t expected = least;
                while (!fast(expected, even, most_twos)) ++expected;
                ASSERT_EQ(fast_fft_length(least, even, most_twos), expected)
                    << least << (even ? " even" : "") << " at most 2^" << most_twos;
            }
}

} // namespace
