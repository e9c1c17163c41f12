// The one place where the library makes and destroys FFTW plans.
//
// FFTW's planner keeps global state (wisdom, the planner's thread count) and
// is not thread-safe: two threads planning at once, or one planning while
// another destroys a plan, can corrupt it.  Every plan of the library is
// therefore made and destroyed here, inside the named critical section
// kivf_omp_critical_fftw_plan, after the planner's thread count has been set
// to the caller's current OpenMP thread count (read before the lock, so that
// a caller inside a parallel region plans for its own team); the count the
// planner had is put back before the lock is left, since it is the setting
// of whoever else plans with FFTW in the process.  Executing a plan takes no
// lock.
//
// FFTW returns a null plan for sizes or flags it cannot serve (a DCT-I of
// fewer than two points, FFTW_WISDOM_ONLY without wisdom); callers test for
// it and fall back to their exact sums.
#pragma once

#include <cstdint>

#include <fftw3.h>

namespace kivf::detail {

// Grids of fewer values than this are transformed by one thread: a team
// costs more to start than it saves there, and FFTW's threaded plans of
// multi-dimensional real transforms start theirs inside every line.
constexpr int64_t threaded_fft_points = int64_t{1} << 16;

// The planner's thread count for a transform of `points` values: one below
// threaded_fft_points, else the calling thread's team.
int planner_threads(int64_t points);

// The planner's thread count for a core plan's own FFTW plans of its
// d-dimensional grid of `points` values under `flags`.  Grids of two or more
// dimensions planned under FFTW_ESTIMATE are transformed by lines on the
// library's threads (grid_fft.hpp); their own plans serve only where FFTW
// cannot plan the lines, and are made for one thread: FFTW's threaded
// planner costs several times the plain one (two plans of 60^3 points take
// 0.9 ms on 8 threads against 0.08 ms on one), more than a small plan's
// whole set-up.
int own_grid_plan_threads(int64_t d, int64_t points, unsigned flags);

// A rank-d complex DFT of `howmany` interleaved or strided arrays, as
// fftw_plan_many_dft; null embeds mean the arrays are packed.
fftw_plan plan_many_dft(int rank, const int *n, int howmany, fftw_complex *in, const int *inembed, int istride,
                        int idist, fftw_complex *out, const int *onembed, int ostride, int odist, int sign,
                        unsigned flags);

// As plan_many_dft, but planned for one thread (see plan_many_r2r_one_thread).
fftw_plan plan_many_dft_one_thread(int rank, const int *n, int howmany, fftw_complex *in, const int *inembed,
                                   int istride, int idist, fftw_complex *out, const int *onembed, int ostride,
                                   int odist, int sign, unsigned flags);

// Complex DFTs of the dims over every index of the howmany dims, as
// fftw_plan_guru64_dft (64-bit sizes and strides).
fftw_plan plan_guru_dft(int rank, const fftw_iodim64 *dims, int howmany_rank, const fftw_iodim64 *howmany_dims,
                        fftw_complex *in, fftw_complex *out, int sign, unsigned flags);

// A rank-d complex DFT of one packed array, as fftw_plan_dft.
fftw_plan plan_dft(int rank, const int *n, fftw_complex *in, fftw_complex *out, int sign, unsigned flags);

// As plan_dft, planned for `threads` threads (0: the calling thread's team).
fftw_plan plan_dft(int rank, const int *n, fftw_complex *in, fftw_complex *out, int sign, unsigned flags,
                   int threads);

// Real-to-real transforms of `howmany` arrays, as fftw_plan_many_r2r.
fftw_plan plan_many_r2r(int rank, const int *n, int howmany, double *in, const int *inembed, int istride, int idist,
                        double *out, const int *onembed, int ostride, int odist, const fftw_r2r_kind *kinds,
                        unsigned flags);

// As plan_many_r2r, but planned for one thread whatever the caller's team:
// for transforms too short to share among threads, or executed by every
// thread of a parallel region on its own data (a threaded plan would start
// its own threads inside the region).
fftw_plan plan_many_r2r_one_thread(int rank, const int *n, int howmany, double *in, const int *inembed, int istride,
                                   int idist, double *out, const int *onembed, int ostride, int odist,
                                   const fftw_r2r_kind *kinds, unsigned flags);

// A rank-d real-to-real transform of one packed array, as fftw_plan_r2r.
fftw_plan plan_r2r(int rank, const int *n, double *in, double *out, const fftw_r2r_kind *kinds, unsigned flags);

// As plan_r2r, planned for `threads` threads (0: the calling thread's team).
fftw_plan plan_r2r(int rank, const int *n, double *in, double *out, const fftw_r2r_kind *kinds, unsigned flags,
                   int threads);

// Destroys a plan; a null plan is ignored.
void destroy_plan(fftw_plan plan);

} // namespace kivf::detail
