// The linear filters: sampled Gaussian kernels and their first and second
// derivatives in one, two and three dimensions; direct, weighted and
// optionally normalised convolution of slices and volumes; circular
// convolution of a whole volume through the host's FFT service; Gaussian
// smoothing built on it; and the central-difference derivative along y.
//
// Kernel grids come in two arrangements. Centred: offset o along an axis of
// length n lies at index o + n/2, as the direct convolutions expect. Origin-
// shifted: offset o lies at index o mod n, as fftwConvolve3D expects.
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

// The direct volume convolution sums its taps with AVX2 where the processor
// has it (Fastest), or never (Portable); both give the same bytes.
enum class FilterInstructions { Fastest, Portable };

// Direct convolution with a centred kernel, skipping positions outside the
// image and voxels whose weight is exactly zero; other weights multiply the
// contribution. With normalise the sum is divided by the sum of the weighted
// taps used. A voxel without any usable neighbour becomes 0. The weights must
// have the image's dimensions.
void convolve3D(Volume<float>& image, const Volume<float>& kernel, const Volume<float>& weights,
                bool normalise, FilterInstructions instructions = FilterInstructions::Fastest);

// The slice version of convolve3D, with one difference: a pixel without any
// usable neighbour keeps its value.
void convolve2D(Matrix<float>& image, const Matrix<float>& kernel, const Matrix<float>& weights,
                bool normalise);

// Replaces input by its circular convolution with an origin-shifted kernel of
// the same dimensions, through the host's FFT service (bound by
// InitMKLAccess). The kernel is not changed. Throws std::runtime_error when
// the service cannot allocate a spectrum or create a plan.
void fftwConvolve3D(Volume<float>& input, const Volume<float>& kernel);

// Gaussian smoothing (or differentiation, per order) of the whole volume with
// replicated borders of 7 voxels; the cost does not depend on sigma. The flag
// has no effect.
template <typename T>
void applyGauss(Volume<T>& volume, glm::dvec3 sigma, glm::ivec3 order, bool flag);

template <typename T>
Volume<T> getAppliedGauss(const Volume<T>& volume, glm::dvec3 sigma, glm::ivec3 order);

// getAppliedGauss of each volume (all of the same dimensions), with the same
// bytes; the kernel is built and transformed once and the volumes' transforms
// run side by side.
template <typename T>
std::vector<Volume<T>> getAppliedGauss(const std::vector<const Volume<T>*>& volumes,
                                       glm::dvec3 sigma, glm::ivec3 order);

// getAppliedGauss of each volume under each order, with the same bytes:
// element k * volumes.size() + v is volumes[v] under orders[k]. Every volume
// and every kernel is transformed once, and all transforms of one direction
// run side by side.
template <typename T>
std::vector<Volume<T>> getAppliedGaussPerOrder(const std::vector<const Volume<T>*>& volumes,
                                               glm::dvec3 sigma,
                                               const std::vector<glm::ivec3>& orders);

// Central difference along y; the first and last rows are 0.
template <typename T>
Volume<T> getSimpleYDerivative(const Volume<T>& volume);

extern template Volume<float> createGaussianKernel3D<float>(glm::ivec3, glm::dvec3, glm::ivec3,
                                                            bool);
extern template Matrix<float> createGaussianKernel2D<float>(glm::ivec2, glm::dvec2, glm::ivec2,
                                                            bool);
extern template void applyGauss<float>(Volume<float>&, glm::dvec3, glm::ivec3, bool);
extern template Volume<float> getAppliedGauss<float>(const Volume<float>&, glm::dvec3, glm::ivec3);
extern template std::vector<Volume<float>> getAppliedGauss<float>(
    const std::vector<const Volume<float>*>&, glm::dvec3, glm::ivec3);
extern template std::vector<Volume<float>> getAppliedGaussPerOrder<float>(
    const std::vector<const Volume<float>*>&, glm::dvec3, const std::vector<glm::ivec3>&);
extern template Volume<float> getSimpleYDerivative<float>(const Volume<float>&);
