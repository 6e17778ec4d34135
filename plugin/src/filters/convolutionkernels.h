// The block kernels of the direct volume convolution: kBlockLanes outputs of
// one row at a time, each summing its taps in the order of the kernel's
// planes, rows and columns, over copies of the image and the weights whose
// rows are padded. convolutionkernelsavx2.h holds the AVX2 twin, which gives
// the same bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "volume.h"

namespace convolution_kernels {

// All bits set when the weight is not exactly zero (either sign), else none.
// Integer tests and masks instead of floating-point compares and selects let
// the compiler vectorise the loops that use them.
inline std::uint32_t usedMask(float weight) {
    const std::uint32_t bits = __builtin_bit_cast(std::uint32_t, weight);
    return 0u - static_cast<std::uint32_t>((bits << 1) != 0u);
}

inline float masked(float value, std::uint32_t mask) {
    return __builtin_bit_cast(float, __builtin_bit_cast(std::uint32_t, value) & mask);
}

// The volume convolution works on copies of the image and the weights whose
// rows are padded along x with voxels of zero weight: kernel taps that fall
// outside the image then add a zero product to a sum that never is -0 (it
// starts at +0), which leaves it as it is, so every output takes the same
// taps in the same order as it would by skipping them, without a test per
// tap. The image copy already holds the masked values.
constexpr int kBlockLanes = 32;

struct PaddedRows {
    int length = 0;  // elements per padded row
    std::unique_ptr<float[]> image;
    std::unique_ptr<float[]> weights;
    const float* imageRow(int y, int z, int ny) const {
        return image.get() + (static_cast<std::size_t>(z) * ny + y) * length;
    }
    const float* weightRow(int y, int z, int ny) const {
        return weights.get() + (static_cast<std::size_t>(z) * ny + y) * length;
    }
};

// Copies of image and weights with left and right voxels of zero weight
// added to every row.
PaddedRows padRows(const Volume<float>& image, const Volume<float>& weights, int left, int right);

// The window of one output row: the kernel planes and rows that stay inside
// the image, and where the row's outputs go.
struct RowWindow {
    int y, z;
    int cBegin, cEnd, bBegin, bEnd;
};

// kBlockLanes outputs from x0 on into out (the sums) and norm (the sums of
// the weighted taps), each summing its taps in the order c, b, a.
template <bool normalise>
void convolveBlockPortable(float* out, float* norm, const PaddedRows& rows,
                           const Volume<float>& kernel, const RowWindow& w, int ny, int x0);

}  // namespace convolution_kernels
