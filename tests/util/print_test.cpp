// Debug printing of vectors: the exact text on standard output.
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "kivf.h"

namespace {

// Formats a pointer with %p, so the expected header carries the address in the same text the test
// compares against.
std::string address_of(const void *p) {
    char text[64];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Ten values at eight per line: the second line starts at index 8, right-aligned in six columns
// before the period and tab. Each value prints as a signed one-decimal mantissa with a signed
// two-digit exponent, followed by a comma.
TEST(Print, RealWithLabelEightPerLine) {
    double x[10];
    for (int k = 0; k < 10; ++k) x[k] = k;
    // Capture starts before the call so the leading newline of the header is part of the compared
    // text.
    testing::internal::CaptureStdout();
    kivf_vpr_double(x, 10, "v");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\n v, adr=" + address_of(x) +
                       "\n"
                       "     0.\t+0.0E+00,+1.0E+00,+2.0E+00,+3.0E+00,+4.0E+00,+5.0E+00,+6.0E+00,+7.0E+00,\n"
                       "     8.\t+8.0E+00,+9.0E+00,\n");
}

// Eight values fill exactly one line, which ends with a single newline and no empty line after it.
// For k = 2 the value is -0.375, printed as -3.8E-01.
TEST(Print, RealFullLineEndsWithoutExtraNewline) {
    double x[8];
    for (int k = 0; k < 8; ++k) x[k] = -0.125 * (k + 1);
    testing::internal::CaptureStdout();
    kivf_vpr_double(x, 8, "eight");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\n eight, adr=" + address_of(x) +
                       "\n     0.\t-1.2E-01,-2.5E-01,-3.8E-01,-5.0E-01,-6.2E-01,-7.5E-01,-8.8E-01,-1.0E+00,\n");
}

// With a null label there is no header and no index column: one value per line, with six decimals.
TEST(Print, RealWithoutLabel) {
    const double x[] = {1.5, -2e-7};
    testing::internal::CaptureStdout();
    kivf_vpr_double(x, 2, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "+1.500000E+00,\n-2.000000E-07,\n");
}

// Element k holds k + -k i, so the imaginary part's sign is printed directly after the real part.
// Four elements fit on a line.
TEST(Print, ComplexFourPerLine) {
    kivf_complex x[5];
    for (int k = 0; k < 5; ++k) {
        x[k][0] = k;
        x[k][1] = -k;
    }
    testing::internal::CaptureStdout();
    kivf_vpr_complex(x, 5, "c");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n c, adr=" + address_of(x) +
                  "\n"
                  "     0.\t+0.0E+00+0.0E+00i,+1.0E+00-1.0E+00i,+2.0E+00-2.0E+00i,+3.0E+00-3.0E+00i,\n"
                  "     4.\t+4.0E+00-4.0E+00i,\n");
    // Starting at x + 1 with one element and no label prints only the element 1 - 1 i, with six
    // decimals.
    testing::internal::CaptureStdout();
    kivf_vpr_complex(x + 1, 1, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "+1.000000E+00-1.000000E+00i,\n");
}

// Each call runs in a child process, so its exit does not end the test binary.
TEST(PrintDeathTest, NullVectorEndsProcess) {
    // Standard output goes to standard error inside the child so that the
    // message can be matched; exit(-1) leaves status 255.  The complex twin
    // would otherwise read through the null pointer.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            kivf_vpr_double(nullptr, 3, "v");
        },
        testing::ExitedWithCode(255), "^null pointer\n$");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            kivf_vpr_complex(nullptr, 3, "c");
        },
        testing::ExitedWithCode(255), "^null pointer\n$");
}

} // namespace
