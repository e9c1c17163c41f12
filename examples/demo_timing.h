/* Timing and reporting of the demonstration programs in this folder, for C
 * and C++ alike.
 *
 * A time is the median of a few calls after one untimed call: the first call
 * of an operation pays for page faults and cold caches that later calls do
 * not, and on a shared machine a single call may lose its core for a moment.
 * The exact sums cost N_total operations per node, so the programs time them
 * on a part of the nodes and scale the time to all of them, which the line
 * they print says. */
#ifndef KIVF_EXAMPLES_DEMO_TIMING_H
#define KIVF_EXAMPLES_DEMO_TIMING_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kivf.h"

enum { demo_most_calls = 15 };

static inline int demo_compare_seconds(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Seconds of one call of operation(argument): the median of `calls` timed
 * calls (1 .. 15) after one untimed call. */
static inline double demo_median_seconds(void (*operation)(void *), void *argument, int calls) {
    double times[demo_most_calls];
    int i;
    if (calls < 1) calls = 1;
    if (calls > demo_most_calls) calls = demo_most_calls;
    operation(argument);
    for (i = 0; i < calls; ++i) {
        const double start = kivf_clock_gettime_seconds();
        operation(argument);
        times[i] = kivf_clock_gettime_seconds() - start;
    }
    qsort(times, (size_t)calls, sizeof times[0], demo_compare_seconds);
    return times[calls / 2];
}

/* A duration as a person says it: "850 us", "12.3 ms", "4.56 s", "23 min",
 * "3.1 h", written into text (at least 16 characters). */
static inline const char *demo_duration(double seconds, char *text) {
    if (seconds < 1e-3)
        sprintf(text, "%.0f us", seconds * 1e6);
    else if (seconds < 1.0)
        sprintf(text, "%.3g ms", seconds * 1e3);
    else if (seconds < 100.0)
        sprintf(text, "%.3g s", seconds);
    else if (seconds < 6000.0)
        sprintf(text, "%.0f min", seconds / 60.0);
    else
        sprintf(text, "%.1f h", seconds / 3600.0);
    return text;
}

/* "370 times faster" (the ratio to 2 significant digits, to one decimal
 * below 10), or "2.5 times slower". */
static inline const char *demo_speed_up(double fast_seconds, double exact_seconds, char *text) {
    const double ratio = exact_seconds / fast_seconds;
    const int faster = ratio >= 1.0;
    double value = faster ? ratio : 1.0 / ratio, unit = 1.0;
    if (value < 10.0) {
        sprintf(text, "%.1f times %s", value, faster ? "faster" : "slower");
        return text;
    }
    while (value / unit >= 100.0) unit *= 10.0;
    value = (double)(long long)(value / unit + 0.5) * unit;
    sprintf(text, "%.0f times %s", value, faster ? "faster" : "slower");
    return text;
}

/* One line of the comparison of a fast operation, run on the calling
 * thread's team, with the exact sums, run on exact_threads threads (0: the
 * same team), the error under the given name and where it was measured:
 *   "  transform  fast 12.3 ms    exact 4.56 s     370 times faster       relative error 3.1e-14 at 64 of the nodes"
 * Where the two ran on different numbers of threads, each time says its
 * own, so that the speed-up is not read as one at equal threads. */
static inline void demo_print_comparison(const char *operation, double fast_seconds, double exact_seconds,
                                         int exact_threads, const char *error_name, double error,
                                         const char *where) {
    char fast[48], exact[48], speed_up[48];
    const long long team = (long long)kivf_get_num_threads();
    demo_duration(fast_seconds, fast);
    demo_duration(exact_seconds, exact);
    if (exact_threads > 0 && exact_threads != team) {
        sprintf(fast + strlen(fast), " on %lld thread%s", team, team == 1 ? "" : "s");
        sprintf(exact + strlen(exact), " on %d thread%s", exact_threads, exact_threads == 1 ? "" : "s");
    }
    printf("  %-10s fast %-9s  exact %-9s  %-22s %s %.1e %s\n", operation, fast, exact,
           demo_speed_up(fast_seconds, exact_seconds, speed_up), error_name, error, where);
}

/* "8 threads" or "1 thread": the team size of the library's operations. */
static inline const char *demo_threads(char *text) {
    const long long count = (long long)kivf_get_num_threads();
    sprintf(text, "%lld thread%s", count, count == 1 ? "" : "s");
    return text;
}

#endif
