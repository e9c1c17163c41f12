// Timing of the benchmark programs: one warm-up run, then the median of the
// timed runs, which keeps a run disturbed by other work on a shared machine
// out of the figure; and the thread-scaling table that every benchmark prints
// for its `--threads 1,2,4,8` option.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <omp.h>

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

// Reads a thread list such as "1,2,4,8" (or a single count); an empty result
// means the text was not a list of positive counts.
inline std::vector<int> parse_thread_list(const std::string &text) {
    std::vector<int> counts;
    size_t begin = 0;
    while (begin <= text.size()) {
        const size_t end = std::min(text.find(',', begin), text.size());
        const std::string item = text.substr(begin, end - begin);
        char *stop = nullptr;
        const long value = std::strtol(item.c_str(), &stop, 10);
        if (item.empty() || *stop != '\0' || value < 1 || value > 4096) return {};
        counts.push_back(static_cast<int>(value));
        begin = end + 1;
    }
    return counts;
}

// The counts of a --threads option; a text that is no such list ends the
// program with a message and status 2.
inline std::vector<int> thread_list_argument(const char *text) {
    std::vector<int> counts = parse_thread_list(text);
    if (counts.empty()) {
        std::fprintf(stderr, "--threads takes a list of positive counts such as 1,2,4,8\n");
        std::exit(2);
    }
    return counts;
}

// The options of a benchmark program, one line of --help each: the option
// with its value ("--threads 1,2,4,8") and what it does.
struct option_line {
    const char *option;
    const char *meaning;
};

// What a program says about its options.  Its argument loop hands every
// argument that no branch took to answer(): --help and -h print what the
// program measures and each option on one line to stdout and end with
// status 0, so that the text can be piped; anything else (an unknown option,
// or a known one without its value) is reported on stderr with status 2.
class program_help {
public:
    program_help(const char *program, const char *purpose, std::initializer_list<option_line> options)
        : program_(program), purpose_(purpose), options_(options) {}

    [[noreturn]] void answer(const std::string &argument) const {
        if (argument == "--help" || argument == "-h") {
            std::printf("%s: %s\noptions:\n", program_, purpose_);
            size_t width = 6; // "--help"
            for (const option_line &o : options_) width = std::max(width, std::string(o.option).size());
            for (const option_line &o : options_)
                std::printf("  %-*s  %s\n", static_cast<int>(width), o.option, o.meaning);
            std::printf("  %-*s  %s\n", static_cast<int>(width), "--help", "this text");
            std::exit(0);
        }
        for (const option_line &o : options_) {
            const std::string name(o.option);
            if (name.compare(0, name.find(' '), argument) == 0 && name.find(' ') == argument.size()) {
                std::fprintf(stderr, "%s: %s needs a value (%s)\n", program_, argument.c_str(), o.option);
                std::exit(2);
            }
        }
        std::fprintf(stderr, "%s: unknown argument \"%s\"; --help lists the options\n", program_, argument.c_str());
        std::exit(2);
    }

private:
    const char *program_;
    const char *purpose_;
    std::vector<option_line> options_;
};

// The counts of a run without --threads: 1 and the team a parallel region
// gets (OMP_NUM_THREADS, or the machine's cores).
inline std::vector<int> default_thread_counts() {
    const int all = omp_get_max_threads();
    return all > 1 ? std::vector<int>{1, all} : std::vector<int>{1};
}

// Times of named operations per thread count, printed as one row per
// operation with the speed-up over the first count (one thread, when the list
// starts with 1): the figure that shows whether more threads ever cost time.
class thread_scaling {
public:
    explicit thread_scaling(std::vector<int> thread_counts) : counts_(std::move(thread_counts)) {}

    // Records the time of `operation` at the thread count at position `column`
    // of the list.
    void record(const std::string &operation, size_t column, double seconds) {
        auto row = std::find_if(rows_.begin(), rows_.end(), [&](const row_type &r) { return r.name == operation; });
        if (row == rows_.end()) {
            rows_.push_back({operation, std::vector<double>(counts_.size(), -1.0)});
            row = rows_.end() - 1;
        }
        if (column < counts_.size()) row->seconds[column] = seconds;
    }

    // Records `seconds` where it is below what `operation` has at `column`
    // (the lowest of several rounds over the thread counts).
    void record_lowest(const std::string &operation, size_t column, double seconds) {
        const auto row = std::find_if(rows_.begin(), rows_.end(), [&](const row_type &r) { return r.name == operation; });
        if (row != rows_.end() && column < counts_.size() && row->seconds[column] >= 0 &&
            row->seconds[column] <= seconds)
            return;
        record(operation, column, seconds);
    }

    // Records the times of several operations at position `column`.
    void record(size_t column, std::initializer_list<std::pair<const char *, double>> times) {
        for (const auto &operation : times) record(operation.first, column, operation.second);
    }

    void print(const char *title) const {
        if (rows_.empty()) return;
        std::printf("\n%s: seconds (speed-up over %d thread%s)\n", title, counts_[0], counts_[0] == 1 ? "" : "s");
        size_t width = 9;
        for (const auto &r : rows_) width = std::max(width, r.name.size());
        std::printf("%-*s", static_cast<int>(width), "operation");
        for (int t : counts_) std::printf(" %10d thr     ", t);
        std::printf("\n");
        for (const auto &r : rows_) {
            std::printf("%-*s", static_cast<int>(width), r.name.c_str());
            for (size_t c = 0; c < counts_.size(); ++c) {
                if (r.seconds[c] < 0)
                    std::printf(" %18s", "-");
                else if (r.seconds[0] > 0)
                    std::printf(" %9.4f (%5.2fx)", r.seconds[c], r.seconds[0] / r.seconds[c]);
                else
                    std::printf(" %9.4f        ", r.seconds[c]);
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    struct row_type {
        std::string name;
        std::vector<double> seconds;
    };
    std::vector<int> counts_;
    std::vector<row_type> rows_;
};

} // namespace kivf_bench
