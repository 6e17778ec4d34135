// Sampled Gaussian kernels and their first and second derivatives in one,
// two and three dimensions.
//
// Kernel grids come in two arrangements. Centred: offset o along an axis of
// length n lies at index o + n/2, as the direct convolutions expect. Origin-
// shifted (shift): offset o lies at index o mod n, as fftwConvolve3D expects.
// Derivative orders per axis: 0 Gaussian, 1 first, 2 second derivative (any
// other value counts as 0). Sigmas are in voxels.
#pragma once

#include <vector>

#include <glm/glm.hpp>

#include "matrix.h"
#include "volume.h"

// n samples for the offsets i - n/2; not rescaled to unit sum. A negative n
// throws std::bad_alloc.
std::vector<double> createGauss1D(int n, double sigma, int order);

// Product of one-dimensional kernels over a range of about +-6 sigma around
// the centre of each axis; elements outside the range are 0.
template <typename T>
Volume<T> createGaussianKernel3D(glm::ivec3 dims, glm::dvec3 sigma, glm::ivec3 order, bool shift);

// As createGaussianKernel3D; the first components belong to the rows.
template <typename T>
Matrix<T> createGaussianKernel2D(glm::ivec2 dims, glm::dvec2 sigma, glm::ivec2 order, bool shift);

extern template Volume<float> createGaussianKernel3D<float>(glm::ivec3, glm::dvec3, glm::ivec3,
                                                            bool);
extern template Matrix<float> createGaussianKernel2D<float>(glm::ivec2, glm::dvec2, glm::ivec2,
                                                            bool);
