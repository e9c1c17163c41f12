// The summation plan: the kernel stage (regularised kernel, its Fourier
// coefficients and the near table), the source and target stages with their
// embedded transform plans, the precomputations and the release.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/plan.hpp"
#include "summation.hpp"
#include "util/arguments.hpp"
#include "util/common.hpp"
#include "util/fft_planning.hpp"
#include "util/grid_fft.hpp"
#include "util/memory.hpp"

using namespace kivf::detail;

namespace {

constexpr unsigned embedded_fftw_flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;
constexpr unsigned embedded_flags_1d = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | CREATE_FFT_PLANS | OUT_OF_PLACE_FFT;
constexpr unsigned source_flags =
    PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | CREATE_FFT_PLANS | SORT_NODE_INDICES | ADJOINT_OMP_BLOCKWISE;
constexpr unsigned target_flags = PRE_PHI_HUT_INV | PRE_PSI_PER_DIM | CREATE_FFT_PLANS | SORT_NODE_INDICES;

// Sizes that no 32-bit count or no address space can hold are out-of-memory
// conditions (refuse_allocation).

// base^exponent, or -1 when it exceeds limit.
int64_t bounded_power(int64_t base, int exponent, int64_t limit) {
    int64_t result = 1;
    for (int t = 0; t < exponent; ++t) {
        if (base != 0 && result > limit / base) return -1;
        result *= base;
    }
    return result > limit ? -1 : result;
}

constexpr int64_t int_limit = std::numeric_limits<int>::max();

// A count of values of T that an array can hold; refused otherwise.
template <class T>
int64_t checked_count(int64_t count) {
    if (count < 0 || static_cast<uint64_t>(count) > SIZE_MAX / sizeof(T)) refuse_allocation();
    return count;
}

// Every block of the summation is written (zeros) when it is allocated, so
// that a later plan sees the memory it takes.
template <class T>
T *allocate_checked(int64_t count) {
    return allocate_zeroed<T>(checked_count<T>(count));
}

// Ad, the number of intervals of the near table.
int64_t near_table_intervals(int d, kivk_kernel kernel, int p) {
    const int64_t q = p;
    if (d == 1) return saturating_product(4, q, q);
    if (kernel == one_over_x) {
        // max(10, ceil(1.4 / e^(1/4))) for the accuracies e = 1e-3, 1e-4,
        // 1e-5, 1e-6, 1e-6, 1e-7 of p = 2 .. 7.
        static const int intervals[6] = {10, 14, 25, 45, 45, 79};
        return (p >= 2 && p <= 7) ? intervals[p - 2] : 140;
    }
    return saturating_product(2, q, q);
}

bool has_near_table(const kivk_plan *plan) { return plan->eps_I > 0 && !(plan->flags & NEAR_FIELD_DIRECT); }

// Ad of a plan with a near table, refused where its entries exceed an int.
int64_t checked_near_table_intervals(const kivk_plan *plan) {
    const int64_t Ad = near_table_intervals(plan->d, plan->kernel, plan->p);
    if (Ad > int_limit - 5) refuse_allocation();
    return Ad;
}

// The near table's entries for Ad intervals: the Ad + 1 points of the inner
// zone ([-eps_I, eps_I] for d = 1, the distances [0, eps_I] beyond) and two
// more past each of its outer ends.
int64_t near_table_entries(int d, int64_t Ad) { return d == 1 ? Ad + 5 : Ad + 3; }

// n^d, the kernel's Fourier coefficients (b) and f_hat.
int64_t kernel_coefficients(const kivk_plan *plan) {
    return checked_count<kivf_complex>(bounded_power(plan->n, plan->d, std::numeric_limits<int64_t>::max()));
}

memory_need kernel_stage_need(const kivk_plan *plan) {
    memory_need need;
    if (has_near_table(plan)) need.add<kivf_complex>(near_table_entries(plan->d, checked_near_table_intervals(plan)));
    const int64_t coefficients = kernel_coefficients(plan);
    return need.add<kivf_complex>(coefficients).add<kivf_complex>(coefficients);
}

void fill_near_table(kivk_plan *plan) {
    const int Ad = plan->near_table_size;
    const int64_t entries = near_table_entries(plan->d, Ad);
#pragma omp parallel default(none) shared(plan, Ad, entries)
    {
        const index_range range = my_static_slice(entries);
        for (int64_t e = range.begin; e < range.end; ++e) {
            kivk_complex value;
            if (plan->d == 1) {
                const int64_t i = e - Ad / 2 - 2;
                value = regkern1(plan->kernel, plan->p, plan->kernel_param, 2.0 * i * plan->eps_I / Ad,
                                 plan->eps_I, plan->eps_B);
            } else {
                value = regkern3(plan->kernel, plan->p, plan->kernel_param, e * plan->eps_I / Ad, plan->eps_I,
                                 plan->eps_B);
            }
            plan->near_table[e][0] = value.re;
            plan->near_table[e][1] = value.im;
        }
    }
}

// Samples of K_R on the n^d grid of the period, scaled by 1/n^d: entry i at
// the point 1/2 - i/n (d = 1), or at the distance of (k_t/n - 1/2)_t from the
// origin with k_t the base-n digits of i.
void fill_kernel_samples(kivk_plan *plan, int64_t count) {
    const int d = plan->d;
    const int64_t n = plan->n;
    const double scale = 1.0 / static_cast<double>(count);
#pragma omp parallel default(none) shared(plan, count, d, n, scale)
    {
        const index_range range = my_static_slice(count);
        for (int64_t i = range.begin; i < range.end; ++i) {
            kivk_complex value;
            if (d == 1) {
                value = regkern1(plan->kernel, plan->p, plan->kernel_param, 0.5 - static_cast<double>(i) / n,
                                 plan->eps_I, plan->eps_B);
            } else {
                double sum = 0.0;
                int64_t rest = i;
                for (int t = 0; t < d; ++t) {
                    const double offset = static_cast<double>(rest % n) / n - 0.5;
                    sum += offset * offset;
                    rest /= n;
                }
                value = regkern3(plan->kernel, plan->p, plan->kernel_param, std::sqrt(sum), plan->eps_I,
                                 plan->eps_B);
            }
            plan->b[i][0] = value.re * scale;
            plan->b[i][1] = value.im * scale;
        }
    }
}

unsigned source_plan_flags(const kivk_plan *plan) { return plan->d == 1 ? embedded_flags_1d : source_flags; }
unsigned target_plan_flags(const kivk_plan *plan) { return plan->d == 1 ? embedded_flags_1d : target_flags; }

// The sizes of an embedded plan: the kernel's n coefficients and
// nn_oversampled FFT points in every dimension.
struct embedded_sizes {
    buffer<int> N, n;
    embedded_sizes(const kivk_plan *plan, int nn_oversampled) : N(plan->d), n(plan->d) {
        for (int t = 0; t < plan->d; ++t) {
            N[t] = plan->n;
            n[t] = nn_oversampled;
        }
    }
};

memory_need embedded_plan_need(const kivk_plan *plan, int M, int nn_oversampled, int m, unsigned flags) {
    const embedded_sizes sizes(plan, nn_oversampled);
    return core_plan_need(plan->d, sizes.N.get(), M, sizes.n.get(), m, 0, flags);
}

void init_embedded_plan(kivf_plan *inner, const kivk_plan *plan, int M, int nn_oversampled, int m,
                        unsigned flags) {
    const embedded_sizes sizes(plan, nn_oversampled);
    kivf_init_guru(inner, plan->d, sizes.N.get(), M, sizes.n.get(), m, flags, embedded_fftw_flags);
    inner->f_hat = plan->f_hat;
}

// The window precomputation that the embedded plan's flags ask for.
void precompute_window(kivf_plan *inner) {
    if (inner->flags & PRE_LIN_PSI) kivf_precompute_lin_psi(inner);
    if (inner->flags & PRE_PSI_PER_DIM) kivf_precompute_psi(inner);
    if (inner->flags & PRE_PSI_TENSOR) kivf_precompute_full_psi(inner);
}

// The near field searches a box grid, or keeps the caller's order of the
// sources for the kd-tree.  The search gives NaN beyond three dimensions: no
// grid there.
bool has_box_grid(const kivk_plan *plan) {
    return plan->eps_I > 0 && (plan->flags & NEAR_FIELD_GRID) && plan->d >= 1 && plan->d <= 3;
}
bool keeps_source_order(const kivk_plan *plan) {
    return plan->eps_I > 0 && !(plan->flags & NEAR_FIELD_GRID) && (plan->flags & KEEP_SOURCE_ORDER);
}

struct box_count {
    int64_t per_dim, total;
};

// Boxes of side eps_I over the ball's bounding cube; eps_B >= 1/2 leaves one
// box.  The count is formed in floating point first, so that a tiny eps_I
// cannot overflow an integer before it is refused.
box_count box_grid_of(const kivk_plan *plan) {
    const double per_dim = std::floor((0.5 - plan->eps_B) / plan->eps_I) + 1;
    int64_t B = 1;
    if (per_dim > static_cast<double>(int_limit))
        refuse_allocation();
    else if (per_dim > 1)
        B = static_cast<int64_t>(per_dim);
    const int64_t total = bounded_power(B, plan->d, int_limit - 1);
    if (total < 0) refuse_allocation();
    return {B, total};
}

memory_need source_stage_need(const kivk_plan *plan, int N_total, int nn_oversampled, int m) {
    const int64_t sources = checked_count<kivf_complex>(N_total), coordinates = sources * plan->d;
    memory_need need = embedded_plan_need(plan, N_total, nn_oversampled, m, source_plan_flags(plan));
    need.add<kivf_complex>(sources).add<double>(coordinates); // alpha, x
    // The box grid's starts, and as many counters for the grouping of the
    // sources (precompute's scratch), the grouped sources.
    if (has_box_grid(plan))
        need.add<int>(2 * box_grid_of(plan).total + 1).add<kivf_complex>(sources).add<double>(coordinates);
    else if (keeps_source_order(plan))
        need.add<int>(sources);
    return need;
}

memory_need target_stage_need(const kivk_plan *plan, int M_total, int nn_oversampled, int m) {
    const int64_t targets = checked_count<kivf_complex>(M_total);
    return embedded_plan_need(plan, M_total, nn_oversampled, m, target_plan_flags(plan))
        .add<kivf_complex>(targets)
        .add<double>(targets * plan->d); // f, y
}

void make_box_grid(kivk_plan *plan) {
    const box_count boxes = box_grid_of(plan);
    plan->boxes_per_dim = static_cast<int>(boxes.per_dim);
    plan->box_total = static_cast<int>(boxes.total);
    // Empty boxes (zeros) until the sources are grouped.
    plan->box_start = allocate_checked<int>(boxes.total + 1);
    plan->boxed_alpha = allocate_checked<kivf_complex>(plan->N_total);
    plan->boxed_x = allocate_checked<double>(static_cast<int64_t>(plan->N_total) * plan->d);
}

void store_kernel_parameters(kivk_plan *plan, int d, kivk_kernel kernel, double *param, unsigned flags, int n, int p,
                             double eps_I, double eps_B) {
    plan->d = d;
    plan->kernel = kernel;
    plan->kernel_param = param;
    plan->flags = flags;
    plan->p = p;
    plan->eps_I = eps_I;
    plan->eps_B = eps_B;
    plan->n = n;
    // Null first, so that a stage cut short by an allocation failure can
    // still be released.
    plan->near_table = nullptr;
    plan->near_table_size = 0;
    plan->b = nullptr;
    plan->f_hat = nullptr;
    plan->kernel_fft_plan = nullptr;
}

// The library's kernels that read their shape parameter c = param[0]; the
// others, and a caller's own, may be given no parameters.
bool reads_shape_parameter(kivk_kernel kernel) {
    for (kivk_kernel k : {gaussian, multiquadric, inverse_multiquadric, inverse_multiquadric3, sinc_kernel, cosc, kcot,
                          log_sin, laplacian_rbf, der_laplacian_rbf, xx_gaussian})
        if (kernel == k) return true;
    return false;
}

// The arguments of the kernel stage that no plan can be made of.
void require_kernel(kivk_kernel kernel, const double *param, int n, const char *entry) {
    if (!kernel) refuse_argument(entry, "kernel", "is null");
    if (reads_shape_parameter(kernel)) require_array(param, entry, "param");
    require_non_negative(n, entry, "n");
}

// The oversampled FFT length of the embedded plans, 2n (as large as an int
// goes: a grid so large is refused for its memory anyway).
int oversampled_length(int n) { return static_cast<int>(std::min<int64_t>(2 * int64_t{n}, int_limit)); }

// The kernel stage of a plan whose parameters are stored.
void build_kernel_stage(kivk_plan *plan) {
    const required_together checked(kernel_stage_need(plan));
    const int d = plan->d, n = plan->n;
    if (has_near_table(plan)) {
        const int64_t Ad = checked_near_table_intervals(plan);
        plan->near_table_size = static_cast<int>(Ad);
        plan->near_table = allocate_checked<kivf_complex>(near_table_entries(d, Ad));
    }

    const int64_t coefficients = kernel_coefficients(plan);
    plan->b = allocate_checked<kivf_complex>(coefficients);
    plan->f_hat = allocate_checked<kivf_complex>(coefficients);
    {
        buffer<int> lengths(d);
        for (int t = 0; t < d; ++t) lengths[t] = n;
        plan->kernel_fft_plan =
            plan_dft(d, lengths.get(), plan->b, plan->b, FFTW_FORWARD, FFTW_ESTIMATE, planner_threads(coefficients));
    }

    if (plan->near_table) fill_near_table(plan);
    fill_kernel_samples(plan, coefficients);
    // Shift the origin to the first sample, transform, and shift the zero
    // frequency back to the centre, the coefficient order of the transforms.
    buffer<int64_t> shape(d);
    for (int t = 0; t < d; ++t) shape[t] = n;
    kivf_fftshift_complex(plan->b, d, shape.get());
    transform_grid(d, shape.get(), line_kind::dft_forward, FFTW_ESTIMATE, &plan->b[0][0], &plan->b[0][0], nullptr,
                   confined_side::output, plan->kernel_fft_plan);
    kivf_fftshift_complex(plan->b, d, shape.get());
}

} // namespace

extern "C" {

void kivk_init_guru_kernel(kivk_plan *plan, int d, kivk_kernel kernel, double *param, unsigned flags, int n, int p,
                           double eps_I, double eps_B) {
    require_kernel(kernel, param, n, "kivk_init_guru_kernel");
    store_kernel_parameters(plan, d, kernel, param, flags, n, p, eps_I, eps_B);
    build_kernel_stage(plan);
}

void kivk_init_guru_source_nodes(kivk_plan *plan, int N_total, int nn_oversampled, int m) {
    require_non_negative(N_total, "kivk_init_guru_source_nodes", "N_total");
    plan->N_total = N_total;
    plan->x = nullptr;
    plan->alpha = nullptr;
    plan->box_start = nullptr;
    plan->boxed_x = nullptr;
    plan->boxed_alpha = nullptr;
    plan->source_order = nullptr;
    plan->box_total = 0;
    plan->boxes_per_dim = 0;

    const required_together checked(source_stage_need(plan, N_total, nn_oversampled, m));
    init_embedded_plan(&plan->source_plan, plan, N_total, nn_oversampled, m, source_plan_flags(plan));
    // Zeroed, so that a summation before the coefficients are set is
    // deterministic.
    plan->alpha = allocate_checked<kivf_complex>(N_total);

    if (has_box_grid(plan)) {
        make_box_grid(plan);
    } else if (keeps_source_order(plan)) {
        plan->source_order = allocate_checked<int>(N_total);
        for (int k = 0; k < N_total; ++k) plan->source_order[k] = k;
    }

    // x last: a plan has sources exactly when x is set.
    plan->x = allocate_checked<double>(static_cast<int64_t>(N_total) * plan->d);
    plan->source_plan.f = plan->alpha;
    plan->source_plan.x = plan->x;
}

void kivk_init_guru_target_nodes(kivk_plan *plan, int M_total, int nn_oversampled, int m) {
    require_non_negative(M_total, "kivk_init_guru_target_nodes", "M_total");
    plan->M_total = M_total;
    plan->y = nullptr;
    plan->f = nullptr;
    const required_together checked(target_stage_need(plan, M_total, nn_oversampled, m));
    init_embedded_plan(&plan->target_plan, plan, M_total, nn_oversampled, m, target_plan_flags(plan));
    plan->f = allocate_checked<kivf_complex>(M_total);
    // y last: a plan has targets exactly when y is set.
    plan->y = allocate_checked<double>(static_cast<int64_t>(M_total) * plan->d);
    plan->target_plan.f = plan->f;
    plan->target_plan.x = plan->y;
}

void kivk_init_guru(kivk_plan *plan, int d, int N_total, int M_total, kivk_kernel kernel, double *param,
                    unsigned flags, int n, int m, int p, double eps_I, double eps_B) {
    require_kernel(kernel, param, n, "kivk_init_guru");
    require_non_negative(N_total, "kivk_init_guru", "N_total");
    require_non_negative(M_total, "kivk_init_guru", "M_total");
    store_kernel_parameters(plan, d, kernel, param, flags, n, p, eps_I, eps_B);
    const int nn_oversampled = oversampled_length(n);
    // The three stages' arrays, both embedded plans' included, must fit
    // together before any of them is allocated.
    memory_need need = kernel_stage_need(plan);
    need.add_need(source_stage_need(plan, N_total, nn_oversampled, m))
        .add_need(target_stage_need(plan, M_total, nn_oversampled, m));
    const required_together checked(need);
    build_kernel_stage(plan);
    kivk_init_guru_source_nodes(plan, N_total, nn_oversampled, m);
    kivk_init_guru_target_nodes(plan, M_total, nn_oversampled, m);
}

void kivk_precompute_source_nodes(kivk_plan *plan) {
    if (plan->eps_I > 0) {
        if (plan->flags & NEAR_FIELD_GRID)
            group_sources_by_box(plan);
        else if (plan->N_total > 1)
            BuildTree(plan->d, 0, plan->x, plan->alpha, plan->source_order, plan->N_total);
    }
    precompute_window(&plan->source_plan);
}

void kivk_precompute_target_nodes(kivk_plan *plan) { precompute_window(&plan->target_plan); }

void kivk_precompute(kivk_plan *plan) {
    kivk_precompute_source_nodes(plan);
    kivk_precompute_target_nodes(plan);
}

void kivk_group_sources_by_box(kivk_plan *plan) {
    if (plan->eps_I > 0 && (plan->flags & NEAR_FIELD_GRID)) group_sources_by_box(plan);
}

void kivk_finalize_source_nodes(kivk_plan *plan) {
    kivf_free(plan->x);
    kivf_free(plan->alpha);
    kivf_finalize(&plan->source_plan);
    kivf_free(plan->box_start);
    kivf_free(plan->boxed_alpha);
    kivf_free(plan->boxed_x);
    kivf_free(plan->source_order);
    plan->x = nullptr;
    plan->alpha = nullptr;
    plan->box_start = nullptr;
    plan->boxed_alpha = nullptr;
    plan->boxed_x = nullptr;
    plan->source_order = nullptr;
}

void kivk_finalize_target_nodes(kivk_plan *plan) {
    kivf_free(plan->y);
    kivf_free(plan->f);
    kivf_finalize(&plan->target_plan);
    plan->y = nullptr;
    plan->f = nullptr;
}

void kivk_finalize_kernel(kivk_plan *plan) {
    kivf_free(plan->near_table);
    destroy_plan(plan->kernel_fft_plan);
    kivf_free(plan->b);
    kivf_free(plan->f_hat);
    plan->near_table = nullptr;
    plan->kernel_fft_plan = nullptr;
    plan->b = nullptr;
    plan->f_hat = nullptr;
}

void kivk_finalize(kivk_plan *plan) {
    if (plan->y) kivk_finalize_target_nodes(plan);
    if (plan->x || plan->alpha) kivk_finalize_source_nodes(plan);
    kivk_finalize_kernel(plan);
}

} // extern "C"
