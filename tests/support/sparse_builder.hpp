// A hand-built sparse plan: no operation of the library fills a kivx_plan,
// so the tests build one member by member, as the coefficient layout and
// the builder's duties in kivf_sparse.h describe.
#pragma once

#include <cstdint>
#include <vector>

#include "kivf.h"
#include "kivf_sparse.h"

namespace kivf_test {

class sparse_plan {
public:
    // Cross of level J in d = 2 or 3 dimensions, M nodes, cut-off m, integer
    // oversampling; nodes and coefficients by kivx_init_random_nodes_coeffs
    // after kivf_srand48(seed).
    sparse_plan(int d, int J, int M, int m, int oversampling, long seed);
    ~sparse_plan();
    sparse_plan(const sparse_plan &) = delete;
    sparse_plan &operator=(const sparse_plan &) = delete;

    kivx_plan plan;

    // The full-grid frequency vector of every sparse coefficient, worked out
    // from the geometry of the cross (each block's rectangle and where its
    // long side lies), independently of sparse_to_full's encoding.
    const std::vector<std::vector<int64_t>> &frequencies() const { return frequencies_; }

private:
    kivf_plan block_;
    kivf_plan center_;
    std::vector<std::vector<int64_t>> frequencies_;
};

} // namespace kivf_test
