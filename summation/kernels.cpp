// The radial kernels with the closed forms of their derivatives, and the table
// by which callers choose a kernel by name.
//
// Several kernels share one rule for their derivatives: the Gaussian-type
// kernels are a polynomial times exp(-t^2), the multiquadric family a
// homogeneous polynomial times a power of x^2 + c^2, the cotangent a
// polynomial in cot(cx), the singular kernels a derivative of a negative power
// of x.  The polynomials of every order are made once at compile time by
// differentiating symbolically, so each order is evaluated as a closed form in
// which the cancellations of the derivation have already happened exactly.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "kivk.h"

namespace {

constexpr int max_order = 12;
constexpr int max_degree = max_order + 3; // xx_gaussian reaches degree order + 2

// Coefficient i of row k multiplies t^i (or x^i c^(k-i) for homogeneous rows).
struct polynomial_rows {
    double a[max_order + 1][max_degree + 1] = {};
};

// Q_0 = t^start, Q_{k+1} = Q_k' - 2t Q_k: the k-th derivative of
// t^start exp(-t^2) is Q_k(t) exp(-t^2).
constexpr polynomial_rows exp_square_rows(int start) {
    polynomial_rows rows{};
    rows.a[0][start] = 1.0;
    for (int k = 0; k < max_order; ++k)
        for (int i = 0; i < max_degree; ++i) {
            if (i > 0) rows.a[k + 1][i - 1] += i * rows.a[k][i];
            rows.a[k + 1][i + 1] -= 2.0 * rows.a[k][i];
        }
    return rows;
}

// The k-th derivative of (x^2 + c^2)^s is P_k(x, c) (x^2 + c^2)^(s-k) with P_k
// homogeneous of degree k: P_{k+1} = dP_k/dx (x^2 + c^2) + 2(s-k) x P_k.
// twice_s = 2s keeps every coefficient an integer.
constexpr polynomial_rows quadric_power_rows(int twice_s) {
    polynomial_rows rows{};
    rows.a[0][0] = 1.0;
    for (int k = 0; k < max_order; ++k)
        for (int i = 0; i <= k; ++i) {
            const double a = rows.a[k][i];
            if (i > 0) {
                rows.a[k + 1][i + 1] += i * a; // x^(i-1) c^(k-i) times x^2
                rows.a[k + 1][i - 1] += i * a; // x^(i-1) c^(k-i) times c^2
            }
            rows.a[k + 1][i + 1] += (twice_s - 2 * k) * a;
        }
    return rows;
}

// R_0 = y, R_{k+1} = -(1 + y^2) R_k': the k-th derivative of cot(cx) is
// c^k R_k(cot(cx)).
constexpr polynomial_rows cot_rows() {
    polynomial_rows rows{};
    rows.a[0][1] = 1.0;
    for (int k = 0; k < max_order; ++k)
        for (int i = 1; i < max_degree; ++i) {
            const double derivative = i * rows.a[k][i];
            rows.a[k + 1][i - 1] -= derivative;
            rows.a[k + 1][i + 1] -= derivative;
        }
    return rows;
}

constexpr polynomial_rows gaussian_rows = exp_square_rows(0);
constexpr polynomial_rows xx_gaussian_rows = exp_square_rows(2);
constexpr polynomial_rows multiquadric_rows = quadric_power_rows(1);
constexpr polynomial_rows inverse_multiquadric_rows = quadric_power_rows(-1);
constexpr polynomial_rows inverse_multiquadric3_rows = quadric_power_rows(-3);
constexpr polynomial_rows kcot_rows = cot_rows();

inline double horner(const double *a, double t) {
    double r = 0.0;
    for (int i = max_degree; i >= 0; --i) r = r * t + a[i];
    return r;
}

// sum over i of a_i x^i c^(k-i); works for c = 0 as well.
inline double homogeneous_horner(const double *a, int k, double x, double c) {
    double r = 0.0, c_power = 1.0;
    double c_powers[max_order + 1];
    for (int j = 0; j <= k; ++j) {
        c_powers[j] = c_power;
        c_power *= c;
    }
    for (int i = k; i >= 0; --i) r = r * x + a[i] * c_powers[k - i];
    return r;
}

inline kivk_complex real(double v) { return {v, 0.0}; }

// x^k for an integer k by repeated squaring: the kernels run once per pair of
// the near field, where a general pow would dominate.
inline double int_power(double x, int k) {
    double result = 1.0, base = k < 0 ? 1.0 / x : x;
    for (unsigned e = k < 0 ? -static_cast<unsigned>(k) : static_cast<unsigned>(k); e; e >>= 1) {
        if (e & 1) result *= base;
        base *= base;
    }
    return result;
}

inline bool guarded(double x) { return std::fabs(x) < DBL_EPSILON; }

double factorial(int k) {
    double f = 1.0;
    for (int i = 2; i <= k; ++i) f *= i;
    return f;
}

double binomial(int n, int k) { return factorial(n) / (factorial(k) * factorial(n - k)); }

// d^k/dx^k of x^(-a) = (-1)^k a (a+1) .. (a+k-1) x^(-(a+k)).
double inverse_power_derivative(double x, int a, int k) {
    double rising = 1.0;
    for (int i = 0; i < k; ++i) rising *= a + i;
    return ((k % 2) ? -rising : rising) / int_power(x, a + k);
}

// d^k/dt^k of Q(t) exp(-t^2) at t = x/c, as a derivative in x.
double exp_square_derivative(const polynomial_rows &rows, double x, int der, double c) {
    const double t = x / c;
    return horner(rows.a[der], t) * std::exp(-t * t) / int_power(c, der);
}

// d^k/dx^k of (x^2 + c^2)^s.
double quadric_power_derivative(const polynomial_rows &rows, int twice_s, double x, int der, double c) {
    const double u = x * x + c * c;
    // u^(s - der) = sqrt(u)^(2s - 2der), an odd integer power of sqrt(u).
    return homogeneous_horner(rows.a[der], der, x, c) * int_power(std::sqrt(u), twice_s - 2 * der);
}

// Leibniz rule for d^k/dr^k of trig(c r)/r, trig = sin or cos: the j-th
// derivative of trig(c r) is c^j trig(c r + j pi/2), taken by quarter turns
// so that no rounded multiple of pi/2 enters.
double trig_over_r_derivative(bool sine, double c, double r, int der) {
    const double s = std::sin(c * r), co = std::cos(c * r);
    const double turn_sin[4] = {s, co, -s, -co};
    const double turn_cos[4] = {co, -s, -co, s};
    double sum = 0.0, c_power = 1.0;
    for (int j = 0; j <= der; ++j) {
        const double trig = sine ? turn_sin[j % 4] : turn_cos[j % 4];
        sum += binomial(der, j) * c_power * trig * inverse_power_derivative(r, 1, der - j);
        c_power *= c;
    }
    return sum;
}

// d^k/dx^k of sin(cx)/x for small |cx| by the series of sin(u)/u,
// sum over n of (-1)^n u^(2n)/(2n+1)!, differentiated termwise in u = cx:
// the Leibniz sum would cancel k!/|x|^(k+1) down to about c^(k+1)/(k+1).
double sinc_series_derivative(double c, double x, int der) {
    const double u = c * x;
    const int first_n = (der + 1) / 2;
    // term = (-1)^n u^m / (m! (2n+1)) with m = 2n - der.
    int m = 2 * first_n - der;
    double power_over_factorial = m == 0 ? 1.0 : u; // u^m/m! for m = 0 or 1
    double sum = 0.0;
    for (int n = first_n; n < first_n + 40; ++n) {
        const double term = ((n % 2) ? -power_over_factorial : power_over_factorial) / (2 * n + 1);
        sum += term;
        if (std::fabs(term) <= 1e-17 * std::fabs(sum)) break;
        power_over_factorial *= u * u / ((m + 1) * (m + 2));
        m += 2;
    }
    return int_power(c, der + 1) * sum;
}

double kcot_derivative(double x, int der, double c) {
    const double y = 1.0 / std::tan(c * x);
    return int_power(c, der) * horner(kcot_rows.a[der], y);
}

// Odd derivatives of kernels of |x| change sign with x.
inline double odd_sign(double x, int der) { return (x < 0 && der % 2) ? -1.0 : 1.0; }

} // namespace

extern "C" {

kivk_complex gaussian(double x, int der, const double *param) {
    if (der < 0 || der > max_order) return real(0.0);
    return real(exp_square_derivative(gaussian_rows, x, der, param[0]));
}

kivk_complex multiquadric(double x, int der, const double *param) {
    if (der < 0 || der > max_order) return real(0.0);
    return real(quadric_power_derivative(multiquadric_rows, 1, x, der, param[0]));
}

kivk_complex inverse_multiquadric(double x, int der, const double *param) {
    if (der < 0 || der > max_order) return real(0.0);
    return real(quadric_power_derivative(inverse_multiquadric_rows, -1, x, der, param[0]));
}

kivk_complex logarithm(double x, int der, const double *) {
    if (guarded(x) || der < 0 || der > 17) return real(0.0);
    if (der == 0) return real(std::log(std::fabs(x)));
    return real(inverse_power_derivative(x, 1, der - 1));
}

kivk_complex thinplate_spline(double x, int der, const double *) {
    if (guarded(x) || der < 0 || der > max_order) return real(0.0);
    const double log_abs = std::log(std::fabs(x));
    switch (der) {
    case 0:
        return real(x * x * log_abs);
    case 1:
        return real(2.0 * x * log_abs + x);
    case 2:
        return real(2.0 * log_abs + 3.0);
    default:
        return real(2.0 * inverse_power_derivative(x, 1, der - 3));
    }
}

kivk_complex one_over_square(double x, int der, const double *) {
    if (guarded(x) || der < 0 || der > max_order) return real(0.0);
    return real(inverse_power_derivative(x, 2, der));
}

kivk_complex one_over_modulus(double x, int der, const double *) {
    if (guarded(x) || der < 0 || der > max_order) return real(0.0);
    const double v = inverse_power_derivative(x, 1, der);
    return real(x < 0 ? -v : v);
}

kivk_complex one_over_x(double x, int der, const double *) {
    if (guarded(x) || der < 0 || der > max_order) return real(0.0);
    return real(inverse_power_derivative(x, 1, der));
}

kivk_complex inverse_multiquadric3(double x, int der, const double *param) {
    if (der < 0 || der > max_order) return real(0.0);
    return real(quadric_power_derivative(inverse_multiquadric3_rows, -3, x, der, param[0]));
}

kivk_complex sinc_kernel(double x, int der, const double *param) {
    const double c = param[0];
    if (guarded(x)) return real(c);
    if (der < 0 || der > max_order) return real(0.0);
    // Below |cx| = (der+1)/2 the Leibniz sum loses more digits than the
    // series, above it the series does.
    if (der > 0 && std::fabs(c * x) < 0.5 * (der + 1)) return real(sinc_series_derivative(c, x, der));
    return real(trig_over_r_derivative(true, c, x, der));
}

kivk_complex cosc(double x, int der, const double *param) {
    if (guarded(x) || der < 0 || der > max_order) return real(0.0);
    return real(odd_sign(x, der) * trig_over_r_derivative(false, param[0], std::fabs(x), der));
}

kivk_complex kcot(double x, int der, const double *param) {
    if (guarded(x) || der < 0 || der > max_order) return real(0.0);
    return real(kcot_derivative(x, der, param[0]));
}

kivk_complex one_over_cube(double x, int der, const double *) {
    if (guarded(x) || der < 0 || der > max_order) return real(0.0);
    return real(inverse_power_derivative(x, 3, der)); // 3 (4) .. (der+2) = (der+2)!/2
}

kivk_complex log_sin(double x, int der, const double *param) {
    if (guarded(x) || der < 0 || der > max_order + 1) return real(0.0);
    const double c = param[0];
    if (der == 0) return real(std::log(std::fabs(std::sin(c * x))));
    return real(c * kcot_derivative(x, der - 1, c));
}

kivk_complex laplacian_rbf(double x, int der, const double *param) {
    if (der < 0) return real(0.0);
    const double c = param[0];
    const double v = std::exp(-std::fabs(x) / c) / int_power(c, der);
    return real((der % 2 ? -v : v) * odd_sign(x, der));
}

kivk_complex der_laplacian_rbf(double x, int der, const double *param) {
    if (der < 0) return real(0.0);
    const double c = param[0], r = std::fabs(x);
    const double v = (r - der * c) * std::exp(-r / c) / int_power(c, der + 1);
    return real((der % 2 ? -v : v) * odd_sign(x, der));
}

kivk_complex xx_gaussian(double x, int der, const double *param) {
    if (der < 0 || der > max_order) return real(0.0);
    return real(exp_square_derivative(xx_gaussian_rows, x, der, param[0]));
}

kivk_complex absx(double x, int der, const double *) {
    if (der == 0) return real(std::fabs(x));
    if (der == 1) return real(x < 0 ? -1.0 : 1.0);
    return real(0.0);
}

kivk_kernel kivk_kernel_by_name(const char *name) {
    struct named_kernel {
        const char *name;
        kivk_kernel kernel;
    };
    static const named_kernel table[] = {
        {"gaussian", gaussian},
        {"multiquadric", multiquadric},
        {"inverse_multiquadric", inverse_multiquadric},
        {"logarithm", logarithm},
        {"thinplate_spline", thinplate_spline},
        {"one_over_square", one_over_square},
        {"one_over_modulus", one_over_modulus},
        {"one_over_x", one_over_x},
        {"inverse_multiquadric3", inverse_multiquadric3},
        {"sinc_kernel", sinc_kernel},
        {"cosc", cosc},
        {"cot", kcot},
        {"one_over_cube", one_over_cube},
        {"log_sin", log_sin},
        {"laplacian_rbf", laplacian_rbf},
        {"der_laplacian_rbf", der_laplacian_rbf},
        {"xx_gaussian", xx_gaussian},
        {"absx", absx},
    };
    if (!name) return nullptr;
    for (const named_kernel &entry : table)
        if (std::strcmp(entry.name, name) == 0) return entry.kernel;
    return nullptr;
}

} // extern "C"
