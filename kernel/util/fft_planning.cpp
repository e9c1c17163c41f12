// FFTW planning under the library's planning lock.
#include "util/fft_planning.hpp"

#include "kivf.h"

namespace kivf::detail {

namespace {

// Runs `make` inside the planning lock with the planner's thread count set
// to `threads`.
template <class Make>
fftw_plan locked(int threads, Make make) {
    fftw_plan plan = nullptr;
#pragma omp critical(kivf_omp_critical_fftw_plan)
    {
        fftw_plan_with_nthreads(threads > 0 ? threads : 1);
        plan = make();
    }
    return plan;
}

// The same for the calling thread's team.
template <class Make>
fftw_plan locked(Make make) {
    return locked(static_cast<int>(kivf_get_num_threads()), make);
}

} // namespace

fftw_plan plan_many_dft(int rank, const int *n, int howmany, fftw_complex *in, const int *inembed, int istride,
                        int idist, fftw_complex *out, const int *onembed, int ostride, int odist, int sign,
                        unsigned flags) {
    return locked([&] {
        return fftw_plan_many_dft(rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, sign,
                                  flags);
    });
}

fftw_plan plan_dft(int rank, const int *n, fftw_complex *in, fftw_complex *out, int sign, unsigned flags) {
    return plan_many_dft(rank, n, 1, in, nullptr, 1, 0, out, nullptr, 1, 0, sign, flags);
}

fftw_plan plan_many_r2r(int rank, const int *n, int howmany, double *in, const int *inembed, int istride, int idist,
                        double *out, const int *onembed, int ostride, int odist, const fftw_r2r_kind *kinds,
                        unsigned flags) {
    return locked([&] {
        return fftw_plan_many_r2r(rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, kinds,
                                  flags);
    });
}

fftw_plan plan_many_r2r_one_thread(int rank, const int *n, int howmany, double *in, const int *inembed, int istride,
                                   int idist, double *out, const int *onembed, int ostride, int odist,
                                   const fftw_r2r_kind *kinds, unsigned flags) {
    return locked(1, [&] {
        return fftw_plan_many_r2r(rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, kinds,
                                  flags);
    });
}

fftw_plan plan_r2r(int rank, const int *n, double *in, double *out, const fftw_r2r_kind *kinds, unsigned flags) {
    return plan_many_r2r(rank, n, 1, in, nullptr, 1, 0, out, nullptr, 1, 0, kinds, flags);
}

void destroy_plan(fftw_plan plan) {
    if (!plan) return;
#pragma omp critical(kivf_omp_critical_fftw_plan)
    fftw_destroy_plan(plan);
}

} // namespace kivf::detail
