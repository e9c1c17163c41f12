// Timing of the benchmark programs: one warm-up run, then the median of the
// timed runs, which keeps a run disturbed by other work on a shared machine
// out of the figure.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace kivf_bench {

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

template <class F>
double median_time(F run, int repeats = 5) {
    run(); // warm-up
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        const auto start = clock_type::now();
        run();
        times.push_back(seconds_since(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace kivf_bench
