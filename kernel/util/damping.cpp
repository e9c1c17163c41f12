// Damping factors for the coefficients of an inversion: each is a smoothing
// kernel's Fourier coefficient at the neighbouring frequencies k and k+1.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "kivf.h"
#include "util/damping.hpp"

namespace kivf::detail {

double jackson2_piece(int piece, double b, double r) {
    const double e = b * (2.0 * b * b + 1.0);
    if (piece == 1) return 1.0 + (3.0 * r * (r * r - 1.0) - 6.0 * b * r * r) / (2.0 * e);
    if (piece == 2) {
        const double a = 2.0 * b - r;
        return a * (a * a - 1.0) / (2.0 * e);
    }
    return 0.0;
}

double jackson4_piece(int piece, double b, double r) {
    const double b2 = b * b, b3 = b2 * b, b4 = b3 * b, b5 = b4 * b, b6 = b5 * b, b7 = b6 * b;
    const double m = 2416.0 * b7 + 1120.0 * b5 + 784.0 * b3 + 720.0 * b;
    if (piece == 4) {
        // The last piece in product form: it vanishes at the support's end
        // without the cancellation of its expanded coefficients.
        const double a = 4.0 * b - r, a2 = a * a;
        return a * (a2 - 1.0) * (a2 - 4.0) * (a2 - 9.0) / m;
    }
    // Coefficients of r^7 .. r^0.
    double c[8];
    switch (piece) {
    case 1:
        c[0] = 35.0;
        c[1] = -140.0 * b;
        c[2] = -490.0;
        c[3] = 560.0 * b3 + 1400.0 * b;
        c[4] = 1715.0;
        c[5] = -(1680.0 * b5 + 2240.0 * b3 + 2940.0 * b);
        c[6] = -1260.0;
        c[7] = m;
        break;
    case 2:
        c[0] = -21.0;
        c[1] = 252.0 * b;
        c[2] = 294.0 - 1176.0 * b2;
        c[3] = 2520.0 * b3 - 2520.0 * b;
        c[4] = 7840.0 * b2 - 1960.0 * b4 - 1029.0;
        c[5] = 5292.0 * b - 504.0 * b5 - 10080.0 * b3;
        c[6] = 3920.0 * b4 - 392.0 * b6 - 8232.0 * b2 + 756.0;
        c[7] = 2472.0 * b7 + 336.0 * b5 + 3528.0 * b3 - 1296.0 * b;
        break;
    case 3:
        c[0] = 7.0;
        c[1] = -140.0 * b;
        c[2] = 1176.0 * b2 - 98.0;
        c[3] = 1400.0 * b - 5320.0 * b3;
        c[4] = 13720.0 * b4 - 7840.0 * b2 + 343.0;
        c[5] = 21280.0 * b3 - 19320.0 * b5 - 2940.0 * b;
        c[6] = 12152.0 * b6 - 27440.0 * b4 + 8232.0 * b2 - 252.0;
        c[7] = 12880.0 * b5 - 1112.0 * b7 - 7448.0 * b3 + 720.0 * b;
        break;
    default:
        return 0.0;
    }
    double p = 0.0;
    for (int i = 0; i < 8; ++i) p = p * r + c[i];
    return p / m;
}

namespace {

// The kernels are even in the frequency: r = |k|.
double jackson2(int64_t N, int64_t k) {
    const double r = static_cast<double>(std::llabs(k));
    const double b = (static_cast<double>(N) * 0.5 + 1.0) / 2.0;
    const double u = r * (2.0 / (static_cast<double>(N) * 0.5 + 1.0)); // r / b
    // Beyond 2b the kernel has no coefficients; the cubic of the outer piece
    // would turn negative there.
    return jackson2_piece(u < 1.0 ? 1 : u < 2.0 ? 2 : 0, b, r);
}

double jackson4(int64_t N, int64_t k) {
    const double r = static_cast<double>(std::llabs(k));
    const double b = (static_cast<double>(N) * 0.5 + 3.0) / 4.0;
    const double u = r * (4.0 / (static_cast<double>(N) * 0.5 + 3.0)); // r / b
    return jackson4_piece(u < 1.0 ? 1 : u < 2.0 ? 2 : u < 3.0 ? 3 : u < 4.0 ? 4 : 0, b, r);
}

double sobolev(double mu, int64_t j) {
    if (j == 0) return 1.0;
    return std::pow(static_cast<double>(std::llabs(j)), -2.0 * mu);
}

} // namespace
} // namespace kivf::detail

extern "C" {

double kivf_modified_fejer(int64_t N, int64_t k) {
    return (2.0 / static_cast<double>(N * N)) *
           (1.0 - static_cast<double>(std::llabs(2 * k + 1)) / static_cast<double>(N));
}

double kivf_modified_jackson2(int64_t N, int64_t k) {
    return kivf::detail::jackson2(N, k) + kivf::detail::jackson2(N, k + 1);
}

double kivf_modified_jackson4(int64_t N, int64_t k) {
    return kivf::detail::jackson4(N, k) + kivf::detail::jackson4(N, k + 1);
}

double kivf_modified_sobolev(double mu, int64_t k) {
    return kivf::detail::sobolev(mu, k) + kivf::detail::sobolev(mu, k + 1);
}

double kivf_modified_multiquadric(double mu, double c, int64_t k) {
    const double c2 = c * c;
    return std::pow(c2 + static_cast<double>(k * k), -mu) + std::pow(c2 + static_cast<double>((k + 1) * (k + 1)), -mu);
}

} // extern "C"
