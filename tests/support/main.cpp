// Test entry: FFTW's thread support is initialised once, by the caller, as
// the library expects.
#include <fftw3.h>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    fftw_init_threads();
    testing::InitGoogleTest(&argc, argv);
    // The library starts OpenMP threads; death tests must re-execute.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int result = RUN_ALL_TESTS();
    fftw_cleanup_threads();
    return result;
}
