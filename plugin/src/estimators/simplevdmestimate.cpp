// Column-wise first estimate: a Gauss-Newton fit of scale and shift per
// y-column, ten passes with the parameter maps smoothed in between.
#include "simplevdmestimate.h"

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "assertion.h"
#include "distance.h"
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

// The four images the fit samples; all are smoothed once, before the passes.
struct WorkImages {
    Volume<float> ap;
    Volume<float> pa;
    Volume<float> apDerivative;
    Volume<float> paDerivative;
};

struct ColumnParameters {
    float scale;
    float shift;
};

// The Gauss-Newton step -(J^T J)^-1 J^T r for the ny x 2 Jacobian J, held as
// its two columns. Every sum runs over the rows in increasing order from the
// first row's product, in single precision.
void gaussNewtonStep(const std::vector<float>& scaleDerivative,
                     const std::vector<float>& shiftDerivative, const Vector<float>& residual,
                     float step[2]) {
    const std::size_t ny = scaleDerivative.size();
    const float* j0 = scaleDerivative.data();
    const float* j1 = shiftDerivative.data();
    Matrix<float> normal(2, 2, 0.0f);
    if (ny > 0) {
        float n00 = j0[0] * j0[0];
        float n10 = j1[0] * j0[0];
        float n01 = j0[0] * j1[0];
        float n11 = j1[0] * j1[0];
        for (std::size_t k = 1; k < ny; ++k) {
            n00 += j0[k] * j0[k];
            n10 += j1[k] * j0[k];
            n01 += j0[k] * j1[k];
            n11 += j1[k] * j1[k];
        }
        normal.at(0, 0) = n00;
        normal.at(1, 0) = n10;
        normal.at(0, 1) = n01;
        normal.at(1, 1) = n11;
    }
    const Matrix<float> inverse = invert2x2Matrix(normal);
    const float m00 = -inverse.at(0, 0);
    const float m10 = -inverse.at(1, 0);
    const float m01 = -inverse.at(0, 1);
    const float m11 = -inverse.at(1, 1);
    step[0] = 0.0f;
    step[1] = 0.0f;
    for (std::size_t k = 0; k < ny; ++k) {
        // Column k of (-(J^T J)^-1) J^T, rounded to single precision.
        const float row0 = m00 * j0[k] + m01 * j1[k];
        const float row1 = m10 * j0[k] + m11 * j1[k];
        const float r = residual[static_cast<int>(k)];
        if (k == 0) {
            step[0] = row0 * r;
            step[1] = row1 * r;
        } else {
            step[0] += row0 * r;
            step[1] += row1 * r;
        }
    }
}

// Gauss-Newton fit of one column, starting from the given parameters. Each
// evaluation compares the AP profile under (a, b) with the PA profile under
// (1/a, -b); a step is taken only after an evaluation that improved on the
// best cost, and a final evaluation that made things worse is stepped back.
ColumnParameters fitColumn(const Vector<float>& coordinates, const Vector<float>& apColumn,
                           const Vector<float>& paColumn, const Vector<float>& apDerivative,
                           const Vector<float>& paDerivative, ColumnParameters start) {
    const int ny = coordinates.size();
    float a = start.scale;
    float b = start.shift;
    float step[2] = {0.0f, 0.0f};
    std::vector<float> scaleDerivative(static_cast<std::size_t>(ny));
    std::vector<float> shiftDerivative(static_cast<std::size_t>(ny));
    double best = std::numeric_limits<double>::max();
    double cost = best;
    int iterations = 0;

    do {
        const float inverseScale = 1.0f / a;
        const Vector<float> apPositions = transformCoordinateVector(coordinates, a, b);
        const Vector<float> paPositions = transformCoordinateVector(coordinates, inverseScale, -b);
        const Vector<float> apProfile = linearCenter(apColumn, apPositions) * a;
        const Vector<float> paProfile = linearCenter(paColumn, paPositions) * inverseScale;
        cost = ssd_norm_nonbackground(apProfile, paProfile);

        // A NaN change compares false and so counts as accepted.
        const double change = (cost - best) * 100.0 / best;
        if (change > kLeastImprovementPercent) {
            break;
        }

        columnResidualJacobian(coordinates, linearCenter(apDerivative, apPositions),
                               linearCenter(paDerivative, paPositions), a, scaleDerivative,
                               shiftDerivative);
        gaussNewtonStep(scaleDerivative, shiftDerivative, apProfile - paProfile, step);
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

// The displacement of one column: the mean of the AP displacement
// (a - 1)*c + b and the PA displacement (1 - 1/a)*c + b.
Vector<float> columnDisplacement(const Vector<float>& coordinates, ColumnParameters p) {
    const Vector<float> apPositions = transformCoordinateVector(coordinates, p.scale, p.shift);
    const Vector<float> paPositions =
        transformCoordinateVector(coordinates, 1.0f / p.scale, -p.shift);
    return (apPositions - paPositions) / 2.0f;
}

}  // namespace

Volume<float> simpleVDMestimate(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                                const glm::dvec3& sigma, TNKTLog& log) {
    PENDRA_ASSERT(vol_ap.dimensions() == vol_pa.dimensions());
    // Both images under both kernels in one batch: their transforms run side
    // by side, and each image is transformed once for both kernels.
    std::vector<Volume<float>> smoothed = getAppliedGaussPerOrder<float>(
        {&vol_ap, &vol_pa}, sigma, {glm::ivec3(0, 0, 0), glm::ivec3(0, 1, 0)});
    const WorkImages work{std::move(smoothed[0]), std::move(smoothed[1]), std::move(smoothed[2]),
                          std::move(smoothed[3])};

    log << "SSD of original AP and PA volumes: " << ssd_norm(vol_ap, vol_pa);
    log.flush();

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
            for (int c = firstColumn; c < endColumn; ++c) {
                const int z = c / nx;
                const int x = c - z * nx;
                fitted.at(x, z) = 0.0f;
                const Vector<float> apColumn = getColumnFromVolume(work.ap, x, z);
                const Vector<float> paColumn = getColumnFromVolume(work.pa, x, z);
                if (!(apColumn.max() > kBrightColumn && paColumn.max() > kBrightColumn)) {
                    continue;
                }
                fitted.at(x, z) = 1.0f;
                const ColumnParameters p = fitColumn(coordinates, apColumn, paColumn,
                                                     getColumnFromVolume(work.apDerivative, x, z),
                                                     getColumnFromVolume(work.paDerivative, x, z),
                                                     {scales.at(x, z), shifts.at(x, z)});
                scales.at(x, z) = p.scale;
                shifts.at(x, z) = p.shift;
                putColumnInVolume(columnDisplacement(coordinates, p), vdm, x, z);
            }
        });
    }

    Volume<float> correctedAP(vol_ap.dimensions());
    Volume<float> correctedPA(vol_pa.dimensions());
    applyVdmYLinear(correctedAP, vol_ap, vdm, false);
    applyVdmYLinearReverse(correctedPA, vol_pa, vdm);
    log << "SSD after applying column wise VDM: " << ssd_norm(correctedAP, correctedPA);
    log.flush();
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
    for (int i = 0; i < ny; ++i) {
        scaleDerivative[i] =
            ((-1.0f / (a * a)) * ((-1.0f / a) * paGradient[i]) + apGradient[i] * a) *
            coordinates[i];
        shiftDerivative[i] = a * apGradient[i] - (-1.0f / a) * paGradient[i];
    }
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
