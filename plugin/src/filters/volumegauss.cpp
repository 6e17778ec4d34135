#include "volumegauss.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <glm/gtc/constants.hpp>

#include "MKLBridge.h"
#include "assertion.h"
#include "parallel.h"
#include "volumetransform.h"

namespace {

const double kSqrtTwoPi = std::sqrt(2.0 * glm::pi<double>());

// Border added on every face before the FFT smoothing, whatever sigma is.
constexpr int kSmoothingBorder = 7;

// Index interval [first, last] of one kernel axis that receives samples.
struct AxisRange {
    int first = 0;
    int last = -1;
};

// Whole axis, or about +-6 sigma around its centre when the axis is longer:
// the shortening keeps the fractional part of the half-extent and sets its
// integer part to trunc(6 sigma), so even lengths reach one tap further down.
AxisRange kernelRange(int n, double sigma) {
    const double centre = 0.5 * n - 0.5;
    double halfExtent = centre;
    if (halfExtent > 1.0 + 6.0 * sigma) {
        halfExtent = halfExtent - (std::trunc(halfExtent) - std::trunc(6.0 * sigma));
    }
    // Clamped in double so that no sigma can push an index out of the axis.
    const double first = std::max(std::trunc(centre - halfExtent), 0.0);
    const double last = std::min(std::trunc(centre + halfExtent), static_cast<double>(n) - 1.0);
    if (!(first <= last)) {
        return AxisRange{};
    }
    return AxisRange{static_cast<int>(first), static_cast<int>(last)};
}

// Target index of kernel index k: itself when centred, or moved by
// trunc(n/2 + 1/2) so that offset 0 lands on index 0 when origin-shifted.
struct AxisPlacement {
    AxisPlacement(int n, bool shift)
        : length(n), offset(shift ? static_cast<int>(0.5 * n + 0.5) : 0) {}
    int operator()(int k) const {
        const int moved = k + offset;
        return moved > length - 1 ? moved - length : moved;
    }
    int length;
    int offset;
};

// Half-open range of the indices i in [0, length) for which i + offset lies
// in [0, limit): the kernel taps, or the outputs, that stay inside the image.
std::pair<int, int> indicesInside(int length, int limit, int offset) {
    return {std::max(0, -offset), std::min(length, limit - offset)};
}

// All bits set when the weight is not exactly zero (either sign), else none.
// Integer tests and masks instead of floating-point compares and selects let
// the compiler vectorise the loop below.
inline std::uint32_t usedMask(float weight) {
    const std::uint32_t bits = __builtin_bit_cast(std::uint32_t, weight);
    return 0u - static_cast<std::uint32_t>((bits << 1) != 0u);
}

inline float masked(float value, std::uint32_t mask) {
    return __builtin_bit_cast(float, __builtin_bit_cast(std::uint32_t, value) & mask);
}

// One kernel tap applied to a run of outputs along the fastest axis: output p
// reads image and weight element p + shift. A voxel of zero weight adds
// nothing: its value and its weighted tap are masked to zero, so an image
// value of NaN or infinity there never enters the arithmetic. Blocks of a
// fixed lane count let the compiler vectorise without a tail of its own.
template <bool normalise>
void accumulateTap(float* __restrict out, float* __restrict norm, const float* __restrict image,
                   const float* __restrict weights, int shift, float tap, int begin, int end) {
    constexpr int kLanes = 8;
    int p = begin;
    for (; p + kLanes <= end; p += kLanes) {
        for (int lane = 0; lane < kLanes; ++lane) {
            const float w = weights[p + lane + shift];
            const std::uint32_t mask = usedMask(w);
            const float t = masked(w * tap, mask);
            out[p + lane] += masked(image[p + lane + shift], mask) * t;
            if (normalise) {
                norm[p + lane] += t;
            }
        }
    }
    for (; p < end; ++p) {
        const float w = weights[p + shift];
        const std::uint32_t mask = usedMask(w);
        const float t = masked(w * tap, mask);
        out[p] += masked(image[p + shift], mask) * t;
        if (normalise) {
            norm[p] += t;
        }
    }
}

template <bool normalise>
void convolveVolume(Volume<float>& output, const Volume<float>& image, const Volume<float>& kernel,
                    const Volume<float>& weights) {
    const glm::ivec3 n = image.dimensions();
    const glm::ivec3 k = kernel.dimensions();
    const glm::ivec3 h = k / 2;
    // Output rows depend on the unchanged image only, so they are computed in
    // parallel, each task with a normalisation row of its own.
    constexpr int kRowsPerTask = 16;
    parallel::forRange(n.z * n.y, kRowsPerTask, [&](int firstRow, int endRow) {
        std::vector<float> norm(static_cast<std::size_t>(n.x));
        for (int r = firstRow; r < endRow; ++r) {
            const int z = r / n.y;
            const int y = r - z * n.y;
            const auto [cBegin, cEnd] = indicesInside(k.z, n.z, z - h.z);
            const auto [bBegin, bEnd] = indicesInside(k.y, n.y, y - h.y);
            float* out = &output.at(0, y, z);
            std::fill(norm.begin(), norm.end(), 0.0f);
            // Taps in the order c, b, a for every output voxel: the whole row
            // of outputs advances through the kernel together.
            for (int c = cBegin; c < cEnd; ++c) {
                const int qz = z + c - h.z;
                for (int b = bBegin; b < bEnd; ++b) {
                    const int qy = y + b - h.y;
                    const float* imageRow = &image.at(0, qy, qz);
                    const float* weightRow = &weights.at(0, qy, qz);
                    const float* kernelRow = &kernel.at(0, b, c);
                    for (int a = 0; a < k.x; ++a) {
                        const int shift = a - h.x;
                        const auto [begin, end] = indicesInside(n.x, n.x, shift);
                        accumulateTap<normalise>(out, norm.data(), imageRow, weightRow, shift,
                                                 kernelRow[a], begin, end);
                    }
                }
            }
            if (normalise) {
                for (int x = 0; x < n.x; ++x) {
                    if (norm[x] > 0.0f) {
                        out[x] = out[x] / norm[x];
                    }
                }
            }
        }
    });
}

template <bool normalise>
void convolveSlice(Matrix<float>& output, const Matrix<float>& image, const Matrix<float>& kernel,
                   const Matrix<float>& weights) {
    const int rows = image.rows();
    const int columns = image.columns();
    const int kernelRows = kernel.rows();
    const int kernelColumns = kernel.columns();
    const int hr = kernelRows / 2;
    const int hc = kernelColumns / 2;
    std::vector<float> norm(static_cast<std::size_t>(rows));
    std::vector<int> inRange(norm.size());
    std::vector<int> zeroWeight(norm.size());
    for (int j = 0; j < columns; ++j) {
        const auto [bBegin, bEnd] = indicesInside(kernelColumns, columns, j - hc);
        float* out = &output.at(0, j);
        std::fill(norm.begin(), norm.end(), 0.0f);
        std::fill(inRange.begin(), inRange.end(), 0);
        std::fill(zeroWeight.begin(), zeroWeight.end(), 0);
        for (int b = bBegin; b < bEnd; ++b) {
            const int qj = j + b - hc;
            const float* imageColumn = &image.at(0, qj);
            const float* weightColumn = &weights.at(0, qj);
            const float* kernelColumn = &kernel.at(0, b);
            for (int a = 0; a < kernelRows; ++a) {
                const int shift = a - hr;
                const auto [begin, end] = indicesInside(rows, rows, shift);
                accumulateTap<normalise>(out, norm.data(), imageColumn, weightColumn, shift,
                                         kernelColumn[a], begin, end);
                for (int i = begin; i < end; ++i) {
                    ++inRange[i];
                    zeroWeight[i] += weightColumn[i + shift] == 0.0f ? 1 : 0;
                }
            }
        }
        const float* original = &image.at(0, j);
        for (int i = 0; i < rows; ++i) {
            if (zeroWeight[i] == inRange[i]) {
                out[i] = original[i];
            } else if (normalise && norm[i] > 0.0f) {
                out[i] = out[i] / norm[i];
            }
        }
    }
}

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
    Spectrum(const Spectrum&) = delete;
    Spectrum& operator=(const Spectrum&) = delete;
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

// Runs a freshly created plan once and destroys it, also when running throws.
void runPlan(ktapi::FftPlan plan, const char* name) {
    if (plan == nullptr) {
        throw std::runtime_error("FFT service could not create the " + std::string(name));
    }
    struct Destroyer {
        ktapi::FftPlan plan;
        ~Destroyer() { ktapi::kt_fftwf_destroy_plan(plan); }
    } destroyer{plan};
    ktapi::kt_fftwf_execute(plan);
}

bool fftServiceBound() {
    using namespace ktapi;
    return kt_fftwf_malloc != nullptr && kt_fftwf_free != nullptr &&
           kt_fftwf_plan_dft_r2c_3d != nullptr && kt_fftwf_plan_dft_c2r_3d != nullptr &&
           kt_fftwf_execute != nullptr && kt_fftwf_destroy_plan != nullptr;
}

}  // namespace

std::vector<double> createGauss1D(int n, double sigma, int order) {
    if (n < 0) {
        throw std::bad_alloc();
    }
    std::vector<double> samples(static_cast<std::size_t>(n));
    const int half = n / 2;
    const double twoVariance = sigma * sigma + sigma * sigma;
    for (int i = 0; i < n; ++i) {
        const int offset = i - half;
        // offset * (half - i) is -offset^2, formed in integers.
        const double base =
            std::exp(static_cast<double>(offset * (half - i)) / twoVariance) / (kSqrtTwoPi * sigma);
        double factor = 1.0;
        if (order == 2) {
            factor = (static_cast<double>(offset * offset) - sigma * sigma) / std::pow(sigma, 4.0);
        } else if (order == 1) {
            factor = static_cast<double>(-offset) / (sigma * sigma);
        }
        samples[i] = base * factor;
    }
    return samples;
}

template <typename T>
Volume<T> createGaussianKernel3D(glm::ivec3 dims, glm::dvec3 sigma, glm::ivec3 order, bool shift) {
    const std::vector<double> gx = createGauss1D(dims.x, sigma.x, order.x);
    const std::vector<double> gy = createGauss1D(dims.y, sigma.y, order.y);
    const std::vector<double> gz = createGauss1D(dims.z, sigma.z, order.z);
    Volume<T> kernel(dims, T(0));
    const AxisRange rx = kernelRange(dims.x, sigma.x);
    const AxisRange ry = kernelRange(dims.y, sigma.y);
    const AxisRange rz = kernelRange(dims.z, sigma.z);
    const AxisPlacement px(dims.x, shift);
    const AxisPlacement py(dims.y, shift);
    const AxisPlacement pz(dims.z, shift);
    for (int z = rz.first; z <= rz.last; ++z) {
        for (int y = ry.first; y <= ry.last; ++y) {
            T* row = &kernel.at(0, py(y), pz(z));
            for (int x = rx.first; x <= rx.last; ++x) {
                row[px(x)] = static_cast<T>((gx[x] * gy[y]) * gz[z]);
            }
        }
    }
    return kernel;
}

template <typename T>
Matrix<T> createGaussianKernel2D(glm::ivec2 dims, glm::dvec2 sigma, glm::ivec2 order, bool shift) {
    const std::vector<double> gi = createGauss1D(dims.x, sigma.x, order.x);
    const std::vector<double> gj = createGauss1D(dims.y, sigma.y, order.y);
    Matrix<T> kernel(dims, T(0));
    const AxisRange ri = kernelRange(dims.x, sigma.x);
    const AxisRange rj = kernelRange(dims.y, sigma.y);
    const AxisPlacement pi(dims.x, shift);
    const AxisPlacement pj(dims.y, shift);
    for (int j = rj.first; j <= rj.last; ++j) {
        for (int i = ri.first; i <= ri.last; ++i) {
            kernel.at(pi(i), pj(j)) = static_cast<T>(gi[i] * gj[j]);
        }
    }
    return kernel;
}

void convolve3D(Volume<float>& image, const Volume<float>& kernel, const Volume<float>& weights,
                bool normalise) {
    PENDRA_ASSERT(weights.dimensions() == image.dimensions());
    Volume<float> output(image.dimensions(), 0.0f);
    if (image.size() > 0) {
        if (normalise) {
            convolveVolume<true>(output, image, kernel, weights);
        } else {
            convolveVolume<false>(output, image, kernel, weights);
        }
    }
    image = std::move(output);
}

void convolve2D(Matrix<float>& image, const Matrix<float>& kernel, const Matrix<float>& weights,
                bool normalise) {
    PENDRA_ASSERT(weights.dimensions() == image.dimensions());
    Matrix<float> output(image.dimensions(), 0.0f);
    if (image.size() > 0) {
        if (normalise) {
            convolveSlice<true>(output, image, kernel, weights);
        } else {
            convolveSlice<false>(output, image, kernel, weights);
        }
    }
    image = std::move(output);
}

void fftwConvolve3D(Volume<float>& input, const Volume<float>& kernel) {
    PENDRA_ASSERT(input.dimensions() == kernel.dimensions());
    if (input.size() == 0) {
        return;
    }
    if (!fftServiceBound()) {
        throw std::runtime_error("FFT service is not available");
    }
    const glm::ivec3 n = input.dimensions();
    const std::size_t complexCount = static_cast<std::size_t>(n.z) * static_cast<std::size_t>(n.y) *
                                     static_cast<std::size_t>(n.x / 2 + 1);
    const std::size_t bytes = complexCount * 2 * sizeof(float);

    Spectrum inputSpectrum(bytes, "input spectrum");
    Spectrum kernelSpectrum(bytes, "kernel spectrum");
    Spectrum product(bytes, "product spectrum");

    // An out-of-place real-to-complex transform planned without measuring
    // runs leaves its input untouched, so the kernel stays as it is.
    runPlan(ktapi::kt_fftwf_plan_dft_r2c_3d(n.z, n.y, n.x, const_cast<float*>(kernel.data()),
                                            kernelSpectrum.data(), kFftEstimate),
            "forward plan for the kernel");
    runPlan(ktapi::kt_fftwf_plan_dft_r2c_3d(n.z, n.y, n.x, input.data(), inputSpectrum.data(),
                                            kFftEstimate),
            "forward plan for the input");

    // The forward and inverse transforms are unnormalised; 1/N undoes both.
    const float scale = static_cast<float>(
        1.0 / (static_cast<double>(n.x) * static_cast<double>(n.y) * static_cast<double>(n.z)));
    const float* si = inputSpectrum.data();
    const float* sk = kernelSpectrum.data();
    float* sp = product.data();
    for (std::size_t m = 0; m < 2 * complexCount; m += 2) {
        sp[m] = (si[m] * sk[m] - si[m + 1] * sk[m + 1]) * scale;
        sp[m + 1] = (si[m + 1] * sk[m] + si[m] * sk[m + 1]) * scale;
    }
    inputSpectrum.release();
    kernelSpectrum.release();

    runPlan(
        ktapi::kt_fftwf_plan_dft_c2r_3d(n.z, n.y, n.x, product.data(), input.data(), kFftEstimate),
        "inverse plan");
}

template <typename T>
void applyGauss(Volume<T>& volume, glm::dvec3 sigma, glm::ivec3 order, bool /*flag*/) {
    const glm::ivec3 dims = volume.dimensions();
    growVolumeReplicateBoundary(volume, glm::ivec3(kSmoothingBorder));
    const Volume<T> kernel =
        createGaussianKernel3D<T>(dims + 2 * kSmoothingBorder, sigma, order, true);
    fftwConvolve3D(volume, kernel);
    // The centred crop removes exactly the border added above.
    volume.resize(dims);
}

template <typename T>
Volume<T> getAppliedGauss(const Volume<T>& volume, glm::dvec3 sigma, glm::ivec3 order) {
    Volume<T> smoothed(volume);
    applyGauss(smoothed, sigma, order, true);
    return smoothed;
}

template <typename T>
Volume<T> getSimpleYDerivative(const Volume<T>& volume) {
    const glm::ivec3 d = volume.dimensions();
    Volume<T> derivative(d, T(0));
    if (d.y < 3 || derivative.size() == 0) {
        return derivative;
    }
    for (int z = 0; z < d.z; ++z) {
        for (int y = 1; y <= d.y - 2; ++y) {
            const T* next = &volume.at(0, y + 1, z);
            const T* previous = &volume.at(0, y - 1, z);
            T* out = &derivative.at(0, y, z);
            for (int x = 0; x < d.x; ++x) {
                out[x] = (next[x] - previous[x]) * T(0.5);
            }
        }
    }
    return derivative;
}

template Volume<float> createGaussianKernel3D<float>(glm::ivec3, glm::dvec3, glm::ivec3, bool);
template Matrix<float> createGaussianKernel2D<float>(glm::ivec2, glm::dvec2, glm::ivec2, bool);
template void applyGauss<float>(Volume<float>&, glm::dvec3, glm::ivec3, bool);
template Volume<float> getAppliedGauss<float>(const Volume<float>&, glm::dvec3, glm::ivec3);
template Volume<float> getSimpleYDerivative<float>(const Volume<float>&);
