// The grid FFT by lines on the library's threads, against FFTW's own plan of
// the whole grid.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fftw3.h>
#include <gtest/gtest.h>
#include <omp.h>

#include "util/grid_fft.hpp"

namespace {

using kivf::detail::confined_side;
using kivf::detail::data_runs;
using kivf::detail::grid_fft;
using kivf::detail::line_kind;

struct grid_case {
    const char *name;
    std::vector<int64_t> n;
    line_kind kind;
    bool confined; // data only on runs of indices
    confined_side side;
    bool in_place;
    int offset; // doubles between an aligned block and the arrays
    bool whole_line = false; // a 1-d length without factors near its root: FFTW's threaded plan
};

// Every grid is just above the size from which the lines run on the team.
// Odd last extents of the real kinds start their lines at both alignments.
// A 1-d line of length L = R C goes through the two passes of an R x C
// matrix (R = 256 = C, R = 198 and C = 331 with partial blocks in both
// passes), a prime length through FFTW's threaded plan; the real lines
// through the complex DFT of half their period L, or where L is a multiple
// of 4 through one of L/2 for the even frequencies and one of L/4 for the
// odd ones (65540: both with partial blocks, 113 rows).
const grid_case cases[] = {
    {"dft forward 2-d, data in the input runs",
     {257, 256},
     line_kind::dft_forward,
     true,
     confined_side::input,
     false,
     0},
    {"dft backward 2-d, output read on the runs",
     {256, 257},
     line_kind::dft_backward,
     true,
     confined_side::output,
     false,
     0},
    {"dft forward 3-d, whole grid in place",
     {41, 40, 41},
     line_kind::dft_forward,
     false,
     confined_side::output,
     true,
     0},
    {"dft backward 3-d, unaligned, in place",
     {40, 41, 41},
     line_kind::dft_backward,
     true,
     confined_side::output,
     true,
     1},
    {"dft forward 4-d", {16, 16, 16, 17}, line_kind::dft_forward, true, confined_side::input, false, 0},
    {"dct 2-d, odd lines in place", {258, 255}, line_kind::dct1, true, confined_side::input, true, 0},
    {"dct 3-d, output read on the runs", {41, 41, 41}, line_kind::dct1, true, confined_side::output, false, 0},
    {"dct 3-d, unaligned whole grid", {41, 40, 41}, line_kind::dct1, false, confined_side::input, false, 1},
    {"dst 2-d, output read on the runs", {256, 257}, line_kind::dst1, true, confined_side::output, false, 0},
    {"dst 3-d, data in the input runs, in place", {40, 41, 41}, line_kind::dst1, true, confined_side::input, true, 0},
    {"dft forward 1-d, 2^17 = 256 x 512", {1 << 17}, line_kind::dft_forward, false, confined_side::output, false, 0},
    {"dft backward 1-d, 65538 = 198 x 331, unaligned",
     {65538},
     line_kind::dft_backward,
     false,
     confined_side::output,
     false,
     1},
    {"dct 1-d, halves of half period 2^16", {65537}, line_kind::dct1, false, confined_side::output, false, 0},
    {"dct 1-d, halves of half period 65540, in place", {65541}, line_kind::dct1, false, confined_side::output, true, 1},
    {"dct 1-d, half period 65538", {65539}, line_kind::dct1, false, confined_side::output, false, 0},
    {"dct 1-d, prime half period", {65540}, line_kind::dct1, false, confined_side::output, true, 1, true},
    {"dst 1-d, half period 65538", {65537}, line_kind::dst1, false, confined_side::output, true, 0},
    {"dst 1-d, halves of half period 2^17, in place", {131071}, line_kind::dst1, false, confined_side::output, true, 0},
    {"dst 1-d, halves of half period 65540", {65539}, line_kind::dst1, false, confined_side::output, false, 1},
    {"dst 1-d, prime half period", {65536}, line_kind::dst1, false, confined_side::output, false, 1, true},
};

bool is_complex(line_kind kind) { return kind == line_kind::dft_forward || kind == line_kind::dft_backward; }

// The runs of a confined dimension of extent n: a low and a high run, or for
// the real kinds (whose coefficients sit at the start) one low run.
data_runs runs_of(int64_t n, line_kind kind) { return {n / 3, is_complex(kind) ? n - n / 4 : n}; }

struct grid {
    const grid_case &c;
    int64_t d, values, width;
    std::vector<data_runs> runs;

    explicit grid(const grid_case &gc)
        : c(gc), d(static_cast<int64_t>(gc.n.size())), values(1), width(is_complex(gc.kind) ? 2 : 1) {
        for (int64_t extent : c.n) values *= extent;
        for (int64_t extent : c.n) runs.push_back(c.confined ? runs_of(extent, c.kind) : data_runs{extent, extent});
    }

    // Whether every index of grid point i lies in its dimension's runs.
    bool on_runs(int64_t i) const {
        for (int64_t t = d - 1; t >= 0; --t) {
            const int64_t index = i % c.n[t];
            i /= c.n[t];
            if (index >= runs[t].low_end && index < runs[t].high_begin) return false;
        }
        return true;
    }

    std::vector<double> input(unsigned seed) const {
        std::mt19937_64 random(seed);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        std::vector<double> x(values * width);
        for (int64_t i = 0; i < values; ++i)
            for (int64_t w = 0; w < width; ++w)
                x[i * width + w] = c.side == confined_side::input && !on_runs(i) ? 0.0 : value(random);
        return x;
    }

    // FFTW's plan of the whole grid, on one thread.
    std::vector<double> reference(const std::vector<double> &x) const {
        std::vector<int> extents(c.n.begin(), c.n.end());
        double *in = fftw_alloc_real(values * width), *out = fftw_alloc_real(values * width);
        fftw_plan plan;
        fftw_plan_with_nthreads(1);
        if (is_complex(c.kind)) {
            plan = fftw_plan_dft(static_cast<int>(d), extents.data(), reinterpret_cast<fftw_complex *>(in),
                                 reinterpret_cast<fftw_complex *>(out),
                                 c.kind == line_kind::dft_forward ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
        } else {
            const std::vector<fftw_r2r_kind> kinds(d, c.kind == line_kind::dct1 ? FFTW_REDFT00 : FFTW_RODFT00);
            plan = fftw_plan_r2r(static_cast<int>(d), extents.data(), in, out, kinds.data(), FFTW_ESTIMATE);
        }
        std::copy(x.begin(), x.end(), in);
        fftw_execute(plan);
        std::vector<double> y(out, out + values * width);
        fftw_destroy_plan(plan);
        fftw_free(in);
        fftw_free(out);
        return y;
    }

    // The transform by lines with a team of `team` threads; ready() must hold.
    std::vector<double> by_lines(const std::vector<double> &x, int team) const {
        const int before = omp_get_max_threads();
        omp_set_num_threads(team);
        const int64_t count = values * width + c.offset;
        double *in_block = fftw_alloc_real(count), *out_block = c.in_place ? in_block : fftw_alloc_real(count);
        double *in = in_block + c.offset, *out = out_block + c.offset;
        std::copy(x.begin(), x.end(), in);
        std::vector<double> y;
        {
            const grid_fft lines(d, c.n.data(), c.kind, FFTW_ESTIMATE | FFTW_DESTROY_INPUT, in, out,
                                 c.confined ? runs.data() : nullptr, c.side);
            EXPECT_TRUE(lines.ready()) << c.name;
            if (lines.ready()) {
                lines.execute();
                y.assign(out, out + values * width);
            }
        }
        if (out_block != in_block) fftw_free(out_block);
        fftw_free(in_block);
        omp_set_num_threads(before);
        return y;
    }

    // The largest difference where the output counts, relative to the
    // largest reference value.
    double difference(const std::vector<double> &reference, const std::vector<double> &y) const {
        double gap = 0.0, scale = 0.0;
        for (int64_t i = 0; i < values; ++i) {
            if (c.side == confined_side::output && !on_runs(i)) continue;
            for (int64_t w = 0; w < width; ++w) {
                gap = std::max(gap, std::fabs(reference[i * width + w] - y[i * width + w]));
                scale = std::max(scale, std::fabs(reference[i * width + w]));
            }
        }
        return gap / scale;
    }
};

// Line by line or by FFTW's multi-dimensional plan, the same sums in another
// order: rounding only, a few units of 1e-16 times log2 of the grid size.
TEST(GridFft, MatchesFftwPlanOfTheWholeGrid) {
    for (const grid_case &c : cases) {
        const grid g(c);
        const std::vector<double> x = g.input(11);
        const std::vector<double> reference = g.reference(x);
        for (int team : {1, 3, 8}) {
            const std::vector<double> y = g.by_lines(x, team);
            if (y.empty()) continue;
            EXPECT_LT(g.difference(reference, y), 1e-13) << c.name << ", team of " << team;
        }
    }
}

// Repeated calls on a team give the same bits.  Every line, and every block
// of a 1-d line's two passes, is transformed by the same one-thread plan
// whatever thread takes it, so other teams give the same bits too; FFTW's
// threaded DFT of a line that does not split orders its sums by its threads.
TEST(GridFft, SameBitsOnEveryCallAndTeam) {
    for (const grid_case &c : cases) {
        const grid g(c);
        const std::vector<double> x = g.input(12);
        const std::vector<double> first = g.by_lines(x, 4);
        EXPECT_EQ(g.by_lines(x, 4), first) << c.name;
        if (c.whole_line) continue;
        EXPECT_EQ(g.by_lines(x, 1), first) << c.name;
        EXPECT_EQ(g.by_lines(x, 7), first) << c.name;
    }
}

// The plans are made per call: only under FFTW_ESTIMATE, whose planner
// leaves the arrays alone (FFTW_MEASURE would overwrite the data and take
// seconds), and only for grids large enough to share; everything else is
// left to the plan's own FFTW plan.  So is a complex line in place (the
// passes need two arrays) or of prime length.
TEST(GridFft, TakesOverOnlyEstimatedPlansOfLargeGrids) {
    const struct {
        const char *name;
        std::vector<int64_t> n;
        line_kind kind;
        unsigned flags;
        bool in_place;
        bool ready;
    } plans[] = {
        {"estimated 2-d grid", {256, 256}, line_kind::dft_forward, FFTW_ESTIMATE, true, true},
        {"measured 2-d grid", {256, 256}, line_kind::dft_forward, FFTW_MEASURE, true, false},
        {"measured 3-d DCT-I", {41, 41, 41}, line_kind::dct1, FFTW_MEASURE, true, false},
        {"grid below the threaded size", {255, 256}, line_kind::dct1, FFTW_ESTIMATE, true, false},
        {"complex line in place", {1 << 17}, line_kind::dft_forward, FFTW_ESTIMATE, true, false},
        {"complex line of prime length", {65537}, line_kind::dft_forward, FFTW_ESTIMATE, false, false},
        {"measured complex line", {1 << 17}, line_kind::dft_forward, FFTW_MEASURE, false, false},
        {"complex line", {1 << 17}, line_kind::dft_forward, FFTW_ESTIMATE, false, true},
        {"real line", {1 << 17}, line_kind::dst1, FFTW_ESTIMATE, true, true},
        {"real line of prime half period", {65536}, line_kind::dst1, FFTW_ESTIMATE, false, true},
    };
    for (const auto &p : plans) {
        int64_t values = is_complex(p.kind) ? 2 : 1;
        for (int64_t extent : p.n) values *= extent;
        std::vector<double> data(values);
        for (int64_t i = 0; i < values; ++i) data[i] = static_cast<double>(i % 7);
        const std::vector<double> before = data;
        std::vector<double> out(p.in_place ? 0 : values);
        const grid_fft lines(static_cast<int64_t>(p.n.size()), p.n.data(), p.kind, p.flags, data.data(),
                             p.in_place ? data.data() : out.data());
        EXPECT_EQ(lines.ready(), p.ready) << p.name;
        // The plans' owners make their own FFTW plan for one thread where
        // this says the grid is transformed here.
        EXPECT_EQ(transformed_by_grid_fft(static_cast<int64_t>(p.n.size()), p.n.data(), p.kind, p.flags, p.in_place),
                  p.ready)
            << p.name;
        EXPECT_EQ(data, before) << p.name;
    }
}

} // namespace
