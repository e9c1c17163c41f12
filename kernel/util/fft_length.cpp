// FFT lengths with small prime factors (see fft_length.hpp).
#include "util/fft_length.hpp"

#include <climits>

namespace kivf::detail {

int64_t fast_fft_length(int64_t least, bool even, int most_twos) {
    if (least < 1 || least > INT_MAX) return least;
    const int64_t lowest_twos = even ? 2 : 1;
    // Every product 3^b 5^c 7^e below the best length so far, times each
    // allowed power of two: a few thousand candidates at most, where a walk
    // over the integers from `least` could take millions of steps.
    int64_t best = INT64_MAX;
    for (int64_t threes = 1; threes <= INT_MAX && threes < best; threes *= 3)
        for (int64_t fives = threes; fives <= INT_MAX && fives < best; fives *= 5)
            for (int64_t sevens = fives; sevens <= INT_MAX && sevens < best; sevens *= 7) {
                int64_t length = sevens * lowest_twos;
                for (int twos = even ? 1 : 0; twos <= most_twos && length < best; ++twos, length *= 2)
                    if (length >= least) best = length;
            }
    return best <= INT_MAX ? best : least;
}

} // namespace kivf::detail
