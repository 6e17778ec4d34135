// The direct convolutions: the volume's rows in parallel, block by block
// through the block kernels (portable or AVX2, chosen once per call), and
// the slice's columns in parallel, tap by tap.
#include "convolution.h"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

#include "assertion.h"
#include "convolutionkernelsavx2.h"
#include "parallel.h"
#include "processor.h"

namespace {

using namespace convolution_kernels;

// Half-open range of the indices i in [0, length) for which i + offset lies
// in [0, limit): the kernel taps, or the outputs, that stay inside the image.
std::pair<int, int> indicesInside(int length, int limit, int offset) {
    return {std::max(0, -offset), std::min(length, limit - offset)};
}

// One kernel tap applied to a run of outputs along the fastest axis: output p
// reads image and weight element p + shift. A voxel of zero weight adds
// nothing: its value and its weighted tap are masked to zero, so an image
// value of NaN or infinity there never enters the arithmetic. Blocks of a
// fixed lane count let the compiler vectorise without a tail of its own.
template <bool normalise>
void accumulateTap(float* __restrict out, float* __restrict norm, const float* __restrict image,
                   const float* __restrict weights, int shift, float tap, int begin, int end) {
    constexpr int kLanes = 8;
    int p = begin;
    for (; p + kLanes <= end; p += kLanes) {
        for (int lane = 0; lane < kLanes; ++lane) {
            const float w = weights[p + lane + shift];
            const std::uint32_t mask = usedMask(w);
            const float t = masked(w * tap, mask);
            out[p + lane] += masked(image[p + lane + shift], mask) * t;
            if (normalise) {
                norm[p + lane] += t;
            }
        }
    }
    for (; p < end; ++p) {
        const float w = weights[p + shift];
        const std::uint32_t mask = usedMask(w);
        const float t = masked(w * tap, mask);
        out[p] += masked(image[p + shift], mask) * t;
        if (normalise) {
            norm[p] += t;
        }
    }
}

template <bool normalise>
void convolveVolume(Volume<float>& output, const Volume<float>& image, const Volume<float>& kernel,
                    const Volume<float>& weights, FilterInstructions instructions) {
    const glm::ivec3 n = image.dimensions();
    const glm::ivec3 k = kernel.dimensions();
    const glm::ivec3 h = k / 2;
    if (k.x == 0 || k.y == 0 || k.z == 0) {
        return;
    }
    // Output p reads padded index p + a for tap a; the last block may reach
    // kBlockLanes - 1 beyond the row.
    const PaddedRows rows = padRows(image, weights, h.x, k.x - 1 - h.x + kBlockLanes);
    // Never on other processors than x86-64, which have no AVX2 kernel.
    const bool useAVX2 = instructions == FilterInstructions::Fastest && processor::hasAVX2();
    // Output rows depend on the unchanged image only, so they are computed in
    // parallel.
    constexpr int kRowsPerTask = 4;
    parallel::forRange(n.z * n.y, kRowsPerTask, [&](int firstRow, int endRow) {
        float sums[kBlockLanes];
        float norms[kBlockLanes];
        for (int r = firstRow; r < endRow; ++r) {
            RowWindow window{};
            window.z = r / n.y;
            window.y = r - window.z * n.y;
            std::tie(window.cBegin, window.cEnd) = indicesInside(k.z, n.z, window.z - h.z);
            std::tie(window.bBegin, window.bEnd) = indicesInside(k.y, n.y, window.y - h.y);
            float* out = &output.at(0, window.y, window.z);
            for (int x0 = 0; x0 < n.x; x0 += kBlockLanes) {
                if (useAVX2) {
#if defined(__x86_64__)
                    convolveBlockAVX2<normalise>(sums, norms, rows, kernel, window, n.y, x0);
#endif
                } else {
                    convolveBlockPortable<normalise>(sums, norms, rows, kernel, window, n.y, x0);
                }
                const int lanes = std::min(kBlockLanes, n.x - x0);
                for (int lane = 0; lane < lanes; ++lane) {
                    out[x0 + lane] =
                        normalise && norms[lane] > 0.0f ? sums[lane] / norms[lane] : sums[lane];
                }
            }
        }
    });
}

template <bool normalise>
void convolveSlice(Matrix<float>& output, const Matrix<float>& image, const Matrix<float>& kernel,
                   const Matrix<float>& weights) {
    const int rows = image.rows();
    const int columns = image.columns();
    const int kernelRows = kernel.rows();
    const int kernelColumns = kernel.columns();
    const int hr = kernelRows / 2;
    const int hc = kernelColumns / 2;
    // Output columns depend on the unchanged image only; each task has
    // scratch columns of its own.
    constexpr int kColumnsPerTask = 8;
    parallel::forRange(columns, kColumnsPerTask, [&](int firstColumn, int endColumn) {
        std::vector<float> norm(static_cast<std::size_t>(rows));
        std::vector<int> inRange(norm.size());
        std::vector<int> zeroWeight(norm.size());
        for (int j = firstColumn; j < endColumn; ++j) {
            const auto [bBegin, bEnd] = indicesInside(kernelColumns, columns, j - hc);
            float* out = &output.at(0, j);
            std::fill(norm.begin(), norm.end(), 0.0f);
            std::fill(inRange.begin(), inRange.end(), 0);
            std::fill(zeroWeight.begin(), zeroWeight.end(), 0);
            for (int b = bBegin; b < bEnd; ++b) {
                const int qj = j + b - hc;
                const float* imageColumn = &image.at(0, qj);
                const float* weightColumn = &weights.at(0, qj);
                const float* kernelColumn = &kernel.at(0, b);
                for (int a = 0; a < kernelRows; ++a) {
                    const int shift = a - hr;
                    const auto [begin, end] = indicesInside(rows, rows, shift);
                    accumulateTap<normalise>(out, norm.data(), imageColumn, weightColumn, shift,
                                             kernelColumn[a], begin, end);
                    for (int i = begin; i < end; ++i) {
                        ++inRange[i];
                        zeroWeight[i] += weightColumn[i + shift] == 0.0f ? 1 : 0;
                    }
                }
            }
            const float* original = &image.at(0, j);
            for (int i = 0; i < rows; ++i) {
                if (zeroWeight[i] == inRange[i]) {
                    out[i] = original[i];
                } else if (normalise && norm[i] > 0.0f) {
                    out[i] = out[i] / norm[i];
                }
            }
        }
    });
}

}  // namespace

void convolve3D(Volume<float>& image, const Volume<float>& kernel, const Volume<float>& weights,
                bool normalise, FilterInstructions instructions) {
    PENDRA_ASSERT(weights.dimensions() == image.dimensions());
    // The convolution writes every output, in parallel; only an empty kernel
    // leaves them, as zeros.
    const glm::ivec3 k = kernel.dimensions();
    Volume<float> output(image.dimensions());
    if (k.x == 0 || k.y == 0 || k.z == 0) {
        output.setAll(0.0f);
    }
    if (image.size() > 0) {
        if (normalise) {
            convolveVolume<true>(output, image, kernel, weights, instructions);
        } else {
            convolveVolume<false>(output, image, kernel, weights, instructions);
        }
    }
    image = std::move(output);
}

void convolve2D(Matrix<float>& image, const Matrix<float>& kernel, const Matrix<float>& weights,
                bool normalise) {
    PENDRA_ASSERT(weights.dimensions() == image.dimensions());
    Matrix<float> output(image.dimensions(), 0.0f);
    if (image.size() > 0) {
        if (normalise) {
            convolveSlice<true>(output, image, kernel, weights);
        } else {
            convolveSlice<false>(output, image, kernel, weights);
        }
    }
    image = std::move(output);
}
