// Weighted normalised smoothing of a map, one axis after the other: each pass
// carries the map and the window sums of the weights to the next, so three
// passes of the constant model give the three-dimensional normalised
// convolution exactly.
#include "mapsmoothing.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "assertion.h"
#include "parallel.h"

namespace {

constexpr int kLinesPerTask = 64;

// Below this share of the weight's spread the line through the window is not
// determined (one tap, or all weight at one offset): the mean is used.
constexpr double kLeastSpread = 1e-6;

// One line along an axis: values and weights in, smoothed values and the
// window sums of the weights out.
void smoothLine(const std::vector<double>& taps, int radius, FaceModel model, int n,
                const double* values, const double* weights, double* smoothed, double* weightSums) {
    for (int i = 0; i < n; ++i) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, sf = 0.0, skf = 0.0;
        const int first = i - radius < 0 ? -i : -radius;
        const int last = i + radius >= n ? n - 1 - i : radius;
        for (int k = first; k <= last; ++k) {
            const double u = taps[static_cast<std::size_t>(k + radius)] * weights[i + k];
            s0 += u;
            s1 += u * k;
            s2 += u * k * k;
            sf += u * values[i + k];
            skf += u * k * values[i + k];
        }
        weightSums[i] = s0;
        if (!(s0 > 0.0)) {
            smoothed[i] = values[i];
            continue;
        }
        const double determinant = s0 * s2 - s1 * s1;
        if (model == FaceModel::Linear && determinant > kLeastSpread * s0 * s2) {
            smoothed[i] = (s2 * sf - s1 * skf) / determinant;
        } else {
            smoothed[i] = sf / s0;
        }
    }
}

}  // namespace

void smoothMapWeighted(Volume<float>& map, const Volume<float>& weights, const glm::dvec3& sigma,
                       FaceModel model, int halfWidth) {
    PENDRA_ASSERT(map.dimensions() == weights.dimensions());
    const glm::ivec3 dims = map.dimensions();
    // The weights as the passes carry them: the window sums of the last pass.
    std::vector<double> carried(weights.data(), weights.data() + weights.size());
    const std::ptrdiff_t strides[3] = {1, dims.x, static_cast<std::ptrdiff_t>(dims.x) * dims.y};
    for (int axis = 0; axis < 3; ++axis) {
        if (!(sigma[axis] > 0.0)) {
            continue;
        }
        const int radius =
            halfWidth > 0 ? halfWidth : static_cast<int>(std::ceil(3.0 * sigma[axis]));
        std::vector<double> taps(static_cast<std::size_t>(2 * radius + 1));
        for (int k = -radius; k <= radius; ++k) {
            taps[static_cast<std::size_t>(k + radius)] =
                std::exp(-0.5 * k * k / (sigma[axis] * sigma[axis]));
        }
        const int n = dims[axis];
        const int across = axis == 0 ? 1 : 0;
        const int other = axis == 2 ? 1 : 2;
        const int lines = dims[across] * dims[other];
        parallel::forRange(lines, kLinesPerTask, [&](int begin, int end) {
            std::vector<double> values(static_cast<std::size_t>(n));
            std::vector<double> lineWeights(static_cast<std::size_t>(n));
            std::vector<double> smoothed(static_cast<std::size_t>(n));
            std::vector<double> sums(static_cast<std::size_t>(n));
            for (int line = begin; line < end; ++line) {
                glm::ivec3 at(0);
                at[across] = line % dims[across];
                at[other] = line / dims[across];
                const std::ptrdiff_t start =
                    at.x * strides[0] + at.y * strides[1] + at.z * strides[2];
                const std::ptrdiff_t stride = strides[axis];
                for (int i = 0; i < n; ++i) {
                    values[static_cast<std::size_t>(i)] = map.data()[start + i * stride];
                    lineWeights[static_cast<std::size_t>(i)] =
                        carried[static_cast<std::size_t>(start + i * stride)];
                }
                smoothLine(taps, radius, model, n, values.data(), lineWeights.data(),
                           smoothed.data(), sums.data());
                for (int i = 0; i < n; ++i) {
                    map.data()[start + i * stride] =
                        static_cast<float>(smoothed[static_cast<std::size_t>(i)]);
                    carried[static_cast<std::size_t>(start + i * stride)] =
                        sums[static_cast<std::size_t>(i)];
                }
            }
        });
    }
}
