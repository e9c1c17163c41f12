// Steps that the fast and the direct spherical transforms share: the answer
// of an unavailable transform, the normalisation, the working copy of the
// coefficients and the clearing of the entries that hold no coefficient.
#include <cmath>
#include <cstring>
#include <limits>

#include "spherical/kivh.hpp"
#include "util/common.hpp"

namespace kivf::detail {

namespace {

void set_nan(kivf_complex &value) {
    value[0] = std::numeric_limits<double>::quiet_NaN();
    value[1] = 0.0;
}

} // namespace

void fill_samples_with_nan(kivh_plan *p) {
    for (int64_t j = 0; j < p->M_total; ++j) set_nan(p->f[j]);
}

void fill_coefficients_with_nan(kivh_plan *p) {
    const int N = p->N;
    for (int n = -N; n <= N; ++n)
        for (int k = n < 0 ? -n : n; k <= N; ++k) set_nan(p->f_hat[coefficient_index(N, k, n)]);
}

void normalise(int N, kivf_complex *coefficients) {
    buffer<double> factors(static_cast<int64_t>(N) + 1);
    for (int k = 0; k <= N; ++k) factors[k] = std::sqrt(static_cast<double>(2 * k + 1) * inverse_four_pi);
    const double *factor = factors.get();
    // Order by order along the rows, where the degrees lie side by side;
    // orders dealt out in turn balance the rows' lengths.
#pragma omp parallel for default(none) shared(N, coefficients, factor) schedule(static, 1) \
    if (worth_a_team(squared_size(N)))
    for (int n = -N; n <= N; ++n) {
        kivf_complex *row = coefficients + coefficient_index(N, 0, n);
        for (int k = n < 0 ? -n : n; k <= N; ++k) {
            row[k][0] *= factor[k];
            row[k][1] *= factor[k];
        }
    }
}

kivf_complex *forward_coefficients(kivh_plan *p) {
    if (!(p->flags & KIVH_KEEP_COEFFS)) return p->f_hat_work = p->f_hat;
    std::memcpy(p->f_hat_work, p->f_hat, sizeof(kivf_complex) * static_cast<size_t>(p->N_total));
    return p->f_hat_work;
}

void clear_unused(kivh_plan *p) {
    const int64_t N = p->N, side = 2 * N + 2;
    // Row 0 entirely; in the row of order n every column left of degree |n|.
    std::memset(p->f_hat, 0, sizeof(kivf_complex) * static_cast<size_t>(side));
    for (int64_t n = -N; n <= N; ++n) {
        const int64_t row = N - n + 1, last = N + (n < 0 ? -n : n);
        std::memset(p->f_hat + row * side, 0, sizeof(kivf_complex) * static_cast<size_t>(last + 1));
    }
}

point_source::point_source(const kivh_plan *p)
    : x_(p->x), grid_((p->flags & KIVH_GRID_NODES) != 0), columns_(static_cast<int64_t>(p->N) + 2),
      half_(static_cast<int64_t>(p->N) + 1), step_(grid_step(p->N)) {}

} // namespace kivf::detail
