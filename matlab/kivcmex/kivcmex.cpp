// kivcmex: the cosine transform at nonequispaced nodes as an Octave/MATLAB
// plug-in.
//
//   p = kivcmex('init_2d', N1, N2, M);   % or init_1d, init_3d, init_guru
//   kivcmex('set_x', p, x);              % d-by-M nodes in [0,0.5]
//   kivcmex('set_f_hat', p, f_hat);      % N1*N2 coefficients, last index fastest
//   kivcmex('trafo', p);  f = kivcmex('get_f', p);
//   kivcmex('finalize', p);
#include <algorithm>
#include <cstdint>

#include "cosine_sine_gateway.hpp"

namespace {

struct kivc_traits {
    using plan_type = kivc_plan;
    static constexpr std::size_t command_buffer_length = 20;
    static constexpr const char *table_full_message = "kivc: Too many plans already allocated.";
    static constexpr const char *unknown_command_message = "kivc: Unknown command.\n";
    static constexpr const char *plan_message = "kivc: Input argument plan must be a scalar.";
    static constexpr const char *dimension_message = "kivc: Input argument d must be positive and smaller than 5.";
    static constexpr const char *grid_size_message = "Input argument n must be at least N+2.";

    // Frequencies 0 .. N-1 on grid positions 0 .. N-1, and the DCT-I needs
    // two points; the window needs an oversampling factor (n-1)/N above 1.
    static int64_t smallest_grid(int64_t N) { return N + 2; }
    // The period of the even extension of a grid of n points.
    static int64_t period(int64_t n) { return 2 * (n - 1); }
    // The default grid 2^(k+1) + 1 of N <= 2^k fits 32 bits up to k = 29.
    static constexpr int largest_default_bandwidth = 1 << 29;

    static constexpr auto init_1d = kivc_init_1d;
    static constexpr auto init_2d = kivc_init_2d;
    static constexpr auto init_3d = kivc_init_3d;
    static constexpr auto init_guru = kivc_init_guru;
    static constexpr auto precompute_one_psi = kivc_precompute_one_psi;
    static constexpr auto trafo = kivc_trafo;
    static constexpr auto adjoint = kivc_adjoint;
    static constexpr auto trafo_direct = kivc_trafo_direct;
    static constexpr auto adjoint_direct = kivc_adjoint_direct;
    static void release(kivc_plan *plan) { kivc_finalize(plan); }
};

} // namespace

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
    kivf::mex::cosine_sine_gateway<kivc_traits>::run(nlhs, plhs, nrhs, prhs);
}
