// The grid FFT by lines on the library's threads (see grid_fft.hpp).
#include "util/grid_fft.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include <omp.h>

#include "core/window.hpp"
#include "util/fft_planning.hpp"

namespace kivf::detail {

namespace {

// Grid values per thread below which another thread costs more than it saves.
constexpr int64_t values_per_thread = int64_t{1} << 15;

// Bytes of one row of a block of strided lines: four cache lines, so that a
// block's copy streams whole lines and the block's transform stays in L1.
constexpr int block_bytes = 256;

bool is_dft(line_kind kind) { return kind == line_kind::dft_forward || kind == line_kind::dft_backward; }

} // namespace

grid_fft::grid_fft(int64_t d, const int64_t *n, line_kind kind, unsigned flags, double *in, double *out,
                   const data_runs *runs, confined_side side)
    : d_(d), n_(n), kind_(kind), flags_(flags), in_(in), out_(out), side_(side), width_(is_dft(kind) ? 2 : 1),
      block_(block_bytes / static_cast<int>(sizeof(double)) / (is_dft(kind) ? 2 : 1)) {
    if (!(flags & FFTW_ESTIMATE) || d < 1 || !in || !out) return;
    for (int64_t t = 0; t < d; ++t)
        if (n[t] < 1 || n[t] > INT_MAX) return;
    const int64_t points = product(n, d);
    if (points < threaded_fft_points) return;
    runs_ = buffer<data_runs>(d);
    for (int64_t t = 0; t < d; ++t) {
        const bool sound = runs && runs[t].low_end >= 0 && runs[t].low_end <= runs[t].high_begin &&
                           runs[t].high_begin <= n[t];
        runs_[t] = sound ? runs[t] : data_runs{n[t], n[t]};
    }
    threads_ = static_cast<int>(std::clamp<int64_t>(points / values_per_thread, 1, omp_get_max_threads()));
    ready_ = d == 1 ? !is_dft(kind) && plan_half_period() : plan_lines();
}

grid_fft::~grid_fft() {
    for (int64_t t = 0; t < strided_.size(); ++t) destroy_plan(strided_[t]);
    for (int64_t t = 0; t < strided_partial_.size(); ++t) destroy_plan(strided_partial_[t]);
    for (fftw_plan plan : contiguous_) destroy_plan(plan);
    destroy_plan(half_period_);
}

fftw_plan grid_fft::plan_line(int length, int howmany, int stride, int distance, double *data) const {
    if (is_dft(kind_)) {
        fftw_complex *values = reinterpret_cast<fftw_complex *>(data);
        return plan_many_dft_one_thread(1, &length, howmany, values, nullptr, stride, distance, values, nullptr,
                                        stride, distance,
                                        kind_ == line_kind::dft_forward ? FFTW_FORWARD : FFTW_BACKWARD, flags_);
    }
    const fftw_r2r_kind r2r = kind_ == line_kind::dct1 ? FFTW_REDFT00 : FFTW_RODFT00;
    return plan_many_r2r_one_thread(1, &length, howmany, data, nullptr, stride, distance, data, nullptr, stride,
                                    distance, &r2r, flags_);
}

void grid_fft::execute_line(fftw_plan plan, double *data) const {
    if (is_dft(kind_)) {
        fftw_complex *values = reinterpret_cast<fftw_complex *>(data);
        fftw_execute_dft(plan, values, values);
    } else {
        fftw_execute_r2r(plan, data, data);
    }
}

bool grid_fft::plan_lines() {
    const int64_t last = d_ - 1;
    stride_ = buffer<int64_t>(d_);
    stride_[last] = 1;
    for (int64_t t = last - 1; t >= 0; --t) stride_[t] = stride_[t + 1] * n_[t + 1];

    int64_t longest = 0;
    for (int64_t t = 0; t < last; ++t) longest = std::max(longest, n_[t]);
    // Whole cache lines per thread, so that every thread's block has the
    // alignment the strided plans were made for.
    scratch_per_thread_ = (longest * block_ * width_ + 7) / 8 * 8;
    scratch_ = buffer<double>(int64_t{threads_} * scratch_per_thread_);
    // The last block of a dimension whose lines are no multiple of block_
    // has a plan of its own: a whole block's transform would spend up to
    // half its work on lanes that hold nothing (129 = 4 * 32 + 1).
    const int partial = static_cast<int>(n_[last] % block_);
    strided_ = buffer<fftw_plan>(last);
    strided_partial_ = buffer<fftw_plan>(last);
    for (int64_t t = 0; t < last; ++t) strided_[t] = strided_partial_[t] = nullptr;
    for (int64_t t = 0; t < last; ++t) {
        const int length = static_cast<int>(n_[t]);
        strided_[t] = plan_line(length, block_, block_, 1, scratch_.get());
        if (partial > 0) strided_partial_[t] = plan_line(length, partial, block_, 1, scratch_.get());
        if (!strided_[t] || (partial > 0 && !strided_partial_[t])) return false;
    }

    // A contiguous line is transformed where it lies, so its plan must have
    // been made for its alignment: line k starts k * n[last] values in, and
    // the alignment repeats after at most 8 lines.
    double *data = side_ == confined_side::input ? in_ : out_;
    const int64_t lines = std::min<int64_t>(alignments, product(n_, last));
    int planned = 0;
    for (int64_t k = 0; k < lines; ++k) {
        double *start = data + k * n_[last] * width_;
        const int alignment = fftw_alignment_of(start);
        if (std::find(contiguous_alignment_, contiguous_alignment_ + planned, alignment) !=
            contiguous_alignment_ + planned)
            continue;
        contiguous_[planned] = plan_line(static_cast<int>(n_[last]), 1, 1, static_cast<int>(n_[last]), start);
        contiguous_alignment_[planned] = alignment;
        if (!contiguous_[planned++]) return false;
    }
    return true;
}

// The lines along dimension t as an odometer over the other dimensions, the
// last digit fastest; returns the number of levels.  Dimensions before t
// visit only their runs.  For t < d-1 the last dimension is visited in
// blocks of block_ lines (stride block_).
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

namespace {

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

} // namespace

void grid_fft::transform_contiguous(double *data) const {
    const int64_t last = d_ - 1;
    buffer<level> levels(d_);
    const int64_t count = line_levels(last, levels.get());
    const int64_t lines = positions(levels.get(), count);
    const level *odometer = levels.get();
#pragma omp parallel num_threads(threads_) default(none) shared(data, odometer, count, lines)
    {
        const index_range mine = my_static_slice(lines);
        for (int64_t task = mine.begin; task < mine.end; ++task) {
            double *start = data + decode(odometer, count, task).offset * width_;
            const int alignment = fftw_alignment_of(start);
            int which = 0;
            while (contiguous_alignment_[which] != alignment) ++which;
            execute_line(contiguous_[which], start);
        }
    }
}

void grid_fft::transform_strided(int64_t t, const double *source, double *target) const {
    const int64_t last = d_ - 1;
    buffer<level> levels(d_);
    const int64_t count = line_levels(t, levels.get());
    const int64_t tasks = positions(levels.get(), count);
    const level *odometer = levels.get();
    const int64_t length = n_[t], line_stride = stride_[t] * width_, n_last = n_[last];
    const fftw_plan whole = strided_[t], partial = strided_partial_[t];
    const int64_t row = int64_t{block_} * width_;
#pragma omp parallel num_threads(threads_) default(none) \
    shared(source, target, odometer, count, tasks, length, line_stride, n_last, whole, partial, row)
    {
        double *lines = scratch_.get() + int64_t{omp_get_thread_num()} * scratch_per_thread_;
        const index_range mine = my_static_slice(tasks);
        for (int64_t task = mine.begin; task < mine.end; ++task) {
            const line_position position = decode(odometer, count, task);
            const int64_t first = position.last_digit * block_;
            const int64_t offset = position.offset * width_;
            const int64_t lanes = std::min<int64_t>(block_, n_last - first);
            const size_t bytes = sizeof(double) * static_cast<size_t>(lanes * width_);
            for (int64_t k = 0; k < length; ++k) std::memcpy(lines + k * row, source + offset + k * line_stride, bytes);
            execute_line(lanes == block_ ? whole : partial, lines);
            for (int64_t k = 0; k < length; ++k) std::memcpy(target + offset + k * line_stride, lines + k * row, bytes);
        }
    }
}

// ---------------------------------------------------------------------------
// One real line through a complex DFT of half its period.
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

bool grid_fft::plan_half_period() {
    const int64_t half = kind_ == line_kind::dct1 ? n_[0] - 1 : n_[0] + 1;
    if (half < 2 || half > INT_MAX) return false;
    scratch_ = buffer<double>(2 * half);
    const int length = static_cast<int>(half);
    fftw_complex *z = reinterpret_cast<fftw_complex *>(scratch_.get());
    half_period_ = plan_dft(1, &length, z, z, FFTW_FORWARD, flags_, threads_);
    return half_period_ != nullptr;
}

void grid_fft::transform_half_period() const {
    const int64_t L = scratch_.size() / 2;
    const bool even = kind_ == line_kind::dct1;
    const double *x = in_;
    double *e = scratch_.get();
#pragma omp parallel num_threads(threads_) default(none) shared(L, even, x, e)
    {
        const index_range mine = my_static_slice(2 * L);
        if (even) {
            for (int64_t i = mine.begin; i < mine.end; ++i) e[i] = x[i <= L ? i : 2 * L - i];
        } else {
            for (int64_t i = mine.begin; i < mine.end; ++i)
                e[i] = i == 0 || i == L ? 0.0 : i < L ? x[i - 1] : -x[2 * L - i - 1];
        }
    }
    fftw_execute(half_period_);

    // w^k = e^{-i pi k/L} for k = 0 .. L/2 as the product of a coarse and a
    // fine table entry (k = c*S + f), each exact to rounding: a recurrence
    // would lose digits over a million steps, and a sine per k costs more
    // than the DFT.
    const int64_t pairs = L / 2 + 1;
    const int64_t S = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(pairs))));
    const int64_t coarse_count = (pairs + S - 1) / S;
    buffer<double> table(2 * (S + coarse_count));
    double *fine = table.get(), *coarse = table.get() + 2 * S;
    const double step = pi / static_cast<double>(L);
    for (int64_t f = 0; f < S; ++f) fine[2 * f] = std::cos(step * f), fine[2 * f + 1] = std::sin(step * f);
    for (int64_t c = 0; c < coarse_count; ++c)
        coarse[2 * c] = std::cos(step * (c * S)), coarse[2 * c + 1] = std::sin(step * (c * S));

    const double *Z = scratch_.get();
    double *y = out_;
#pragma omp parallel num_threads(threads_) default(none) shared(L, even, Z, y, pairs, S, fine, coarse)
    {
        const index_range mine = my_static_slice(pairs);
        int64_t c = mine.begin / S, f = mine.begin % S;
        for (int64_t k = mine.begin; k < mine.end; ++k) {
            const double cos_c = coarse[2 * c], sin_c = coarse[2 * c + 1], cos_f = fine[2 * f], sin_f = fine[2 * f + 1];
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
    }
}

void grid_fft::execute() const {
    if (!ready_) return;
    if (d_ == 1) {
        transform_half_period();
        return;
    }
    const int64_t last = d_ - 1;
    auto along = [&](int64_t t, double *source, double *target) {
        if (t == last)
            transform_contiguous(target);
        else
            transform_strided(t, source, target);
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
                    const data_runs *runs, confined_side side, fftw_plan own_plan) {
    const grid_fft lines(d, n, kind, flags, in, out, runs, side);
    if (lines.ready())
        lines.execute();
    else if (own_plan)
        fftw_execute(own_plan);
}

} // namespace kivf::detail
