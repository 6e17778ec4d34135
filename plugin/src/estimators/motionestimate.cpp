// Displacement map and head motion estimated in turn: the levels of the full
// estimate refine the map on the PA image moved onto the AP grid, and between
// them the motion is aligned again on the images the map corrects.
#include "motionestimate.h"

#include <cmath>
#include <utility>

#include "assertion.h"
#include "jacobian.h"
#include "rigidalignment.h"
#include "vdm.h"

namespace {

// The PA image as the levels compare it: on the AP grid, at every voxel r the
// PA sample that the map's shift along y at r reaches in the PA scan, where
// the shift acts along the PA grid's y. The levels shift along the AP grid's
// y, so the PA image is moved by T and by the difference of the two axes
// times the current map: PA(T(r) + d(r) (R y - y)). Only that difference,
// a few hundredths of the map for rotations of degrees, rests on the map of
// the level before.
void movePA(Volume<float>& moved, const SplineVolume& pa, const Volume<float>& vdm,
            const RigidMotion& motion, const glm::dvec3& voxelSize) {
    const VoxelTransform transform = voxelTransform(motion, voxelSize, pa.dims);
    const glm::dvec3 axis = rotationMatrix(motion.rotation) * glm::dvec3(0.0, 1.0, 0.0);
    const glm::dvec3 direction = (axis - glm::dvec3(0.0, 1.0, 0.0)) * voxelSize.y / voxelSize;
    resampleMoved(moved, pa, transform, &vdm, direction);
}

// The alignment compares every second voxel along each axis: as accurate on
// the phantoms of bench/motion_bench, at a quarter of the work. The images are
// smoothed and interpolated once for all the realignments of an estimate.
AlignmentSchedule realignmentSchedule() {
    AlignmentSchedule schedule;
    schedule.sigmas = {1.0};
    schedule.shareShiftAlongY = true;
    schedule.stride = 2;
    return schedule;
}

class MotionRealignment : public PairRealignment {
  public:
    MotionRealignment(const Volume<float>& ap, const Volume<float>& pa, const glm::dvec3& voxelSize,
                      const RigidMotion& start)
        : aligner_(ap, pa, voxelSize, realignmentSchedule()),
          pa_(pa),
          voxelSize_(voxelSize),
          motion_(start) {}

    bool realign(Volume<float>& vdm, Volume<float>& moved) override {
        align(vdm);
        move(vdm, moved);
        return true;
    }

    // The motion aligned again on the pair that vdm corrects, and vdm
    // changed by the motion's part along y.
    void align(Volume<float>& vdm) {
        const AlignmentResult aligned = aligner_.align(&vdm, motion_);
        motion_ = aligned.motion;
        addMapChange(vdm, aligned.mapChange);
    }

    // The PA image moved onto the AP grid by the motion and vdm.
    void move(const Volume<float>& vdm, Volume<float>& moved) const {
        movePA(moved, pa_, vdm, motion_, voxelSize_);
    }

    const RigidMotion& motion() const { return motion_; }

  private:
    RigidAligner aligner_;
    SplineVolume pa_;
    glm::dvec3 voxelSize_;
    RigidMotion motion_;
};

// Changes of the motion below these, in every parameter, end the rounds.
constexpr double kRoundTranslation = 0.05;  // mm
constexpr double kRoundRotation = 0.05;     // degrees

bool smallChange(const RigidMotion& before, const RigidMotion& after) {
    for (int axis = 0; axis < 3; ++axis) {
        if (std::fabs(after.translation[axis] - before.translation[axis]) > kRoundTranslation ||
            std::fabs(after.rotation[axis] - before.rotation[axis]) > kRoundRotation) {
            return false;
        }
    }
    return true;
}

}  // namespace

Volume<float> mapOnMovedGrid(const Volume<float>& apMap, const RigidMotion& motion,
                             const glm::dvec3& voxelSize) {
    Volume<float> map(apMap.dimensions());
    resampleMapMoved(map, apMap, voxelTransform(motion, voxelSize, apMap.dimensions()).inverse());
    return map;
}

PairEstimate estimate_vdm_with_motion(const Volume<float>& ap, const Volume<float>& pa,
                                      const EstimateSchedule& schedule,
                                      const EstimateOptions& options, const glm::dvec3& voxelSize,
                                      TNKTLog& log, EstimateCounters* counters,
                                      EstimateFigures* figures) {
    PENDRA_ASSERT(ap.dimensions() == pa.dimensions());
    // The motion starts at none: it is first aligned on the pair that the
    // column-wise start corrects.
    MotionRealignment realignment(ap, pa, voxelSize, RigidMotion());
    PairEstimate result;
    result.apMap = estimate_vdm(ap, pa, schedule, options, log, counters, figures, &realignment);
    result.motion = realignment.motion();
    result.paMap = mapOnMovedGrid(result.apMap, result.motion, voxelSize);
    return result;
}

PairEstimate estimate_with_motion_in_rounds(const Volume<float>& ap, const Volume<float>& pa,
                                            const PairEstimator& estimator,
                                            const glm::dvec3& voxelSize, int rounds) {
    PENDRA_ASSERT(ap.dimensions() == pa.dimensions());
    MotionRealignment realignment(ap, pa, voxelSize, RigidMotion());
    const Volume<float> still = estimator(ap, pa);
    PairEstimate result;
    result.apMap = still;
    Volume<float> moved;
    for (int round = 0; round < rounds; ++round) {
        const RigidMotion before = realignment.motion();
        realignment.align(result.apMap);
        // No motion at all after the first alignment: the estimate without
        // it stands.
        if (round == 0 && smallChange(RigidMotion(), realignment.motion())) {
            result.apMap = still;
            result.paMap = still;
            return result;
        }
        realignment.move(result.apMap, moved);
        result.apMap = estimator(ap, moved);
        // A round that hardly moved the motion ends the rounds.
        if (smallChange(before, realignment.motion())) {
            break;
        }
    }
    result.motion = realignment.motion();
    // The motion is kept only when the pair it corrects agrees clearly better
    // than the pair without it: on a pair without motion the estimate
    // without it is the one made on the PA image as acquired, and
    // resampling that image for a motion of hundredths of a degree only
    // blurs it.
    const auto agreement = [&](const Volume<float>& map, const RigidMotion& motion) {
        const CorrectedPair corrected = correctedPair(ap, pa, map, motion, voxelSize, true);
        return assessReliability(corrected.ap, corrected.pa).ncc;
    };
    if (!(agreement(result.apMap, result.motion) >
          agreement(still, RigidMotion()) + kLeastAgreementGainOfMotion)) {
        result.apMap = still;
        result.motion = RigidMotion();
    }
    result.paMap = mapOnMovedGrid(result.apMap, result.motion, voxelSize);
    return result;
}

namespace {

// The motion when the pair it corrects agrees more than
// kLeastAgreementGainOfMotion better than the pair without it, else none.
PairEstimate keptWhenBetter(const Volume<float>& ap, const Volume<float>& pa,
                            const Volume<float>& still, PairEstimate moved,
                            const glm::dvec3& voxelSize) {
    const auto agreement = [&](const Volume<float>& map, const RigidMotion& motion) {
        const CorrectedPair corrected = correctedPair(ap, pa, map, motion, voxelSize, true);
        return assessReliability(corrected.ap, corrected.pa).ncc;
    };
    if (!(agreement(moved.apMap, moved.motion) >
          agreement(still, RigidMotion()) + kLeastAgreementGainOfMotion)) {
        moved.apMap = still;
        moved.motion = RigidMotion();
    }
    moved.paMap = mapOnMovedGrid(moved.apMap, moved.motion, voxelSize);
    return moved;
}

}  // namespace

PairEstimate estimate_with_motion_from_levels(const Volume<float>& ap, const Volume<float>& pa,
                                              const PairEstimator& estimator,
                                              const EstimateSchedule& schedule,
                                              const EstimateOptions& options,
                                              const glm::dvec3& voxelSize) {
    PENDRA_ASSERT(ap.dimensions() == pa.dimensions());
    const Volume<float> still = estimator(ap, pa);
    MotionRealignment probe(ap, pa, voxelSize, RigidMotion());
    Volume<float> probed = still;
    probe.align(probed);
    if (smallChange(RigidMotion(), probe.motion())) {
        return PairEstimate{still, still, RigidMotion()};
    }
    TNKTLog quiet([](char*) {});
    const PairEstimate levels =
        estimate_vdm_with_motion(ap, pa, schedule, options, voxelSize, quiet);
    Volume<float> moved;
    movePA(moved, SplineVolume(pa), levels.apMap, levels.motion, voxelSize);
    PairEstimate result;
    result.apMap = estimator(ap, moved);
    result.motion = levels.motion;
    return keptWhenBetter(ap, pa, still, std::move(result), voxelSize);
}

CorrectedPair correctedPair(const Volume<float>& ap, const Volume<float>& pa,
                            const Volume<float>& apMap, const RigidMotion& motion,
                            const glm::dvec3& voxelSize, bool useJacobian) {
    CorrectedPair pair{Volume<float>(ap.dimensions()), Volume<float>(ap.dimensions())};
    applyVdmYLinear(pair.ap, ap, apMap, false);
    resampleMovedLinear(pair.pa, pa, voxelTransform(motion, voxelSize, pa.dimensions()), &apMap,
                        glm::dvec3(0.0, -1.0, 0.0));
    if (useJacobian) {
        multiplyByJacobian(pair.ap, apMap, false);
        multiplyByJacobian(pair.pa, apMap, true);
    }
    return pair;
}
