// Relative errors of a vector x against a reference y, for complex and real
// vectors.  A null y measures x against zero.
#include <cmath>
#include <cstdint>
#include <limits>

#include "kivf.h"

namespace kivf::detail {
namespace {

// Squared magnitude of element k of a vector of Parts doubles per element
// (1: real, 2: complex), or of the difference to y when y is not null.
template <int Parts>
double squared_difference(const double *x, const double *y, int64_t k) {
    double sum = 0.0;
    for (int p = 0; p < Parts; ++p) {
        const double v = y ? x[k * Parts + p] - y[k * Parts + p] : x[k * Parts + p];
        sum += v * v;
    }
    return sum;
}

template <int Parts>
double max_magnitude(const double *x, const double *y, int64_t n) {
    // fmax ignores a NaN operand, so one NaN element does not hide the rest.
    double largest = 0.0;
    for (int64_t k = 0; k < n; ++k) largest = std::fmax(largest, std::sqrt(squared_difference<Parts>(x, y, k)));
    return largest;
}

template <int Parts>
double sum_of_squares(const double *x, const double *y, int64_t n) {
    double sum = 0.0;
    for (int64_t k = 0; k < n; ++k) sum += squared_difference<Parts>(x, y, k);
    return sum;
}

template <int Parts>
double error_l_infty(const double *x, const double *y, int64_t n) {
    if (n < 1) return std::numeric_limits<double>::quiet_NaN();
    return max_magnitude<Parts>(x, y, n) / max_magnitude<Parts>(x, nullptr, n);
}

template <int Parts>
double error_l_infty_1(const double *x, const double *y, int64_t n, const double *z, int64_t nz) {
    double sum = 0.0;
    for (int64_t k = 0; k < nz; ++k) sum += std::sqrt(squared_difference<Parts>(z, nullptr, k));
    return max_magnitude<Parts>(x, y, n) / sum;
}

template <int Parts>
double error_l_2(const double *x, const double *y, int64_t n) {
    if (n < 1) return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(sum_of_squares<Parts>(x, y, n)) / std::sqrt(sum_of_squares<Parts>(x, nullptr, n));
}

const double *parts(const kivf_complex *x) { return reinterpret_cast<const double *>(x); }

} // namespace
} // namespace kivf::detail

using namespace kivf::detail;

extern "C" {

double kivf_error_l_infty_complex(const kivf_complex *x, const kivf_complex *y, int64_t n) {
    return error_l_infty<2>(parts(x), parts(y), n);
}

double kivf_error_l_infty_double(const double *x, const double *y, int64_t n) {
    return error_l_infty<1>(x, y, n);
}

double kivf_error_l_infty_1_complex(const kivf_complex *x, const kivf_complex *y, int64_t n,
                                    const kivf_complex *z, int64_t nz) {
    return error_l_infty_1<2>(parts(x), parts(y), n, parts(z), nz);
}

double kivf_error_l_infty_1_double(const double *x, const double *y, int64_t n, const double *z,
                                   int64_t nz) {
    return error_l_infty_1<1>(x, y, n, z, nz);
}

double kivf_error_l_2_complex(const kivf_complex *x, const kivf_complex *y, int64_t n) {
    return error_l_2<2>(parts(x), parts(y), n);
}

double kivf_error_l_2_double(const double *x, const double *y, int64_t n) { return error_l_2<1>(x, y, n); }

} // extern "C"
