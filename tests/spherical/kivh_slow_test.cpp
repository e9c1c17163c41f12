// The spherical Fourier transform at bandwidth 1024, fast against direct.
// Slow: each fast transform at this size takes about a second, and the
// module precomputation a few.
#include <gtest/gtest.h>

#include "sphere_plans.hpp"

namespace {

using namespace kivf_test;

TEST(SphericalAccuracyLarge, FastAgainstDirectAtBandwidth1024) {
    // Bounds as at the smaller bandwidths (see kivh_test.cpp), where the
    // shares of the steps are isolated; here the exact replacements would
    // cost O(N^2) per order or per point.
    check_fast_against_direct(1024, 12, {{"fast", 0, 6, 1e-11, 1e-11}, {"fast, cut-off 8", 0, 8, 1e-12, 1e-11}});
}

} // namespace
