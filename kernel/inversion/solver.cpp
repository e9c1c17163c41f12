// The iterative solver: Landweber, steepest descent, CGNR and CGNE over any
// plan that begins with the plan header.
//
// The operator is reached only through the header.  To apply A or A^H the
// solver copies the (damped or weighted) input into the plan's own f_hat or
// f, exchanges the plan's other pointer with the record's member that should
// receive the output, calls the plan's operation and exchanges the two back:
// outputs land in place, and the plan's pointers are exactly as found after
// every call.  A plan that replaces its output array on each call (releasing
// the one it was given) hands the replacement to the record this way, so the
// record never keeps a released array.  All damped and weighted quantities
// are formed by the copy into the plan, never in the solver's own arrays, so
// residual and normal_residual always hold the plain r and z of the current
// iterate.
//
// One template serves both records; the element type (kivf_complex or double)
// selects the vector kernels by overloading.  The kernels run on the calling
// thread, so the iterates do not depend on the thread count.
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "kivf.h"
#include "kivf_solver.h"
#include "util/common.hpp"
#include "util/memory.hpp"

namespace kivf::detail {
namespace {

constexpr unsigned method_bits = SOLVER_LANDWEBER | SOLVER_STEEPEST_DESCENT | SOLVER_CGNR | SOLVER_CGNE;

// The single method bit of a flag word, or 0 for none or several.
unsigned method_of(unsigned flags) {
    const unsigned bits = flags & method_bits;
    return (bits & (bits - 1)) ? 0 : bits;
}

template <class Element>
struct plan_header {
    KIVF_PLAN_HEADER(Element);
};

template <class Record>
using element_of = std::remove_pointer_t<decltype(Record::rhs)>;

// The vector kernels of both twins under one name each.
double dot(const kivf_complex *x, int64_t n) { return kivf_dot_complex(x, n); }
double dot(const double *x, int64_t n) { return kivf_dot_double(x, n); }
double dot_w(const kivf_complex *x, const double *w, int64_t n) { return kivf_dot_w_complex(x, w, n); }
double dot_w(const double *x, const double *w, int64_t n) { return kivf_dot_w_double(x, w, n); }
void cp(kivf_complex *x, const kivf_complex *y, int64_t n) { kivf_cp_complex(x, y, n); }
void cp(double *x, const double *y, int64_t n) { kivf_cp_double(x, y, n); }
void cp_w(kivf_complex *x, const double *w, const kivf_complex *y, int64_t n) { kivf_cp_w_complex(x, w, y, n); }
void cp_w(double *x, const double *w, const double *y, int64_t n) { kivf_cp_w_double(x, w, y, n); }
void upd_axpy(kivf_complex *x, const kivf_complex *y, int64_t n, double a) { kivf_upd_axpy_complex(x, y, n, a); }
void upd_axpy(double *x, const double *y, int64_t n, double a) { kivf_upd_axpy_double(x, y, n, a); }
void upd_xpay(kivf_complex *x, const kivf_complex *y, int64_t n, double a) { kivf_upd_xpay_complex(x, y, n, a); }
void upd_xpay(double *x, const double *y, int64_t n, double a) { kivf_upd_xpay_double(x, y, n, a); }
void upd_xpawy(kivf_complex *x, const double *w, const kivf_complex *y, int64_t n, double a) {
    kivf_upd_xpawy_complex(x, w, y, n, a);
}
void upd_xpawy(double *x, const double *w, const double *y, int64_t n, double a) {
    kivf_upd_xpawy_double(x, w, y, n, a);
}

// Re sum_j w_j conj(u_j) v_j (every w_j = 1 for a null w), in order on the
// calling thread.
double real_inner(const kivf_complex *u, const kivf_complex *v, const double *w, int64_t n) {
    double sum = 0.0;
    for (int64_t j = 0; j < n; ++j) sum += (w ? w[j] : 1.0) * (u[j][0] * v[j][0] + u[j][1] * v[j][1]);
    return sum;
}
double real_inner(const double *u, const double *v, const double *w, int64_t n) {
    double sum = 0.0;
    for (int64_t j = 0; j < n; ++j) sum += (w ? w[j] : 1.0) * u[j] * v[j];
    return sum;
}

// A step or search-direction factor.  Every denominator is a norm that
// vanishes only once the iteration has converged exactly: z = 0 makes v = 0
// (steepest descent, CGNR), r = 0 makes p = 0 (CGNE), and A^H W r = 0 with
// r != 0 (a least-squares solution under CGNE) makes p = 0 as well.  A factor
// of 0 there keeps the iterate where it is instead of turning it into NaN.
double ratio(double numerator, double denominator) {
    return denominator != 0.0 ? numerator / denominator : 0.0;
}

// The operations of one solver record on its plan.
template <class Record>
class iteration {
public:
    using element = element_of<Record>;

    explicit iteration(Record *record)
        : s_(record), plan_(static_cast<plan_header<element> *>(record->transform_plan)),
          N_(plan_->N_total), M_(plan_->M_total) {}

    void before_loop() {
        recompute_residuals();
        if (method() == SOLVER_CGNE) s_->dot_search_dir = s_->dot_normal_residual;
        if (method() == SOLVER_CGNR) cp(s_->search_dir, s_->normal_residual, N_);
    }

    void one_step() {
        switch (method()) {
        case SOLVER_LANDWEBER: landweber_step(); break;
        case SOLVER_STEEPEST_DESCENT: steepest_descent_step(); break;
        case SOLVER_CGNR: cgnr_step(); break;
        case SOLVER_CGNE: cgne_step(); break;
        default: break;
        }
    }

private:
    unsigned method() const { return method_of(s_->flags); }
    bool keeps_norms() const {
        return method() != SOLVER_LANDWEBER || (s_->flags & SOLVER_LANDWEBER_NORMS);
    }

    double norm_W(const element *u) const {
        return (s_->flags & SOLVER_WEIGHTS) ? dot_w(u, s_->weights, M_) : dot(u, M_);
    }
    double norm_D(const element *u) const {
        return (s_->flags & SOLVER_DAMPING) ? dot_w(u, s_->damping, N_) : dot(u, N_);
    }
    // Plan f_hat = D u.
    void load_damped(const element *u) {
        if (s_->flags & SOLVER_DAMPING)
            cp_w(plan_->f_hat, s_->damping, u, N_);
        else
            cp(plan_->f_hat, u, N_);
    }
    // Plan f = W r.
    void load_weighted(const element *r) {
        if (s_->flags & SOLVER_WEIGHTS)
            cp_w(plan_->f, s_->weights, r, M_);
        else
            cp(plan_->f, r, M_);
    }
    // x += a D u.
    void update_damped(element *x, const element *u, double a) {
        if (s_->flags & SOLVER_DAMPING)
            upd_xpawy(x, s_->damping, u, N_, a);
        else
            upd_xpay(x, u, N_, a);
    }

    // target = A (plan f_hat), by exchanging the record's member itself with
    // the plan's f: a plan that puts a new output array in its header on
    // every call (releasing the one it was given) leaves that array in the
    // record, and the plan gets its own array back either way.
    void trafo_into(element *&target) {
        std::swap(plan_->f, target);
        plan_->apply_trafo(plan_);
        std::swap(plan_->f, target);
    }
    // z = A^H W r, exchanged the same way with the plan's f_hat; search_dir
    // follows normal_residual where the two share one array.
    void adjoint_of_weighted_residual() {
        load_weighted(s_->residual);
        const bool shared = s_->normal_residual == s_->search_dir;
        std::swap(plan_->f_hat, s_->normal_residual);
        plan_->apply_adjoint(plan_);
        std::swap(plan_->f_hat, s_->normal_residual);
        if (shared) s_->search_dir = s_->normal_residual;
    }

    // r = y - A x and z = A^H W r from the iterate, with their norms unless
    // Landweber runs without them.
    void recompute_residuals() {
        cp(plan_->f_hat, s_->iterate, N_);
        trafo_into(s_->residual);
        upd_axpy(s_->residual, s_->rhs, M_, -1.0);
        if (keeps_norms()) s_->dot_residual = norm_W(s_->residual);
        adjoint_of_weighted_residual();
        if (keeps_norms()) s_->dot_normal_residual = norm_D(s_->normal_residual);
    }

    void landweber_step() {
        update_damped(s_->iterate, s_->normal_residual, s_->step_size);
        // Recomputed, not updated: Landweber runs many cheap steps, and a
        // residual carried along would drift from the iterate.
        recompute_residuals();
    }

    // Steepest descent and CGNR move along D u for u = z or p, with the step
    // that minimises the residual along that line.
    void line_step(const element *direction) {
        load_damped(direction);
        trafo_into(s_->residual_update);
        s_->dot_residual_update = norm_W(s_->residual_update);
        s_->step_size = ratio(s_->dot_normal_residual, s_->dot_residual_update);
        update_damped(s_->iterate, direction, s_->step_size);
        upd_xpay(s_->residual, s_->residual_update, M_, -s_->step_size);
        s_->dot_residual = norm_W(s_->residual);
        adjoint_of_weighted_residual();
    }

    void steepest_descent_step() {
        line_step(s_->normal_residual);
        s_->dot_normal_residual = norm_D(s_->normal_residual);
    }

    // CGNR ends for good (p = 0, and every later step keeps it so and
    // changes nothing) once the iterate solves the least-squares problem to
    // rounding: the residual has vanished, |r|_W <= 2^-45 |y|_W, or the
    // gradient has, |A^H W r|_D <= 2^-45 |W^1/2 A D^1/2| |r|_W (the norm
    // estimated from below by the last direction, |A D p|_W / |p|_D).  Beyond
    // that point the gradients are rounding errors whose ratios (beta, often
    // above 1) grew p without bound until the iterate overflowed.  An ended
    // step still applies both operators (to p = 0 and to W r), as every
    // step does.
    void cgnr_step() {
        const bool ended = dot(s_->search_dir, N_) == 0.0;
        const double direction = norm_D(s_->search_dir), samples = norm_W(s_->rhs);
        line_step(s_->search_dir); // step 0 for p = 0
        s_->dot_normal_residual_old = s_->dot_normal_residual;
        s_->dot_normal_residual = norm_D(s_->normal_residual);
        s_->search_dir_factor = 0.0;
        if (ended) return;
        s_->search_dir_factor = ratio(s_->dot_normal_residual, s_->dot_normal_residual_old);
        upd_axpy(s_->search_dir, s_->normal_residual, N_, s_->search_dir_factor);
        if (s_->dot_residual <= 0x1p-90 * samples ||
            s_->dot_normal_residual * direction <= 0x1p-90 * s_->dot_residual_update * s_->dot_residual)
            clear(s_->search_dir);
    }

    // Both operator outputs stay in the plan's own arrays: A D p is needed
    // only for the residual update and A^H W r only for the new direction.
    //
    // CGNE ends for good (p = 0, and every later step keeps it so and
    // changes nothing) where its formulas stop meaning anything in floating
    // point.  Without these ends it went on past the solution into
    // directions made of rounding errors, whose step |r|^2 / |p|^2 has no
    // bound, and drove the iterate to infinity and NaN.  It ends
    //  - when the residual has vanished to rounding, |r|_W <= 2^-45 |y|_W:
    //    the iterate solves the system;
    //  - when the new direction has vanished, |p|_D <= 2^-30 |A^H W r|_D:
    //    p = A^H W r + beta p cancelled to rounding, as it does exactly once
    //    the directions span every coefficient that the samples reach (after
    //    at most N_total steps; on an inconsistent system, M_total > N_total,
    //    before the residual can vanish);
    //  - instead of a step that would multiply |r|_W^2 by more than 2^52: a
    //    conjugate-gradient step multiplies it by at most cond(A D A^H)/4
    //    (Kantorovich's inequality), and no double-precision iteration
    //    resolves a condition number beyond 2^52;
    //  - when |r|_W exceeds 2^26 |y|_W (y != 0): the system is inconsistent,
    //    where conjugate gradients on A D A^H diverge even in exact
    //    arithmetic (CGNR is the method for it).
    // An ended step still applies both operators (A to D p = 0, A^H to W r),
    // so that the plan's arrays hold what every step leaves there.
    void cgne_step() {
        bool ended = s_->dot_search_dir == 0.0;
        const double samples = norm_W(s_->rhs), direction = s_->dot_search_dir;
        s_->step_size = s_->search_dir_factor = 0.0;
        load_damped(s_->search_dir);
        plan_->apply_trafo(plan_);
        if (!ended) {
            s_->dot_residual_update = norm_W(plan_->f);
            // |r - alpha A D p|_W^2 / |r|_W^2 for alpha = |r|^2 / |p|^2.
            const double along = real_inner(s_->residual, plan_->f, weights(), M_);
            const double growth = 1.0 - 2.0 * along / direction +
                                  (s_->dot_residual / direction) * (s_->dot_residual_update / direction);
            ended = !(growth <= 0x1p52);
        }
        if (!ended) {
            s_->step_size = ratio(s_->dot_residual, direction);
            update_damped(s_->iterate, s_->search_dir, s_->step_size);
            upd_xpay(s_->residual, plan_->f, M_, -s_->step_size);
            s_->dot_residual_old = s_->dot_residual;
            s_->dot_residual = norm_W(s_->residual);
            s_->search_dir_factor = ratio(s_->dot_residual, s_->dot_residual_old);
        }
        load_weighted(s_->residual);
        plan_->apply_adjoint(plan_);
        if (ended) return end_cgne();
        upd_axpy(s_->search_dir, plan_->f_hat, N_, s_->search_dir_factor);
        s_->dot_search_dir = norm_D(s_->search_dir);
        const bool diverged = samples > 0.0 && s_->dot_residual > 0x1p52 * samples;
        if (s_->dot_residual <= 0x1p-90 * samples || diverged ||
            s_->dot_search_dir <= 0x1p-60 * norm_D(plan_->f_hat))
            end_cgne();
    }
    void end_cgne() {
        clear(s_->search_dir);
        s_->dot_search_dir = 0.0;
    }
    void clear(element *u) { std::memset(static_cast<void *>(u), 0, sizeof(element) * static_cast<size_t>(N_)); }
    const double *weights() const { return (s_->flags & SOLVER_WEIGHTS) ? s_->weights : nullptr; }

    Record *s_;
    plan_header<element> *plan_;
    int64_t N_, M_;
};

template <class Record>
void clear_arrays(Record *s) {
    s->weights = s->damping = nullptr;
    s->rhs = s->iterate = s->residual = s->normal_residual = s->search_dir = s->residual_update = nullptr;
}

// The record can be iterated: one method and the arrays that it and the
// options need (a refused or finalised record has none; flags changed after
// the initialisation may ask for arrays it never made).
template <class Record>
bool ready(const Record *s) {
    const unsigned method = method_of(s->flags);
    const bool needs_update = method == SOLVER_STEEPEST_DESCENT || method == SOLVER_CGNR;
    return method != 0 && s->transform_plan && s->rhs && s->iterate && s->residual && s->search_dir &&
           s->normal_residual && (!needs_update || s->residual_update) &&
           (!(s->flags & SOLVER_WEIGHTS) || s->weights) && (!(s->flags & SOLVER_DAMPING) || s->damping);
}

template <class Record>
void init_advanced(Record *s, void *transform_plan, unsigned flags) {
    using element = element_of<Record>;
    if ((flags & method_bits) == 0) flags |= SOLVER_CGNR;
    s->transform_plan = transform_plan;
    s->flags = flags;
    clear_arrays(s);
    const unsigned method = method_of(flags);
    if (method == 0 || transform_plan == nullptr) {
        // Refused: one method would be honoured in the storage and another in
        // the steps.  NaN scalars fail every stopping test on dot_residual.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        s->step_size = s->search_dir_factor = s->dot_residual = s->dot_residual_old = nan;
        s->dot_normal_residual = s->dot_normal_residual_old = s->dot_search_dir = s->dot_residual_update = nan;
        return;
    }
    const auto *plan = static_cast<const plan_header<element> *>(transform_plan);
    const int64_t N = plan->N_total, M = plan->M_total;
    const bool own_normal_residual = method == SOLVER_CGNR;
    const bool has_update = method == SOLVER_CGNR || method == SOLVER_STEEPEST_DESCENT;
    // The arrays must fit together before any of them is allocated, as a
    // plan's do, and are written here (zeros), so that a later plan sees the
    // memory they take: granted one by one and unwritten, arrays beyond the
    // available memory passed, and the first step met the out-of-memory
    // killer.  The sample vectors are rhs, residual and residual_update, the
    // coefficient vectors iterate, search_dir and normal_residual.
    const int64_t sample_vectors = has_update ? 3 : 2, coefficient_vectors = own_normal_residual ? 3 : 2;
    memory_need need;
    need.add_bytes(saturating_product(sample_vectors, M), sizeof(element))
        .add_bytes(saturating_product(coefficient_vectors, N), sizeof(element));
    if (flags & SOLVER_WEIGHTS) need.add_bytes(M, sizeof(double));
    if (flags & SOLVER_DAMPING) need.add_bytes(N, sizeof(double));
    const required_together checked(need);
    s->rhs = allocate_zeroed<element>(M);
    s->residual = allocate_zeroed<element>(M);
    s->iterate = allocate_zeroed<element>(N);
    s->search_dir = allocate_zeroed<element>(N);
    s->normal_residual = own_normal_residual ? allocate_zeroed<element>(N) : s->search_dir;
    if (has_update) s->residual_update = allocate_zeroed<element>(M);
    if (flags & SOLVER_WEIGHTS) s->weights = allocate_zeroed<double>(M);
    if (flags & SOLVER_DAMPING) s->damping = allocate_zeroed<double>(N);
}

template <class Record>
void before_loop(Record *s) {
    if (ready(s)) iteration<Record>(s).before_loop();
}

template <class Record>
void one_step(Record *s) {
    if (ready(s)) iteration<Record>(s).one_step();
}

// Releases what init allocated, each block once, and nulls the members.  A
// refused record holds only nulls, so nothing is released.
template <class Record>
void finalize(Record *s) {
    auto release = [](auto *p) {
        if (p) kivf_free(p);
    };
    if (s->flags & SOLVER_WEIGHTS) release(s->weights);
    if (s->flags & SOLVER_DAMPING) release(s->damping);
    release(s->residual_update);
    if (s->normal_residual != s->search_dir) release(s->normal_residual);
    release(s->search_dir);
    release(s->iterate);
    release(s->residual);
    release(s->rhs);
    clear_arrays(s);
}

} // namespace
} // namespace kivf::detail

using namespace kivf::detail;

extern "C" {

void solver_init_advanced_complex(solver_plan_complex *ths, void *transform_plan, unsigned flags) {
    init_advanced(ths, transform_plan, flags);
}
void solver_init_advanced_double(solver_plan_double *ths, void *transform_plan, unsigned flags) {
    init_advanced(ths, transform_plan, flags);
}
void solver_init_complex(solver_plan_complex *ths, void *transform_plan) {
    init_advanced(ths, transform_plan, SOLVER_CGNR);
}
void solver_init_double(solver_plan_double *ths, void *transform_plan) {
    init_advanced(ths, transform_plan, SOLVER_CGNR);
}
void solver_before_loop_complex(solver_plan_complex *ths) { before_loop(ths); }
void solver_before_loop_double(solver_plan_double *ths) { before_loop(ths); }
void solver_loop_one_step_complex(solver_plan_complex *ths) { one_step(ths); }
void solver_loop_one_step_double(solver_plan_double *ths) { one_step(ths); }
void solver_finalize_complex(solver_plan_complex *ths) { finalize(ths); }
void solver_finalize_double(solver_plan_double *ths) { finalize(ths); }

} // extern "C"
