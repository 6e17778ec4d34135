// Applying, inverting and repairing voxel displacement maps.
#include "vdm.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "assertion.h"
#include "bspline.h"
#include "parallel.h"

namespace {
// The checks every apply operation makes, in this order.
template <typename T>
void checkApplyArguments(const Volume<T>& dst, const Volume<T>& src, const Volume<float>& vdm) {
    PENDRA_ASSERT(dst.dimensions() == src.dimensions());
    PENDRA_ASSERT(vdm.dimensions() == src.dimensions());
    PENDRA_ASSERT(&dst != &src);
}

// Rows of a volume per parallel task in the whole-volume operations.
constexpr int kRowsPerTask = 64;

float directionSign(bool reverse) {
    return reverse ? -1.0f : 1.0f;
}

// Volume::linear at (x, t, z) for every x of one row of whole z, with t the
// row's sample positions along y: the same operations in the same order. At
// a whole coordinate c below 2^24 linearBase gives c itself, so the x and z
// fractions are +0 and their complements 1, and of the neighbours only those
// beyond the last column or slice, or outside along y, lie outside the grid;
// they are found from the row instead of tested on every axis.
constexpr int kExactWholeCoordinates = 1 << 24;

template <typename T>
void sampleRowAlongY(T* out, const Volume<T>& src, const float* positions, int z) {
    const int nx = src.nx();
    const int ny = src.ny();
    const std::size_t sliceSize = static_cast<std::size_t>(nx) * ny;
    const T* slice = src.data() + static_cast<std::size_t>(z) * sliceSize;
    const bool hasNextSlice = z + 1 < src.nz();
    const T fx = T(0);
    const T gx = T(1);
    const T fz = T(0);
    const T gz = T(1);
    for (int x = 0; x < nx; ++x) {
        const float y = positions[x];
        const int iy = storage::linearBase(y);
        const T fy = static_cast<T>(y - static_cast<float>(iy));
        const T gy = static_cast<T>(T(1) - fy);
        const T w00 = static_cast<T>(gx * gy);
        const T w01 = static_cast<T>(gx * fy);
        const T w10 = static_cast<T>(fx * gy);
        const T w11 = static_cast<T>(fx * fy);
        const bool rowInside = iy >= 0 && iy < ny;
        const bool nextRowInside = iy + 1 >= 0 && iy + 1 < ny;
        const bool nextColumn = x + 1 < nx;
        // Formed only for neighbours inside: iy may lie far outside.
        const auto get = [&](bool inside, int dx, int dy, int dz) {
            return inside ? slice[static_cast<std::size_t>(dz) * sliceSize +
                                  static_cast<std::size_t>(iy + dy) * nx + x + dx]
                          : T(0);
        };
        T sum = static_cast<T>(static_cast<T>(w00 * gz) * get(rowInside, 0, 0, 0));
        sum = static_cast<T>(sum +
                             static_cast<T>(w00 * fz) * get(rowInside && hasNextSlice, 0, 0, 1));
        sum = static_cast<T>(sum + static_cast<T>(w01 * gz) * get(nextRowInside, 0, 1, 0));
        sum = static_cast<T>(sum + static_cast<T>(w01 * fz) *
                                       get(nextRowInside && hasNextSlice, 0, 1, 1));
        sum =
            static_cast<T>(sum + static_cast<T>(w10 * gz) * get(rowInside && nextColumn, 1, 0, 0));
        sum = static_cast<T>(sum + static_cast<T>(w10 * fz) *
                                       get(rowInside && nextColumn && hasNextSlice, 1, 0, 1));
        sum = static_cast<T>(sum +
                             static_cast<T>(w11 * gz) * get(nextRowInside && nextColumn, 1, 1, 0));
        sum = static_cast<T>(sum + static_cast<T>(w11 * fz) *
                                       get(nextRowInside && nextColumn && hasNextSlice, 1, 1, 1));
        // The operations above are those of Volume::linear, so any result
        // but NaN is its result. Which NaN comes out depends on the order in
        // which the compiler puts the operands of each operation, so a NaN is
        // taken from the volume's own sample.
        out[x] = sum == sum ? sum : src.linear(static_cast<float>(x), y, static_cast<float>(z));
    }
}

// Gives every row of one inverted column that was not computed the value of
// the nearest computed row (the lower one on a tie), or 0 when the column has
// no computed row. Filling with a neighbour's value rather than a constant
// keeps the y-derivative of the inverse at 0 there instead of a jump, which
// matters because the intensity correction is built from that derivative.
template <typename T>
void fillUncomputedRows(T* column, int ny, int stride, const std::vector<unsigned char>& computed) {
    int row = 0;
    while (row < ny) {
        if (computed[row]) {
            ++row;
            continue;
        }
        const int gapBegin = row;
        while (row < ny && !computed[row]) {
            ++row;
        }
        const int gapEnd = row;
        const int below = gapBegin - 1;
        const bool hasBelow = below >= 0;
        const bool hasAbove = gapEnd < ny;
        for (int t = gapBegin; t < gapEnd; ++t) {
            T value = T(0);
            if (hasBelow && (!hasAbove || t - below <= gapEnd - t)) {
                value = column[below * stride];
            } else if (hasAbove) {
                value = column[gapEnd * stride];
            }
            column[t * stride] = value;
        }
    }
}

}  // namespace

template <typename T>
void applyVdmYLinear(Volume<T>& dst, const Volume<T>& src, const Volume<float>& vdm, bool reverse) {
    checkApplyArguments(dst, src, vdm);
    const float sign = directionSign(reverse);
    const int nx = src.nx();
    const int ny = src.ny();
    const int nz = src.nz();
    const float* map = vdm.data();
    T* out = dst.data();
    const bool wholeCoordinatesExact = nx < kExactWholeCoordinates && nz < kExactWholeCoordinates;
    // Every output voxel depends on the source and its own map value only.
    parallel::forRange(nz * ny, kRowsPerTask, [&](int firstRow, int endRow) {
        std::vector<float> positions(static_cast<std::size_t>(nx));
        for (int r = firstRow; r < endRow; ++r) {
            const int z = r / ny;
            const int y = r - z * ny;
            if (!wholeCoordinatesExact) {
                for (int x = 0, i = r * nx; x < nx; ++x, ++i) {
                    out[i] =
                        src.linear(static_cast<float>(x), map[i] * sign + static_cast<float>(y),
                                   static_cast<float>(z));
                }
                continue;
            }
            const float* rowMap = map + static_cast<std::size_t>(r) * nx;
            for (int x = 0; x < nx; ++x) {
                positions[x] = rowMap[x] * sign + static_cast<float>(y);
            }
            sampleRowAlongY(out + static_cast<std::size_t>(r) * nx, src, positions.data(), z);
        }
    });
}

template <typename T>
void applyVdmYLinearReverse(Volume<T>& dst, const Volume<T>& src, const Volume<float>& vdm) {
    applyVdmYLinear(dst, src, vdm, true);
}

template <typename T>
void applyVdmYSpline(Volume<T>& dst, const Volume<T>& src, const Volume<float>& vdm, bool reverse) {
    checkApplyArguments(dst, src, vdm);
    const int count = src.size();
    if (count == 0) {
        return;  // the spline routines need a non-empty grid
    }
    const float sign = directionSign(reverse);
    const glm::ivec3 dims = src.dimensions();
    const T* source = src.data();
    const float* map = vdm.data();

    // The coefficients replace the samples in place, and the spline is
    // evaluated one slice at a time: a correction holds one double-precision
    // copy of the volume, which matters when many volumes are corrected side
    // by side.
    std::vector<double> coefficients(source, source + count);
    convertToBSplineCoeff3D(coefficients.data(), dims.x, dims.y, dims.z);

    const int sliceSize = dims.x * dims.y;
    std::vector<double> rows(static_cast<std::size_t>(sliceSize));
    std::vector<double> values(rows.size());
    T* out = dst.data();
    for (int z = 0; z < dims.z; ++z) {
        const int sliceStart = z * sliceSize;
        for (int y = 0, j = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x, ++j) {
                // The displaced row is formed in single precision, as in the
                // linear application, and only then widened.
                rows[j] = static_cast<double>(static_cast<float>(y) + sign * map[sliceStart + j]);
            }
        }
        evalBSpline3DSliceAlongY(coefficients.data(), dims.x, dims.y, dims.z, z, rows.data(),
                                 values.data());
        for (int j = 0; j < sliceSize; ++j) {
            out[sliceStart + j] = static_cast<T>(values[j]);
        }
    }
}

template <typename T>
void applyVdmYSplineReverse(Volume<T>& dst, const Volume<T>& src, const Volume<float>& vdm) {
    applyVdmYSpline(dst, src, vdm, true);
}

template <typename T>
void applyVdmPlusLocalYLinearFast(Volume<T>& dst, const Volume<T>& src, const Volume<float>& vdm,
                                  const std::vector<glm::ivec3>& positions,
                                  const Volume<float>& localVdm,
                                  const std::vector<glm::ivec3>& localPositions, float weight,
                                  bool reverse) {
    checkApplyArguments(dst, src, vdm);
    // Entry i of each list belongs together; a shorter local list would be
    // read past its end.
    PENDRA_ASSERT(localPositions.size() >= positions.size());
    const float sign = directionSign(reverse);
    const int nx = src.nx();
    const int ny = src.ny();
    const int lx = localVdm.nx();
    const int ly = localVdm.ny();
    const float lastRow = static_cast<float>(ny - 1);
    const T* source = src.data();
    const float* map = vdm.data();
    const float* local = localVdm.data();
    T* out = dst.data();
    const glm::ivec3* p = positions.data();
    const glm::ivec3* q = localPositions.data();
    const std::size_t count = positions.size();

    for (std::size_t i = 0; i < count; ++i) {
        const int y = p[i].y;
        // Row 0 of the voxel's column; its rows lie nx apart.
        const int columnStart = p[i].z * ny * nx + p[i].x;
        const int index = columnStart + y * nx;
        const float localValue = local[(q[i].z * ly + q[i].y) * lx + q[i].x];
        const float t = static_cast<float>(y) + (localValue * weight + map[index]) * sign;
        sampleColumnStrictlyInside(out[index], source + columnStart, nx, t, lastRow);
    }
}

template <typename T>
void applyVdmPlusLocalYLinearReverseFast(Volume<T>& dst, const Volume<T>& src,
                                         const Volume<float>& vdm,
                                         const std::vector<glm::ivec3>& positions,
                                         const Volume<float>& localVdm,
                                         const std::vector<glm::ivec3>& localPositions,
                                         float weight) {
    applyVdmPlusLocalYLinearFast(dst, src, vdm, positions, localVdm, localPositions, weight, true);
}

template <typename T>
Volume<T> invertVDM(const Volume<T>& vdm) {
    const int nx = vdm.nx();
    const int ny = vdm.ny();
    const int nz = vdm.nz();
    Volume<T> inverse(vdm.dimensions());
    const T* map = vdm.data();
    T* out = inverse.data();

    // Columns are inverted independently, each with scratch of its task's own.
    parallel::forRange(nz * nx, kRowsPerTask, [&](int firstColumn, int endColumn) {
        std::vector<T> mapped(static_cast<std::size_t>(std::max(ny, 0)));
        std::vector<unsigned char> computed(mapped.size());
        for (int c = firstColumn; c < endColumn; ++c) {
            const int z = c / nx;
            const int x = c - z * nx;
            const int columnStart = z * ny * nx + x;
            for (int y = 0; y < ny; ++y) {
                mapped[y] = static_cast<T>(y) + map[columnStart + y * nx];
            }
            // The mapped rows of a fold-free map are non-decreasing, so a
            // binary search finds the pair that brackets each target row.
            for (int t = 0; t < ny; ++t) {
                const T target = static_cast<T>(t);
                const int k = static_cast<int>(
                    std::upper_bound(mapped.begin(), mapped.end(), target) - mapped.begin());
                computed[t] = k >= 1 && k <= ny - 1;
                if (computed[t]) {
                    const T lo = mapped[k - 1];
                    const T hi = mapped[k];
                    const T sourceRow = ((hi - target) * static_cast<T>(k - 1) +
                                         (target - lo) * static_cast<T>(k)) /
                                        (hi - lo);
                    out[columnStart + t * nx] = sourceRow - target;
                }
            }
            fillUncomputedRows(out + columnStart, ny, nx, computed);
        }
    });
    return inverse;
}

template <typename T>
int nrOfErrorsInVDM(const Volume<T>& vdm) {
    const int nx = vdm.nx();
    const int ny = vdm.ny();
    const int nz = vdm.nz();
    const T* map = vdm.data();
    int errors = 0;
    for (int z = 0; z < nz; ++z) {
        for (int y = 0; y + 1 < ny; ++y) {
            const T* row = map + (z * ny + y) * nx;
            const T* next = row + nx;
            for (int x = 0; x < nx; ++x) {
                if (std::abs(row[x] - next[x]) > T(1)) {
                    ++errors;
                }
            }
        }
    }
    return errors;
}

template <typename T>
int smoothErrors(Volume<T>& vdm) {
    const int nx = vdm.nx();
    const int ny = vdm.ny();
    const int nz = vdm.nz();
    const T step = static_cast<T>(0.05f);
    T* map = vdm.data();
    // Columns are repaired independently; the counts are added in column order.
    std::vector<int> columnAdjustments(static_cast<std::size_t>(std::max(nz * nx, 0)), 0);
    parallel::forRange(nz * nx, kRowsPerTask, [&](int firstColumn, int endColumn) {
        for (int c = firstColumn; c < endColumn; ++c) {
            const int z = c / nx;
            const int x = c - z * nx;
            int& adjustments = columnAdjustments[c];
            T* column = map + z * ny * nx + x;
            bool adjustedInPass = true;
            while (adjustedInPass) {
                adjustedInPass = false;
                for (int y = 0; y + 1 < ny; ++y) {
                    T& a = column[y * nx];
                    T& b = column[(y + 1) * nx];
                    const T gap = std::abs(a - b);
                    // Written so that a NaN gap is never a fold.
                    if (!(gap > T(1))) {
                        continue;
                    }
                    const T movedA = a > b ? a - step : a + step;
                    const T movedB = a > b ? b + step : b - step;
                    // Infinite or huge values do not come closer in single
                    // precision; adjusting them would repeat forever.
                    if (!(std::abs(movedA - movedB) < gap)) {
                        continue;
                    }
                    a = movedA;
                    b = movedB;
                    ++adjustments;
                    adjustedInPass = true;
                }
            }
        }
    });
    int adjustments = 0;
    for (const int count : columnAdjustments) {
        adjustments += count;
    }
    return adjustments;
}

template void applyVdmYLinear<float>(Volume<float>&, const Volume<float>&, const Volume<float>&,
                                     bool);
template void applyVdmYLinear<double>(Volume<double>&, const Volume<double>&, const Volume<float>&,
                                      bool);
template void applyVdmYLinearReverse<float>(Volume<float>&, const Volume<float>&,
                                            const Volume<float>&);
template void applyVdmYLinearReverse<double>(Volume<double>&, const Volume<double>&,
                                             const Volume<float>&);
template void applyVdmYSpline<float>(Volume<float>&, const Volume<float>&, const Volume<float>&,
                                     bool);
template void applyVdmYSplineReverse<float>(Volume<float>&, const Volume<float>&,
                                            const Volume<float>&);
template void applyVdmPlusLocalYLinearFast<float>(Volume<float>&, const Volume<float>&,
                                                  const Volume<float>&,
                                                  const std::vector<glm::ivec3>&,
                                                  const Volume<float>&,
                                                  const std::vector<glm::ivec3>&, float, bool);
template void applyVdmPlusLocalYLinearReverseFast<float>(Volume<float>&, const Volume<float>&,
                                                         const Volume<float>&,
                                                         const std::vector<glm::ivec3>&,
                                                         const Volume<float>&,
                                                         const std::vector<glm::ivec3>&, float);
template Volume<float> invertVDM<float>(const Volume<float>&);
template int nrOfErrorsInVDM<float>(const Volume<float>&);
template int smoothErrors<float>(Volume<float>&);
