/* Iterative inversion of a transform plan: Landweber, steepest descent, CGNR
 * and CGNE.
 *
 * Given samples y (M_total values) the solver computes coefficients x
 * (N_total values) with A x close to y, where A is a plan's forward operation
 * (apply_trafo) and A^H its adjoint (apply_adjoint).  With sample weights W =
 * diag(weights) and coefficient damping D = diag(damping) (each the identity
 * when its option is off):
 *
 *   CGNR, Landweber and steepest descent minimise ||y - A x||_W^2 = sum_j
 *   w_j |y_j - (A x)_j|^2.  Started from x = 0 they tend to the solution of
 *   least W-norm residual that, among those, has the least
 *   sum_k |x_k|^2 / d_k: with full column rank the weighted
 *   least-squares solution (A^H W A)^{-1} A^H W y, whatever the damping; with
 *   full row rank the interpolant D A^H (A D A^H)^{-1} y.
 *   CGNE solves a consistent system A x = y (typically M_total < N_total)
 *   and tends to the same damped minimum-norm solution D A^H (A D A^H)^{-1} y;
 *   on an inconsistent system it stops where it can go no further (see
 *   solver_loop_one_step_complex), at no solution in particular.
 *
 * The caller owns the loop: one call to solver_loop_one_step_* is one step,
 * and the caller stops by its own rule, for example when dot_residual falls
 * below a bound or after a fixed number of steps.
 *
 * Which plans.  Any plan record whose first members are the plan header of
 * kivf.h (KIVF_PLAN_HEADER) filled as below: kivf_plan with the _complex
 * functions, kivc_plan and kivs_plan with the _double functions, and plans of
 * other modules built the same way: kivn_plan, the mri_inh plans (kivf_mri.h)
 * and kivh_plan with KIVH_CLEAR_UNUSED (without it its adjoint leaves work
 * values in the entries of f_hat that hold no coefficient, which the solver
 * counts, and the iteration diverges).  Not kivr_plan as it is: its N_total
 * holds the bandwidth B, not the coefficient count, so the solver's arrays
 * would be too short.  The solver touches the plan only through the header:
 *   - N_total and M_total must be the element counts of f_hat and f, and must
 *     not change while the solver record exists;
 *   - f_hat and f must point to arrays of that many elements; the solver
 *     overwrites their contents as scratch;
 *   - apply_trafo(plan) must compute f from f_hat, apply_adjoint(plan) f_hat
 *     from f, reading the arrays that the plan's pointers name at the time
 *     of the call, and the adjoint must be the true adjoint of the forward
 *     operation.  For the duration of an operation the solver exchanges the
 *     plan's output pointer with one of its own array members and exchanges
 *     them back afterwards.  The operation either writes into the array it
 *     is given (every plan of this library does), or releases that array
 *     with kivf_free and puts a new one from kivf_malloc in its header; the
 *     new array then becomes the record's member.
 * The plan must be ready to run before solver_before_loop_* (nodes set and
 * precomputations done, as its own functions require).  For plans that write
 * into the array they are given, the plan's f_hat and f pointers are exactly
 * those it had before after every solver call; their contents are not (after
 * a CGNE step f holds W r and f_hat holds A^H W r, which a CGNE step computes
 * in the plan's own arrays).  For plans that replace their arrays, the
 * record's residual, residual_update, normal_residual and search_dir members
 * may change from call to call (read them again after each call; rhs,
 * iterate, weights and damping never move), and a CGNE step leaves the plan
 * with the arrays its operations put there.
 * The solver never owns, checks or releases the plan.  A record and its plan
 * must not be used by another thread during a solver call.
 *
 * Life cycle:
 *   1. solver_init_complex (CGNR) or solver_init_advanced_complex (any method
 *      and options) allocates the record's arrays; their contents are
 *      undefined.
 *   2. The caller fills rhs with y, iterate with the initial guess (often 0),
 *      weights (SOLVER_WEIGHTS), damping (SOLVER_DAMPING) and, for
 *      SOLVER_LANDWEBER, step_size.
 *   3. solver_before_loop_complex: residual, norms and first search direction
 *      from rhs and iterate.  Call it again to restart from the current
 *      iterate, or after changing rhs, weights or damping.
 *   4. Any number of solver_loop_one_step_complex; the result is in iterate.
 *   5. solver_finalize_complex releases the arrays; the record may then be
 *      initialised again.
 * The _double functions do the same for real plans on solver_plan_double.
 * Nothing is allocated after step 1.  The vector operations run on the
 * calling thread; only the plan's own operations run in parallel.
 *
 * Example (a kivf_plan with nodes set and precomputed, y its M samples and
 * w their weights), stopping when |y - A x|_W <= 1e-10 |y|_W: with
 * SOLVER_WEIGHTS dot_residual is the weighted |r|_W^2, so the norm of y is
 * weighted alike (kivf_dot_complex without the option):
 *
 *   solver_plan_complex s;
 *   solver_init_advanced_complex(&s, &plan, SOLVER_CGNR | SOLVER_WEIGHTS | SOLVER_DAMPING);
 *   memcpy(s.rhs, y, sizeof(kivf_complex) * plan.M_total);
 *   memcpy(s.weights, w, sizeof(double) * plan.M_total);
 *   memset(s.iterate, 0, sizeof(kivf_complex) * plan.N_total);
 *   for (k = 0; k < plan.N_total; ++k) s.damping[k] = ...;
 *   y_norm = kivf_dot_w_complex(s.rhs, s.weights, plan.M_total);
 *   solver_before_loop_complex(&s);
 *   for (l = 0; l < 50 && s.dot_residual > 1e-20 * y_norm; ++l)
 *       solver_loop_one_step_complex(&s);
 *   ... read s.iterate ...
 *   solver_finalize_complex(&s);
 */
#ifndef KIVF_SOLVER_H
#define KIVF_SOLVER_H

#include "kivf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The flag word.  Exactly one method bit: */
/* x += step_size D A^H W r with the caller's step_size; |r|_W never grows
 * for 0 < step_size < 2 / ||W^1/2 A D^1/2||^2 (spectral norm). */
#define SOLVER_LANDWEBER (1U << 0)
#define SOLVER_STEEPEST_DESCENT (1U << 1) /* the same with the best step along D A^H W r */
#define SOLVER_CGNR (1U << 2)             /* conjugate gradients on A^H W A x = A^H W y */
#define SOLVER_CGNE (1U << 3)             /* conjugate gradients on A D A^H u = y, x = D A^H u */
/* Options: */
#define SOLVER_LANDWEBER_NORMS (1U << 4) /* Landweber also keeps dot_residual, dot_normal_residual */
#define SOLVER_WEIGHTS (1U << 5)         /* allocate weights, use W = diag(weights) */
#define SOLVER_DAMPING (1U << 6)         /* allocate damping, use D = diag(damping) */

/* The members of both solver records, in this order; element_type is
 * kivf_complex or double.  Norms below are |u|_W^2 = sum_j w_j |u_j|^2 over
 * M_total samples and |u|_D^2 = sum_k d_k |u_k|^2 over N_total coefficients
 * (plain sums of squares without the option).
 *
 *   transform_plan    the operator A: a plan beginning with the plan header;
 *                     not owned
 *   flags             method and option bits, as given to init (see below)
 *   weights           M_total weights w_j >= 0 (SOLVER_WEIGHTS; else null)
 *   damping           N_total factors d_k > 0 (SOLVER_DAMPING; else null);
 *                     d_k = 0 keeps x_k at its initial value
 *   rhs               M_total samples y; filled by the caller
 *   iterate           N_total values: the initial guess, then the solution x
 *   residual          M_total values r = y - A x
 *   normal_residual   N_total values z = A^H W r; its own array with
 *                     SOLVER_CGNR, otherwise the same array as search_dir
 *   search_dir        N_total values: the search direction p (CGNR, CGNE)
 *   residual_update   M_total values v = A D p (CGNR) or A D z (steepest
 *                     descent); null for the other methods
 *   step_size         the step alpha: set by the caller for Landweber (it may
 *                     change between steps), computed by the other methods
 *   search_dir_factor beta of the conjugate-gradient updates
 *   dot_residual      |r|_W^2, the usual stopping quantity
 *   dot_residual_old  the previous dot_residual (CGNE)
 *   dot_normal_residual      |z|_D^2 (CGNE: set by before_loop only)
 *   dot_normal_residual_old  the previous dot_normal_residual (CGNR)
 *   dot_search_dir    |p|_D^2 (CGNE)
 *   dot_residual_update  |v|_W^2 (steepest descent, CGNR; CGNE: |A D p|_W^2)
 *
 * Which scalars a method keeps current after each step: Landweber only
 * step_size (and dot_residual, dot_normal_residual with
 * SOLVER_LANDWEBER_NORMS; without it neither before_loop nor a step touches
 * them); steepest descent step_size, dot_residual, dot_normal_residual,
 * dot_residual_update; CGNR these and search_dir_factor,
 * dot_normal_residual_old; CGNE step_size, search_dir_factor, dot_residual,
 * dot_residual_old, dot_search_dir, dot_residual_update. */
#define KIVF_SOLVER_PLAN_MEMBERS(element_type)                              \
    void *transform_plan;                                                   \
    unsigned flags;                                                         \
    double *weights;                                                        \
    double *damping;                                                        \
    element_type *rhs;                                                      \
    element_type *iterate;                                                  \
    element_type *residual;                                                 \
    element_type *normal_residual;                                          \
    element_type *search_dir;                                               \
    element_type *residual_update;                                          \
    double step_size;                                                       \
    double search_dir_factor;                                               \
    double dot_residual;                                                    \
    double dot_residual_old;                                                \
    double dot_normal_residual;                                             \
    double dot_normal_residual_old;                                         \
    double dot_search_dir;                                                  \
    double dot_residual_update

/* For plans with complex coefficients and samples (kivf_plan). */
typedef struct {
    KIVF_SOLVER_PLAN_MEMBERS(kivf_complex);
} solver_plan_complex;

/* For plans with real coefficients and samples (kivc_plan, kivs_plan). */
typedef struct {
    KIVF_SOLVER_PLAN_MEMBERS(double);
} solver_plan_double;

/* Stores transform_plan and flags and allocates, through kivf_malloc, rhs,
 * residual, iterate and search_dir, then what the method needs
 * (normal_residual and residual_update for CGNR, residual_update for steepest
 * descent), then weights (SOLVER_WEIGHTS) and damping (SOLVER_DAMPING).
 * Sizes come from the plan's N_total and M_total.  Members that are not
 * allocated are set to null; the scalars are not set.  As a plan's
 * initialisation does (see kivf_malloc in kivf.h), it refuses arrays that
 * together exceed the available memory before allocating any of them, and
 * writes the blocks it allocates, so that a later plan sees the memory they
 * take.  What the arrays hold is yours to set (rhs, iterate and the
 * options' arrays, before solver_before_loop_*).
 *
 * Flags with no method bit select SOLVER_CGNR, which is added to the stored
 * flags.  Flags with more than one method bit, or a null transform_plan, are
 * refused: nothing is allocated, every array member is null, every scalar is
 * NaN, and before_loop, loop_one_step and finalize do nothing on the record.
 * A caller detects the refusal by iterate == NULL.  Do not change the method,
 * SOLVER_WEIGHTS or SOLVER_DAMPING bits of flags after initialisation
 * (SOLVER_LANDWEBER_NORMS may be toggled); before_loop and loop_one_step do
 * nothing on a record whose flags ask for an array it does not have. */
void solver_init_advanced_complex(solver_plan_complex *ths, void *transform_plan, unsigned flags);
void solver_init_advanced_double(solver_plan_double *ths, void *transform_plan, unsigned flags);

/* solver_init_advanced_* with flags = SOLVER_CGNR. */
void solver_init_complex(solver_plan_complex *ths, void *transform_plan);
void solver_init_double(solver_plan_double *ths, void *transform_plan);

/* Starts (or restarts) the iteration from rhs, iterate and the options'
 * arrays: residual = rhs - A iterate, normal_residual = A^H W residual, the
 * norms (not for Landweber without SOLVER_LANDWEBER_NORMS), and for CGNR and
 * CGNE the first search direction p = z.  Applies A once and A^H once. */
void solver_before_loop_complex(solver_plan_complex *ths);
void solver_before_loop_double(solver_plan_double *ths);

/* One step of the method; iterate, residual and the method's scalars then
 * describe the new iterate.  Applies A once and A^H once.
 *
 * A fixed number of steps is safe: no step turns iterate into NaN or
 * infinity once the iteration has done what it can.  Where a denominator is
 * exactly zero (a zero residual, or A^H W r = 0 at a least-squares solution)
 * the factor is 0 and the step leaves iterate unchanged.  The two conjugate
 * gradient methods end for good where their formulas lose their meaning in
 * floating point: they set search_dir to zero (CGNE also dot_search_dir),
 * and every later step sets step_size and search_dir_factor to 0 and leaves
 * iterate, residual and search_dir as they are (it still applies A and
 * A^H), until solver_before_loop_* starts again.  CGNR ends once the residual has vanished to rounding, |r|_W <=
 * 2^-45 |y|_W, or the gradient has, |A^H W r|_D <= 2^-45 ||W^1/2 A D^1/2||
 * |r|_W.  CGNE ends once the residual has vanished, |r|_W <= 2^-45 |y|_W;
 * once its direction has cancelled to rounding, |p|_D <= 2^-30
 * |A^H W r|_D (as it does exactly after at most N_total steps on an
 * inconsistent system); before a step that would multiply |r|_W^2 by more
 * than 2^52 (no conjugate-gradient step of an operator that double
 * precision resolves does); and once |r|_W exceeds 2^26 |y|_W for y != 0
 * (an inconsistent system, on which CGNE diverges even in exact arithmetic:
 * use CGNR there).  Steepest descent never increases |r|_W, and Landweber
 * with a step_size below the bound above converges; neither divides by a
 * vanishing quantity. */
void solver_loop_one_step_complex(solver_plan_complex *ths);
void solver_loop_one_step_double(solver_plan_double *ths);

/* Releases through kivf_free every array that init allocated (search_dir,
 * shared with normal_residual by Landweber, steepest descent and CGNE, only
 * once) and sets the array members to null, so a second call does nothing.
 * The transform plan is left alone. */
void solver_finalize_complex(solver_plan_complex *ths);
void solver_finalize_double(solver_plan_double *ths);

#ifdef __cplusplus
}
#endif

#endif
