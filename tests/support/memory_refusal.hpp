// Requests that the library must refuse as beyond the machine's memory, run
// as death tests: the child caps the memory the library sees as available
// (so that the outcome does not depend on the machine or its load), reports
// kivf_die's message on standard error and ends with it.  A refusal must
// come before the tables are granted, so nothing of them is ever written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kivf.h"
#include "util/memory.hpp"

namespace kivf_test {

// A die hook that prints the message and ends the process at once.
inline void report_and_exit(const char *message) {
    std::fputs(message, stderr);
    std::_Exit(1);
}

// `make` must end in the allocation-failure path with the available memory
// capped at `cap` bytes (0: the machine's own).
template <class Make>
void expect_refused(uint64_t cap, Make make, const std::string &label) {
    EXPECT_EXIT(
        {
            kivf::detail::cap_available_memory(cap);
            kivf_die_hook = report_and_exit;
            make();
        },
        testing::ExitedWithCode(1), "kivf_malloc: out of memory")
        << label;
}

// A malloc hook that grants only small blocks: a plan refused as a whole must
// be refused before any of its arrays is granted (it declines the refusal's
// own request for SIZE_MAX).
inline void *small_blocks_only(size_t n) {
    if (n == SIZE_MAX) return nullptr;
    if (n > (size_t{1} << 20)) {
        std::fputs("an array was granted before the refusal\n", stderr);
        std::_Exit(2);
    }
    return std::malloc(n > 0 ? n : 1);
}

// `make` must end in the allocation-failure path with the available memory
// capped at `cap` bytes before any block of more than 1 MiB is granted.
template <class Make>
void expect_refused_first(uint64_t cap, Make make, const std::string &label) {
    expect_refused(
        cap,
        [&] {
            kivf_malloc_hook = small_blocks_only;
            kivf_free_hook = std::free;
            make();
        },
        label);
}

// `make` (which makes a plan and keeps it) must pass once and end in the
// allocation-failure path the second time, with the available memory capped
// at `cap` bytes: a machine of `cap` bytes in which the pages the first plan
// has written are taken (see cap_available_memory).  A first plan that does
// not write its blocks at initialisation leaves the second the whole cap,
// and the second passes as well.
template <class Make>
void expect_second_refused(uint64_t cap, Make make, const std::string &label) {
    EXPECT_EXIT(
        {
            kivf::detail::cap_available_memory(cap);
            kivf_die_hook = report_and_exit;
            make();
            std::fputs("first plan accepted\n", stderr);
            make();
            std::fputs("second plan accepted\n", stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(1), "first plan accepted\n.*kivf_malloc: out of memory")
        << label;
}

inline constexpr uint64_t MiB = uint64_t{1} << 20, GiB = uint64_t{1} << 30;

} // namespace kivf_test
