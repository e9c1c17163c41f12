// FFTW planning under the library's planning lock.
#include "util/fft_planning.hpp"

#include "kivf.h"

namespace kivf::detail {

namespace {

// Runs `make` inside the planning lock with the planner's thread count set
// to `threads`, 0 meaning the calling thread's team (read before the lock).
// The count is the caller's setting as much as ours: it is put back before
// the lock is left, so that plans the caller makes later get the count the
// caller chose.  (FFTW reads and sets it also before fftw_init_threads; it
// then serves no threaded plan.)
template <class Make>
fftw_plan locked(int threads, Make make) {
    if (threads <= 0) threads = static_cast<int>(kivf_get_num_threads());
    fftw_plan plan = nullptr;
#pragma omp critical(kivf_omp_critical_fftw_plan)
    {
        // The caller's count is saved inside the lock, so a concurrent planner cannot change it
        // between this read and the restore below.
        const int callers_threads = fftw_planner_nthreads();
        fftw_plan_with_nthreads(threads > 0 ? threads : 1);
        // make runs with the count already set, because FFTW fixes a plan's thread count when the
        // plan is made.
        plan = make();
        fftw_plan_with_nthreads(callers_threads);
    }
    // Null when FFTW cannot serve the request; it passes through unchanged for the caller to test.
    return plan;
}

// FFTW's many-array plans for `threads` threads (0: the calling thread's team).
fftw_plan many_dft(int threads, int rank, const int *n, int howmany, fftw_complex *in, const int *inembed,
                   int istride, int idist, fftw_complex *out, const int *onembed, int ostride, int odist, int sign,
                   unsigned flags) {
    return locked(threads, [&] {
        return fftw_plan_many_dft(rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, sign,
                                  flags);
    });
}

fftw_plan many_r2r(int threads, int rank, const int *n, int howmany, double *in, const int *inembed, int istride,
                   int idist, double *out, const int *onembed, int ostride, int odist, const fftw_r2r_kind *kinds,
                   unsigned flags) {
    return locked(threads, [&] {
        return fftw_plan_many_r2r(rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, kinds,
                                  flags);
    });
}

} // namespace

fftw_plan plan_many_dft(int rank, const int *n, int howmany, fftw_complex *in, const int *inembed, int istride,
                        int idist, fftw_complex *out, const int *onembed, int ostride, int odist, int sign,
                        unsigned flags) {
    // 0 plans for the calling thread's team, read inside locked.
    return many_dft(0, rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, sign, flags);
}

fftw_plan plan_many_dft_one_thread(int rank, const int *n, int howmany, fftw_complex *in, const int *inembed,
                                   int istride, int idist, fftw_complex *out, const int *onembed, int ostride,
                                   int odist, int sign, unsigned flags) {
    // 1 keeps the plan single-threaded even when the caller's team is larger.
    return many_dft(1, rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, sign, flags);
}

fftw_plan plan_guru_dft(int rank, const fftw_iodim64 *dims, int howmany_rank, const fftw_iodim64 *howmany_dims,
                        fftw_complex *in, fftw_complex *out, int sign, unsigned flags) {
    // Guru plans always take the calling thread's team; there is no one-thread variant of this
    // entry.
    return locked(0, [&] { return fftw_plan_guru64_dft(rank, dims, howmany_rank, howmany_dims, in, out, sign, flags); });
}

int planner_threads(int64_t points) {
    // At the threshold of 65536 points, 65535 gives 1 and 65536 gives the team's count.
    return points < threaded_fft_points ? 1 : static_cast<int>(kivf_get_num_threads());
}

int own_grid_plan_threads(int64_t d, int64_t points, unsigned flags) {
    // The flags test is a bit test. For example, d = 2 under FFTW_ESTIMATE gives 1 at any size,
    // while d = 1 falls back to planner_threads(points).
    return d >= 2 && (flags & FFTW_ESTIMATE) ? 1 : planner_threads(points);
}

fftw_plan plan_dft(int rank, const int *n, fftw_complex *in, fftw_complex *out, int sign, unsigned flags) {
    // Forwards threads = 0, the calling thread's team.
    return plan_dft(rank, n, in, out, sign, flags, 0);
}

fftw_plan plan_dft(int rank, const int *n, fftw_complex *in, fftw_complex *out, int sign, unsigned flags,
                   int threads) {
    // howmany 1, null embeds, stride 1 and distance 0 describe exactly one packed array, so the
    // many-plan equals fftw_plan_dft.
    return many_dft(threads, rank, n, 1, in, nullptr, 1, 0, out, nullptr, 1, 0, sign, flags);
}

fftw_plan plan_many_r2r(int rank, const int *n, int howmany, double *in, const int *inembed, int istride, int idist,
                        double *out, const int *onembed, int ostride, int odist, const fftw_r2r_kind *kinds,
                        unsigned flags) {
    return many_r2r(0, rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, kinds, flags);
}

fftw_plan plan_many_r2r_one_thread(int rank, const int *n, int howmany, double *in, const int *inembed, int istride,
                                   int idist, double *out, const int *onembed, int ostride, int odist,
                                   const fftw_r2r_kind *kinds, unsigned flags) {
    return many_r2r(1, rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, kinds, flags);
}

fftw_plan plan_r2r(int rank, const int *n, double *in, double *out, const fftw_r2r_kind *kinds, unsigned flags) {
    return plan_r2r(rank, n, in, out, kinds, flags, 0);
}

fftw_plan plan_r2r(int rank, const int *n, double *in, double *out, const fftw_r2r_kind *kinds, unsigned flags,
                   int threads) {
    // The same single packed array as plan_dft, for real-to-real kinds.
    return many_r2r(threads, rank, n, 1, in, nullptr, 1, 0, out, nullptr, 1, 0, kinds, flags);
}

void destroy_plan(fftw_plan plan) {
    // A null plan returns before the lock, so a failed planning result can be passed here without
    // costing a critical section.
    if (!plan) return;
#pragma omp critical(kivf_omp_critical_fftw_plan)
    // Destruction shares the planning lock's name, since freeing a plan touches the planner's
    // state that planning also changes.
    fftw_destroy_plan(plan);
}

} // namespace kivf::detail
