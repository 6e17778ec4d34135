#include "bspline.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "parallel.h"
#include "processor.h"

namespace {

constexpr double kSixth = 1.0 / 6.0;
// Coefficients solved per parallel task of the three-dimensional
// coefficients, about: lanes of the pass along z, and lines of the others.
constexpr int kLanesPerTask = 1 << 13;

// Pivots of the Thomas algorithm for the tridiagonal matrix with 4/6 on the
// diagonal and 1/6 beside it. They do not depend on the line length, so one
// pair of tables sized for the longest axis serves every line of a grid.
struct PivotTables {
    explicit PivotTables(int longest)
        : m(static_cast<std::size_t>(std::max(longest, 0))), g(m.size()) {
        if (longest < 1) {
            return;
        }
        m[0] = 1.5;
        g[0] = 0.25;
        for (int k = 1; k < longest; ++k) {
            m[k] = 1.0 / ((4.0 - g[k - 1]) * kSixth);
            if (k <= longest - 2) {
                g[k] = m[k] * kSixth;
            }
        }
    }
    std::vector<double> m;
    std::vector<double> g;
};

// Solves `lanes` interleaved lines of length n at once: element k of lane l
// sits at k*stride + l. Lanes are contiguous, so every sweep step streams
// through memory in storage order. `in` may equal `out`: each element is
// read before the coefficient at the same index is written.
void solveLines(const double* in, double* out, int n, std::ptrdiff_t stride, int lanes,
                const PivotTables& tables) {
    if (n < 1) {
        return;
    }
    const double* m = tables.m.data();
    const double* g = tables.g.data();
    for (int l = 0; l < lanes; ++l) {
        out[l] = in[l] * m[0];
    }
    for (int k = 1; k < n; ++k) {
        const double* samples = in + k * stride;
        const double* previous = out + (k - 1) * stride;
        double* current = out + k * stride;
        const double pivot = m[k];
        for (int l = 0; l < lanes; ++l) {
            current[l] = (previous[l] * -kSixth + samples[l]) * pivot;
        }
    }
    for (int k = n - 2; k >= 0; --k) {
        const double* next = out + (k + 1) * stride;
        double* current = out + k * stride;
        const double factor = g[k];
        for (int l = 0; l < lanes; ++l) {
            current[l] = current[l] - factor * next[l];
        }
    }
}

// Solves `count` contiguous lines of length n in place, as solveLines does
// one at a time, four side by side: a single line is a chain of dependent
// operations, four are independent chains that overlap.
void solveRowsInPlace(double* rows, int n, int count, const PivotTables& tables) {
    constexpr int kTogether = 4;
    const double* m = tables.m.data();
    const double* g = tables.g.data();
    int r = 0;
    for (; n >= 1 && r + kTogether <= count; r += kTogether) {
        double* line[kTogether];
        for (int j = 0; j < kTogether; ++j) {
            line[j] = rows + static_cast<std::ptrdiff_t>(r + j) * n;
            line[j][0] = line[j][0] * m[0];
        }
        for (int k = 1; k < n; ++k) {
            const double pivot = m[k];
            for (int j = 0; j < kTogether; ++j) {
                line[j][k] = (line[j][k - 1] * -kSixth + line[j][k]) * pivot;
            }
        }
        for (int k = n - 2; k >= 0; --k) {
            const double factor = g[k];
            for (int j = 0; j < kTogether; ++j) {
                line[j][k] = line[j][k] - factor * line[j][k + 1];
            }
        }
    }
    for (; r < count; ++r) {
        double* line = rows + static_cast<std::ptrdiff_t>(r) * n;
        solveLines(line, line, n, 1, 1, tables);
    }
}

// The four taps i-1 .. i+2 around a position along one axis, weights indexed
// 0..3. Taps outside [0, n) are cut off: only taps lo..hi are read, tap lo at
// grid index `first`.
struct AxisTaps {
    int first = 0;
    int lo = 0;
    int hi = -1;  // hi < lo: no tap inside the grid
    double value[4] = {0.0, 0.0, 0.0, 0.0};
    double slope[4] = {0.0, 0.0, 0.0, 0.0};
};

template <bool withSlope>
inline __attribute__((always_inline)) AxisTaps axisTaps(double x, int n) {
    AxisTaps taps;
    // Beyond these limits every tap lies outside the grid; testing first also
    // keeps the integer conversion below in range.
    if (!(x >= -2.0 && x < static_cast<double>(n) + 1.0)) {
        return taps;
    }
    const int i = static_cast<int>(std::floor(x));
    const double t = x - i;
    double* w = taps.value;
    w[3] = t * kSixth * t * t;
    w[0] = ((t - 1.0) * t * 0.5 + kSixth) - w[3];
    w[2] = -2.0 * w[3] + t + w[0];
    w[1] = 1.0 - w[3] - w[2] - w[0];
    if (withSlope) {
        double* d = taps.slope;
        d[3] = t * t * 0.5;
        d[0] = (t - 0.5) - d[3];
        d[2] = d[0] + (1.0 - t * t);
        d[1] = -d[3] - d[2] - d[0];
    }
    taps.lo = std::max(0, 1 - i);
    taps.hi = std::min(3, n - i);
    taps.first = i - 1 + taps.lo;
    return taps;
}

// Sum over x-taps of wx * (sum over y-taps of wy * (sum over z-taps of wz * c)),
// `first` pointing at the first usable tap. The inner sums of all x-taps run
// side by side (same order per x-tap, so the same result), reading each row
// of taps contiguously.
double nestedSum(const double* first, std::ptrdiff_t rowStride, std::ptrdiff_t sliceStride,
                 const AxisTaps& tx, const AxisTaps& ty, const AxisTaps& tz) {
    const int xlo = tx.lo, xhi = tx.hi;
    const int ylo = ty.lo, yhi = ty.hi;
    const int zlo = tz.lo, zhi = tz.hi;
    double sumY[4] = {0.0, 0.0, 0.0, 0.0};
    for (int b = ylo; b <= yhi; ++b) {
        double sumZ[4] = {0.0, 0.0, 0.0, 0.0};
        for (int c = zlo; c <= zhi; ++c) {
            const double* row = first + ((b - ylo) * rowStride + (c - zlo) * sliceStride);
            const double wz = tz.value[c];
            for (int a = xlo; a <= xhi; ++a) {
                sumZ[a] += wz * row[a - xlo];
            }
        }
        const double wy = ty.value[b];
        for (int a = xlo; a <= xhi; ++a) {
            sumY[a] += wy * sumZ[a];
        }
    }
    double sum = 0.0;
    for (int a = xlo; a <= xhi; ++a) {
        sum += tx.value[a] * sumY[a];
    }
    return sum;
}

struct ValueAndSlopes {
    double value, slopeX, slopeY, slopeZ;
};

// x-taps side by side, lanes at a time: the operations are lane by lane.
template <int lanes>
struct TapVector;
template <>
struct TapVector<2> {
    typedef double Type __attribute__((vector_size(2 * sizeof(double))));
};
template <>
struct TapVector<4> {
    typedef double Type __attribute__((vector_size(4 * sizeof(double))));
};

// boundedSumAndSlopes with all four x-taps inside the grid, in registers of
// lanes each: the same operations in the same order per x-tap.
template <int lanes>
inline __attribute__((always_inline)) ValueAndSlopes xInsideSumAndSlopes(
    const double* first, std::ptrdiff_t rowStride, std::ptrdiff_t sliceStride, const AxisTaps& tx,
    const AxisTaps& ty, const AxisTaps& tz) {
    using Taps = typename TapVector<lanes>::Type;
    constexpr int parts = 4 / lanes;
    Taps sumY[parts] = {}, slopeSumY[parts] = {}, slopeZSumY[parts] = {};
    for (int b = ty.lo; b <= ty.hi; ++b) {
        Taps sumZ[parts] = {}, slopeSumZ[parts] = {};
        for (int c = tz.lo; c <= tz.hi; ++c) {
            const double* row = first + ((b - ty.lo) * rowStride + (c - tz.lo) * sliceStride);
            const double wz = tz.value[c];
            const double dz = tz.slope[c];
            for (int part = 0; part < parts; ++part) {
                Taps coefficients;
                std::memcpy(&coefficients, row + lanes * part, sizeof coefficients);
                sumZ[part] += wz * coefficients;
                slopeSumZ[part] += dz * coefficients;
            }
        }
        const double wy = ty.value[b];
        const double dy = ty.slope[b];
        for (int part = 0; part < parts; ++part) {
            sumY[part] += wy * sumZ[part];
            slopeSumY[part] += dy * sumZ[part];
            slopeZSumY[part] += wy * slopeSumZ[part];
        }
    }
    ValueAndSlopes result{0.0, 0.0, 0.0, 0.0};
    for (int a = 0; a < 4; ++a) {
        const int part = a / lanes;
        const int lane = a % lanes;
        result.value += tx.value[a] * sumY[part][lane];
        result.slopeX += tx.slope[a] * sumY[part][lane];
        result.slopeY += tx.value[a] * slopeSumY[part][lane];
        result.slopeZ += tx.value[a] * slopeZSumY[part][lane];
    }
    return result;
}

// nestedSum with all four x-taps inside the grid, in registers of lanes
// each: the same operations in the same order per x-tap.
template <int lanes>
inline __attribute__((always_inline)) double xInsideSum(const double* first,
                                                        std::ptrdiff_t rowStride,
                                                        std::ptrdiff_t sliceStride,
                                                        const AxisTaps& tx, const AxisTaps& ty,
                                                        const AxisTaps& tz) {
    using Taps = typename TapVector<lanes>::Type;
    constexpr int parts = 4 / lanes;
    Taps sumY[parts] = {};
    for (int b = ty.lo; b <= ty.hi; ++b) {
        Taps sumZ[parts] = {};
        for (int c = tz.lo; c <= tz.hi; ++c) {
            const double* row = first + ((b - ty.lo) * rowStride + (c - tz.lo) * sliceStride);
            const double wz = tz.value[c];
            for (int part = 0; part < parts; ++part) {
                Taps coefficients;
                std::memcpy(&coefficients, row + lanes * part, sizeof coefficients);
                sumZ[part] += wz * coefficients;
            }
        }
        const double wy = ty.value[b];
        for (int part = 0; part < parts; ++part) {
            sumY[part] += wy * sumZ[part];
        }
    }
    double sum = 0.0;
    for (int a = 0; a < 4; ++a) {
        sum += tx.value[a] * sumY[a / lanes][a % lanes];
    }
    return sum;
}

// The sum over the x-taps of wx * (sum over the y-taps of wy * (sum over the
// z-taps of wz * c)), and the same with the slope taps in place of the value
// taps of each axis in turn, for the taps inside the grid: each sum over the
// z-taps and over the y-taps runs for all x-taps side by side, in the same
// order per x-tap.
ValueAndSlopes boundedSumAndSlopes(const double* first, std::ptrdiff_t rowStride,
                                   std::ptrdiff_t sliceStride, const AxisTaps& tx,
                                   const AxisTaps& ty, const AxisTaps& tz) {
    const int xlo = tx.lo, xhi = tx.hi;
    const int ylo = ty.lo, yhi = ty.hi;
    const int zlo = tz.lo, zhi = tz.hi;
    double sumY[4] = {0.0, 0.0, 0.0, 0.0};
    double slopeSumY[4] = {0.0, 0.0, 0.0, 0.0};
    double slopeZSumY[4] = {0.0, 0.0, 0.0, 0.0};
    for (int b = ylo; b <= yhi; ++b) {
        double sumZ[4] = {0.0, 0.0, 0.0, 0.0};
        double slopeSumZ[4] = {0.0, 0.0, 0.0, 0.0};
        for (int c = zlo; c <= zhi; ++c) {
            const double* row = first + ((b - ylo) * rowStride + (c - zlo) * sliceStride);
            const double wz = tz.value[c];
            const double dz = tz.slope[c];
            for (int a = xlo; a <= xhi; ++a) {
                sumZ[a] += wz * row[a - xlo];
                slopeSumZ[a] += dz * row[a - xlo];
            }
        }
        const double wy = ty.value[b];
        const double dy = ty.slope[b];
        for (int a = xlo; a <= xhi; ++a) {
            sumY[a] += wy * sumZ[a];
            slopeSumY[a] += dy * sumZ[a];
            slopeZSumY[a] += wy * slopeSumZ[a];
        }
    }
    ValueAndSlopes result{0.0, 0.0, 0.0, 0.0};
    for (int a = xlo; a <= xhi; ++a) {
        result.value += tx.value[a] * sumY[a];
        result.slopeX += tx.slope[a] * sumY[a];
        result.slopeY += tx.value[a] * slopeSumY[a];
        result.slopeZ += tx.value[a] * slopeZSumY[a];
    }
    return result;
}

// The sum over the x- and y-taps of one point of a slice from the sums over
// the z-taps; with all taps inside the ranges are constants and the loops
// unroll (same order, so the same result).
template <bool interior>
inline __attribute__((always_inline)) double sliceSum(const double* sumsOverZ,
                                                      std::ptrdiff_t rowStride, const AxisTaps& tx,
                                                      const AxisTaps& ty) {
    const int xlo = interior ? 0 : tx.lo, xhi = interior ? 3 : tx.hi;
    const int ylo = interior ? 0 : ty.lo, yhi = interior ? 3 : ty.hi;
    double sumY[4] = {0.0, 0.0, 0.0, 0.0};
    for (int b = ylo; b <= yhi; ++b) {
        const double* row = sumsOverZ + (ty.first + (b - ylo)) * rowStride + tx.first;
        const double wy = ty.value[b];
        for (int a = xlo; a <= xhi; ++a) {
            sumY[a] += wy * row[a - xlo];
        }
    }
    double sum = 0.0;
    for (int a = xlo; a <= xhi; ++a) {
        sum += tx.value[a] * sumY[a];
    }
    return sum;
}

// The points of evalBSplineAndGrad3D and where their values and slopes go.
struct SplinePoints {
    const double* coefficients;
    int nx, ny, nz;
    const double *xs, *ys, *zs;
    int count;
    double *values, *xDerivatives, *yDerivatives, *zDerivatives;
};

template <int lanes>
inline __attribute__((always_inline)) void evaluateWithSlopes(const SplinePoints& points) {
    const std::ptrdiff_t rowStride = points.nx;
    const std::ptrdiff_t sliceStride = rowStride * points.ny;
    for (int p = 0; p < points.count; ++p) {
        const AxisTaps tx = axisTaps<true>(points.xs[p], points.nx);
        const AxisTaps ty = axisTaps<true>(points.ys[p], points.ny);
        const AxisTaps tz = axisTaps<true>(points.zs[p], points.nz);
        const double* first =
            points.coefficients + (tx.first + ty.first * rowStride + tz.first * sliceStride);
        // The faces along y and z only shorten the loops over their taps.
        const ValueAndSlopes result =
            tx.lo == 0 && tx.hi == 3
                ? xInsideSumAndSlopes<lanes>(first, rowStride, sliceStride, tx, ty, tz)
                : boundedSumAndSlopes(first, rowStride, sliceStride, tx, ty, tz);
        points.values[p] = result.value;
        points.xDerivatives[p] = result.slopeX;
        points.yDerivatives[p] = result.slopeY;
        points.zDerivatives[p] = result.slopeZ;
    }
}

void evaluateWithSlopesPortable(const SplinePoints& points) {
    evaluateWithSlopes<2>(points);
}

#if defined(__x86_64__)
// The four x-taps in one register; without FMA, so every product and sum is
// rounded as on the portable path.
__attribute__((target("avx2"))) void evaluateWithSlopesAVX2(const SplinePoints& points) {
    evaluateWithSlopes<4>(points);
}
#endif

// The points of evalBSpline3D and where their values go.
struct ValuePoints {
    const double* coefficients;
    int nx, ny, nz;
    const double *xs, *ys, *zs;
    int count;
    double* values;
};

template <int lanes>
inline __attribute__((always_inline)) void evaluateValues(const ValuePoints& points) {
    const std::ptrdiff_t rowStride = points.nx;
    const std::ptrdiff_t sliceStride = rowStride * points.ny;
    for (int p = 0; p < points.count; ++p) {
        const AxisTaps tx = axisTaps<false>(points.xs[p], points.nx);
        const AxisTaps ty = axisTaps<false>(points.ys[p], points.ny);
        const AxisTaps tz = axisTaps<false>(points.zs[p], points.nz);
        const double* first =
            points.coefficients + (tx.first + ty.first * rowStride + tz.first * sliceStride);
        // The faces along y and z only shorten the loops over their taps.
        points.values[p] = tx.lo == 0 && tx.hi == 3
                               ? xInsideSum<lanes>(first, rowStride, sliceStride, tx, ty, tz)
                               : nestedSum(first, rowStride, sliceStride, tx, ty, tz);
    }
}

void evaluateValuesPortable(const ValuePoints& points) {
    evaluateValues<2>(points);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void evaluateValuesAVX2(const ValuePoints& points) {
    evaluateValues<4>(points);
}
#endif

}  // namespace

void computeBSplineCoeff1D(const double* samples, int n, double* coefficients) {
    const PivotTables tables(n);
    solveLines(samples, coefficients, n, 1, 1, tables);
}

void computeBSplineCoeff2D(const double* samples, int nx, int ny, double* coefficients) {
    const PivotTables tables(std::max(nx, ny));
    // Columns along y, all x at once, from the samples into the coefficients.
    solveLines(samples, coefficients, ny, nx, nx, tables);
    for (int y = 0; y < ny; ++y) {
        double* row = coefficients + static_cast<std::ptrdiff_t>(y) * nx;
        solveLines(row, row, nx, 1, 1, tables);
    }
}

void computeBSplineCoeff3D(const double* samples, int nx, int ny, int nz, double* coefficients) {
    const PivotTables tables(std::max({nx, ny, nz}));
    const std::ptrdiff_t slice = static_cast<std::ptrdiff_t>(nx) * ny;
    // Every line is solved on its own, so the passes split their lines
    // between tasks without changing a value. Lines along z, a block of a
    // slice's lanes at a time.
    const int lanes = nx * ny;
    parallel::forRange((lanes + kLanesPerTask - 1) / kLanesPerTask, 1, [&](int first, int end) {
        const int lane = first * kLanesPerTask;
        const int count = std::min(lanes, end * kLanesPerTask) - lane;
        solveLines(samples + lane, coefficients + lane, nz, slice, count, tables);
    });
    // Lines along y, a slice of them at a time.
    const int slicesPerTask = std::max(1, kLanesPerTask / std::max(1, lanes));
    parallel::forRange(nz, slicesPerTask, [&](int first, int end) {
        for (int z = first; z < end; ++z) {
            double* plane = coefficients + z * slice;
            solveLines(plane, plane, ny, nx, nx, tables);
        }
    });
    // Rows along x.
    const int rows = ny * nz;
    const int rowsPerTask = std::max(1, kLanesPerTask / std::max(1, nx));
    parallel::forRange(rows, rowsPerTask, [&](int first, int end) {
        solveRowsInPlace(coefficients + static_cast<std::ptrdiff_t>(first) * nx, nx, end - first,
                         tables);
    });
}

void convertToBSplineCoeff2D(double* data, int nx, int ny) {
    computeBSplineCoeff2D(data, nx, ny, data);
}

void convertToBSplineCoeff3D(double* data, int nx, int ny, int nz) {
    computeBSplineCoeff3D(data, nx, ny, nz, data);
}

void evalBSpline1D(const double* coefficients, int n, const double* xs, int count, double* values) {
    for (int p = 0; p < count; ++p) {
        const AxisTaps tx = axisTaps<false>(xs[p], n);
        const double* c = coefficients + tx.first;
        double sum = 0.0;
        for (int a = tx.lo; a <= tx.hi; ++a) {
            sum += tx.value[a] * c[a - tx.lo];
        }
        values[p] = sum;
    }
}

void evalBSplineAndGrad1D(const double* coefficients, int n, const double* xs, int count,
                          double* values, double* derivatives) {
    for (int p = 0; p < count; ++p) {
        const AxisTaps tx = axisTaps<true>(xs[p], n);
        const double* c = coefficients + tx.first;
        double sum = 0.0;
        double slope = 0.0;
        for (int a = tx.lo; a <= tx.hi; ++a) {
            sum += tx.value[a] * c[a - tx.lo];
            slope += tx.slope[a] * c[a - tx.lo];
        }
        values[p] = sum;
        derivatives[p] = slope;
    }
}

// The multi-dimensional sums nest with x outermost: sum over x-taps of
// wx * (sum over y-taps of wy * (sum over z-taps of wz * c)).
void evalBSpline2D(const double* coefficients, int nx, int ny, const double* xs, const double* ys,
                   int count, double* values) {
    const std::ptrdiff_t rowStride = nx;
    for (int p = 0; p < count; ++p) {
        const AxisTaps tx = axisTaps<false>(xs[p], nx);
        const AxisTaps ty = axisTaps<false>(ys[p], ny);
        double sum = 0.0;
        for (int a = tx.lo; a <= tx.hi; ++a) {
            const double* column = coefficients + (tx.first + (a - tx.lo) + ty.first * rowStride);
            double sumY = 0.0;
            for (int b = ty.lo; b <= ty.hi; ++b) {
                sumY += ty.value[b] * column[(b - ty.lo) * rowStride];
            }
            sum += tx.value[a] * sumY;
        }
        values[p] = sum;
    }
}

void evalBSplineAndGrad2D(const double* coefficients, int nx, int ny, const double* xs,
                          const double* ys, int count, double* values, double* xDerivatives,
                          double* yDerivatives) {
    const std::ptrdiff_t rowStride = nx;
    for (int p = 0; p < count; ++p) {
        const AxisTaps tx = axisTaps<true>(xs[p], nx);
        const AxisTaps ty = axisTaps<true>(ys[p], ny);
        double sum = 0.0;
        double slopeX = 0.0;
        double slopeY = 0.0;
        for (int a = tx.lo; a <= tx.hi; ++a) {
            const double* column = coefficients + (tx.first + (a - tx.lo) + ty.first * rowStride);
            double sumY = 0.0;
            double slopeSumY = 0.0;
            for (int b = ty.lo; b <= ty.hi; ++b) {
                const double c = column[(b - ty.lo) * rowStride];
                sumY += ty.value[b] * c;
                slopeSumY += ty.slope[b] * c;
            }
            sum += tx.value[a] * sumY;
            slopeX += tx.slope[a] * sumY;
            slopeY += tx.value[a] * slopeSumY;
        }
        values[p] = sum;
        xDerivatives[p] = slopeX;
        yDerivatives[p] = slopeY;
    }
}

void evalBSpline3D(const double* coefficients, int nx, int ny, int nz, const double* xs,
                   const double* ys, const double* zs, int count, double* values,
                   FilterInstructions instructions) {
    const ValuePoints points{coefficients, nx, ny, nz, xs, ys, zs, count, values};
#if defined(__x86_64__)
    if (instructions == FilterInstructions::Fastest && processor::hasAVX2()) {
        evaluateValuesAVX2(points);
        return;
    }
#else
    static_cast<void>(instructions);
#endif
    evaluateValuesPortable(points);
}

void evalBSpline3DSliceAlongY(const double* coefficients, int nx, int ny, int nz, int z,
                              const double* rows, double* values) {
    const std::ptrdiff_t rowStride = nx;
    const std::ptrdiff_t sliceStride = rowStride * ny;
    // The sums over the z-taps of evalBSpline3D depend on the x and y indices
    // only, since z is the same for the whole slice: formed once per
    // coefficient here, in the same order, instead of once per point.
    const AxisTaps tz = axisTaps<false>(static_cast<double>(z), nz);
    std::vector<double> sumsOverZ(static_cast<std::size_t>(sliceStride), 0.0);
    for (int c = tz.lo; c <= tz.hi; ++c) {
        const double wz = tz.value[c];
        const double* plane = coefficients + (tz.first + (c - tz.lo)) * sliceStride;
        for (std::ptrdiff_t i = 0; i < sliceStride; ++i) {
            sumsOverZ[i] += wz * plane[i];
        }
    }
    std::vector<AxisTaps> xTaps(static_cast<std::size_t>(nx));
    for (int x = 0; x < nx; ++x) {
        xTaps[x] = axisTaps<false>(static_cast<double>(x), nx);
    }
    for (int y = 0, p = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x, ++p) {
            const AxisTaps& tx = xTaps[x];
            const AxisTaps ty = axisTaps<false>(rows[p], ny);
            const bool interior = tx.lo == 0 && tx.hi == 3 && ty.lo == 0 && ty.hi == 3;
            values[p] = interior ? sliceSum<true>(sumsOverZ.data(), rowStride, tx, ty)
                                 : sliceSum<false>(sumsOverZ.data(), rowStride, tx, ty);
        }
    }
}

void evalBSplineAndGrad3D(const double* coefficients, int nx, int ny, int nz, const double* xs,
                          const double* ys, const double* zs, int count, double* values,
                          double* xDerivatives, double* yDerivatives, double* zDerivatives,
                          FilterInstructions instructions) {
    const SplinePoints points{coefficients, nx,     ny,           nz,           xs,          ys, zs,
                              count,        values, xDerivatives, yDerivatives, zDerivatives};
#if defined(__x86_64__)
    if (instructions == FilterInstructions::Fastest && processor::hasAVX2()) {
        evaluateWithSlopesAVX2(points);
        return;
    }
#else
    static_cast<void>(instructions);
#endif
    evaluateWithSlopesPortable(points);
}
