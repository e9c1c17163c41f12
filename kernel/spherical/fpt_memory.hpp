// The memory of a polynomial-transform set, known before it is made.
#pragma once

#include "util/memory.hpp"

namespace kivf::detail::fpt {

// What fpt_init(M, t, flags) allocates, with FFTW's scratch while it plans
// the longest DCT pair.  fpt_init requires it before it allocates anything:
// t = 29 asks for far more than a machine has, and the blocks it is granted
// are written at once.
memory_need memory_of_set(int M, int t, unsigned flags);

} // namespace kivf::detail::fpt
