// Both estimates on the synthetic head phantom, whose true displacement is
// known: the full estimate must come closer to the truth inside the head
// than the column-wise one, and far closer than no correction at all.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "estimator_test_support.h"
#include "phantom.h"
#include "simplevdmestimate.h"
#include "vdmestimate.h"

namespace {

using estimator_test::EstimatorTest;

Volume<float> toVolume(const phantom::Pair& pair, const std::vector<float>& values) {
    Volume<float> volume(pair.nx, pair.ny, pair.nz);
    volume.copyData(values.data());
    return volume;
}

// Root mean square difference from the true displacement inside the object, in voxels.
double rmseInside(const phantom::Pair& pair, const Volume<float>& vdm) {
    double sum = 0.0;
    int count = 0;
    for (std::size_t i = 0; i < pair.mask.size(); ++i) {
        if (pair.mask[i] != 0) {
            const double error = vdm.data()[i] - pair.displacement[i];
            sum += error * error;
            ++count;
        }
    }
    return std::sqrt(sum / count);
}

std::vector<float> weightSteps(int first, int last, int stride, float unit) {
    std::vector<float> weights;
    for (int i = first; i <= last; i += stride) {
        weights.push_back(static_cast<float>(i) * unit);
    }
    return weights;
}

using PhantomEstimate = EstimatorTest;

TEST_F(PhantomEstimate, FullEstimateComesCloserToTheTrueDisplacementThanTheColumnWiseOne) {
    phantom::Options options;
    options.nx = 48;
    options.ny = 48;
    options.nz = 24;
    options.maxDisplacement = 3.0f;
    const phantom::Pair pair = phantom::makePair(options);
    const Volume<float> ap = toVolume(pair, pair.ap);
    const Volume<float> pa = toVolume(pair, pair.pa);

    // The estimate task's schedule for the phantom's voxel size.
    const glm::dvec3 voxel(pair.voxelSize[0], pair.voxelSize[1], pair.voxelSize[2]);
    const glm::dvec3 prefilter(0.5, 4.0 / voxel.y, 0.5);
    const std::vector<Volume<float>> localMaps{
        Volume<float>(7, 7, 7, 1.0f), Volume<float>(5, 5, 5, 1.0f), Volume<float>(5, 5, 5, 1.0f)};
    const std::vector<std::vector<float>> weights{
        weightSteps(-6, 6, 2, 0.4f), weightSteps(-5, 5, 1, 0.3f), weightSteps(-5, 5, 1, 0.15f)};
    const std::vector<glm::dvec3> sigmas{12.0 / glm::sqrt(voxel), 6.0 / glm::sqrt(voxel),
                                         2.0 / glm::sqrt(voxel)};

    const double columnWise = rmseInside(pair, simpleVDMestimate(ap, pa, prefilter, log));
    const double full = rmseInside(
        pair, estimate_vdm(ap, pa, prefilter, true, localMaps, weights, sigmas, false, log));
    const double uncorrected = rmseInside(pair, Volume<float>(ap.dimensions(), 0.0f));

    EXPECT_LT(full, columnWise) << "RMSE in voxels: full estimate " << full
                                << ", column-wise estimate " << columnWise;
    EXPECT_LT(full, 0.5 * uncorrected)
        << "RMSE in voxels: full estimate " << full << ", zero map " << uncorrected;
    EXPECT_EQ(messages().back(), "Inverse consistency check VDM: PASSED");
    std::printf("RMSE full %g column %g zero %g\n", full, columnWise, uncorrected);
}

}  // namespace
