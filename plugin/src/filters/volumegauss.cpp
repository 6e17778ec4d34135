#include "volumegauss.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <immintrin.h>

#include <glm/gtc/constants.hpp>

#include "MKLBridge.h"
#include "assertion.h"
#include "parallel.h"
#include "processor.h"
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

// The volume convolution works on copies of the image and the weights whose
// rows are padded along x with voxels of zero weight: kernel taps that fall
// outside the image then add a zero product to a sum that never is -0 (it
// starts at +0), which leaves it as it is, so every output takes the same
// taps in the same order as it would by skipping them, without a test per
// tap. The image copy already holds the masked values.
constexpr int kBlockLanes = 32;

struct PaddedRows {
    int length = 0;  // elements per padded row
    std::unique_ptr<float[]> image;
    std::unique_ptr<float[]> weights;
    const float* imageRow(int y, int z, int ny) const {
        return image.get() + (static_cast<std::size_t>(z) * ny + y) * length;
    }
    const float* weightRow(int y, int z, int ny) const {
        return weights.get() + (static_cast<std::size_t>(z) * ny + y) * length;
    }
};

// Every element, padding included, is written once by the rows in parallel,
// so the first touch of the fresh buffers is spread over the threads too.
PaddedRows padRows(const Volume<float>& image, const Volume<float>& weights, int left, int right) {
    const glm::ivec3 n = image.dimensions();
    PaddedRows rows;
    rows.length = left + n.x + right;
    const std::size_t total = static_cast<std::size_t>(rows.length) * n.y * n.z;
    rows.image.reset(new float[total]);
    rows.weights.reset(new float[total]);
    constexpr int kRowsPerTask = 64;
    parallel::forRange(n.z * n.y, kRowsPerTask, [&](int firstRow, int endRow) {
        for (int r = firstRow; r < endRow; ++r) {
            const float* imageRow = image.data() + static_cast<std::size_t>(r) * n.x;
            const float* weightRow = weights.data() + static_cast<std::size_t>(r) * n.x;
            float* paddedImage = rows.image.get() + static_cast<std::size_t>(r) * rows.length;
            float* paddedWeights = rows.weights.get() + static_cast<std::size_t>(r) * rows.length;
            std::fill_n(paddedImage, left, 0.0f);
            std::fill_n(paddedWeights, left, 0.0f);
            for (int x = 0; x < n.x; ++x) {
                paddedImage[left + x] = masked(imageRow[x], usedMask(weightRow[x]));
                paddedWeights[left + x] = weightRow[x];
            }
            std::fill_n(paddedImage + left + n.x, right, 0.0f);
            std::fill_n(paddedWeights + left + n.x, right, 0.0f);
        }
    });
    return rows;
}

// The window of one output row: the kernel planes and rows that stay inside
// the image, and where the row's outputs go.
struct RowWindow {
    int y, z;
    int cBegin, cEnd, bBegin, bEnd;
};

// kBlockLanes outputs from x0 on, each summing its taps in the order c, b, a.
template <bool normalise>
void convolveBlockPortable(float* out, float* norm, const PaddedRows& rows,
                           const Volume<float>& kernel, const RowWindow& w, int ny, int x0) {
    const glm::ivec3 k = kernel.dimensions();
    const glm::ivec3 h = k / 2;
    float sums[kBlockLanes] = {};
    float norms[kBlockLanes] = {};
    for (int c = w.cBegin; c < w.cEnd; ++c) {
        const int qz = w.z + c - h.z;
        for (int b = w.bBegin; b < w.bEnd; ++b) {
            const int qy = w.y + b - h.y;
            const float* imageRow = rows.imageRow(qy, qz, ny) + x0;
            const float* weightRow = rows.weightRow(qy, qz, ny) + x0;
            const float* kernelRow = &kernel.at(0, b, c);
            for (int a = 0; a < k.x; ++a) {
                const float tap = kernelRow[a];
                for (int lane = 0; lane < kBlockLanes; ++lane) {
                    const float weight = weightRow[lane + a];
                    const float t = masked(weight * tap, usedMask(weight));
                    sums[lane] += imageRow[lane + a] * t;
                    if (normalise) {
                        norms[lane] += t;
                    }
                }
            }
        }
    }
    for (int lane = 0; lane < kBlockLanes; ++lane) {
        out[lane] = sums[lane];
        norm[lane] = norms[lane];
    }
}

// One tap for eight outputs: weight and image values from the padded rows.
template <bool normalise>
inline __attribute__((target("avx2"), always_inline)) void addTapAVX2(__m256& sum, __m256& norm,
                                                                      const float* weights,
                                                                      const float* image,
                                                                      __m256 tap) {
    const __m256 weight = _mm256_loadu_ps(weights);
    // Not equal, or unordered: every weight but +-0 counts.
    const __m256 used = _mm256_cmp_ps(weight, _mm256_setzero_ps(), _CMP_NEQ_UQ);
    const __m256 t = _mm256_and_ps(_mm256_mul_ps(weight, tap), used);
    sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(image), t));
    if (normalise) {
        norm = _mm256_add_ps(norm, t);
    }
}

// The block in four registers of eight outputs, whose sums are independent
// chains of additions.
template <bool normalise>
__attribute__((target("avx2"))) void convolveBlockAVX2(float* out, float* norm,
                                                       const PaddedRows& rows,
                                                       const Volume<float>& kernel,
                                                       const RowWindow& w, int ny, int x0) {
    static_assert(kBlockLanes == 32, "four registers of eight lanes");
    const glm::ivec3 k = kernel.dimensions();
    const glm::ivec3 h = k / 2;
    __m256 s0 = _mm256_setzero_ps();
    __m256 s1 = s0;
    __m256 s2 = s0;
    __m256 s3 = s0;
    __m256 n0 = s0;
    __m256 n1 = s0;
    __m256 n2 = s0;
    __m256 n3 = s0;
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
    _mm256_storeu_ps(norm, n0);
    _mm256_storeu_ps(norm + 8, n1);
    _mm256_storeu_ps(norm + 16, n2);
    _mm256_storeu_ps(norm + 24, n3);
}

template <bool normalise>
void convolveVolume(Volume<float>& output, const Volume<float>& image, const Volume<float>& kernel,
                    const Volume<float>& weights, FilterInstructions instructions) {
    const glm::ivec3 n = image.dimensions();
    const glm::ivec3 k = kernel.dimensions();
    const glm::ivec3 h = k / 2;
    if (k.x == 0 || k.y == 0 || k.z == 0) {
        return;
    }
    // Output p reads padded index p + a for tap a; the last block may reach
    // kBlockLanes - 1 beyond the row.
    const PaddedRows rows = padRows(image, weights, h.x, k.x - 1 - h.x + kBlockLanes);
    const bool useAVX2 = instructions == FilterInstructions::Fastest && processor::hasAVX2();
    // Output rows depend on the unchanged image only, so they are computed in
    // parallel.
    constexpr int kRowsPerTask = 4;
    parallel::forRange(n.z * n.y, kRowsPerTask, [&](int firstRow, int endRow) {
        float sums[kBlockLanes];
        float norms[kBlockLanes];
        for (int r = firstRow; r < endRow; ++r) {
            RowWindow window{};
            window.z = r / n.y;
            window.y = r - window.z * n.y;
            std::tie(window.cBegin, window.cEnd) = indicesInside(k.z, n.z, window.z - h.z);
            std::tie(window.bBegin, window.bEnd) = indicesInside(k.y, n.y, window.y - h.y);
            float* out = &output.at(0, window.y, window.z);
            for (int x0 = 0; x0 < n.x; x0 += kBlockLanes) {
                if (useAVX2) {
                    convolveBlockAVX2<normalise>(sums, norms, rows, kernel, window, n.y, x0);
                } else {
                    convolveBlockPortable<normalise>(sums, norms, rows, kernel, window, n.y, x0);
                }
                const int lanes = std::min(kBlockLanes, n.x - x0);
                for (int lane = 0; lane < lanes; ++lane) {
                    out[x0 + lane] =
                        normalise && norms[lane] > 0.0f ? sums[lane] / norms[lane] : sums[lane];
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
    // Output columns depend on the unchanged image only; each task has
    // scratch columns of its own.
    constexpr int kColumnsPerTask = 8;
    parallel::forRange(columns, kColumnsPerTask, [&](int firstColumn, int endColumn) {
        std::vector<float> norm(static_cast<std::size_t>(rows));
        std::vector<int> inRange(norm.size());
        std::vector<int> zeroWeight(norm.size());
        for (int j = firstColumn; j < endColumn; ++j) {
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
    });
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
    // Mostly zeros: the slices are cleared side by side, which also spreads
    // the first touch of a large kernel's fresh buffer over the threads.
    Volume<T> kernel(dims);
    if (kernel.size() > 0) {
        const int slicesPerTask = std::max(1, (1 << 15) / std::max(1, dims.x * dims.y));
        parallel::forRange(dims.z, slicesPerTask, [&](int firstSlice, int endSlice) {
            const std::size_t slice = static_cast<std::size_t>(dims.x) * dims.y;
            std::fill(kernel.data() + firstSlice * slice, kernel.data() + endSlice * slice, T(0));
        });
    }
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
                bool normalise, FilterInstructions instructions) {
    PENDRA_ASSERT(weights.dimensions() == image.dimensions());
    // The convolution writes every output, in parallel; only an empty kernel
    // leaves them, as zeros.
    const glm::ivec3 k = kernel.dimensions();
    Volume<float> output(image.dimensions());
    if (k.x == 0 || k.y == 0 || k.z == 0) {
        output.setAll(0.0f);
    }
    if (image.size() > 0) {
        if (normalise) {
            convolveVolume<true>(output, image, kernel, weights, instructions);
        } else {
            convolveVolume<false>(output, image, kernel, weights, instructions);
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

namespace {

// Complex values per parallel task of the spectrum products, and per block
// within a task.
constexpr std::size_t kProductsPerTask = std::size_t{1} << 15;
constexpr std::size_t kProductsPerBlock = 256;

// The products of one task's range of frequencies, written over the spectra
// they are formed from (and into further ones when there are more products
// than spectra): every spectrum's values of a block are copied aside first,
// so each product reads the transforms' own values.
struct SpectrumProducts {
    std::vector<float*> spectra;   // the inputs' spectra, then the kernels'
    std::vector<float*> products;  // where product k * inputCount + i goes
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
// when they are more.
void convolveThroughFft(const std::vector<Volume<float>*>& inputs,
                        const std::vector<const Volume<float>*>& kernels,
                        const std::vector<Volume<float>*>& outputs,
                        const std::function<void()>& releaseKernels = nullptr) {
    PENDRA_ASSERT(outputs.size() == inputs.size() * kernels.size());
    if (inputs.empty() || kernels.empty()) {
        return;
    }
    const glm::ivec3 n = inputs.front()->dimensions();
    for (const Volume<float>* input : inputs) {
        PENDRA_ASSERT(input->dimensions() == n);
    }
    for (const Volume<float>* kernel : kernels) {
        PENDRA_ASSERT(kernel->dimensions() == n);
    }
    for (const Volume<float>* output : outputs) {
        PENDRA_ASSERT(output->dimensions() == n);
    }
    if (inputs.front()->size() == 0) {
        return;
    }
    if (!fftServiceBound()) {
        throw std::runtime_error("FFT service is not available");
    }
    const std::size_t complexCount = static_cast<std::size_t>(n.z) * static_cast<std::size_t>(n.y) *
                                     static_cast<std::size_t>(n.x / 2 + 1);
    const std::size_t bytes = complexCount * 2 * sizeof(float);

    std::vector<Spectrum> spectra;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        spectra.emplace_back(bytes, "input spectrum");
    }
    for (std::size_t k = 0; k < kernels.size(); ++k) {
        spectra.emplace_back(bytes, "kernel spectrum");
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
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            forwards.emplace_back(ktapi::kt_fftwf_plan_dft_r2c_3d(n.z, n.y, n.x, inputs[i]->data(),
                                                                  spectra[i].data(), kFftEstimate),
                                  "forward plan for the input");
        }
        runTransforms(forwards);
    }
    if (releaseKernels) {
        releaseKernels();
    }

    // The forward and inverse transforms are unnormalised; 1/N undoes both.
    SpectrumProducts products;
    products.inputCount = inputs.size();
    products.complexCount = complexCount;
    products.scale = static_cast<float>(
        1.0 / (static_cast<double>(n.x) * static_cast<double>(n.y) * static_cast<double>(n.z)));
    for (Spectrum& spectrum : spectra) {
        products.spectra.push_back(spectrum.data());
    }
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

void fftwConvolve3D(Volume<float>& input, const Volume<float>& kernel) {
    PENDRA_ASSERT(input.dimensions() == kernel.dimensions());
    convolveThroughFft({&input}, {&kernel}, {&input});
}

namespace {

// The centred crop of a volume grown by margin on every side.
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
template <typename T>
std::vector<Volume<T>> smoothGrownVolumes(std::vector<Volume<T>> grown, glm::dvec3 sigma,
                                          const std::vector<glm::ivec3>& orders) {
    const glm::ivec3 grownDims = grown.front().dimensions();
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
    // The centred crop removes exactly the border added before.
    std::vector<Volume<T>> smoothed;
    for (Volume<float>* output : outputs) {
        smoothed.push_back(croppedBy(*output, glm::ivec3(kSmoothingBorder)));
        *output = Volume<T>();
    }
    return smoothed;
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

template Volume<float> createGaussianKernel3D<float>(glm::ivec3, glm::dvec3, glm::ivec3, bool);
template Matrix<float> createGaussianKernel2D<float>(glm::ivec2, glm::dvec2, glm::ivec2, bool);
template void applyGauss<float>(Volume<float>&, glm::dvec3, glm::ivec3, bool);
template Volume<float> getAppliedGauss<float>(const Volume<float>&, glm::dvec3, glm::ivec3);
template std::vector<Volume<float>> getAppliedGauss<float>(const std::vector<const Volume<float>*>&,
                                                           glm::dvec3, glm::ivec3);
template std::vector<Volume<float>> getAppliedGaussPerOrder<float>(
    const std::vector<const Volume<float>*>&, glm::dvec3, const std::vector<glm::ivec3>&);
template Volume<float> getSimpleYDerivative<float>(const Volume<float>&);
