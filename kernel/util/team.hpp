// When small work runs on the calling thread alone.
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

} // namespace kivf::detail
