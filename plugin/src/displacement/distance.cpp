// Similarity measures between volumes, listed voxels and columns.
#include "distance.h"

#include <cstddef>

#include "assertion.h"

using measure_terms::CorrelationSums;
using measure_terms::squaredDifference;

template <typename T>
double ssd(const Volume<T>& vol1, const Volume<T>& vol2) {
    const glm::ivec3 dim1 = vol1.dimensions();
    const glm::ivec3 dim2 = vol2.dimensions();
    // One index walks both buffers, so equal element counts would not be enough: a 2x3x1 and a
    // 3x2x1 volume would pair voxels from different places.
    PENDRA_ASSERT(dim1 == dim2);
    const T* a = vol1.data();
    const T* b = vol2.data();
    const int count = vol1.size();
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        sum += squaredDifference(a[i], b[i]);
    }
    return sum;
}

template <typename T>
double ssd(const Volume<T>& vol1, const Volume<T>& vol2, const std::vector<glm::ivec3>& positions) {
    PENDRA_ASSERT(vol1.dimensions() == vol2.dimensions());
    const T* a = vol1.data();
    const T* b = vol2.data();
    const int nx = vol1.nx();
    const int ny = vol1.ny();
    double sum = 0.0;
    for (const glm::ivec3& p : positions) {
        // This is the layout of Volume::index, worked out once for both buffers and without a
        // bounds check. With nx = 4 and ny = 3, position (1, 2, 1) gives (1*3 + 2)*4 + 1 = 21.
        const int i = (p.z * ny + p.y) * nx + p.x;
        sum += squaredDifference(a[i], b[i]);
    }
    return sum;
}

template <typename T>
double ncc(const Volume<T>& vol1, const Volume<T>& vol2) {
    const glm::ivec3 dim1 = vol1.dimensions();
    const glm::ivec3 dim2 = vol2.dimensions();
    PENDRA_ASSERT(dim1 == dim2);
    const T* a = vol1.data();
    const T* b = vol2.data();
    const int count = dim1.x * dim1.y * dim1.z;
    CorrelationSums<T> sums;
    for (int i = 0; i < count; ++i) {
        sums.add(a[i], b[i]);
    }
    // The count is passed in T because the correlation multiplies it with sums of that type. For
    // values 1, 2, 3 against 2, 4, 6 the numerator is 28*3 - 12*6 = 12 and the variance terms are
    // 6 and 24, whose roots multiply to 12, so the result is 1.
    return sums.correlation(static_cast<T>(count));
}

template <typename T>
double ncc(const Volume<T>& vol1, const Volume<T>& vol2, const std::vector<glm::ivec3>& positions) {
    PENDRA_ASSERT(vol1.dimensions() == vol2.dimensions());
    const T* a = vol1.data();
    const T* b = vol2.data();
    const int nx = vol1.nx();
    const int ny = vol1.ny();
    CorrelationSums<T> sums;
    for (const glm::ivec3& p : positions) {
        const int i = (p.z * ny + p.y) * nx + p.x;
        sums.add(a[i], b[i]);
    }
    // The list length is the right count even with repeated positions, since each entry was added
    // to the sums once.
    return sums.correlation(static_cast<T>(positions.size()));
}

// The dimension check happens inside ssd. Empty volumes give 0/0, a NaN.
template <typename T>
double ssd_norm(const Volume<T>& vol1, const Volume<T>& vol2) {
    const double sum = ssd(vol1, vol2);
    const int count = vol1.nx() * vol1.ny() * vol1.nz();
    return sum / static_cast<double>(count);
}

template <typename T>
double ssd(const Vector<T>& vec1, const Vector<T>& vec2) {
    PENDRA_ASSERT(vec1.size() == vec2.size());
    const T* a = vec1.data();
    const T* b = vec2.data();
    const int count = vec1.size();
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        sum += squaredDifference(a[i], b[i]);
    }
    return sum;
}

// Empty vectors give NaN here, whereas ssd_norm_nonbackground returns 0 for them.
template <typename T>
double ssd_norm(const Vector<T>& vec1, const Vector<T>& vec2) {
    const double sum = ssd(vec1, vec2);
    return sum / static_cast<double>(vec1.size());
}

// For (0, 2, 5) and (1, 4, 0) only the middle pair counts, so the result is 4/1 = 4, where
// ssd_norm gives 30/3 = 10.
template <typename T>
double ssd_norm_nonbackground(const Vector<T>& vec1, const Vector<T>& vec2) {
    PENDRA_ASSERT(vec1.size() == vec2.size());
    const T* a = vec1.data();
    const T* b = vec2.data();
    const int size = vec1.size();
    double sum = 0.0;
    int counted = 0;
    for (int i = 0; i < size; ++i) {
        // A NaN is not equal to 0, so NaN elements count (and poison the sum).
        if (a[i] != T(0) && b[i] != T(0)) {
            sum += squaredDifference(a[i], b[i]);
            ++counted;
        }
    }
    // The sum is still 0 here, and dividing by 1 returns that 0 instead of the NaN of 0/0.
    if (counted == 0) {
        return sum / 1.0;
    }
    return sum / static_cast<double>(counted);
}

// Only float is instantiated; the parameter lists select which overload of ssd, ncc or ssd_norm
// each line means.
template double ssd<float>(const Volume<float>&, const Volume<float>&);
template double ssd<float>(const Volume<float>&, const Volume<float>&,
                           const std::vector<glm::ivec3>&);
template double ncc<float>(const Volume<float>&, const Volume<float>&);
template double ncc<float>(const Volume<float>&, const Volume<float>&,
                           const std::vector<glm::ivec3>&);
template double ssd_norm<float>(const Volume<float>&, const Volume<float>&);
template double ssd<float>(const Vector<float>&, const Vector<float>&);
template double ssd_norm<float>(const Vector<float>&, const Vector<float>&);
template double ssd_norm_nonbackground<float>(const Vector<float>&, const Vector<float>&);
