// Binds the FFT service straight to FFTW3f before any filter test runs, as a
// program outside the host does.
#include <gtest/gtest.h>

#include "MKLBridge.h"

namespace {

class FftServiceEnvironment : public testing::Environment {
  public:
    void SetUp() override { bindFftService(); }
};

[[maybe_unused]] testing::Environment* const fftServiceEnvironment =
    testing::AddGlobalTestEnvironment(new FftServiceEnvironment);

}  // namespace
