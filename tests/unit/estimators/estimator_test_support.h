// Helpers shared by the estimator tests: a log whose messages the test can
// read, the binding of the host's FFT service, synthetic volumes with known
// content, the images of a phantom pair and checks of assertion-failure texts.
#pragma once

#include <cctype>
#include <cmath>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MKLBridge.h"
#include "TNKTLog.h"
#include "assertion_text.h"
#include "estimateoptions.h"
#include "phantom.h"
#include "volume.h"

namespace estimator_test {

// Every message the log hands to the host, one entry per flush.
inline std::vector<std::string>& capturedMessages() {
    static std::vector<std::string> messages;
    return messages;
}

inline void captureMessage(char* text) {
    capturedMessages().emplace_back(text);
}

// Binds the FFT service the smoothing needs and gives each test a fresh log.
class EstimatorTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(InitMKLAccess()); }
    void SetUp() override { capturedMessages().clear(); }

    const std::vector<std::string>& messages() const { return capturedMessages(); }

    TNKTLog log{captureMessage};
};

// The estimate's options with the given measure and intensity correction, the
// Jacobian off.
struct Variant {
    Measure measure;
    bool intensityCorrection = false;

    EstimateOptions options() const {
        EstimateOptions options;
        options.measure = measure;
        options.intensityCorrection = intensityCorrection;
        return options;
    }
};

// The options of the Jacobian-modulated estimate with the given measure.
inline EstimateOptions jacobianOptions(Measure measure = Measure::NCC) {
    EstimateOptions options;
    options.measure = measure;
    options.jacobian = true;
    return options;
}

inline const char* measureName(Measure measure) {
    return measure == Measure::SSD ? "SSD" : "NCC";
}

inline std::ostream& operator<<(std::ostream& out, const Variant& v) {
    return out << measureName(v.measure) << (v.intensityCorrection ? " with" : " without")
               << " intensity correction";
}

template <typename Function>
Volume<float> makeVolume(glm::ivec3 dims, Function value) {
    Volume<float> volume(dims);
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                volume.at(x, y, z) = static_cast<float>(value(x, y, z));
            }
        }
    }
    return volume;
}

// A smooth bump of height 1 at centre, falling to exactly 0 at radius and
// beyond (cos^2 profile, so its derivative is continuous).
inline double bump(double u, double centre, double radius) {
    const double r = std::fabs(u - centre) / radius;
    if (r >= 1.0) {
        return 0.0;
    }
    const double c = std::cos(r * 1.5707963267948966);
    return c * c;
}

// A bright blob of the given height in the middle of dims, zero near every face.
inline double blob(double x, double y, double z, glm::ivec3 dims, double height) {
    return height * bump(x, 0.5 * (dims.x - 1), 0.5 * dims.x - 1.0) *
           bump(y, 0.5 * (dims.y - 1), 0.3 * dims.y) * bump(z, 0.5 * (dims.z - 1), 0.5 * dims.z);
}

// The acquired images of the phantom pair of options.
struct PhantomImages {
    Volume<float> ap, pa;
};
inline PhantomImages phantomImages(const phantom::Options& options) {
    const phantom::Pair pair = phantom::makePair(options);
    PhantomImages images{Volume<float>(pair.nx, pair.ny, pair.nz),
                         Volume<float>(pair.nx, pair.ny, pair.nz)};
    images.ap.copyData(pair.ap.data());
    images.pa.copyData(pair.pa.data());
    return images;
}

inline float largestAbsoluteValue(const Volume<float>& volume) {
    float largest = 0.0f;
    for (int i = 0; i < volume.size(); ++i) {
        largest = std::fmax(largest, std::fabs(volume.data()[i]));
    }
    return largest;
}

using pendra_test::isAssertionFailure;
using pendra_test::logicErrorText;

// What follows the message's last ": ", where the log writes a measure or a
// time; throws std::invalid_argument when there is no ": ".
inline std::string textAfterColon(const std::string& message) {
    const std::string::size_type colon = message.rfind(": ");
    if (colon == std::string::npos) {
        throw std::invalid_argument("no \": \" in \"" + message + "\"");
    }
    return message.substr(colon + 2);
}
inline double valueAfterColon(const std::string& message) {
    return std::stod(textAfterColon(message));
}

// A message that must start with prefix and continue with a number, as the
// log writes measures and times.
inline testing::AssertionResult isNumberedMessage(const std::string& message,
                                                  const std::string& prefix) {
    if (message.compare(0, prefix.size(), prefix) != 0 || message.size() == prefix.size()) {
        return testing::AssertionFailure()
               << "\"" << message << "\" is not \"" << prefix << "<number>\"";
    }
    const std::string rest = message.substr(prefix.size());
    std::size_t used = 0;
    try {
        std::stod(rest, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // stod reads "nan" and "inf" too, as the stream writes them.
    if (used != rest.size()) {
        return testing::AssertionFailure()
               << "\"" << message << "\" does not end in a number after \"" << prefix << "\"";
    }
    return testing::AssertionSuccess();
}

}  // namespace estimator_test
