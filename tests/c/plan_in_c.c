/* The public header compiled as C: make, check and release a plan. */
#include <stdio.h>
#include <string.h>

#include "kivf.h"

/* Builds a plan from a zeroed record through kivf_init_2d, sets 20 node coordinates from -0.5 in
   steps of 0.05 and every coefficient to one, then returns 1 if kivf_check reports a message,
   otherwise releases the plan and returns 0. */
int main(void) {
    kivf_plan plan;
    int j;
    const char *message;
    memset(&plan, 0, sizeof plan);
    kivf_init_2d(&plan, 16, 8, 10);
    for (j = 0; j < 20; ++j) plan.x[j] = -0.5 + 0.05 * j;
    for (j = 0; j < plan.N_total; ++j) {
        plan.f_hat[j][0] = 1.0;
        plan.f_hat[j][1] = 0.0;
    }
    message = kivf_check(&plan);
    if (message) {
        fprintf(stderr, "unexpected check message: %s\n", message);
        return 1;
    }
    kivf_finalize(&plan);
    printf("C caller: plan made, checked and released\n");
    return 0;
}
