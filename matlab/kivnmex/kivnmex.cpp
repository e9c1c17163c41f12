// kivnmex: the transform with nonequispaced frequencies as an Octave/MATLAB
// plug-in.
//
//   p = kivnmex('init_2d', N_total, M_total, N0, N1);  % or init_1d, init_3d,
//                                                      % init (d first), init_guru
//   kivnmex('set_x', p, x);          % d-by-M_total space nodes in [-0.5,0.5)
//   kivnmex('set_v', p, v);          % d-by-N_total frequency nodes in [-0.5,0.5)
//   kivnmex('set_f_hat', p, f_hat);  % N_total-by-1 coefficients
//   kivnmex('precompute_psi', p);    % after every set_x and set_v
//   kivnmex('trafo', p);  f = kivnmex('get_f', p);
//   kivnmex('finalize', p);
//
// Every command checks all of its arguments before it changes a plan.  A plan
// starts with zeros in every array, and trafo refuses to run on window tables
// that do not describe the current nodes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include <mex.h>

#include "gateway.hpp"
#include "kivf.h"
#include "plan_table.hpp"
#include "util/fft_planning.hpp"

namespace {

using kivf::mex::allocation_journal;
using kivf::mex::command;
using kivf::mex::is_full_double;
using kivf::mex::raise;
using kivf::mex::return_double;
using kivf::mex::unchecked;

// The record in a slot: the plan, and whether its window tables describe its
// current nodes (precompute_psi ran after the last set_x and set_v).
struct gateway_plan {
    kivn_plan plan;
    bool nodes_precomputed;
};

struct kivn_traits {
    using plan_type = gateway_plan;
    static constexpr std::size_t command_buffer_length = 20;
    static constexpr const char *table_full_message = "kivn: Too many plans already allocated.";
    static constexpr const char *unknown_command_message = "kivn: Unknown command VELM.";
    static constexpr bool echo_unknown_command = true;
    static void release(gateway_plan *record) { kivn_finalize(&record->plan); }
};

using frame = kivf::mex::plan_table<kivn_traits>;

constexpr const char *plan_message = "kivn: Input argument plan must be a scalar.";
constexpr const char *dimension_message = "kivn: Input argument d must be positive and smaller than 5.";
constexpr const char *even_message = "kivn: Input argument N must be non-negative and multiple of two.";
constexpr const char *bandwidth_message = "kivn: Input argument N must be at least 2.";
constexpr const char *node_count_message = "kivn: Input argument M_total must be positive.";
constexpr int largest_dimension = 4;
constexpr double pi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Sizes

// Element counts whose byte size, with room to spare, fits a signed 64-bit
// integer; beyond it the library's size arithmetic would overflow before any
// allocation could fail cleanly.
constexpr double element_count_limit = static_cast<double>(INT64_MAX / 16);
// FFTW and the plan records hold lengths as 32-bit integers.
constexpr double length_limit = static_cast<double>(INT32_MAX);

struct plan_sizes {
    int d = 0, N_total = 0, M_total = 0, m = 8;
    int N[largest_dimension] = {}, N_oversampled[largest_dimension] = {};
    unsigned flags = 0;
};

// Which limit the plan would pass: none, a grid or a window table.
enum class size_verdict { fits, grid_too_large, table_too_large };

// The arrays the library would allocate for these sizes, counted in doubles
// (exact for every count below 2^53, and overflow-free beyond).
size_verdict judge(const plan_sizes &s) {
    double inner_grid = 1, fft_grid = 1;
    for (int t = 0; t < s.d; ++t) {
        const double N = s.N[t], oversampled = s.N_oversampled[t];
        // The library's own rules: N_oversampled + 2m made even, then that
        // times the oversampling factor, rounded up and made even (the
        // default inits round the FFT length a little further up, to one
        // with factors up to 7 below 2^31, which the limits leave room for).
        const double inner = std::round((2.0 * s.m / oversampled + 1.0) * oversampled) + 1.0;
        const double length = std::ceil(inner * (oversampled / N)) + 1.0;
        if (oversampled > length_limit || inner > length_limit || length > length_limit)
            return size_verdict::grid_too_large;
        inner_grid *= inner;
        fft_grid *= length;
    }
    if (inner_grid > element_count_limit || fft_grid > element_count_limit) return size_verdict::grid_too_large;
    const double width = 2.0 * s.m + 2.0, nodes = static_cast<double>(s.N_total) + s.M_total;
    double tensor = 1;
    for (int t = 0; t < s.d; ++t) tensor *= width;
    double table = 0;
    if (s.flags & PRE_PSI_TENSOR)
        table = tensor * nodes;
    else if (s.flags & PRE_PSI_PER_DIM)
        table = width * s.d * nodes;
    else if (s.flags & PRE_LIN_PSI)
        table = (s.m + 2.0) * 16777216.0 * s.d; // the inner plan's table dominates
    return table > element_count_limit ? size_verdict::table_too_large : size_verdict::fits;
}

// Makes the plan in a new slot and returns its handle.  Should the init fail
// half-way (not enough memory), the FFTW plans its inner plan already made
// are destroyed while that record still exists; the frame frees the blocks.
template <class Initialise>
void create_plan(mxArray *plhs[], Initialise &&initialise) {
    const int handle = frame::create(
        [&](gateway_plan *record) {
            try {
                initialise(&record->plan);
            } catch (...) {
                if (kivf_plan *inner = record->plan.inner_plan) {
                    kivf::detail::destroy_plan(inner->fft_plan_forward);
                    kivf::detail::destroy_plan(inner->fft_plan_backward);
                }
                throw;
            }
        },
        kivf::mex::nothing_to_discard);
    return_double(plhs, handle);
}

// N_total, M_total and the d bandwidths of the plain inits, from prhs[first]
// on, each read and tested before the next.
plan_sizes read_plain_sizes(const mxArray *prhs[], int first, int d) {
    plan_sizes s;
    s.d = d;
    s.N_total = kivf_mex_get_int(prhs[first], "kivn: Input argument N_total must be a scalar.");
    if (s.N_total < 0 || s.N_total % 2 != 0) raise(even_message);
    s.M_total = kivf_mex_get_int(prhs[first + 1], "kivn Input argument M_total must be a scalar.");
    if (s.M_total < 1) raise(node_count_message);
    for (int t = 0; t < d; ++t) {
        s.N[t] = kivf_mex_get_int(prhs[first + 2 + t], "kivn: Input argument N must be a scalar.");
        if (s.N[t] < 0 || s.N[t] % 2 != 0) raise(even_message);
        // N = 0 would make the oversampling factor 0/0.
        if (s.N[t] < 2) raise(bandwidth_message);
        // The default grid: ceil(1.5 N) made even.
        double oversampled = std::ceil(1.5 * s.N[t]);
        if (std::fmod(oversampled, 2.0) != 0.0) oversampled += 1.0;
        s.N_oversampled[t] = oversampled > length_limit ? INT32_MAX : static_cast<int>(oversampled);
    }
    s.flags = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | ALLOC_X | ALLOC_F_HAT | ALLOC_F | ALLOC_V;
    if (judge(s) != size_verdict::fits) raise("kivn: Input argument N is too large.");
    return s;
}

void create_default_plan(mxArray *plhs[], const plan_sizes &s) {
    create_plan(plhs, [&](kivn_plan *plan) { kivn_init(plan, s.d, s.N_total, s.M_total, s.N); });
}

void init_with_dimension(int d, mxArray *plhs[], const mxArray *prhs[]) {
    create_default_plan(plhs, read_plain_sizes(prhs, 1, d));
}

void init_1d(int, mxArray *plhs[], int, const mxArray *prhs[]) { init_with_dimension(1, plhs, prhs); }
void init_2d(int, mxArray *plhs[], int, const mxArray *prhs[]) { init_with_dimension(2, plhs, prhs); }
void init_3d(int, mxArray *plhs[], int, const mxArray *prhs[]) { init_with_dimension(3, plhs, prhs); }

// init(d, N_total, M_total, N_0, .., N_{d-1}): the plain init of any
// dimension up to 4.
void init(int, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
    constexpr const char *count_message = "Wrong number of arguments for init.";
    if (nrhs < 5 || nrhs > 4 + largest_dimension) raise(count_message);
    const int d = kivf_mex_get_int(prhs[1], "kivn: Input argument d must be a scalar.");
    if (d < 1 || d > largest_dimension) raise(dimension_message);
    if (nrhs != d + 4) raise(count_message);
    create_default_plan(plhs, read_plain_sizes(prhs, 2, d));
}

// The cells of init_guru: {d, N_total, M_total, N[0..d-1],
// N_oversampled[0..d-1], m, flags}, each a real scalar.
class guru_cells {
public:
    explicit guru_cells(const mxArray *cells) : cells_(cells) {
        if (!mxIsCell(cells) || mxGetNumberOfElements(cells) < 1) raise(shape_message);
        count_ = mxGetNumberOfElements(cells);
    }

    // Called once d is known: every cell the plan needs is there.
    void require(int d) const {
        if (count_ < static_cast<std::size_t>(2 * d + 5)) raise(shape_message);
    }

    int integer(int index) const {
        const mxArray *cell = mxGetCell(cells_, static_cast<mwIndex>(index));
        if (!cell) raise(shape_message);
        return kivf_mex_get_int(cell, shape_message);
    }

private:
    static constexpr const char *shape_message = "kivn: Input argument must be a cell array of 2d+5 scalars.";
    const mxArray *cells_;
    std::size_t count_ = 0;
};

void init_guru(int, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
    kivf_mex_check_nargs(nrhs, 2, "Wrong number of arguments for init_guru.");
    const guru_cells cells(prhs[1]);
    plan_sizes s;
    s.d = cells.integer(0);
    if (s.d < 1 || s.d > largest_dimension) raise(dimension_message);
    cells.require(s.d);
    s.N_total = cells.integer(1);
    if (s.N_total < 0) raise("kivn: Input argument N_total must be non-negative.");
    s.M_total = cells.integer(2);
    if (s.M_total < 1) raise(node_count_message);
    for (int t = 0; t < s.d; ++t) {
        s.N[t] = cells.integer(3 + t);
        if (s.N[t] < 2) raise(bandwidth_message);
    }
    for (int t = 0; t < s.d; ++t) {
        s.N_oversampled[t] = cells.integer(3 + s.d + t);
        if (s.N_oversampled[t] <= s.N[t]) raise("kivn: Input argument N_oversampled must be larger than N.");
    }
    s.m = cells.integer(2 * s.d + 3);
    if (s.m < 0) raise("kivn: Input argument m must be non-negative.");
    // The plan always owns its nodes, coefficients and samples.
    s.flags = static_cast<unsigned>(cells.integer(2 * s.d + 4)) | ALLOC_X | ALLOC_F_HAT | ALLOC_F | ALLOC_V;
    switch (judge(s)) {
    case size_verdict::grid_too_large: raise("kivn: Input argument N_oversampled is too large.");
    case size_verdict::table_too_large: raise("kivn: Input argument m is too large.");
    case size_verdict::fits: break;
    }
    // The deconvolution divides by the window's coefficients at frequency
    // x N[t] with |x| up to 1/2: an angle of pi / sigma per grid step.  The
    // rounding it amplifies, up to 2^-46 e^G at nodes near the corners
    // (kivf.h: the spread onto the inner grid and the inner transform round
    // 2^7 times more than one FFT), must stay below the results; and the
    // window's scale, multiplied over the dimensions, must keep the values of
    // the spread and of the inner transform within the double range.
    kivf::mex::window_effect window;
    for (int t = 0; t < s.d; ++t) {
        const double sigma = static_cast<double>(s.N_oversampled[t]) / s.N[t];
        window.add(sigma, pi / sigma, s.m);
    }
    const bool garbage = !window.usable(int64_t{s.N_total} + s.M_total, 7);
    if (garbage) raise("kivn: Input argument m is too large for N and N_oversampled.");
    // The window's own error (kivf.h): every value within about 4 W times
    // the input's magnitudes, W the sum over t of the reciprocal window
    // coefficient at the domain's edge, I0(2 pi m sqrt(1 - 1/sigma)).  Too
    // short a window leaves no useful digit there (m = 0 always; m = 1 or 2
    // at oversampling factors near 1), as a large m does through the rounding.
    double edge_error = 0;
    for (int t = 0; t < s.d; ++t) {
        const double sigma = static_cast<double>(s.N_oversampled[t]) / s.N[t];
        edge_error += 4.0 / kivf_bessel_i0(2.0 * pi * s.m * std::sqrt(1.0 - 1.0 / sigma));
    }
    if (!(edge_error <= 0.5)) raise("kivn: Input argument m is too small for N and N_oversampled.");
    create_plan(plhs, [&](kivn_plan *plan) {
        kivn_init_guru(plan, s.d, s.N_total, s.M_total, s.N, s.N_oversampled, s.m, s.flags);
    });
}

// ---------------------------------------------------------------------------
// Transforms

gateway_plan *lookup(const mxArray *handle) { return frame::lookup(handle, plan_message); }

// A library operation that only computes: should it fail, its scratch blocks
// are released.
template <class Operation>
void compute(kivn_plan *plan, Operation operation) {
    allocation_journal journal;
    operation(plan);
    journal.commit();
}

void precompute_psi(int, mxArray *[], int, const mxArray *prhs[]) {
    gateway_plan *record = lookup(prhs[1]);
    record->nodes_precomputed = false;
    compute(&record->plan, kivn_precompute_one_psi);
    record->nodes_precomputed = true;
}

void trafo(int, mxArray *[], int, const mxArray *prhs[]) {
    gateway_plan *record = lookup(prhs[1]);
    if (!record->nodes_precomputed) raise("kivn: Run precompute_psi after set_x and set_v, before trafo.");
    compute(&record->plan, kivn_trafo);
}

void trafo_direct(int, mxArray *[], int, const mxArray *prhs[]) {
    compute(&lookup(prhs[1])->plan, kivn_trafo_direct);
}

void not_implemented(int, mxArray *[], int, const mxArray *[]) { raise("No implementation available."); }

void finalize(int, mxArray *[], int, const mxArray *prhs[]) {
    const int handle = frame::read_handle(prhs[1], plan_message);
    frame::find(handle);
    frame::release(handle);
}

// ---------------------------------------------------------------------------
// Getters and setters

void return_real(mxArray *plhs[], const double *values, int64_t rows, int64_t columns) {
    mxArray *result = mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(columns), mxREAL);
    if (rows * columns > 0)
        std::memcpy(mxGetPr(result), values, sizeof(double) * static_cast<std::size_t>(rows * columns));
    plhs[0] = result;
}

void return_complex(mxArray *plhs[], const kivf_complex *values, int64_t count) {
    mxArray *result = mxCreateDoubleMatrix(static_cast<mwSize>(count), 1, mxCOMPLEX);
    double *re = mxGetPr(result), *im = mxGetPi(result);
    for (int64_t i = 0; i < count; ++i) re[i] = values[i][0], im[i] = values[i][1];
    plhs[0] = result;
}

void get_x(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    const kivn_plan &plan = lookup(prhs[1])->plan;
    // Node-major storage is the column-major d x M matrix.
    return_real(plhs, plan.x, plan.d, plan.M_total);
}

void get_f(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    const kivn_plan &plan = lookup(prhs[1])->plan;
    return_complex(plhs, plan.f, plan.M_total);
}

void get_f_hat(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    const kivn_plan &plan = lookup(prhs[1])->plan;
    return_complex(plhs, plan.f_hat, plan.N_total);
}

// The texts of one node array: x (space nodes) or v (frequency nodes).
struct node_texts {
    const char *shape;
    const char *size;
    const char *range;
};
constexpr node_texts space_texts = {"Input argument x must be a d x M double array",
                                    "Input argument x must have correct size (d x M).",
                                    "Node coordinates must be within interval [-0.5,0.5)"};
constexpr node_texts frequency_texts = {"Input argument v must be a d x N double array",
                                        "Input argument v must have correct size (d x N).",
                                        "Frequency nodes must be within interval [-0.5,0.5)"};

// Copies a d x count node matrix into `nodes` once every value has passed:
// a refused array leaves the nodes as they were.  A complex array gives its
// real parts.
void set_nodes(const mxArray *prhs[], const node_texts &texts, bool frequencies) {
    gateway_plan *record = lookup(prhs[1]);
    kivn_plan &plan = record->plan;
    const mxArray *matrix = prhs[2];
    if (!is_full_double(matrix) || mxGetNumberOfDimensions(matrix) > 2) raise(texts.shape);
    const int64_t count = frequencies ? plan.N_total : plan.M_total;
    if (mxGetM(matrix) != static_cast<std::size_t>(plan.d) || mxGetN(matrix) != static_cast<std::size_t>(count))
        raise(texts.size);
    const double *values = mxGetPr(matrix);
    const int64_t total = plan.d * count;
    // NaN fails the test.
    for (int64_t i = 0; i < total; ++i)
        if (!(values[i] >= -0.5 && values[i] < 0.5)) raise(texts.range);
    if (total > 0)
        std::memcpy(frequencies ? plan.v : plan.x, values, sizeof(double) * static_cast<std::size_t>(total));
    record->nodes_precomputed = false;
}

void set_x(int, mxArray *[], int, const mxArray *prhs[]) { set_nodes(prhs, space_texts, false); }
void set_v(int, mxArray *[], int, const mxArray *prhs[]) { set_nodes(prhs, frequency_texts, true); }

// Copies `count` values, with imaginary parts 0 when the array is real.
void copy_complex(kivf_complex *to, const mxArray *array, int64_t count) {
    const double *re = mxGetPr(array), *im = mxIsComplex(array) ? mxGetPi(array) : nullptr;
    for (int64_t i = 0; i < count; ++i) to[i][0] = re[i], to[i][1] = im ? im[i] : 0.0;
}

void set_f(int, mxArray *[], int, const mxArray *prhs[]) {
    kivn_plan &plan = lookup(prhs[1])->plan;
    const mxArray *samples = prhs[2];
    if (!is_full_double(samples)) raise("Input argument f must be a double array");
    if (mxGetM(samples) * mxGetN(samples) != static_cast<std::size_t>(plan.M_total))
        raise("Input argument f must have correct size.");
    copy_complex(plan.f, samples, plan.M_total);
}

void set_f_hat(int, mxArray *[], int, const mxArray *prhs[]) {
    kivn_plan &plan = lookup(prhs[1])->plan;
    const mxArray *coefficients = prhs[2];
    if (!is_full_double(coefficients)) raise("Input argument f must be a double array");
    if (mxGetM(coefficients) != static_cast<std::size_t>(plan.N_total) || mxGetN(coefficients) != 1)
        raise("Input argument f must have correct size.");
    copy_complex(plan.f_hat, coefficients, plan.N_total);
}

// The plan's 64-bit sizes are shown by their low 32 bits.
int low_bits(int64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

void display(int, mxArray *[], int, const mxArray *prhs[]) {
    const int handle = frame::read_handle(prhs[1], plan_message);
    mexPrintf("Plan %d\n", handle);
    const kivn_plan &plan = frame::find(handle)->plan;
    mexPrintf("  pointer: %p\n", static_cast<const void *>(&plan));
    mexPrintf("        d: %d\n", plan.d);
    mexPrintf("  N_total: %d\n", low_bits(plan.N_total));
    mexPrintf("  M_total: %d\n", low_bits(plan.M_total));
    mexPrintf("        x: %p\n", static_cast<const void *>(plan.x));
    mexPrintf("        v: %p\n", static_cast<const void *>(plan.v));
    mexPrintf("        f: %p\n", static_cast<const void *>(plan.f));
    mexPrintf("    f_hat: %p\n", static_cast<const void *>(plan.f_hat));
    mexPrintf("    flags: %d\n", static_cast<int>(plan.flags));
}

} // namespace

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
    static const command commands[] = {
        {"init", unchecked, nullptr, init},
        {"init_1d", 4, "Wrong number of arguments for init_1d.", init_1d},
        {"init_2d", 5, "Wrong number of arguments for init_2d.", init_2d},
        {"init_3d", 6, "Wrong number of arguments for init_3d.", init_3d},
        {"init_guru", unchecked, nullptr, init_guru},
        {"precompute_psi", 2, "Wrong number of arguments for precompute_psi.", precompute_psi},
        {"trafo", 2, "Wrong number of arguments for trafo.", trafo},
        {"adjoint", unchecked, nullptr, not_implemented},
        {"finalize", 2, "Wrong number of arguments for finalize.", finalize},
        {"trafo_direct", 2, "Wrong number of arguments for trafo direct.", trafo_direct},
        {"adjoint_direct", unchecked, nullptr, not_implemented},
        {"get_x", 2, "Wrong number of arguments for get_x.", get_x},
        {"get_f", 2, "Wrong number of arguments for get_f.", get_f},
        {"get_f_hat", 2, "Wrong number of arguments for get_f_hat.", get_f_hat},
        {"set_x", 3, "Wrong number of arguments for set_x.", set_x},
        {"set_v", 3, "Wrong number of arguments for set_v.", set_v},
        {"set_f", 3, "Wrong number of arguments for set_f.", set_f},
        {"set_f_hat", 3, "Wrong number of arguments for set_f_hat.", set_f_hat},
        {"display", 2, "Wrong number of arguments for display.", display},
        {"get_num_threads", unchecked, nullptr, frame::get_num_threads},
        {"set_num_threads", unchecked, nullptr, frame::set_num_threads},
        {"has_threads_enabled", unchecked, nullptr, frame::has_threads_enabled},
    };
    frame::dispatch(commands, nlhs, plhs, nrhs, prhs);
}
