// The head motion between the scans on small phantoms whose PA image shows the
// head moved by known amounts: the motion recovered per axis, the map with and
// without the motion model, the convention's matrices, and the agreement
// figures of a corrected pair.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "estimator_test_support.h"
#include "motionestimate.h"
#include "phantom.h"
#include "reliability.h"
#include "rigidalignment.h"
#include "simplevdmestimate.h"
#include "transportestimate.h"
#include "vdmestimate.h"
#include "volumegauss.h"

namespace {

using estimator_test::EstimatorTest;

const glm::dvec3 kVoxel(2.5, 2.5, 2.5);

// The estimate pendra runs by default: NCC with the Jacobian model.
EstimateOptions jacobianNcc() {
    EstimateOptions options;
    options.jacobian = true;
    return options;
}

struct MovedPhantom {
    phantom::Pair pair;
    Volume<float> ap, pa, truth;
};

// 48 x 48 x 32 voxels, the tissue averaged over 2^3 points per voxel so that
// the moved head keeps its partial volumes.
MovedPhantom movedPhantom(const RigidMotion& motion, float peak) {
    phantom::Options options;
    options.nx = 48;
    options.ny = 48;
    options.nz = 32;
    options.maxDisplacement = peak;
    options.supersampling = 2;
    for (int axis = 0; axis < 3; ++axis) {
        options.paMotion.translation[axis] = static_cast<float>(motion.translation[axis]);
        options.paMotion.rotation[axis] = static_cast<float>(motion.rotation[axis]);
    }
    MovedPhantom result{phantom::makePair(options), {}, {}, {}};
    const glm::ivec3 dims(options.nx, options.ny, options.nz);
    result.ap = Volume<float>(dims);
    result.pa = Volume<float>(dims);
    result.truth = Volume<float>(dims);
    result.ap.copyData(result.pair.ap.data());
    result.pa.copyData(result.pair.pa.data());
    result.truth.copyData(result.pair.displacement.data());
    return result;
}

double rmseInside(const Volume<float>& map, const phantom::Pair& pair) {
    double sum = 0.0;
    int count = 0;
    for (std::size_t i = 0; i < pair.mask.size(); ++i) {
        if (pair.mask[i] != 0) {
            const double error = map.data()[i] - pair.displacement[i];
            sum += error * error;
            ++count;
        }
    }
    return std::sqrt(sum / count);
}

class MotionEstimateTest : public EstimatorTest {};

// One motion per axis that the estimate recovers on a phantom this small. The
// translation along y is the one a pair cannot tell from a field offset, so
// it is held and has its own test below; the rotations about x and z, whose
// shift along y the map can partly take, are measured on larger phantoms in
// bench/motion_bench.
struct AxisCase {
    const char* name;
    RigidMotion motion;
    // The largest ratio of the map's error with the motion to that without.
    double mapGain = 1.0;
};
std::ostream& operator<<(std::ostream& out, const AxisCase& c) {
    return out << c.name;
}

class MotionPerAxisTest : public MotionEstimateTest,
                          public ::testing::WithParamInterface<AxisCase> {};

TEST_P(MotionPerAxisTest, TheEstimateRecoversTheMotionOfThePhantom) {
    const RigidMotion& truth = GetParam().motion;
    const MovedPhantom moved = movedPhantom(truth, 2.5f);
    const PairEstimate estimate =
        estimate_vdm_with_motion(moved.ap, moved.pa, task_estimate_schedule(kVoxel, jacobianNcc()),
                                 jacobianNcc(), kVoxel, log);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(estimate.motion.translation[axis], truth.translation[axis], 0.25)
            << "translation " << axis;
        EXPECT_NEAR(estimate.motion.rotation[axis], truth.rotation[axis], 0.3)
            << "rotation " << axis;
    }
}

RigidMotion motionOf(glm::dvec3 translation, glm::dvec3 rotation) {
    RigidMotion motion;
    motion.translation = translation;
    motion.rotation = rotation;
    return motion;
}

INSTANTIATE_TEST_SUITE_P(
    Axes, MotionPerAxisTest,
    ::testing::Values(AxisCase{"TranslationX", motionOf({2.0, 0.0, 0.0}, {0.0, 0.0, 0.0})},
                      AxisCase{"TranslationZ", motionOf({0.0, 0.0, 2.0}, {0.0, 0.0, 0.0})},
                      AxisCase{"RotationY", motionOf({0.0, 0.0, 0.0}, {0.0, 2.0, 0.0})},
                      AxisCase{"None", motionOf({0.0, 0.0, 0.0}, {0.0, 0.0, 0.0})}),
    [](const ::testing::TestParamInfo<AxisCase>& info) { return std::string(info.param.name); });

TEST_F(MotionEstimateTest, TheMotionModelRestoresTheMapOfAMovedPair) {
    const MovedPhantom moved = movedPhantom(motionOf({2.0, 0.0, 1.0}, {0.0, 1.5, 1.5}), 2.5f);
    const EstimateSchedule schedule = task_estimate_schedule(kVoxel, jacobianNcc());
    const double without =
        rmseInside(estimate_vdm(moved.ap, moved.pa, schedule, jacobianNcc(), log), moved.pair);
    const double with = rmseInside(
        estimate_vdm_with_motion(moved.ap, moved.pa, schedule, jacobianNcc(), kVoxel, log).apMap,
        moved.pair);
    EXPECT_LT(with, 0.15);
    EXPECT_LT(with, 0.6 * without);
}

// An estimate without levels (here the column-wise one, smoothed) in rounds.
TEST_F(MotionEstimateTest, AnEstimateWithoutLevelsFindsTheMotionInRounds) {
    const MovedPhantom moved = movedPhantom(motionOf({2.0, 0.0, 0.0}, {0.0, 1.5, 0.0}), 2.5f);
    const EstimateSchedule schedule = task_estimate_schedule(kVoxel, jacobianNcc());
    const PairEstimator columnWise = [&](const Volume<float>& ap, const Volume<float>& pa) {
        Volume<float> map = simpleVDMestimate(ap, pa, schedule.prefilterSigma, log);
        applyGauss(map, schedule.startSmoothing, glm::ivec3(0), true);
        return map;
    };
    const PairEstimate estimate =
        estimate_with_motion_in_rounds(moved.ap, moved.pa, columnWise, kVoxel);
    EXPECT_NEAR(estimate.motion.translation.x, 2.0, 0.25);
    EXPECT_NEAR(estimate.motion.rotation.y, 1.5, 0.3);
    EXPECT_LT(rmseInside(estimate.apMap, moved.pair),
              0.8 * rmseInside(columnWise(moved.ap, moved.pa), moved.pair));
}

TEST_F(MotionEstimateTest, ThePaMapIsTheFieldOfTheMovedHeadOnThePaGrid) {
    const MovedPhantom moved = movedPhantom(motionOf({2.0, 0.0, 0.0}, {0.0, 0.0, 2.0}), 2.5f);
    const PairEstimate estimate =
        estimate_vdm_with_motion(moved.ap, moved.pa, task_estimate_schedule(kVoxel, jacobianNcc()),
                                 jacobianNcc(), kVoxel, log);
    double sum = 0.0;
    int count = 0;
    for (std::size_t i = 0; i < moved.pair.mask.size(); ++i) {
        if (moved.pair.mask[i] != 0) {
            const double error = estimate.paMap.data()[i] - moved.pair.paDisplacement[i];
            sum += error * error;
            ++count;
        }
    }
    EXPECT_LT(std::sqrt(sum / count), 0.2);
}

// A head shifted along y between the scans by 2c looks exactly like a field
// offset by c: the estimate holds that translation at 0.
TEST_F(MotionEstimateTest, TheTranslationAlongThePhaseEncodingAxisIsHeld) {
    const MovedPhantom moved = movedPhantom(motionOf({0.0, 2.0, 0.0}, {0.0, 0.0, 0.0}), 2.5f);
    const PairEstimate estimate =
        estimate_vdm_with_motion(moved.ap, moved.pa, task_estimate_schedule(kVoxel, jacobianNcc()),
                                 jacobianNcc(), kVoxel, log);
    EXPECT_EQ(estimate.motion.translation.y, 0.0);
}

// The sums along y do not change with the map: the motion across y that they
// find is the same with no map, the true map and a map far from it.
TEST_F(MotionEstimateTest, TheColumnSumsFindTheMotionAcrossYWhateverTheMap) {
    const RigidMotion truth = motionOf({1.5, 0.0, -1.0}, {0.0, 2.0, 0.0});
    const MovedPhantom moved = movedPhantom(truth, 2.5f);
    AlignmentSchedule schedule;
    schedule.comparison = AlignmentComparison::ColumnSums;
    schedule.holdTilts = true;
    const RigidAligner aligner(moved.ap, moved.pa, kVoxel, schedule);
    const Volume<float> wrong = moved.truth * -2.0f + 1.5f;
    const RigidMotion withoutMap = aligner.align(nullptr, RigidMotion()).motion;
    EXPECT_NEAR(withoutMap.translation.x, 1.5, 0.1);
    EXPECT_NEAR(withoutMap.translation.z, -1.0, 0.1);
    EXPECT_NEAR(withoutMap.rotation.y, 2.0, 0.2);
    for (const Volume<float>* map : {&moved.truth, &wrong}) {
        const RigidMotion found = aligner.align(map, RigidMotion()).motion;
        EXPECT_NEAR(found.translation.x, withoutMap.translation.x, 0.05);
        EXPECT_EQ(found.translation.y, 0.0);
        EXPECT_NEAR(found.translation.z, withoutMap.translation.z, 0.05);
        EXPECT_NEAR(found.rotation.y, withoutMap.rotation.y, 0.05);
        EXPECT_EQ(found.rotation.x, 0.0);
        EXPECT_EQ(found.rotation.z, 0.0);
    }
}

// An aligner that takes its smoothed and interpolated images from another
// (of the same widths, or of the same fixed image) aligns as one that makes
// them itself, to the last bit: with another comparison, stride and the tilts
// fitted; with a map and the shift along y shared; against another moving
// image.
TEST_F(MotionEstimateTest, AlignersSharingPreparedImagesAlignAsTheirOwnToTheBit) {
    const MovedPhantom moved = movedPhantom(motionOf({1.0, 0.0, 0.5}, {1.0, 0.0, 1.5}), 2.5f);
    const MovedPhantom other = movedPhantom(motionOf({-0.5, 0.0, 1.0}, {0.0, 1.0, 0.0}), 2.5f);
    AlignmentSchedule prepared;
    prepared.comparison = AlignmentComparison::ColumnSums;
    prepared.holdTilts = true;
    const RigidAligner images(moved.ap, moved.pa, kVoxel, prepared);
    AlignmentSchedule tilts = prepared;
    tilts.holdTilts = false;
    tilts.stride = 2;
    AlignmentSchedule realignment;
    realignment.sigmas = {1.0};
    realignment.shareShiftAlongY = true;
    realignment.stride = 2;
    const auto expectSame = [](const AlignmentResult& shared, const AlignmentResult& own) {
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(shared.motion.translation[axis], own.motion.translation[axis]) << axis;
            EXPECT_EQ(shared.motion.rotation[axis], own.motion.rotation[axis]) << axis;
        }
        EXPECT_EQ(shared.gain, own.gain);
        EXPECT_EQ(shared.correlation, own.correlation);
        EXPECT_EQ(shared.mapChange.constant, own.mapChange.constant);
    };
    const RigidMotion start = motionOf({0.5, 0.0, 0.0}, {0.5, 0.0, 1.0});
    expectSame(RigidAligner(images, tilts).align(nullptr, RigidMotion()),
               RigidAligner(moved.ap, moved.pa, kVoxel, tilts).align(nullptr, RigidMotion()));
    expectSame(RigidAligner(images, realignment).align(&moved.truth, start),
               RigidAligner(moved.ap, moved.pa, kVoxel, realignment).align(&moved.truth, start));
    expectSame(RigidAligner(images, other.pa).align(nullptr, RigidMotion()),
               RigidAligner(moved.ap, other.pa, kVoxel, prepared).align(nullptr, RigidMotion()));
}

PairEstimator transportEstimator(TNKTLog& log) {
    return [&log](const Volume<float>& ap, const Volume<float>& pa) {
        return transportVDMestimate(ap, pa, TransportSettings{}, log);
    };
}

// The transport estimate matches every column's signal whatever the motion,
// so a head turned about x or z (which only tilts the columns) used to pass
// unseen; the column sums tell it, and the motion of the levels is kept.
class TransportMotionTest : public MotionEstimateTest,
                            public ::testing::WithParamInterface<AxisCase> {};

TEST_P(TransportMotionTest, TheDefaultEstimateFindsATurnThatOnlyTiltsTheColumns) {
    const RigidMotion& truth = GetParam().motion;
    const MovedPhantom moved = movedPhantom(truth, 2.5f);
    const PairEstimator transport = transportEstimator(log);
    const PairEstimate estimate = estimate_with_motion_from_levels(
        moved.ap, moved.pa, transport, task_estimate_schedule(kVoxel, jacobianNcc()), jacobianNcc(),
        kVoxel);
    const Volume<float> still = transport(moved.ap, moved.pa);
    // On a phantom this small the levels find about half the turn.
    for (int axis = 0; axis < 3; ++axis) {
        const double turn = truth.rotation[axis];
        if (turn != 0.0) {
            EXPECT_GT(estimate.motion.rotation[axis] / turn, 0.4) << "rotation " << axis;
            EXPECT_LT(estimate.motion.rotation[axis] / turn, 1.2) << "rotation " << axis;
        } else {
            EXPECT_NEAR(estimate.motion.rotation[axis], 0.0, 0.3) << "rotation " << axis;
        }
    }
    // A turn about z moves this small head's columns so little that the
    // map without the motion is hardly worse.
    const double with = rmseInside(estimate.apMap, moved.pair);
    EXPECT_LT(with, GetParam().mapGain * rmseInside(still, moved.pair));
    EXPECT_LT(with, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Tilts, TransportMotionTest,
    ::testing::Values(AxisCase{"RotationX", motionOf({0.0, 0.0, 0.0}, {2.0, 0.0, 0.0}), 0.7},
                      AxisCase{"RotationZ", motionOf({0.0, 0.0, 0.0}, {0.0, 0.0, -2.0}), 1.1}),
    [](const ::testing::TestParamInfo<AxisCase>& info) { return std::string(info.param.name); });

TEST_F(MotionEstimateTest, WithoutMotionTheDefaultEstimateIsTheTransportEstimateItself) {
    const MovedPhantom still = movedPhantom(RigidMotion(), 2.5f);
    const PairEstimator transport = transportEstimator(log);
    const PairEstimate estimate = estimate_with_motion_from_levels(
        still.ap, still.pa, transport, task_estimate_schedule(kVoxel, jacobianNcc()), jacobianNcc(),
        kVoxel);
    const Volume<float> alone = transport(still.ap, still.pa);
    EXPECT_EQ(estimate.motion.translation, glm::dvec3(0.0));
    EXPECT_EQ(estimate.motion.rotation, glm::dvec3(0.0));
    ASSERT_EQ(estimate.apMap.size(), alone.size());
    EXPECT_TRUE(std::equal(alone.data(), alone.data() + alone.size(), estimate.apMap.data()));
}

TEST(RigidMotionTest, TheAnglesOfARotationMatrixAreTheAnglesItWasMadeOf) {
    const glm::dvec3 angles(1.5, -2.0, 30.0);
    const glm::dvec3 back = rotationAngles(rotationMatrix(angles));
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(back[axis], angles[axis], 1e-9);
    }
}

TEST(RigidMotionTest, APositiveTurnAboutZTakesXTowardsY) {
    const glm::dvec3 turned = rotationMatrix(glm::dvec3(0.0, 0.0, 90.0)) * glm::dvec3(1, 0, 0);
    EXPECT_NEAR(turned.x, 0.0, 1e-12);
    EXPECT_NEAR(turned.y, 1.0, 1e-12);
}

TEST(RigidMotionTest, TheVoxelTransformMovesTheCentreByTheTranslationOnly) {
    RigidMotion motion = motionOf({2.5, -5.0, 1.0}, {3.0, 1.0, -2.0});
    const glm::ivec3 dims(11, 21, 9);
    const glm::dvec3 voxel(2.5, 1.25, 2.0);
    const VoxelTransform transform = voxelTransform(motion, voxel, dims);
    const glm::dvec3 centre(5.0, 10.0, 4.0);
    const glm::dvec3 moved = transform(centre);
    EXPECT_NEAR(moved.x, 6.0, 1e-12);
    EXPECT_NEAR(moved.y, 6.0, 1e-12);
    EXPECT_NEAR(moved.z, 4.5, 1e-12);
    const glm::dvec3 back = transform.inverse()(moved);
    EXPECT_NEAR(back.y, centre.y, 1e-12);
}

TEST(RigidMotionTest, ExchangingXAndYTwiceGivesTheMotionBack) {
    const RigidMotion motion = motionOf({1.0, -2.0, 0.5}, {1.5, -0.5, 2.0});
    const RigidMotion back = exchangedXY(exchangedXY(motion));
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(back.translation[axis], motion.translation[axis], 1e-12);
        EXPECT_NEAR(back.rotation[axis], motion.rotation[axis], 1e-9);
    }
    // A turn about z seen with x and y exchanged is the opposite turn.
    EXPECT_NEAR(exchangedXY(motionOf({0, 0, 0}, {0, 0, 2.0})).rotation.z, -2.0, 1e-9);
}

TEST_F(MotionEstimateTest, ACorrectedPairThatAgreesIsReliableAndOneThatDoesNotIsNot) {
    const MovedPhantom still = movedPhantom(RigidMotion(), 2.5f);
    const CorrectedPair corrected =
        correctedPair(still.ap, still.pa, still.truth, RigidMotion(), kVoxel, true);
    const Reliability good = assessReliability(corrected.ap, corrected.pa);
    EXPECT_TRUE(good.reliable) << good.reason;
    EXPECT_GT(good.ncc, 0.95);

    // The pair corrected by no map at all, and one image against a
    // featureless one.
    const CorrectedPair uncorrected =
        correctedPair(still.ap, still.pa, Volume<float>(still.ap.dimensions(), 0.0f), RigidMotion(),
                      kVoxel, true);
    const Reliability bad = assessReliability(
        uncorrected.ap, Volume<float>(still.ap.dimensions(), 300.0f) + uncorrected.pa * 0.0f);
    EXPECT_FALSE(bad.reliable);
    EXPECT_FALSE(bad.reason.empty());
    EXPECT_TRUE(std::isfinite(bad.ncc));
}

TEST_F(MotionEstimateTest, ImagesWithoutAHeadGiveFiniteFiguresAndAreUnreliable) {
    const Volume<float> blank(glm::ivec3(8, 8, 8), 0.0f);
    const Reliability figures = assessReliability(blank, blank);
    EXPECT_FALSE(figures.reliable);
    EXPECT_EQ(figures.ncc, 0.0);
    EXPECT_EQ(figures.disagreement, 1.0);
    EXPECT_EQ(figures.reason, "the corrected images hold no head to compare.");
}

}  // namespace
