// Allocation hooks, fatal exits, thread control, queries and integer functions.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "counting_hooks.hpp"
#include "kivf.h"
#include "memory_refusal.hpp"
#include "util/memory.hpp"
#include "util/team.hpp"

namespace {

TEST(Integer, NextPowerOf2) {
    struct {
        int64_t N, expected;
    } cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, 4}, {1024, 1024}, {1025, 2048}, {-5, -1},
                 {(int64_t{1} << 40) + 1, int64_t{1} << 41}, {int64_t{1} << 62, int64_t{1} << 62},
                 {(int64_t{1} << 62) + 1, -1}, {INT64_MAX, -1}};
    for (auto c : cases) EXPECT_EQ(kivf_next_power_of_2(c.N), c.expected) << "N = " << c.N;
}

TEST(Integer, NextPowerOf2Exp) {
    struct {
        int N, N2, t;
    } cases[] = {{0, 1, 0}, {1, 1, 0}, {2, 2, 1}, {3, 4, 2}, {8, 8, 3}, {9, 16, 4}, {1 << 20, 1 << 20, 20}};
    for (auto c : cases) {
        int N2 = -7, t = -7;
        kivf_next_power_of_2_exp_int(c.N, &N2, &t);
        EXPECT_EQ(N2, c.N2) << "N = " << c.N;
        EXPECT_EQ(t, c.t) << "N = " << c.N;
        int64_t N2l = -7, tl = -7;
        kivf_next_power_of_2_exp(c.N, &N2l, &tl);
        EXPECT_EQ(N2l, c.N2) << "N = " << c.N;
        EXPECT_EQ(tl, c.t) << "N = " << c.N;
    }
    // Negative N (which never halves to 1) and N beyond the largest power of
    // two of the type give -1 for both results.
    for (int N : {-1, -100, (1 << 30) + 1, INT32_MAX}) {
        int N2 = 0, t = 0;
        kivf_next_power_of_2_exp_int(N, &N2, &t);
        EXPECT_EQ(N2, -1) << "N = " << N;
        EXPECT_EQ(t, -1) << "N = " << N;
    }
    for (int64_t N : {int64_t{-1}, (int64_t{1} << 62) + 1, INT64_MAX}) {
        int64_t N2 = 0, t = 0;
        kivf_next_power_of_2_exp(N, &N2, &t);
        EXPECT_EQ(N2, -1) << "N = " << N;
        EXPECT_EQ(t, -1) << "N = " << N;
    }
    int N2 = 0, t = 0;
    kivf_next_power_of_2_exp_int(1 << 30, &N2, &t);
    EXPECT_EQ(N2, 1 << 30);
    EXPECT_EQ(t, 30);
}

TEST(Integer, Log2iAndExp2i) {
    struct {
        int64_t m, expected;
    } cases[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {1023, 9}, {int64_t{1} << 62, 62}, {INT64_MAX, 62}, {0, -1}, {-1, -1}};
    for (auto c : cases) EXPECT_EQ(kivf_log2i(c.m), c.expected) << "m = " << c.m;
    for (int64_t m = 1; m < 5000; ++m) ASSERT_EQ(kivf_log2i(m), static_cast<int64_t>(std::floor(std::log2(m))));
    EXPECT_EQ(kivf_exp2i(0), 1);
    EXPECT_EQ(kivf_exp2i(10), 1024);
    EXPECT_EQ(kivf_exp2i(30), 1 << 30);
    // No int holds 2^n outside 0 .. 30.
    for (int n : {-1, 31, 32, 64, -2147483647 - 1}) EXPECT_EQ(kivf_exp2i(n), 0) << "n = " << n;
}

TEST(Queries, VersionWindowClock) {
    int major = 0, minor = 0, patch = -1;
    kivf_get_version(&major, &minor, &patch);
    // The library reports the version of the header it was built with.
    EXPECT_EQ(major, KIVF_VERSION_MAJOR);
    EXPECT_EQ(minor, KIVF_VERSION_MINOR);
    EXPECT_EQ(patch, KIVF_VERSION_PATCH);
    EXPECT_STREQ(kivf_get_window_name(), "kaiserbessel");
    EXPECT_EQ(kivf_get_default_window_cut_off(), 8);
    EXPECT_NEAR(kivf_elapsed_seconds(24120185, 0), 1.0, 1e-12);
    EXPECT_GT(kivf_clock_gettime_seconds(), 1.0e9);
    EXPECT_DOUBLE_EQ(KSQRTPII, 1.0 / std::sqrt(M_PI));
    EXPECT_EQ(kivf_has_threads_enabled(), 1);
}

TEST(Threads, SetAndGet) {
    const int before = omp_get_max_threads();
    kivf_set_num_threads(3);
    EXPECT_EQ(kivf_get_num_threads(), 3);
    kivf_set_num_threads(1);
    EXPECT_EQ(kivf_get_num_threads(), 1);
    kivf_set_num_threads(before);
    EXPECT_EQ(kivf_get_num_threads(), before);
}

// The count is the team a region started here gets, also inside a region of
// the caller's, where the nesting rules decide it: max-active-levels 0 makes
// every region inactive (one thread), 1 every region inside an active one.
TEST(Threads, GetIsTheTeamARegionWouldGet) {
    const int before = omp_get_max_threads(), levels_before = omp_get_max_active_levels();
    const struct {
        int max_active_levels, outer_team; // outer_team 0: no region of the caller's
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {0, 2}, {1, 2}, {2, 2}, {2, 1}};
    kivf_set_num_threads(3);
    for (const auto &c : cases) {
        omp_set_max_active_levels(c.max_active_levels);
        const auto counted_and_region = [](int pair[2]) {
            pair[0] = static_cast<int>(kivf_get_num_threads());
#pragma omp parallel
            {
                if (omp_get_thread_num() == 0) pair[1] = omp_get_num_threads();
            }
        };
        // Threads the caller's region did not get leave their pair at zeros.
        int pairs[2][2] = {{0, 0}, {0, 0}};
        if (c.outer_team == 0) {
            counted_and_region(pairs[0]);
        } else {
#pragma omp parallel num_threads(c.outer_team)
            counted_and_region(pairs[omp_get_thread_num()]);
        }
        for (int t = 0; t < 2; ++t)
            EXPECT_EQ(pairs[t][0], pairs[t][1]) << "thread " << t << ", max-active-levels " << c.max_active_levels
                                                << ", caller's team " << c.outer_team;
    }
    omp_set_max_active_levels(levels_before);
    EXPECT_EQ(kivf_get_num_threads(), levels_before > 0 ? 3 : 1);
    kivf_set_num_threads(before);
}

// Small work runs its regions on the calling thread alone; the thread's
// setting is back on leaving the scope, also when it is left by an exception.
TEST(Threads, SmallWorkKeepsTheCallingThreadAlone) {
    using kivf::detail::team_for_work;
    const int before = omp_get_max_threads();
    kivf_set_num_threads(4);
    const int64_t large = int64_t{1} << 20;
    const struct {
        int64_t operations;
        int team;
    } cases[] = {{0, 1}, {64 * 54, 1}, {(int64_t{1} << 16) - 1, 1}, {large, 4}, {INT64_MAX, 4}};
    for (const auto &c : cases) {
        {
            const team_for_work team(c.operations);
            int region = 0;
#pragma omp parallel
            {
#pragma omp single
                region = omp_get_num_threads();
            }
            EXPECT_EQ(region, c.team) << c.operations << " operations";
            {
                const team_for_work inner(large);
                EXPECT_EQ(omp_get_max_threads(), c.team) << "a nested scope keeps the outer one's team";
            }
        }
        EXPECT_EQ(omp_get_max_threads(), 4) << c.operations << " operations";
    }
    try {
        const team_for_work team(1);
        throw std::runtime_error("host error");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(omp_get_max_threads(), 4);
    kivf_set_num_threads(before);
}

TEST(Allocation, DefaultAllocatorServesZeroBytes) {
    void *p = kivf_malloc(0);
    ASSERT_NE(p, nullptr);
    *static_cast<char *>(p) = 1; // one valid byte
    kivf_free(p);
    kivf_free(nullptr);
}

TEST(Allocation, HooksReceiveRequestsUnchanged) {
    kivf_test::counting_hooks hooks;
    void *p = kivf_malloc(0);
    EXPECT_EQ(hooks.last_request(), 0u);
    void *q = kivf_malloc(123);
    EXPECT_EQ(hooks.last_request(), 123u);
    EXPECT_EQ(hooks.live_blocks(), 2);
    kivf_free(p);
    kivf_free(q);
    kivf_free(nullptr);
    EXPECT_EQ(hooks.live_blocks(), 0);
    EXPECT_EQ(hooks.bad_frees(), 0);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVF_TEST_HEAP_ONLY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIVF_TEST_HEAP_ONLY 1
#endif

#ifdef KIVF_TEST_HEAP_ONLY
constexpr bool heap_only = true;
#else
constexpr bool heap_only = false;
#endif

// The resident size of the process in bytes.
uint64_t resident_bytes() {
    unsigned long long pages = 0, resident = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    if (std::fscanf(statm, "%llu %llu", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return resident * 4096;
}

// Large blocks live in mappings of their own (outside the sanitizer's
// builds): blocks of every size, small ones between them and more large
// ones alive at once than the library's table of them first holds, each
// released in a scrambled order, must keep their contents apart and be
// aligned at least as FFTW's allocator aligns; the pages of a released large block
// go back to the system.
TEST(Allocation, LargeAndSmallBlocksKeepApart) {
    using kivf_test::MiB;
    constexpr int count = 700;
    std::vector<unsigned char *> blocks(count);
    std::vector<size_t> sizes(count);
    for (int i = 0; i < count; ++i) {
        // Every third block small, the others from just below a mebibyte to
        // several huge pages.
        sizes[i] = i % 3 == 0 ? 24 + i : (MiB - 64) + static_cast<size_t>(i % 11) * (MiB / 2);
        blocks[i] = static_cast<unsigned char *>(kivf_malloc(sizes[i]));
        ASSERT_NE(blocks[i], nullptr);
        // FFTW's allocator aligns to 16 bytes at least; a mapping to a page.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % (sizes[i] >= MiB && !heap_only ? 4096 : 16), 0u)
            << sizes[i] << " bytes";
        // First and last byte name their block.
        blocks[i][0] = static_cast<unsigned char>(i);
        blocks[i][sizes[i] - 1] = static_cast<unsigned char>(i * 7);
    }
    std::vector<int> order(count);
    for (int i = 0; i < count; ++i) order[i] = (i * 389) % count; // 389 is prime to 700
    for (int i : order) {
        ASSERT_EQ(blocks[i][0], static_cast<unsigned char>(i)) << "block " << i;
        ASSERT_EQ(blocks[i][sizes[i] - 1], static_cast<unsigned char>(i * 7)) << "block " << i;
        kivf_free(blocks[i]);
    }
    if (heap_only) return; // the sanitizer's allocator keeps released blocks for a while
    const size_t size = 48 * MiB;
    const uint64_t before = resident_bytes();
    auto *block = static_cast<unsigned char *>(kivf_malloc(size));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (2 * MiB), 0u) << "a block of huge pages starts on one";
    std::memset(block, 1, size);
    EXPECT_GT(resident_bytes(), before + size / 2);
    kivf_free(block);
    EXPECT_LT(resident_bytes(), before + 4 * MiB) << "the pages of a released block went back";
}

void returning_die_hook(const char *message) { std::fprintf(stderr, "hook saw: %s", message); }

TEST(FatalDeathTest, DieEndsWithStatusOneEvenIfHookReturns) {
    EXPECT_EXIT(
        {
            kivf_die_hook = returning_die_hook;
            kivf_die("kivf_malloc: out of memory\n");
        },
        testing::ExitedWithCode(1), "hook saw: kivf_malloc: out of memory");
}

void *null_hook(size_t) { return nullptr; }
void *null_for_large_requests(size_t n) { return n > 64 ? nullptr : std::malloc(n > 0 ? n : 1); }

TEST(FatalDeathTest, NullFromMallocHookTakesTheFailurePath) {
    const struct {
        void *(*hook)(size_t);
        size_t request;
    } cases[] = {{null_hook, 0}, {null_hook, 16}, {null_for_large_requests, 1 << 20}};
    for (const auto &c : cases)
        EXPECT_EXIT(
            {
                kivf_die_hook = returning_die_hook;
                kivf_malloc_hook = c.hook;
                kivf_free_hook = std::free;
                static_cast<char *>(kivf_malloc(c.request))[0] = 1;
            },
            testing::ExitedWithCode(1), "hook saw: kivf_malloc: out of memory")
            << "request of " << c.request << " bytes";
}

// A request beyond what the machine has is refused at once, before any of
// its pages is granted: the system would grant it and end the process once
// it is written.  A hook hears of it as a request for SIZE_MAX (which no
// allocator grants) and may report it its own way; this one returns null,
// and kivf_die follows.  Requests up to 64 MiB are not checked.
void *hearing_hook(size_t n) {
    std::fprintf(stderr, "hook asked for %zu bytes\n", n);
    return nullptr;
}

TEST(AllocationDeathTest, RequestsBeyondTheMachineAreRefusedAtOnce) {
    using kivf_test::GiB;
    using kivf_test::MiB;
    const struct {
        const char *name;
        uint64_t request, cap;
    } refused[] = {
        {"beyond every machine", uint64_t{1} << 60, 0},
        {"beyond this machine", kivf::detail::available_memory() + GiB, 0},
        {"beyond the available memory", GiB, 256 * MiB},
    };
    for (const auto &c : refused)
        kivf_test::expect_refused(c.cap, [&] { static_cast<char *>(kivf_malloc(c.request))[0] = 1; }, c.name);
    EXPECT_EXIT(
        {
            kivf::detail::cap_available_memory(256 * MiB);
            kivf_die_hook = kivf_test::report_and_exit;
            kivf_malloc_hook = hearing_hook;
            kivf_malloc(GiB);
        },
        testing::ExitedWithCode(1), "hook asked for 18446744073709551615 bytes");
}

// A served request reaches the hook as asked; a refused one reaches it as
// SIZE_MAX, which this hook turns into an exception that the test can report
// (after the hook kivf_die would end the process).
size_t request_heard = 0;
void *throwing_on_refusal(size_t n) {
    request_heard = n;
    if (n == SIZE_MAX) throw std::runtime_error("refused");
    return std::malloc(n > 0 ? n : 1);
}

TEST(Allocation, RequestsWithinTheAvailableMemoryAreServed) {
    using kivf_test::GiB;
    using kivf_test::MiB;
    // A small request is checked too where it is the first since the cap
    // was set (see SmallRequestsAreRefusedOnceTheyAddUpBeyondTheAvailable in
    // memory_test.cpp): within the cap it is served.
    const struct {
        uint64_t request, cap;
    } served[] = {{32 * MiB, 64 * MiB}, {128 * MiB, GiB}, {0, MiB}};
    for (const auto &c : served) {
        kivf::detail::cap_available_memory(c.cap);
        kivf_malloc_hook = throwing_on_refusal;
        kivf_free_hook = std::free;
        bool refused = false;
        try {
            kivf_free(kivf_malloc(c.request));
        } catch (const std::runtime_error &) {
            refused = true;
        }
        kivf_malloc_hook = nullptr;
        kivf_free_hook = nullptr;
        EXPECT_FALSE(refused) << c.request << " bytes under a cap of " << c.cap;
        if (refused) continue;
        EXPECT_EQ(request_heard, c.request);
        // The library's own block holds the whole request: its last byte
        // can be written.
        char *p = static_cast<char *>(kivf_malloc(c.request));
        p[c.request > 0 ? c.request - 1 : 0] = 1;
        kivf_free(p);
    }
    kivf::detail::cap_available_memory(0);
}

TEST(FatalDeathTest, AssertionMessageThenAbort) {
    EXPECT_DEATH(kivf_assertion_failed("x > 0", 42, "some/path.cpp"),
                 "kivf: some/path.cpp:42: assertion failed: x > 0");
}

} // namespace
