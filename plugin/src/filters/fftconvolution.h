// Circular convolution of whole volumes through the host's FFT service
// (bound by InitMKLAccess).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <glm/glm.hpp>

#include "volume.h"

// Replaces input by its circular convolution with an origin-shifted kernel of
// the same dimensions. The kernel is not changed. Throws std::runtime_error
// when the service cannot allocate a spectrum or create a plan.
void fftwConvolve3D(Volume<float>& input, const Volume<float>& kernel);

// The circular convolutions of every input with every kernel, all of the same
// dimensions: that of inputs[i] with kernels[k] goes to
// outputs[k * inputs.size() + i], which may be an input or a kernel itself.
// Each input and kernel is transformed once. The service is called from the
// caller's thread except for its transforms: only running distinct plans on
// distinct arrays may be concurrent in its interface, so the buffers and plans
// are made and released here and just the transforms and the products run
// side by side. The forward transforms leave their arrays untouched, and all
// plans and buffers exist before the first inverse transform writes an
// output, so a failure leaves every input and output as it was.
// releaseKernels, when given, is called once the kernels have been
// transformed. The products are written over the spectra, so the spectra held
// at once are as many as the inputs and kernels together, or as the products
// when they are more. Throws as fftwConvolve3D.
void convolveThroughFft(const std::vector<Volume<float>*>& inputs,
                        const std::vector<const Volume<float>*>& kernels,
                        const std::vector<Volume<float>*>& outputs,
                        const std::function<void()>& releaseKernels = nullptr);

// The spectrum of a kernel as convolveThroughFft forms it, kept so that
// further convolutions with the same kernel need not transform it again: the
// transform of a kernel costs as much as that of a volume. It holds one buffer
// of the host's FFT service, released through the service at its end.
class KernelSpectrum {
  public:
    // Transforms kernel (which is not changed), on the caller's thread except
    // for the transform itself. Throws as fftwConvolve3D.
    explicit KernelSpectrum(const Volume<float>& kernel);
    ~KernelSpectrum();
    KernelSpectrum(const KernelSpectrum&) = delete;
    KernelSpectrum& operator=(const KernelSpectrum&) = delete;

    glm::ivec3 dimensions() const { return dims_; }
    // Complex values, real part first, in the host's layout of a real
    // transform; nullptr for an empty kernel.
    const float* data() const;

  private:
    struct Buffer;
    glm::ivec3 dims_;
    std::unique_ptr<Buffer> buffer_;
};

// convolveThroughFft with the kernels given by their spectra, which are only
// read: the same bytes as convolveThroughFft with the kernels themselves. The
// products go over the inputs' spectra and into spectra of their own when they
// are more. Throws as fftwConvolve3D.
void convolveWithSpectra(const std::vector<Volume<float>*>& inputs,
                         const std::vector<const KernelSpectrum*>& kernels,
                         const std::vector<Volume<float>*>& outputs);
