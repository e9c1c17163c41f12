// Cardinal B-splines, sinc, ratios of Gamma functions and the product of a
// real vector.
#include <cmath>
#include <cstdint>

#include "kivf.h"
#include "util/common.hpp"

namespace kivf::detail {
namespace {

// Lanczos approximation Gamma(x) = ((x + g - 1/2) / e)^(x - 1/2) * N(x) / D(x)
// with D(x) = x (x+1) .. (x+11); accurate to a few units in the last place.
constexpr double lanczos_g = 6.02468004077673;
constexpr double lanczos_g_half = 6.52468004077673; // g + 1/2, stored as such
constexpr double euler_e = 2.718281828459045;
constexpr int lanczos_terms = 13;
constexpr double lanczos_numerator[lanczos_terms] = {
    56906521.913471565, 103794043.11634454, 86363131.2881386,   43338889.32467614,
    14605578.087685067, 3481712.154980646,  601859.6171681099,  75999.29304014542,
    6955.999602515376,  449.9445569063168,  19.519927882476175, 0.5098416655656676,
    0.006061842346248907};

// The two factors of the Lanczos sum L(x) = numerator / denominator.
struct lanczos_parts {
    double numerator;
    double denominator;
};

// Above 1 both factors are divided by x^12 (evaluated in r = 1/x): the
// quotient is unchanged, and neither part overflows for large x.
lanczos_parts lanczos_sum(double x) {
    double numerator = 0.0, denominator = 1.0;
    if (x <= 1.0) {
        for (int i = lanczos_terms - 1; i >= 0; --i) numerator = numerator * x + lanczos_numerator[i];
        for (int k = 0; k < lanczos_terms - 1; ++k) denominator *= x + k;
    } else {
        const double r = 1.0 / x;
        for (int i = 0; i < lanczos_terms; ++i) numerator = numerator * r + lanczos_numerator[i];
        for (int k = 0; k < lanczos_terms - 1; ++k) denominator *= 1.0 + k * r;
    }
    return {numerator, denominator};
}

double lanczos_value(double x) {
    const lanczos_parts l = lanczos_sum(x);
    return l.numerator / l.denominator;
}

// Value at y in (r, r+1] of the order-k cardinal B-spline with knots 0 .. k,
// by the Cox-de Boor recurrence N_{i,j}(y) = ((y - i) N_{i,j-1}(y)
// + (i + j - y) N_{i+1,j-1}(y)) / (j - 1).  Only N_{i,j} with i <= r can be
// non-zero at y, so value[0 .. r] holds them; ascending i reads N_{i+1,j-1}
// before it is overwritten.
double cox_de_boor(int64_t k, double y, int64_t r, double *value) {
    for (int64_t i = 0; i < r; ++i) value[i] = 0.0;
    value[r] = 1.0;
    for (int64_t j = 2; j <= k; ++j) {
        const int64_t first = r - j + 1 > 0 ? r - j + 1 : 0;
        const double inverse = 1.0 / static_cast<double>(j - 1);
        for (int64_t i = first; i <= r; ++i) {
            const double next = i < r ? value[i + 1] : 0.0;
            value[i] = ((y - static_cast<double>(i)) * value[i] +
                        (static_cast<double>(i + j) - y) * next) * inverse;
        }
    }
    return value[0];
}

} // namespace
} // namespace kivf::detail

extern "C" {

double kivf_bsplines(int64_t k, double x) {
    using namespace kivf::detail;
    const double order = static_cast<double>(k);
    if (!(0.0 < x && x < order)) return 0.0;
    // The spline is symmetric about k/2; the left half needs the shorter
    // recurrence (r + 1 <= k/2 + 1 entries).
    const double y = std::fmin(order - x, x);
    const int64_t r = static_cast<int64_t>(std::ceil(y)) - 1;
    constexpr int64_t on_stack = 64;
    if (r < on_stack) {
        double value[on_stack];
        return cox_de_boor(k, y, r, value);
    }
    buffer<double> value(r + 1);
    return cox_de_boor(k, y, r, value.get());
}

double kivf_sinc(double x) {
    const double a = std::fabs(x);
    if (a >= 0x1p-13) return std::sin(x) / x;
    // Below 2^-13 the Taylor series 1 - x^2/6 + x^4/120 is exact to rounding
    // and avoids the cancellation in sin(x)/x; drop the terms that no longer
    // reach the last place.
    if (a < 0x1p-52) return 1.0;
    const double x2 = x * x;
    if (a < 0x1p-26) return 1.0 - x2 / 6.0;
    return 1.0 - x2 / 6.0 + x2 * x2 / 120.0;
}

// Gamma(z + eps) / Gamma(z + 1).  The two power factors of the Lanczos form
// are combined into one near-one base, so large z costs no overflow and little
// cancellation.
double kivf_lambda(double z, double eps) {
    using namespace kivf::detail;
    const double s = eps - 0.5;
    const double c = std::exp(-std::log1p((1.0 - eps) / (z + lanczos_g + s)) * (z + s));
    const double p = std::pow(euler_e / (z + lanczos_g_half), 1.0 - eps);
    const lanczos_parts b = lanczos_sum(z + eps);
    const lanczos_parts f = lanczos_sum(z + 1.0);
    return c * p * (b.numerator / ((f.numerator / f.denominator) * b.denominator));
}

// sqrt(Gamma(mu + nu + 1) / (Gamma(mu + 1) Gamma(nu + 1))).
double kivf_lambda2(double mu, double nu) {
    using namespace kivf::detail;
    if (mu == 0.0 || nu == 0.0) return 1.0;
    const double a = mu + nu;
    const double bg = a + lanczos_g_half;
    const double mg = mu + lanczos_g_half;
    const double ng = nu + lanczos_g_half;
    const double c = std::pow(bg / mg, mu);
    const double p = std::pow(bg / ng, nu);
    const double ratio = lanczos_value(a + 1.0) / (lanczos_value(mu + 1.0) * lanczos_value(nu + 1.0));
    return std::sqrt(ratio * std::sqrt(bg * euler_e / (mg * ng)) * (c * p));
}

double kivf_prod_real(const double *x, int64_t n) {
    double product = 1.0;
    for (int64_t k = 0; k < n; ++k) product *= x[k];
    return product;
}

} // extern "C"
