// The portable block kernel of the direct volume convolution, and the padded
// rows it and its AVX2 twin read.
#include "convolutionkernels.h"

#include <algorithm>
#include <cstddef>

#include "parallel.h"

namespace convolution_kernels {

// Every element, padding included, is written once by the rows in parallel,
// so the first touch of the fresh buffers is spread over the threads too.
PaddedRows padRows(const Volume<float>& image, const Volume<float>& weights, int left, int right) {
    const glm::ivec3 n = image.dimensions();
    PaddedRows rows;
    // convolveVolume passes the half width on the left and the rest plus kBlockLanes on the right.
    // For a kernel 5 wide and rows of 100 voxels that is 2 + 100 + 34 = 136; the last block starts
    // at 96 and reads up to 96 + 31 + 4 = 131.
    rows.length = left + n.x + right;
    const std::size_t total = static_cast<std::size_t>(rows.length) * n.y * n.z;
    rows.image.reset(new float[total]);
    rows.weights.reset(new float[total]);
    constexpr int kRowsPerTask = 64;
    parallel::forRange(n.z * n.y, kRowsPerTask, [&](int firstRow, int endRow) {
        for (int r = firstRow; r < endRow; ++r) {
            const float* imageRow = image.data() + static_cast<std::size_t>(r) * n.x;
            const float* weightRow = weights.data() + static_cast<std::size_t>(r) * n.x;
            float* paddedImage = rows.image.get() + static_cast<std::size_t>(r) * rows.length;
            float* paddedWeights = rows.weights.get() + static_cast<std::size_t>(r) * rows.length;
            std::fill_n(paddedImage, left, 0.0f);
            std::fill_n(paddedWeights, left, 0.0f);
            for (int x = 0; x < n.x; ++x) {
                // Masking here turns a NaN or infinity under a zero weight into +0, so the block
                // kernel can multiply image values without masking them again.
                paddedImage[left + x] = masked(imageRow[x], usedMask(weightRow[x]));
                paddedWeights[left + x] = weightRow[x];
            }
            std::fill_n(paddedImage + left + n.x, right, 0.0f);
            std::fill_n(paddedWeights + left + n.x, right, 0.0f);
        }
    });
    return rows;
}

template <bool normalise>
void convolveBlockPortable(float* out, float* norm, const PaddedRows& rows,
                           const Volume<float>& kernel, const RowWindow& w, int ny, int x0) {
    const glm::ivec3 k = kernel.dimensions();
    const glm::ivec3 h = k / 2;
    float sums[kBlockLanes] = {};
    float norms[kBlockLanes] = {};
    for (int c = w.cBegin; c < w.cEnd; ++c) {
        const int qz = w.z + c - h.z;
        for (int b = w.bBegin; b < w.bEnd; ++b) {
            const int qy = w.y + b - h.y;
            // x0 is added without the left padding: with left equal to h.x, padded index x0 + lane
            // + a is image voxel x0 + lane + a - h.x, the one under tap a.
            const float* imageRow = rows.imageRow(qy, qz, ny) + x0;
            const float* weightRow = rows.weightRow(qy, qz, ny) + x0;
            const float* kernelRow = &kernel.at(0, b, c);
            for (int a = 0; a < k.x; ++a) {
                const float tap = kernelRow[a];
                // The lanes form the innermost loop, so each output still adds its taps in the
                // order c, b, a; float sums depend on that order.
                for (int lane = 0; lane < kBlockLanes; ++lane) {
                    const float weight = weightRow[lane + a];
                    // The mask keeps the product at zero even where an infinite or NaN tap meets a
                    // zero weight.
                    const float t = masked(weight * tap, usedMask(weight));
                    sums[lane] += imageRow[lane + a] * t;
                    if (normalise) {
                        norms[lane] += t;
                    }
                }
            }
        }
    }
    // All lanes are written, even those beyond the row's end, which the caller drops; without
    // normalise the norms are zeros.
    for (int lane = 0; lane < kBlockLanes; ++lane) {
        out[lane] = sums[lane];
        norm[lane] = norms[lane];
    }
}

// The template body is visible only here, so callers elsewhere link against these two
// instantiations.
template void convolveBlockPortable<true>(float*, float*, const PaddedRows&, const Volume<float>&,
                                          const RowWindow&, int, int);
template void convolveBlockPortable<false>(float*, float*, const PaddedRows&, const Volume<float>&,
                                           const RowWindow&, int, int);

}  // namespace convolution_kernels
