// A volume's problem is found over volumes of many parts (the checks run part
// by part, side by side) as over one: a value that differs only in the last
// part, parts constant each but not alike, NaN filling whole parts, zeros of
// both signs; and the average of a project is the same bytes for any number
// of threads.
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "MKLBridge.h"
#include "estimator_test_support.h"
#include "threads_setting.h"
#include "volumeaverage.h"

namespace {

using pendra_test::ThreadsSetting;

const glm::ivec3 kDims(50, 40, 30);  // 60000 voxels: parts of 16384 and a partial one
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct ProblemCase {
    const char* name;
    // Voxel i's value.
    float (*value)(int i, int size);
    VolumeProblem expected;
};

std::ostream& operator<<(std::ostream& out, const ProblemCase& c) {
    return out << c.name;
}

const ProblemCase kProblemCases[] = {
    {"one other value at the very end",
     [](int i, int size) { return i == size - 1 ? 251.0f : 250.0f; }, VolumeProblem::None},
    {"each part constant, the parts not alike", [](int i, int) { return i < 16384 ? 1.0f : 2.0f; },
     VolumeProblem::None},
    {"the first part NaN, then one value", [](int i, int) { return i < 16384 + 100 ? kNaN : 3.0f; },
     VolumeProblem::Constant},
    {"zeros of both signs, infinities",
     [](int i, int) {
         return i % 5 == 0 ? std::numeric_limits<float>::infinity() : i % 2 == 0 ? 0.0f : -0.0f;
     },
     VolumeProblem::Blank},
    {"just over half NaN", [](int i, int size) { return i <= size / 2 ? kNaN : 7.0f * i; },
     VolumeProblem::MostlyNotANumber},
    {"just half NaN, the rest varying",
     [](int i, int size) { return i < size / 2 ? kNaN : 7.0f * i; }, VolumeProblem::None},
};

class VolumeProblemCase : public testing::TestWithParam<ProblemCase> {};

TEST_P(VolumeProblemCase, IsFoundOverManyPartsForAnyThreads) {
    Volume<float> volume(kDims);
    for (int i = 0; i < volume.size(); ++i) {
        volume.data()[i] = GetParam().value(i, volume.size());
    }
    for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
        const ThreadsSetting setting(threads);
        EXPECT_EQ(volumeProblem(volume), GetParam().expected) << (threads ? threads : "all");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VolumeProblemCase, testing::ValuesIn(kProblemCases));

// Volumes of 64 x 64 x 32: the robust spread's sample spans several parts.
TEST(AverageVolumes, GivesTheSameBytesForAnyThreads) {
    ASSERT_TRUE(InitMKLAccess());
    std::vector<Volume<float>> volumes;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        phantom::Options options;
        options.nx = 64;
        options.ny = 64;
        options.nz = 32;
        options.noiseLevel = 0.05f;
        options.seed = seed;
        volumes.push_back(estimator_test::phantomImages(options).ap);
    }
    const glm::dvec3 voxel(2.5);
    VolumeAverage expected;
    {
        const ThreadsSetting setting("1");
        expected = averageVolumes(volumes, 0, voxel);
    }
    ASSERT_EQ(expected.reference, 0);
    for (const char* threads : {"3", static_cast<const char*>(nullptr)}) {
        const ThreadsSetting setting(threads);
        const VolumeAverage average = averageVolumes(volumes, 0, voxel);
        EXPECT_EQ(std::memcmp(average.average.data(), expected.average.data(),
                              static_cast<std::size_t>(expected.average.sizeInBytes())),
                  0)
            << (threads ? threads : "all") << " threads";
        for (std::size_t v = 0; v < volumes.size(); ++v) {
            EXPECT_EQ(average.verdicts[v].correlation, expected.verdicts[v].correlation)
                << "volume " << v;
        }
    }
}

}  // namespace
