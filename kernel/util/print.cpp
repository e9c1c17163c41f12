// Debug printing of vectors on standard output.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kivf.h"

namespace kivf::detail {
namespace {

// With a label: a header with the label and the address, then rows of
// per_line values, each row led by the index of its first value.  Without a
// label: one value per line at full precision.  print_short and print_full
// write one element in the two styles.
template <class T, class ShortForm, class FullForm>
void print_vector(const T *x, int64_t n, const char *text, int64_t per_line, ShortForm print_short,
                  FullForm print_full) {
    if (text) {
        std::printf("\n %s, adr=%p\n", text, static_cast<const void *>(x));
        for (int64_t k = 0; k < n; ++k) {
            if (k % per_line == 0) std::printf("%6td.\t", static_cast<ptrdiff_t>(k));
            print_short(x[k]);
            if (k % per_line == per_line - 1) std::printf("\n");
        }
        if (n % per_line != 0) std::printf("\n");
    } else {
        for (int64_t k = 0; k < n; ++k) print_full(x[k]);
    }
    std::fflush(stdout);
}

// A null vector ends the process with a message, in both twins: printing it
// would read through the null pointer.
void refuse_null_vector(const void *x) {
    if (x) return;
    std::printf("null pointer\n");
    std::fflush(stdout);
    std::exit(-1);
}

} // namespace
} // namespace kivf::detail

extern "C" {

void kivf_vpr_double(const double *x, int64_t n, const char *text) {
    kivf::detail::refuse_null_vector(x);
    kivf::detail::print_vector(
        x, n, text, 8, [](double v) { std::printf("%+.1lE,", v); }, [](double v) { std::printf("%+lE,\n", v); });
}

void kivf_vpr_complex(const kivf_complex *x, int64_t n, const char *text) {
    if (n > 0) kivf::detail::refuse_null_vector(x);
    kivf::detail::print_vector(
        x, n, text, 4, [](const kivf_complex &v) { std::printf("%+.1lE%+.1lEi,", v[0], v[1]); },
        [](const kivf_complex &v) { std::printf("%+lE%+lEi,\n", v[0], v[1]); });
}

} // extern "C"
