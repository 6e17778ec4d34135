// Rigid motion of the head between two scans on the same grid, and the
// resampling of a volume through it.
//
// Convention: the head point at position r (millimetres, grid axes) of the
// first scan lies at T(r) = R (r - c) + c + t in the second scan, where c is
// the centre of the grid ((n - 1) / 2 voxels along each axis), t the
// translation in millimetres and R = Rz Ry Rx the rotation about x first,
// then about y, then about z, each by its angle in degrees (right-handed:
// a positive angle about z turns x towards y).
#pragma once

#include <vector>

#include <glm/glm.hpp>

#include "volume.h"

struct RigidMotion {
    glm::dvec3 translation{0.0};  // mm along x, y, z
    glm::dvec3 rotation{0.0};     // degrees about x, y, z, applied in that order

    bool operator==(const RigidMotion& other) const {
        return translation == other.translation && rotation == other.rotation;
    }
    bool operator!=(const RigidMotion& other) const { return !(*this == other); }
};

// R = Rz Ry Rx for angles in degrees.
glm::dmat3 rotationMatrix(const glm::dvec3& degrees);
// The angles (degrees) of a rotation matrix written as Rz Ry Rx, with the
// angle about y within +-90 degrees.
glm::dvec3 rotationAngles(const glm::dmat3& rotation);

// The motion seen on the grid with x and y exchanged (the same physical
// motion described in the exchanged axes). Its own inverse.
RigidMotion exchangedXY(const RigidMotion& motion);

// The motion as a map of voxel positions: the voxel position in the second
// scan of the head point at voxel position p of the first.
struct VoxelTransform {
    glm::dmat3 linear{1.0};
    glm::dvec3 offset{0.0};

    glm::dvec3 operator()(const glm::dvec3& p) const { return linear * p + offset; }
    VoxelTransform inverse() const;
};

VoxelTransform voxelTransform(const RigidMotion& motion, const glm::dvec3& voxelSize,
                              glm::ivec3 dims);

// A volume's cubic B-spline coefficients (zero outside its grid), made once
// for a volume that is resampled many times.
struct SplineVolume {
    explicit SplineVolume(const Volume<float>& volume);
    std::vector<double> coefficients;
    glm::ivec3 dims;
};

// destination(p) = source(T(p) + shifts(p) * shiftDirection), the source
// interpolated with cubic B-splines (zero outside its grid); without shifts
// the shift is 0. destination takes the source's dimensions.
void resampleMoved(Volume<float>& destination, const Volume<float>& source,
                   const VoxelTransform& transform, const Volume<float>* shifts = nullptr,
                   const glm::dvec3& shiftDirection = glm::dvec3(0.0));
void resampleMoved(Volume<float>& destination, const SplineVolume& source,
                   const VoxelTransform& transform, const Volume<float>* shifts = nullptr,
                   const glm::dvec3& shiftDirection = glm::dvec3(0.0));

// The same, trilinear (zero outside the grid): a quicker sample for pictures
// and figures.
void resampleMovedLinear(Volume<float>& destination, const Volume<float>& source,
                         const VoxelTransform& transform, const Volume<float>* shifts = nullptr,
                         const glm::dvec3& shiftDirection = glm::dvec3(0.0));

// destination(p) = map(T(p)), trilinear, positions outside the grid taken at
// its nearest border: a displacement map carried to the other scan's grid.
void resampleMapMoved(Volume<float>& destination, const Volume<float>& map,
                      const VoxelTransform& transform);
