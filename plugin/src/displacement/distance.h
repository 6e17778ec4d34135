// Similarity measures that steer the displacement estimators: sums of squared
// differences (whole volumes, listed voxels, columns) and the normalised
// cross-correlation. Each is one pass over its operands with no allocation.
//
// Precision is part of the contract: the SSD forms take each difference in
// single precision and square and sum it in double precision, while NCC keeps
// its five running sums in single precision.
#pragma once

#include <cmath>
#include <vector>

#include <glm/glm.hpp>

#include "vector.h"
#include "volume.h"

// Sum of squared differences over all voxels, in storage order.
template <typename T>
double ssd(const Volume<T>& vol1, const Volume<T>& vol2);

// Sum of squared differences over the listed voxels, in list order. Positions
// are trusted to lie inside the volumes; a position listed twice counts twice.
template <typename T>
double ssd(const Volume<T>& vol1, const Volume<T>& vol2, const std::vector<glm::ivec3>& positions);

// Pearson correlation of the two volumes' voxel values; not finite when either
// volume is constant.
template <typename T>
double ncc(const Volume<T>& vol1, const Volume<T>& vol2);

// Pearson correlation over the listed voxels; not finite for an empty list.
template <typename T>
double ncc(const Volume<T>& vol1, const Volume<T>& vol2, const std::vector<glm::ivec3>& positions);

// Mean squared difference over all voxels.
template <typename T>
double ssd_norm(const Volume<T>& vol1, const Volume<T>& vol2);

template <typename T>
double ssd(const Vector<T>& vec1, const Vector<T>& vec2);

template <typename T>
double ssd_norm(const Vector<T>& vec1, const Vector<T>& vec2);

// Mean squared difference over the elements where neither vector is 0 (the
// background of a column); 0 when no element pair counts.
template <typename T>
double ssd_norm_nonbackground(const Vector<T>& vec1, const Vector<T>& vec2);

// The terms of the measures, for code that evaluates several measures in one
// pass (the trials of the full estimate): summing these over the same elements
// in the same order gives exactly the values of ssd and ncc.
namespace measure_terms {

// The difference is rounded to the element type before it is widened; the
// estimators' cost values, and so the maps they choose, depend on that rounding.
template <typename T>
inline double squaredDifference(T a, T b) {
    const double difference = static_cast<double>(static_cast<T>(a - b));
    return difference * difference;
}

// The five running sums of NCC, in the element type.
template <typename T>
struct CorrelationSums {
    T sumA = 0;
    T sumA2 = 0;
    T sumB = 0;
    T sumB2 = 0;
    T sumAB = 0;

    void add(T a, T b) {
        sumA += a;
        sumA2 += a * a;
        sumB += b;
        sumB2 += b * b;
        sumAB += a * b;
    }

    double correlation(T count) const {
        const T numerator = sumAB * count - sumB * sumA;
        const T varianceA = sumA2 * count - sumA * sumA;
        const T varianceB = sumB2 * count - sumB * sumB;
        return static_cast<double>(numerator) / (std::sqrt(static_cast<double>(varianceB)) *
                                                 std::sqrt(static_cast<double>(varianceA)));
    }
};

}  // namespace measure_terms
