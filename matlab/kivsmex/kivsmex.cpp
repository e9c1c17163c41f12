// kivsmex: the sine transform at nonequispaced nodes as an Octave/MATLAB
// plug-in.
//
//   p = kivsmex('init_2d', N1, N2, M);   % or init_1d, init_3d, init_guru
//   kivsmex('set_x', p, x);              % d-by-M nodes in [0,0.5]
//   kivsmex('set_f_hat', p, f_hat);      % (N1-1)*(N2-1) coefficients, last index fastest
//   kivsmex('trafo', p);  f = kivsmex('get_f', p);
//   kivsmex('finalize', p);
#include <algorithm>
#include <cstdint>

#include "cosine_sine_gateway.hpp"

namespace {

struct kivs_traits {
    using plan_type = kivs_plan;
    static constexpr std::size_t command_buffer_length = 20;
    // The prefix of this one message has always read "kisv"; scripts may match it.
    static constexpr const char *table_full_message = "kisv: Too many plans already allocated.";
    static constexpr const char *unknown_command_message = "kivs: Unknown command.\n";
    static constexpr const char *plan_message = "kivs: Input argument plan must be a scalar.";
    static constexpr const char *dimension_message = "kivs: Input argument d must be positive and smaller than 5.";
    static constexpr const char *grid_size_message = "Input argument n must be at least max(N,1).";

    // Frequencies 1 .. N-1 on grid positions 0 .. N-2, and FFTW's DST-I needs
    // a point; the window needs an oversampling factor (n+1)/N above 1.
    static int64_t smallest_grid(int64_t N) { return std::max<int64_t>(N, 1); }
    // The period of the odd extension of a grid of n points.
    static int64_t period(int64_t n) { return 2 * (n + 1); }
    // The default grid 2^(k+1) - 1 of N <= 2^k fits 32 bits up to k = 30.
    static constexpr int largest_default_bandwidth = 1 << 30;

    static constexpr auto init_1d = kivs_init_1d;
    static constexpr auto init_2d = kivs_init_2d;
    static constexpr auto init_3d = kivs_init_3d;
    static constexpr auto init_guru = kivs_init_guru;
    static constexpr auto precompute_one_psi = kivs_precompute_one_psi;
    static constexpr auto trafo = kivs_trafo;
    static constexpr auto adjoint = kivs_adjoint;
    static constexpr auto trafo_direct = kivs_trafo_direct;
    static constexpr auto adjoint_direct = kivs_adjoint_direct;
    static void release(kivs_plan *plan) { kivs_finalize(plan); }
};

} // namespace

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
    kivf::mex::cosine_sine_gateway<kivs_traits>::run(nlhs, plhs, nrhs, prhs);
}
