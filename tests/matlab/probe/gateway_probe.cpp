// A test plug-in: exposes the shared gateway routines one by one, and runs the
// plug-in frame over a small plan record, so that the tests can reach what no
// production command exercises alone (the _odd size readers, a build that fails
// half-way, the live-block count).
#include <cstdint>
#include <cstring>

#include <mex.h>

#include "gateway.hpp"
#include "plan_table.hpp"

namespace {

using kivf::mex::command;
using kivf::mex::raise;
using kivf::mex::return_double;
using kivf::mex::unchecked;

// A plan owning three blocks, like a record with parameter, node and table arrays.
struct probe_plan {
    double *blocks[3];
};

struct probe_traits {
    using plan_type = probe_plan;
    static constexpr std::size_t command_buffer_length = 20;
    static constexpr const char *table_full_message = "probe: Too many plans already allocated.";
    static constexpr const char *unknown_command_message = "probe: Unknown command.\n";
    static void release(probe_plan *plan) {
        for (double *block : plan->blocks) kivf_free(block);
    }
};

using frame = kivf::mex::plan_table<probe_traits>;

// More bytes than any machine can give (2^52).
constexpr size_t impossible_request = size_t{1} << 52;

void return_row(mxArray *plhs[], const int *values, int count) {
    plhs[0] = mxCreateDoubleMatrix(1, count, mxREAL);
    for (int i = 0; i < count; ++i) mxGetPr(plhs[0])[i] = values[i];
}

void get_int(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    return_double(plhs, kivf_mex_get_int(prhs[1], "value must be a scalar."));
}

void get_double(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    return_double(plhs, kivf_mex_get_double(prhs[1], "value must be a scalar."));
}

// The size readers read prhs from position 1, as in an init command.
template <void (*reader)(const mxArray **, int *, int *)>
void sizes_1(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    int v[2];
    reader(prhs, &v[0], &v[1]);
    return_row(plhs, v, 2);
}

template <void (*reader)(const mxArray **, int *, int *, int *)>
void sizes_2(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    int v[3];
    reader(prhs, &v[0], &v[1], &v[2]);
    return_row(plhs, v, 3);
}

template <void (*reader)(const mxArray **, int *, int *, int *, int *)>
void sizes_3(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    int v[4];
    reader(prhs, &v[0], &v[1], &v[2], &v[3]);
    return_row(plhs, v, 4);
}

// check_nargs(expected, ...): the count includes the command and `expected`.
void check_nargs(int, mxArray *[], int nrhs, const mxArray *prhs[]) {
    kivf_mex_check_nargs(nrhs, kivf_mex_get_int(prhs[1], "expected must be a scalar."), "Wrong count.");
}

// Allocates the requested bytes through the library, touches every byte
// and releases them.
void allocate(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    const double bytes = kivf_mex_get_double(prhs[1], "bytes must be a scalar.");
    const size_t n = bytes >= 4503599627370496.0 ? impossible_request : static_cast<size_t>(bytes);
    auto *block = static_cast<unsigned char *>(kivf_malloc(n));
    std::memset(block, 0xA5, n > 0 ? n : 1);
    kivf_free(block);
    return_double(plhs, 1.0);
}

void free_null(int, mxArray *[], int, const mxArray *[]) { kivf_mex_free(nullptr); }

void live_blocks(int, mxArray *plhs[], int, const mxArray *[]) {
    return_double(plhs, static_cast<double>(kivf::mex::live_blocks()));
}

// init(fail): a plan of three blocks; with fail non-zero the third request
// cannot be served, after two blocks are already in the record.
void init(int, mxArray *plhs[], int, const mxArray *prhs[]) {
    const int fail = kivf_mex_get_int(prhs[1], "fail must be a scalar.");
    const int handle = frame::create(
        [fail](probe_plan *plan) {
            plan->blocks[0] = static_cast<double *>(kivf_malloc(sizeof(double)));
            plan->blocks[1] = static_cast<double *>(kivf_malloc(64 * sizeof(double)));
            plan->blocks[2] = static_cast<double *>(kivf_malloc(fail ? impossible_request : 8));
        },
        kivf::mex::nothing_to_discard);
    return_double(plhs, handle);
}

void finalize(int, mxArray *[], int, const mxArray *prhs[]) {
    const int handle = frame::read_handle(prhs[1], "probe: Input argument plan must be a scalar.");
    frame::find(handle);
    frame::release(handle);
}

const command commands[] = {
    {"get_int", 2, "Wrong number of arguments for get_int.", get_int},
    {"get_double", 2, "Wrong number of arguments for get_double.", get_double},
    {"get_nm", unchecked, nullptr, sizes_1<kivf_mex_get_nm>},
    {"get_nm_odd", unchecked, nullptr, sizes_1<kivf_mex_get_nm_odd>},
    {"get_n1n2m", unchecked, nullptr, sizes_2<kivf_mex_get_n1n2m>},
    {"get_n1n2m_odd", unchecked, nullptr, sizes_2<kivf_mex_get_n1n2m_odd>},
    {"get_n1n2n3m", unchecked, nullptr, sizes_3<kivf_mex_get_n1n2n3m>},
    {"get_n1n2n3m_odd", unchecked, nullptr, sizes_3<kivf_mex_get_n1n2n3m_odd>},
    {"check_nargs", unchecked, nullptr, check_nargs},
    {"allocate", 2, "Wrong number of arguments for allocate.", allocate},
    {"free_null", 1, "Wrong number of arguments for free_null.", free_null},
    {"live_blocks", 1, "Wrong number of arguments for live_blocks.", live_blocks},
    {"init", 2, "Wrong number of arguments for init.", init},
    {"finalize", 2, "Wrong number of arguments for finalize.", finalize},
    {"get_num_threads", unchecked, nullptr, frame::get_num_threads},
    {"set_num_threads", unchecked, nullptr, frame::set_num_threads},
    {"has_threads_enabled", unchecked, nullptr, frame::has_threads_enabled},
};

} // namespace

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
    frame::dispatch(commands, nlhs, plhs, nrhs, prhs);
}
