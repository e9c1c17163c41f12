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
#include <algorithm>
#include <cmath>
#include <cstring>

#include <omp.h>

#include "core/plan.hpp"
#include "core/transform.hpp"
#include "core/window.hpp"
#include "core/window_step.hpp"
#include "kivf.h"
#include "kivf_mri.h"
#include "parallel_loop.hpp"
#include "util/arguments.hpp"
#include "util/common.hpp"
#include "util/grid_fft.hpp"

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


// ---------------------------------------------------------------------------
// The 2d1d operations on a stack of slices.
//
// Run slice by slice, each inner transform gathers (or scatters) every node,
// though a node's window reaches only 2m of the N3 + 1 slices, and streams
// the inner plan's whole window table once a slice: the steps then cost
// N3 + 1 times a two-dimensional one and are bound by memory from a few
// threads on.  The same sums are formed with one three-dimensional step
// instead: the slices' oversampled grids (deconvolved and transformed one by
// one on the inner plan's buffers) are stacked as the last dimension of a
// grid n0 x n1 x L, and each node's window in it is its plane window times
// the slice window PHI(t_j - l/N3).  Every node then reads its plane rows
// once and visits only the slices its window reaches.
//
// The stack's last dimension holds the slices -(N3/2) .. N3/2 at 0 .. count-1
// and zeros after them up to L, which is at least one window wide (a window
// start is clamped into the stack, the weights of slices that do not exist
// being 0) and a whole number of vectors.  The plan's own window table,
// deconvolution table and sorted nodes are used as they are, so the stack
// serves plans with PRE_PSI_PER_DIM, PRE_PHI_HUT_INV and SORT_NODE_INDICES
// (the defaults); other plans, and stacks above stack_bytes_limit, run slice
// by slice.
constexpr int64_t stack_bytes_limit = int64_t{1} << 28;

struct slice_stack {
    int64_t first;  // slice of stack position 0
    int64_t count;  // slices
    int64_t extent; // L
    int64_t extents[3];
    int64_t plane_points;
};

// Slices moved between the inner plan's grid and the stack in one pass: a
// slice's values lie a stack line (L values) apart, so a pass per slice
// would read or write a whole cache line for each value.  Four complex
// values fill a cache line, as the stack's lines begin on one.
constexpr int64_t slices_a_pass = 4;

// The stack of a plan of N3 slices on inner grids of lengths n and cut-off
// m; false where it would exceed stack_bytes_limit.
bool stack_of(int64_t N3, const int64_t *n, int64_t m, slice_stack &stack) {
    const slice_range range = slices(N3);
    stack.first = range.first;
    stack.count = range.last - range.first + 1;
    const int64_t vector = walk::points_per_vector<2>;
    const int64_t least = std::max(stack.count, window_width(m));
    stack.extent = std::max(2 * vector, (least + vector - 1) / vector * vector);
    stack.plane_points = n[0] * n[1];
    stack.extents[0] = n[0];
    stack.extents[1] = n[1];
    stack.extents[2] = stack.extent;
    return static_cast<double>(stack.plane_points) * static_cast<double>(stack.extent) * sizeof(kivf_complex) <=
           static_cast<double>(stack_bytes_limit);
}

// The conditions under which the inner plan transforms by its window table
// and FFT (not by the exact sums), and those of the stack; false if any fails.
bool stacks_slices(const mri_inh_2d1d_plan *plan, slice_stack &stack) {
    const kivf_plan &inner = plan->inner_plan;
    const unsigned needed = PRE_PHI_HUT_INV | SORT_NODE_INDICES;
    if (inner.d != 2 || falls_back_to_direct(&inner) || (inner.flags & needed) != needed ||
        choose_strategy(inner.flags) != window_strategy::per_dim || !inner.psi || !inner.node_indices ||
        !inner.phi_hut_inv || plan->N3 < 1)
        return false;
    return stack_of(plan->N3, inner.n, inner.m, stack);
}

// The scratch of a stacked call (stack_step's grid, the planes of a pass and
// the node orders of the adjoint) for the plan of these arguments, or none
// where its calls do not stack: counted in the init's need, so that a plan
// its init admits can be used.
memory_need stack_scratch_need(const int *N, const int *n, int m, int M, unsigned flags) {
    const unsigned needed = PRE_PHI_HUT_INV | SORT_NODE_INDICES | PRE_PSI_PER_DIM;
    const int64_t lengths[2] = {grid_length(N, n, 0), grid_length(N, n, 1)};
    slice_stack stack;
    if ((flags & needed) != needed || N[2] < 1 || m < 1 || !stack_of(N[2], lengths, m, stack)) return {};
    memory_need need;
    need.add<kivf_complex>(stack.plane_points * stack.extent).add<kivf_complex>(slices_a_pass * stack.plane_points);
    return need.add<node_sort_pair>(2 * int64_t{M}).add<int64_t>(M);
}

// Plane dimensions by the core's rule; the slice dimension's window start
// floor(N3 t) - m is taken relative to the stack's first slice and clamped
// into the stack, so that a window never wraps; the position then says how
// far the node lies from the (moved) start.
struct stack_locator {
    floor_locator plane;
    const double *times;
    double N3;
    int64_t first, last_start;

    void locate(int64_t j, int64_t t, int64_t &start, double &position) const {
        if (t < 2) return plane.locate(j, t, start, position);
        const int64_t m = plane.m;
        start = std::clamp<int64_t>(window_start(N3, times[j], m) - first, 0, last_start);
        position = N3 * times[j] - static_cast<double>(start + first);
    }
    void prefetch(int64_t j) const {
        plane.prefetch(j);
        __builtin_prefetch(times + j);
    }
};

// The plane rows from the inner plan's table (stored in its sorted order:
// table_position[p] is the row of visiting position p, or p itself when
// null); the slice row PHI at position - l grid steps, zero wherever that
// distance is not below m.
struct stack_rows {
    const double *plane_rows;
    const int64_t *table_position;
    int64_t width, m;
    double shape;
    static constexpr bool reads_positions = true, whole_nodes = false;

    const double *row(int64_t, int64_t p, int64_t t, double position, double *scratch) const {
        if (t < 2) return plane_rows + ((table_position ? table_position[p] : p) * 2 + t) * width;
        const double md = static_cast<double>(m);
        if (position >= md && position <= md + 1.0) {
            kaiser_bessel_row(shape, m, position, scratch);
        } else { // a clamped start (a time off the slices, NaN or infinite: all 0)
            for (int64_t l = 0; l < width; ++l) {
                const double y = position - static_cast<double>(l);
                scratch[l] = std::fabs(y) < md ? kaiser_bessel_r2(md * md - y * y, shape) : 0.0;
            }
        }
        for (int64_t l = 0; l < width; ++l)
            if (!(std::fabs(position - static_cast<double>(l)) < md)) scratch[l] = 0.0;
        return scratch;
    }
    void prefetch(int64_t) const {}
};

// What the stacked steps share: the grid, the locator and the rows.
struct stack_step {
    slice_stack stack;
    buffer<kivf_complex> values;
    stack_locator locator;
    double *plane_rows;

    stack_step(const mri_inh_2d1d_plan *plan, const slice_stack &shape)
        : stack(shape), values(shape.plane_points * shape.extent),
          locator{{{plan->inner_plan.x, 2, plan->inner_plan.n, plan->inner_plan.m}},
                  plan->sample_times,
                  static_cast<double>(plan->N3),
                  shape.first,
                  shape.extent - window_width(plan->inner_plan.m)},
          plane_rows(per_dim_rows(&plan->inner_plan)) {}

    step_grid grid() const { return {&values[0][0], 3, stack.extents}; }
    stack_rows rows(const mri_inh_2d1d_plan *plan, const int64_t *table_position) const {
        const int64_t m = plan->inner_plan.m;
        return {plane_rows, table_position, window_width(m), m, pi * (2.0 - 1.0 / plan->oversampling_factor3)};
    }
    // The node's full key over the stack: its plane key (the inner plan's
    // sort key) and its slice window start.
    int64_t key(int64_t plane_key, int64_t j) const {
        int64_t start;
        double position;
        locator.locate(j, 2, start, position);
        return plane_key * stack.extent + start;
    }
};

// Calls visit(k, g) for every coefficient k of an N0 x N1 plan and its grid
// position g on the n0 x n1 grid, and clear(g, count) for every run of grid
// positions that holds no coefficient, each grid row on one thread.  Also
// hands the deconvolution factor of k.  The rows that hold coefficients and
// the others are split among the team apart: split together, half the team
// would only clear rows.
template <class Visit, class Clear>
void for_each_grid_row(const kivf_plan &inner, Visit visit, Clear clear) {
    const int64_t N0 = inner.N[0], N1 = inner.N[1], n0 = inner.n[0], n1 = inner.n[1];
    const int64_t h0 = N0 / 2, h1 = N1 / 2;
    const double *c0 = inner.phi_hut_inv[0], *c1 = inner.phi_hut_inv[1];
#pragma omp parallel default(none) shared(N0, N1, n0, n1, h0, h1, c0, c1, visit, clear)
    {
        const index_range mine = my_static_slice(N0);
        for (int64_t s0 = mine.begin; s0 < mine.end; ++s0) {
            const int64_t row = (s0 < h0 ? n0 - h0 + s0 : s0 - h0) * n1;
            const double outer = c0[s0];
            const int64_t k_row = s0 * N1;
            for (int64_t g1 = 0; g1 < N1 - h1; ++g1) visit(k_row + g1 + h1, row + g1, outer * c1[g1 + h1]);
            clear(row + N1 - h1, n1 - N1);
            for (int64_t g1 = n1 - h1; g1 < n1; ++g1) {
                const int64_t s1 = g1 - (n1 - h1);
                visit(k_row + s1, row + g1, outer * c1[s1]);
            }
        }
        const index_range empty = my_static_slice(n0 - N0);
        for (int64_t e = empty.begin; e < empty.end; ++e) clear((N0 - h0 + e) * n1, n1);
    }
}

// to[g] = from[g] for `count` values, each thread its static slice.
void copy_values(const kivf_complex *from, kivf_complex *to, int64_t count) {
    parallel_for(count, [&](int64_t g) {
        to[g][0] = from[g][0];
        to[g][1] = from[g][1];
    });
}

// The inner plan's FFT of one direction, planned once a call.
class slice_fft {
public:
    slice_fft(kivf_plan &inner, bool forward)
        : runs_{{inner.N[0] - inner.N[0] / 2, inner.n[0] - inner.N[0] / 2},
                {inner.N[1] - inner.N[1] / 2, inner.n[1] - inner.N[1] / 2}},
          own_(forward ? inner.fft_plan_forward : inner.fft_plan_backward),
          lines_(2, inner.n, forward ? line_kind::dft_forward : line_kind::dft_backward, inner.fftw_flags,
                 &(forward ? inner.fft_buffer_1 : inner.fft_buffer_2)[0][0],
                 &(forward ? inner.fft_buffer_2 : inner.fft_buffer_1)[0][0], runs_,
                 forward ? confined_side::input : confined_side::output) {}
    void execute() const {
        if (lines_.ready())
            lines_.execute();
        else
            fftw_execute(own_);
    }

private:
    data_runs runs_[2];
    fftw_plan own_;
    grid_fft lines_;
};

void trafo_stacked(mri_inh_2d1d_plan *plan, const slice_stack &shape) {
    kivf_plan &inner = plan->inner_plan;
    stack_step step(plan, shape);
    const int64_t N_total = plan->N_total, M = plan->M_total, L = shape.extent, points = shape.plane_points;
    const kivf_complex *f_hat = plan->f_hat;
    const double *shifts = plan->coeff_shifts;
    double *deconvolution = plan->shift_deconvolution;
    const mri_window window = mri_window::of(plan);
    // A shift outside the window's pass band has no window coefficient: its
    // coefficient is left out, where its NaN would reach every sample.
    parallel_for(N_total, [&](int64_t k) {
        const double factor = window.hat(shifts[k]);
        deconvolution[k] = factor == factor ? 1.0 / factor : 0.0;
    });
    const slice_fft fft(inner, true);
    kivf_complex *grid_hat = inner.fft_buffer_1, *grid = inner.fft_buffer_2, *values = step.values.get();
    buffer<kivf_complex> planes(slices_a_pass * points);
    for (int64_t first = 0; first < shape.count; first += slices_a_pass) {
        const int64_t in_pass = std::min(slices_a_pass, shape.count - first);
        for (int64_t b = 0; b < in_pass; ++b) {
            const double turn = -two_pi * static_cast<double>(shape.first + first + b);
            for_each_grid_row(
                inner,
                [&](int64_t k, int64_t g, double factor) {
                    if (deconvolution[k] == 0.0) { // left out: its phase may be NaN too
                        grid_hat[g][0] = grid_hat[g][1] = 0.0;
                        return;
                    }
                    double weighted[2];
                    rotate(f_hat[k], turn * shifts[k], weighted);
                    grid_hat[g][0] = weighted[0] * deconvolution[k] * factor;
                    grid_hat[g][1] = weighted[1] * deconvolution[k] * factor;
                },
                [&](int64_t g, int64_t count) { std::memset(grid_hat + g, 0, sizeof(kivf_complex) * count); });
            fft.execute();
            copy_values(grid, planes.get() + b * points, points);
        }
        const bool last = first + in_pass == shape.count;
        const kivf_complex *plane = planes.get();
        parallel_for(points, [&](int64_t g) {
            kivf_complex *line = values + g * L;
            for (int64_t b = 0; b < in_pass; ++b) {
                line[first + b][0] = plane[b * points + g][0];
                line[first + b][1] = plane[b * points + g][1];
            }
            if (last)
                for (int64_t pad = shape.count; pad < L; ++pad) line[pad][0] = line[pad][1] = 0.0;
        });
    }
    buffer<node_sort_pair> order(M);
    const node_sort_pair *sorted = inner.node_indices;
    parallel_for(M, [&](int64_t p) { order[p] = {step.key(sorted[p].key, sorted[p].node_index), sorted[p].node_index}; });
    gather_step<3, 2>(step.grid(), inner.m, node_order{M, order.get()}, step.locator, step.rows(plan, nullptr),
                      &plan->f[0][0]);
}

void adjoint_stacked(mri_inh_2d1d_plan *plan, const slice_stack &shape) {
    kivf_plan &inner = plan->inner_plan;
    stack_step step(plan, shape);
    const int64_t N_total = plan->N_total, M = plan->M_total, L = shape.extent, points = shape.plane_points;
    kivf_complex *f_hat = plan->f_hat;
    const double *shifts = plan->coeff_shifts;
    const mri_window window = mri_window::of(plan);

    // The nodes by their full keys: the inner plan's order sorts the plane
    // keys, so only the runs of one plane key are sorted here (by their slice
    // starts, stably), which the scatter needs to add in a fixed order.
    const node_sort_pair *sorted = inner.node_indices;
    buffer<node_sort_pair> by_position(M), order(M);
    buffer<int64_t> table_position(M);
    parallel_for(M, [&](int64_t p) { by_position[p] = {step.key(sorted[p].key, sorted[p].node_index), p}; });
#pragma omp parallel default(none) shared(M, sorted, by_position)
    {
        const index_range mine = my_static_slice(M);
        for (int64_t p = mine.begin; p < mine.end; ++p) {
            if (p > 0 && sorted[p].key == sorted[p - 1].key) continue; // not the start of a run
            int64_t end = p + 1;
            while (end < M && sorted[end].key == sorted[p].key) ++end;
            if (end - p > 1)
                std::stable_sort(by_position.get() + p, by_position.get() + end,
                                 [](const node_sort_pair &a, const node_sort_pair &b) { return a.key < b.key; });
        }
    }
    parallel_for(M, [&](int64_t p) {
        const int64_t position = by_position[p].node_index;
        order[p] = {by_position[p].key, sorted[position].node_index};
        table_position[p] = position;
    });
    clear_values(&step.values[0][0], 2 * points * L);
    scatter_step<3, 2>(step.grid(), inner.m, node_order{M, order.get()}, step.locator,
                       step.rows(plan, table_position.get()), &plan->f[0][0], true);

    const slice_fft fft(inner, false);
    kivf_complex *grid_hat = inner.fft_buffer_1, *grid = inner.fft_buffer_2;
    const kivf_complex *values = step.values.get();
    clear(f_hat, N_total);
    buffer<kivf_complex> planes(slices_a_pass * points);
    for (int64_t first = 0; first < shape.count; first += slices_a_pass) {
        const int64_t in_pass = std::min(slices_a_pass, shape.count - first);
        kivf_complex *plane = planes.get();
        parallel_for(points, [&](int64_t g) {
            const kivf_complex *line = values + g * L;
            for (int64_t b = 0; b < in_pass; ++b) {
                plane[b * points + g][0] = line[first + b][0];
                plane[b * points + g][1] = line[first + b][1];
            }
        });
        for (int64_t b = 0; b < in_pass; ++b) {
            copy_values(plane + b * points, grid, points);
            fft.execute();
            const double turn = two_pi * static_cast<double>(shape.first + first + b);
            for_each_grid_row(
                inner,
                [&](int64_t k, int64_t g, double factor) {
                    const double coefficient[2] = {grid_hat[g][0] * factor, grid_hat[g][1] * factor};
                    double term[2];
                    rotate(coefficient, turn * shifts[k], term);
                    f_hat[k][0] += term[0];
                    f_hat[k][1] += term[1];
                },
                [](int64_t, int64_t) {});
        }
    }
    parallel_for(N_total, [&](int64_t k) {
        const double factor = window.hat(shifts[k]);
        f_hat[k][0] /= factor;
        f_hat[k][1] /= factor;
    });
}

// ---------------------------------------------------------------------------
// The sums themselves, for a plan whose cut-off leaves the third window no
// point (m < 1: no slice or slot is within m/N3 of any value, so the windowed
// operations would return zeros).  A kivf plan with m < 0 computes its exact
// sums, and kivf.h says the same of the MRI inner plans; this keeps that
// promise for the whole transform, in O(N_total M_total) operations.
//
// Each output is summed by one thread in a fixed order, so the result does
// not depend on the team.  An input's value that is not finite (a shift in
// the trafo, a time in the adjoint) is left out of every output, as the
// windowed operations leave out the values they have no window coefficient
// for; an output's own one (a sample's time in the trafo, a coefficient's
// shift in the adjoint) makes that output NaN.
struct exact_geometry {
    const double *x;     // the inner plan's nodes
    int64_t stride;      // their coordinates per node: 2 (2d1d) or 3 (3d)
    const double *times; // t_j at times[j * time_stride]
    int64_t time_stride;
    const double *shifts;
    double N3;
    int64_t N0, N1;

    // 2 pi (k.x_j + N3 s_k t_j) for the coefficient at row-major index k.
    double phase(int64_t k, int64_t j) const {
        const double k0 = static_cast<double>(k / N1 - N0 / 2), k1 = static_cast<double>(k % N1 - N1 / 2);
        return two_pi * (k0 * x[j * stride] + k1 * x[j * stride + 1] + N3 * shifts[k] * times[j * time_stride]);
    }
};

template <class Plan>
exact_geometry geometry_of(const Plan *plan, const double *times, int64_t time_stride) {
    const kivf_plan &inner = plan->inner_plan;
    return {inner.x, inner.d, times, time_stride, plan->coeff_shifts, static_cast<double>(plan->N3),
            inner.N[0], inner.N[1]};
}

// The sums of one direction: the trafo sums over the coefficients k for
// each sample j, the adjoint over the samples for each coefficient, with the
// phase's sign turned.
template <bool adjoint>
void exact_sums(const exact_geometry &g, int64_t N_total, int64_t M, const kivf_complex *in, kivf_complex *out) {
    const int64_t outputs = adjoint ? N_total : M, inputs = adjoint ? M : N_total;
#pragma omp parallel default(none) shared(g, outputs, inputs, in, out)
    {
        const index_range mine = my_static_slice(outputs);
        for (int64_t o = mine.begin; o < mine.end; ++o) {
            double sum[2] = {0.0, 0.0};
            for (int64_t i = 0; i < inputs; ++i) {
                const int64_t k = adjoint ? o : i, j = adjoint ? i : o;
                if (!std::isfinite(adjoint ? g.times[j * g.time_stride] : g.shifts[k])) continue;
                double term[2];
                rotate(in[i], adjoint ? g.phase(k, j) : -g.phase(k, j), term);
                sum[0] += term[0];
                sum[1] += term[1];
            }
            out[o][0] = sum[0];
            out[o][1] = sum[1];
        }
    }
}

template <class Plan>
bool window_has_no_point(const Plan *plan) {
    return plan->inner_plan.m < 1;
}

void trafo_2d1d_thunk(void *plan) { mri_inh_2d1d_trafo(static_cast<mri_inh_2d1d_plan *>(plan)); }
void adjoint_2d1d_thunk(void *plan) { mri_inh_2d1d_adjoint(static_cast<mri_inh_2d1d_plan *>(plan)); }
void trafo_3d_thunk(void *plan) { mri_inh_3d_trafo(static_cast<mri_inh_3d_plan *>(plan)); }
void adjoint_3d_thunk(void *plan) { mri_inh_3d_adjoint(static_cast<mri_inh_3d_plan *>(plan)); }

} // namespace

extern "C" {

void mri_inh_2d1d_init_guru(mri_inh_2d1d_plan *plan, const int *N, int M, const int *n, int m, double sigma3,
                            unsigned flags, unsigned fftw_flags) {
    require_array(N, "mri_inh_2d1d_init_guru", "N");
    // The inner plan's arrays and the plan's own, below, must fit together
    // before any of them is allocated.
    const int64_t slice = int64_t{N[0]} * N[1];
    memory_need need = core_plan_need(2, N, M, n, m, 0, flags);
    // Times, shifts, the slice's coefficients and samples, deconvolution.
    need.add<double>(M).add<double>(slice).add<kivf_complex>(slice).add<kivf_complex>(M).add<double>(slice);
    const required_together checked(need.add_need(stack_scratch_need(N, n, m, M, flags)));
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
    // Written here, as the inner plan's blocks, so that a later plan sees
    // the memory they take.
    plan->sample_times = allocate_zeroed<double>(plan->M_total);
    plan->coeff_shifts = allocate_zeroed<double>(plan->N_total);
    plan->slice_coefficients = allocate_zeroed<kivf_complex>(plan->N_total);
    plan->slice_samples = allocate_zeroed<kivf_complex>(plan->M_total);
    plan->shift_deconvolution = allocate_zeroed<double>(plan->N_total);
}

void mri_inh_2d1d_trafo(mri_inh_2d1d_plan *plan) {
    if (window_has_no_point(plan))
        return exact_sums<false>(geometry_of(plan, plan->sample_times, 1), plan->N_total, plan->M_total,
                                 plan->f_hat, plan->f);
    slice_stack stack;
    if (stacks_slices(plan, stack)) return trafo_stacked(plan, stack);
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
    if (window_has_no_point(plan))
        return exact_sums<true>(geometry_of(plan, plan->sample_times, 1), plan->N_total, plan->M_total, plan->f,
                                plan->f_hat);
    slice_stack stack;
    if (stacks_slices(plan, stack)) return adjoint_stacked(plan, stack);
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
    require_array(N, "mri_inh_3d_init_guru", "N");
    plan->N3 = N[2];
    plan->oversampling_factor3 = sigma3;
    plan->N_total = static_cast<int64_t>(N[0]) * N[1];
    // The inner plan's arrays and the plan's own, below, together (see the
    // 2d1d plan).
    memory_need need = core_plan_need(3, N, M, n, m, 0, flags);
    // Coefficients, shifts, the deconvolved samples.
    need.add<kivf_complex>(plan->N_total).add<double>(plan->N_total).add<kivf_complex>(M);
    const required_together checked(need);
    kivf_plan &inner = plan->inner_plan;
    kivf_init_guru(&inner, 3, N, M, n, m, flags, fftw_flags);
    plan->M_total = inner.M_total;
    plan->f = inner.f;
    // Written here, as the inner plan's blocks (see the 2d1d plan).
    plan->f_hat = allocate_zeroed<kivf_complex>(plan->N_total);
    plan->coeff_shifts = allocate_zeroed<double>(plan->N_total);
    plan->sample_times = nullptr;
    plan->slice_coefficients = nullptr;
    plan->slice_samples = allocate_zeroed<kivf_complex>(plan->M_total); // the adjoint's deconvolved samples
    plan->shift_deconvolution = nullptr;
    plan->apply_trafo = trafo_3d_thunk;
    plan->apply_adjoint = adjoint_3d_thunk;
}

void mri_inh_3d_trafo(mri_inh_3d_plan *plan) {
    if (window_has_no_point(plan))
        return exact_sums<false>(geometry_of(plan, plan->inner_plan.x + 2, 3), plan->N_total, plan->M_total,
                                 plan->f_hat, plan->f);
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
    if (window_has_no_point(plan))
        return exact_sums<true>(geometry_of(plan, plan->inner_plan.x + 2, 3), plan->N_total, plan->M_total,
                                plan->f, plan->f_hat);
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
