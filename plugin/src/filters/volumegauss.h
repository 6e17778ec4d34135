// Gaussian smoothing of whole volumes, built on the sampled kernels
// (gausskernels.h) and the FFT convolution (fftconvolution.h), and the
// central-difference derivative along y. The header brings the linear
// filters along: the kernels and both convolutions (convolution.h), which is
// what the smoothing's users take with it. Orders and sigmas as in
// gausskernels.h.
#pragma once

#include <vector>

#include <glm/glm.hpp>

#include "convolution.h"
#include "fftconvolution.h"
#include "gausskernels.h"
#include "volume.h"

// Gaussian smoothing (or differentiation, per order) of the whole volume with
// replicated borders of 7 voxels; the cost does not depend on sigma. The flag
// has no effect. While a KernelReuse (kernelreuse.h) is alive, every smoothing
// here takes the kernel's kept spectrum instead of transforming the kernel
// again, with the same bytes.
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

// getAppliedGauss (order 0) of each volume under each width, with the same
// bytes: element k * volumes.size() + v is volumes[v] smoothed by sigmas[k].
// While a KernelReuse is alive every volume is transformed once for all the
// widths; otherwise the widths are taken one after the other.
template <typename T>
std::vector<Volume<T>> getAppliedGaussPerWidth(const std::vector<const Volume<T>*>& volumes,
                                               const std::vector<glm::dvec3>& sigmas);

// Central difference along y; the first and last rows are 0.
template <typename T>
Volume<T> getSimpleYDerivative(const Volume<T>& volume);

extern template void applyGauss<float>(Volume<float>&, glm::dvec3, glm::ivec3, bool);
extern template Volume<float> getAppliedGauss<float>(const Volume<float>&, glm::dvec3, glm::ivec3);
extern template std::vector<Volume<float>> getAppliedGauss<float>(
    const std::vector<const Volume<float>*>&, glm::dvec3, glm::ivec3);
extern template std::vector<Volume<float>> getAppliedGaussPerOrder<float>(
    const std::vector<const Volume<float>*>&, glm::dvec3, const std::vector<glm::ivec3>&);
extern template std::vector<Volume<float>> getAppliedGaussPerWidth<float>(
    const std::vector<const Volume<float>*>&, const std::vector<glm::dvec3>&);
extern template Volume<float> getSimpleYDerivative<float>(const Volume<float>&);
