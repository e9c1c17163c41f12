// Polynomial-transform sets: creation, the per-family precomputation of the
// step matrices, release, and the Clenshaw evaluators the precomputation and
// the direct sums rest on.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <omp.h>

#include "spherical/fpt.hpp"
#include "spherical/fpt_memory.hpp"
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

// The backward evaluation of Q_k (y) and of its companion Q_k-1 started one
// index later (z, when kept); when tested, returns 1 at the first value with
// |y| > bound (or NaN), leaving later entries unwritten.
template <bool with_companion, bool test>
int clenshaw(const double *x, double *z, double *y, int size, int k, const double *alpha, const double *beta,
             const double *gamma, double bound) {
    for (int j = 0; j < size; ++j) {
        if (k <= 0) {
            if constexpr (with_companion) z[j] = 0.0;
            y[j] = 1.0;
            continue;
        }
        double a = 1.0, b = 0.0;
        for (int i = k; i >= 2; --i) {
            const double next = (alpha[i] * x[j] + beta[i]) * a + b;
            b = gamma[i] * a;
            a = next;
        }
        if constexpr (with_companion) z[j] = a;
        y[j] = (alpha[1] * x[j] + beta[1]) * a + b;
        if constexpr (test)
            if (!(std::fabs(y[j]) <= bound)) return 1;
    }
    return 0;
}

// The step (tau, l) whose k1 = plength*l + half - 1 is `k1`, as stored in
// the family, or null: k1 + 1 = 2^tau (2l + 1) names tau and l.
fpt_cascade_step *step_with_k1(const fpt_context *set, fpt_family &family, int64_t k1) {
    if (k1 < 1) return nullptr;
    const int tau = __builtin_ctzll(static_cast<unsigned long long>(k1 + 1));
    const int64_t l = ((k1 + 1) >> tau) / 2;
    if (tau < 1 || tau >= set->max_length_log2) return nullptr;
    const step_range range = steps_in_use(set, family.first_degree, tau);
    return l >= range.first && l < range.end ? &family.steps[tau][l] : nullptr;
}

// The matrices of every stabilised step of the family, from the start of
// the recurrence, at their Ns nodes:
//     a11 = Q_k1-1(x; 2), a12 = Q_k1(x; 2), a21 = Q_k1(x; 1), a22 = Q_k2(x; 1)
// (k2 = k1 + 1), or the two of them the half forms keep.  The associated
// polynomials are run forward, once per length Ns for all steps of that
// length, storing each degree where a step needs it: O(Ns^2) per length
// instead of O(Ns k1) per step.  Forward, the order-building factors of an
// associated Legendre family come first and shrink the values, which then
// stay finite; a backward (Clenshaw) evaluation would grow the recurrence
// part first and overflow at high orders (inf times an underflowed factor:
// NaN).  Scratch: 4 Ns doubles of work.
void evaluate_stabilised(const fpt_context *set, int m, fpt_family &family, const double *alpha, const double *beta,
                         const double *gamma) {
    double *scratch = set->work[0];
    for (int log2_Ns = 2; log2_Ns <= set->max_length_log2; ++log2_Ns) {
        const int Ns = 1 << log2_Ns;
        // The steps of this length: the highest degree they need, and whether
        // any keeps full blocks (the others use the first Ns/2 nodes).
        int64_t top = -1;
        bool full = false;
        for (int tau = 1; tau < set->max_length_log2; ++tau) {
            const int plength = 2 << tau, half = plength / 2;
            const step_range range = steps_in_use(set, family.first_degree, tau);
            for (int l = range.first; l < range.end; ++l) {
                const fpt_cascade_step &step = family.steps[tau][l];
                if (step.stable || step.stab_length != Ns) continue;
                const int k1 = plength * l + half - 1;
                top = std::max<int64_t>(top, k1 + 1);
                const stabilised_form form = stabilised_form_of(set->flags, m, k1);
                full = full || form == stabilised_form::full || form == stabilised_form::full_mirrored;
            }
        }
        if (top < 0) continue;
        const int count = full ? Ns : Ns / 2;
        const double *x = set->cheb_nodes[log2_Ns - 2];
        // q1 = Q_k(x; 1) and its predecessor, q2 = Q_k(x; 2) likewise.
        double *q1 = scratch, *q1_previous = q1 + Ns, *q2 = q1_previous + Ns, *q2_previous = q2 + Ns;
        for (int j = 0; j < count; ++j) {
            q1[j] = q2[j] = 1.0;
            q1_previous[j] = q2_previous[j] = 0.0;
        }
        for (int64_t k = 0; k <= top; ++k) {
            // Q_k(x; 2) is a11 of the step with k1 = k+1 and a12 of k1 = k;
            // Q_k(x; 1) is a21 of k1 = k and a22 of k1 = k-1.
            for (int64_t k1 = k - 1; k1 <= k + 1; ++k1) {
                const fpt_cascade_step *step = step_with_k1(set, family, k1);
                if (!step || step->stable || step->stab_length != Ns) continue;
                double *block = step->matrix;
                const double *values = nullptr;
                int index = 0, size = Ns;
                switch (stabilised_form_of(set->flags, m, static_cast<int>(k1))) {
                case stabilised_form::full:
                case stabilised_form::full_mirrored:
                    // blocks a11, a12, a21, a22
                    if (k1 == k + 1) values = q2, index = 0;
                    if (k1 == k) values = q2, index = 1;
                    break;
                case stabilised_form::even_half:
                    size = Ns / 2;
                    if (k1 == k + 1) values = q2, index = 0;
                    if (k1 == k) values = q2, index = 1;
                    break;
                case stabilised_form::odd_half:
                    size = Ns / 2;
                    if (k1 == k) values = q1, index = 0;
                    if (k1 == k - 1) values = q1, index = 1;
                    break;
                }
                if (values) std::memcpy(block + index * size, values, sizeof(double) * static_cast<size_t>(size));
                // The full forms take Q_k(x; 1) too.
                if (size == Ns && (k1 == k || k1 == k - 1))
                    std::memcpy(block + (k1 == k ? 2 : 3) * size, q1, sizeof(double) * static_cast<size_t>(size));
            }
            if (k == top) break;
            // One step forward: Q_k+1(x; c) from index c + k + 1.
            const int64_t i1 = 1 + k + 1, i2 = 2 + k + 1;
#pragma omp simd
            for (int j = 0; j < count; ++j) {
                const double next1 = (alpha[i1] * x[j] + beta[i1]) * q1[j] + gamma[i1] * q1_previous[j];
                const double next2 = (alpha[i2] * x[j] + beta[i2]) * q2[j] + gamma[i2] * q2_previous[j];
                q1_previous[j] = q1[j];
                q2_previous[j] = q2[j];
                q1[j] = next1;
                q2[j] = next2;
            }
        }
    }
}

// Makes storage (allocate) or only looks for the need of it (!allocate) for
// every stabilised step whose stable-sized matrix is too small for it;
// returns whether any was too small.  Allocates on the calling thread,
// outside any parallel region.
bool make_stabilised_storage(const fpt_context *set, int m, fpt_family &family, bool allocate_now) {
    bool needed = false;
    for (int tau = 1; tau < set->max_length_log2; ++tau) {
        const int plength = 2 << tau, half = plength / 2;
        const step_range range = steps_in_use(set, family.first_degree, tau);
        for (int l = range.first; l < range.end; ++l) {
            fpt_cascade_step &step = family.steps[tau][l];
            if (step.stable) continue;
            const int64_t need =
                stabilised_matrix_size(stabilised_form_of(set->flags, m, plength * l + half - 1), step.stab_length);
            if (need <= 4 * int64_t{stable_block_size(set->flags, m, plength, l)}) continue;
            needed = true;
            if (!allocate_now) return true;
            kivf_free(step.matrix);
            step.matrix = allocate<double>(need);
        }
    }
    return needed;
}

// The stable matrices of every step in use, by the threshold test; the steps
// that fail it are marked stabilised and given storage unless inside a
// parallel region.  Returns whether a marked step still lacks storage.
bool evaluate_steps(const fpt_context *set, int m, fpt_family &family, const double *alpha, const double *beta,
                    const double *gamma, double threshold) {
    const bool test = !(set->flags & FPT_SKIP_STABILISE);
    for (int tau = 1; tau < set->max_length_log2; ++tau) {
        const int plength = 2 << tau, half = plength / 2;
        const double *nodes = set->cheb_nodes[tau - 1];
        const step_range range = steps_in_use(set, family.first_degree, tau);
        for (int l = range.first; l < range.end; ++l) {
            fpt_cascade_step &step = family.steps[tau][l];
            const int c = plength * l + 1;
            const int size = stable_block_size(set->flags, m, plength, l);
            double *a11 = step.matrix, *a12 = a11 + size, *a21 = a12 + size, *a22 = a21 + size;
            bool unstable = false;
            if (test) {
                unstable = eval_clenshaw_thresh2(nodes, a11, a21, size, half - 1, alpha + c, beta + c, gamma + c,
                                                 threshold) ||
                           eval_clenshaw_thresh2(nodes, a12, a22, size, half, alpha + c, beta + c, gamma + c, threshold);
            } else {
                clenshaw<true, false>(nodes, a11, a21, size, half - 1, alpha + c, beta + c, gamma + c, 0.0);
                clenshaw<true, false>(nodes, a12, a22, size, half, alpha + c, beta + c, gamma + c, 0.0);
            }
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
        }
    }
    return make_stabilised_storage(set, m, family, !inside_parallel_region()) && inside_parallel_region();
}

} // namespace
} // namespace kivf::detail::fpt

using namespace kivf::detail;
using namespace kivf::detail::fpt;

extern "C" {

fpt_context *fpt_init(int M, int t, unsigned flags) {
    if (t < 1 || t > 29 || M < 0) return nullptr;
    memory_of_set(M, t, flags).require();
    fpt_context *set = allocate<fpt_context>(1);
    std::memset(set, 0, sizeof *set);
    const int N = 1 << t;
    set->flags = flags;
    set->family_count = M;
    set->max_length = N;
    set->max_length_log2 = t;

    if (!(flags & FPT_SHARED_FAMILIES)) {
        set->families = allocate_zeroed<fpt_family>(M);
        // Unset scale: the direct sums of a family never precomputed give NaN.
        for (int m = 0; m < M; ++m) set->families[m].gamma_0 = not_a_number;
    }

    set->cheb_nodes = allocate<double *>(t);
    for (int tau = 0; tau < t; ++tau) {
        const int L = 4 << tau;
        set->cheb_nodes[tau] = allocate<double>(L);
        for (int j = 0; j < L; ++j) set->cheb_nodes[tau][j] = chebyshev_node(j, L);
    }

    // The vectors are written here, as every block of an initialisation, so
    // that a later set or plan sees the memory they take.
    set->work = allocate_zeroed<kivf_complex>(2 * int64_t{N});
    set->result = allocate_zeroed<kivf_complex>(2 * int64_t{N});
    if (!(flags & FPT_SKIP_FAST)) {
        set->step_a = allocate_zeroed<kivf_complex>(N);
        set->step_b = allocate_zeroed<kivf_complex>(N);
        set->step_z = allocate_zeroed<kivf_complex>(N);
        set->values_plans = allocate<fftw_plan>(N + 2);
        set->values_transposed_plans = allocate<fftw_plan>(N + 2);
        for (int L = 0; L < N + 2; ++L) set->values_plans[L] = set->values_transposed_plans[L] = nullptr;
    }
    if (!(flags & FPT_SKIP_DIRECT)) {
        set->direct_nodes = allocate_zeroed<double>(N + 1);
        set->direct_temp = allocate_zeroed<kivf_complex>(N + 1);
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
            make_stabilised_storage(set, m, *family, true);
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
            make_stabilised_storage(set, m, *family, true);
            [[fallthrough]];
        case awaiting_values:
            evaluate_stabilised(set, m, *family, alpha, beta, gamma);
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
        if (evaluate_steps(set, m, *family, alpha, beta, gamma, threshold)) {
            family->precomputed = awaiting_storage;
        } else {
            evaluate_stabilised(set, m, *family, alpha, beta, gamma);
            family->precomputed = precomputed;
        }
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
    clenshaw<false, false>(x, nullptr, y, size, k, alpha, beta, gamma, 0.0);
}

int eval_clenshaw_thresh2(const double *x, double *z, double *y, int size, int k, const double *alpha,
                          const double *beta, const double *gamma, double threshold) {
    return clenshaw<true, true>(x, z, y, size, k, alpha, beta, gamma, std::fabs(threshold));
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
        // The sums over the nodes may be formed in any order (vector lanes).
        double sum_re = 0.0, sum_im = 0.0;
#pragma omp simd reduction(+ : sum_re, sum_im)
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
