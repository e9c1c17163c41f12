// The fit of the window rows: Chebyshev interpolation of every point's
// values on every interval in long double, converted to monomials at the
// interval's small end, and the degree raised until the rows meet their
// accuracy at check points.
#include "window_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "util/common.hpp"
#include "util/memory.hpp"

namespace kivf::detail {
namespace {

typedef long double wide;

constexpr wide pi_wide = 3.141592653589793238462643383279502884L;

// The window at point l of a row at f, r2 = m^2 - (m + f - l)^2 factored as
// (l - f)(2m - l + f), free of cancellation at the support edge; `scale`
// receives 1/(pi sqrt(-r2)) outside the support (the size of the sine
// branch's oscillation), 0 inside.
wide window_point(wide shape, int64_t m, wide f, int64_t l, wide *scale) {
    const wide r2 = (static_cast<wide>(l) - f) * (static_cast<wide>(2 * m - l) + f);
    *scale = 0;
    if (r2 > 0) return std::sinh(shape * std::sqrt(r2)) / (pi_wide * std::sqrt(r2));
    if (r2 < 0) {
        const wide r = std::sqrt(-r2);
        *scale = 1 / (pi_wide * r);
        return std::sin(shape * r) / (pi_wide * r);
    }
    return shape / pi_wide;
}

// Interval q is [q h, (q+1) h]; point l's variable t runs from the end where
// its distance from the node is largest (f = hi for l <= m, f = lo beyond).
struct point_variable {
    wide lo, hi;
    bool from_upper_end;
    wide f_of(wide t) const { return from_upper_end ? hi - t : lo + t; }
};

point_variable variable_of(int64_t m, int q, int64_t l) {
    const wide h = static_cast<wide>(1) / fit_pieces;
    return {q * h, (q + 1) * h, l <= m};
}

// cos(k pi (i + 1/2) / count) for k, i < count: the Chebyshev points (k = 1)
// and the values of T_k there.
struct chebyshev_table {
    int count;
    wide value[max_fit_degree + 1][max_fit_degree + 1];
    explicit chebyshev_table(int degree) : count(degree + 1) {
        for (int k = 0; k < count; ++k)
            for (int i = 0; i < count; ++i) value[k][i] = std::cos(k * pi_wide * (i + 0.5L) / count);
    }
};

// Monomial coefficients c[0 .. degree] in t of the polynomial that
// interpolates point l's values at the Chebyshev points of [0, h].
void fit_point(wide shape, int64_t m, wide shift, int q, int64_t l, const chebyshev_table &table, wide *c) {
    const point_variable var = variable_of(m, q, l);
    const wide h = var.hi - var.lo;
    const int count = table.count, degree = count - 1;
    wide value[max_fit_degree + 1], chebyshev[max_fit_degree + 1];
    for (int i = 0; i < count; ++i) {
        wide scale;
        value[i] = window_point(shape, m, var.f_of((table.value[1][i] + 1) * h / 2) + shift, l, &scale);
    }
    for (int k = 0; k < count; ++k) {
        wide sum = 0;
        for (int i = 0; i < count; ++i) sum += value[i] * table.value[k][i];
        chebyshev[k] = sum * 2 / count;
    }
    chebyshev[0] /= 2;
    // Sum of chebyshev[k] T_k(u), u = (2/h) t - 1: the powers of u by the
    // recurrence T_k = 2u T_(k-1) - T_(k-2), then those of t binomially.
    wide T_previous[max_fit_degree + 1] = {}, T_current[max_fit_degree + 1] = {}, in_u[max_fit_degree + 1] = {};
    T_previous[0] = 1;
    in_u[0] = chebyshev[0];
    if (degree >= 1) {
        T_current[1] = 1;
        in_u[1] += chebyshev[1];
    }
    for (int k = 2; k <= degree; ++k) {
        wide next[max_fit_degree + 1];
        for (int j = 0; j <= k; ++j) next[j] = -T_previous[j] + (j > 0 ? 2 * T_current[j - 1] : 0);
        for (int j = 0; j <= k; ++j) {
            in_u[j] += chebyshev[k] * next[j];
            T_previous[j] = T_current[j];
            T_current[j] = next[j];
        }
    }
    for (int i = 0; i <= degree; ++i) c[i] = 0;
    const wide stretch = 2 / h;
    for (int j = 0; j <= degree; ++j) {
        // (stretch t - 1)^j = sum over i of binom(j, i) stretch^i t^i (-1)^(j-i)
        wide binomial = 1, power = 1;
        for (int i = 0; i <= j; ++i) {
            c[i] += in_u[j] * binomial * power * ((j - i) % 2 ? -1 : 1);
            binomial = binomial * (j - i) / (i + 1);
            power *= stretch;
        }
    }
}

void fill_fit(double shape, int64_t m, wide shift, int degree, double *fit) {
    const int64_t width = window_width(m), padded = fit_padded_width(m);
    std::memset(fit, 0, sizeof(double) * static_cast<size_t>(fit_doubles(m)));
    fit[0] = degree;
    const chebyshev_table table(degree);
    for (int q = 0; q < fit_pieces; ++q) {
        double *piece = fit + 8 + q * (degree + 3) * padded;
        double *offset = piece, *slope = piece + padded, *coefficients = piece + 2 * padded;
        for (int64_t l = 0; l < width; ++l) {
            const point_variable var = variable_of(m, q, l);
            offset[l] = static_cast<double>(var.from_upper_end ? var.hi : -var.lo);
            slope[l] = var.from_upper_end ? -1.0 : 1.0;
            wide c[max_fit_degree + 1];
            fit_point(shape, m, shift, q, l, table, c);
            for (int i = 0; i <= degree; ++i) coefficients[i * padded + l] = static_cast<double>(c[i]);
        }
    }
}

// Units of 2^-53 a fitted value may be off inside the support, and the
// measure (relative units plus 1e-16 of the oscillation) outside.
constexpr double inner_target = 6.0, outer_target = 12.0;

// Whether the fitted rows meet the targets at a few points of every
// interval, its ends included.
bool meets_targets(double shape, int64_t m, wide shift, const double *fit) {
    const int64_t width = window_width(m);
    constexpr int checks = 7;
    double row[max_fit_width + 8];
    for (int q = 0; q < fit_pieces; ++q)
        for (int i = 0; i <= checks; ++i) {
            // The interval's ends and points between, off the Chebyshev points.
            const double f = (q + (i == checks ? 1.0 - 0x1p-40 : (i + 0.37 * (i > 0)) / checks)) / fit_pieces;
            fitted_row(fit, m, f, row);
            for (int64_t l = 0; l < width; ++l) {
                wide scale;
                const wide exact = window_point(shape, m, f + shift, l, &scale);
                const double error = static_cast<double>(std::fabs(static_cast<wide>(row[l]) - exact));
                const double unit = static_cast<double>(std::fabs(exact)) * 0x1p-53;
                const bool outside = scale > 0;
                if (outside ? error > outer_target * unit + 4e-16 * static_cast<double>(scale)
                            : error > inner_target * unit)
                    return false;
            }
        }
    return true;
}

} // namespace

bool window_fit_available(int64_t m) {
    // The fit loses what long double adds to double in its monomial
    // conversion; a long double that is only a double cannot carry it.
    return m >= 0 && window_width(m) <= max_fit_width && std::numeric_limits<wide>::digits >= 64;
}

void fit_window(double shape, int64_t m, double *fit, bool half_step) {
    const wide shift = half_step ? -0.5L : 0.0L;
    for (int degree = 6; degree < max_fit_degree; ++degree) {
        fill_fit(shape, m, shift, degree, fit);
        if (meets_targets(shape, m, shift, fit)) return;
    }
    fill_fit(shape, m, shift, max_fit_degree, fit);
}

namespace {

// The allocator a block came from: the hooks installed when it was made
// (both null: the library's own).  A fit is handed only to plans of its
// regime and goes back through that regime's release, so that a caller who
// changes the hooks between plans never gets a block of the other allocator,
// nor has one released through it.
struct allocation_regime {
    void *(*malloc_hook)(size_t);
    void (*free_hook)(void *);
    bool operator==(const allocation_regime &other) const {
        return malloc_hook == other.malloc_hook && free_hook == other.free_hook;
    }
};

// One shared fit at the start of its own block, its values from the next
// whole cache line on: its key (the shape's bits, so that equal shapes meet
// and nothing else does), its regime, the plans that hold it, and when the
// last of them let it go.
struct shared_fit {
    shared_fit *next;
    void *block; // as the allocator returned it
    allocation_regime regime;
    uint64_t shape_bits;
    int64_t m;
    bool half_step;
    int64_t users;
    uint64_t released_at;
};

constexpr size_t fit_header_bytes = (sizeof(shared_fit) + 63) / 64 * 64;

double *values_of(shared_fit *entry) {
    return reinterpret_cast<double *>(reinterpret_cast<char *>(entry) + fit_header_bytes);
}

// Constant-initialised, so the library still has no static initialiser; the
// list stays reachable from here until the process ends.
std::mutex shared_fits_lock;
shared_fit *shared_fits = nullptr;
uint64_t release_count = 0;
// Hooks (by their free function) whose unused fits are kept as the library's
// own are; none unless a host asks (see keep_window_fits_under).
void (*kept_hooked_regime)(void *) = nullptr;

uint64_t bits_of(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool keeps_unused(const shared_fit &entry) {
    if (!entry.regime.free_hook) return !entry.regime.malloc_hook;
    return entry.regime.free_hook == kept_hooked_regime;
}

shared_fit *find_shared_fit(uint64_t shape_bits, int64_t m, bool half_step, const allocation_regime &regime) {
    for (shared_fit *entry = shared_fits; entry; entry = entry->next)
        if (entry->shape_bits == shape_bits && entry->m == m && entry->half_step == half_step &&
            entry->regime == regime)
            return entry;
    return nullptr;
}

void *allocate_in(const allocation_regime &regime, size_t bytes) {
    return allocate_block_through(regime.malloc_hook, bytes, false);
}

void release_in(const allocation_regime &regime, void *block) {
    if (regime.free_hook)
        regime.free_hook(block);
    else
        release_unhooked_block(block);
}

// A fit (one user) in a block of its own degree's size, from the regime's
// allocator (the hooks may have changed since the regime was read): a low
// degree needs well under half of the largest layout.  A failed allocation
// takes kivf_malloc's path; should a hook's report unwind from it, the
// scratch goes back on the way.
shared_fit *make_fit(double shape, int64_t m, bool half_step, const allocation_regime &regime) {
    struct scratch {
        const allocation_regime &regime;
        double *values;
        ~scratch() { release_in(regime, values); }
    } full{regime, static_cast<double *>(allocate_in(regime, sizeof(double) * static_cast<size_t>(fit_doubles(m))))};
    fit_window(shape, m, full.values, half_step);
    const size_t used = sizeof(double) * static_cast<size_t>(fit_used_doubles(full.values, m));
    // 64 bytes of slack align the header to a cache line whatever the
    // allocator's own alignment.
    void *block = allocate_in(regime, 64 + fit_header_bytes + used);
    shared_fit *entry = new (align_to_line(static_cast<char *>(block)))
        shared_fit{nullptr, block, regime, bits_of(shape), m, half_step, 1, 0};
    std::memcpy(values_of(entry), full.values, used);
    return entry;
}

// Gives the blocks of a list of unlinked fits back to their allocators;
// outside the lock, since a hook may take locks of its own.
void release_fit_blocks(shared_fit *list) {
    while (list) {
        shared_fit *entry = list;
        list = entry->next;
        release_in(entry->regime, entry->block);
    }
}

// Under the lock: unlinks the unused fits that are not kept, and the least
// recently released kept ones beyond kept_window_fits, into the list returned.
shared_fit *unlink_unused_fits_beyond_limit() {
    shared_fit *dropped = nullptr;
    for (shared_fit **link = &shared_fits; *link;) {
        shared_fit *entry = *link;
        if (entry->users == 0 && !keeps_unused(*entry)) {
            *link = entry->next;
            entry->next = dropped;
            dropped = entry;
        } else {
            link = &entry->next;
        }
    }
    for (;;) {
        int64_t unused = 0;
        shared_fit **oldest = nullptr;
        for (shared_fit **link = &shared_fits; *link; link = &(*link)->next)
            if ((*link)->users == 0) {
                ++unused;
                if (!oldest || (*link)->released_at < (*oldest)->released_at) oldest = link;
            }
        if (unused <= kept_window_fits) return dropped;
        shared_fit *entry = *oldest;
        *oldest = entry->next;
        entry->next = dropped;
        dropped = entry;
    }
}

} // namespace

const double *acquire_window_fit(double shape, int64_t m, bool half_step) {
    const uint64_t key = bits_of(shape);
    const allocation_regime regime = {kivf_malloc_hook, kivf_free_hook};
    {
        const std::lock_guard<std::mutex> hold(shared_fits_lock);
        if (shared_fit *entry = find_shared_fit(key, m, half_step, regime)) {
            ++entry->users;
            return values_of(entry);
        }
    }
    // Made without the lock, so that plans of other shapes need not wait;
    // should another thread have made the same fit meanwhile, its copy
    // serves (the bits are the same) and this one goes.
    shared_fit *made = make_fit(shape, m, half_step, regime);
    shared_fit *spare = nullptr;
    double *values;
    {
        const std::lock_guard<std::mutex> hold(shared_fits_lock);
        if (shared_fit *entry = find_shared_fit(key, m, half_step, regime)) {
            ++entry->users;
            values = values_of(entry);
            spare = made;
        } else {
            made->next = shared_fits;
            shared_fits = made;
            values = values_of(made);
        }
    }
    release_fit_blocks(spare);
    return values;
}

void release_window_fit(const double *fit) {
    if (!fit) return;
    shared_fit *dropped = nullptr;
    {
        const std::lock_guard<std::mutex> hold(shared_fits_lock);
        for (shared_fit *entry = shared_fits; entry; entry = entry->next) {
            if (values_of(entry) != fit) continue;
            if (entry->users > 0 && --entry->users == 0) {
                entry->released_at = ++release_count;
                dropped = unlink_unused_fits_beyond_limit();
            }
            break;
        }
    }
    release_fit_blocks(dropped);
}

void keep_window_fits_under(void (*free_hook)(void *)) {
    const std::lock_guard<std::mutex> hold(shared_fits_lock);
    kept_hooked_regime = free_hook;
}

void drop_window_fits_under(void (*free_hook)(void *)) {
    if (!free_hook) return;
    shared_fit *dropped = nullptr;
    {
        const std::lock_guard<std::mutex> hold(shared_fits_lock);
        if (kept_hooked_regime == free_hook) kept_hooked_regime = nullptr;
        for (shared_fit **link = &shared_fits; *link;) {
            shared_fit *entry = *link;
            if (entry->regime.free_hook == free_hook) {
                *link = entry->next;
                entry->next = dropped;
                dropped = entry;
            } else {
                link = &entry->next;
            }
        }
    }
    release_fit_blocks(dropped);
}

bool holds_shared_window_fit(const void *block) {
    const std::lock_guard<std::mutex> hold(shared_fits_lock);
    for (const shared_fit *entry = shared_fits; entry; entry = entry->next)
        if (entry->block == block) return true;
    return false;
}

window_fit_counts shared_window_fit_counts() {
    const std::lock_guard<std::mutex> hold(shared_fits_lock);
    window_fit_counts counts = {0, 0};
    for (const shared_fit *entry = shared_fits; entry; entry = entry->next)
        ++(entry->users > 0 ? counts.in_use : counts.kept);
    return counts;
}

void fitted_row(const double *fit, int64_t m, double f, double *out) {
    fitted_row_inline(fit, fit_padded_width(m), fit_padded_width(m), f, out);
}

} // namespace kivf::detail
