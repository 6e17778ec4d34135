// The AVX2 twin of the direct convolution's portable block kernel
// (convolutionkernels.h), for x86-64 processors that have AVX2
// (processor::hasAVX2); it gives the same bytes.
#pragma once

#include "convolutionkernels.h"

#if defined(__x86_64__)

namespace convolution_kernels {

// convolveBlockPortable with the block in four registers of eight outputs,
// whose sums are independent chains of additions.
template <bool normalise>
__attribute__((target("avx2"))) void convolveBlockAVX2(float* out, float* norm,
                                                       const PaddedRows& rows,
                                                       const Volume<float>& kernel,
                                                       const RowWindow& w, int ny, int x0);

}  // namespace convolution_kernels

#endif
