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

namespace {

// Segments of at least this many rows are sorted and split into subtrees by
// the tasks of a team: the two parts of a partition, like the two subtrees of
// a node, are disjoint rows, so they can be permuted at once, and every
// segment's permutation depends on its own rows alone, so the tree is the
// same for any team.  Below it a task costs more than it saves.
constexpr int tree_task_rows = 1 << 14;

// quicksort's steps; with `tasks`, a part of at least tree_task_rows rows goes
// to a task where the serial order recurses into it (the caller waits for
// the task in a taskgroup).
void sort_rows(int d, int t, double *x, kivf_complex *alpha, int *source_order, int N, bool tasks) {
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
        const int left = j > 0 ? j + 1 : 0;      // rows 0 .. j
        const int right = i < N - 1 ? N - i : 0; // rows i .. N-1
        double *right_x = x + static_cast<int64_t>(i) * d;
        kivf_complex *right_alpha = alpha + i;
        int *right_order = source_order ? source_order + i : nullptr;
        double *part_x = x;
        kivf_complex *part_alpha = alpha;
        int *part_order = source_order;
        int part = left;
        if (left <= right) {
            x = right_x;
            alpha = right_alpha;
            source_order = right_order;
            N = right;
        } else {
            part_x = right_x;
            part_alpha = right_alpha;
            part_order = right_order;
            part = right;
            N = left;
        }
        if (tasks && part >= tree_task_rows) {
#pragma omp task default(none) firstprivate(d, t, part_x, part_alpha, part_order, part)
            sort_rows(d, t, part_x, part_alpha, part_order, part, true);
        } else {
            sort_rows(d, t, part_x, part_alpha, part_order, part, tasks);
        }
    }
}

// BuildTree's steps; with `tasks`, segments of at least tree_task_rows rows
// are sorted by tasks, and such subtrees built by tasks.
void build_rows(int d, int t, double *x, kivf_complex *alpha, int *source_order, int N, bool tasks) {
    while (N > 1) {
        if (tasks && N >= tree_task_rows) {
#pragma omp taskgroup
            sort_rows(d, t, x, alpha, source_order, N, true);
        } else {
            sort_rows(d, t, x, alpha, source_order, N, false);
        }
        const int m = N >> 1;
        const int next = (t + 1) % d;
        if (tasks && m >= tree_task_rows) {
#pragma omp task default(none) firstprivate(d, next, x, alpha, source_order, m)
            build_rows(d, next, x, alpha, source_order, m, true);
        } else {
            build_rows(d, next, x, alpha, source_order, m, tasks);
        }
        x += static_cast<int64_t>(m + 1) * d;
        alpha += m + 1;
        if (source_order) source_order += m + 1;
        N -= m + 1;
        t = next;
    }
}

} // namespace

void quicksort(int d, int t, double *x, kivf_complex *alpha, int *source_order, int N) {
    sort_rows(d, t, x, alpha, source_order, N, false);
}

void BuildTree(int d, int t, double *x, kivf_complex *alpha, int *source_order, int N) {
    if (N < tree_task_rows) return build_rows(d, t, x, alpha, source_order, N, false);
#pragma omp parallel default(none) shared(d, t, x, alpha, source_order, N)
#pragma omp single nowait
    build_rows(d, t, x, alpha, source_order, N, true);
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
