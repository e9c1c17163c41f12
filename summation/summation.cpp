// The exact double sum and the fast summation: far field through the two
// embedded transforms, near field through the kd-tree or the box grid.
#include <cmath>
#include <cstring>

#include "summation.hpp"
#include "util/common.hpp"

using namespace kivf::detail;

namespace {

// The far field's result lives in the target plan's f, which is the plan's f
// after the set-up; a caller may have pointed it elsewhere.
void copy_far_field(kivk_plan *plan) {
    const kivf_complex *from = plan->target_plan.f;
    kivf_complex *to = plan->f;
    const int64_t M = plan->M_total;
    if (from == to || M <= 0) return;
    const bool overlapping = from < to + M && to < from + M;
    if (overlapping) {
        std::memmove(to, from, sizeof(kivf_complex) * static_cast<size_t>(M));
        return;
    }
#pragma omp parallel default(none) shared(from, to, M)
    {
        const index_range range = my_static_slice(M);
        for (int64_t j = range.begin; j < range.end; ++j) {
            to[j][0] = from[j][0];
            to[j][1] = from[j][1];
        }
    }
}

void add_near_field(kivk_plan *plan) {
    const near_field_kernel nf = near_field_of(plan);
    const int d = plan->d;
    const int64_t M = plan->M_total;
    const bool grid = plan->flags & NEAR_FIELD_GRID;
    // The kd-tree search box of each thread, made here: no allocation inside
    // the parallel region.
    const int64_t threads = omp_get_max_threads();
    buffer<double> corners(grid ? 0 : threads * 2 * static_cast<int64_t>(d));
#pragma omp parallel default(none) shared(plan, nf, d, M, grid, corners)
    {
        double *lo = grid ? nullptr : corners.get() + static_cast<int64_t>(omp_get_thread_num()) * 2 * d;
        double *hi = grid ? nullptr : lo + d;
        const index_range range = my_static_slice(M);
        for (int64_t j = range.begin; j < range.end; ++j) {
            const double *y = plan->y + j * d;
            const kivk_complex near = grid ? box_grid_near_field(plan, nf, y) : tree_near_field(plan, nf, y, lo, hi);
            plan->f[j][0] += near.re;
            plan->f[j][1] += near.im;
        }
    }
}

} // namespace

extern "C" {

void kivk_exact(kivk_plan *plan) {
    const int d = plan->d;
    const int64_t N = plan->N_total, M = plan->M_total;
#pragma omp parallel default(none) shared(plan, d, N, M)
    {
        const index_range range = my_static_slice(M);
        for (int64_t j = range.begin; j < range.end; ++j) {
            const double *y = plan->y + j * d;
            kivk_complex sum{0.0, 0.0};
            for (int64_t k = 0; k < N; ++k) {
                const double z = pair_argument(d, y, plan->x + k * d);
                sum += times(plan->alpha[k], plan->kernel(z, 0, plan->kernel_param));
            }
            plan->f[j][0] = sum.re;
            plan->f[j][1] = sum.im;
        }
    }
}

void kivk_trafo(kivk_plan *plan) {
    kivf_adjoint(&plan->source_plan);

    const int64_t coefficients = plan->source_plan.N_total;
#pragma omp parallel default(none) shared(plan, coefficients)
    {
        const index_range range = my_static_slice(coefficients);
        for (int64_t l = range.begin; l < range.end; ++l) {
            const kivk_complex product = times(plan->b[l], {plan->f_hat[l][0], plan->f_hat[l][1]});
            plan->f_hat[l][0] = product.re;
            plan->f_hat[l][1] = product.im;
        }
    }

    kivf_trafo(&plan->target_plan);
    copy_far_field(plan);
    if (plan->eps_I > 0) add_near_field(plan);
}

} // extern "C"
