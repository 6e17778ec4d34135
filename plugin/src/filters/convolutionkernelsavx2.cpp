// The AVX2 block kernel of the direct convolution: each tap for eight
// outputs at once, with the portable kernel's operations per lane.
#include "convolutionkernelsavx2.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace convolution_kernels {

namespace {

// One tap for eight outputs: weight and image values from the padded rows.
template <bool normalise>
inline __attribute__((target("avx2"), always_inline)) void addTapAVX2(__m256& sum, __m256& norm,
                                                                      const float* weights,
                                                                      const float* image,
                                                                      __m256 tap) {
    // Unaligned loads, since the address moves on by one float with each tap.
    const __m256 weight = _mm256_loadu_ps(weights);
    // Not equal, or unordered: every weight but +-0 counts.
    const __m256 used = _mm256_cmp_ps(weight, _mm256_setzero_ps(), _CMP_NEQ_UQ);
    // The mask forces t to +0 where the weight is zero, even if the tap is infinite or NaN and the
    // product would be NaN. A NaN weight passes the mask and reaches the sums.
    const __m256 t = _mm256_and_ps(_mm256_mul_ps(weight, tap), used);
    // Multiply and add stay separate, each with its own rounding; a fused multiply-add would round
    // once and could change the bytes.
    sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(image), t));
    if (normalise) {
        norm = _mm256_add_ps(norm, t);
    }
}

}  // namespace

// Fills 32 neighbouring outputs from x0 on. Lane j of register r belongs to output 8r + j, and tap
// a reads element x0 + a + 8r + j of a row: for a = 3, lane 2 of s1 adds element x0 + 13 to output
// 10. Rows must therefore be readable up to x0 + k.x + 30, and out and norm must each hold 32
// floats.
template <bool normalise>
__attribute__((target("avx2"))) void convolveBlockAVX2(float* out, float* norm,
                                                       const PaddedRows& rows,
                                                       const Volume<float>& kernel,
                                                       const RowWindow& w, int ny, int x0) {
    static_assert(kBlockLanes == 32, "four registers of eight lanes");
    const glm::ivec3 k = kernel.dimensions();
    // Rounded down: 5 taps reach from -2 to 2, 4 taps from -2 to 1.
    const glm::ivec3 h = k / 2;
    __m256 s0 = _mm256_setzero_ps();
    __m256 s1 = s0;
    __m256 s2 = s0;
    __m256 s3 = s0;
    __m256 n0 = s0;
    __m256 n1 = s0;
    __m256 n2 = s0;
    __m256 n3 = s0;
    // The window limits the taps in z and y only; in x every tap is taken, which relies on the
    // rows' padding. The nesting c, b, a fixes the order of additions, on which the rounded sums
    // depend.
    for (int c = w.cBegin; c < w.cEnd; ++c) {
        const int qz = w.z + c - h.z;
        for (int b = w.bBegin; b < w.bEnd; ++b) {
            const int qy = w.y + b - h.y;
            const float* imageRow = rows.imageRow(qy, qz, ny) + x0;
            const float* weightRow = rows.weightRow(qy, qz, ny) + x0;
            const float* kernelRow = &kernel.at(0, b, c);
            for (int a = 0; a < k.x; ++a) {
                const __m256 tap = _mm256_set1_ps(kernelRow[a]);
                addTapAVX2<normalise>(s0, n0, weightRow + a, imageRow + a, tap);
                addTapAVX2<normalise>(s1, n1, weightRow + a + 8, imageRow + a + 8, tap);
                addTapAVX2<normalise>(s2, n2, weightRow + a + 16, imageRow + a + 16, tap);
                addTapAVX2<normalise>(s3, n3, weightRow + a + 24, imageRow + a + 24, tap);
            }
        }
    }
    _mm256_storeu_ps(out, s0);
    _mm256_storeu_ps(out + 8, s1);
    _mm256_storeu_ps(out + 16, s2);
    _mm256_storeu_ps(out + 24, s3);
    // Written in either case; without normalise these are zeros.
    _mm256_storeu_ps(norm, n0);
    _mm256_storeu_ps(norm + 8, n1);
    _mm256_storeu_ps(norm + 16, n2);
    _mm256_storeu_ps(norm + 24, n3);
}

// The template's body is visible only in this source file, so callers elsewhere link to these two
// instantiations.
template void convolveBlockAVX2<true>(float*, float*, const PaddedRows&, const Volume<float>&,
                                      const RowWindow&, int, int);
template void convolveBlockAVX2<false>(float*, float*, const PaddedRows&, const Volume<float>&,
                                       const RowWindow&, int, int);

}  // namespace convolution_kernels

#endif
