// Gaussian smoothing of whole volumes through the FFT convolution, on
// volumes grown by a replicated border, and the central-difference
// derivative along y.
#include "volumegauss.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "assertion.h"
#include "kernelreuse.h"
#include "parallel.h"
#include "volumetransform.h"

namespace {

// Border added on every face before the FFT smoothing, whatever sigma is.
constexpr int kSmoothingBorder = 7;

// The centred crop of a volume grown by margin on every side: it removes
// exactly the border added before the smoothing.
template <typename T>
Volume<T> croppedBy(const Volume<T>& grown, glm::ivec3 margin) {
    const glm::ivec3 dims = grown.dimensions() - 2 * margin;
    Volume<T> cropped(dims);
    const int slicesPerTask = std::max(1, (1 << 15) / std::max(1, dims.x * dims.y));
    parallel::forRange(dims.z, slicesPerTask, [&](int firstSlice, int endSlice) {
        for (int z = firstSlice; z < endSlice; ++z) {
            for (int y = 0; y < dims.y; ++y) {
                std::copy_n(&grown.at(margin.x, y + margin.y, z + margin.z), dims.x,
                            &cropped.at(0, y, z));
            }
        }
    });
    return cropped;
}

// The smoothings of volumes already grown by kSmoothingBorder on every side,
// one for each order: element k * grown.size() + v is grown[v] under
// orders[k], cropped back to the dimensions before growing. The grown volumes
// receive the results of the first order, the kernels those of the others as
// far as they go.
// The centred crops of the outputs, each output released once it is cropped.
template <typename T>
std::vector<Volume<T>> croppedOutputs(const std::vector<Volume<float>*>& outputs) {
    std::vector<Volume<T>> smoothed;
    for (Volume<float>* output : outputs) {
        smoothed.push_back(croppedBy(*output, glm::ivec3(kSmoothingBorder)));
        *output = Volume<T>();
    }
    return smoothed;
}

// smoothGrownVolumes with the kernels' spectra kept by the KernelReuse in
// force: the grown volumes receive the results of the first order, volumes of
// their own those of the others.
template <typename T>
std::vector<Volume<T>> smoothGrownWithKept(
    std::vector<Volume<T>> grown, const std::vector<std::shared_ptr<const KernelSpectrum>>& kept) {
    std::vector<Volume<T>> further;
    for (std::size_t r = grown.size(); r < grown.size() * kept.size(); ++r) {
        further.emplace_back(grown.front().dimensions());
    }
    std::vector<Volume<float>*> inputs;
    std::vector<const KernelSpectrum*> spectra;
    std::vector<Volume<float>*> outputs;
    for (Volume<T>& volume : grown) {
        inputs.push_back(&volume);
        outputs.push_back(&volume);
    }
    for (const std::shared_ptr<const KernelSpectrum>& spectrum : kept) {
        spectra.push_back(spectrum.get());
    }
    for (Volume<T>& volume : further) {
        outputs.push_back(&volume);
    }
    convolveWithSpectra(inputs, spectra, outputs);
    return croppedOutputs<T>(outputs);
}

template <typename T>
std::vector<Volume<T>> smoothGrownVolumes(std::vector<Volume<T>> grown, glm::dvec3 sigma,
                                          const std::vector<glm::ivec3>& orders) {
    const glm::ivec3 grownDims = grown.front().dimensions();
    std::vector<std::shared_ptr<const KernelSpectrum>> kept;
    for (const glm::ivec3& order : orders) {
        kept.push_back(keptGaussianSpectrum(grownDims, sigma, order));
        if (!kept.back()) {
            kept.clear();
            break;
        }
    }
    if (!kept.empty()) {
        return smoothGrownWithKept(std::move(grown), kept);
    }
    std::vector<Volume<T>> kernels;
    for (const glm::ivec3& order : orders) {
        kernels.push_back(createGaussianKernel3D<T>(grownDims, sigma, order, true));
    }
    const std::size_t resultCount = grown.size() * orders.size();
    // Results beyond the grown volumes go into the kernels, then into volumes of their own.
    const std::size_t kernelsAsResults = std::min(kernels.size(), resultCount - grown.size());
    std::vector<Volume<T>> further;
    for (std::size_t r = grown.size() + kernelsAsResults; r < resultCount; ++r) {
        further.emplace_back(grownDims);
    }
    std::vector<Volume<float>*> inputs;
    std::vector<const Volume<float>*> kernelInputs;
    std::vector<Volume<float>*> outputs;
    for (Volume<T>& volume : grown) {
        inputs.push_back(&volume);
        outputs.push_back(&volume);
    }
    for (std::size_t k = 0; k < kernels.size(); ++k) {
        kernelInputs.push_back(&kernels[k]);
        if (k < kernelsAsResults) {
            outputs.push_back(&kernels[k]);
        }
    }
    for (Volume<T>& volume : further) {
        outputs.push_back(&volume);
    }
    convolveThroughFft(inputs, kernelInputs, outputs, [&] {
        for (std::size_t k = kernelsAsResults; k < kernels.size(); ++k) {
            kernels[k] = Volume<T>();
        }
    });
    return croppedOutputs<T>(outputs);
}

}  // namespace

template <typename T>
std::vector<Volume<T>> getAppliedGaussPerOrder(const std::vector<const Volume<T>*>& volumes,
                                               glm::dvec3 sigma,
                                               const std::vector<glm::ivec3>& orders) {
    if (volumes.empty() || orders.empty()) {
        return std::vector<Volume<T>>(volumes.size() * orders.size());
    }
    const glm::ivec3 dims = volumes.front()->dimensions();
    for (const Volume<T>* volume : volumes) {
        PENDRA_ASSERT(volume->dimensions() == dims);
    }
    std::vector<Volume<T>> grown;
    for (const Volume<T>* volume : volumes) {
        grown.push_back(grownReplicateBoundary(*volume, glm::ivec3(kSmoothingBorder)));
    }
    return smoothGrownVolumes(std::move(grown), sigma, orders);
}

template <typename T>
std::vector<Volume<T>> getAppliedGaussPerWidth(const std::vector<const Volume<T>*>& volumes,
                                               const std::vector<glm::dvec3>& sigmas) {
    if (volumes.empty() || sigmas.empty()) {
        return std::vector<Volume<T>>(volumes.size() * sigmas.size());
    }
    const glm::ivec3 dims = volumes.front()->dimensions();
    for (const Volume<T>* volume : volumes) {
        PENDRA_ASSERT(volume->dimensions() == dims);
    }
    const glm::ivec3 grownDims = dims + 2 * glm::ivec3(kSmoothingBorder);
    std::vector<std::shared_ptr<const KernelSpectrum>> kept;
    for (const glm::dvec3& sigma : sigmas) {
        kept.push_back(keptGaussianSpectrum(grownDims, sigma, glm::ivec3(0)));
        if (!kept.back()) {
            kept.clear();
            break;
        }
    }
    if (kept.empty()) {
        // No kept kernels: one width after the other.
        std::vector<Volume<T>> smoothed;
        for (const glm::dvec3& sigma : sigmas) {
            for (Volume<T>& volume : getAppliedGauss<T>(volumes, sigma, glm::ivec3(0))) {
                smoothed.push_back(std::move(volume));
            }
        }
        return smoothed;
    }
    std::vector<Volume<T>> grown;
    for (const Volume<T>* volume : volumes) {
        grown.push_back(grownReplicateBoundary(*volume, glm::ivec3(kSmoothingBorder)));
    }
    return smoothGrownWithKept(std::move(grown), kept);
}

template <typename T>
std::vector<Volume<T>> getAppliedGauss(const std::vector<const Volume<T>*>& volumes,
                                       glm::dvec3 sigma, glm::ivec3 order) {
    return getAppliedGaussPerOrder<T>(volumes, sigma, {order});
}

template <typename T>
void applyGauss(Volume<T>& volume, glm::dvec3 sigma, glm::ivec3 order, bool /*flag*/) {
    growVolumeReplicateBoundary(volume, glm::ivec3(kSmoothingBorder));
    std::vector<Volume<T>> grown;
    grown.push_back(std::move(volume));
    volume = std::move(smoothGrownVolumes(std::move(grown), sigma, {order}).front());
}

template <typename T>
Volume<T> getAppliedGauss(const Volume<T>& volume, glm::dvec3 sigma, glm::ivec3 order) {
    return std::move(getAppliedGauss<T>({&volume}, sigma, order).front());
}

template <typename T>
Volume<T> getSimpleYDerivative(const Volume<T>& volume) {
    const glm::ivec3 d = volume.dimensions();
    if (d.y < 3 || d.x * d.y * d.z == 0) {
        return Volume<T>(d, T(0));
    }
    // Slices are independent; a task takes enough of them to be worth one,
    // and writes all of their rows, the zeros of the first and last too.
    Volume<T> derivative(d);
    const int slicesPerTask = std::max(1, (1 << 14) / (d.x * d.y));
    parallel::forRange(d.z, slicesPerTask, [&](int firstSlice, int endSlice) {
        for (int z = firstSlice; z < endSlice; ++z) {
            std::fill_n(&derivative.at(0, 0, z), d.x, T(0));
            std::fill_n(&derivative.at(0, d.y - 1, z), d.x, T(0));
            for (int y = 1; y <= d.y - 2; ++y) {
                const T* next = &volume.at(0, y + 1, z);
                const T* previous = &volume.at(0, y - 1, z);
                T* out = &derivative.at(0, y, z);
                for (int x = 0; x < d.x; ++x) {
                    out[x] = (next[x] - previous[x]) * T(0.5);
                }
            }
        }
    });
    return derivative;
}

template void applyGauss<float>(Volume<float>&, glm::dvec3, glm::ivec3, bool);
template Volume<float> getAppliedGauss<float>(const Volume<float>&, glm::dvec3, glm::ivec3);
template std::vector<Volume<float>> getAppliedGauss<float>(const std::vector<const Volume<float>*>&,
                                                           glm::dvec3, glm::ivec3);
template std::vector<Volume<float>> getAppliedGaussPerOrder<float>(
    const std::vector<const Volume<float>*>&, glm::dvec3, const std::vector<glm::ivec3>&);
template std::vector<Volume<float>> getAppliedGaussPerWidth<float>(
    const std::vector<const Volume<float>*>&, const std::vector<glm::dvec3>&);
template Volume<float> getSimpleYDerivative<float>(const Volume<float>&);
