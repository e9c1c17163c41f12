// The window strategies of the core plan, one flag each (none: the window
// formula), for tests that run every one.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/plan.hpp"
#include "core/window_fit.hpp"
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
// PRE_PSI_PER_DIM uses: computed from the plan's fit at the node's place
// (stored by the precomputation under SORT_NODE_INDICES, else from x), or
// read from the table of rows.  Empty when j is not in the order.
inline std::vector<double> per_dim_row(const kivf_plan &plan, int64_t j, int64_t t) {
    using namespace kivf::detail;
    const int64_t d = plan.d, m = plan.m, width = window_width(m), p = table_position(plan, j);
    if (p < 0) return {};
    if (!per_dim_fitted(plan.flags, m)) return std::vector<double>(plan.psi + (p * d + t) * width,
                                                                   plan.psi + (p * d + t + 1) * width);
    const fitted_table table = fitted_table_of(&plan);
    double f;
    if (table.positions) {
        f = table.positions[p * d + t];
    } else {
        const double n = static_cast<double>(plan.n[t]), x = plan.x[j * d + t];
        f = n * x - static_cast<double>(window_start(n, x, m)) - static_cast<double>(m);
    }
    std::vector<double> row(fit_padded_width(m));
    fitted_row(table.fits + t * fit_doubles(m), m, f, row.data());
    row.resize(width);
    return row;
}

} // namespace kivf_test
