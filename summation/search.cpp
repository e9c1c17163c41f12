// The near-field search structures: an implicit kd-tree built by permuting the
// sources in place, and a grid of boxes of side eps_I holding grouped copies.
#include <cmath>
#include <limits>
#include <utility>

#include "summation.hpp"
#include "util/common.hpp"

namespace kivf::detail {

namespace {

// Coordinate t of row i of a node-major array of d coordinates a row.
inline double &coordinate(double *x, int i, int d, int t) { return x[static_cast<int64_t>(i) * d + t]; }

void swap_rows(int d, double *x, kivf_complex *alpha, int *source_order, int i, int j) {
    for (int s = 0; s < d; ++s) std::swap(coordinate(x, i, d, s), coordinate(x, j, d, s));
    std::swap(alpha[i][0], alpha[j][0]);
    std::swap(alpha[i][1], alpha[j][1]);
    if (source_order) std::swap(source_order[i], source_order[j]);
}

template <int D>
kivk_complex box_grid_search(const kivk_plan *plan, const near_field_kernel &nf, const double *y) {
    const int B = plan->boxes_per_dim;
    const double eps_I = plan->eps_I;
    int first[D], last[D], index[D];
    for (int t = 0; t < D; ++t) {
        const int c = box_coordinate(y[t], eps_I, plan->eps_B, B);
        first[t] = c > 0 ? c - 1 : 0;
        last[t] = c < B - 1 ? c + 1 : B - 1;
        index[t] = first[t];
    }
    kivk_complex sum{0.0, 0.0};
    for (;;) {
        int box = 0;
        for (int t = 0; t < D; ++t) box = box * B + index[t];
        for (int k = plan->box_start[box]; k < plan->box_start[box + 1]; ++k) {
            const double z = pair_argument(D, y, plan->boxed_x + static_cast<int64_t>(k) * D);
            if (std::fabs(z) < eps_I) sum += times(plan->boxed_alpha[k], near_field_difference(nf, z, eps_I));
        }
        // Odometer with the last dimension fastest, so the first is outermost.
        int t = D - 1;
        while (t >= 0 && index[t] == last[t]) {
            index[t] = first[t];
            --t;
        }
        if (t < 0) break;
        ++index[t];
    }
    return sum;
}

} // namespace

near_field_kernel near_field_of(const kivk_plan *plan) {
    return {plan->d, plan->kernel, plan->kernel_param, plan->p, plan->flags, plan->near_table_size,
            plan->near_table};
}

void quicksort(int d, int t, double *x, kivf_complex *alpha, int *source_order, int N) {
    // The smaller part is sorted by recursion and the larger by the loop, so
    // the depth stays below log2 N whatever the data; the parts are disjoint,
    // so the permutation does not depend on which goes first.
    while (N > 1) {
        const double v = coordinate(x, N / 2, d, t);
        int i = 0, j = N - 1;
        while (i <= j) {
            while (coordinate(x, i, d, t) < v) ++i;
            while (coordinate(x, j, d, t) > v) --j;
            if (i <= j) {
                swap_rows(d, x, alpha, source_order, i, j);
                ++i;
                --j;
            }
        }
        const int left = j > 0 ? j + 1 : 0;          // rows 0 .. j
        const int right = i < N - 1 ? N - i : 0;     // rows i .. N-1
        int *right_order = source_order ? source_order + i : nullptr;
        if (left <= right) {
            quicksort(d, t, x, alpha, source_order, left);
            x += static_cast<int64_t>(i) * d;
            alpha += i;
            source_order = right_order;
            N = right;
        } else {
            quicksort(d, t, x + static_cast<int64_t>(i) * d, alpha + i, right_order, right);
            N = left;
        }
    }
}

void BuildTree(int d, int t, double *x, kivf_complex *alpha, int *source_order, int N) {
    while (N > 1) {
        quicksort(d, t, x, alpha, source_order, N);
        const int m = N >> 1;
        const int next = (t + 1) % d;
        BuildTree(d, next, x, alpha, source_order, m);
        x += static_cast<int64_t>(m + 1) * d;
        alpha += m + 1;
        if (source_order) source_order += m + 1;
        N -= m + 1;
        t = next;
    }
}

kivk_complex SearchTree(const near_field_kernel &nf, int t, const double *x, const kivf_complex *alpha,
                        const double *lo, const double *hi, const double *centre, int N) {
    const int d = nf.d;
    kivk_complex sum{0.0, 0.0};
    while (N > 0) {
        const int m = N / 2;
        const double *row = x + static_cast<int64_t>(m) * d;
        const double v = row[t];
        const int next = (t + 1) % d;
        if (lo[t] > v) {
            x = row + d;
            alpha += m + 1;
            N -= m + 1;
            t = next;
            continue;
        }
        if (hi[t] < v) {
            N = m;
            t = next;
            continue;
        }
        const double h = std::fabs(hi[t] - lo[t]) / 2;
        bool inside = true;
        for (int s = 0; s < d && inside; ++s) inside = lo[s] < row[s] && row[s] < hi[s];
        if (inside) {
            const double z = pair_argument(d, centre, row);
            if (std::fabs(z) < h) sum += times(alpha[m], near_field_difference(nf, z, h));
        }
        sum += SearchTree(nf, next, row + d, alpha + m + 1, lo, hi, centre, N - m - 1);
        N = m;
        t = next;
    }
    return sum;
}

kivk_complex tree_near_field(const kivk_plan *plan, const near_field_kernel &nf, const double *y, double *lo,
                             double *hi) {
    for (int s = 0; s < plan->d; ++s) {
        lo[s] = y[s] - plan->eps_I;
        hi[s] = y[s] + plan->eps_I;
    }
    return SearchTree(nf, 0, plan->x, plan->alpha, lo, hi, y, plan->N_total);
}

kivk_complex box_grid_near_field(const kivk_plan *plan, const near_field_kernel &nf, const double *y) {
    switch (plan->d) {
    case 1:
        return box_grid_search<1>(plan, nf, y);
    case 2:
        return box_grid_search<2>(plan, nf, y);
    case 3:
        return box_grid_search<3>(plan, nf, y);
    default:
        return {std::numeric_limits<double>::quiet_NaN(), 0.0};
    }
}

void group_sources_by_box(kivk_plan *plan) {
    const int d = plan->d, B = plan->boxes_per_dim, N = plan->N_total;
    if (!plan->box_start) return;
    const auto box_of = [&](const double *z) {
        int box = 0;
        for (int t = 0; t < d; ++t) box = box * B + box_coordinate(z[t], plan->eps_I, plan->eps_B, B);
        return box;
    };
    buffer<int> next_free(plan->box_total);
    for (int b = 0; b < plan->box_total; ++b) next_free[b] = 0;
    for (int k = 0; k < N; ++k) ++next_free[box_of(plan->x + static_cast<int64_t>(k) * d)];
    plan->box_start[0] = 0;
    for (int b = 0; b < plan->box_total; ++b) {
        plan->box_start[b + 1] = plan->box_start[b] + next_free[b];
        next_free[b] = plan->box_start[b];
    }
    for (int k = 0; k < N; ++k) {
        const double *z = plan->x + static_cast<int64_t>(k) * d;
        const int place = next_free[box_of(z)]++;
        for (int t = 0; t < d; ++t) plan->boxed_x[static_cast<int64_t>(place) * d + t] = z[t];
        plan->boxed_alpha[place][0] = plan->alpha[k][0];
        plan->boxed_alpha[place][1] = plan->alpha[k][1];
    }
}

} // namespace kivf::detail
