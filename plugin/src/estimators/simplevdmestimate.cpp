// Column-wise first estimate: a Gauss-Newton fit of scale and shift per
// y-column, ten passes with the parameter maps smoothed in between.
#include "simplevdmestimate.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "assertion.h"
#include "distance.h"
#include "estimatelog.h"
#include "parallel.h"
#include "vdm.h"
#include "vectortransform.h"
#include "volumegauss.h"

namespace {

constexpr int kPasses = 10;
// Column fits per parallel task.
constexpr int kColumnsPerTask = 16;
constexpr int kMaxIterations = 10;
// A column takes part in the fit only where both smoothed images are brighter.
constexpr float kBrightColumn = 100.0f;
// An evaluation is accepted only when its change of the best cost, in per
// cent of that cost, is at most this: a fall of at least 0.01 %.
constexpr double kLeastImprovementPercent = -0.01;

// The four images the fit samples, smoothed once before the passes, held
// column after column ((z * nx + x) * ny + y) so that a column fit reads
// contiguous values and copies nothing.
struct WorkImages {
    std::unique_ptr<float[]> ap;
    std::unique_ptr<float[]> pa;
    std::unique_ptr<float[]> apDerivative;
    std::unique_ptr<float[]> paDerivative;
};

// Every element is written once, by the slices in parallel.
std::unique_ptr<float[]> columnsOf(const Volume<float>& volume) {
    const int nx = volume.nx();
    const int ny = volume.ny();
    std::unique_ptr<float[]> columns(new float[static_cast<std::size_t>(volume.size())]);
    parallel::forRange(volume.nz(), 1, [&](int zBegin, int zEnd) {
        for (int z = zBegin; z < zEnd; ++z) {
            for (int y = 0; y < ny; ++y) {
                const float* row = &volume.at(0, y, z);
                float* column = columns.get() + static_cast<std::size_t>(z) * nx * ny + y;
                for (int x = 0; x < nx; ++x) {
                    column[static_cast<std::size_t>(x) * ny] = row[x];
                }
            }
        }
    });
    return columns;
}

struct ColumnParameters {
    float scale;
    float shift;
};

// The largest value, as Vector::max finds it.
float columnMax(const float* column, int ny) {
    float largest = column[0];
    for (int i = 1; i < ny; ++i) {
        if (column[i] > largest) {
            largest = column[i];
        }
    }
    return largest;
}

// Vector::linear of the column at x: the neighbour beyond either end counts
// as zero.
inline float linearSample(const float* column, int ny, float x) {
    const int i0 = storage::linearBase(x);
    const int i1 = i0 + 1;
    const float a = (i0 >= 0 && i0 < ny) ? column[i0] : 0.0f;
    const float b = (i1 >= 0 && i1 < ny) ? column[i1] : 0.0f;
    const float f = x - static_cast<float>(i0);
    const float g = static_cast<float>(i1) - x;
    const float ga = g * a;
    const float fb = f * b;
    return fb + ga;
}

// transformCoordinateVector of the coordinates: c * scale, then + offset.
void transformedCoordinates(const float* coordinates, int ny, float scale, float offset,
                            float* positions) {
    for (int i = 0; i < ny; ++i) {
        positions[i] = coordinates[i] * scale + offset;
    }
}

// linearCenter of the column at the positions.
void centredSamples(const float* column, const float* positions, int ny, float* samples) {
    const float shift = static_cast<float>(ny) * 0.5f;
    for (int i = 0; i < ny; ++i) {
        samples[i] = linearSample(column, ny, positions[i] + shift);
    }
}

// linearCenter of the column at the positions, times factor.
void centredSamples(const float* column, const float* positions, int ny, float factor,
                    float* samples) {
    const float shift = static_cast<float>(ny) * 0.5f;
    for (int i = 0; i < ny; ++i) {
        samples[i] = linearSample(column, ny, positions[i] + shift) * factor;
    }
}

// The Jacobian of columnResidualJacobian, on arrays of ny values.
void residualJacobian(const float* coordinates, const float* apGradient, const float* paGradient,
                      int ny, float a, float* scaleDerivative, float* shiftDerivative) {
    for (int i = 0; i < ny; ++i) {
        scaleDerivative[i] =
            ((-1.0f / (a * a)) * ((-1.0f / a) * paGradient[i]) + apGradient[i] * a) *
            coordinates[i];
        shiftDerivative[i] = a * apGradient[i] - (-1.0f / a) * paGradient[i];
    }
}

// The buffers of one task's column fits, one column long each, so that the
// fits themselves allocate nothing.
struct ColumnScratch {
    explicit ColumnScratch(int ny)
        : apPositions(ny),
          paPositions(ny),
          apProfile(ny),
          paProfile(ny),
          residual(ny),
          apGradient(static_cast<std::size_t>(ny)),
          paGradient(static_cast<std::size_t>(ny)),
          scaleDerivative(static_cast<std::size_t>(ny)),
          shiftDerivative(static_cast<std::size_t>(ny)) {}

    std::vector<float> apPositions;
    std::vector<float> paPositions;
    Vector<float> apProfile;
    Vector<float> paProfile;
    Vector<float> residual;
    std::vector<float> apGradient;
    std::vector<float> paGradient;
    std::vector<float> scaleDerivative;
    std::vector<float> shiftDerivative;
};

// The Gauss-Newton step -(J^T J)^-1 J^T r for the ny x 2 Jacobian J, held as
// its two columns. Every sum runs over the rows in increasing order from the
// first row's product, in single precision; the inverse is invert2x2Matrix's.
void gaussNewtonStep(const float* j0, const float* j1, const float* residual, int ny,
                     float step[2]) {
    float n00 = 0.0f;
    float n10 = 0.0f;
    float n01 = 0.0f;
    float n11 = 0.0f;
    if (ny > 0) {
        n00 = j0[0] * j0[0];
        n10 = j1[0] * j0[0];
        n01 = j0[0] * j1[0];
        n11 = j1[0] * j1[0];
        for (int k = 1; k < ny; ++k) {
            n00 += j0[k] * j0[k];
            n10 += j1[k] * j0[k];
            n01 += j0[k] * j1[k];
            n11 += j1[k] * j1[k];
        }
    }
    const float determinant = n00 * n11 - n01 * n10;
    const float r = 1.0f / determinant;
    const float m00 = -(n11 * r);
    const float m10 = -(-n10 * r);
    const float m01 = -(-n01 * r);
    const float m11 = -(n00 * r);
    step[0] = 0.0f;
    step[1] = 0.0f;
    for (int k = 0; k < ny; ++k) {
        // Column k of (-(J^T J)^-1) J^T, rounded to single precision.
        const float row0 = m00 * j0[k] + m01 * j1[k];
        const float row1 = m10 * j0[k] + m11 * j1[k];
        if (k == 0) {
            step[0] = row0 * residual[k];
            step[1] = row1 * residual[k];
        } else {
            step[0] += row0 * residual[k];
            step[1] += row1 * residual[k];
        }
    }
}

// One column of each work image, ny values each.
struct Columns {
    const float* ap;
    const float* pa;
    const float* apDerivative;
    const float* paDerivative;
};

// Gauss-Newton fit of one column, starting from the given parameters. Each
// evaluation compares the AP profile under (a, b) with the PA profile under
// (1/a, -b); a step is taken only after an evaluation that improved on the
// best cost, and a final evaluation that made things worse is stepped back.
ColumnParameters fitColumn(const Vector<float>& coordinates, const Columns& columns,
                           ColumnParameters start, ColumnScratch& scratch) {
    const int ny = coordinates.size();
    const float* c = coordinates.data();
    float a = start.scale;
    float b = start.shift;
    float step[2] = {0.0f, 0.0f};
    double best = std::numeric_limits<double>::max();
    double cost = best;
    int iterations = 0;
    float* apPositions = scratch.apPositions.data();
    float* paPositions = scratch.paPositions.data();
    float* apProfile = scratch.apProfile.data();
    float* paProfile = scratch.paProfile.data();

    do {
        const float inverseScale = 1.0f / a;
        transformedCoordinates(c, ny, a, b, apPositions);
        transformedCoordinates(c, ny, inverseScale, -b, paPositions);
        centredSamples(columns.ap, apPositions, ny, a, apProfile);
        centredSamples(columns.pa, paPositions, ny, inverseScale, paProfile);
        cost = ssd_norm_nonbackground(scratch.apProfile, scratch.paProfile);

        // A NaN change compares false and so counts as accepted.
        const double change = (cost - best) * 100.0 / best;
        if (change > kLeastImprovementPercent) {
            break;
        }

        centredSamples(columns.apDerivative, apPositions, ny, scratch.apGradient.data());
        centredSamples(columns.paDerivative, paPositions, ny, scratch.paGradient.data());
        residualJacobian(c, scratch.apGradient.data(), scratch.paGradient.data(), ny, a,
                         scratch.scaleDerivative.data(), scratch.shiftDerivative.data());
        float* residual = scratch.residual.data();
        for (int i = 0; i < ny; ++i) {
            residual[i] = apProfile[i] - paProfile[i];
        }
        gaussNewtonStep(scratch.scaleDerivative.data(), scratch.shiftDerivative.data(), residual,
                        ny, step);
        a = a + step[0];
        b = b + step[1];
        best = cost;
        ++iterations;
    } while (iterations < kMaxIterations);

    if (iterations > 0 && cost > best) {
        a = a - step[0];
        b = b - step[1];
    }
    return {a, b};
}

// The displacement of one column, into the map: the mean of the AP
// displacement (a - 1)*c + b and the PA displacement (1 - 1/a)*c + b, as
// (apPositions - paPositions) / 2.
void putColumnDisplacement(const Vector<float>& coordinates, ColumnParameters p, Volume<float>& vdm,
                           int x, int z, ColumnScratch& scratch) {
    const int ny = coordinates.size();
    float* apPositions = scratch.apPositions.data();
    float* paPositions = scratch.paPositions.data();
    transformedCoordinates(coordinates.data(), ny, p.scale, p.shift, apPositions);
    transformedCoordinates(coordinates.data(), ny, 1.0f / p.scale, -p.shift, paPositions);
    for (int y = 0; y < ny; ++y) {
        vdm.at(x, y, z) = (apPositions[y] - paPositions[y]) / 2.0f;
    }
}

}  // namespace

Volume<float> simpleVDMestimate(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                                const glm::dvec3& sigma, TNKTLog& log, EstimateFigures* figures) {
    PENDRA_ASSERT(vol_ap.dimensions() == vol_pa.dimensions());
    WorkImages work;
    {
        // Both images under both kernels in one batch: their transforms run
        // side by side, and each image is transformed once for both kernels.
        std::vector<Volume<float>> smoothed = getAppliedGaussPerOrder<float>(
            {&vol_ap, &vol_pa}, sigma, {glm::ivec3(0, 0, 0), glm::ivec3(0, 1, 0)});
        // One image at a time, each released as soon as it is rearranged.
        std::unique_ptr<float[]>* targets[4] = {&work.ap, &work.pa, &work.apDerivative,
                                                &work.paDerivative};
        for (int i = 0; i < 4; ++i) {
            *targets[i] = columnsOf(smoothed[i]);
            smoothed[i] = Volume<float>();
        }
    }

    const auto originalSsd = ssd_norm(vol_ap, vol_pa);
    log << "SSD of original AP and PA volumes: " << logged(originalSsd);
    log.flush();
    if (figures != nullptr) {
        figures->originalSsd = originalSsd;
    }

    const int nx = vol_ap.nx();
    const int ny = vol_ap.ny();
    const int nz = vol_ap.nz();
    const Vector<float> coordinates = getCoordinateVector<float>(ny);
    Matrix<float> scales(nx, nz, 1.0f);
    Matrix<float> shifts(nx, nz, 0.0f);
    Matrix<float> fitted(nx, nz, 1.0f);
    Volume<float> vdm(vol_ap.dimensions(), 0.0f);
    const Matrix<float> parameterKernel = createGaussianKernel2D<float>(
        glm::ivec2(5, 5), glm::dvec2(1.0, 1.0), glm::ivec2(0, 0), false);

    for (int pass = 0; pass < kPasses; ++pass) {
        if (pass > 0) {
            // Each column takes the Gaussian-weighted mean of the fitted
            // columns around it; columns without fitted neighbours keep theirs.
            convolve2D(scales, parameterKernel, fitted, true);
            convolve2D(shifts, parameterKernel, fitted, true);
        }
        // The fits of one pass are independent: each column reads and writes
        // only its own parameters, weight and map column.
        parallel::forRange(nz * nx, kColumnsPerTask, [&](int firstColumn, int endColumn) {
            ColumnScratch scratch(ny);
            for (int c = firstColumn; c < endColumn; ++c) {
                const int z = c / nx;
                const int x = c - z * nx;
                fitted.at(x, z) = 0.0f;
                const std::size_t start = static_cast<std::size_t>(c) * ny;
                const Columns columns{work.ap.get() + start, work.pa.get() + start,
                                      work.apDerivative.get() + start,
                                      work.paDerivative.get() + start};
                if (!(columnMax(columns.ap, ny) > kBrightColumn &&
                      columnMax(columns.pa, ny) > kBrightColumn)) {
                    continue;
                }
                fitted.at(x, z) = 1.0f;
                const ColumnParameters p =
                    fitColumn(coordinates, columns, {scales.at(x, z), shifts.at(x, z)}, scratch);
                scales.at(x, z) = p.scale;
                shifts.at(x, z) = p.shift;
                putColumnDisplacement(coordinates, p, vdm, x, z, scratch);
            }
        });
    }

    Volume<float> correctedAP(vol_ap.dimensions());
    Volume<float> correctedPA(vol_pa.dimensions());
    applyVdmYLinear(correctedAP, vol_ap, vdm, false);
    applyVdmYLinearReverse(correctedPA, vol_pa, vdm);
    const auto columnWiseSsd = ssd_norm(correctedAP, correctedPA);
    log << "SSD after applying column wise VDM: " << logged(columnWiseSsd);
    log.flush();
    if (figures != nullptr) {
        figures->columnWiseSsd = columnWiseSsd;
    }
    return vdm;
}

void columnResidualJacobian(const Vector<float>& coordinates, const Vector<float>& apGradient,
                            const Vector<float>& paGradient, float a,
                            std::vector<float>& scaleDerivative,
                            std::vector<float>& shiftDerivative) {
    const int ny = coordinates.size();
    PENDRA_ASSERT(apGradient.size() == ny && paGradient.size() == ny);
    scaleDerivative.resize(static_cast<std::size_t>(ny));
    shiftDerivative.resize(static_cast<std::size_t>(ny));
    residualJacobian(coordinates.data(), apGradient.data(), paGradient.data(), ny, a,
                     scaleDerivative.data(), shiftDerivative.data());
}

template <typename T>
Vector<T> getColumnFromVolume(const Volume<T>& vol, int row, int slice) {
    PENDRA_ASSERT(row < vol.nx() && slice < vol.nz());
    // Negative indices would read before the buffer.
    PENDRA_ASSERT(row >= 0 && slice >= 0);
    const int ny = vol.ny();
    Vector<T> column(ny);
    for (int y = 0; y < ny; ++y) {
        column[y] = vol.at(row, y, slice);
    }
    return column;
}

template <typename T>
void putColumnInVolume(const Vector<T>& vec, Volume<T>& vol, int row, int slice) {
    PENDRA_ASSERT(vec.size() == vol.ny());
    PENDRA_ASSERT(row < vol.nx() && slice < vol.nz());
    // Negative indices would write before the buffer.
    PENDRA_ASSERT(row >= 0 && slice >= 0);
    const int ny = vol.ny();
    for (int y = 0; y < ny; ++y) {
        vol.at(row, y, slice) = vec[y];
    }
}

template <typename T>
Matrix<T> invert2x2Matrix(const Matrix<T>& mat) {
    PENDRA_ASSERT(mat.columns() == 2 && mat.rows() == 2);
    const T determinant = mat.at(0, 0) * mat.at(1, 1) - mat.at(0, 1) * mat.at(1, 0);
    const T r = T(1) / determinant;
    Matrix<T> inverse(2, 2);
    inverse.at(0, 0) = mat.at(1, 1) * r;
    inverse.at(1, 0) = -mat.at(1, 0) * r;
    inverse.at(0, 1) = -mat.at(0, 1) * r;
    inverse.at(1, 1) = mat.at(0, 0) * r;
    return inverse;
}

template Vector<float> getColumnFromVolume<float>(const Volume<float>&, int, int);
template void putColumnInVolume<float>(const Vector<float>&, Volume<float>&, int, int);
template Matrix<float> invert2x2Matrix<float>(const Matrix<float>&);
