// The spherical Fourier transform at bandwidth 1024, fast against direct.
// Slow: the module precomputation for 1024 takes some 20 seconds, most of it
// the stabilised cascade steps of the polynomial transform.
#include <gtest/gtest.h>

#include "sphere_plans.hpp"

namespace {

using namespace kivf_test;

TEST(SphericalAccuracyLarge, FastAgainstDirectAtBandwidth1024) {
    // Bounds as at the smaller bandwidths (see kivh_test.cpp); the 2-d direct
    // sums over (2N+2)^2 frequencies are too slow here, so the core's share is
    // isolated by direct polynomial transforms only.
    check_fast_against_direct(1024, 12,
                              {{"fast kivf", KIVH_DIRECT_POLY, 6, 1e-11, 1e-11},
                               {"fast", 0, 6, 1e-11, 1e-11},
                               {"fast, cut-off 8", 0, 8, 1e-12, 1e-11}});
}

} // namespace
