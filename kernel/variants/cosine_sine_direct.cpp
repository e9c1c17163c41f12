// The exact cosine and sine sums and their adjoints: the reference for the
// fast transforms, and their fallback on sizes that do not fit the grid.
#include <algorithm>
#include <cstdint>

#include "cosine_sine.hpp"
#include "kivf.h"

using namespace kivf::detail;

namespace {

constexpr double two_pi = 2.0 * pi;

// Per node, the d rows of basis values cos(q 2 pi x_t) (sin for the sine
// plan) are formed once; the products over the coefficient grid are then
// kept per level, so each coefficient costs one multiplication.
template <class Kind, bool adjoint>
void direct(typename Kind::plan_type *plan) {
    const int64_t d = plan->d, M = plan->M_total;
    if (adjoint)
        std::fill(plan->f_hat, plan->f_hat + plan->N_total, 0.0);
    else
        std::fill(plan->f, plan->f + M, 0.0);
    if (plan->N_total == 0) return;

    const int64_t dims = d > 0 ? d : 0;
    const coefficient_rows rows = coefficient_rows::of<Kind>(plan, dims);
    const buffer<int64_t> &count = rows.count, &row_start = rows.start;
    buffer<int64_t> counter(dims);
    buffer<double> basis(rows.total), partial(dims + 1);
    partial[0] = 1.0;
    for (int64_t j = 0; j < M; ++j) {
        for (int64_t t = 0; t < dims; ++t) {
            const double angle = two_pi * plan->x[j * d + t];
            for (int64_t k = 0; k < count[t]; ++k)
                basis[row_start[t] + k] = Kind::basis(Kind::frequency(k) * angle);
        }
        const auto extent = [&](int64_t t) { return count[t]; };
        const auto enter = [&](int64_t t, int64_t k) { partial[t + 1] = partial[t] * basis[row_start[t] + k]; };
        if (adjoint) {
            const double sample = plan->f[j];
            row_major_walk(dims, extent, counter.get(), enter,
                           [&](int64_t k) { plan->f_hat[k] += sample * partial[dims]; });
        } else {
            double sum = 0.0;
            row_major_walk(dims, extent, counter.get(), enter,
                           [&](int64_t k) { sum += plan->f_hat[k] * partial[dims]; });
            plan->f[j] = sum;
        }
    }
}

} // namespace

extern "C" {

void kivc_trafo_direct(kivc_plan *plan) { direct<cosine_kind, false>(plan); }
void kivc_adjoint_direct(kivc_plan *plan) { direct<cosine_kind, true>(plan); }
void kivs_trafo_direct(kivs_plan *plan) { direct<sine_kind, false>(plan); }
void kivs_adjoint_direct(kivs_plan *plan) { direct<sine_kind, true>(plan); }

} // extern "C"
