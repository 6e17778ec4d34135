// Displacement map and head motion estimated in turn: the levels of the full
// estimate refine the map on the PA image moved onto the AP grid, and between
// them the motion is aligned again on the images the map corrects.
#include "motionestimate.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "assertion.h"
#include "jacobian.h"
#include "rankedvalue.h"
#include "rigidalignment.h"
#include "startestimate.h"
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

    // The same with the smoothed and interpolated images of prepared, the
    // aligner of the same pair (with the realignment's width among its own).
    MotionRealignment(const RigidAligner& prepared, const Volume<float>& pa,
                      const glm::dvec3& voxelSize, const RigidMotion& start)
        : aligner_(prepared, realignmentSchedule()),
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

// The largest motion taken for none: translations in mm, the rotation about
// y and the two that tilt y (about x and z) in degrees.
struct MotionLimits {
    double translation, rotationAboutY, tilt;
};

bool within(const RigidMotion& motion, const MotionLimits& limits) {
    for (int axis = 0; axis < 3; ++axis) {
        const double rotation = axis == 1 ? limits.rotationAboutY : limits.tilt;
        if (std::fabs(motion.translation[axis]) > limits.translation ||
            std::fabs(motion.rotation[axis]) > rotation) {
            return false;
        }
    }
    return true;
}

// Changes of the motion below these, in every parameter, end the rounds.
constexpr MotionLimits kRoundChange{0.05, 0.05, 0.05};

bool smallChange(const RigidMotion& before, const RigidMotion& after) {
    RigidMotion change;
    change.translation = after.translation - before.translation;
    change.rotation = after.rotation - before.rotation;
    return within(change, kRoundChange);
}

}  // namespace

Volume<float> mapOnMovedGrid(const Volume<float>& apMap, const RigidMotion& motion,
                             const glm::dvec3& voxelSize) {
    Volume<float> map(apMap.dimensions());
    resampleMapMoved(map, apMap, voxelTransform(motion, voxelSize, apMap.dimensions()).inverse());
    return map;
}

namespace {

// The alignment by the sums along the phase-encoding axis, which no map
// changes: it finds the motion across y before any map is right. The
// rotations about x and z, which tilt the y axis, are held: the sums tell
// them only through the signal's first moment along y, so weakly that on
// pairs without motion or moved only across y they come out at up to 2
// degrees (bench/motion_bench, the small phantoms of the tests). The levels
// that follow find them.
AlignmentSchedule columnSumSchedule(bool fitTilts, int stride = 1) {
    AlignmentSchedule schedule;
    schedule.comparison = AlignmentComparison::ColumnSums;
    schedule.holdTilts = !fitTilts;
    schedule.stride = stride;
    return schedule;
}

// Motions of the column sums below these are taken for none: below the
// blur of moving the PA image by them. The tilts, fitted only to tell a
// pair that turned about x or z alone, count from the scatter they have on
// pairs without motion.
constexpr MotionLimits kNoMotion{0.1, 0.1, 0.1};
constexpr MotionLimits kNoTilt{0.1, 0.1, 0.75};

// The images of the pair as every column-sum fit and the realignment compare
// them: smoothed and interpolated once for all of them.
RigidAligner preparedImages(const Volume<float>& ap, const Volume<float>& pa,
                            const glm::dvec3& voxelSize) {
    return RigidAligner(ap, pa, voxelSize, columnSumSchedule(false));
}

// The motion of the column sums the levels start from; nothing when neither
// fit finds the head moved. The fits compare every stride-th voxel of the
// images of prepared.
std::optional<RigidMotion> columnSumMotionAt(const RigidAligner& prepared, int stride) {
    const RigidMotion across = RigidAligner(prepared, columnSumSchedule(false, stride))
                                   .align(nullptr, RigidMotion())
                                   .motion;
    if (!within(across, kNoMotion)) {
        return across;
    }
    const RigidMotion tilted = RigidAligner(prepared, columnSumSchedule(true, stride))
                                   .align(nullptr, RigidMotion())
                                   .motion;
    // Turned about x or z alone: the levels find how far.
    if (within(tilted, kNoTilt)) {
        return std::nullopt;
    }
    return across;
}

// A pair without motion is told at every second voxel, a quarter of the
// work; every voxel tells the motion of one that seems moved (at every
// second voxel a pair without motion may seem so).
std::optional<RigidMotion> columnSumMotion(const RigidAligner& prepared) {
    if (!columnSumMotionAt(prepared, 2)) {
        return std::nullopt;
    }
    return columnSumMotionAt(prepared, 1);
}

// A motion of the probe below these is taken for none: on pairs without
// motion it finds up to 0.3 mm and 0.45 degrees (bench/anatomy_check.py).
constexpr MotionLimits kNoProbedMotion{0.5, 0.5, 0.5};

// The motion that one alignment finds on the pair as the column-wise start
// corrects it, which takes less of a motion than the transport estimate
// does: it tells a turn that the column sums of a thin slab hardly show.
std::optional<RigidMotion> probedMotion(const Volume<float>& ap, const Volume<float>& pa,
                                        const RigidAligner& prepared,
                                        const EstimateSchedule& columnWise,
                                        const glm::dvec3& voxelSize) {
    TNKTLog quiet([](char*) {});
    Volume<float> map =
        startingMap(ap, pa,
                    StartSettings{StartEstimate::ColumnWise, columnWise.prefilterSigma,
                                  columnWise.startSmoothing, columnWise.transport},
                    quiet);
    MotionRealignment probe(prepared, pa, voxelSize, RigidMotion());
    probe.align(map);
    if (within(probe.motion(), kNoProbedMotion)) {
        return std::nullopt;
    }
    return probe.motion();
}

// estimate_vdm_with_motion from a motion found before: the first alignment,
// on the start map, starts from it. (The start map is made on the PA image
// as acquired: moved, its edge slices would hold the zeros beyond the slab.)
PairEstimate estimateFromMotion(const Volume<float>& ap, const Volume<float>& pa,
                                const RigidAligner& prepared, const RigidMotion& start,
                                const EstimateSchedule& schedule, const EstimateOptions& options,
                                const glm::dvec3& voxelSize, TNKTLog& log,
                                EstimateCounters* counters, EstimateFigures* figures) {
    MotionRealignment realignment(prepared, pa, voxelSize, start);
    PairEstimate result;
    result.apMap = estimate_vdm(ap, pa, schedule, options, log, counters, figures, &realignment);
    result.motion = realignment.motion();
    result.paMap = mapOnMovedGrid(result.apMap, result.motion, voxelSize);
    return result;
}

// The estimator compares whole columns: one that the motion takes near or
// beyond the edge of the other scan's slab (its first or last slices, or
// across x) has signal in one image that the other does not hold. There the
// map of the levels, which compare voxel by voxel what both hold, is kept.
void takeColumnsLeavingTheSlab(Volume<float>& map, const Volume<float>& levelsMap,
                               const RigidMotion& motion, const glm::dvec3& voxelSize) {
    const glm::ivec3 dims = map.dimensions();
    const VoxelTransform transform = voxelTransform(motion, voxelSize, dims);
    // The moved image's cubic B-spline reaches two voxels: nearer the edge
    // of the slab it already holds some of the zeros beyond it.
    const double margin = 2.0;
    const auto outside = [&](const glm::dvec3& at) {
        return at.x < margin || at.z < margin || at.x > dims.x - 1.0 - margin ||
               at.z > dims.z - 1.0 - margin;
    };
    for (int z = 0; z < dims.z; ++z) {
        for (int x = 0; x < dims.x; ++x) {
            // The column's ends bound where it goes: the motion is rigid.
            if (!outside(transform(glm::dvec3(x, 0, z))) &&
                !outside(transform(glm::dvec3(x, dims.y - 1, z)))) {
                continue;
            }
            for (int y = 0; y < dims.y; ++y) {
                map.at(x, y, z) = levelsMap.at(x, y, z);
            }
        }
    }
}

// The largest displacement of a map inside the head (where the image is
// brighter than a tenth of its brightest), but for the one voxel in a
// thousand of the largest, in voxels.
double largeDisplacement(const Volume<float>& map, const Volume<float>& image) {
    float brightest = 0.0f;
    for (int i = 0; i < image.size(); ++i) {
        if (std::isfinite(image.data()[i])) {
            brightest = std::max(brightest, image.data()[i]);
        }
    }
    const SampledValues sizes(map.size(), 1, [&](int i, std::vector<float>& values) {
        if (image.data()[i] > 0.1f * brightest && std::isfinite(map.data()[i])) {
            values.push_back(std::fabs(map.data()[i]));
        }
    });
    const std::size_t count = sizes.size();
    if (count == 0) {
        return 0.0;
    }
    return valueAtRank(sizes.ranges(), count - 1 - count / 1000);
}

// The peaks that the column-wise start of the full estimate still captures
// (bench/accuracy_bench: off by about a voxel from peaks of 10 on).
constexpr double kColumnWiseReach = 8.0;  // voxels

// The start of the levels that search a motion: the column-wise one, since
// the transport estimate matches every column's signal whatever the motion
// and so hides it from the alignments that follow; for a strong field
// (transportMap, the transport estimate of the pair, reaching beyond the
// column-wise fit) the transport start all the same.
StartEstimate searchStart(const Volume<float>& transportMap, const Volume<float>& image) {
    return largeDisplacement(transportMap, image) < kColumnWiseReach ? StartEstimate::ColumnWise
                                                                     : StartEstimate::Transport;
}

}  // namespace

PairEstimate estimate_vdm_with_motion(const Volume<float>& ap, const Volume<float>& pa,
                                      const EstimateSchedule& schedule,
                                      const EstimateOptions& options, const glm::dvec3& voxelSize,
                                      TNKTLog& log, EstimateCounters* counters,
                                      EstimateFigures* figures) {
    PENDRA_ASSERT(ap.dimensions() == pa.dimensions());
    const RigidAligner prepared = preparedImages(ap, pa, voxelSize);
    std::optional<RigidMotion> found = columnSumMotion(prepared);
    // The start the motion is searched from (searchStart): only a moved pair
    // leaves the transport start, and only a strong field the column-wise one.
    EstimateOptions searching = options;
    // With the transport start, a pair that the column sums find unmoved is
    // probed once more from the column-wise start.
    const bool probe = !found && options.start == StartEstimate::Transport;
    if (found || probe || options.start == StartEstimate::ColumnWise) {
        TNKTLog quiet([](char*) {});
        searching.start = searchStart(transportVDMestimate(ap, pa, schedule.transport, quiet), ap);
        if (probe && searching.start == StartEstimate::ColumnWise) {
            EstimateOptions columnWise = options;
            columnWise.start = StartEstimate::ColumnWise;
            found = probedMotion(ap, pa, prepared, task_estimate_schedule(voxelSize, columnWise),
                                 voxelSize);
        }
        if (!found && searching.start == StartEstimate::ColumnWise) {
            searching.start = options.start;
        }
    }
    const EstimateSchedule searched =
        searching.start == options.start ? schedule : task_estimate_schedule(voxelSize, searching);
    return estimateFromMotion(ap, pa, prepared, found.value_or(RigidMotion()), searched, searching,
                              voxelSize, log, counters, figures);
}

namespace {

// The motion when the pair it corrects agrees more than
// kLeastAgreementGainOfMotion better than the pair without it, else none:
// on a pair without motion the estimate without it is the one made on the
// PA image as acquired, and resampling that image for a motion of
// hundredths of a degree only blurs it.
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
    return keptWhenBetter(ap, pa, still, std::move(result), voxelSize);
}

PairEstimate estimate_with_motion_from_levels(const Volume<float>& ap, const Volume<float>& pa,
                                              const PairEstimator& estimator,
                                              const EstimateSchedule& schedule,
                                              const EstimateOptions& options,
                                              const glm::dvec3& voxelSize) {
    PENDRA_ASSERT(ap.dimensions() == pa.dimensions());
    const Volume<float> still = estimator(ap, pa);
    const RigidAligner prepared = preparedImages(ap, pa, voxelSize);
    const std::optional<RigidMotion> start = columnSumMotion(prepared);
    if (!start) {
        return PairEstimate{still, still, RigidMotion()};
    }
    EstimateOptions searching = options;
    searching.start = searchStart(still, ap);
    const EstimateSchedule levelsSchedule =
        searching.start == options.start ? schedule : task_estimate_schedule(voxelSize, searching);
    TNKTLog quiet([](char*) {});
    const PairEstimate levels = estimateFromMotion(ap, pa, prepared, *start, levelsSchedule,
                                                   searching, voxelSize, quiet, nullptr, nullptr);
    Volume<float> moved;
    movePA(moved, SplineVolume(pa), levels.apMap, levels.motion, voxelSize);
    PairEstimate result{estimator(ap, moved), Volume<float>(), levels.motion};
    takeColumnsLeavingTheSlab(result.apMap, levels.apMap, levels.motion, voxelSize);
    // The estimator matches the signal of each column whatever the motion,
    // so the pair it corrects agrees about as well without the motion as
    // with it and cannot judge it; the levels, whose map is smooth, find
    // none on a pair without motion.
    if (within(levels.motion, kNoMotion)) {
        return PairEstimate{still, still, RigidMotion()};
    }
    result.paMap = mapOnMovedGrid(result.apMap, result.motion, voxelSize);
    return result;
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
