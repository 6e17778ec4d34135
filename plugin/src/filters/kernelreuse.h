// Reuse of the Gaussian kernels' spectra across the smoothings of a task.
// Every smoothing through the FFT (volumegauss.h) transforms its kernel, which
// costs as much as transforming the volume; an estimate smooths volumes of one
// grid with the same widths again and again (the rigid alignment of every
// volume, the agreement of the corrected pair). While a KernelReuse is alive,
// the smoothings keep the spectrum of each kernel they transform, up to
// kMostKeptKernels of them (the least recently used one goes first), and take
// it instead of transforming that kernel again. The smoothed volumes are the
// same bytes either way: a kept spectrum is the one the same transform of the
// same kernel gives.
#pragma once

#include <memory>

#include <glm/glm.hpp>

#include "fftconvolution.h"

constexpr int kMostKeptKernels = 4;

// Keeps the spectra for its lifetime. Like a ThreadLimit it is process-wide
// and belongs around a whole task, made and ended on the thread that starts
// the work; nested ones keep their own spectra, and the outer one is in force
// again after the inner one ends.
class KernelReuse {
  public:
    KernelReuse();
    ~KernelReuse();
    KernelReuse(const KernelReuse&) = delete;
    KernelReuse& operator=(const KernelReuse&) = delete;

    struct Store;

  private:
    std::shared_ptr<Store> store_;
    std::weak_ptr<Store> outer_;
};

// The spectrum of createGaussianKernel3D(dims, sigma, order, true) as the
// KernelReuse in force keeps it (transformed at the first request); nullptr
// when none is in force. Throws as KernelSpectrum.
std::shared_ptr<const KernelSpectrum> keptGaussianSpectrum(glm::ivec3 dims, glm::dvec3 sigma,
                                                           glm::ivec3 order);
