/* Fourier transforms on the rotation group SO(3) and the Wigner-d recurrence.
 *
 * One header for C and C++ callers; it includes kivf.h. */
#ifndef KIVR_H
#define KIVR_H

#include "kivf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Wigner-d recurrence
 *
 * For fixed orders m1, m2 the Wigner-d functions of degree j, as functions of
 * x = cos(theta), satisfy d^{j+1} = (alpha_j x + beta_j) d^j + gamma_j d^{j-1}
 * for j >= M = max(|m1|, |m2|).  They are unnormalised (the integral of
 * (d^j)^2 over x in [-1, 1] is 2/(2j+1)) and, in the textbook convention
 * d^j_{m',m}(theta) = <j m'| exp(-i theta J_y) |j m>, equal
 * (-1)^(m1+m2) d^j_{m1,m2} = d^j_{m2,m1}.
 *
 * Below M the coefficients build the factor that all functions of these
 * orders share: one factor (1+x)/2 or (1-x)/2 per degree, or once the
 * constant 1/2 when m1 + m2 is odd; such functions are sin(theta) times the
 * polynomial that the recurrence yields.  gamma_-1 is the start value: the
 * recurrence started with 1 at degree 0 and 0 at degree -1 gives at degree M
 * a polynomial that, times gamma_-1 (and sin(theta) for odd m1 + m2), is the
 * function of degree M.  Coefficients of negative degrees other than
 * gamma_-1 are 0.
 *
 * A coefficient row for orders (m1, m2) and maximal degree N holds N+2
 * doubles: entry j+1 belongs to degree j = -1 .. N.  The caller provides
 * every output array.
 * ------------------------------------------------------------------------- */

/* The coefficients alpha_j, beta_j, gamma_j of orders m1, m2 at degree j
 * (gamma at j = -1 is the start value). */
double SO3_alpha(int m1, int m2, int j);
double SO3_beta(int m1, int m2, int j);
double SO3_gamma(int m1, int m2, int j);

/* out[j+1] = coefficient(m1, m2, j) for j = -1 .. N (N+2 values).  N = -1
 * writes out[0] only; N < -1 writes nothing. */
void SO3_alpha_row(double *out, int N, int m1, int m2);
void SO3_beta_row(double *out, int N, int m1, int m2);
void SO3_gamma_row(double *out, int N, int m1, int m2);

/* 2N+1 rows, m1 = -N .. N: out[(m1+N)(N+2) + j+1] = coefficient(m1, m2, j)
 * ((2N+1)(N+2) values).  N < 0 writes nothing. */
void SO3_alpha_matrix(double *out, int N, int m2);
void SO3_beta_matrix(double *out, int N, int m2);
void SO3_gamma_matrix(double *out, int N, int m2);

/* (2N+1)^2 rows, m2 = -N .. N outer and m1 = -N .. N inner:
 * out[((m2+N)(2N+1) + (m1+N))(N+2) + j+1] = coefficient(m1, m2, j).  N < 0
 * writes nothing.  SO3_alpha_all also prints every value, in the order of
 * out, as the line "alpha_all_<j>^[<m1>,<m2>]=<value>" on standard output. */
void SO3_alpha_all(double *out, int N);
void SO3_beta_all(double *out, int N);
void SO3_gamma_all(double *out, int N);

/* Clenshaw's sum: y[i] = P_k(x[i]) for i = 0 .. size-1, where P_0 = 1,
 * P_-1 = 0 and P_l = (alpha[l] x + beta[l]) P_{l-1} + gamma[l] P_{l-2}.  With
 * coefficient rows as alpha, beta and gamma (entry l belongs to degree l-1),
 * P_k is the recurrence's polynomial at degree k: gamma[0] P_k(cos theta),
 * times sin(theta) when m1 + m2 is odd, is the function of degree k.  Reads
 * alpha[1..k], beta[1..k] and gamma[2..k].  k = 0 gives 1 and k < 0 gives 0;
 * size <= 0 writes nothing. */
void eval_wigner(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
                 const double *gamma);

/* As eval_wigner, but stops as soon as a stored |y[i]| exceeds threshold and
 * returns 1 (later y[i] stay unwritten); returns 0 otherwise.  k <= 0 makes no
 * test. */
int eval_wigner_thresh(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
                       const double *gamma, double threshold);

/* The normalised Wigner-d function sqrt((2M+1)/2) d^M_{m1,m2}(cos theta) of
 * the lowest degree M = max(|m1|, |m2|), in closed form. */
double wigner_start(int m1, int m2, double theta);

#ifdef __cplusplus
}
#endif

#endif
