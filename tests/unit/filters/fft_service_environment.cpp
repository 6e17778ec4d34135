// Binds the stand-in host's FFT service before any filter test runs, exactly
// as the plug-in does at initialisation.
#include <gtest/gtest.h>

#include "MKLBridge.h"

namespace {

class FftServiceEnvironment : public testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(InitMKLAccess()) << "the host's FFT service is missing"; }
};

[[maybe_unused]] testing::Environment* const fftServiceEnvironment =
    testing::AddGlobalTestEnvironment(new FftServiceEnvironment);

}  // namespace
