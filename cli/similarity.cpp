// Sums in double precision: the masks hold hundreds of thousands of voxels.
#include "similarity.h"

#include <cmath>
#include <stdexcept>

namespace pendra {
namespace {

// Both measures call this before their loops, which index b and mask by a's size and would
// otherwise read past a shorter one. Three empty vectors pass.
void requireSameSize(const std::vector<float>& a, const std::vector<float>& b,
                     const std::vector<std::uint8_t>& mask) {
    if (a.size() != b.size() || a.size() != mask.size()) {
        throw std::invalid_argument("images and mask differ in size");
    }
}

}  // namespace

double rmsDifference(const std::vector<float>& a, const std::vector<float>& b,
                     const std::vector<std::uint8_t>& mask) {
    requireSameSize(a, b, mask);
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (mask[i]) {
            // Widening a[i] first makes the subtraction itself run in double precision.
            const double difference = static_cast<double>(a[i]) - b[i];
            sum += difference * difference;
            ++count;
        }
    }
    // Differences of 3 and 4 over two masked voxels give sum 25 and a result of sqrt(12.5), about
    // 3.54.
    return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

double correlation(const std::vector<float>& a, const std::vector<float>& b,
                   const std::vector<std::uint8_t>& mask) {
    requireSameSize(a, b, mask);
    double sumA = 0.0, sumB = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (mask[i]) {
            sumA += a[i];
            sumB += b[i];
            ++count;
        }
    }
    if (count == 0) {
        return 0.0;
    }
    const double meanA = sumA / static_cast<double>(count);
    const double meanB = sumB / static_cast<double>(count);
    double covariance = 0.0, varianceA = 0.0, varianceB = 0.0;
    // A second pass, because the deviations need the finished means.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (mask[i]) {
            const double da = a[i] - meanA;
            const double db = b[i] - meanB;
            covariance += da * db;
            varianceA += da * da;
            varianceB += db * db;
        }
    }
    // A constant image has no variance, and the division below would be 0/0.
    if (varianceA <= 0.0 || varianceB <= 0.0) {
        return 0.0;
    }
    // The sums stay undivided because the count cancels: 1, 2, 3 against 2, 4, 6 gives 4 / sqrt(2
    // * 8) = 1.
    return covariance / std::sqrt(varianceA * varianceB);
}

}  // namespace pendra
