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
// million steps, and a sine per k costs more than the DFT.
buffer<double> rotation_tables(double step, int64_t spacing, int64_t coarse_count) {
    buffer<double> table(2 * (spacing + coarse_count));
    double *fine = table.get(), *coarse = fine + 2 * spacing;
    for (int64_t f = 0; f < spacing; ++f) {
        const double angle = step * static_cast<double>(f);
        fine[2 * f] = std::cos(angle), fine[2 * f + 1] = std::sin(angle);
    }
    for (int64_t c = 0; c < coarse_count; ++c) {
        const double angle = step * static_cast<double>(c * spacing);
        coarse[2 * c] = std::cos(angle), coarse[2 * c + 1] = std::sin(angle);
    }
    return table;
}

} // namespace

bool grid_fft::plan_line() {
    const bool real = !is_dft(kind_);
    // The complex plans of the transforms' records are in place where the
    // plan was made without OUT_OF_PLACE_FFT; the passes need two arrays.
    if (!real && in_ == out_) return false;
    const int64_t L = real ? half_period(kind_, n_[0]) : n_[0];
    if (L < 2 || L > INT_MAX) return false;
    half_ = L;
    if (real && !period_) {
        own_period_ = buffer<double>(2 * L);
        period_ = own_period_.get();
    }
    const int64_t R = split_factor(L);
    if (R == 0) {
        if (!real) return false;
        const int length = static_cast<int>(L);
        fftw_complex *z = reinterpret_cast<fftw_complex *>(period_);
        whole_line_ = plan_dft(1, &length, z, z, FFTW_FORWARD, flags_, threads_);
        return whole_line_ != nullptr;
    }
    const int64_t C = L / R;
    split_rows_ = R;
    split_columns_ = C;

    int shift = 0;
    while ((int64_t{1} << (2 * shift)) < L) ++shift;
    twiddle_shift_ = shift;
    const int64_t fine_count = int64_t{1} << shift;
    const double step = (kind_ == line_kind::dft_backward ? 2.0 : -2.0) * pi / static_cast<double>(L);
    twiddle_ = rotation_tables(step, fine_count, (L + fine_count - 1) / fine_count);

    scratch_per_thread_ = std::max(R, C) * 2 * block_;
    scratch_ = buffer<double>(int64_t{threads_} * scratch_per_thread_);
    whole_block_ = buffer<fftw_plan>(2);
    partial_block_ = buffer<fftw_plan>(2);
    const int64_t lengths[2] = {C, R}, lines[2] = {R, C};
    for (int pass = 0; pass < 2; ++pass) {
        const int partial = static_cast<int>(lines[pass] % block_);
        whole_block_[pass] = plan_block(lengths[pass], block_, block_);
        partial_block_[pass] = partial > 0 ? plan_block(lengths[pass], block_, partial) : nullptr;
    }
    for (int pass = 0; pass < 2; ++pass)
        if (!whole_block_[pass] || (lines[pass] % block_ != 0 && !partial_block_[pass])) return false;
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

// The inner pass: for blocks of 16 neighbouring j1, the DFTs of length C
// over j2 of x_{j1 + R j2}, each output k2 times w_L^{j1 k2}, into row j1
// of the matrix.  The twiddle's exponent j1 k2 is kept modulo L as it
// grows, so that every twiddle is two exact table entries' product.
void grid_fft::split_inner_pass(double *matrix) const {
    const int64_t R = split_rows_, C = split_columns_, L = R * C;
    const bool real = !is_dft(kind_);
    const int64_t tasks = (R + block_ - 1) / block_;
    const int shift = twiddle_shift_;
    const int64_t mask = (int64_t{1} << shift) - 1;
    const double *fine = twiddle_.get(), *coarse = fine + 2 * (mask + 1);
    const fftw_plan whole = whole_block_[0], partial = partial_block_[0];
#pragma omp parallel if (threads_ > 1) default(none) \
    shared(matrix, R, C, L, real, tasks, shift, mask, fine, coarse, whole, partial)
    {
        double *rows = scratch_.get() + int64_t{omp_get_thread_num()} * scratch_per_thread_;
        for_pieces(tasks, 1, [&](int64_t begin, int64_t end) {
            for (int64_t task = begin; task < end; ++task) {
                const int64_t first = task * block_;
                const int lanes = static_cast<int>(std::min<int64_t>(block_, R - first));
                for (int64_t j2 = 0; j2 < C; ++j2) {
                    double *row = rows + j2 * 2 * block_;
                    const int64_t j = first + R * j2;
                    if (real)
                        gather_extension(2 * j, 2 * lanes, row);
                    else
                        std::memcpy(row, in_ + 2 * j, sizeof(double) * 2 * static_cast<size_t>(lanes));
                }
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
void grid_fft::split_outer_pass(double *matrix) const {
    const int64_t R = split_rows_, C = split_columns_;
    const int64_t tasks = (C + block_ - 1) / block_;
    const fftw_plan whole = whole_block_[1], partial = partial_block_[1];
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
    const bool real = !is_dft(kind_);
    double *z = real ? period_ : out_;
    if (split_rows_ > 0) {
        split_inner_pass(z);
        split_outer_pass(z);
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

void grid_fft::unpack_half_period() const {
    const int64_t L = half_;
    const bool even = kind_ == line_kind::dct1;

    // w^k = e^{-i pi k/L} for k = 0 .. L/2 as the product of a coarse and a
    // fine table entry (k = c*S + f).
    const int64_t pairs = L / 2 + 1;
    const int64_t S = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(pairs))));
    const buffer<double> table = rotation_tables(pi / static_cast<double>(L), S, (pairs + S - 1) / S);
    const double *fine = table.get(), *coarse = table.get() + 2 * S;

    const double *Z = period_;
    double *y = out_;
#pragma omp parallel if (threads_ > 1) default(none) shared(L, even, Z, y, pairs, S, fine, coarse)
    {
        for_pieces(pairs, 4096, [&](int64_t begin, int64_t end) {
            int64_t c = begin / S, f = begin % S;
            for (int64_t k = begin; k < end; ++k) {
                const double cos_c = coarse[2 * c], sin_c = coarse[2 * c + 1], cos_f = fine[2 * f],
                             sin_f = fine[2 * f + 1];
                if (++f == S) f = 0, ++c;
                const double a = Z[2 * k], b = Z[2 * k + 1];
                if (k == 0) {
                    if (even) y[0] = a + b, y[L] = a - b;
                    continue;
                }
                const double cos_k = cos_c * cos_f - sin_c * sin_f, sin_k = sin_c * cos_f + cos_c * sin_f;
                const double c_re = Z[2 * (L - k)], c_im = Z[2 * (L - k) + 1];
                const double sum_re = 0.5 * (a + c_re), difference_re = a - c_re;
                const double sum_im = b + c_im, difference_im = 0.5 * (b - c_im);
                if (even) {
                    // Re E_k and Re E_{L-k}; the imaginary parts vanish.
                    const double twisted = 0.5 * (sum_im * cos_k - difference_re * sin_k);
                    y[k] = sum_re + twisted;
                    y[L - k] = sum_re - twisted;
                } else {
                    // The DST-I at k-1 is -Im E_k; the real parts vanish.
                    const double twisted = 0.5 * (difference_re * cos_k + sum_im * sin_k);
                    y[k - 1] = twisted - difference_im;
                    y[L - k - 1] = twisted + difference_im;
                }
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
