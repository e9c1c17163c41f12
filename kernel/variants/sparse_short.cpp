// Transforms of a plan whose leading dimensions are too short for the
// window: those dimensions are summed explicitly, row by row of the
// coefficients, and each row is transformed by a sub-plan over the trailing
// dimensions.  Row a (a row-major index over the leading bandwidths) starts
// at a times the sub-plan's coefficient count, so the sub-plan works on
// ths's own coefficients in place, and the row's leading frequencies enter
// as the phase exp(-+2 pi i k_lead . x_lead).
#include <cmath>

#include "core/window.hpp"
#include "kivf.h"
#include "kivf_sparse.h"
#include "parallel_loop.hpp"
#include "sparse.hpp"
#include "util/common.hpp"

using namespace kivf::detail;

namespace {

constexpr double two_pi = 2.0 * pi;

// ths must have `dimensions` dimensions, and the sub-plan must cover exactly
// its trailing ones at the same nodes.
bool sub_plan_fits(const kivf_plan *ths, const kivf_plan *sub, int64_t dimensions, int64_t lead) {
    if (ths->d != dimensions || sub->d != dimensions - lead || ths->M_total != sub->M_total) return false;
    if (!ths->x || !ths->f || !ths->f_hat || !sub->x || !sub->f) return false;
    for (int64_t t = 0; t < lead; ++t)
        if (ths->N[t] < 0) return false;
    for (int64_t t = 0; t < sub->d; ++t)
        if (sub->N[t] != ths->N[lead + t]) return false;
    return sub->N_total == product(sub->N, sub->d);
}

template <bool Forward>
void short_transform(kivf_plan *ths, kivf_plan *sub, int64_t dimensions, int64_t lead) {
    if (!sub_plan_fits(ths, sub, dimensions, lead)) return;
    const int64_t d = ths->d, sub_d = sub->d, M = ths->M_total;
    const double *x = ths->x;
    double *sub_x = sub->x;
    parallel_for(M, [&](int64_t j) {
        for (int64_t t = 0; t < sub_d; ++t) sub_x[j * sub_d + t] = x[j * d + lead + t];
    });
    precompute_node_tables(sub);

    kivf_complex *const own_f_hat = sub->f_hat;
    kivf_complex *f = ths->f, *sub_f = sub->f;
    const int64_t row_length = sub->N_total, rows = product(ths->N, lead);
    if constexpr (Forward) parallel_for(M, [&](int64_t j) { f[j][0] = f[j][1] = 0.0; });
    for (int64_t a = 0; a < rows; ++a) {
        // Leading frequencies of row a, the last leading dimension fastest.
        double k[2] = {0.0, 0.0};
        for (int64_t t = lead - 1, rest = a; t >= 0; --t) {
            k[t] = static_cast<double>(rest % ths->N[t] - ths->N[t] / 2);
            rest /= ths->N[t];
        }
        const auto phase = [&](int64_t j) {
            double sum = 0.0;
            for (int64_t t = 0; t < lead; ++t) sum += k[t] * x[j * d + t];
            return two_pi * sum;
        };
        sub->f_hat = ths->f_hat + a * row_length;
        if constexpr (Forward) {
            kivf_trafo(sub);
            parallel_for(M, [&](int64_t j) {
                const double angle = phase(j), c = std::cos(angle), s = std::sin(angle);
                f[j][0] += c * sub_f[j][0] + s * sub_f[j][1];
                f[j][1] += c * sub_f[j][1] - s * sub_f[j][0];
            });
        } else {
            parallel_for(M, [&](int64_t j) {
                const double angle = phase(j), c = std::cos(angle), s = std::sin(angle);
                sub_f[j][0] = c * f[j][0] - s * f[j][1];
                sub_f[j][1] = c * f[j][1] + s * f[j][0];
            });
            kivf_adjoint(sub);
        }
    }
    sub->f_hat = own_f_hat;
}

} // namespace

extern "C" {

void short_kivf_trafo_2d(kivf_plan *ths, kivf_plan *sub) { short_transform<true>(ths, sub, 2, 1); }
void short_kivf_trafo_3d_1(kivf_plan *ths, kivf_plan *sub) { short_transform<true>(ths, sub, 3, 2); }
void short_kivf_trafo_3d_2(kivf_plan *ths, kivf_plan *sub) { short_transform<true>(ths, sub, 3, 1); }
void short_kivf_adjoint_2d(kivf_plan *ths, kivf_plan *sub) { short_transform<false>(ths, sub, 2, 1); }
void short_kivf_adjoint_3d_1(kivf_plan *ths, kivf_plan *sub) { short_transform<false>(ths, sub, 3, 2); }
void short_kivf_adjoint_3d_2(kivf_plan *ths, kivf_plan *sub) { short_transform<false>(ths, sub, 3, 1); }

} // extern "C"
