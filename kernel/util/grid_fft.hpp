// The FFT of an oversampled grid, complex (DFT) or real (DCT-I, DST-I), in
// any dimension, run by the library's own threads.
//
// FFTW's threaded plans of a multi-dimensional grid made under FFTW_ESTIMATE
// can start their threads inside every one of the grid's short line
// transforms: a 126^3 DCT-I then forks and joins the team some twenty times
// per 250-point real FFT and runs fifty times slower on 8 threads than on
// one.  So the grid is transformed here one dimension at a time, every line
// by a one-thread FFTW plan, the lines split over the team by the static
// split:
//
// - the last dimension's complex lines are contiguous and are transformed
//   where they lie;
// - every other line is taken in a block of block_ lines, copied into a
//   small per-thread buffer where the block's lines are interleaved,
//   transformed there and copied back: line transforms straight on long
//   strides leave the cache behind.  For the lines of dimensions before the
//   last the block's lines are neighbours along the last dimension, whose
//   values lie side by side;
// - a real line (DCT-I or DST-I) is the DFT of its even or odd extension,
//   whose DFT is real (or imaginary): two lines' extensions are one complex
//   sequence, and one complex DFT of the period transforms both, about
//   twice as fast as FFTW's own real transforms of the same lines;
// - dimension 0 moves the values between the input and the output array, so
//   that an out-of-place transform needs no copy of its own.
//
// A grid whose data are confined to a few runs of indices per dimension (the
// N coefficients of a trafo's deconvolved grid, the only positions that an
// adjoint reads back) needs only some lines per dimension.  With the data in
// the input, the dimensions run from the last to the first and dimension t
// transforms only the lines whose indices in dimensions 0 .. t-1 lie in the
// runs: the other lines are still zero.  With the data read from the output,
// the dimensions run from the first to the last with the same lines: the
// others would never be read.
//
// A one-dimensional grid has a single line.  FFTW's threaded plan of a long
// line shares its work badly (2^21 points: 1.5 to 2 times faster on 8
// threads than on 1), and its threads compete for the cores with the
// library's own team, whose threads still spin from the window step.  So a
// line of length L = R C with factors near sqrt(L) is transformed as an R x C
// matrix in two passes over the team (the four-step FFT, decimated in time):
// with j = j1 + R j2 and k = C k1 + k2,
//   X_k = sum_j1 w_R^{j1 k1} [ w_L^{j1 k2} sum_j2 w_C^{j2 k2} x_{j1 + R j2} ],
// the inner DFTs of length C taken for R/16 blocks of 16 neighbouring j1
// (their values lie side by side) and stored, times the twiddle, as rows of
// the matrix in the output; the outer DFTs of length R are the matrix's
// columns, in blocks of neighbours as the first dimension of a grid, and
// leave X in order.  A real line (DCT-I, DST-I) is computed through the
// complex DFT of half its period (the even or odd extension's real samples
// packed in pairs into complex values), whose first pass reads the
// extension straight from the grid, or where the half period is a multiple
// of 4 through two of a half and a quarter of it, for its even and its odd
// frequencies (see grid_fft.cpp); it goes through a scratch array of the
// half period, which the caller keeps where it transforms the same grid
// again: the kernel takes longer to grant and zero the fresh pages of a
// block of 32 MB (6 to 9 ms here) than the whole transform of its 2^21
// values on 8 threads.  A complex line in place, and a length without factors near
// its square root, take FFTW's threaded plan.
//
// Every line, and every block of a one-dimensional grid's passes, is
// transformed by the same plan whatever thread takes it, so results do not
// depend on the team (FFTW's threaded plan of a line that cannot be split
// gives the same result for the same team).
// The plans are made per call, which costs a fraction of a millisecond under
// FFTW_ESTIMATE; grids too small to gain from threads, and plans of another
// planner (whose planning would take seconds and overwrite the arrays), take
// the plan's own FFTW plan.
#pragma once

#include <cstdint>

#include <fftw3.h>

#include "util/common.hpp"

namespace kivf::detail {

// The transform of every line: a complex DFT of either sign, or FFTW's
// REDFT00 (DCT-I) or RODFT00 (DST-I) of real values, unnormalised as FFTW's.
enum class line_kind { dft_forward, dft_backward, dct1, dst1 };

// The indices of one dimension of extent n that hold data: [0, low_end) and
// [high_begin, n).  {n, n} is the whole dimension.
struct data_runs {
    int64_t low_end;
    int64_t high_begin;
};

// Which side of the transform the runs confine: the input (zero elsewhere) or
// the output (read only there).
enum class confined_side { input, output };

class grid_fft {
public:
    // The transform of the row-major grid of extents n[0], .., n[d-1] (last
    // fastest) from `in` to `out` (the same array for an in-place transform;
    // `in` is overwritten either way), planned under `flags`.  `runs`: d
    // entries, or null for the whole grid.  `line_scratch`: null, or
    // line_scratch_doubles(..) doubles apart from `in` and `out`.  Nothing
    // is planned unless ready().
    grid_fft(int64_t d, const int64_t *n, line_kind kind, unsigned flags, double *in, double *out,
             const data_runs *runs = nullptr, confined_side side = confined_side::output,
             double *line_scratch = nullptr);
    grid_fft(const grid_fft &) = delete;
    grid_fft &operator=(const grid_fft &) = delete;
    ~grid_fft();

    // False where the plan's own FFTW plan is to be used (see above), or
    // where FFTW gave no plan.
    bool ready() const { return ready_; }

    void execute() const;

private:
    struct level {
        int64_t count;      // indices visited
        int64_t low_end;    // index i < low_end is i, else high_begin + i - low_end
        int64_t high_begin;
        int64_t stride;     // in values of the grid
    };
    // The most distinct alignments of a contiguous line start (FFTW's
    // alignment_of is a multiple of 8 bytes below 64).
    static constexpr int alignments = 8;
    // Lines a block: rows of 256 bytes for complex lines (four cache lines,
    // so that a block's copy streams whole lines and its DFTs stay in the
    // first-level cache), of 128 for real ones, whose rows are twice as many.
    static constexpr int block_ = 16;

    // A DFT of length rows * columns by the four-step passes (see above).
    struct four_step {
        int64_t rows = 0;
        int64_t columns = 0;
        buffer<double> twiddle; // w^e as fine[e mod 2^shift] coarse[e >> shift]
        int shift = 0;
        fftw_plan whole[2] = {}; // block plans of the inner and outer pass
        fftw_plan partial[2] = {};
    };

    bool plan_lines();
    bool plan_line();
    bool plan_four_step(int64_t length, four_step &step) const;
    int64_t transform_length(int64_t t) const;
    fftw_plan plan_block(int64_t length, int per_row, int howmany) const;
    int64_t line_levels(int64_t t, level *levels) const;
    void transform_contiguous(double *data) const;
    void transform_blocks(int64_t t, const double *source, double *target) const;
    void fill_block(const double *source, const int64_t *start, int lanes, bool neighbours, int64_t t,
                    double *rows) const;
    void empty_block(const double *rows, const int64_t *start, int lanes, bool neighbours, int64_t t,
                     double *target) const;
    void transform_line() const;
    template <class Gather>
    void split_inner_pass(const four_step &step, double *matrix, const Gather &gather) const;
    void split_outer_pass(const four_step &step, double *matrix) const;
    void gather_extension(int64_t first, int64_t count, double *target) const;
    void gather_folded(int64_t first, int64_t count, double *target) const;
    void prepare_odd(int64_t first, int64_t count, double *Z) const;
    void unpack_half_period() const;

    int64_t d_;
    const int64_t *n_;
    line_kind kind_;
    unsigned flags_;
    double *in_;
    double *out_;
    confined_side side_;
    int width_; // doubles per grid value: 2 complex, 1 real
    int threads_ = 1;
    buffer<data_runs> runs_;
    buffer<int64_t> stride_;
    buffer<fftw_plan> whole_block_;   // per dimension, a block of block_ lines
    buffer<fftw_plan> partial_block_; // the pass's last block, when its lines are no multiple of block_
    fftw_plan contiguous_[alignments] = {};
    int contiguous_alignment_[alignments] = {};
    buffer<double> scratch_;
    int64_t scratch_per_thread_ = 0;
    // A one-dimensional grid: the half period of a real line (L complex
    // values) and, where L splits, its four-step plan; a real line whose L
    // is a multiple of 4 (halves_) takes one for its even frequencies (L/2)
    // and one for its odd ones (L/4), with the odd ones' twiddles
    // e^{i pi k/L} and e^{4 pi i k/L} laid out as a four-step's.  Else FFTW's
    // threaded plan of the line.
    double *period_;
    buffer<double> own_period_;
    int64_t half_ = 0;
    bool halves_ = false;
    four_step steps_[2];
    buffer<double> odd_twiddle_[2];
    fftw_plan whole_line_ = nullptr;
    bool ready_ = false;
};

// Whether grid_fft transforms a grid of these extents, kind and planner
// itself (ready() but for FFTW refusing a line plan), `in_place` telling
// whether its input and output are one array.  The owner's own FFTW plan of
// such a grid is then a stand-by that no transform executes, and is planned
// for one thread: FFTW's threaded planner of a long line costs several times
// its one-thread planner (a line of 2361960 points: 44 ms on 8 threads
// against 9 ms on one), all of it on the calling thread while the team
// waits.
bool transformed_by_grid_fft(int64_t d, const int64_t *n, line_kind kind, unsigned flags, bool in_place);

// The scratch that grid_fft takes for a real grid of one dimension under
// `flags` (two doubles for every value of the half period), 0 for the rest.
int64_t line_scratch_doubles(int64_t d, const int64_t *n, line_kind kind, unsigned flags);

// The transform by grid_fft where it is ready, else by `own_plan` (the
// plan's FFTW plan of the same transform from `in` to `plan_output`; null:
// `out`), whose result is then copied to `out` where that is another array.
void transform_grid(int64_t d, const int64_t *n, line_kind kind, unsigned flags, double *in, double *out,
                    const data_runs *runs, confined_side side, fftw_plan own_plan, double *line_scratch = nullptr,
                    double *plan_output = nullptr);

} // namespace kivf::detail
