// The exact sums of the transform and its adjoint: the reference for the fast
// transforms and their fallback on grids too small for the window.
#include <cmath>

#include "kivf.h"
#include "util/common.hpp"
#include "window.hpp"

using namespace kivf::detail;

namespace {

constexpr double two_pi = 2.0 * pi;

// Up to this many dimensions the per-node scratch lives on the stack.
constexpr int64_t stack_dimensions = 16;

// Adds coefficient * e^{-i phase} to (re, im).
inline void add_forward(double phase, const double *c, double &re, double &im) {
    const double cs = std::cos(phase), sn = std::sin(phase);
    re += cs * c[0] + sn * c[1];
    im += -sn * c[0] + cs * c[1];
}

// Adds sample * e^{+i phase} to the coefficient.
inline void add_backward(double phase, const double *sample, double *coefficient) {
    const double cs = std::cos(phase), sn = std::sin(phase);
    coefficient[0] += cs * sample[0] - sn * sample[1];
    coefficient[1] += sn * sample[0] + cs * sample[1];
}

void trafo_node(const kivf_plan *plan, int64_t j, int64_t *k, double *p, double *s) {
    // d < 1 has the one coefficient at phase 0.
    const int64_t d = plan->d > 0 ? plan->d : 0, N_total = plan->N_total;
    double re = 0.0, im = 0.0;
    if (N_total >= 1) {
        const double *x = plan->x + j * d;
        if (d == 1) {
            const int64_t N = N_total;
            for (int64_t i = 0; i < N; ++i)
                add_forward(static_cast<double>(i - N / 2) * (x[0] * two_pi), plan->f_hat[i], re, im);
        } else {
            // Odometer over the frequencies with partial phase sums s_t, so a
            // step recomputes only the dimensions whose digit changed.
            s[0] = 0.0;
            for (int64_t t = 0; t < d; ++t) {
                k[t] = -(plan->N[t] / 2);
                p[t] = two_pi * x[t];
                s[t + 1] = s[t] + p[t] * static_cast<double>(k[t]);
            }
            for (int64_t i = 0; i < N_total; ++i) {
                add_forward(s[d], plan->f_hat[i], re, im);
                // No step past the last coefficient: with d = 0 there is no digit.
                if (i + 1 == N_total) break;
                int64_t t = d - 1;
                // The last frequency of dimension t is N_t - N_t/2 - 1 (odd N_t too).
                while (t > 0 && k[t] == plan->N[t] - plan->N[t] / 2 - 1) {
                    k[t] = -(plan->N[t] / 2);
                    --t;
                }
                ++k[t];
                for (int64_t r = t; r < d; ++r) s[r + 1] = s[r] + p[r] * static_cast<double>(k[r]);
            }
        }
    }
    plan->f[j][0] = re;
    plan->f[j][1] = im;
}

} // namespace

extern "C" {

void kivf_trafo_direct(kivf_plan *plan) {
    const int64_t d = plan->d > 0 ? plan->d : 0;
    const bool on_stack = d <= stack_dimensions;
    // Larger d: per-thread scratch made on the calling thread, since an
    // allocation hook may not be entered from worker threads.
    const int64_t threads = on_stack ? 0 : omp_get_max_threads();
    buffer<int64_t> big_k(threads * d);
    buffer<double> big_p(threads * d), big_s(threads * (d + 1));
#pragma omp parallel default(none) shared(plan, d, on_stack, big_k, big_p, big_s)
    {
        int64_t k_stack[stack_dimensions];
        double p_stack[stack_dimensions], s_stack[stack_dimensions + 1];
        const int64_t me = omp_get_thread_num();
        int64_t *k = on_stack ? k_stack : big_k.get() + me * d;
        double *p = on_stack ? p_stack : big_p.get() + me * d;
        double *s = on_stack ? s_stack : big_s.get() + me * (d + 1);
        const index_range nodes = my_static_slice(plan->M_total);
        for (int64_t j = nodes.begin; j < nodes.end; ++j) trafo_node(plan, j, k, p, s);
    }
}

void kivf_adjoint_direct(kivf_plan *plan) {
    const int64_t d = plan->d > 0 ? plan->d : 0, N_total = plan->N_total, M = plan->M_total;
    for (int64_t i = 0; i < N_total; ++i) plan->f_hat[i][0] = plan->f_hat[i][1] = 0.0;
    const bool on_stack = d <= stack_dimensions;
    buffer<int64_t> big_k(on_stack ? 0 : omp_get_max_threads() * d);
#pragma omp parallel default(none) shared(plan, d, N_total, M, on_stack, big_k)
    {
        int64_t k_stack[stack_dimensions];
        int64_t *k = on_stack ? k_stack : big_k.get() + omp_get_thread_num() * d;
        const index_range coefficients = my_static_slice(N_total);
        for (int64_t i = coefficients.begin; i < coefficients.end; ++i) {
            double *coefficient = plan->f_hat[i];
            if (d == 1) {
                const double frequency = static_cast<double>(i - N_total / 2);
                for (int64_t j = 0; j < M; ++j)
                    add_backward((frequency * two_pi) * plan->x[j], plan->f[j], coefficient);
                continue;
            }
            int64_t rest = i;
            for (int64_t t = d - 1; t >= 0; --t) {
                k[t] = rest % plan->N[t] - plan->N[t] / 2;
                rest /= plan->N[t];
            }
            for (int64_t j = 0; j < M; ++j) {
                const double *x = plan->x + j * d;
                double phase = 0.0;
                for (int64_t t = 0; t < d; ++t) phase += (x[t] * two_pi) * static_cast<double>(k[t]);
                add_backward(phase, plan->f[j], coefficient);
            }
        }
    }
}

} // extern "C"
