// The grid FFT by lines on the library's threads (see grid_fft.hpp).
#include "util/grid_fft.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include <omp.h>

#include "core/window.hpp"
#include "util/fft_planning.hpp"
#include "util/team.hpp"

namespace kivf::detail {

namespace {

// Grid values per thread below which another thread costs more than it saves.
constexpr int64_t values_per_thread = int64_t{1} << 15;

bool is_dft(line_kind kind) { return kind == line_kind::dft_forward || kind == line_kind::dft_backward; }

// The grid offset (in values) of odometer position `task`, and its last digit.
struct line_position {
    int64_t offset;
    int64_t last_digit;
};

template <class Level>
line_position decode(const Level *levels, int64_t count, int64_t task) {
    line_position position = {0, 0};
    for (int64_t l = count - 1; l >= 0; --l) {
        const Level &level = levels[l];
        const int64_t digit = task % level.count;
        task /= level.count;
        const int64_t index = digit < level.low_end ? digit : level.high_begin + digit - level.low_end;
        position.offset += index * level.stride;
        if (l == count - 1) position.last_digit = digit;
    }
    return position;
}

template <class Level>
int64_t positions(const Level *levels, int64_t count) {
    int64_t total = 1;
    for (int64_t l = 0; l < count; ++l) total *= levels[l].count;
    return total;
}

// Whether the grid is transformed here rather than by the plan's own FFTW
// plan (see grid_fft.hpp), as far as its sizes and planner tell.
bool transformed_by_lines(int64_t d, const int64_t *n, unsigned flags) {
    if (!(flags & FFTW_ESTIMATE) || d < 1) return false;
    for (int64_t t = 0; t < d; ++t)
        if (n[t] < 1 || n[t] > INT_MAX / 2 - 2) return false;
    return product(n, d) >= threaded_fft_points;
}

// The complex values of a real line's half period.
int64_t half_period(line_kind kind, int64_t n) { return kind == line_kind::dct1 ? n - 1 : n + 1; }

} // namespace

int64_t line_scratch_doubles(int64_t d, const int64_t *n, line_kind kind, unsigned flags) {
    if (d != 1 || is_dft(kind) || !transformed_by_lines(d, n, flags)) return 0;
    return 2 * half_period(kind, n[0]);
}

grid_fft::grid_fft(int64_t d, const int64_t *n, line_kind kind, unsigned flags, double *in, double *out,
                   const data_runs *runs, confined_side side, double *line_scratch)
    : d_(d), n_(n), kind_(kind), flags_(flags), in_(in), out_(out), side_(side), width_(is_dft(kind) ? 2 : 1),
      period_(line_scratch) {
    if (!in || !out || !transformed_by_lines(d, n, flags)) return;
    const int64_t points = product(n, d);
    runs_ = buffer<data_runs>(d);
    for (int64_t t = 0; t < d; ++t) {
        const bool sound = runs && runs[t].low_end >= 0 && runs[t].low_end <= runs[t].high_begin &&
                           runs[t].high_begin <= n[t];
        runs_[t] = sound ? runs[t] : data_runs{n[t], n[t]};
    }
    // The whole team or none (see team.hpp).
    threads_ = points >= 2 * values_per_thread ? omp_get_max_threads() : 1;
    ready_ = d == 1 ? plan_line() : plan_lines();
}

grid_fft::~grid_fft() {
    for (int64_t t = 0; t < whole_block_.size(); ++t) destroy_plan(whole_block_[t]);
    for (int64_t t = 0; t < partial_block_.size(); ++t) destroy_plan(partial_block_[t]);
    for (fftw_plan plan : contiguous_) destroy_plan(plan);
    for (const four_step &step : steps_)
        for (int pass = 0; pass < 2; ++pass) destroy_plan(step.whole[pass]), destroy_plan(step.partial[pass]);
    destroy_plan(whole_line_);
}

int64_t grid_fft::transform_length(int64_t t) const {
    switch (kind_) {
    case line_kind::dct1: return 2 * (n_[t] - 1);
    case line_kind::dst1: return 2 * (n_[t] + 1);
    default: return n_[t];
    }
}

// The lines of a block are interleaved in its buffer: row k holds the
// block's values at position k of its lines, `per_row` complex values.  A
// complex block is `howmany` DFTs at stride per_row; a real block is its
// lines' periods, the lines paired into the real and imaginary parts of
// complex values.
fftw_plan grid_fft::plan_block(int64_t length, int per_row, int howmany) const {
    const int size = static_cast<int>(length);
    fftw_complex *rows = reinterpret_cast<fftw_complex *>(scratch_.get());
    return plan_many_dft_one_thread(1, &size, howmany, rows, nullptr, per_row, 1, rows, nullptr, per_row, 1,
                                    kind_ == line_kind::dft_backward ? FFTW_BACKWARD : FFTW_FORWARD, flags_);
}

bool grid_fft::plan_lines() {
    const int64_t last = d_ - 1;
    stride_ = buffer<int64_t>(d_);
    stride_[last] = 1;
    for (int64_t t = last - 1; t >= 0; --t) stride_[t] = stride_[t + 1] * n_[t + 1];

    // Complex lines of the last dimension are transformed where they lie;
    // every other dimension, and every dimension of a real grid, in blocks.
    const int64_t first_in_place = is_dft(kind_) ? last : d_;
    int64_t longest = 0;
    for (int64_t t = 0; t < first_in_place; ++t) longest = std::max(longest, transform_length(t));
    // Whole cache lines per thread, so that every thread's block has the
    // alignment the block plans were made for.
    scratch_per_thread_ = (longest * block_ * width_ + 7) / 8 * 8;
    scratch_ = buffer<double>(int64_t{threads_} * scratch_per_thread_);
    // The last block of a pass whose lines are no multiple of block_ has a
    // plan of its own: a whole block's transform would spend up to half its
    // work on lanes that hold nothing (129 = 8 * 16 + 1).
    whole_block_ = buffer<fftw_plan>(first_in_place);
    partial_block_ = buffer<fftw_plan>(first_in_place);
    buffer<level> levels(d_);
    for (int64_t t = 0; t < first_in_place; ++t) whole_block_[t] = partial_block_[t] = nullptr;
    for (int64_t t = 0; t < first_in_place; ++t) {
        const int64_t lines = t < last ? n_[last] : positions(levels.get(), line_levels(t, levels.get()));
        const int partial = static_cast<int>(lines % block_);
        const int per_row = block_ * width_ / 2;
        whole_block_[t] = plan_block(transform_length(t), per_row, block_ * width_ / 2);
        if (partial > 0) partial_block_[t] = plan_block(transform_length(t), per_row, (partial * width_ + 1) / 2);
        if (!whole_block_[t] || (partial > 0 && !partial_block_[t])) return false;
    }
    if (!is_dft(kind_)) return true;

    // A contiguous line is transformed where it lies, so its plan must have
    // been made for its alignment: line k starts k * n[last] values in, and
    // the alignment repeats after at most 8 lines.
    double *data = side_ == confined_side::input ? in_ : out_;
    const int64_t lines = std::min<int64_t>(alignments, product(n_, last));
    const int length = static_cast<int>(n_[last]);
    int planned = 0;
    for (int64_t k = 0; k < lines; ++k) {
        fftw_complex *start = reinterpret_cast<fftw_complex *>(data + k * n_[last] * width_);
        const int alignment = fftw_alignment_of(&start[0][0]);
        if (std::find(contiguous_alignment_, contiguous_alignment_ + planned, alignment) !=
            contiguous_alignment_ + planned)
            continue;
        contiguous_[planned] =
            plan_many_dft_one_thread(1, &length, 1, start, nullptr, 1, length, start, nullptr, 1, length,
                                     kind_ == line_kind::dft_backward ? FFTW_BACKWARD : FFTW_FORWARD, flags_);
        contiguous_alignment_[planned] = alignment;
        if (!contiguous_[planned++]) return false;
    }
    return true;
}

// The lines along dimension t as an odometer over the other dimensions, the
// last digit fastest; returns the number of levels.  Dimensions before t
// visit only their runs.  For t < d-1 the last dimension is visited in
// blocks of block_ neighbouring lines (stride block_).
int64_t grid_fft::line_levels(int64_t t, level *levels) const {
    const int64_t last = d_ - 1;
    int64_t count = 0;
    for (int64_t s = 0; s < d_; ++s) {
        if (s == t) continue;
        if (s < t) {
            const data_runs r = runs_[s];
            levels[count++] = {r.low_end + n_[s] - r.high_begin, r.low_end, r.high_begin, stride_[s]};
        } else if (s < last) {
            levels[count++] = {n_[s], n_[s], n_[s], stride_[s]};
        } else {
            const int64_t blocks = (n_[last] + block_ - 1) / block_;
            levels[count++] = {blocks, blocks, blocks, block_};
        }
    }
    return count;
}

void grid_fft::transform_contiguous(double *data) const {
    const int64_t last = d_ - 1;
    buffer<level> levels(d_);
    const int64_t count = line_levels(last, levels.get());
    const int64_t lines = positions(levels.get(), count);
    const level *odometer = levels.get();
#pragma omp parallel if (threads_ > 1) default(none) shared(data, odometer, count, lines)
    {
        for_pieces(lines, 16, [&](int64_t begin, int64_t end) {
            for (int64_t task = begin; task < end; ++task) {
                fftw_complex *start = reinterpret_cast<fftw_complex *>(data + decode(odometer, count, task).offset * 2);
                const int alignment = fftw_alignment_of(&start[0][0]);
                // Found: line k's alignment is that of line k mod 8.
                int which = 0;
                while (contiguous_alignment_[which] != alignment) ++which;
                fftw_execute_dft(contiguous_[which], start, start);
            }
        });
    }
}

// A real line's value at position k of its transform's period: the even
// extension mirrors position k > n-1 to 2(n-1) - k; the odd extension is
// zero at 0 and n+1, holds position k-1 of the line up to n and the negated
// mirror above.  Returns false for a zero point.
inline bool period_source(line_kind kind, int64_t n, int64_t period, int64_t k, int64_t &position, double &sign) {
    sign = 1.0;
    if (kind == line_kind::dct1) {
        position = k < n ? k : period - k;
        return true;
    }
    if (k == 0 || k == n + 1) return false;
    if (k <= n) {
        position = k - 1;
    } else {
        position = period - k - 1;
        sign = -1.0;
    }
    return true;
}

// Copies a block's lines into its rows: row k from position k of every line
// (complex grids) or from the position of the line's period that k stands
// for (real grids).  A real block of an odd number of lines pairs the last
// with zeros.
void grid_fft::fill_block(const double *source, const int64_t *start, int lanes, bool neighbours, int64_t t,
                          double *rows) const {
    const int64_t row = int64_t{block_} * width_, step = stride_[t] * width_, n = n_[t];
    const size_t bytes = sizeof(double) * static_cast<size_t>(lanes * width_);
    if (is_dft(kind_)) {
        for (int64_t k = 0; k < n; ++k) {
            double *target = rows + k * row;
            if (neighbours) {
                std::memcpy(target, source + start[0] + k * step, bytes);
            } else {
                for (int j = 0; j < lanes; ++j)
                    target[2 * j] = source[start[j] + k * step], target[2 * j + 1] = source[start[j] + k * step + 1];
            }
        }
        return;
    }
    const int64_t period = transform_length(t);
    for (int64_t k = 0; k < period; ++k) {
        double *target = rows + k * row;
        int64_t position;
        double sign;
        if (!period_source(kind_, n, period, k, position, sign)) {
            std::memset(target, 0, bytes);
        } else if (neighbours) {
            const double *line = source + start[0] + position * step;
            for (int j = 0; j < lanes; ++j) target[j] = sign * line[j];
        } else {
            for (int j = 0; j < lanes; ++j) target[j] = sign * source[start[j] + position * step];
        }
        if (lanes % 2 != 0) target[lanes] = 0.0;
    }
}

// Copies a transformed block back: position k of every line from row k.  A
// pair of real lines holds the even lines' DCT-I in the real and imaginary
// parts of a row (their extensions' DFTs are real); for odd extensions the
// DFT is -i times the DST-I, at the frequency one above the position, so the
// first line of a pair reads minus the imaginary part and the second the
// real part of row k+1.
void grid_fft::empty_block(const double *rows, const int64_t *start, int lanes, bool neighbours, int64_t t,
                           double *target) const {
    const int64_t row = int64_t{block_} * width_, step = stride_[t] * width_, n = n_[t];
    const size_t bytes = sizeof(double) * static_cast<size_t>(lanes * width_);
    for (int64_t k = 0; k < n; ++k) {
        if (kind_ == line_kind::dst1) {
            const double *values = rows + (k + 1) * row;
            for (int j = 0; j < lanes; ++j) {
                const double value = j % 2 == 0 ? -values[j + 1] : values[j - 1];
                target[(neighbours ? start[0] + j : start[j]) + k * step] = value;
            }
            continue;
        }
        const double *values = rows + k * row;
        if (neighbours) {
            std::memcpy(target + start[0] + k * step, values, bytes);
        } else {
            for (int j = 0; j < lanes; ++j)
                for (int c = 0; c < width_; ++c) target[start[j] + k * step + c] = values[width_ * j + c];
        }
    }
}

// The lines along dimension t in blocks: for t < d-1, a block is block_
// neighbouring lines (neighbours along the last dimension, their values side
// by side); for the last dimension of a real grid, block_ consecutive lines
// of the odometer.
void grid_fft::transform_blocks(int64_t t, const double *source, double *target) const {
    const int64_t last = d_ - 1;
    buffer<level> levels(d_);
    const int64_t count = line_levels(t, levels.get());
    const int64_t lines = positions(levels.get(), count);
    const level *odometer = levels.get();
    const bool neighbours = t < last;
    const int64_t tasks = neighbours ? lines : (lines + block_ - 1) / block_;
    const int64_t n_last = n_[last];
    const fftw_plan whole = whole_block_[t], partial = partial_block_[t];
#pragma omp parallel if (threads_ > 1) default(none) \
    shared(t, source, target, odometer, count, lines, neighbours, tasks, n_last, whole, partial)
    {
        double *rows = scratch_.get() + int64_t{omp_get_thread_num()} * scratch_per_thread_;
        fftw_complex *values = reinterpret_cast<fftw_complex *>(rows);
        int64_t start[block_];
        for_pieces(tasks, 1, [&](int64_t begin, int64_t end) {
            for (int64_t task = begin; task < end; ++task) {
                int lanes;
                if (neighbours) {
                    const line_position position = decode(odometer, count, task);
                    lanes = static_cast<int>(std::min<int64_t>(block_, n_last - position.last_digit * block_));
                    start[0] = position.offset * width_;
                } else {
                    const int64_t first = task * block_;
                    lanes = static_cast<int>(std::min<int64_t>(block_, lines - first));
                    for (int j = 0; j < lanes; ++j) start[j] = decode(odometer, count, first + j).offset * width_;
                }
                fill_block(source, start, lanes, neighbours, t, rows);
                fftw_execute_dft(lanes == block_ ? whole : partial, values, values);
                empty_block(rows, start, lanes, neighbours, t, target);
            }
        });
    }
}

// ---------------------------------------------------------------------------
// One line: the four-step FFT of a line that splits (see grid_fft.hpp), and a
// real line through the complex DFT of half its period.
//
// The DCT-I of x_0 .. x_L (n = L+1) is the DFT of period 2L of the even
// extension e (e_i = x_i for i <= L, x_{2L-i} above); the DST-I of
// x_0 .. x_{L-2} (n = L-1) is i times the DFT of the odd extension (e_0 =
// e_L = 0, e_i = x_{i-1} below L, -e_{2L-i} above), at the frequencies 1 ..
// L-1.  Packing z_j = e_{2j} + i e_{2j+1} (j < L) and Z = DFT_L(z), the DFT
// of e at frequency k is E_k = A_k + w^k B_k with w = e^{-i pi/L}, A_k =
// (Z_k + conj Z_{L-k})/2 and B_k = (Z_k - conj Z_{L-k})/(2i): one complex DFT
// of L values, as accurate as FFTW's own, in place of FFTW's real transform
// of 2L.  The frequencies k and L-k share Z_k and Z_{L-k} and are unpacked
// together.
//
// That DFT of L uses only that e is real.  Where L is a multiple of 4, its
// evenness halves the work (one DFT of L/2 and one of L/4 in place of one of
// L), the frequencies split by parity as the pairs i, L-i of the line:
// - at the even frequencies 2f, the DCT-I is the DCT-I of the L/2+1 values
//   x_i + x_{L-i}, whose even extension of period L is x_i + x_{L-i} for
//   every i < L; the DST-I likewise that of s_i - s_{L-i} (s_i = x_{i-1},
//   s_0 = s_L = 0).  Both go through the DFT of half their period as above;
// - at the odd frequencies 2f+1 (f < n = L/2), both are a DCT-III of n
//   values c_j (c_n = 0): x_j - x_{L-j} for the DCT-I, and for the DST-I
//   s_{n-j} + s_{n+j}, its outputs negated at odd f.  The DCT-III of c is
//   the real backward DFT w of W_k = e^{i pi k/(2n)} (c_k - i c_{n-k}), its
//   outputs in the order w_0, w_{n-1}, w_1, w_{n-2}, ..; w, being real,
//   comes from the complex DFT of n/2: w_{2m} + i w_{2m+1} = z_m, z the
//   backward DFT of Z_k = W_k + W_{k+n/2} + i e^{2 pi i k/n} (W_k -
//   W_{k+n/2}).
// No step divides by a sine, so the halves are as accurate as the whole.

namespace {

// The factor of L nearest below sqrt(L), or 0 where it lies below sqrt(L)/8:
// a pass of lines eight times longer than the other's outgrows the cache.
int64_t split_factor(int64_t L) {
    const auto root = static_cast<int64_t>(std::sqrt(static_cast<double>(L)));
    for (int64_t R = root; R >= 2 && R * 8 >= root; --R)
        if (L % R == 0) return R;
    return 0;
}

// e^{i step k} for k = c spacing + f as two tables, fine[f] for f < spacing
// and then coarse[c] for c < coarse_count, each entry the cosine and sine of
// its own angle, exact to rounding: a recurrence would lose digits over a
// million steps, and a sine per k costs more than the DFT.  The tables of a
// line are made in every call, and their sines were half the planning
// time, which the rest of the team waited for: they are shared out.
buffer<double> rotation_tables(double step, int64_t spacing, int64_t coarse_count, int threads) {
    buffer<double> table(2 * (spacing + coarse_count));
    double *entries = table.get();
    const int64_t count = spacing + coarse_count;
#pragma omp parallel for if (threads > 1 && count >= 1024) default(none) shared(entries, step, spacing, count)
    for (int64_t e = 0; e < count; ++e) {
        const int64_t k = e < spacing ? e : (e - spacing) * spacing;
        const double angle = step * static_cast<double>(k);
        entries[2 * e] = std::cos(angle), entries[2 * e + 1] = std::sin(angle);
    }
    return table;
}

// Whether plan_line transforms a line of n values (its input and output one
// array or not): a complex line needs two arrays and a split of its length;
// a real line without a split takes FFTW's plan of its half period.
bool line_served(line_kind kind, int64_t n, bool in_place) {
    const bool real = !is_dft(kind);
    if (!real && in_place) return false;
    const int64_t L = real ? half_period(kind, n) : n;
    if (L < 2 || L > INT_MAX) return false;
    return real || split_factor(L) > 0;
}

} // namespace

bool transformed_by_grid_fft(int64_t d, const int64_t *n, line_kind kind, unsigned flags, bool in_place) {
    if (!transformed_by_lines(d, n, flags)) return false;
    return d != 1 || line_served(kind, n[0], in_place);
}

// The four-step plan of a line of `length` values: its factors, twiddles
// and block plans (on scratch_, which must hold their blocks).
bool grid_fft::plan_four_step(int64_t length, four_step &step) const {
    const int64_t R = split_factor(length);
    step.rows = R;
    step.columns = length / R;
    int shift = 0;
    while ((int64_t{1} << (2 * shift)) < length) ++shift;
    step.shift = shift;
    const int64_t fine_count = int64_t{1} << shift;
    const double angle = (kind_ == line_kind::dft_backward ? 2.0 : -2.0) * pi / static_cast<double>(length);
    step.twiddle = rotation_tables(angle, fine_count, (length + fine_count - 1) / fine_count, threads_);
    const int64_t lengths[2] = {step.columns, R}, lines[2] = {R, step.columns};
    for (int pass = 0; pass < 2; ++pass) {
        const int partial = static_cast<int>(lines[pass] % block_);
        step.whole[pass] = plan_block(lengths[pass], block_, block_);
        step.partial[pass] = partial > 0 ? plan_block(lengths[pass], block_, partial) : nullptr;
        if (!step.whole[pass] || (partial > 0 && !step.partial[pass])) return false;
    }
    return true;
}

bool grid_fft::plan_line() {
    const bool real = !is_dft(kind_);
    // The complex plans of the transforms' records are in place where the
    // plan was made without OUT_OF_PLACE_FFT; the passes need two arrays.
    if (!line_served(kind_, n_[0], in_ == out_)) return false;
    const int64_t L = real ? half_period(kind_, n_[0]) : n_[0];
    half_ = L;
    if (real && !period_) {
        own_period_ = buffer<double>(2 * L);
        period_ = own_period_.get();
    }
    halves_ = real && L % 4 == 0 && split_factor(L / 2) > 0 && split_factor(L / 4) > 0;
    const int64_t lengths[2] = {halves_ ? L / 2 : L, halves_ ? L / 4 : 0};
    if (split_factor(lengths[0]) == 0) {
        if (!real) return false;
        const int length = static_cast<int>(L);
        fftw_complex *z = reinterpret_cast<fftw_complex *>(period_);
        whole_line_ = plan_dft(1, &length, z, z, FFTW_FORWARD, flags_, threads_);
        return whole_line_ != nullptr;
    }
    for (int64_t length : lengths) {
        const int64_t R = length > 0 ? split_factor(length) : 0;
        if (R > 0) scratch_per_thread_ = std::max(scratch_per_thread_, std::max(R, length / R) * 2 * block_);
    }
    scratch_ = buffer<double>(int64_t{threads_} * scratch_per_thread_);
    if (!plan_four_step(lengths[0], steps_[0])) return false;
    if (!halves_) return true;
    if (!plan_four_step(lengths[1], steps_[1])) return false;
    // e^{i pi k/L} and e^{4 pi i k/L} for the odd frequencies' k < L/4, by
    // fine and coarse entries as that four-step's twiddles.
    const int64_t fine_count = int64_t{1} << steps_[1].shift;
    const int64_t coarse_count = (L / 4 + fine_count - 1) / fine_count;
    odd_twiddle_[0] = rotation_tables(pi / static_cast<double>(L), fine_count, coarse_count, threads_);
    odd_twiddle_[1] = rotation_tables(4.0 * pi / static_cast<double>(L), fine_count, coarse_count, threads_);
    return true;
}

// Positions first .. first+count-1 of the real line's even (DCT-I) or odd
// (DST-I) extension: a copy of the line where it runs forward, a reversed
// one (negated for DST-I) where it mirrors, zeros at the odd extension's
// nodes 0 and L.
void grid_fft::gather_extension(int64_t first, int64_t count, double *target) const {
    const int64_t L = half_, end = first + count;
    const bool even = kind_ == line_kind::dct1;
    // e_i = x[i - shift] below forward_end, then sign * mirror[-i].
    const int64_t shift = even ? 0 : 1, forward_end = even ? L + 1 : L;
    const double sign = even ? 1.0 : -1.0;
    const double *x = in_, *mirror = in_ + 2 * L - shift;
    int64_t i = first;
    if (!even && i == 0 && i < end) *target++ = 0.0, ++i;
    if (i < std::min(end, forward_end)) {
        const int64_t copied = std::min(end, forward_end) - i;
        std::memcpy(target, x + i - shift, sizeof(double) * static_cast<size_t>(copied));
        target += copied, i += copied;
    }
    if (!even && i == L && i < end) *target++ = 0.0, ++i;
    for (; i < end; ++i) *target++ = sign * mirror[-i];
}

// Positions first .. first+count-1 of the even frequencies' extension of
// period L: x_i + x_{L-i} (DCT-I), s_i - s_{L-i} with s_i = x_{i-1} and
// s_0 = 0 (DST-I).
void grid_fft::gather_folded(int64_t first, int64_t count, double *target) const {
    const int64_t L = half_;
    if (kind_ == line_kind::dct1) {
        const double *forward = in_ + first, *mirror = in_ + L - first;
        for (int64_t t = 0; t < count; ++t) target[t] = forward[t] + mirror[-t];
        return;
    }
    int64_t t = 0;
    if (first == 0 && count > 0) target[t++] = 0.0;
    for (; t < count; ++t) target[t] = in_[first + t - 1] - in_[L - 1 - first - t];
}

// conj Z_k and conj Z_{h-k} (h = L/4) for k = first .. first+count-1,
// count <= block_, k <= h/2, into Z (see above): the odd frequencies come
// from the forward DFT of conj Z, whose conjugate is z.  The DCT-III's input
// c_j (j <= L/2) is x_j - x_{L-j} for the DCT-I and s_{L/2-j} + s_{L/2+j}
// for the DST-I (c_{L/2} = s_0 + s_L = 0).  Z_k takes c_k, c_{L/2-k},
// c_{k+h} and c_{h-k}, and so does Z_{h-k}: W being Hermitian, with
// S = W_k + W_{k+h} and P = e^{2 pi i k/n} (W_k - W_{k+h}), Z_k = S + i P and
// Z_{h-k} = conj S + i conj P.  Each run goes forwards or backwards through
// the line and is gathered first, so that the arithmetic runs over whole
// vectors.
void grid_fft::prepare_odd(int64_t first, int64_t count, double *Z) const {
    const int64_t L = half_, n = L / 2, h = L / 4;
    const double *x = in_;
    // The runs c_{k}, c_{n-k}, c_{k+h}, c_{h-k} for k = first + t, each the
    // sum or difference of a run forwards and one backwards.
    double c[4][block_];
    if (kind_ == line_kind::dct1) {
        // c_j = x_j - x_{L-j}.
        const double *forward[4] = {x + first, x + n + first, x + h + first, x + L - h + first};
        const double *backward[4] = {x + L - first, x + n - first, x + L - h - first, x + h - first};
        const double sign[4] = {1.0, -1.0, 1.0, -1.0};
        for (int r = 0; r < 4; ++r)
            for (int64_t t = 0; t < count; ++t) c[r][t] = sign[r] * (forward[r][t] - backward[r][-t]);
    } else {
        // c_j = s_{n-j} + s_{n+j} = x_{n-j-1} + x_{n+j-1} for j < n; c_n = 0,
        // which is c_{n-k} at k = 0.
        const int64_t skip = first == 0 ? 1 : 0;
        const double *forward[4] = {x + n + first - 1, x + first + skip - 1, x + n + h + first - 1,
                                    x + n - h + first - 1};
        const double *backward[4] = {x + n - first - 1, x + L - first - 1, x + n - h - first - 1,
                                     x + n + h - first - 1};
        for (int r = 0; r < 4; ++r) {
            const int64_t from = r == 1 ? skip : 0;
            for (int64_t t = from; t < count; ++t) c[r][t] = forward[r][t - from] + backward[r][-t];
        }
        if (skip) c[1][0] = 0.0;
    }
    const int shift = steps_[1].shift;
    const int64_t mask = (int64_t{1} << shift) - 1;
    const double *alpha_fine = odd_twiddle_[0].get(), *alpha_coarse = alpha_fine + 2 * (mask + 1);
    const double *gamma_fine = odd_twiddle_[1].get(), *gamma_coarse = gamma_fine + 2 * (mask + 1);
    const double root = std::sqrt(0.5); // e^{i pi/4}
    for (int64_t t = 0; t < count; ++t) {
        const int64_t k = first + t, f = 2 * (k & mask), coarse = 2 * (k >> shift);
        const double *af = alpha_fine + f, *ac = alpha_coarse + coarse;
        const double *gf = gamma_fine + f, *gc = gamma_coarse + coarse;
        const double alpha_re = ac[0] * af[0] - ac[1] * af[1], alpha_im = ac[0] * af[1] + ac[1] * af[0];
        const double gamma_re = gc[0] * gf[0] - gc[1] * gf[1], gamma_im = gc[0] * gf[1] + gc[1] * gf[0];
        // W_k = alpha (c_k - i c_{n-k}), W_{k+h} = alpha e^{i pi/4} (c_{k+h} - i c_{h-k}).
        const double c1 = c[0][t], c2 = c[1][t], c3 = c[2][t], c4 = c[3][t];
        const double a_re = alpha_re * c1 + alpha_im * c2, a_im = alpha_im * c1 - alpha_re * c2;
        const double beta_re = root * (alpha_re - alpha_im), beta_im = root * (alpha_re + alpha_im);
        const double b_re = beta_re * c3 + beta_im * c4, b_im = beta_im * c3 - beta_re * c4;
        const double s_re = a_re + b_re, s_im = a_im + b_im;
        const double difference_re = a_re - b_re, difference_im = a_im - b_im;
        const double p_re = gamma_re * difference_re - gamma_im * difference_im;
        const double p_im = gamma_re * difference_im + gamma_im * difference_re;
        Z[2 * k] = s_re - p_im;
        Z[2 * k + 1] = -(s_im + p_re);
        if (k > 0 && 2 * k < h) Z[2 * (h - k)] = s_re + p_im, Z[2 * (h - k) + 1] = s_im - p_re;
    }
}

// The inner pass: for blocks of 16 neighbouring j1, the DFTs of length C
// over j2 of z_{j1 + R j2} (from gather(j, lanes, row), lanes values from
// z_j on), each output k2 times w^{j1 k2}, into row j1 of the matrix.  The
// twiddle's exponent j1 k2 is kept modulo the length as it grows, so that
// every twiddle is two exact table entries' product.
template <class Gather>
void grid_fft::split_inner_pass(const four_step &step, double *matrix, const Gather &gather) const {
    const int64_t R = step.rows, C = step.columns, L = R * C;
    const int64_t tasks = (R + block_ - 1) / block_;
    const int shift = step.shift;
    const int64_t mask = (int64_t{1} << shift) - 1;
    const double *fine = step.twiddle.get(), *coarse = fine + 2 * (mask + 1);
    const fftw_plan whole = step.whole[0], partial = step.partial[0];
#pragma omp parallel if (threads_ > 1) default(none)                                                                   \
    shared(matrix, gather, R, C, L, tasks, shift, mask, fine, coarse, whole, partial)
    {
        double *rows = scratch_.get() + int64_t{omp_get_thread_num()} * scratch_per_thread_;
        for_pieces(tasks, 1, [&](int64_t begin, int64_t end) {
            for (int64_t task = begin; task < end; ++task) {
                const int64_t first = task * block_;
                const int lanes = static_cast<int>(std::min<int64_t>(block_, R - first));
                for (int64_t j2 = 0; j2 < C; ++j2) gather(first + R * j2, lanes, rows + j2 * 2 * block_);
                fftw_complex *values = reinterpret_cast<fftw_complex *>(rows);
                fftw_execute_dft(lanes == block_ ? whole : partial, values, values);
                for (int lane = 0; lane < lanes; ++lane) {
                    const int64_t j1 = first + lane;
                    double *target = matrix + 2 * j1 * C;
                    int64_t e = 0;
                    for (int64_t k2 = 0; k2 < C; ++k2) {
                        const double *value = rows + k2 * 2 * block_ + 2 * lane;
                        const double *f = fine + 2 * (e & mask), *c = coarse + 2 * (e >> shift);
                        const double w_re = c[0] * f[0] - c[1] * f[1], w_im = c[0] * f[1] + c[1] * f[0];
                        target[2 * k2] = value[0] * w_re - value[1] * w_im;
                        target[2 * k2 + 1] = value[0] * w_im + value[1] * w_re;
                        e += j1;
                        if (e >= L) e -= L;
                    }
                }
            }
        });
    }
}

// The outer pass: the matrix's columns, DFTs of length R over j1, in blocks
// of 16 neighbouring columns, in place; X_{C k1 + k2} is then entry (k1, k2).
void grid_fft::split_outer_pass(const four_step &step, double *matrix) const {
    const int64_t R = step.rows, C = step.columns;
    const int64_t tasks = (C + block_ - 1) / block_;
    const fftw_plan whole = step.whole[1], partial = step.partial[1];
#pragma omp parallel if (threads_ > 1) default(none) shared(matrix, R, C, tasks, whole, partial)
    {
        double *rows = scratch_.get() + int64_t{omp_get_thread_num()} * scratch_per_thread_;
        for_pieces(tasks, 1, [&](int64_t begin, int64_t end) {
            for (int64_t task = begin; task < end; ++task) {
                const int64_t first = task * block_;
                const int lanes = static_cast<int>(std::min<int64_t>(block_, C - first));
                const size_t bytes = sizeof(double) * 2 * static_cast<size_t>(lanes);
                for (int64_t j1 = 0; j1 < R; ++j1)
                    std::memcpy(rows + j1 * 2 * block_, matrix + 2 * (j1 * C + first), bytes);
                fftw_complex *values = reinterpret_cast<fftw_complex *>(rows);
                fftw_execute_dft(lanes == block_ ? whole : partial, values, values);
                for (int64_t k1 = 0; k1 < R; ++k1)
                    std::memcpy(matrix + 2 * (k1 * C + first), rows + k1 * 2 * block_, bytes);
            }
        });
    }
}

void grid_fft::transform_line() const {
    // The rows of complex values that lie in order in `source`.
    const auto copied_from = [](const double *source) {
        return [source](int64_t j, int lanes, double *row) {
            std::memcpy(row, source + 2 * j, sizeof(double) * 2 * static_cast<size_t>(lanes));
        };
    };
    const bool real = !is_dft(kind_);
    double *z = real ? period_ : out_;
    if (halves_) {
        // The even frequencies' half period in period_, the odd ones' after
        // it, and before their transform conj Z after that: Z_k takes eight
        // runs through the line, which the inner pass's rows, far apart,
        // would each fetch anew (the pass ran at half the speed), while a
        // pass through k reads them as streams.
        double *odd = period_ + half_;
        double *odd_input = odd + half_ / 2;
        const int64_t h = half_ / 4;
#pragma omp parallel if (threads_ > 1) default(none) shared(odd_input, h)
        {
            const int64_t pairs = h / 2 + 1;
            for_pieces((pairs + block_ - 1) / block_, 128, [&](int64_t begin, int64_t end) {
                for (int64_t first = begin * block_; first < std::min(end * block_, pairs); first += block_)
                    prepare_odd(first, std::min<int64_t>(block_, pairs - first), odd_input);
            });
        }
        split_inner_pass(steps_[0], z,
                         [this](int64_t j, int lanes, double *row) { gather_folded(2 * j, 2 * int64_t{lanes}, row); });
        split_outer_pass(steps_[0], z);
        split_inner_pass(steps_[1], odd, copied_from(odd_input));
        split_outer_pass(steps_[1], odd);
        unpack_half_period();
        return;
    }
    if (steps_[0].rows > 0) {
        if (real) {
            split_inner_pass(steps_[0], z, [this](int64_t j, int lanes, double *row) {
                gather_extension(2 * j, 2 * int64_t{lanes}, row);
            });
        } else {
            split_inner_pass(steps_[0], z, copied_from(in_));
        }
        split_outer_pass(steps_[0], z);
    } else {
        const int64_t count = 2 * half_;
#pragma omp parallel if (threads_ > 1) default(none) shared(z, count)
        {
            for_pieces(count, 4096,
                       [&](int64_t begin, int64_t end) { gather_extension(begin, end - begin, z + begin); });
        }
        fftw_execute(whole_line_);
    }
    if (real) unpack_half_period();
}

namespace {

// The values of a real line of half period L at frequencies k and L-k
// (0 < k <= L/2) from Z_k and Z_{L-k} (see above), w^k = e^{-i pi k/L}
// given by its cosine and sine: the DCT-I there, or the DST-I, whose value
// at frequency k stands at position k-1.
struct frequency_pair {
    double low;
    double high;
};

inline frequency_pair unpack_pair(bool even, const double *low, const double *high, double cos_k, double sin_k) {
    const double a = low[0], b = low[1], c_re = high[0], c_im = high[1];
    const double sum_re = 0.5 * (a + c_re), difference_re = a - c_re;
    const double sum_im = b + c_im, difference_im = 0.5 * (b - c_im);
    if (even) {
        // Re E_k and Re E_{L-k}; the imaginary parts vanish.
        const double twisted = 0.5 * (sum_im * cos_k - difference_re * sin_k);
        return {sum_re + twisted, sum_re - twisted};
    }
    // The DST-I at k-1 is -Im E_k; the real parts vanish.
    const double twisted = 0.5 * (difference_re * cos_k + sum_im * sin_k);
    return {twisted - difference_im, twisted + difference_im};
}

// cos and sin of pi k/L for k = c S + f from the tables of rotation_tables.
struct rotation {
    double cos;
    double sin;
};

inline rotation rotation_at(const double *fine, const double *coarse, int64_t c, int64_t f) {
    const double cos_c = coarse[2 * c], sin_c = coarse[2 * c + 1], cos_f = fine[2 * f], sin_f = fine[2 * f + 1];
    return {cos_c * cos_f - sin_c * sin_f, sin_c * cos_f + cos_c * sin_f};
}

} // namespace

// The line from the DFT Z of a half period H: the pairs of frequencies
// k, H-k (k <= H/2) at stride `stride` in the line's frequencies (H = L,
// stride 1 for the whole line; H = L/2, stride 2 for the even frequencies of
// the halves).  With the halves, also the odd frequencies from the DCT-III's
// z = conj F (F after the even half period): output o of the DCT-III, at
// frequency 2o+1, is w_{o/2} for even o and w_{n-1-(o-1)/2} for odd o
// (n = L/2), w_{2m} = Re F_m, w_{2m+1} = -Im F_m, negated at odd o for the
// DST-I.  Round k, the frequencies 2k+1 and L-2k-1 are outputs k and n-1-k.
void grid_fft::unpack_half_period() const {
    const int64_t L = half_, H = halves_ ? L / 2 : L, stride = halves_ ? 2 : 1, n = L / 2;
    const bool even = kind_ == line_kind::dct1;

    // w^k = e^{-i pi k/H} for k = 0 .. H/2 as the product of a coarse and a
    // fine table entry (k = c*S + f).
    const int64_t pairs = H / 2 + 1;
    const int64_t S = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(pairs))));
    const buffer<double> table = rotation_tables(pi / static_cast<double>(H), S, (pairs + S - 1) / S, threads_);
    const double *fine = table.get(), *coarse = table.get() + 2 * S;

    const double *Z = period_, *F = halves_ ? period_ + L : nullptr;
    double *y = out_;
    // The DST-I's value at frequency f stands at f-1.
    const int64_t at = even ? 0 : -1;
    const auto odd_output = [&](int64_t o) {
        const int64_t p = o % 2 == 0 ? o / 2 : n - 1 - (o - 1) / 2;
        const double w = p % 2 == 0 ? F[p] : -F[p]; // Re F_{p/2} or -Im F_{(p-1)/2}
        y[2 * o + 1 + at] = even || o % 2 == 0 ? w : -w;
    };
#pragma omp parallel if (threads_ > 1) default(none)                                                                   \
    shared(L, H, stride, n, even, pairs, S, fine, coarse, Z, F, y, at, odd_output)
    {
        for_pieces(pairs, 4096, [&](int64_t begin, int64_t end) {
            int64_t c = begin / S, f = begin % S;
            for (int64_t k = begin; k < end; ++k) {
                const rotation w = rotation_at(fine, coarse, c, f);
                if (++f == S) f = 0, ++c;
                if (F && 2 * k < n) odd_output(k), odd_output(n - 1 - k);
                if (k == 0) {
                    if (even) y[0] = Z[0] + Z[1], y[L] = Z[0] - Z[1];
                    continue;
                }
                const frequency_pair values = unpack_pair(even, Z + 2 * k, Z + 2 * (H - k), w.cos, w.sin);
                y[stride * k + at] = values.low;
                y[stride * (H - k) + at] = values.high;
            }
        });
    }
}

void grid_fft::execute() const {
    if (!ready_) return;
    if (d_ == 1) {
        transform_line();
        return;
    }
    const int64_t last = d_ - 1;
    auto along = [&](int64_t t, double *source, double *target) {
        if (t == last && is_dft(kind_))
            transform_contiguous(target);
        else
            transform_blocks(t, source, target);
    };
    if (side_ == confined_side::input) {
        for (int64_t t = last; t >= 1; --t) along(t, in_, in_);
        along(0, in_, out_);
    } else {
        along(0, in_, out_);
        for (int64_t t = 1; t <= last; ++t) along(t, out_, out_);
    }
}

void transform_grid(int64_t d, const int64_t *n, line_kind kind, unsigned flags, double *in, double *out,
                    const data_runs *runs, confined_side side, fftw_plan own_plan, double *line_scratch,
                    double *plan_output) {
    const grid_fft lines(d, n, kind, flags, in, out, runs, side, line_scratch);
    if (lines.ready()) {
        lines.execute();
    } else if (own_plan) {
        fftw_execute(own_plan);
        if (plan_output && plan_output != out)
            std::memcpy(out, plan_output, sizeof(double) * static_cast<size_t>((is_dft(kind) ? 2 : 1) * product(n, d)));
    }
}

} // namespace kivf::detail
