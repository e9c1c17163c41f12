// FFT lengths that FFTW transforms fast, for the modules that choose the
// length of an oversampled grid themselves.
#pragma once

#include <cstdint>

namespace kivf::detail {

// The smallest length of at least `least` whose prime factors are 2, 3, 5
// and 7, with at most 2^most_twos (and at least 2 where `even`); `least`
// itself where it is below 1 or no such length fits in an int.
//
// A length with a large prime factor takes FFTW's generic codelets and
// cannot be split into the two passes of the library's own line FFT, which
// need factors near its square root: a line of 2359320 = 120 * 19661
// points took three to four times as long as one of 2361960 on one thread,
// a 2328 x 2328 grid (2328 = 24 * 97) two to three times as long as one of
// 2352.  The slightly longer grid only raises the oversampling, which
// lowers the window's error.  Grids transformed by FFTW's own plans keep
// few twos (most_twos = 3): a large power of two makes the strides of their
// column transforms fall into a few cache sets; the library's line FFT,
// which copies blocks of neighbouring lines, does not suffer from it.
int64_t fast_fft_length(int64_t least, bool even, int most_twos);

} // namespace kivf::detail
