// Norms, copies and updates of complex and real vectors, and the in-place
// half swap of a multi-dimensional complex array.
#include <algorithm>
#include <cstdint>

#include "kivf.h"

namespace kivf::detail {
namespace {

// A vector of n elements of Parts doubles each (1: real, 2: complex with the
// real part first).  Scalars and weights act on every part alike, so one
// template serves both twins.
template <int Parts>
struct parts_of;
template <>
struct parts_of<1> {
    static double *get(double *x) { return x; }
    static const double *get(const double *x) { return x; }
};
template <>
struct parts_of<2> {
    static double *get(kivf_complex *x) { return reinterpret_cast<double *>(x); }
    static const double *get(const kivf_complex *x) { return reinterpret_cast<const double *>(x); }
};

// Sum of factor(k) * |x_k|^2.  No conjugation is needed: |x_k|^2 of a complex
// value is the sum of its squared parts.
template <int Parts, class Factor>
double weighted_norm(const double *x, int64_t n, Factor factor) {
    double sum = 0.0;
    for (int64_t k = 0; k < n; ++k) {
        double square = 0.0;
        for (int p = 0; p < Parts; ++p) square += x[k * Parts + p] * x[k * Parts + p];
        sum += factor(k) * square;
    }
    return sum;
}

// x_k := combine(k, x_k, y_k) part by part, for k = 0 .. n-1.
template <int Parts, class Combine>
void update(double *x, const double *y, int64_t n, Combine combine) {
    for (int64_t k = 0; k < n; ++k)
        for (int p = 0; p < Parts; ++p) x[k * Parts + p] = combine(k, x[k * Parts + p], y[k * Parts + p]);
}

template <int Parts, class T>
double dot(const T *x, int64_t n) {
    return weighted_norm<Parts>(parts_of<Parts>::get(x), n, [](int64_t) { return 1.0; });
}

template <int Parts, class T>
double dot_w(const T *x, const double *w, int64_t n) {
    return weighted_norm<Parts>(parts_of<Parts>::get(x), n, [w](int64_t k) { return w[k]; });
}

template <int Parts, class T>
void cp(T *x, const T *y, int64_t n) {
    update<Parts>(parts_of<Parts>::get(x), parts_of<Parts>::get(y), n,
                  [](int64_t, double, double yk) { return yk; });
}

template <int Parts, class T>
void cp_a(T *x, const T *y, int64_t n, double a) {
    update<Parts>(parts_of<Parts>::get(x), parts_of<Parts>::get(y), n,
                  [a](int64_t, double, double yk) { return a * yk; });
}

template <int Parts, class T>
void cp_w(T *x, const double *w, const T *y, int64_t n) {
    update<Parts>(parts_of<Parts>::get(x), parts_of<Parts>::get(y), n,
                  [w](int64_t k, double, double yk) { return w[k] * yk; });
}

template <int Parts, class T>
void upd_axpy(T *x, const T *y, int64_t n, double a) {
    update<Parts>(parts_of<Parts>::get(x), parts_of<Parts>::get(y), n,
                  [a](int64_t, double xk, double yk) { return a * xk + yk; });
}

template <int Parts, class T>
void upd_xpay(T *x, const T *y, int64_t n, double a) {
    update<Parts>(parts_of<Parts>::get(x), parts_of<Parts>::get(y), n,
                  [a](int64_t, double xk, double yk) { return xk + a * yk; });
}

template <int Parts, class T>
void upd_axpby(T *x, const T *y, int64_t n, double a, double b) {
    update<Parts>(parts_of<Parts>::get(x), parts_of<Parts>::get(y), n,
                  [a, b](int64_t, double xk, double yk) { return a * xk + b * yk; });
}

template <int Parts, class T>
void upd_xpawy(T *x, const double *w, const T *y, int64_t n, double a) {
    update<Parts>(parts_of<Parts>::get(x), parts_of<Parts>::get(y), n,
                  [a, w](int64_t k, double xk, double yk) { return xk + a * w[k] * yk; });
}

template <int Parts, class T>
void upd_axpwy(T *x, const double *w, const T *y, int64_t n, double a) {
    update<Parts>(parts_of<Parts>::get(x), parts_of<Parts>::get(y), n,
                  [a, w](int64_t k, double xk, double yk) { return a * xk + w[k] * yk; });
}

// Swaps the first and second halves of every dimension of a row-major array
// (last index fastest).  For dimension i the array is P outer blocks of
// N[i] slabs of S contiguous elements; slab l < N[i]/2 trades places with slab
// l + N[i]/2, so an odd extent keeps its last slab in place and the operation
// stays its own inverse.  Sizes are multiplied in 64 bits for both twins.
template <class Size>
void fftshift(kivf_complex *x, Size d, const Size *N) {
    // A non-positive extent describes an empty (or no) array.
    for (Size i = 0; i < d; ++i)
        if (N[i] < 1) return;
    for (Size i = 0; i < d; ++i) {
        int64_t outer = 1, stride = 1;
        for (Size j = 0; j < i; ++j) outer *= N[j];
        for (Size j = i + 1; j < d; ++j) stride *= N[j];
        const int64_t extent = N[i];
        if (extent < 2) continue;
        const int64_t half = extent / 2;
        const int64_t half_span = 2 * half * stride; // doubles in half slabs
        double *data = parts_of<2>::get(x);
        for (int64_t o = 0; o < outer; ++o) {
            double *first = data + 2 * o * extent * stride;
            std::swap_ranges(first, first + half_span, first + half_span);
        }
    }
}

} // namespace
} // namespace kivf::detail

using namespace kivf::detail;

extern "C" {

double kivf_dot_complex(const kivf_complex *x, int64_t n) { return dot<2>(x, n); }
double kivf_dot_double(const double *x, int64_t n) { return dot<1>(x, n); }
double kivf_dot_w_complex(const kivf_complex *x, const double *w, int64_t n) { return dot_w<2>(x, w, n); }
double kivf_dot_w_double(const double *x, const double *w, int64_t n) { return dot_w<1>(x, w, n); }

double kivf_dot_w_w2_complex(const kivf_complex *x, const double *w, const double *w2, int64_t n) {
    return weighted_norm<2>(parts_of<2>::get(x), n, [w, w2](int64_t k) { return w[k] * (w2[k] * w2[k]); });
}

double kivf_dot_w2_complex(const kivf_complex *x, const double *w2, int64_t n) {
    return weighted_norm<2>(parts_of<2>::get(x), n, [w2](int64_t k) { return w2[k] * w2[k]; });
}

void kivf_cp_complex(kivf_complex *x, const kivf_complex *y, int64_t n) { cp<2>(x, y, n); }
void kivf_cp_double(double *x, const double *y, int64_t n) { cp<1>(x, y, n); }
void kivf_cp_a_complex(kivf_complex *x, const kivf_complex *y, int64_t n, double a) { cp_a<2>(x, y, n, a); }
void kivf_cp_a_double(double *x, const double *y, int64_t n, double a) { cp_a<1>(x, y, n, a); }
void kivf_cp_w_complex(kivf_complex *x, const double *w, const kivf_complex *y, int64_t n) { cp_w<2>(x, w, y, n); }
void kivf_cp_w_double(double *x, const double *w, const double *y, int64_t n) { cp_w<1>(x, w, y, n); }

void kivf_upd_axpy_complex(kivf_complex *x, const kivf_complex *y, int64_t n, double a) { upd_axpy<2>(x, y, n, a); }
void kivf_upd_axpy_double(double *x, const double *y, int64_t n, double a) { upd_axpy<1>(x, y, n, a); }
void kivf_upd_xpay_complex(kivf_complex *x, const kivf_complex *y, int64_t n, double a) { upd_xpay<2>(x, y, n, a); }
void kivf_upd_xpay_double(double *x, const double *y, int64_t n, double a) { upd_xpay<1>(x, y, n, a); }

void kivf_upd_axpby_complex(kivf_complex *x, const kivf_complex *y, int64_t n, double a, double b) {
    upd_axpby<2>(x, y, n, a, b);
}
void kivf_upd_axpby_double(double *x, const double *y, int64_t n, double a, double b) {
    upd_axpby<1>(x, y, n, a, b);
}

void kivf_upd_xpawy_complex(kivf_complex *x, const double *w, const kivf_complex *y, int64_t n, double a) {
    upd_xpawy<2>(x, w, y, n, a);
}
void kivf_upd_xpawy_double(double *x, const double *w, const double *y, int64_t n, double a) {
    upd_xpawy<1>(x, w, y, n, a);
}

void kivf_upd_axpwy_complex(kivf_complex *x, const double *w, const kivf_complex *y, int64_t n, double a) {
    upd_axpwy<2>(x, w, y, n, a);
}
void kivf_upd_axpwy_double(double *x, const double *w, const double *y, int64_t n, double a) {
    upd_axpwy<1>(x, w, y, n, a);
}

void kivf_fftshift_complex(kivf_complex *x, int64_t d, const int64_t *N) { fftshift(x, d, N); }
void kivf_fftshift_complex_int(kivf_complex *x, int d, const int *N) { fftshift(x, d, N); }

} // extern "C"
