// Weighted normalised smoothing of a map, one axis after the other: each pass
// carries the map and the window sums of the weights to the next, so three
// passes of the constant model give the three-dimensional normalised
// convolution exactly.
//
// A pass takes a few lines at a time, laid side by side as lanes (element i of
// lane l at i * lanes + l), so that every step of the window works on all
// lanes at once: lines along y and z take neighbours along x, lines along x
// neighbours along y. Each lane's sums are formed by the same operations in
// the same order as for its line alone, so the lanes, and the AVX2 path with
// more of them, give the same bytes.
#include "mapsmoothing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "assertion.h"
#include "parallel.h"
#include "processor.h"

namespace {

constexpr int kLinesPerTask = 64;
// Lanes side by side: what one register of the portable path (SSE2) and of
// the AVX2 path holds.
constexpr int kPortableLanes = 2;
constexpr int kAVX2Lanes = 4;

// Below this share of the weight's spread the line through the window is not
// determined (one tap, or all weight at one offset): the mean is used.
constexpr double kLeastSpread = 1e-6;

// One axis's pass over the map: its window, its lines and where they lie.
struct Pass {
    const std::vector<double>* taps;
    int radius;
    FaceModel model;
    int n;  // voxels per line
    int lines;
    int across, other;  // the axes that number the lines
    glm::ivec3 dims;
    std::ptrdiff_t strides[3];
    std::ptrdiff_t stride;  // along the line
    Volume<float>* map;
    std::vector<double>* carried;

    std::ptrdiff_t lineStart(int line) const {
        glm::ivec3 at(0);
        at[across] = line % dims[across];
        at[other] = line / dims[across];
        return at.x * strides[0] + at.y * strides[1] + at.z * strides[2];
    }
};

// A register of lanes doubles; operations on it are lane by lane.
template <int lanes>
struct LaneVector;
template <>
struct LaneVector<kPortableLanes> {
    typedef double Type __attribute__((vector_size(kPortableLanes * sizeof(double))));
};
template <>
struct LaneVector<kAVX2Lanes> {
    typedef double Type __attribute__((vector_size(kAVX2Lanes * sizeof(double))));
};

// lanes lines of n voxels: values and weights in, smoothed values and the
// window sums of the weights out. The window sums of a voxel are the weights
// s0, their first and second moments s1 and s2 about the voxel, and the
// weighted values sf and skf; the constant model needs s0 and sf alone.
template <int lanes, FaceModel model>
inline __attribute__((always_inline)) void smoothLanes(const Pass& pass, const double* values,
                                                       const double* weights, double* smoothed,
                                                       double* weightSums) {
    using Lanes = typename LaneVector<lanes>::Type;
    const double* taps = pass.taps->data();
    const int radius = pass.radius;
    const int n = pass.n;
    for (int i = 0; i < n; ++i) {
        Lanes s0 = {}, s1 = {}, s2 = {}, sf = {}, skf = {};
        const int first = i - radius < 0 ? -i : -radius;
        const int last = i + radius >= n ? n - 1 - i : radius;
        for (int k = first; k <= last; ++k) {
            const double tap = taps[k + radius];
            const double offset = k;
            Lanes w, v;
            std::memcpy(&w, weights + static_cast<std::ptrdiff_t>(i + k) * lanes, sizeof w);
            std::memcpy(&v, values + static_cast<std::ptrdiff_t>(i + k) * lanes, sizeof v);
            const Lanes u = tap * w;
            s0 += u;
            sf += u * v;
            if (model == FaceModel::Linear) {
                const Lanes uk = u * offset;
                s1 += uk;
                s2 += uk * offset;
                skf += uk * v;
            }
        }
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) * lanes;
        for (int l = 0; l < lanes; ++l) {
            weightSums[at + l] = s0[l];
            if (!(s0[l] > 0.0)) {
                smoothed[at + l] = values[at + l];
                continue;
            }
            if (model == FaceModel::Linear) {
                const double determinant = s0[l] * s2[l] - s1[l] * s1[l];
                if (determinant > kLeastSpread * s0[l] * s2[l]) {
                    smoothed[at + l] = (s2[l] * sf[l] - s1[l] * skf[l]) / determinant;
                    continue;
                }
            }
            smoothed[at + l] = sf[l] / s0[l];
        }
    }
}

// The lines [begin, end) of the pass, lanes at a time.
template <int lanes>
inline __attribute__((always_inline)) void smoothLines(const Pass& pass, int begin, int end) {
    const std::size_t size = static_cast<std::size_t>(pass.n) * lanes;
    // Lanes beyond the last line are smoothed too, but never written back.
    std::vector<double> values(size, 0.0);
    std::vector<double> weights(size, 0.0);
    std::vector<double> smoothed(size);
    std::vector<double> sums(size);
    float* map = pass.map->data();
    double* carried = pass.carried->data();
    for (int line = begin; line < end; line += lanes) {
        const int count = std::min(lanes, end - line);
        std::ptrdiff_t starts[lanes];
        for (int l = 0; l < count; ++l) {
            starts[l] = pass.lineStart(line + l);
        }
        for (int i = 0; i < pass.n; ++i) {
            for (int l = 0; l < count; ++l) {
                const std::ptrdiff_t voxel = starts[l] + i * pass.stride;
                values[static_cast<std::size_t>(i) * lanes + l] = map[voxel];
                weights[static_cast<std::size_t>(i) * lanes + l] = carried[voxel];
            }
        }
        if (pass.model == FaceModel::Linear) {
            smoothLanes<lanes, FaceModel::Linear>(pass, values.data(), weights.data(),
                                                  smoothed.data(), sums.data());
        } else {
            smoothLanes<lanes, FaceModel::Constant>(pass, values.data(), weights.data(),
                                                    smoothed.data(), sums.data());
        }
        for (int i = 0; i < pass.n; ++i) {
            for (int l = 0; l < count; ++l) {
                const std::ptrdiff_t voxel = starts[l] + i * pass.stride;
                map[voxel] = static_cast<float>(smoothed[static_cast<std::size_t>(i) * lanes + l]);
                carried[voxel] = sums[static_cast<std::size_t>(i) * lanes + l];
            }
        }
    }
}

void smoothLinesPortable(const Pass& pass, int begin, int end) {
    smoothLines<kPortableLanes>(pass, begin, end);
}

#if defined(__x86_64__)
// The same operations four lanes at a time; without FMA, so every product
// and sum is rounded as on the portable path.
__attribute__((target("avx2"))) void smoothLinesAVX2(const Pass& pass, int begin, int end) {
    smoothLines<kAVX2Lanes>(pass, begin, end);
}
#endif

}  // namespace

void smoothMapWeighted(Volume<float>& map, const Volume<float>& weights, const glm::dvec3& sigma,
                       FaceModel model, int halfWidth, FilterInstructions instructions) {
    PENDRA_ASSERT(map.dimensions() == weights.dimensions());
    const glm::ivec3 dims = map.dimensions();
    // The weights as the passes carry them: the window sums of the last pass.
    std::vector<double> carried(weights.data(), weights.data() + weights.size());
#if defined(__x86_64__)
    const bool useAVX2 = instructions == FilterInstructions::Fastest && processor::hasAVX2();
#else
    static_cast<void>(instructions);
    const bool useAVX2 = false;
#endif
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
        Pass pass{};
        pass.taps = &taps;
        pass.radius = radius;
        pass.model = model;
        pass.n = dims[axis];
        pass.across = axis == 0 ? 1 : 0;
        pass.other = axis == 2 ? 1 : 2;
        pass.lines = dims[pass.across] * dims[pass.other];
        pass.dims = dims;
        pass.strides[0] = 1;
        pass.strides[1] = dims.x;
        pass.strides[2] = static_cast<std::ptrdiff_t>(dims.x) * dims.y;
        pass.stride = pass.strides[axis];
        pass.map = &map;
        pass.carried = &carried;
        parallel::forRange(pass.lines, kLinesPerTask, [&](int begin, int end) {
#if defined(__x86_64__)
            if (useAVX2) {
                smoothLinesAVX2(pass, begin, end);
                return;
            }
#endif
            smoothLinesPortable(pass, begin, end);
        });
    }
}
