// The window strategies of the core plan, one flag each (none: the window
// formula), for tests that run every one.
#pragma once

#include "kivf.h"

namespace kivf_test {

struct strategy_case {
    const char *name;
    unsigned flags;
};

inline constexpr strategy_case window_strategies[] = {
    {"formula", 0},
    {"per-dimension", PRE_PSI_PER_DIM},
    {"tensor", PRE_PSI_TENSOR},
    {"interpolated", PRE_LIN_PSI},
    {"fg factors", PRE_FG_PSI_FACTORS},
    {"fg on the fly", FG_PSI_ON_THE_FLY},
};

} // namespace kivf_test
