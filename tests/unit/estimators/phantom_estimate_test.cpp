// Both estimates on the synthetic head phantom, whose true displacement is
// known, judged by their error against it inside the head.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "estimator_test_support.h"
#include "phantom.h"
#include "simplevdmestimate.h"
#include "vdm.h"
#include "vdmestimate.h"

namespace {

using estimator_test::EstimatorTest;
using estimator_test::jacobianOptions;
using estimator_test::measureName;
using estimator_test::Variant;

// A small phantom with the estimate task's prefilter and schedule for its voxel size.
class PhantomEstimate : public EstimatorTest {
  protected:
    static void SetUpTestSuite() {
        EstimatorTest::SetUpTestSuite();
        phantom::Options options;
        options.nx = 48;
        options.ny = 48;
        options.nz = 32;
        options.maxDisplacement = 2.5f;
        pair = new phantom::Pair(phantom::makePair(options));
    }
    static void TearDownTestSuite() {
        delete pair;
        pair = nullptr;
    }

    static Volume<float> volumeOf(const std::vector<float>& values) {
        Volume<float> volume(pair->nx, pair->ny, pair->nz);
        volume.copyData(values.data());
        return volume;
    }

    static glm::dvec3 voxelSize() {
        return glm::dvec3(pair->voxelSize[0], pair->voxelSize[1], pair->voxelSize[2]);
    }

    static glm::dvec3 prefilter() { return glm::dvec3(0.5, 4.0 / voxelSize().y, 0.5); }

    // The estimate task's schedule, with the Jacobian its schedule for it.
    Volume<float> fullEstimate(const Volume<float>& ap, const Volume<float>& pa,
                               const EstimateOptions& options) {
        return estimate_vdm(ap, pa, task_estimate_schedule(voxelSize(), options), options, log);
    }

    // Root mean square difference from the true displacement inside the head, in voxels.
    static double errorInside(const Volume<float>& vdm) {
        double sum = 0.0;
        int count = 0;
        for (std::size_t i = 0; i < pair->mask.size(); ++i) {
            if (pair->mask[i] != 0) {
                const double error = vdm.data()[i] - pair->displacement[i];
                sum += error * error;
                ++count;
            }
        }
        return std::sqrt(sum / count);
    }

    // The phantom's anatomy acquired through the true displacement by
    // resampling alone, without the intensity change of the local stretch:
    // the corrected images then agree exactly under the true map.
    static void geometricPair(Volume<float>& ap, Volume<float>& pa) {
        const Volume<float> truth = volumeOf(pair->displacement);
        Volume<float> correctedAP(truth.dimensions());
        Volume<float> correctedPA(truth.dimensions());
        applyVdmYLinear(correctedAP, volumeOf(pair->ap), truth, false);
        applyVdmYLinearReverse(correctedPA, volumeOf(pair->pa), truth);
        const Volume<float> anatomy = (correctedAP + correctedPA) * 0.5f;
        ap = Volume<float>(truth.dimensions());
        pa = Volume<float>(truth.dimensions());
        applyVdmYLinear(ap, anatomy, invertVDM(truth), false);
        applyVdmYLinear(pa, anatomy, invertVDM(truth * -1.0f), false);
    }

    static phantom::Pair* pair;
};

phantom::Pair* PhantomEstimate::pair = nullptr;

TEST_F(PhantomEstimate, ColumnWiseEstimateHalvesTheErrorOfNoCorrection) {
    const double columnWise =
        errorInside(simpleVDMestimate(volumeOf(pair->ap), volumeOf(pair->pa), prefilter(), log));
    const double uncorrected = errorInside(Volume<float>(pair->nx, pair->ny, pair->nz, 0.0f));
    EXPECT_LT(columnWise, 0.5 * uncorrected)
        << "RMSE in voxels: column-wise estimate " << columnWise << ", zero map " << uncorrected;
}

class PhantomEstimateMeasure : public PhantomEstimate,
                               public testing::WithParamInterface<Measure> {};

TEST_P(PhantomEstimateMeasure, FullEstimateComesCloserToTheTruthThanTheColumnWiseOne) {
    Volume<float> ap;
    Volume<float> pa;
    geometricPair(ap, pa);
    const double columnWise = errorInside(simpleVDMestimate(ap, pa, prefilter(), log));
    const double full = errorInside(fullEstimate(ap, pa, Variant{GetParam()}.options()));
    const double uncorrected = errorInside(Volume<float>(ap.dimensions(), 0.0f));
    EXPECT_LT(full, columnWise) << "RMSE in voxels: full estimate " << full
                                << ", column-wise estimate " << columnWise;
    EXPECT_LT(full, 0.5 * uncorrected)
        << "RMSE in voxels: full estimate " << full << ", zero map " << uncorrected;
    EXPECT_EQ(messages().back(), "Inverse consistency check VDM: PASSED");
}

INSTANTIATE_TEST_SUITE_P(Measures, PhantomEstimateMeasure,
                         testing::Values(Measure::SSD, Measure::NCC),
                         [](const testing::TestParamInfo<Measure>& info) {
                             return measureName(info.param);
                         });

// On the phantom as acquired, squeezed tissue is brighter and stretched
// tissue darker in one image than in the other. A local correlation ignores
// that gain, so NCC trials still come closer to the truth than the
// column-wise fit.
TEST_F(PhantomEstimate,
       FullNccEstimateComesCloserToTheTruthThanTheColumnWiseOneDespiteTheStretchIntensity) {
    const Volume<float> ap = volumeOf(pair->ap);
    const Volume<float> pa = volumeOf(pair->pa);
    const double columnWise = errorInside(simpleVDMestimate(ap, pa, prefilter(), log));
    const double full = errorInside(fullEstimate(ap, pa, Variant{Measure::NCC}.options()));
    EXPECT_LT(full, columnWise) << "RMSE in voxels: full estimate " << full
                                << ", column-wise estimate " << columnWise;
    EXPECT_EQ(messages().back(), "Inverse consistency check VDM: PASSED");
}

// SSD compares brightness, so the pile-up of the phantom as acquired pulls the
// plain SSD map away from the truth; compared with the Jacobian factors the
// two images agree under the true map, and the SSD estimate comes closer to
// the truth than both the plain one and the column-wise fit.
TEST_F(PhantomEstimate, WithTheJacobianTheFullSsdEstimateComesCloserToTheTruth) {
    const Volume<float> ap = volumeOf(pair->ap);
    const Volume<float> pa = volumeOf(pair->pa);
    const double columnWise = errorInside(simpleVDMestimate(ap, pa, prefilter(), log));
    const double plain = errorInside(fullEstimate(ap, pa, Variant{Measure::SSD}.options()));
    const double modulated = errorInside(fullEstimate(ap, pa, jacobianOptions(Measure::SSD)));
    EXPECT_LT(modulated, plain) << "RMSE in voxels: with the Jacobian " << modulated << ", without "
                                << plain;
    EXPECT_LT(modulated, columnWise) << "RMSE in voxels: with the Jacobian " << modulated
                                     << ", column-wise estimate " << columnWise;
    EXPECT_EQ(messages().back(), "Inverse consistency check VDM: PASSED");
}

}  // namespace
