// Rigid alignment of one volume to another: the six parameters of a head
// motion (rigidmotion.h) and an intensity gain, found by Gauss-Newton on the
// squared difference of fixed(p) and gain * moving(T(p)) over the voxels
// where the smoothed fixed image is bright, from coarse to fine smoothing.
// Given a displacement map, both images are compared as the map corrects them,
// each in its own position.
#pragma once

#include <memory>
#include <vector>

#include <glm/glm.hpp>

#include "rigidmotion.h"
#include "volume.h"

struct AlignmentInputs {
    const Volume<float>* fixed = nullptr;
    const Volume<float>* moving = nullptr;
    // A displacement map of the pair on the fixed grid. With it, fixed is
    // compared corrected forwards, fixed(x, y + d, z) (1 + d'), against moving
    // corrected in reverse where the motion takes each point,
    // moving(T(p) - d(p) y) (1 - d'), d' the map's slope (jacobian.h).
    const Volume<float>* map = nullptr;
};

// What the two sides are compared by.
enum class AlignmentComparison {
    // Voxel by voxel over the head.
    Voxels,
    // Their sums along each column of the grid's y axis, the phase-encoding
    // axis: a distortion along y moves signal within its column and keeps
    // the column's sum (with the intensity change of the distortion, as
    // real pairs have it), so the sums show the motion across y (along x
    // and z, and the rotations by it) whatever the map, even with none or a
    // wrong one. Nothing tells a shift along y then: the translation along
    // y is held, and the rotations are fitted by their parts across y.
    ColumnSums,
};

// The smoothing widths, in voxels, from coarse to fine, and the iterations
// allowed at each.
struct AlignmentSchedule {
    std::vector<double> sigmas{2.0, 1.0};
    int iterations = 8;
    // With a map: a change of the motion's shift along y is shared by the two
    // images through the map, half each, instead of being fitted. The map can
    // take any smooth shift along y, so only the motion across y (along x and
    // z) tells it; the part along y that goes with it, the y shift of a
    // rotation about x or z, goes to the map (mapChange). The translation
    // along y is then held, since nothing across y tells it.
    bool shareShiftAlongY = false;
    // Compares every stride-th voxel along each axis.
    int stride = 1;
    AlignmentComparison comparison = AlignmentComparison::Voxels;
    // Holds the rotations about x and z, which tilt the y axis, at their
    // start.
    bool holdTilts = false;
};

// A change of a map linear in the voxel position p relative to the grid's
// centre c: constant + dot(slope, p - c), in voxels; with shareShiftAlongY,
// half the change of the motion's shift along y.
struct LinearMapChange {
    double constant = 0.0;
    glm::dvec3 slope{0.0};
};

struct AlignmentResult {
    RigidMotion motion;
    double gain = 1.0;
    LinearMapChange mapChange;
    // The NCC of the two compared sides over the compared voxels at the
    // finest smoothing.
    double correlation = 0.0;
};

AlignmentResult alignRigid(const AlignmentInputs& inputs, const glm::dvec3& voxelSize,
                           const RigidMotion& start,
                           const AlignmentSchedule& schedule = AlignmentSchedule());

// The same images aligned again and again (with another map or start each
// time, as the estimate with motion does between its levels): they are
// smoothed and interpolated once, for every width of the schedule.
class RigidAligner {
  public:
    RigidAligner(const Volume<float>& fixed, const Volume<float>& moving,
                 const glm::dvec3& voxelSize, const AlignmentSchedule& schedule);
    // The fixed image of sameFixed, with its schedule, against another moving
    // image of the same dimensions: the fixed image's smoothed and interpolated
    // images are taken from sameFixed, not made again.
    RigidAligner(const RigidAligner& sameFixed, const Volume<float>& moving);
    // The images of prepared aligned by another schedule, every width of which
    // is one of prepared's: the smoothed and interpolated images of each width
    // are shared, not made again. prepared may end first.
    RigidAligner(const RigidAligner& prepared, const AlignmentSchedule& schedule);
    ~RigidAligner();
    RigidAligner(const RigidAligner&) = delete;
    RigidAligner& operator=(const RigidAligner&) = delete;

    // alignRigid with inputs.map = map.
    AlignmentResult align(const Volume<float>* map, const RigidMotion& start) const;

    struct Prepared;

  private:
    glm::dvec3 voxelSize_;
    AlignmentSchedule schedule_;
    std::vector<std::shared_ptr<const Prepared>> stages_;
};

// map += change, voxel by voxel.
void addMapChange(Volume<float>& map, const LinearMapChange& change);
