// The window strategies of the core plan, one flag each (none: the window
// formula), for tests that run every one.
#pragma once

#include <cstdint>
#include <vector>

#include "core/plan.hpp"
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

// Where the per-dimension table keeps node j's rows: the table follows the
// order in which the window step visits the nodes, sorted under
// SORT_NODE_INDICES, by index otherwise.  -1 when j is not in the order.
template <class Plan>
int64_t table_position(const Plan &plan, int64_t j) {
    if (!(plan.flags & SORT_NODE_INDICES) || !plan.node_indices) return j;
    for (int64_t p = 0; p < plan.M_total; ++p)
        if (plan.node_indices[p].node_index == j) return p;
    return -1;
}

// The row of node j in dimension t that the window step of a core plan with
// PRE_PSI_PER_DIM reads.  Empty when j is not in the order.
inline std::vector<double> per_dim_row(const kivf_plan &plan, int64_t j, int64_t t) {
    using namespace kivf::detail;
    const int64_t d = plan.d, width = window_width(plan.m), p = table_position(plan, j);
    if (p < 0) return {};
    const double *row = per_dim_rows(&plan) + (p * d + t) * width;
    return std::vector<double>(row, row + width);
}

} // namespace kivf_test
