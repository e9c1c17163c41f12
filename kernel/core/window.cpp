// The modified Bessel function I0 behind the window's Fourier coefficients.
#include <cmath>

#include "kivf.h"

namespace {

// Clenshaw sum of a Chebyshev-form series in z: b_k = 2 z b_{k+1} - b_{k+2} + c_k,
// value c_0 + z b_1 - b_2.
template <int Terms>
double clenshaw(const double (&c)[Terms], double z) {
    double b1 = 0.0, b2 = 0.0;
    for (int k = Terms - 1; k >= 1; --k) {
        const double b0 = 2.0 * z * b1 - b2 + c[k];
        b2 = b1;
        b1 = b0;
    }
    return c[0] + z * b1 - b2;
}

constexpr double small_numerator[12] = {
    1.0068979901433848,     0.24280534148304186,    0.006898486035482687,   8.116506717382207e-05,
    4.958960345649555e-07,  1.7692623247178446e-09, 3.936742942676484e-12,  5.650300979817811e-15,
    5.267856044117588e-18,  3.1111929815288323e-21, 1.071238669051606e-24,  1.6668545502036213e-28};
constexpr double small_denominator[12] = {
    1.0000137706408865,     -0.007438195256024963,  1.3770655915064255e-05, -1.6794623118559898e-08,
    1.5028536349199214e-11, -1.0383232801211939e-14, 5.662331152753075e-18, -2.440622521624918e-21,
    8.154416955139668e-25,  -2.0111721850395439e-28, 3.2919820158429805e-32, -2.7034304791233143e-36};
constexpr double large_numerator[6] = {0.4305671332839579,    -0.2897224581554843,
                                       0.029941933018650835,  -0.001075680743799035,
                                       1.1648518563125279e-05, -1.8999513795580674e-08};
constexpr double large_denominator[6] = {1.0762291019783101,    -0.7279167074883771,
                                         0.07626291422826495,   -0.002834510793847908,
                                         3.381224995478622e-05, -8.288500935122639e-08};

} // namespace

extern "C" double kivf_bessel_i0(double x) {
    if (x == 0.0) return 1.0;
    const double s = std::fabs(x);
    if (s <= 15.0) {
        const double v = x * x;
        return clenshaw(small_numerator, v) / clenshaw(small_denominator, v);
    }
    // Large arguments: a rational function of (30 - s)/s times the asymptotic
    // growth e^s/sqrt(s).
    const double t = (30.0 - s) / s;
    return (clenshaw(large_numerator, t) / clenshaw(large_denominator, t)) * (std::exp(s) / std::sqrt(s));
}

extern "C" int64_t kivf_m2K(int64_t m) {
    // log2 of the table intervals per unit of (m+2) grid steps, by cut-off:
    // enough that linear interpolation keeps the window's own accuracy.
    static const int intervals_exponent[9] = {1, 3, 7, 9, 14, 17, 20, 23, 24};
    if (m < 0) return 0; // no window, no table (and no row of the list above)
    const int s = intervals_exponent[m < 8 ? m : 8];
    return (m + 2) * static_cast<int64_t>(int32_t{1} << s);
}
