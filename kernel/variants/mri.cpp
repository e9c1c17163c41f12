// The field-inhomogeneity transforms: a third, separable exponential
// exp(-2 pi i N3 s t) on top of an embedded two- or three-dimensional plan.
//
// Both rest on one identity of the Kaiser-Bessel window PHI of grid length N3
// and its Fourier transform PHI_HUT (Poisson summation):
//
//     sum over integers l of PHI(t - l/N3) exp(-2 pi i l s)
//         = sum over integers p of PHI_HUT(s + p) exp(-2 pi i N3 (s + p) t),
//
// where only p = 0 matters while |s| stays inside the window's pass band
// (the aliases p != 0 carry PHI_HUT at |s + p| >= 1 - 1/(2 sigma3), smaller
// by the window error).  The roles of s and t are symmetric:
//  - 2d1d sums over time slices l: each slice is one two-dimensional
//    transform of the coefficients times exp(-2 pi i l s_k) / PHI_HUT(s_k),
//    and sample j takes it with weight PHI(t_j - l/N3).  The slices
//    l = -N3/2 .. N3/2 cover the window of every |t_j| <= 1/2 - m/N3;
//  - 3d sums over frequency slots: coefficient k is spread over the N3 slots
//    of the inner plan's third dimension with weight PHI(s_k - slot/N3), the
//    inner plan puts exp(-2 pi i slot t_j) on them, and each sample is
//    divided by PHI_HUT(t_j).  The slots cover |s_k| <= 1/2 - m/N3.
//
// The 2d1d operations run their slices on the plan's own scratch (allocated
// once by init) and accumulate straight into the header's f or f_hat: those
// arrays may belong to a caller that exchanged them in for one call (the
// iterative solver does), so they are only written, never freed or replaced.
// The inner plan's pointers are restored after every call for the same
// reason.
#include <cmath>
#include <cstring>

#include "core/window.hpp"
#include "kivf.h"
#include "kivf_mri.h"
#include "parallel_loop.hpp"
#include "util/common.hpp"

using namespace kivf::detail;

namespace {

constexpr double two_pi = 2.0 * pi;

// The window of the third dimension: grid length N3, the inner plan's
// cut-off, shape pi (2 - 1/sigma3).
struct mri_window {
    dimension_window window;
    int64_t m;
    double support_radius; // m / N3

    template <class Plan>
    static mri_window of(const Plan *plan) {
        const int64_t m = plan->inner_plan.m;
        const dimension_window w =
            dimension_window::make(plan->N3, m, pi * (2.0 - 1.0 / plan->oversampling_factor3));
        return {w, m, static_cast<double>(m) * w.inv_n};
    }

    // PHI(x - g/N3) when |x - g/N3| < m/N3, else 0.  NaN coordinates fail
    // the test and weigh 0.
    double at(double x, int64_t g) const {
        const double distance = x - static_cast<double>(g) * window.inv_n;
        return std::fabs(distance) < support_radius ? window.at(x, g) : 0.0;
    }

    // PHI_HUT(s) = I0(m sqrt(b^2 - (2 pi s)^2)).
    double hat(double s) const { return kaiser_bessel_hat(1.0, s, m, window.shape); }
};

// value * e^{i angle}, written into out.
inline void rotate(const double *value, double angle, double *out) {
    const double c = std::cos(angle), s = std::sin(angle);
    out[0] = value[0] * c - value[1] * s;
    out[1] = value[0] * s + value[1] * c;
}

void clear(kivf_complex *values, int64_t count) {
    parallel_for(count, [&](int64_t i) { values[i][0] = values[i][1] = 0.0; });
}

// The slices l = -(N3/2) .. N3/2 (truncated halves, both ends included).
struct slice_range {
    int64_t first, last;
};
slice_range slices(int64_t N3) { return {-(N3 / 2), N3 / 2}; }

// The inner plan's f_hat and f for the length of one call.
class borrowed_arrays {
public:
    borrowed_arrays(kivf_plan &inner, kivf_complex *f_hat, kivf_complex *f)
        : inner_(inner), f_hat_(inner.f_hat), f_(inner.f) {
        inner.f_hat = f_hat;
        inner.f = f;
    }
    ~borrowed_arrays() {
        inner_.f_hat = f_hat_;
        inner_.f = f_;
    }
    borrowed_arrays(const borrowed_arrays &) = delete;
    borrowed_arrays &operator=(const borrowed_arrays &) = delete;

private:
    kivf_plan &inner_;
    kivf_complex *f_hat_, *f_;
};

void trafo_2d1d_thunk(void *plan) { mri_inh_2d1d_trafo(static_cast<mri_inh_2d1d_plan *>(plan)); }
void adjoint_2d1d_thunk(void *plan) { mri_inh_2d1d_adjoint(static_cast<mri_inh_2d1d_plan *>(plan)); }
void trafo_3d_thunk(void *plan) { mri_inh_3d_trafo(static_cast<mri_inh_3d_plan *>(plan)); }
void adjoint_3d_thunk(void *plan) { mri_inh_3d_adjoint(static_cast<mri_inh_3d_plan *>(plan)); }

} // namespace

extern "C" {

void mri_inh_2d1d_init_guru(mri_inh_2d1d_plan *plan, const int *N, int M, const int *n, int m, double sigma3,
                            unsigned flags, unsigned fftw_flags) {
    kivf_plan &inner = plan->inner_plan;
    kivf_init_guru(&inner, 2, N, M, n, m, flags, fftw_flags);
    plan->N_total = inner.N_total;
    plan->M_total = inner.M_total;
    plan->f_hat = inner.f_hat;
    plan->f = inner.f;
    plan->apply_trafo = trafo_2d1d_thunk;
    plan->apply_adjoint = adjoint_2d1d_thunk;
    plan->N3 = N[2];
    plan->oversampling_factor3 = sigma3;
    plan->sample_times = allocate<double>(plan->M_total);
    plan->coeff_shifts = allocate<double>(plan->N_total);
    plan->slice_coefficients = allocate<kivf_complex>(plan->N_total);
    plan->slice_samples = allocate<kivf_complex>(plan->M_total);
    plan->shift_deconvolution = allocate<double>(plan->N_total);
}

void mri_inh_2d1d_trafo(mri_inh_2d1d_plan *plan) {
    const mri_window window = mri_window::of(plan);
    const int64_t N_total = plan->N_total, M = plan->M_total;
    const kivf_complex *f_hat = plan->f_hat;
    kivf_complex *f = plan->f, *weighted = plan->slice_coefficients;
    const kivf_complex *slice = plan->slice_samples;
    const double *shifts = plan->coeff_shifts, *times = plan->sample_times;
    double *deconvolution = plan->shift_deconvolution;
    kivf_plan &inner = plan->inner_plan;
    const borrowed_arrays borrowed(inner, plan->slice_coefficients, plan->slice_samples);

    // A shift outside the window's pass band has no window coefficient: its
    // coefficient is left out, where its NaN would reach every sample.
    parallel_for(N_total, [&](int64_t k) {
        const double factor = window.hat(shifts[k]);
        deconvolution[k] = factor == factor ? 1.0 / factor : 0.0;
    });
    clear(f, M);
    const slice_range range = slices(plan->N3);
    for (int64_t l = range.first; l <= range.last; ++l) {
        const double turn = -two_pi * static_cast<double>(l);
        parallel_for(N_total, [&](int64_t k) {
            if (deconvolution[k] == 0.0) { // left out: its phase may be NaN too
                weighted[k][0] = weighted[k][1] = 0.0;
                return;
            }
            rotate(f_hat[k], turn * shifts[k], weighted[k]);
            weighted[k][0] *= deconvolution[k];
            weighted[k][1] *= deconvolution[k];
        });
        kivf_trafo(&inner);
        parallel_for(M, [&](int64_t j) {
            const double weight = window.at(times[j], l);
            if (weight == 0.0) return;
            f[j][0] += slice[j][0] * weight;
            f[j][1] += slice[j][1] * weight;
        });
    }
}

void mri_inh_2d1d_adjoint(mri_inh_2d1d_plan *plan) {
    const mri_window window = mri_window::of(plan);
    const int64_t N_total = plan->N_total, M = plan->M_total;
    const kivf_complex *f = plan->f, *slice = plan->slice_coefficients;
    kivf_complex *f_hat = plan->f_hat, *windowed = plan->slice_samples;
    const double *shifts = plan->coeff_shifts, *times = plan->sample_times;
    kivf_plan &inner = plan->inner_plan;
    const borrowed_arrays borrowed(inner, plan->slice_coefficients, plan->slice_samples);

    clear(f_hat, N_total);
    const slice_range range = slices(plan->N3);
    for (int64_t l = range.first; l <= range.last; ++l) {
        parallel_for(M, [&](int64_t j) {
            const double weight = window.at(times[j], l);
            windowed[j][0] = f[j][0] * weight;
            windowed[j][1] = f[j][1] * weight;
        });
        kivf_adjoint(&inner);
        const double turn = two_pi * static_cast<double>(l);
        parallel_for(N_total, [&](int64_t k) {
            double term[2];
            rotate(slice[k], turn * shifts[k], term);
            f_hat[k][0] += term[0];
            f_hat[k][1] += term[1];
        });
    }
    parallel_for(N_total, [&](int64_t k) {
        const double factor = window.hat(shifts[k]);
        f_hat[k][0] /= factor;
        f_hat[k][1] /= factor;
    });
}

void mri_inh_2d1d_finalize(mri_inh_2d1d_plan *plan) {
    release_block(plan->shift_deconvolution);
    release_block(plan->slice_samples);
    release_block(plan->slice_coefficients);
    release_block(plan->sample_times);
    release_block(plan->coeff_shifts);
    plan->inner_plan.f_hat = plan->f_hat;
    plan->inner_plan.f = plan->f;
    kivf_finalize(&plan->inner_plan);
    // The header's arrays are the inner plan's (released with it under its
    // flags, else the caller's): a second finalize must not meet them again.
    plan->f_hat = plan->f = nullptr;
}

void mri_inh_3d_init_guru(mri_inh_3d_plan *plan, const int *N, int M, const int *n, int m, double sigma3,
                          unsigned flags, unsigned fftw_flags) {
    plan->N3 = N[2];
    plan->oversampling_factor3 = sigma3;
    kivf_plan &inner = plan->inner_plan;
    kivf_init_guru(&inner, 3, N, M, n, m, flags, fftw_flags);
    plan->N_total = static_cast<int64_t>(N[0]) * N[1];
    plan->M_total = inner.M_total;
    plan->f = inner.f;
    plan->f_hat = allocate<kivf_complex>(plan->N_total);
    plan->coeff_shifts = allocate<double>(plan->N_total);
    plan->sample_times = nullptr;
    plan->slice_coefficients = nullptr;
    plan->slice_samples = allocate<kivf_complex>(plan->M_total); // the adjoint's deconvolved samples
    plan->shift_deconvolution = nullptr;
    plan->apply_trafo = trafo_3d_thunk;
    plan->apply_adjoint = adjoint_3d_thunk;
}

void mri_inh_3d_trafo(mri_inh_3d_plan *plan) {
    const mri_window window = mri_window::of(plan);
    const int64_t N_total = plan->N_total, M = plan->M_total, N3 = plan->N3;
    const kivf_complex *f_hat = plan->f_hat;
    kivf_complex *f = plan->f;
    const double *shifts = plan->coeff_shifts;
    kivf_plan &inner = plan->inner_plan;
    const borrowed_arrays borrowed(inner, inner.f_hat, plan->f);
    kivf_complex *spread = inner.f_hat;
    const double *x = inner.x;

    // Every slot is written, the ones outside the window with 0.
    parallel_for(N_total, [&](int64_t k) {
        kivf_complex *slots = spread + k * N3;
        for (int64_t slot = 0; slot < N3; ++slot) {
            const double weight = window.at(shifts[k], slot - N3 / 2);
            slots[slot][0] = f_hat[k][0] * weight;
            slots[slot][1] = f_hat[k][1] * weight;
        }
    });
    kivf_trafo(&inner);
    parallel_for(M, [&](int64_t j) {
        const double factor = window.hat(x[3 * j + 2]);
        f[j][0] /= factor;
        f[j][1] /= factor;
    });
}

void mri_inh_3d_adjoint(mri_inh_3d_plan *plan) {
    const mri_window window = mri_window::of(plan);
    const int64_t N_total = plan->N_total, M = plan->M_total, N3 = plan->N3;
    kivf_complex *f_hat = plan->f_hat, *deconvolved = plan->slice_samples;
    const kivf_complex *f = plan->f;
    const double *shifts = plan->coeff_shifts;
    kivf_plan &inner = plan->inner_plan;
    const borrowed_arrays borrowed(inner, inner.f_hat, plan->slice_samples);
    const kivf_complex *spread = inner.f_hat;
    const double *x = inner.x;

    // A time outside the window's pass band has no window coefficient: its
    // sample is left out, where its NaN would reach every coefficient.
    parallel_for(M, [&](int64_t j) {
        const double factor = window.hat(x[3 * j + 2]);
        const bool defined = factor == factor;
        deconvolved[j][0] = defined ? f[j][0] / factor : 0.0;
        deconvolved[j][1] = defined ? f[j][1] / factor : 0.0;
    });
    kivf_adjoint(&inner);
    parallel_for(N_total, [&](int64_t k) {
        const kivf_complex *slots = spread + k * N3;
        double re = 0.0, im = 0.0;
        for (int64_t slot = 0; slot < N3; ++slot) {
            const double weight = window.at(shifts[k], slot - N3 / 2);
            re += slots[slot][0] * weight;
            im += slots[slot][1] * weight;
        }
        f_hat[k][0] = re;
        f_hat[k][1] = im;
    });
}

void mri_inh_3d_finalize(mri_inh_3d_plan *plan) {
    release_block(plan->slice_samples);
    release_block(plan->coeff_shifts);
    release_block(plan->f_hat);
    kivf_finalize(&plan->inner_plan);
    plan->f = nullptr; // the inner plan's
}

} // extern "C"
