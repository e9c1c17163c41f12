// FFT lengths that FFTW transforms fast, for the modules that choose the
// length of an oversampled grid themselves.
#pragma once

#include <cstdint>

namespace kivf::detail {

// The smallest length of at least `least` whose prime factors are 2, 3, 5
// and 7, with at most 2^3 (and at least 2 where `even`); `least` itself
// where it is below 1 or no such length fits in an int.
//
// A length with a large prime factor takes FFTW's generic codelets (a line
// of 2359320 = 120 * 19661 points runs about twice as long as one of
// 2361960), cannot be split into the two passes of the library's own line
// FFT, which need factors near its square root, and loses accuracy.  A
// large power of two makes the strides of a grid's column transforms fall
// into a few cache sets (a grid of side 4096 takes twice as long as one of
// 4116).  The slightly longer grid only raises the oversampling, which
// lowers the window's error.
int64_t fast_fft_length(int64_t least, bool even);

} // namespace kivf::detail
