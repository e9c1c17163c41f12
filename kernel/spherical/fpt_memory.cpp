#include "spherical/fpt_memory.hpp"

#include <cstdint>

#include "kivf_fpt.h"

namespace kivf::detail::fpt {

memory_need memory_of_set(int M, int t, unsigned flags) {
    const int64_t N = int64_t{1} << t;
    memory_need need;
    // The record, the node vectors (4 .. 2N nodes), work and result, the two
    // plan arrays, and FFTW's copy of a 2N-value pair while it measures.
    need.add<fpt_context>(1).add<double *>(t).add<double>(4 * (N - 1)).add<kivf_complex>(4 * N);
    need.add<fftw_plan>(2 * int64_t{t}).add<kivf_complex>(2 * N);
    if (!(flags & FPT_SHARED_FAMILIES)) need.add<fpt_family>(M);
    // Three step vectors and the two tables of function-value plans.
    if (!(flags & FPT_SKIP_FAST)) need.add<kivf_complex>(3 * N).add<fftw_plan>(2 * (N + 2));
    if (!(flags & FPT_SKIP_DIRECT)) need.add<double>(N + 1).add<kivf_complex>(N + 1);
    return need;
}

} // namespace kivf::detail::fpt
