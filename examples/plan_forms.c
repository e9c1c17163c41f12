/* Makes a core plan by every initialisation form, validates each with
 * kivf_check and releases it. */
#include <stdio.h>
#include <string.h>

#include "kivf.h"

/* Writes all d * M_total coordinates by cycling through 97 evenly spaced values from -0.5 to -0.5
   + 96/97, so every node lies in [-0.5, 0.5); for example, i = 97 starts again at -0.5. */
static void fill_nodes(kivf_plan *plan) {
    int64_t i, count = plan->d * plan->M_total;
    for (i = 0; i < count; ++i) plan->x[i] = -0.5 + (double)(i % 97) / 97.0;
}

/* The names of the flags set in the plan's flag word. */
static void print_flags(unsigned flags) {
    /* The names print in the order of this table, and a flag missing from it never shows. */
    static const struct {
        unsigned flag;
        const char *name;
    } names[] = {{PRE_PHI_HUT_INV, "PRE_PHI_HUT_INV"},   {FG_PSI_ON_THE_FLY, "FG_PSI_ON_THE_FLY"},
                 {PRE_LIN_PSI, "PRE_LIN_PSI"},           {PRE_FG_PSI_FACTORS, "PRE_FG_PSI_FACTORS"},
                 {PRE_PSI_PER_DIM, "PRE_PSI_PER_DIM"},   {PRE_PSI_TENSOR, "PRE_PSI_TENSOR"},
                 {ALLOC_X, "ALLOC_X"},                   {ALLOC_F_HAT, "ALLOC_F_HAT"},
                 {ALLOC_F, "ALLOC_F"},                   {OUT_OF_PLACE_FFT, "OUT_OF_PLACE_FFT"},
                 {CREATE_FFT_PLANS, "CREATE_FFT_PLANS"}, {SORT_NODE_INDICES, "SORT_NODE_INDICES"},
                 {ADJOINT_OMP_BLOCKWISE, "ADJOINT_OMP_BLOCKWISE"}};
    /* The separator is empty before the first name and " | " after it, giving "A | B"; a word with
       none of these flags prints only the newline. */
    const char *separator = "";
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (flags & names[i].flag) {
            printf("%s%s", separator, names[i].name);
            separator = " | ";
        }
    printf("\n");
}

/* The nodes are filled before kivf_check so that it sees a complete plan, and the plan is
   finalised at the end, which lets main reuse the same struct for the next form. */
static void report(const char *form, kivf_plan *plan) {
    const char *message;
    fill_nodes(plan);
    message = kivf_check(plan);
    printf("  %-15s d = %lld, N_total = %lld, n_total = %lld, m = %lld: %s\n", form, (long long)plan->d,
           (long long)plan->N_total, (long long)plan->n_total, (long long)plan->m, message ? message : "valid");
    printf("  %-15s ", "");
    print_flags(plan->flags);
    kivf_finalize(plan);
}

int main(void) {
    kivf_plan plan;
    int major, minor, patch;
    const int N[4] = {16, 16, 8, 8}, n[4] = {32, 32, 16, 16};

    fftw_init_threads();
    kivf_get_version(&major, &minor, &patch);
    /* The window line reports the library's default cut-off, not the cut-offs of the guru and lin
       forms below, which pass 4 explicitly. */
    printf("kivf %d.%d.%d, window %s (default cut-off %lld), %lld threads\n", major, minor, patch,
           kivf_get_window_name(), (long long)kivf_get_default_window_cut_off(),
           (long long)kivf_get_num_threads());

    memset(&plan, 0, sizeof plan);
    kivf_init_1d(&plan, 64, 100);
    report("kivf_init_1d", &plan);
    kivf_init_2d(&plan, 32, 16, 100);
    report("kivf_init_2d", &plan);
    kivf_init_3d(&plan, 16, 8, 8, 100);
    report("kivf_init_3d", &plan);
    kivf_init(&plan, 4, N, 100);
    report("kivf_init", &plan);
    kivf_init_guru(&plan, 2, N, 100, n, 4,
                   PRE_PHI_HUT_INV | PRE_PSI_TENSOR | ALLOC_X | ALLOC_F | ALLOC_F_HAT | CREATE_FFT_PLANS,
                   FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    report("kivf_init_guru", &plan);
    kivf_init_lin(&plan, 2, N, 100, n, 4, 6000,
                  PRE_LIN_PSI | ALLOC_X | ALLOC_F | ALLOC_F_HAT | CREATE_FFT_PLANS, FFTW_ESTIMATE);
    report("kivf_init_lin", &plan);
    /* Returns 0 even when a check reports a problem; the messages are only printed. */
    fftw_cleanup_threads();
    return 0;
}
