// Random test vectors from the system's drand48 generator and its
// process-wide seed, so that a seeded run can be replayed outside the library.
#include <cstdint>
#include <cstdlib>

#include "kivf.h"

extern "C" {

double kivf_drand48(void) { return drand48(); }

void kivf_srand48(int64_t seed) { srand48(static_cast<long>(seed)); }

void kivf_vrand_unit_complex(kivf_complex *x, int64_t n) {
    for (int64_t k = 0; k < n; ++k) {
        // Three draws per element, the middle one unused: seeded sequences
        // must stay the same as they have always been.
        const double re = drand48();
        (void)drand48();
        const double im = drand48();
        x[k][0] = re;
        x[k][1] = im;
    }
}

void kivf_vrand_shifted_unit_double(double *x, int64_t n) {
    for (int64_t k = 0; k < n; ++k) x[k] = drand48() - 0.5;
}

void kivf_vrand_real(double *x, int64_t n, double a, double b) {
    for (int64_t k = 0; k < n; ++k) x[k] = a + drand48() * (b - a);
}

} // extern "C"
