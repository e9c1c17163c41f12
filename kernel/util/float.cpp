// Machine parameters of double precision.
#include <cmath>

#include "kivf.h"

namespace {

// The parameters follow from the format alone, so they are constants: no cache
// that concurrent first calls would race to fill.
constexpr double epsilon = 0x1p-52;
constexpr double underflow_threshold = 0x1p-1022;
// (1 - epsilon) * 2^1024: one unit in the last place below the format's
// largest number, as the classic doubling loop from 1 - epsilon arrives at it.
// 2^1024 itself is not a double, hence the last factor 2.
constexpr double overflow_threshold = (1.0 - epsilon) * 0x1p1023 * 2.0;
// The smallest number whose reciprocal does not overflow: the underflow
// threshold unless 1/rmax (formed without overflow) lies above it.
constexpr double reciprocal_of_overflow = 0.5 / ((1.0 - epsilon) * 0x1p1023);
constexpr double safe_minimum = underflow_threshold > reciprocal_of_overflow
                                    ? underflow_threshold
                                    : epsilon * reciprocal_of_overflow + reciprocal_of_overflow;

} // namespace

extern "C" double kivf_float_property(float_property_kind kind) {
    switch (static_cast<int>(kind)) {
    case fp_epsilon: return epsilon;
    case fp_safe_min: return safe_minimum;
    case fp_base: return 2.0;
    case fp_precision: return epsilon * 2.0;
    case fp_mantissa_digits: return 53.0;
    case fp_rounding: return 0.0;
    case fp_min_exponent: return -1021.0;
    case fp_underflow_threshold: return underflow_threshold;
    case fp_max_exponent: return 1024.0;
    case fp_overflow_threshold: return overflow_threshold;
    default:
        // The report names a fixed location, not __FILE__/__LINE__: those
        // would change with the build directory and with edits of this file.
        kivf_assertion_failed("0", 90, "kernel/util/float.cpp");
        return std::nan("");
    }
}
