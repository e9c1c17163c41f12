// Polynomial-transform sets: creation, the per-family precomputation of the
// step matrices, release, and the Clenshaw evaluators the precomputation and
// the direct sums rest on.
#include <cstring>

#include <omp.h>

#include "spherical/fpt.hpp"
#include "util/common.hpp"

namespace kivf::detail::fpt {

fftw_plan plan_pair_dct(int L, fftw_r2r_kind kind, kivf_complex *in, kivf_complex *out, unsigned flags) {
    const fftw_r2r_kind kinds[2] = {kind, kind};
    return plan_many_r2r_one_thread(1, &L, 2, in[0], nullptr, 2, 1, out[0], nullptr, 2, 1, kinds, flags);
}

namespace {

// The plans are made on `work` and executed on the step vectors and `result`
// too.  FFTW allows that only when the arrays share work's alignment, which
// replaced allocation hooks do not promise; plans that need not assume an
// alignment serve every buffer then.
unsigned cascade_planner_flags(const fpt_context *set) {
    const int alignment = fftw_alignment_of(set->work[0]);
    for (const kivf_complex *buffer : {set->result, set->step_a, set->step_b})
        if (buffer && fftw_alignment_of(const_cast<double *>(buffer[0])) != alignment)
            return FFTW_MEASURE | FFTW_UNALIGNED;
    return FFTW_MEASURE;
}

bool inside_parallel_region() { return omp_get_level() > 0; }

// The l range of level tau whose records a family of first degree k_start uses.
struct step_range {
    int first;
    int end;
};

step_range steps_in_use(const fpt_context *set, int k_start, int tau) {
    const int plength = 2 << tau;
    return {first_active_degree(k_start) / plength, set->max_length / plength};
}

// The four (or two) blocks of a stabilised step, from the start of the
// recurrence; `matrix` holds stabilised_matrix_size doubles.
void evaluate_stabilised(const fpt_context *set, int m, int plength, int l, const fpt_cascade_step &step,
                         const double *alpha, const double *beta, const double *gamma) {
    const int half = plength / 2, Ns = step.stab_length;
    const int k1 = plength * l + half - 1, k2 = k1 + 1;
    const double *nodes = set->cheb_nodes[step.stab_length_log2 - 2];
    double *block = step.matrix;
    switch (stabilised_form_of(set->flags, m, k1)) {
    case stabilised_form::full:
    case stabilised_form::full_mirrored:
        eval_clenshaw_thresh2(nodes, block, block + 2 * Ns, Ns, k1, alpha + 1, beta + 1, gamma + 1,
                              std::numeric_limits<double>::infinity());
        eval_clenshaw_thresh2(nodes, block + Ns, block + 3 * Ns, Ns, k2, alpha + 1, beta + 1, gamma + 1,
                              std::numeric_limits<double>::infinity());
        break;
    case stabilised_form::even_half:
        eval_clenshaw(nodes, block, Ns / 2, k1 - 1, alpha + 2, beta + 2, gamma + 2);
        eval_clenshaw(nodes, block + Ns / 2, Ns / 2, k1, alpha + 2, beta + 2, gamma + 2);
        break;
    case stabilised_form::odd_half:
        eval_clenshaw(nodes, block, Ns / 2, k1, alpha + 1, beta + 1, gamma + 1);
        eval_clenshaw(nodes, block + Ns / 2, Ns / 2, k2, alpha + 1, beta + 1, gamma + 1);
        break;
    }
}

// Makes storage for every stabilised step whose stable-sized matrix is too
// small for it.  On the calling thread, outside any parallel region.
void make_stabilised_storage(const fpt_context *set, int m, fpt_family &family) {
    for (int tau = 1; tau < set->max_length_log2; ++tau) {
        const int plength = 2 << tau, half = plength / 2;
        const step_range range = steps_in_use(set, family.first_degree, tau);
        for (int l = range.first; l < range.end; ++l) {
            fpt_cascade_step &step = family.steps[tau][l];
            if (step.stable) continue;
            const int64_t need =
                stabilised_matrix_size(stabilised_form_of(set->flags, m, plength * l + half - 1), step.stab_length);
            if (need <= 4 * int64_t{stable_block_size(set->flags, m, plength, l)}) continue;
            kivf_free(step.matrix);
            step.matrix = allocate<double>(need);
        }
    }
}

// Fills the matrices of the stabilised steps (their storage in place).
void evaluate_all_stabilised(const fpt_context *set, int m, fpt_family &family, const double *alpha,
                             const double *beta, const double *gamma) {
    for (int tau = 1; tau < set->max_length_log2; ++tau) {
        const int plength = 2 << tau;
        const step_range range = steps_in_use(set, family.first_degree, tau);
        for (int l = range.first; l < range.end; ++l)
            if (!family.steps[tau][l].stable)
                evaluate_stabilised(set, m, plength, l, family.steps[tau][l], alpha, beta, gamma);
    }
}

// The threshold test and the stable matrices of every step in use; steps
// that fail the test are stabilised at once where their storage allows or
// may be made here, and otherwise left marked.  Returns whether any step was
// left marked.
bool evaluate_steps(const fpt_context *set, int m, fpt_family &family, const double *alpha, const double *beta,
                    const double *gamma, double threshold) {
    const bool test = !(set->flags & FPT_SKIP_STABILISE);
    const bool may_allocate = !inside_parallel_region();
    const double no_bound = std::numeric_limits<double>::infinity();
    bool marked = false;
    for (int tau = 1; tau < set->max_length_log2; ++tau) {
        const int plength = 2 << tau, half = plength / 2;
        const double *nodes = set->cheb_nodes[tau - 1];
        const step_range range = steps_in_use(set, family.first_degree, tau);
        for (int l = range.first; l < range.end; ++l) {
            fpt_cascade_step &step = family.steps[tau][l];
            const int c = plength * l + 1;
            const int size = stable_block_size(set->flags, m, plength, l);
            double *a11 = step.matrix, *a12 = a11 + size, *a21 = a12 + size, *a22 = a21 + size;
            const double bound = test ? threshold : no_bound;
            bool unstable = eval_clenshaw_thresh2(nodes, a11, a21, size, half - 1, alpha + c, beta + c, gamma + c, bound);
            if (!unstable)
                unstable = eval_clenshaw_thresh2(nodes, a12, a22, size, half, alpha + c, beta + c, gamma + c, bound);
            if (!unstable) {
                step.stable = 1;
                step.step_gamma = gamma[c + 1];
                step.stab_length = step.stab_length_log2 = 0;
                continue;
            }
            int Ns = 0, log2_Ns = 0;
            kivf_next_power_of_2_exp_int((l + 1) * plength, &Ns, &log2_Ns);
            step.stable = 0;
            step.step_gamma = gamma[2];
            step.stab_length = Ns;
            step.stab_length_log2 = log2_Ns;
            const int k1 = plength * l + half - 1;
            const int64_t need = stabilised_matrix_size(stabilised_form_of(set->flags, m, k1), Ns);
            if (need > 4 * int64_t{size}) {
                if (!may_allocate) {
                    marked = true;
                    continue;
                }
                kivf_free(step.matrix);
                step.matrix = allocate<double>(need);
            }
            evaluate_stabilised(set, m, plength, l, step, alpha, beta, gamma);
        }
    }
    return marked;
}

} // namespace
} // namespace kivf::detail::fpt

using namespace kivf::detail;
using namespace kivf::detail::fpt;

extern "C" {

fpt_context *fpt_init(int M, int t, unsigned flags) {
    if (t < 1 || t > 29 || M < 0) return nullptr;
    fpt_context *set = allocate<fpt_context>(1);
    std::memset(set, 0, sizeof *set);
    const int N = 1 << t;
    set->flags = flags;
    set->family_count = M;
    set->max_length = N;
    set->max_length_log2 = t;

    if (!(flags & FPT_SHARED_FAMILIES)) {
        set->families = allocate<fpt_family>(M);
        std::memset(set->families, 0, sizeof(fpt_family) * static_cast<size_t>(M));
        // Unset scale: the direct sums of a family never precomputed give NaN.
        for (int m = 0; m < M; ++m) set->families[m].gamma_0 = not_a_number;
    }

    set->cheb_nodes = allocate<double *>(t);
    for (int tau = 0; tau < t; ++tau) {
        const int L = 4 << tau;
        set->cheb_nodes[tau] = allocate<double>(L);
        for (int j = 0; j < L; ++j) set->cheb_nodes[tau][j] = chebyshev_node(j, L);
    }

    set->work = allocate<kivf_complex>(2 * int64_t{N});
    set->result = allocate<kivf_complex>(2 * int64_t{N});
    if (!(flags & FPT_SKIP_FAST)) {
        set->step_a = allocate<kivf_complex>(N);
        set->step_b = allocate<kivf_complex>(N);
        set->step_z = allocate<kivf_complex>(N);
        set->values_plans = allocate<fftw_plan>(N + 2);
        set->values_transposed_plans = allocate<fftw_plan>(N + 2);
        for (int L = 0; L < N + 2; ++L) set->values_plans[L] = set->values_transposed_plans[L] = nullptr;
    }
    if (!(flags & FPT_SKIP_DIRECT)) {
        set->direct_nodes = allocate<double>(N + 1);
        set->direct_temp = allocate<kivf_complex>(N + 1);
    }

    const unsigned planner_flags = cascade_planner_flags(set);
    set->to_coeffs_plans = allocate<fftw_plan>(t);
    for (int tau = 0; tau < t; ++tau)
        set->to_coeffs_plans[tau] = plan_pair_dct(4 << tau, FFTW_REDFT10, set->work, set->work, planner_flags);
    set->to_values_plans = allocate<fftw_plan>(t);
    for (int tau = 0; tau < t; ++tau)
        set->to_values_plans[tau] = plan_pair_dct(4 << tau, FFTW_REDFT01, set->work, set->work, planner_flags);
    return set;
}

void fpt_precompute_1(fpt_context *set, int m, int k_start) {
    fpt_family *family = family_of(set, m);
    if (!family || k_start < 0) return;
    if (family->steps) {
        if (family->precomputed == awaiting_storage) {
            make_stabilised_storage(set, m, *family);
            family->precomputed = awaiting_values;
        }
        return;
    }
    const int N = set->max_length, t = set->max_length_log2;
    family->first_degree = k_start;
    family->top_alpha = family->top_beta = family->top_gamma = nullptr;
    if (!(set->flags & FPT_SKIP_FAST)) {
        family->top_alpha = allocate<double>(3 * (t - 1));
        family->top_beta = family->top_alpha + (t - 1);
        family->top_gamma = family->top_beta + (t - 1);
        family->steps = allocate<fpt_cascade_step *>(t);
        family->steps[0] = nullptr;
        for (int tau = 1; tau < t; ++tau) {
            const int plength = 2 << tau, count = N / plength;
            family->steps[tau] = allocate<fpt_cascade_step>(count);
            std::memset(family->steps[tau], 0, sizeof(fpt_cascade_step) * static_cast<size_t>(count));
            const step_range range = steps_in_use(set, k_start, tau);
            for (int l = range.first; l < range.end; ++l)
                family->steps[tau][l].matrix = allocate<double>(4 * stable_block_size(set->flags, m, plength, l));
        }
    }
    if (!(set->flags & (FPT_SKIP_DIRECT | FPT_BORROW_COEFFS)) && !family->direct_alpha) {
        family->direct_alpha = allocate<double>(3 * (int64_t{N} + 1));
        family->direct_beta = family->direct_alpha + (N + 1);
        family->direct_gamma = family->direct_beta + (N + 1);
        // Until the computation stage fills them the direct sums give NaN.
        for (int64_t i = 0; i < 3 * (int64_t{N} + 1); ++i) family->direct_alpha[i] = not_a_number;
    }
}

void fpt_precompute_2(fpt_context *set, int m, double *alpha, double *beta, double *gamma, int k_start,
                      double threshold) {
    fpt_family *family = family_of(set, m);
    if (!family || k_start < 0) return;
    if (family->steps) {
        switch (family->precomputed) {
        case precomputed:
            return;
        case awaiting_storage:
            if (inside_parallel_region()) return;
            make_stabilised_storage(set, m, *family);
            [[fallthrough]];
        case awaiting_values:
            evaluate_all_stabilised(set, m, *family, alpha, beta, gamma);
            family->precomputed = precomputed;
            return;
        default:
            break;
        }
        // The step records in use were made for the first degree of the
        // allocation stage; a lower one would reach records without storage.
        if (first_active_degree(k_start) >= first_active_degree(family->first_degree)) family->first_degree = k_start;
    } else {
        family->first_degree = k_start;
    }
    family->gamma_0 = gamma[0];

    if (!(set->flags & FPT_SKIP_FAST) && family->steps) {
        const int t = set->max_length_log2;
        for (int tau = 2; tau <= t; ++tau) {
            family->top_alpha[tau - 2] = alpha[1 << tau];
            family->top_beta[tau - 2] = beta[1 << tau];
            family->top_gamma[tau - 2] = gamma[1 << tau];
        }
        family->alpha_1 = alpha[1];
        family->beta_1 = beta[1];
        const bool marked = evaluate_steps(set, m, *family, alpha, beta, gamma, threshold);
        family->precomputed = marked ? awaiting_storage : precomputed;
    }

    if (!(set->flags & FPT_SKIP_DIRECT)) {
        const int64_t count = int64_t{set->max_length} + 1;
        if (set->flags & FPT_BORROW_COEFFS) {
            family->direct_alpha = alpha;
            family->direct_beta = beta;
            family->direct_gamma = gamma;
        } else if (family->direct_alpha) {
            std::memcpy(family->direct_alpha, alpha, sizeof(double) * static_cast<size_t>(count));
            std::memcpy(family->direct_beta, beta, sizeof(double) * static_cast<size_t>(count));
            std::memcpy(family->direct_gamma, gamma, sizeof(double) * static_cast<size_t>(count));
        }
    }
}

void fpt_precompute(fpt_context *set, int m, double *alpha, double *beta, double *gamma, int k_start,
                    double threshold) {
    fpt_precompute_1(set, m, k_start);
    fpt_precompute_2(set, m, alpha, beta, gamma, k_start, threshold);
}

void fpt_finalize(fpt_context *set) {
    if (!set) return;
    const int t = set->max_length_log2;
    if (!(set->flags & FPT_SHARED_FAMILIES) && set->families) {
        for (int m = 0; m < set->family_count; ++m) {
            fpt_family &family = set->families[m];
            if (family.steps) {
                for (int tau = 1; tau < t; ++tau) {
                    // Records outside the range in use were zeroed: null matrices.
                    for (int l = 0; l < set->max_length / (2 << tau); ++l) kivf_free(family.steps[tau][l].matrix);
                    kivf_free(family.steps[tau]);
                }
                kivf_free(family.steps);
            }
            kivf_free(family.top_alpha);
            if (!(set->flags & FPT_BORROW_COEFFS)) kivf_free(family.direct_alpha);
            family.direct_alpha = family.direct_beta = family.direct_gamma = nullptr;
        }
        kivf_free(set->families);
    }
    for (int tau = 0; tau < t; ++tau) kivf_free(set->cheb_nodes[tau]);
    kivf_free(set->cheb_nodes);
    kivf_free(set->work);
    kivf_free(set->result);
    for (int tau = 0; tau < t; ++tau) {
        destroy_plan(set->to_values_plans[tau]);
        destroy_plan(set->to_coeffs_plans[tau]);
    }
    kivf_free(set->to_values_plans);
    kivf_free(set->to_coeffs_plans);
    if (set->values_plans) {
        for (int L = 0; L < set->max_length + 2; ++L) {
            destroy_plan(set->values_plans[L]);
            destroy_plan(set->values_transposed_plans[L]);
        }
    }
    kivf_free(set->values_plans);
    kivf_free(set->values_transposed_plans);
    kivf_free(set->step_a);
    kivf_free(set->step_b);
    kivf_free(set->step_z);
    kivf_free(set->direct_nodes);
    kivf_free(set->direct_temp);
    kivf_free(set);
}

void eval_clenshaw(const double *x, double *y, int size, int k, const double *alpha, const double *beta,
                   const double *gamma) {
    for (int j = 0; j < size; ++j) {
        if (k <= 0) {
            y[j] = 1.0;
            continue;
        }
        double a = 1.0, b = 0.0;
        for (int i = k; i >= 2; --i) {
            const double next = (alpha[i] * x[j] + beta[i]) * a + b;
            b = gamma[i] * a;
            a = next;
        }
        y[j] = (alpha[1] * x[j] + beta[1]) * a + b;
    }
}

int eval_clenshaw_thresh2(const double *x, double *z, double *y, int size, int k, const double *alpha,
                          const double *beta, const double *gamma, double threshold) {
    const double bound = threshold < 0 ? -threshold : threshold;
    for (int j = 0; j < size; ++j) {
        if (k <= 0) {
            y[j] = 1.0;
            z[j] = 0.0;
            continue;
        }
        double a = 1.0, b = 0.0;
        for (int i = k; i >= 2; --i) {
            const double next = (alpha[i] * x[j] + beta[i]) * a + b;
            b = gamma[i] * a;
            a = next;
        }
        z[j] = a;
        y[j] = (alpha[1] * x[j] + beta[1]) * a + b;
        if ((y[j] < 0 ? -y[j] : y[j]) > bound) return 1;
    }
    return 0;
}

void eval_sum_clenshaw_transposed(int N, int M, kivf_complex *a, const double *x, kivf_complex *y,
                                  kivf_complex *temp, const double *alpha, const double *beta,
                                  const double *gamma, double lambda) {
    if (N < 0) return;
    if (M < 0) {
        fill(a, int64_t{N} + 1, 0.0);
        return;
    }
    // Level k holds lambda y_j R_k(x_j) in y and level k-1 in temp.
    a[0][0] = a[0][1] = 0.0;
    for (int j = 0; j <= M; ++j) {
        y[j][0] *= lambda;
        y[j][1] *= lambda;
        a[0][0] += y[j][0];
        a[0][1] += y[j][1];
    }
    if (N < 1) return;
    a[1][0] = a[1][1] = 0.0;
    for (int j = 0; j <= M; ++j) {
        const double factor = alpha[0] * x[j] + beta[0];
        temp[j][0] = y[j][0];
        temp[j][1] = y[j][1];
        y[j][0] *= factor;
        y[j][1] *= factor;
        a[1][0] += y[j][0];
        a[1][1] += y[j][1];
    }
    for (int k = 2; k <= N; ++k) {
        double sum_re = 0.0, sum_im = 0.0;
        for (int j = 0; j <= M; ++j) {
            const double factor = alpha[k - 1] * x[j] + beta[k - 1];
            const double re = factor * y[j][0] + gamma[k - 1] * temp[j][0];
            const double im = factor * y[j][1] + gamma[k - 1] * temp[j][1];
            temp[j][0] = y[j][0];
            temp[j][1] = y[j][1];
            y[j][0] = re;
            y[j][1] = im;
            sum_re += re;
            sum_im += im;
        }
        a[k][0] = sum_re;
        a[k][1] = sum_im;
    }
}

} // extern "C"
