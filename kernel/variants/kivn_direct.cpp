// The exact sums of the transform with nonequispaced frequencies.  Each
// output value is summed by one thread, over the other index in order, so
// the results do not depend on the team.
#include <cmath>
#include <cstdint>

#include "core/window.hpp"
#include "kivf.h"
#include "util/common.hpp"

using namespace kivf::detail;

namespace {

// sum over t in order of x_t v_t N_t: the phase in turns (the same bits with
// x and v exchanged, since x_t v_t is).
inline double turns(const double *x, const double *v, const int *N, int64_t d) {
    double s = 0.0;
    for (int64_t t = 0; t < d; ++t) s += x[t] * v[t] * static_cast<double>(N[t]);
    return s;
}

// out[i] = sum over o in order of in[o] exp(sign 2 pi i s), s the phase of
// output node i and input node o, for i in [0, outputs).
void exact_sums(int64_t outputs, int64_t inputs, const double *output_nodes, const double *input_nodes, const int *N,
                int64_t d, double sign, const kivf_complex *in, kivf_complex *out) {
#pragma omp parallel default(none) shared(outputs, inputs, output_nodes, input_nodes, N, d, sign, in, out)
    {
        const index_range mine = my_static_slice(outputs);
        for (int64_t i = mine.begin; i < mine.end; ++i) {
            double re = 0.0, im = 0.0;
            for (int64_t o = 0; o < inputs; ++o) {
                const double angle = sign * 2.0 * pi * turns(output_nodes + i * d, input_nodes + o * d, N, d);
                const double c = std::cos(angle), s = std::sin(angle);
                re += in[o][0] * c - in[o][1] * s;
                im += in[o][0] * s + in[o][1] * c;
            }
            out[i][0] = re;
            out[i][1] = im;
        }
    }
}

} // namespace

extern "C" {

void kivn_trafo_direct(kivn_plan *plan) {
    exact_sums(plan->M_total, plan->N_total, plan->x, plan->v, plan->N, plan->d, -1.0, plan->f_hat, plan->f);
}

void kivn_adjoint_direct(kivn_plan *plan) {
    exact_sums(plan->N_total, plan->M_total, plan->v, plan->x, plan->N, plan->d, +1.0, plan->f, plan->f_hat);
}

} // extern "C"
