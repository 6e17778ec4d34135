// The FFT convolutions: the host service's buffers and plans held by RAII
// types, the transforms and the spectrum products side by side.
#include "fftconvolution.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "MKLBridge.h"
#include "assertion.h"
#include "parallel.h"

namespace {

// A spectrum buffer from the host's FFT service, released through it.
class Spectrum {
  public:
    Spectrum(std::size_t bytes, const char* name)
        : data_(static_cast<float*>(ktapi::kt_fftwf_malloc(bytes))) {
        if (data_ == nullptr) {
            throw std::runtime_error("FFT service could not allocate the " + std::string(name) +
                                     " (" + std::to_string(bytes) + " bytes)");
        }
    }
    Spectrum(Spectrum&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    Spectrum(const Spectrum&) = delete;
    Spectrum& operator=(const Spectrum&) = delete;
    Spectrum& operator=(Spectrum&&) = delete;
    ~Spectrum() { release(); }

    float* data() { return data_; }
    const float* data() const { return data_; }
    void release() {
        if (data_ != nullptr) {
            ktapi::kt_fftwf_free(data_);
            data_ = nullptr;
        }
    }

  private:
    float* data_;
};

// A plan of the host's FFT service, destroyed through it.
class Plan {
  public:
    Plan(ktapi::FftPlan plan, const char* name) : plan_(plan) {
        if (plan_ == nullptr) {
            throw std::runtime_error("FFT service could not create the " + std::string(name));
        }
    }
    Plan(Plan&& other) noexcept : plan_(std::exchange(other.plan_, nullptr)) {}
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    Plan& operator=(Plan&&) = delete;
    ~Plan() {
        if (plan_ != nullptr) {
            ktapi::kt_fftwf_destroy_plan(plan_);
        }
    }

    void execute() const { ktapi::kt_fftwf_execute(plan_); }

  private:
    ktapi::FftPlan plan_;
};

// Transforms side by side, inside the loops' pool, where a host that
// parallelises a transform of its own finds the same thread limit.
void runTransforms(const std::vector<Plan>& plans) {
    parallel::inPool([&] {
        parallel::forRange(static_cast<int>(plans.size()), 1, [&](int first, int end) {
            for (int p = first; p < end; ++p) {
                plans[p].execute();
            }
        });
    });
}

bool fftServiceBound() {
    using namespace ktapi;
    return kt_fftwf_malloc != nullptr && kt_fftwf_free != nullptr &&
           kt_fftwf_plan_dft_r2c_3d != nullptr && kt_fftwf_plan_dft_c2r_3d != nullptr &&
           kt_fftwf_execute != nullptr && kt_fftwf_destroy_plan != nullptr;
}

// Complex values per parallel task of the spectrum products, and per block
// within a task.
constexpr std::size_t kProductsPerTask = std::size_t{1} << 15;
constexpr std::size_t kProductsPerBlock = 256;

// The products of one task's range of frequencies, written over the spectra
// they are formed from (and into further ones when there are more products
// than spectra): every spectrum's values of a block are copied aside first,
// so each product reads the transforms' own values.
struct SpectrumProducts {
    std::vector<const float*> spectra;  // the inputs' spectra, then the kernels'
    std::vector<float*> products;       // where product k * inputCount + i goes
    std::size_t inputCount;
    std::size_t complexCount;
    float scale;

    void operator()(std::size_t first, std::size_t end) const {
        std::vector<float> block(spectra.size() * 2 * kProductsPerBlock);
        for (std::size_t begin = first; begin < end; begin += kProductsPerBlock) {
            const std::size_t count = std::min(kProductsPerBlock, end - begin);
            for (std::size_t s = 0; s < spectra.size(); ++s) {
                std::copy_n(spectra[s] + 2 * begin, 2 * count,
                            block.data() + s * 2 * kProductsPerBlock);
            }
            for (std::size_t p = 0; p < products.size(); ++p) {
                const float* si = block.data() + (p % inputCount) * 2 * kProductsPerBlock;
                const float* sk =
                    block.data() + (inputCount + p / inputCount) * 2 * kProductsPerBlock;
                float* sp = products[p] + 2 * begin;
                for (std::size_t m = 0; m < 2 * count; m += 2) {
                    sp[m] = (si[m] * sk[m] - si[m + 1] * sk[m + 1]) * scale;
                    sp[m + 1] = (si[m + 1] * sk[m] + si[m] * sk[m + 1]) * scale;
                }
            }
        }
    }
};

}  // namespace

namespace {

// The grid of the convolutions, all of one dimensions, in n; false when there
// is nothing to convolve. Throws when the service is not bound.
bool convolutionGrid(const std::vector<Volume<float>*>& inputs,
                     const std::vector<glm::ivec3>& kernelDimensions,
                     const std::vector<Volume<float>*>& outputs, glm::ivec3& n) {
    PENDRA_ASSERT(outputs.size() == inputs.size() * kernelDimensions.size());
    if (inputs.empty() || kernelDimensions.empty()) {
        return false;
    }
    n = inputs.front()->dimensions();
    for (const Volume<float>* input : inputs) {
        PENDRA_ASSERT(input->dimensions() == n);
    }
    for (const glm::ivec3& kernel : kernelDimensions) {
        PENDRA_ASSERT(kernel == n);
    }
    for (const Volume<float>* output : outputs) {
        PENDRA_ASSERT(output->dimensions() == n);
    }
    if (inputs.front()->size() == 0) {
        return false;
    }
    if (!fftServiceBound()) {
        throw std::runtime_error("FFT service is not available");
    }
    return true;
}

std::size_t complexCountOf(glm::ivec3 n) {
    return static_cast<std::size_t>(n.z) * static_cast<std::size_t>(n.y) *
           static_cast<std::size_t>(n.x / 2 + 1);
}

std::size_t spectrumBytes(glm::ivec3 n) {
    return complexCountOf(n) * 2 * sizeof(float);
}

// A spectrum for each input, after those already held.
void addInputSpectra(std::size_t count, glm::ivec3 n, std::vector<Spectrum>& spectra) {
    for (std::size_t i = 0; i < count; ++i) {
        spectra.emplace_back(spectrumBytes(n), "input spectrum");
    }
}

// The plans of the inputs' forward transforms into the first spectra.
void addInputForwards(const std::vector<Volume<float>*>& inputs, glm::ivec3 n,
                      std::vector<Spectrum>& spectra, std::vector<Plan>& forwards) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        forwards.emplace_back(ktapi::kt_fftwf_plan_dft_r2c_3d(n.z, n.y, n.x, inputs[i]->data(),
                                                              spectra[i].data(), kFftEstimate),
                              "forward plan for the input");
    }
}

// The products of the inputs' spectra (the first inputCount of spectra) with
// the kernels' spectra, then the inverse transforms into the outputs. The
// products are written over spectra, the inputs' and any further ones held
// there, and into spectra made here when they are more.
void multiplyAndInvert(std::vector<Spectrum>& spectra, std::size_t inputCount,
                       const std::vector<const float*>& kernelSpectra,
                       const std::vector<Volume<float>*>& outputs, glm::ivec3 n) {
    const std::size_t complexCount = complexCountOf(n);
    const std::size_t bytes = spectrumBytes(n);
    // The forward and inverse transforms are unnormalised; 1/N undoes both.
    SpectrumProducts products;
    products.inputCount = inputCount;
    products.complexCount = complexCount;
    products.scale = static_cast<float>(
        1.0 / (static_cast<double>(n.x) * static_cast<double>(n.y) * static_cast<double>(n.z)));
    for (std::size_t i = 0; i < inputCount; ++i) {
        products.spectra.push_back(spectra[i].data());
    }
    products.spectra.insert(products.spectra.end(), kernelSpectra.begin(), kernelSpectra.end());
    for (std::size_t p = 0; p < outputs.size(); ++p) {
        if (p >= spectra.size()) {
            spectra.emplace_back(bytes, "product spectrum");
        }
        products.products.push_back(spectra[p].data());
    }
    const int tasks = static_cast<int>((complexCount + kProductsPerTask - 1) / kProductsPerTask);
    parallel::forRange(tasks, 1, [&](int first, int end) {
        products(static_cast<std::size_t>(first) * kProductsPerTask,
                 std::min(complexCount, static_cast<std::size_t>(end) * kProductsPerTask));
    });

    // The inverse transforms write the results straight into the outputs.
    std::vector<Plan> inverses;
    for (std::size_t p = 0; p < outputs.size(); ++p) {
        inverses.emplace_back(ktapi::kt_fftwf_plan_dft_c2r_3d(n.z, n.y, n.x, spectra[p].data(),
                                                              outputs[p]->data(), kFftEstimate),
                              "inverse plan");
    }
    runTransforms(inverses);
}

}  // namespace

struct KernelSpectrum::Buffer {
    explicit Buffer(std::size_t bytes) : spectrum(bytes, "kernel spectrum") {}
    Spectrum spectrum;
};

KernelSpectrum::KernelSpectrum(const Volume<float>& kernel) : dims_(kernel.dimensions()) {
    if (kernel.size() == 0) {
        return;
    }
    if (!fftServiceBound()) {
        throw std::runtime_error("FFT service is not available");
    }
    buffer_ = std::make_unique<Buffer>(spectrumBytes(dims_));
    // Planned without measuring, the transform leaves the kernel untouched.
    std::vector<Plan> forward;
    forward.emplace_back(ktapi::kt_fftwf_plan_dft_r2c_3d(dims_.z, dims_.y, dims_.x,
                                                         const_cast<float*>(kernel.data()),
                                                         buffer_->spectrum.data(), kFftEstimate),
                         "forward plan for the kernel");
    runTransforms(forward);
}

KernelSpectrum::~KernelSpectrum() = default;

const float* KernelSpectrum::data() const {
    return buffer_ ? buffer_->spectrum.data() : nullptr;
}

void convolveThroughFft(const std::vector<Volume<float>*>& inputs,
                        const std::vector<const Volume<float>*>& kernels,
                        const std::vector<Volume<float>*>& outputs,
                        const std::function<void()>& releaseKernels) {
    std::vector<glm::ivec3> kernelDimensions;
    for (const Volume<float>* kernel : kernels) {
        kernelDimensions.push_back(kernel->dimensions());
    }
    glm::ivec3 n(0);
    if (!convolutionGrid(inputs, kernelDimensions, outputs, n)) {
        return;
    }
    std::vector<Spectrum> spectra;
    addInputSpectra(inputs.size(), n, spectra);
    for (std::size_t k = 0; k < kernels.size(); ++k) {
        spectra.emplace_back(spectrumBytes(n), "kernel spectrum");
    }

    // Out-of-place real-to-complex transforms planned without measuring runs
    // leave their inputs untouched, so the kernels stay as they are.
    {
        std::vector<Plan> forwards;
        for (std::size_t k = 0; k < kernels.size(); ++k) {
            forwards.emplace_back(ktapi::kt_fftwf_plan_dft_r2c_3d(
                                      n.z, n.y, n.x, const_cast<float*>(kernels[k]->data()),
                                      spectra[inputs.size() + k].data(), kFftEstimate),
                                  "forward plan for the kernel");
        }
        addInputForwards(inputs, n, spectra, forwards);
        runTransforms(forwards);
    }
    if (releaseKernels) {
        releaseKernels();
    }
    std::vector<const float*> kernelSpectra;
    for (std::size_t k = 0; k < kernels.size(); ++k) {
        kernelSpectra.push_back(spectra[inputs.size() + k].data());
    }
    multiplyAndInvert(spectra, inputs.size(), kernelSpectra, outputs, n);
}

void convolveWithSpectra(const std::vector<Volume<float>*>& inputs,
                         const std::vector<const KernelSpectrum*>& kernels,
                         const std::vector<Volume<float>*>& outputs) {
    std::vector<glm::ivec3> kernelDimensions;
    std::vector<const float*> kernelSpectra;
    for (const KernelSpectrum* kernel : kernels) {
        kernelDimensions.push_back(kernel->dimensions());
        kernelSpectra.push_back(kernel->data());
    }
    glm::ivec3 n(0);
    if (!convolutionGrid(inputs, kernelDimensions, outputs, n)) {
        return;
    }
    std::vector<Spectrum> spectra;
    addInputSpectra(inputs.size(), n, spectra);
    {
        std::vector<Plan> forwards;
        addInputForwards(inputs, n, spectra, forwards);
        runTransforms(forwards);
    }
    multiplyAndInvert(spectra, inputs.size(), kernelSpectra, outputs, n);
}

void fftwConvolve3D(Volume<float>& input, const Volume<float>& kernel) {
    PENDRA_ASSERT(input.dimensions() == kernel.dimensions());
    convolveThroughFft({&input}, {&kernel}, {&input});
}
