// When small work runs on the calling thread alone, and how a team splits a
// loop by threads.
//
// Waking a team and meeting it at the barriers of a parallel region costs
// microseconds on a quiet machine, and milliseconds when the cores are busy
// with other work (a thread that has to wait for a core holds every other
// thread of the team at the next barrier).  An operation on a plan of a few
// dozen nodes does less work than that in all its loops together, so it
// must not start a team at all: below the threshold its parallel regions run
// with a team of one, and more threads never make it slower.
#pragma once

#include <cstdint>

#include <omp.h>

namespace kivf::detail {

// Regions run on the calling thread's whole default team or on the calling
// thread alone (an `if` clause, num_threads(1) or team_for_work), never on
// a team of another size: after a region of num_threads(2) the next region
// of all 8 threads waited 1.6 to 2.5 ms for the six left out, on an 8-core
// virtual machine, more than many whole operations take.  Threads that a
// region does not need find no work in its split.

// Whether a loop of about this many operations is worth a parallel region.
inline bool worth_a_team(int64_t operations) { return operations >= (int64_t{1} << 16); }

// The operations of `count` items of `each` operations, for worth_a_team:
// 0 for none, saturating where the product passes 64 bits.
inline int64_t operations_of(int64_t count, int64_t each) {
    int64_t total = 0;
    if (count <= 0 || each <= 0) return 0;
    return __builtin_mul_overflow(count, each, &total) ? INT64_MAX : total;
}

// Within its scope, every parallel region of the calling thread that asks
// for the default team gets one thread when the operation's whole work is
// not worth a team; the calling thread's team size is restored on leaving
// (exceptions included, which the plug-ins' allocation hooks throw).  The
// team size is the calling thread's own setting: other threads, and callers
// inside their own parallel regions, keep theirs.
class team_for_work {
public:
    explicit team_for_work(int64_t operations) : saved_(omp_get_max_threads()) {
        if (saved_ > 1 && !worth_a_team(operations)) omp_set_num_threads(1);
        else saved_ = 0;
    }
    ~team_for_work() {
        if (saved_ > 0) omp_set_num_threads(saved_);
    }
    team_for_work(const team_for_work &) = delete;
    team_for_work &operator=(const team_for_work &) = delete;

private:
    int saved_; // 0: nothing changed
};

// The contiguous slice of 0 .. count-1 that thread `thread` of `threads` owns:
// the first count mod threads threads take one index more.  Loops whose
// results depend on the split (sums over a thread's items, first touch of a
// thread's pages) split this way, so results never depend on scheduling;
// loops of independent items take pieces as threads come free (for_pieces).
struct index_range {
    int64_t begin;
    int64_t end;
};

inline index_range static_split(int64_t count, int64_t thread, int64_t threads) {
    if (count <= 0 || threads <= 0) return {0, 0};
    const int64_t q = count / threads, r = count % threads;
    if (thread < r) return {thread * (q + 1), thread * (q + 1) + q + 1};
    const int64_t begin = r + thread * q;
    return {begin, begin + q};
}

// The calling thread's slice of 0 .. count-1 inside a parallel region.
inline index_range my_static_slice(int64_t count) {
    return static_split(count, omp_get_thread_num(), omp_get_num_threads());
}

} // namespace kivf::detail
