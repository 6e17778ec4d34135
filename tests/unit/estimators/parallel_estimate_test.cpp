// The full estimate on a small phantom gives the same map, byte for byte, and
// the same log (all but the processor time) for 1, 2, 3 and all threads, with
// either measure and with and without intensity correction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "estimator_test_support.h"
#include "phantom.h"
#include "threads_setting.h"
#include "vdmestimate.h"

namespace {

using estimator_test::EstimatorTest;
using estimator_test::measureName;
using estimator_test::Variant;

using pendra_test::ThreadsSetting;

// Runs the full estimate once with the thread setting "1" as reference, then with "2", "3" and a
// null setting, and requires the same log lines and the same map bytes from each. The fixture
// rebuilds the phantom pair and the three-level schedule on every call, empties the shared list of
// captured messages, and returns the map with its own copy of the log. That copy is what lets two
// runs be compared, since the next run clears the shared list.
std::vector<float> weightSteps(int first, int last, int stride, float unit) {
    std::vector<float> weights;
    // The last step is included: -6 to 6 by 2 with unit 0.4 gives the seven weights -2.4, -1.6 and
    // so on up to 2.4. Multiplying whole numbers also keeps the middle weight at exactly 0.
    for (int i = first; i <= last; i += stride) {
        weights.push_back(static_cast<float>(i) * unit);
    }
    return weights;
}

struct Estimate {
    Volume<float> map;
    std::vector<std::string> log;
};

class ParallelEstimate : public EstimatorTest, public testing::WithParamInterface<Variant> {
  protected:
    // The estimate task's schedule for 2.5 mm voxels on a phantom of 20 x 20 x 12.
    Estimate estimate(const char* threads, const EstimateOptions& estimateOptions) {
        // Kept as a named local so that the setting lasts through the estimate below, not just
        // this statement.
        const ThreadsSetting setting(threads);
        phantom::Options options;
        options.nx = 20;
        options.ny = 20;
        options.nz = 12;
        options.maxDisplacement = 1.5f;
        const phantom::Pair pair = phantom::makePair(options);
        Volume<float> ap(pair.nx, pair.ny, pair.nz);
        Volume<float> pa(pair.nx, pair.ny, pair.nz);
        ap.copyData(pair.ap.data());
        pa.copyData(pair.pa.data());
        const glm::dvec3 voxel(2.5);
        const std::vector<Volume<float>> localMaps{Volume<float>(7, 7, 7, 1.0f),
                                                   Volume<float>(5, 5, 5, 1.0f),
                                                   Volume<float>(5, 5, 5, 1.0f)};
        const std::vector<std::vector<float>> weights{
            weightSteps(-6, 6, 2, 0.4f), weightSteps(-5, 5, 1, 0.3f), weightSteps(-5, 5, 1, 0.15f)};
        const std::vector<glm::dvec3> sigmas{12.0 / glm::sqrt(voxel), 6.0 / glm::sqrt(voxel),
                                             2.0 / glm::sqrt(voxel)};
        capturedMessagesCleared();
        Estimate result;
        result.map = estimate_vdm(ap, pa, glm::dvec3(0.5, 4.0 / voxel.y, 0.5), localMaps, weights,
                                  sigmas, estimateOptions, log);
        for (const std::string& message : messages()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The line left out holds a measured time, which differs from run to run.
            if (message.rfind("\nTime taken: ", 0) != 0) {
                result.log.push_back(message);
            }
        }
        return result;
    }

    static void capturedMessagesCleared() { estimator_test::capturedMessages().clear(); }
};

TEST_P(ParallelEstimate, MapAndLogAreTheSameForAnyNumberOfThreads) {
    const EstimateOptions options = GetParam().options();
    // The check on the log's size also keeps two empty logs from passing as equal.
    const Estimate reference = estimate("1", options);
    // The measure after the smoothed start, three levels of two lines, the
    // other measure and the verdict.
    ASSERT_EQ(reference.log.size(), 12u);
    // The cast gives the three entries one type; a bare nullptr would stop the list's type from
    // being deduced.
    for (const char* threads : {"2", "3", static_cast<const char*>(nullptr)}) {
        const Estimate other = estimate(threads, options);
        const std::string with = threads ? threads : "all";
        EXPECT_EQ(other.log, reference.log) << with << " threads";
        // Must stop the test on a mismatch, because memcmp below reads the reference's byte count
        // from both maps.
        ASSERT_EQ(other.map.dimensions(), reference.map.dimensions());
        EXPECT_EQ(std::memcmp(other.map.data(), reference.map.data(),
                              static_cast<std::size_t>(reference.map.sizeInBytes())),
                  0)
            << "the map differs with " << with << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(MeasuresAndIntensityCorrection, ParallelEstimate,
                         testing::Values(Variant{Measure::SSD, false}, Variant{Measure::SSD, true},
                                         Variant{Measure::NCC, false}, Variant{Measure::NCC, true}),
                         [](const testing::TestParamInfo<Variant>& info) {
                             return std::string(measureName(info.param.measure)) +
                                    (info.param.intensityCorrection ? "WithIntensityCorrection"
                                                                    : "");
                         });

}  // namespace
