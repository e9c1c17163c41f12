// kivkmex: the fast kernel summation as an Octave/MATLAB plug-in.
//
//   p = kivkmex('init', d, kernel, c, flags, n, p, eps_I, eps_B);
//   kivkmex('set_x', p, x, nn_oversampled, m);   % N-by-d sources
//   kivkmex('set_alpha', p, alpha);              % N-by-1 coefficients
//   kivkmex('set_y', p, y, nn_oversampled, m);   % M-by-d targets
//   kivkmex('trafo', p);  f = kivkmex('get_f', p);
//   kivkmex('finalize', p);
//
// Every command checks all of its arguments before it changes a plan, and a
// node set is built aside and moved into the plan only once it is complete, so
// a command that fails leaves the plan as it was.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <mex.h>

#include "gateway.hpp"
#include "kivk.h"
#include "plan_table.hpp"
#include "util/fft_planning.hpp"

namespace {

using kivf::mex::allocation_journal;
using kivf::mex::command;
using kivf::mex::is_full_double;
using kivf::mex::raise;
using kivf::mex::return_double;
using kivf::mex::unchecked;

void destroy_fft_plan(fftw_plan &plan) {
    kivf::detail::destroy_plan(plan);
    plan = nullptr;
}

struct kivk_traits {
    using plan_type = kivk_plan;
    static constexpr std::size_t command_buffer_length = 40;
    static constexpr const char *table_full_message = "kivk: Too many plans already allocated.";
    static constexpr const char *unknown_command_message = "kivk: Unknown command.\n";

    // Plans in the table are always whole: a node set is present exactly when
    // its coordinate array is.
    static void release(kivk_plan *plan) {
        kivf_free(plan->kernel_param);
        kivk_finalize(plan);
    }
};

using frame = kivf::mex::plan_table<kivk_traits>;

constexpr double pi = 3.14159265358979323846;

// Sizes the plan keeps in 32-bit integers.
constexpr int64_t int32_limit = INT32_MAX;
// Element counts whose byte size (16 bytes a complex value) still fits a
// signed 64-bit integer; beyond it no request can even be stated.
constexpr int64_t complex_count_limit = INT64_MAX / 16;

// base^exponent, or limit + 1 once it exceeds limit (so it never overflows).
int64_t bounded_power(int64_t base, int exponent, int64_t limit) {
    int64_t result = 1;
    for (int t = 0; t < exponent; ++t) {
        if (result > limit / base) return limit + 1;
        result *= base;
    }
    return result;
}

// The regularisation's two-point Taylor polynomials form binomials of up to
// 2p-2 as quotients of factorials in double precision; 171! overflows, so
// with more terms every regularised value is NaN (and each costs O(p^2)
// kernel terms, so a huge p would keep the host busy for ever).  The near
// table, 4p^2+5 entries at most, then stays far below its 32-bit length.
constexpr int largest_taylor_terms = 86;

void require_sources(const kivk_plan *plan) {
    if (!plan->x) raise("Required to set source nodes first");
}

void require_targets(const kivk_plan *plan) {
    if (!plan->y) raise("Required to set target nodes first");
}

void require_both_node_sets(const kivk_plan *plan) {
    if (!plan->x && !plan->y) raise("Required to set source and target nodes first");
    require_sources(plan);
    require_targets(plan);
}

// ---------------------------------------------------------------------------
// init

void init(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    const int d = kivf_mex_get_int(prhs[1], "kivk init: Input argument d must be a scalar.");
    if (d < 1) raise("kivk init: Input argument d must be positive.");

    char name[40];
    if (!mxIsChar(prhs[2]) || mxGetString(prhs[2], name, sizeof name) != 0) raise("Could not get kernel string.");
    // A name with a NUL inside is no kernel name, even when the text before
    // the NUL is one.
    const kivk_kernel kernel = kivf::mex::copied_whole(prhs[2], name) ? kivk_kernel_by_name(name) : nullptr;
    if (!kernel) raise("kivk: Unknown kernel function.");

    // NaN or infinite parameters make every sum NaN.
    const double c = kivf_mex_get_double(prhs[3], "kivk init: Input argument c must be a scalar.");
    if (!std::isfinite(c)) raise("kivk init: Input argument c must be finite.");
    const int flags = kivf_mex_get_int(prhs[4], "kivk init: Input argument flags must be a scalar.");
    if (flags < 0) raise("kivk init: Input argument flags must be non-negative.");
    // The box grid is built for d <= 3 only; beyond, every near field is NaN.
    if ((flags & NEAR_FIELD_GRID) && d > 3)
        raise("kivk init: Input argument flags selects the box grid, which serves d <= 3 only.");
    const int n = kivf_mex_get_int(prhs[5], "kivk init: Input argument n must be a scalar.");
    if (n < 1 || n % 2 != 0) raise("kivk init: Input argument n must be an even, positive integer.");
    if (bounded_power(n, d, complex_count_limit) > complex_count_limit)
        raise("kivk init: Input argument n is too large.");
    const int p = kivf_mex_get_int(prhs[6], "kivk init: Input argument p must be a scalar.");
    if (p < 1) raise("kivk init: Input argument p must be positive.");
    const double eps_I = kivf_mex_get_double(prhs[7], "kivk init: Input argument eps_I must be a scalar.");
    if (!std::isfinite(eps_I)) raise("kivk init: Input argument eps_I must be finite.");
    const double eps_B = kivf_mex_get_double(prhs[8], "kivk init: Input argument eps_B must be a scalar.");
    if (!std::isfinite(eps_B)) raise("kivk init: Input argument eps_B must be finite.");

    const auto plan_flags = static_cast<unsigned>(flags);
    // Without an inner or boundary zone the kernel is not regularised and p
    // is not used.
    if ((eps_I > 0 || eps_B > 0) && p > largest_taylor_terms) raise("kivk init: Input argument p is too large.");
    const int handle = frame::create(
        [&](kivk_plan *plan) {
            auto *param = static_cast<double *>(kivf_malloc(sizeof(double)));
            param[0] = c;
            kivk_init_guru_kernel(plan, d, kernel, param, plan_flags | KEEP_SOURCE_ORDER, n, p, eps_I, eps_B);
        },
        [](kivk_plan *plan) { destroy_fft_plan(plan->kernel_fft_plan); });
    return_double(plhs, handle);
}

// ---------------------------------------------------------------------------
// set_x and set_y

// What set_x and set_y read from their arguments, checked in full.
struct node_arguments {
    const double *values; // count-by-d, column by column
    int count;
    int nn_oversampled;
    int m;
    bool outside_ball;
};

struct node_messages {
    const char *matrix;
    const char *too_large;
    const char *nn_scalar;
    const char *nn_positive;
    const char *nn_above_n;
    const char *nn_too_large;
    const char *m_scalar;
    const char *m_positive;
    const char *m_too_large;
    const char *interval;
    const char *ball;
};

const node_messages source_messages = {
    "Input argument x must be a matrix with d columns",
    "kivk set_x: Input argument x is too large",
    "kivk set_x: Input argument nn_oversampled must be a scalar.",
    "kivk set_x: Input argument nn_oversampled must be positive.",
    "kivk set_x: Input argument nn_oversampled must be greater than n.",
    "kivk set_x: Input argument nn_oversampled is too large.",
    "kivk set_x: Input argument m must be a scalar.",
    "kivk set_x: Input argument m must be positive.",
    "kivk set_x: Input argument m is too large for n and nn_oversampled.",
    "x must be in interval [-0.5,0.5)",
    "x must be in ball with radius 1/4-eps_B/2.\nThis may cause wrong results or crashes!!",
};

const node_messages target_messages = {
    "kivk set_y: Input argument y must be an M x d double array",
    "kivk set_y: Input argument y is too large",
    "kivk set_y: Input argument nn_oversampled must be a scalar.",
    "kivk set_y: Input argument nn_oversampled must be positive.",
    "kivk set_y: Input argument nn_oversampled must be greater than n.",
    "kivk set_y: Input argument nn_oversampled is too large.",
    "kivk set_y: Input argument m must be a scalar.",
    "kivk set_y: Input argument m must be positive.",
    "kivk set_y: Input argument m is too large for n and nn_oversampled.",
    "y must be in interval [-0.5,0.5)",
    "y must be in ball with radius 1/4-eps_B/2.\nThis may cause wrong results or crashes!!",
};

node_arguments read_nodes(const kivk_plan *plan, const mxArray *prhs[], const node_messages &text) {
    const int d = plan->d;
    const mxArray *nodes = prhs[2];
    if (!is_full_double(nodes) || mxGetNumberOfDimensions(nodes) > 2 || mxGetN(nodes) != static_cast<size_t>(d))
        raise(text.matrix);
    if (mxGetM(nodes) > static_cast<size_t>(int32_limit)) raise(text.too_large);

    node_arguments a;
    a.values = mxGetPr(nodes);
    a.count = static_cast<int>(mxGetM(nodes));
    a.nn_oversampled = kivf_mex_get_int(prhs[3], text.nn_scalar);
    if (a.nn_oversampled < 1) raise(text.nn_positive);
    // An FFT grid no longer than the kernel's would be overrun by the window step.
    if (a.nn_oversampled <= plan->n) raise(text.nn_above_n);
    if (bounded_power(a.nn_oversampled, d, complex_count_limit) > complex_count_limit) raise(text.nn_too_large);
    a.m = kivf_mex_get_int(prhs[4], text.m_scalar);
    if (a.m < 1) raise(text.m_positive);
    // Where the transforms take their fast path (they compute the exact sums
    // when the window is wider than the bandwidth or the grid allows), the
    // window must leave the result above the FFT's rounding errors and, over
    // all d dimensions, within the double range.
    const bool fast_path = plan->n > a.m && a.nn_oversampled > 2 * static_cast<int64_t>(a.m) + 2;
    const double sigma = static_cast<double>(a.nn_oversampled) / plan->n;
    kivf::mex::window_effect window;
    for (int t = 0; t < d; ++t) window.add(sigma, pi / sigma, a.m);
    if (fast_path && !window.usable(a.count)) raise(text.m_too_large);

    // Every value is checked before the plan changes; NaN fails the test.
    const int64_t total = static_cast<int64_t>(a.count) * d;
    for (int64_t i = 0; i < total; ++i)
        if (!(a.values[i] >= -0.5 && a.values[i] < 0.5)) raise(text.interval);

    const double radius = 0.25 - plan->eps_B / 2;
    a.outside_ball = false;
    for (int j = 0; j < a.count && !a.outside_ball; ++j) {
        double norm2 = 0;
        for (int t = 0; t < d; ++t) {
            const double v = a.values[j + static_cast<int64_t>(t) * a.count];
            norm2 += v * v;
        }
        if (norm2 > radius * radius) a.outside_ball = true;
    }
    return a;
}

// Stored row j takes row order[j] of the caller's matrix (the kd-tree keeps
// the sources in its own order), or row j without an order.
void copy_nodes_in(double *stored, const int *order, const node_arguments &a, int d) {
    for (int j = 0; j < a.count; ++j) {
        const int r = order ? order[j] : j;
        for (int t = 0; t < d; ++t)
            stored[static_cast<int64_t>(j) * d + t] = a.values[r + static_cast<int64_t>(t) * a.count];
    }
}

void clear_source_stage(kivk_plan *plan) {
    plan->x = nullptr;
    plan->alpha = nullptr;
    std::memset(static_cast<void *>(&plan->source_plan), 0, sizeof plan->source_plan);
    plan->box_start = nullptr;
    plan->boxed_x = nullptr;
    plan->boxed_alpha = nullptr;
    plan->source_order = nullptr;
}

void clear_target_stage(kivk_plan *plan) {
    plan->y = nullptr;
    plan->f = nullptr;
    std::memset(static_cast<void *>(&plan->target_plan), 0, sizeof plan->target_plan);
}

void discard_transform(kivf_plan *plan) {
    destroy_fft_plan(plan->fft_plan_forward);
    destroy_fft_plan(plan->fft_plan_backward);
}

// A node stage is kept when the new nodes need the same sizes.
bool stage_fits(const kivf_plan &embedded, int count_now, const node_arguments &a) {
    return a.count == count_now && a.m == embedded.m && a.nn_oversampled == embedded.n[0];
}

void set_x(int, mxArray *[], int, const mxArray *prhs[]) {
    kivk_plan *plan = frame::lookup(prhs[1], "kivk set_x: Input argument plan must be a scalar.");
    const node_arguments a = read_nodes(plan, prhs, source_messages);
    const int d = plan->d;

    if (plan->x && stage_fits(plan->source_plan, plan->N_total, a)) {
        // Same sizes: the stage stays, in the order its last tree left it.
        copy_nodes_in(plan->x, plan->source_order, a, d);
        try {
            allocation_journal journal;
            kivk_precompute_source_nodes(plan);
            journal.commit();
        } catch (...) {
            // New nodes without their search structure must not reach a trafo.
            kivk_finalize_source_nodes(plan);
            clear_source_stage(plan);
            throw;
        }
    } else {
        kivk_plan trial = *plan;
        clear_source_stage(&trial);
        try {
            allocation_journal journal;
            kivk_init_guru_source_nodes(&trial, a.count, a.nn_oversampled, a.m);
            copy_nodes_in(trial.x, trial.source_order, a, d);
            kivk_precompute_source_nodes(&trial);
            journal.commit();
        } catch (...) {
            discard_transform(&trial.source_plan);
            throw;
        }
        if (plan->x) kivk_finalize_source_nodes(plan);
        *plan = trial;
    }
    // Last, so that a warning made an error finds a whole plan.
    if (a.outside_ball) mexWarnMsgIdAndTxt("kivk:nodesOutsideBall", "%s", source_messages.ball);
}

void set_y(int, mxArray *[], int, const mxArray *prhs[]) {
    kivk_plan *plan = frame::lookup(prhs[1], "kivk set_y: Input argument plan must be a scalar.");
    const node_arguments a = read_nodes(plan, prhs, target_messages);
    const int d = plan->d;

    if (plan->y && stage_fits(plan->target_plan, plan->M_total, a)) {
        copy_nodes_in(plan->y, nullptr, a, d);
        try {
            allocation_journal journal;
            kivk_precompute_target_nodes(plan);
            journal.commit();
        } catch (...) {
            kivk_finalize_target_nodes(plan);
            clear_target_stage(plan);
            throw;
        }
    } else {
        kivk_plan trial = *plan;
        clear_target_stage(&trial);
        try {
            allocation_journal journal;
            kivk_init_guru_target_nodes(&trial, a.count, a.nn_oversampled, a.m);
            copy_nodes_in(trial.y, nullptr, a, d);
            // No result until a trafo computes one.
            std::memset(static_cast<void *>(trial.f), 0, sizeof(kivf_complex) * static_cast<size_t>(a.count));
            kivk_precompute_target_nodes(&trial);
            journal.commit();
        } catch (...) {
            discard_transform(&trial.target_plan);
            throw;
        }
        if (plan->y) kivk_finalize_target_nodes(plan);
        *plan = trial;
    }
    if (a.outside_ball) mexWarnMsgIdAndTxt("kivk:nodesOutsideBall", "%s", target_messages.ball);
}

// ---------------------------------------------------------------------------
// set_alpha

void set_alpha(int, mxArray *[], int, const mxArray *prhs[]) {
    kivk_plan *plan = frame::lookup(prhs[1], "kivk set_x_alpha: Input argument plan must be a scalar.");
    if (!plan->x) raise("You have to set x before you set alpha.");
    const mxArray *alpha = prhs[2];
    if (!is_full_double(alpha) || mxGetNumberOfDimensions(alpha) > 2 ||
        mxGetM(alpha) != static_cast<size_t>(plan->N_total) || mxGetN(alpha) != 1)
        raise("Input argument alpha must be an N x 1 array");
    if (mxGetM(alpha) > static_cast<size_t>(int32_limit)) raise("kivk set_alpha: Input argument alpha is too large");

    const double *re = mxGetPr(alpha);
    const double *im = mxGetPi(alpha);
    for (int j = 0; j < plan->N_total; ++j) {
        const int r = plan->source_order ? plan->source_order[j] : j;
        plan->alpha[j][0] = re[r];
        plan->alpha[j][1] = im ? im[r] : 0.0;
    }
    if ((plan->flags & NEAR_FIELD_GRID) && plan->eps_I > 0) {
        // The box grid holds its own copies of the coefficients.
        try {
            allocation_journal journal;
            kivk_group_sources_by_box(plan);
            journal.commit();
        } catch (...) {
            kivk_finalize_source_nodes(plan);
            clear_source_stage(plan);
            throw;
        }
    }
}

// ---------------------------------------------------------------------------
// Sums and results

// Library operations that only compute: a failure leaves nothing behind.
template <class Operation>
void compute(Operation operation) {
    allocation_journal journal;
    operation();
    journal.commit();
}

void trafo_direct(int, mxArray *[], int, const mxArray *prhs[]) {
    kivk_plan *plan = frame::lookup(prhs[1], "kivk trafo_direct: Input argument plan must be a scalar.");
    require_both_node_sets(plan);
    compute([plan] { kivk_exact(plan); });
}

void trafo(int, mxArray *[], int, const mxArray *prhs[]) {
    kivk_plan *plan = frame::lookup(prhs[1], "kivk trafo: Input argument plan must be a scalar.");
    require_both_node_sets(plan);
    compute([plan] { kivk_trafo(plan); });
}

mxArray *complex_column(const kivf_complex *values, const int *order, int count) {
    mxArray *result = mxCreateDoubleMatrix(count, 1, mxCOMPLEX);
    double *re = mxGetPr(result);
    double *im = mxGetPi(result);
    for (int j = 0; j < count; ++j) {
        const int r = order ? order[j] : j;
        re[r] = values[j][0];
        im[r] = values[j][1];
    }
    return result;
}

mxArray *node_matrix(const double *stored, const int *order, int count, int d) {
    mxArray *result = mxCreateDoubleMatrix(count, d, mxREAL);
    double *out = mxGetPr(result);
    for (int j = 0; j < count; ++j) {
        const int r = order ? order[j] : j;
        for (int t = 0; t < d; ++t)
            out[r + static_cast<int64_t>(t) * count] = stored[static_cast<int64_t>(j) * d + t];
    }
    return result;
}

void get_f(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    kivk_plan *plan = frame::lookup(prhs[1], "kivk get_f: Input argument plan must be a scalar.");
    require_both_node_sets(plan);
    plhs[0] = complex_column(plan->f, nullptr, plan->M_total);
}

void finalize(int, mxArray *[], int, const mxArray *prhs[]) {
    const int handle = frame::read_handle(prhs[1], "kivk finalize: Input argument plan must be a scalar.");
    frame::find(handle);
    frame::release(handle);
}

constexpr const char *plan_message = "kivk: Input argument plan must be a scalar.";

void get_x(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    kivk_plan *plan = frame::lookup(prhs[1], plan_message);
    require_sources(plan);
    plhs[0] = node_matrix(plan->x, plan->source_order, plan->N_total, plan->d);
}

void get_alpha(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    kivk_plan *plan = frame::lookup(prhs[1], plan_message);
    require_sources(plan);
    plhs[0] = complex_column(plan->alpha, plan->source_order, plan->N_total);
}

void get_y(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    kivk_plan *plan = frame::lookup(prhs[1], plan_message);
    require_targets(plan);
    plhs[0] = node_matrix(plan->y, nullptr, plan->M_total, plan->d);
}

// The n^d coefficients in storage order, so the first index of the result
// runs over the plan's last dimension.
void get_b(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    kivk_plan *plan = frame::lookup(prhs[1], plan_message);
    const int d = plan->d;
    const std::vector<mwSize> dims(static_cast<size_t>(d), static_cast<mwSize>(plan->n));
    mxArray *result = mxCreateNumericArray(d, dims.data(), mxDOUBLE_CLASS, mxCOMPLEX);
    const int64_t total = bounded_power(plan->n, d, complex_count_limit);
    double *re = mxGetPr(result);
    double *im = mxGetPi(result);
    for (int64_t i = 0; i < total; ++i) {
        re[i] = plan->b[i][0];
        im[i] = plan->b[i][1];
    }
    plhs[0] = result;
}

void get_N_total(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    kivk_plan *plan = frame::lookup(prhs[1], plan_message);
    return_double(plhs, plan->N_total);
}

void display(int, mxArray *[], int, const mxArray *prhs[]) {
    const int handle = frame::read_handle(prhs[1], plan_message);
    kivk_plan *plan = frame::find(handle);
    mexPrintf("Plan %d\n", handle);
    mexPrintf("  pointer: %p\n", static_cast<void *>(plan));
    mexPrintf("        d: %d\n", plan->d);
    mexPrintf("  N_total: %d\n", plan->N_total);
    mexPrintf("  M_total: %d\n", plan->M_total);
    mexPrintf("        n: %d\n", plan->n);
    mexPrintf("        p: %d\n", plan->p);
    mexPrintf("    eps_I: %f\n", plan->eps_I);
    mexPrintf("    eps_B: %f\n", plan->eps_B);
    mexPrintf("        x: %p\n", static_cast<void *>(plan->x));
    mexPrintf("        y: %p\n", static_cast<void *>(plan->y));
    mexPrintf("    alpha: %p\n", static_cast<void *>(plan->alpha));
    mexPrintf("        f: %p\n", static_cast<void *>(plan->f));
    mexPrintf("   kernel: %p\n", reinterpret_cast<void *>(plan->kernel));
    mexPrintf("   _param: %p\n", static_cast<void *>(plan->kernel_param));
    mexPrintf("  *_param: %f\n", plan->kernel_param[0]);
    mexPrintf("    flags: %d\n", static_cast<int>(plan->flags));
}

const command commands[] = {
    {"get_num_threads", unchecked, nullptr, frame::get_num_threads},
    {"set_num_threads", unchecked, nullptr, frame::set_num_threads},
    {"has_threads_enabled", unchecked, nullptr, frame::has_threads_enabled},
    {"init", 9, "Wrong number of arguments for init.", init},
    {"set_x", 5, "Wrong number of arguments for set_x.", set_x},
    {"set_alpha", 3, "Wrong number of arguments for set_alpha.", set_alpha},
    {"set_y", 5, "Wrong number of arguments for set_y.", set_y},
    {"trafo_direct", 2, "Wrong number of arguments for trafo_direct.", trafo_direct},
    {"trafo", 2, "Wrong number of arguments for trafo.", trafo},
    {"get_f", 2, "Wrong number of arguments for get_f.", get_f},
    {"finalize", 2, "Wrong number of arguments for finalize.", finalize},
    {"get_x", 2, "Wrong number of arguments for get_x.", get_x},
    {"get_alpha", 2, "Wrong number of arguments for get_alpha.", get_alpha},
    {"get_y", 2, "Wrong number of arguments for get_y.", get_y},
    {"get_b", 2, "Wrong number of arguments for get_b.", get_b},
    {"get_N_total", 2, "Wrong number of arguments for get_N_total.", get_N_total},
    {"display", 2, "Wrong number of arguments for display.", display},
};

} // namespace

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
    frame::dispatch(commands, nlhs, plhs, nrhs, prhs);
}
