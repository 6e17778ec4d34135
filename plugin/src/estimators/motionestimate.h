// The full estimate of a pair between whose scans the head moved: the rigid
// motion of the head in the PA scan relative to the AP scan, found together
// with the displacement map by aligning the corrected images again after the
// start map and after every level of the estimate.
//
// The distortion acts along the grid's y axis of each scan where the head
// lay in it, and the field moves with the head: the AP map d corrects AP on
// its own grid, AP(x, y + d, z); the head point r of the AP scan lies at T(r)
// in the PA scan (rigidmotion.h), and the PA image is corrected there by the
// same field, PA(T(r) - d(r) y), which on the PA grid is the map
// d(T^-1(s)), applied in reverse.
//
// What one pair cannot tell: a translation of the head along y by 2c voxels
// together with the map d(r + c y) + c gives exactly the same corrected pair,
// shifted by c, as no translation with the map d. The estimate holds the
// translation along y at 0, so a head that moved along the phase-encoding
// axis gives a map offset by half that translation. The motion's shift along
// y elsewhere (rotations about x and z) is found from its shift across y
// (along x and z), which no map can explain; the map takes its part along y
// (rigidalignment.h, shareShiftAlongY).
#pragma once

#include <functional>

#include <glm/glm.hpp>

#include "TNKTLog.h"
#include "reliability.h"
#include "rigidmotion.h"
#include "vdmestimate.h"
#include "volume.h"

struct PairEstimate {
    Volume<float> apMap;  // corrects AP forwards on the AP grid
    Volume<float> paMap;  // the same field on the PA grid, applied in reverse
    RigidMotion motion;   // of the head in the PA scan relative to the AP scan
};

// The estimate of estimate_vdm with the motion found between its levels;
// voxelSize in mm. The log receives estimate_vdm's lines.
PairEstimate estimate_vdm_with_motion(const Volume<float>& ap, const Volume<float>& pa,
                                      const EstimateSchedule& schedule,
                                      const EstimateOptions& options, const glm::dvec3& voxelSize,
                                      TNKTLog& log, EstimateCounters* counters = nullptr,
                                      EstimateFigures* figures = nullptr);

// A map estimate of a pair on one grid, the first corrected forwards.
using PairEstimator =
    std::function<Volume<float>(const Volume<float>& ap, const Volume<float>& pa)>;

// The same for an estimate without levels (the column-wise or the transport
// estimate): the map estimated on the PA image moved by the motion so far,
// the motion aligned again on it, for the given rounds, and the map
// estimated once more on the last motion; the rounds end early when one
// hardly changes the motion (0.05 mm, 0.05 degrees), and at once, with the
// estimate without motion, when the first finds none. The motion is kept only when the
// corrected pair's NCC over the head (reliability.h) is more than
// kLeastAgreementGainOfMotion above that of the estimate without motion;
// otherwise the result is that estimate, with no motion.
constexpr double kLeastAgreementGainOfMotion = 0.002;
PairEstimate estimate_with_motion_in_rounds(const Volume<float>& ap, const Volume<float>& pa,
                                            const PairEstimator& estimator,
                                            const glm::dvec3& voxelSize, int rounds = 3);

// The same with the motion found by the full estimate's levels (schedule and
// options as for estimate_vdm_with_motion), which align it better than the
// rounds of an estimate without levels: when the sums along the columns of
// y (AlignmentComparison::ColumnSums) find the head moved, the levels,
// started from that motion and from the column-wise map unless the field is
// strong, find the whole motion, and the estimator's map is made on the PA
// image that it moves (the levels' map kept in the columns that the motion
// takes out of the slab); otherwise, and when the levels find no motion, the
// estimator's map of the pair as given.
PairEstimate estimate_with_motion_from_levels(const Volume<float>& ap, const Volume<float>& pa,
                                              const PairEstimator& estimator,
                                              const EstimateSchedule& schedule,
                                              const EstimateOptions& options,
                                              const glm::dvec3& voxelSize);

// The corrected pair on the AP grid: AP corrected forwards by apMap, and PA
// moved by the motion and corrected by the same field (both trilinear); with
// useJacobian each multiplied by its Jacobian factor.
struct CorrectedPair {
    Volume<float> ap, pa;
};
CorrectedPair correctedPair(const Volume<float>& ap, const Volume<float>& pa,
                            const Volume<float>& apMap, const RigidMotion& motion,
                            const glm::dvec3& voxelSize, bool useJacobian);

// The map on the PA grid of a field mapped on the AP grid.
Volume<float> mapOnMovedGrid(const Volume<float>& apMap, const RigidMotion& motion,
                             const glm::dvec3& voxelSize);
