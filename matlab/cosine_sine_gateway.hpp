// The gateway of the cosine and sine plug-ins, written once.  A plug-in
// supplies a traits record with its plan type, its library functions, the
// texts that carry its prefix and the smallest grid that holds a bandwidth's
// coefficients:
//
//     struct my_traits {
//         using plan_type = kivc_plan;
//         static constexpr std::size_t command_buffer_length = 20;
//         static constexpr const char *table_full_message = "...";
//         static constexpr const char *unknown_command_message = "...\n";
//         static constexpr const char *plan_message = "...";       // handle not a scalar
//         static constexpr const char *dimension_message = "..."; // init_guru d outside 1 .. 4
//         static constexpr const char *grid_size_message = "...";  // init_guru n below the smallest grid
//         static int64_t smallest_grid(int64_t N);   // oversampling factor above 1
//         static int64_t period(int64_t n);          // of the extension of a grid of n points
//         static constexpr int largest_default_bandwidth = ...;  // default grid within 32 bits
//         static constexpr auto init_1d = kivc_init_1d;   // and init_2d, init_3d, init_guru,
//                                                         // precompute_one_psi, trafo, adjoint,
//                                                         // trafo_direct, adjoint_direct
//         static void release(plan_type *plan);            // the library's finalize
//     };
//
// and defines mexFunction as cosine_sine_gateway<my_traits>::run.
//
// Every command checks all of its arguments before it changes a plan, and
// init refuses sizes, cut-offs and flags with which the library's fast steps
// would leave the grid or give garbage (an oversampling factor of at most 1,
// a window that amplifies the FFT's rounding errors beyond the results, or
// one whose values, multiplied over the dimensions, leave the double range).
// A plan is consistent from its init on: its node,
// coefficient and sample arrays start at zero and its window tables belong to
// those nodes, so no command (a trafo before the first set_x, say) reads
// undefined values or a table of grid indices that points anywhere.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <mex.h>

#include "gateway.hpp"
#include "kivf.h"
#include "plan_table.hpp"
#include "util/fft_planning.hpp"

namespace kivf::mex {

// Element counts whose byte size, with room to spare, fits a signed 64-bit
// integer; beyond it the library's size arithmetic would overflow before any
// allocation could fail cleanly.
inline constexpr int64_t element_count_limit = INT64_MAX / 16;

// The product of `count` factors, or limit + 1 as soon as it exceeds limit.
template <class Factor>
int64_t bounded_product(int count, Factor factor, int64_t limit) {
    int64_t result = 1;
    for (int t = 0; t < count; ++t) {
        const int64_t value = factor(t);
        if (value <= 0) return 0;
        if (result > limit / value) return limit + 1;
        result *= value;
    }
    return result;
}

template <class Traits>
class cosine_sine_gateway {
public:
    using plan_type = typename Traits::plan_type;
    using frame = plan_table<Traits>;

    static void run(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
        static const command commands[] = {
            {"init_1d", 3, "Wrong number of arguments for init.", init_1d},
            {"init_2d", 4, "Wrong number of arguments for init.", init_2d},
            {"init_3d", 5, "Wrong number of arguments for init.", init_3d},
            {"init_guru", 2, "Wrong number of arguments for init.", init_guru},
            {"precompute_psi", unchecked, nullptr, precompute_psi},
            {"trafo", 2, "Wrong number of arguments for trafo.", trafo},
            {"adjoint", 2, "Wrong number of arguments for adjoint.", adjoint},
            {"finalize", 2, "Wrong number of arguments for finalize.", finalize},
            {"trafo_direct", 2, "Wrong number of arguments for trafo direct.", trafo_direct},
            {"adjoint_direct", 2, "Wrong number of arguments for adjoint direct.", adjoint_direct},
            {"get_x", 2, "Wrong number of arguments for get_x.", get_x},
            {"get_f", 2, "Wrong number of arguments for get_f.", get_f},
            {"get_f_hat", 2, "Wrong number of arguments for get_f_hat.", get_f_hat},
            {"set_x", 3, "Wrong number of arguments for set_x.", set_x},
            {"set_f", 3, "Wrong number of arguments for set_f.", set_f},
            {"set_f_hat", 3, "Wrong number of arguments for set_f_hat.", set_f_hat},
            {"display", 2, "Wrong number of arguments for display.", display},
            {"get_num_threads", unchecked, nullptr, frame::get_num_threads},
            {"set_num_threads", unchecked, nullptr, frame::set_num_threads},
            {"has_threads_enabled", unchecked, nullptr, frame::has_threads_enabled},
        };
        frame::dispatch(commands, nlhs, plhs, nrhs, prhs);
    }

private:
    // The default forms take n[t] below 4 N[t] + 6 (the next power of two is
    // below 2 N), and FFTW takes each n[t] as a 32-bit length: the traits'
    // largest_default_bandwidth is the last bandwidth whose default grid
    // still fits.
    static constexpr double pi = 3.14159265358979323846;

    // Every flag that chooses a table in psi; a plan holds at most one.
    static constexpr unsigned table_flags = PRE_LIN_PSI | PRE_FG_PSI_FACTORS | PRE_PSI_PER_DIM | PRE_PSI_TENSOR;
    // The plan always owns its nodes, coefficients, samples and FFTW plan.
    static constexpr unsigned owned_flags = ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS;

    // ---------------------------------------------------------------------
    // init commands

    // The bandwidths of a plain init, beyond what the size readers test.
    static void check_default_bandwidths(const int *N, int d, const char *const *positive,
                                         const char *const *too_large) {
        for (int t = 0; t < d; ++t) {
            // N = 0 leaves the sine plan a negative coefficient count and the
            // cosine plan nothing to transform.
            if (N[t] < 1) raise(positive[t]);
            const int64_t grid_bound = bounded_product(
                t + 1, [N](int s) { return 4 * static_cast<int64_t>(N[s]) + 6; }, element_count_limit);
            if (N[t] > Traits::largest_default_bandwidth || grid_bound > element_count_limit) raise(too_large[t]);
        }
    }

    // Makes a plan by `initialise`, then fills its arrays with zeros and its
    // window tables for those nodes.  A build that fails leaves no record.
    template <class Initialise>
    static void create_plan(mxArray *plhs[], Initialise &&initialise) {
        const int handle = frame::create(
            [&](plan_type *plan) {
                initialise(plan);
                std::fill(plan->x, plan->x + plan->d * plan->M_total, 0.0);
                std::fill(plan->f, plan->f + plan->M_total, 0.0);
                std::fill(plan->f_hat, plan->f_hat + plan->N_total, 0.0);
                Traits::precompute_one_psi(plan);
            },
            [](plan_type *plan) { kivf::detail::destroy_plan(plan->fft_plan); });
        return_double(plhs, handle);
    }

    static constexpr const char *positive_bandwidth_1d[1] = {"Input argument N must be positive."};
    static constexpr const char *large_bandwidth_1d[1] = {"Input argument N is too large."};
    static constexpr const char *positive_bandwidth[3] = {
        "Input argument N1 must be positive.", "Input argument N2 must be positive.",
        "Input argument N3 must be positive."};
    static constexpr const char *large_bandwidth[3] = {
        "Input argument N1 is too large.", "Input argument N2 is too large.", "Input argument N3 is too large."};

    static void init_1d(int, mxArray *plhs[], int, const mxArray *prhs[]) {
        int N, M;
        kivf_mex_get_nm_odd(prhs, &N, &M);
        check_default_bandwidths(&N, 1, positive_bandwidth_1d, large_bandwidth_1d);
        create_plan(plhs, [&](plan_type *plan) { Traits::init_1d(plan, N, M); });
    }

    static void init_2d(int, mxArray *plhs[], int, const mxArray *prhs[]) {
        int N[2], M;
        kivf_mex_get_n1n2m_odd(prhs, &N[0], &N[1], &M);
        check_default_bandwidths(N, 2, positive_bandwidth, large_bandwidth);
        create_plan(plhs, [&](plan_type *plan) { Traits::init_2d(plan, N[0], N[1], M); });
    }

    static void init_3d(int, mxArray *plhs[], int, const mxArray *prhs[]) {
        int N[3], M;
        kivf_mex_get_n1n2n3m_odd(prhs, &N[0], &N[1], &N[2], &M);
        check_default_bandwidths(N, 3, positive_bandwidth, large_bandwidth);
        create_plan(plhs, [&](plan_type *plan) { Traits::init_3d(plan, N[0], N[1], N[2], M); });
    }

    // The cells of init_guru: {d, N[0..d-1], M, n[0..d-1], m, flags, fftw_flags}.
    class guru_cells {
    public:
        explicit guru_cells(const mxArray *cells) : cells_(cells) {
            if (!mxIsCell(cells)) raise(shape_message);
            count_ = mxGetNumberOfElements(cells);
            if (count_ < 1) raise(shape_message);
        }

        // Called once d is known: every cell that the plan needs is there.
        void require(int d) const {
            if (count_ < static_cast<std::size_t>(2 * d + 5)) raise(shape_message);
        }

        int integer(int index, const char *scalar_message) const {
            return kivf_mex_get_int(scalar(index, scalar_message), scalar_message);
        }

        unsigned flag_word(int index, const char *scalar_message) const {
            return get_flag_word(scalar(index, scalar_message), scalar_message);
        }

    private:
        static constexpr const char *shape_message = "Input argument must be a cell array of 2d+5 scalars.";

        const mxArray *scalar(int index, const char *scalar_message) const {
            const mxArray *cell = mxGetCell(cells_, static_cast<mwIndex>(index));
            if (!cell) raise(scalar_message);
            return cell;
        }

        const mxArray *cells_;
        std::size_t count_ = 0;
    };

    static void init_guru(int, mxArray *plhs[], int, const mxArray *prhs[]) {
        const guru_cells cells(prhs[1]);
        const int d = cells.integer(0, "Input argument d must be a scalar.");
        if (d < 1 || d > 4) raise(Traits::dimension_message);
        cells.require(d);
        int N[4], n[4];
        for (int t = 0; t < d; ++t) {
            N[t] = cells.integer(1 + t, "Input argument N must be a scalar.");
            if (N[t] < 1) raise("Input argument N must be positive.");
        }
        const int M = cells.integer(d + 1, "Input argument M must be a scalar.");
        if (M < 1) raise("Input argument M must be positive.");
        for (int t = 0; t < d; ++t) {
            n[t] = cells.integer(d + 2 + t, "Input argument n must be a scalar.");
            // Every coefficient needs its grid position, the fold walk a range
            // with two ends, and the window an oversampling factor above 1
            // (at most 1 gives NaN or errors beyond the results).
            if (n[t] < Traits::smallest_grid(N[t])) raise(Traits::grid_size_message);
        }
        const int m = cells.integer(2 * d + 2, "Input argument m must be a scalar.");
        if (m < 0) raise("Input argument m must be non-negative.");
        const unsigned flags = cells.flag_word(2 * d + 3, "Input argument flags must be a scalar.");
        const unsigned fftw_flags = cells.flag_word(2 * d + 4, "Input argument fftw_flags must be a scalar.");
        // The window tables share the one member psi.
        const unsigned tables = flags & table_flags;
        if (tables & (tables - 1)) raise("Input argument flags must select at most one window precomputation.");

        if (bounded_product(d, [&](int t) { return static_cast<int64_t>(n[t]); }, element_count_limit) >
            element_count_limit)
            raise("Input argument n is too large.");
        if (window_table_entries(d, M, m, tables) > element_count_limit) raise("Input argument m is too large.");
        // The deconvolution divides by the window's coefficients at the
        // highest frequency, coefficient N-1.
        window_effect window;
        for (int t = 0; t < d; ++t) {
            const double period = static_cast<double>(Traits::period(n[t]));
            window.add(period / (2.0 * N[t]), 2.0 * pi * (N[t] - 1) / period, m);
        }
        if (!window.usable(M)) raise("Input argument m is too large for N and n.");

        create_plan(plhs, [&](plan_type *plan) {
            Traits::init_guru(plan, d, N, M, n, m, flags | owned_flags, fftw_flags);
        });
    }

    // Entries of the window table that a strategy allocates (bounded).
    static int64_t window_table_entries(int d, int M, int m, unsigned table) {
        const int64_t width = 2 * static_cast<int64_t>(m) + 2;
        const auto times = [](int64_t a, int64_t b) {
            return (b != 0 && a > element_count_limit / b) ? element_count_limit + 1 : a * b;
        };
        switch (table) {
        case PRE_PSI_PER_DIM: return times(times(width, d), M);
        case PRE_PSI_TENSOR:
            return times(bounded_product(d, [width](int) { return width; }, element_count_limit), M);
        default: return 0; // the other tables stay far below the limit
        }
    }

    static void precompute_psi(int, mxArray *[], int, const mxArray *[]) {
        raise("not implemented, precompute_psi is already called in set_x");
    }

    // ---------------------------------------------------------------------
    // Transforms

    // A library operation that only computes: should it fail, its scratch
    // blocks are released.
    template <class Operation>
    static void compute(const mxArray *handle, Operation operation) {
        plan_type *plan = frame::lookup(handle, Traits::plan_message);
        allocation_journal journal;
        operation(plan);
        journal.commit();
    }

    static void trafo(int, mxArray *[], int, const mxArray *prhs[]) { compute(prhs[1], Traits::trafo); }
    static void adjoint(int, mxArray *[], int, const mxArray *prhs[]) { compute(prhs[1], Traits::adjoint); }
    static void trafo_direct(int, mxArray *[], int, const mxArray *prhs[]) {
        compute(prhs[1], Traits::trafo_direct);
    }
    static void adjoint_direct(int, mxArray *[], int, const mxArray *prhs[]) {
        compute(prhs[1], Traits::adjoint_direct);
    }

    static void finalize(int, mxArray *[], int, const mxArray *prhs[]) {
        const int handle = frame::read_handle(prhs[1], Traits::plan_message);
        frame::find(handle);
        frame::release(handle);
    }

    // ---------------------------------------------------------------------
    // Getters and setters

    static void copy_values(double *to, const double *from, int64_t count) {
        if (count > 0) std::memcpy(to, from, sizeof(double) * static_cast<std::size_t>(count));
    }

    static void return_matrix(mxArray *plhs[], const double *values, int64_t rows, int64_t columns) {
        mxArray *result = mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(columns), mxREAL);
        copy_values(mxGetPr(result), values, rows * columns);
        plhs[0] = result;
    }

    static void get_x(int, mxArray *plhs[], int, const mxArray *prhs[]) {
        const plan_type *plan = frame::lookup(prhs[1], Traits::plan_message);
        // Node-major storage is the column-major d x M matrix.
        return_matrix(plhs, plan->x, plan->d, plan->M_total);
    }

    static void get_f(int, mxArray *plhs[], int, const mxArray *prhs[]) {
        const plan_type *plan = frame::lookup(prhs[1], Traits::plan_message);
        return_matrix(plhs, plan->f, plan->M_total, 1);
    }

    static void get_f_hat(int, mxArray *plhs[], int, const mxArray *prhs[]) {
        const plan_type *plan = frame::lookup(prhs[1], Traits::plan_message);
        return_matrix(plhs, plan->f_hat, plan->N_total, 1);
    }

    static void set_x(int, mxArray *[], int, const mxArray *prhs[]) {
        plan_type *plan = frame::lookup(prhs[1], Traits::plan_message);
        const mxArray *nodes = prhs[2];
        if (!is_full_double(nodes) || mxGetNumberOfDimensions(nodes) > 2)
            raise("Input argument x must be a d x M double array");
        if (mxGetM(nodes) != static_cast<std::size_t>(plan->d) ||
            mxGetN(nodes) != static_cast<std::size_t>(plan->M_total))
            raise("Input argument x must have correct size (d x M).");
        // A complex array gives its real parts.
        const double *values = mxGetPr(nodes);
        const int64_t count = plan->d * plan->M_total;
        // All values first, so that a refused array leaves the nodes and their
        // tables as they were; NaN fails the test.
        for (int64_t i = 0; i < count; ++i)
            if (!(values[i] >= 0.0 && values[i] <= 0.5)) raise("Node coordinates must be within interval [0,0.5]");
        copy_values(plan->x, values, count);
        allocation_journal journal;
        Traits::precompute_one_psi(plan);
        journal.commit();
    }

    static void set_f(int, mxArray *[], int, const mxArray *prhs[]) {
        plan_type *plan = frame::lookup(prhs[1], Traits::plan_message);
        const mxArray *samples = prhs[2];
        if (!is_full_double(samples)) raise("Input argument f must be a double array");
        if (mxGetNumberOfElements(samples) != static_cast<std::size_t>(plan->M_total))
            raise("Input argument f must have correct size.");
        if (mxIsComplex(samples)) raise("Input argument f must be a double vector");
        copy_values(plan->f, mxGetPr(samples), plan->M_total);
    }

    static void set_f_hat(int, mxArray *[], int, const mxArray *prhs[]) {
        plan_type *plan = frame::lookup(prhs[1], Traits::plan_message);
        const mxArray *coefficients = prhs[2];
        if (!is_full_double(coefficients)) raise("Input argument f must be a double array");
        if (mxGetM(coefficients) != static_cast<std::size_t>(plan->N_total) || mxGetN(coefficients) != 1)
            raise("Input argument f must have correct size.");
        if (mxIsComplex(coefficients)) raise("Input argument f_hat must be a double vector");
        copy_values(plan->f_hat, mxGetPr(coefficients), plan->N_total);
    }

    // The plan's sizes are 64-bit; they are shown by their low 32 bits.
    static int low_bits(int64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

    static void display(int, mxArray *[], int, const mxArray *prhs[]) {
        const int handle = frame::read_handle(prhs[1], Traits::plan_message);
        mexPrintf("Plan %d\n", handle);
        const plan_type *plan = frame::find(handle);
        mexPrintf("  pointer: %p\n", static_cast<const void *>(plan));
        mexPrintf("        d: %d\n", low_bits(plan->d));
        mexPrintf("  N_total: %d\n", low_bits(plan->N_total));
        mexPrintf("  M_total: %d\n", low_bits(plan->M_total));
        mexPrintf("        x: %p\n", static_cast<const void *>(plan->x));
        mexPrintf("        f: %p\n", static_cast<const void *>(plan->f));
        mexPrintf("    f_hat: %p\n", static_cast<const void *>(plan->f_hat));
        mexPrintf("    flags: %d\n", static_cast<int>(plan->flags));
    }
};

} // namespace kivf::mex
