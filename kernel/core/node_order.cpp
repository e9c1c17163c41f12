#include "node_order.hpp"

#include "util/common.hpp"
#include "window.hpp"

namespace kivf::detail {

int64_t sort_key(const kivf_plan *plan, int64_t j) {
    const int64_t d = plan->d;
    const double *x = plan->x + j * d;
    int64_t key = 0;
    for (int64_t t = 0; t < d; ++t) {
        key += wrapped_window_start(plan->n[t], x[t], plan->m);
        if (t + 1 < d) key *= plan->n[t + 1];
    }
    return key;
}

int64_t sort_width(const kivf_plan *plan) {
    if (plan->d < 1) return -1;
    // ceil(log2(P)) - 1 for P grid points, in integers so that it stays exact
    // for every P: the bit length of the largest key P-1, minus one.
    const int64_t points = product(plan->n, plan->d);
    int64_t rhigh = -1;
    for (int64_t largest = points - 1; largest > 0; largest >>= 1) ++rhigh;
    return rhigh;
}

void order_nodes(kivf_plan *plan) {
    node_sort_pair *pairs = plan->node_indices;
    if (!(plan->flags & SORT_NODE_INDICES) || !pairs) return;
    const int64_t M = plan->M_total;
#pragma omp parallel default(none) shared(plan, pairs, M)
    {
        const index_range nodes = my_static_slice(M);
        for (int64_t j = nodes.begin; j < nodes.end; ++j) pairs[j] = {sort_key(plan, j), j};
    }
    buffer<node_sort_pair> scratch(M);
    kivf_sort_node_indices_radix_lsdf(M, pairs, scratch.get(), sort_width(plan));
}

} // namespace kivf::detail
