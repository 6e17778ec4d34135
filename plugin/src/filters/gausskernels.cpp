// The kernels' samples: the one-dimensional Gaussian and its derivatives,
// their products over the range that receives samples, placed centred or
// origin-shifted.
#include "gausskernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

#include <glm/gtc/constants.hpp>

#include "parallel.h"

namespace {

const double kSqrtTwoPi = std::sqrt(2.0 * glm::pi<double>());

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

template Volume<float> createGaussianKernel3D<float>(glm::ivec3, glm::dvec3, glm::ivec3, bool);
template Matrix<float> createGaussianKernel2D<float>(glm::ivec2, glm::dvec2, glm::ivec2, bool);
