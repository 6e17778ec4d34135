// Rigid motion between two scans: its matrices, its angles and the
// resampling of volumes and maps through it.
#include "rigidmotion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "assertion.h"
#include "bspline.h"
#include "parallel.h"

namespace {

// Turns a motion given in millimetres and degrees into an affine map of voxel positions, then
// samples volumes through that map. voxelTransform builds the map on top of rotationMatrix; the
// resampling functions evaluate it at each destination voxel and read the source there, so data is
// pulled and the destination gets no holes. Work is split by rows: a task writes its own rows,
// while source, shifts and transform are only read. A destination of other dimensions is replaced
// before the parallel part starts.
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

// GLM matrices are column-major: m[column][row].
glm::dmat3 fromRows(const double rows[3][3]) {
    glm::dmat3 m(0.0);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            // The indices swap here: rows[1][0], the +sin of a turn about z, lands in m[0][1].
            // Copying without the swap would transpose the matrix and so reverse the rotation.
            m[column][row] = rows[row][column];
        }
    }
    return m;
}

// Where voxel (x, y, z) samples the source: its moved position, plus its
// shift along shiftDirection when shifts are given.
glm::dvec3 movedPosition(const VoxelTransform& transform, const Volume<float>* shifts,
                         const glm::dvec3& shiftDirection, int x, int y, int z) {
    glm::dvec3 at = transform(glm::dvec3(x, y, z));
    if (shifts != nullptr) {
        // The shift is added after the transform, so it runs along the source's axes and is not
        // rotated. It counts in voxels: a shift of 2 with direction (0, 0.5, 0) moves the sample
        // by 1 voxel in y.
        at += static_cast<double>(shifts->at(x, y, z)) * shiftDirection;
    }
    return at;
}

}  // namespace

glm::dmat3 rotationMatrix(const glm::dvec3& degrees) {
    const glm::dvec3 a = degrees * kRadiansPerDegree;
    const double cx = std::cos(a.x), sx = std::sin(a.x);
    const double cy = std::cos(a.y), sy = std::sin(a.y);
    const double cz = std::cos(a.z), sz = std::sin(a.z);
    const double rx[3][3] = {{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}};
    const double ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double rz[3][3] = {{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}};
    // The rightmost factor acts first on a column vector, hence x, then y, then z. Angles (0, 0,
    // 90) take (1, 0, 0) to (0, 1, 0). rotationAngles relies on this order.
    return fromRows(rz) * fromRows(ry) * fromRows(rx);
}

glm::dvec3 rotationAngles(const glm::dmat3& rotation) {
    // Rz Ry Rx has, in row 2, (-sin b, cos b sin a, cos b cos a) and, in
    // column 0, (cos c cos b, sin c cos b, -sin b).
    const auto at = [&](int row, int column) { return rotation[column][row]; };
    // Rounding in a matrix product can leave this entry slightly beyond 1, where asin would return
    // NaN.
    const double sinY = std::clamp(-at(2, 0), -1.0, 1.0);
    const double y = std::asin(sinY);
    // Both arguments carry the factor cos b, which is not negative for b within +-90 degrees, so
    // it cancels in atan2 and the quadrant is kept.
    const double x = std::atan2(at(2, 1), at(2, 2));
    const double z = std::atan2(at(1, 0), at(0, 0));
    return glm::dvec3(x, y, z) / kRadiansPerDegree;
}

RigidMotion exchangedXY(const RigidMotion& motion) {
    // P R P with P the exchange of x and y; the translation is exchanged.
    glm::dmat3 exchange(0.0);
    exchange[0][1] = 1.0;
    exchange[1][0] = 1.0;
    exchange[2][2] = 1.0;
    RigidMotion result;
    result.translation =
        glm::dvec3(motion.translation.y, motion.translation.x, motion.translation.z);
    // Angles can't just be swapped: the exchange mirrors the axes, which reverses the sense of
    // turning, and it changes the order of the factors. A turn of 10 degrees about z becomes -10
    // about z; 10 about x becomes -10 about y.
    result.rotation = rotationAngles(exchange * rotationMatrix(motion.rotation) * exchange);
    return result;
}

VoxelTransform VoxelTransform::inverse() const {
    VoxelTransform result;
    result.linear = glm::inverse(linear);
    // Solving s = L p + o for p gives L^-1 s - L^-1 o, so the inverted linear part must be set
    // first. A transpose would not do for L, as unequal voxel sizes make it non-orthogonal.
    result.offset = -(result.linear * offset);
    return result;
}

VoxelTransform voxelTransform(const RigidMotion& motion, const glm::dvec3& voxelSize,
                              glm::ivec3 dims) {
    PENDRA_ASSERT(voxelSize.x > 0.0 && voxelSize.y > 0.0 && voxelSize.z > 0.0);
    const glm::dmat3 rotation = rotationMatrix(motion.rotation);
    // Voxel centres sit at 0 to n - 1, so 5 voxels of 2 mm have their centre at 4 mm.
    const glm::dvec3 centre = 0.5 * (glm::dvec3(dims) - 1.0) * voxelSize;
    // s = (R (p v - c) + c + t) / v, componentwise with the voxel size v.
    glm::dmat3 toMillimetres(0.0), toVoxels(0.0);
    for (int axis = 0; axis < 3; ++axis) {
        toMillimetres[axis][axis] = voxelSize[axis];
        toVoxels[axis][axis] = 1.0 / voxelSize[axis];
    }
    VoxelTransform result;
    // The rotation has to act on millimetres. With voxels of 1 mm in x and 2 mm in y, a 90 degree
    // turn about z takes voxel step (0, 1, 0) to (-2, 0, 0).
    result.linear = toVoxels * rotation * toMillimetres;
    // Without rotation the centre cancels and the translation in voxels remains: 3 mm at 1.5 mm
    // per voxel gives 2.
    result.offset = toVoxels * (centre + motion.translation - rotation * centre);
    return result;
}

SplineVolume::SplineVolume(const Volume<float>& volume)
    : coefficients(volume.data(), volume.data() + volume.size()), dims(volume.dimensions()) {
    // The samples were copied into coefficients as doubles and are replaced in place, so the
    // volume itself stays unchanged.
    computeBSplineCoeff3D(coefficients.data(), dims.x, dims.y, dims.z, coefficients.data());
}

void resampleMoved(Volume<float>& destination, const Volume<float>& source,
                   const VoxelTransform& transform, const Volume<float>* shifts,
                   const glm::dvec3& shiftDirection) {
    PENDRA_ASSERT(&destination != &source);
    resampleMoved(destination, SplineVolume(source), transform, shifts, shiftDirection);
}

void resampleMoved(Volume<float>& destination, const SplineVolume& source,
                   const VoxelTransform& transform, const Volume<float>* shifts,
                   const glm::dvec3& shiftDirection) {
    const glm::ivec3 dims = source.dims;
    // Shifts are read at destination voxels, and the destination takes the source's dimensions.
    PENDRA_ASSERT(shifts == nullptr || shifts->dimensions() == dims);
    const std::vector<double>& coefficients = source.coefficients;
    if (destination.dimensions() != dims) {
        destination = Volume<float>(dims);
    }
    // One row per call: the positions of a row, then their samples.
    parallel::forRange(dims.y * dims.z, 8, [&](int first, int end) {
        // Buffers belong to one call of the lambda, so parallel tasks share none, and they are
        // reused from row to row.
        std::vector<double> xs(dims.x), ys(dims.x), zs(dims.x), values(dims.x);
        for (int row = first; row < end; ++row) {
            // Rows are numbered y + z * dims.y: with 64 rows per slice, row 130 is y = 2, z = 2.
            const int y = row % dims.y;
            const int z = row / dims.y;
            for (int x = 0; x < dims.x; ++x) {
                const glm::dvec3 at = movedPosition(transform, shifts, shiftDirection, x, y, z);
                xs[x] = at.x;
                ys[x] = at.y;
                zs[x] = at.z;
            }
            evalBSpline3D(coefficients.data(), dims.x, dims.y, dims.z, xs.data(), ys.data(),
                          zs.data(), dims.x, values.data());
            for (int x = 0; x < dims.x; ++x) {
                destination.at(x, y, z) = static_cast<float>(values[x]);
            }
        }
    });
}

void resampleMovedLinear(Volume<float>& destination, const Volume<float>& source,
                         const VoxelTransform& transform, const Volume<float>* shifts,
                         const glm::dvec3& shiftDirection) {
    PENDRA_ASSERT(&destination != &source);
    const glm::ivec3 dims = source.dimensions();
    PENDRA_ASSERT(shifts == nullptr || shifts->dimensions() == dims);
    if (destination.dimensions() != dims) {
        destination = Volume<float>(dims);
    }
    parallel::forRange(dims.y * dims.z, 8, [&](int first, int end) {
        for (int row = first; row < end; ++row) {
            const int y = row % dims.y;
            const int z = row / dims.y;
            for (int x = 0; x < dims.x; ++x) {
                const glm::dvec3 at = movedPosition(transform, shifts, shiftDirection, x, y, z);
                // Positions are computed in double and narrowed to float only for the sample.
                destination.at(x, y, z) = source.linear(
                    static_cast<float>(at.x), static_cast<float>(at.y), static_cast<float>(at.z));
            }
        }
    });
}

void resampleMapMoved(Volume<float>& destination, const Volume<float>& map,
                      const VoxelTransform& transform) {
    PENDRA_ASSERT(&destination != &map);
    const glm::ivec3 dims = map.dimensions();
    if (destination.dimensions() != dims) {
        destination = Volume<float>(dims);
    }
    // The last voxel position on each axis: with 64 voxels, a position of 65.2 is read at 63 and
    // one of -1.5 at 0, so the map's border value continues outwards instead of dropping to zero.
    const glm::dvec3 last = glm::dvec3(dims) - 1.0;
    parallel::forRange(dims.y * dims.z, 8, [&](int first, int end) {
        for (int row = first; row < end; ++row) {
            const int y = row % dims.y;
            const int z = row / dims.y;
            for (int x = 0; x < dims.x; ++x) {
                const glm::dvec3 at =
                    glm::clamp(transform(glm::dvec3(x, y, z)), glm::dvec3(0.0), last);
                // Clamped inside, every corner that carries weight is on the grid.
                destination.at(x, y, z) = map.linear(
                    static_cast<float>(at.x), static_cast<float>(at.y), static_cast<float>(at.z));
            }
        }
    });
}
