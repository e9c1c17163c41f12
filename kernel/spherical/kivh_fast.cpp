// The fast spherical transforms.
//
// Forward, on the (2N+2) x (2N+2) coefficient array, row N-n+1 holding order
// n and column N+1+k degree k:
//   1. per order, a polynomial transform turns the degrees |n|..N into the
//      Chebyshev coefficients c_0..c_N of the order's sum in cos theta, written
//      over columns N+1..2N+1 of the same row;
//   2. per order, the Chebyshev series becomes a Fourier series in theta over
//      columns 1..2N+1 (frequency j at column N+1+j); odd orders take their
//      last factor sin theta here;
//   3. the array is now the coefficient array of a 2-d trigonometric
//      polynomial (row r: phi frequency (N+1)-r = n; column c: theta
//      frequency c-(N+1)), which one 2-d kivf transform evaluates at the
//      points, or, on the equispaced grid, one 2-d FFT.
// The adjoint runs the transposes of the same steps in reverse order.  Row 0
// and column 0 stand for the frequency -(N+1), which no coefficient reaches.
#include <cmath>
#include <cstring>

#include <omp.h>

#include "core/transform.hpp"
#include "spherical/kivh.hpp"
#include "util/common.hpp"
#include "util/fft_planning.hpp"
#include "util/grid_fft.hpp"

using namespace kivf::detail;

namespace {

bool fast_available(const kivh_plan *p) {
    return !(wisdom.flags & KIVH_SKIP_FAST) && !(p->flags & KIVH_SKIP_FAST) && module_covers(p->N);
}

// The sets lack what the plan's per-order step needs: they would leave the
// rows as they were.
bool polynomial_transforms_available(const kivh_plan *p) {
    const unsigned missing = (p->flags & KIVH_DIRECT_POLY) ? FPT_SKIP_DIRECT : FPT_SKIP_FAST;
    return !(wisdom.fpt_flags & missing);
}

// Order n of the row: degrees |n|..N at columns N+1+|n|.. to the Chebyshev
// coefficients c_0..c_N at columns N+1.. of the same row, or back.  The
// polynomial transform reads all of its input before it writes.
void order_transform(fpt_context *set, int N, int n, kivf_complex *work, bool transposed, bool direct) {
    const int m = n < 0 ? -n : n;
    kivf_complex *degrees = work + coefficient_index(N, m, n);
    kivf_complex *chebyshev = work + coefficient_index(N, 0, n);
    if (transposed)
        (direct ? fpt_transposed_direct : fpt_transposed)(set, m, degrees, chebyshev, N, 0);
    else
        (direct ? fpt_trafo_direct : fpt_trafo)(set, m, degrees, chebyshev, N, 0);
}

// Orders m and -m (order 0 alone for m = 0): by sums at Chebyshev nodes
// where the module has its Legendre tables, otherwise (or when the plan asks
// for the direct polynomial transforms) by the set's polynomial transforms.
void order_pair(fpt_context *set, double *scratch, int N, int m, kivf_complex *work, bool transposed, bool direct) {
    if (!direct && served_by_sums()) {
        const int64_t row = static_cast<int64_t>(m) * (wisdom.max_bandwidth + 2);
        order_pair_by_sums(set, {wisdom.alpha_table + row, wisdom.gamma_table + row}, scratch, N, m, work,
                           transposed);
        return;
    }
    if (m > 0) order_transform(set, N, -m, work, transposed, direct);
    order_transform(set, N, m, work, transposed, direct);
}

// Every order: order 0 on the calling thread, then the others with the team
// the sets were made for, thread t always with set t.  Orders -n and n share
// a family and go to one thread.
void polynomial_transforms(const kivh_plan *p, kivf_complex *work, bool transposed) {
    const int N = p->N, team = team_for(wisdom.thread_count, 8 * squared_size(N));
    const bool direct = (p->flags & KIVH_DIRECT_POLY) != 0;
    const int64_t scratch_size = order_scratch_size(wisdom.max_bandwidth);
    order_pair(wisdom.thread_contexts[0], wisdom.order_scratch, N, 0, work, transposed, direct);
#pragma omp parallel num_threads(team) default(none) shared(wisdom, N, work, transposed, direct, scratch_size)
    {
        const int t = omp_get_thread_num();
        fpt_context *set = wisdom.thread_contexts[t];
        double *scratch = wisdom.order_scratch + t * scratch_size;
        // Lower orders have more degrees: a dynamic schedule balances them.
#pragma omp for schedule(dynamic, 1)
        for (int n = 1; n <= N; ++n) order_pair(set, scratch, N, n, work, transposed, direct);
    }
}

inline bool is_odd(int n) { return (n & 1) != 0; }

// i z / 4 and -i z / 4.
inline void set_i_quarter(double *out, double re, double im) { out[0] = -0.25 * im, out[1] = 0.25 * re; }
inline void set_minus_i_quarter(double *out, double re, double im) { out[0] = 0.25 * im, out[1] = -0.25 * re; }

// Step 2 of the forward transform in one order's row (F(j) at row[N+1+j]).
//   even n: sum_j c_j cos(j theta) = c_0 + sum_{j>0} c_j/2 (e^{ij theta} + e^{-ij theta});
//   odd n:  sin(theta) sum_k c_k cos(k theta) = sum_k c_k (sin((k+1)theta) - sin((k-1)theta))/2,
//           so with c~_0 = 2 c_0: F(j) = (i/4)(c~_{j-1} - c_{j+1}) = -F(-j), F(0) = 0.
// In place from j = 1 up: F(j) overwrites c_j, which the next j still needs,
// so c_{j-1} is carried along.
void chebyshev_to_fourier_row(int N, int n, kivf_complex *row) {
    kivf_complex *F = row + N + 1;
    row[0][0] = row[0][1] = 0.0;
    if (!is_odd(n)) {
        for (int j = 1; j <= N; ++j) {
            F[j][0] *= 0.5, F[j][1] *= 0.5;
            F[-j][0] = F[j][0], F[-j][1] = F[j][1];
        }
        return;
    }
    double previous_re = 2.0 * F[0][0], previous_im = 2.0 * F[0][1];
    F[0][0] = F[0][1] = 0.0;
    for (int j = 1; j <= N; ++j) {
        const double current_re = F[j][0], current_im = F[j][1];
        const double next_re = j < N ? F[j + 1][0] : 0.0, next_im = j < N ? F[j + 1][1] : 0.0;
        set_i_quarter(F[j], previous_re - next_re, previous_im - next_im);
        F[-j][0] = -F[j][0], F[-j][1] = -F[j][1];
        previous_re = current_re, previous_im = current_im;
    }
}

// The transpose of chebyshev_to_fourier_row:
//   even n: c_j = (F(j) + F(-j))/2, c_0 = F(0);
//   odd n:  with D_j = F(j) - F(-j) (D_0 = D_{N+1} = 0): c_0 = -(i/2) D_1 and
//           c_k = -(i/4)(D_{k+1} - D_{k-1}) for k >= 1.
// In place from k = 0 up: c_k overwrites F(k), so D_k is carried along.
void fourier_to_chebyshev_row(int N, int n, kivf_complex *row) {
    kivf_complex *F = row + N + 1;
    if (!is_odd(n)) {
        for (int j = 1; j <= N; ++j) F[j][0] = 0.5 * (F[j][0] + F[-j][0]), F[j][1] = 0.5 * (F[j][1] + F[-j][1]);
        return;
    }
    auto difference = [&](int j, double &re, double &im) {
        if (j > N) {
            re = im = 0.0;
            return;
        }
        re = F[j][0] - F[-j][0], im = F[j][1] - F[-j][1];
    };
    double before_re = 0.0, before_im = 0.0, here_re, here_im, after_re, after_im;
    difference(1, after_re, after_im);
    F[0][0] = 0.5 * after_im, F[0][1] = -0.5 * after_re;
    for (int k = 1; k <= N; ++k) {
        here_re = after_re, here_im = after_im;
        difference(k + 1, after_re, after_im);
        set_minus_i_quarter(F[k], after_re - before_re, after_im - before_im);
        before_re = here_re, before_im = here_im;
    }
}

void chebyshev_to_fourier(int N, kivf_complex *work) {
    const int64_t side = 2 * static_cast<int64_t>(N) + 2;
    std::memset(work, 0, sizeof(kivf_complex) * static_cast<size_t>(side));
#pragma omp parallel for default(none) shared(N, work, side) schedule(static) if (worth_a_team(side * side))
    for (int n = -N; n <= N; ++n) chebyshev_to_fourier_row(N, n, work + (N - n + 1) * side);
}

void fourier_to_chebyshev(int N, kivf_complex *work) {
    const int64_t side = 2 * static_cast<int64_t>(N) + 2;
#pragma omp parallel for default(none) shared(N, work, side) schedule(static) if (worth_a_team(side * side))
    for (int n = -N; n <= N; ++n) fourier_to_chebyshev_row(N, n, work + (N - n + 1) * side);
}

// (-1)^(r+c) on every entry of the s x s array: shifts both frequency ranges
// -(N+1)..N to the FFT's 0..s-1.
void alternate_signs(int64_t side, kivf_complex *work) {
#pragma omp parallel for default(none) shared(side, work) schedule(static) if (worth_a_team(side * side))
    for (int64_t r = 0; r < side; ++r)
        for (int64_t c = (r + 1) & 1; c < side; c += 2) work[r * side + c][0] *= -1.0, work[r * side + c][1] *= -1.0;
}

// One in-place 2-d DFT of the s x s array: by lines on the team where the
// grid is large enough (grid_fft.hpp), else by a plan for one thread, planned
// and released under the planning lock like every plan of the library.
// FFTW's threaded plans, and their planning, made the transform slower on 8
// threads than on one (130 x 130 and 258 x 258 values).
void grid_dft(int64_t side, kivf_complex *work, int sign) {
    const int64_t extents[2] = {side, side};
    const grid_fft lines(2, extents, sign == FFTW_FORWARD ? line_kind::dft_forward : line_kind::dft_backward,
                         FFTW_ESTIMATE, &work[0][0], &work[0][0]);
    if (lines.ready()) {
        lines.execute();
        return;
    }
    const int lengths[2] = {static_cast<int>(side), static_cast<int>(side)};
    fftw_plan plan = plan_dft(2, lengths, work, work, sign, FFTW_ESTIMATE, 1);
    fftw_execute(plan);
    destroy_plan(plan);
}

// f at the grid point (i, t), phi/(2 pi) = (i-(N+1))/s, theta/(2 pi) = t/s:
// with the signs alternated, f = (-1)^(i+N+1+t) X[i][(N+1+t) mod s].
void grid_forward(kivh_plan *p, kivf_complex *work) {
    const int64_t N = p->N, side = 2 * N + 2, columns = N + 2;
    alternate_signs(side, work);
    grid_dft(side, work, FFTW_FORWARD);
#pragma omp parallel for default(none) shared(p, work, N, side, columns) schedule(static) \
    if (worth_a_team(side * columns))
    for (int64_t i = 0; i < side; ++i)
        for (int64_t t = 0; t < columns; ++t) {
            const double sign = ((i + N + 1 + t) & 1) ? -1.0 : 1.0;
            const double *value = work[i * side + (N + 1 + t) % side];
            p->f[i * columns + t][0] = sign * value[0];
            p->f[i * columns + t][1] = sign * value[1];
        }
}

// The transpose of grid_forward, into f_hat.
void grid_adjoint(kivh_plan *p) {
    const int64_t N = p->N, side = 2 * N + 2, columns = N + 2;
    kivf_complex *work = p->f_hat;
#pragma omp parallel for default(none) shared(p, work, N, side, columns) schedule(static) \
    if (worth_a_team(side * columns))
    for (int64_t i = 0; i < side; ++i) {
        std::memset(work + i * side, 0, sizeof(kivf_complex) * static_cast<size_t>(N + 2));
        for (int64_t t = 0; t < columns; ++t) {
            const double sign = ((i + N + 1 + t) & 1) ? -1.0 : 1.0;
            double *value = work[i * side + (N + 1 + t) % side];
            value[0] = sign * p->f[i * columns + t][0];
            value[1] = sign * p->f[i * columns + t][1];
        }
    }
    grid_dft(side, work, FFTW_BACKWARD);
    alternate_signs(side, work);
}

// The inner plan works on the outer plan's current arrays.
void attach_arrays(kivh_plan *p, kivf_complex *coefficients) {
    p->inner_plan.f_hat = coefficients;
    p->inner_plan.f = p->f;
    p->inner_plan.x = p->x;
}

// What the fast forms do before their own steps: NaN when the module or the
// plan lacks what they need, the direct form below N = 5.  True when the fast
// steps are to run.
bool fast_path_taken(kivh_plan *p, bool adjoint) {
    const bool available = fast_available(p);
    if (available && p->N <= kivh_direct_bandwidth) {
        adjoint ? kivh_adjoint_direct(p) : kivh_trafo_direct(p);
        return false;
    }
    if (available && polynomial_transforms_available(p)) return true;
    adjoint ? fill_coefficients_with_nan(p) : fill_samples_with_nan(p);
    return false;
}

} // namespace

namespace kivf::detail {

void fast_forward(kivh_plan *p, stage_clock *clock) {
    if (!fast_path_taken(p, false)) return;
    if (clock) clock->start();
    const int N = p->N;
    kivf_complex *work = forward_coefficients(p);
    if (p->flags & KIVH_NORMALISE) normalise(N, work);
    lap(clock, kivh_stage::normalise);
    polynomial_transforms(p, work, false);
    lap(clock, kivh_stage::polynomial);
    chebyshev_to_fourier(N, work);
    lap(clock, kivh_stage::rewrite);
    if (p->flags & KIVH_GRID_NODES) {
        grid_forward(p, work);
    } else {
        attach_arrays(p, work);
        if (p->flags & KIVH_DIRECT_KIVF)
            kivf_trafo_direct(&p->inner_plan);
        else
            trafo_2d_in_kept_order(&p->inner_plan);
    }
    lap(clock, kivh_stage::inner);
}

void fast_adjoint(kivh_plan *p, stage_clock *clock) {
    if (!fast_path_taken(p, true)) return;
    if (clock) clock->start();
    const int N = p->N;
    if (p->flags & KIVH_GRID_NODES) {
        grid_adjoint(p);
    } else {
        attach_arrays(p, p->f_hat);
        if (p->flags & KIVH_DIRECT_KIVF)
            kivf_adjoint_direct(&p->inner_plan);
        else
            adjoint_2d_in_kept_order(&p->inner_plan);
    }
    lap(clock, kivh_stage::inner);
    fourier_to_chebyshev(N, p->f_hat);
    lap(clock, kivh_stage::rewrite);
    polynomial_transforms(p, p->f_hat, true);
    lap(clock, kivh_stage::polynomial);
    if (p->flags & KIVH_NORMALISE) normalise(N, p->f_hat);
    if (p->flags & KIVH_CLEAR_UNUSED) clear_unused(p);
    lap(clock, kivh_stage::normalise);
}

} // namespace kivf::detail

extern "C" {

void kivh_trafo(kivh_plan *p) { fast_forward(p, nullptr); }

void kivh_adjoint(kivh_plan *p) { fast_adjoint(p, nullptr); }

} // extern "C"
