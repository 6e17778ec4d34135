// Gauss-Newton rigid alignment with an intensity gain, coarse to fine.
#include "rigidalignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "assertion.h"
#include "bspline.h"
#include "parallel.h"
#include "volumegauss.h"

namespace {

constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
constexpr int kParameters = 7;  // three translations, three angles, the gain

// The compared voxels are those where the smoothed fixed image exceeds this
// fraction of its largest value: the head, without the background's noise.
constexpr double kBrightFraction = 0.1;

// A step below these sizes ends a stage.
constexpr double kSmallestTranslation = 1e-3;  // mm
constexpr double kSmallestAngle = 1e-3;        // degrees

// Sums of one slice: the normal equations, the squared residual, and the
// sums of the correlation of the two sides.
struct SliceSums {
    std::array<double, kParameters * kParameters> normal{};
    std::array<double, kParameters> gradient{};
    double count = 0.0, fixed = 0.0, moving = 0.0, fixedSquares = 0.0, movingSquares = 0.0,
           products = 0.0;
};

Volume<float> smoothed(const Volume<float>& volume, double sigma) {
    Volume<float> result = volume;
    if (sigma > 0.0) {
        applyGauss(result, glm::dvec3(sigma), glm::ivec3(0), true);
    }
    return result;
}

// dR/da for R = Rz Ry Rx, per angle (radians).
std::array<glm::dmat3, 3> rotationDerivatives(const glm::dvec3& radians) {
    const double cx = std::cos(radians.x), sx = std::sin(radians.x);
    const double cy = std::cos(radians.y), sy = std::sin(radians.y);
    const double cz = std::cos(radians.z), sz = std::sin(radians.z);
    // Column-major: m[column][row].
    glm::dmat3 rx(1.0), ry(1.0), rz(1.0), drx(0.0), dry(0.0), drz(0.0);
    rx[1][1] = cx, rx[2][1] = -sx, rx[1][2] = sx, rx[2][2] = cx;
    ry[0][0] = cy, ry[2][0] = sy, ry[0][2] = -sy, ry[2][2] = cy;
    rz[0][0] = cz, rz[1][0] = -sz, rz[0][1] = sz, rz[1][1] = cz;
    drx[1][1] = -sx, drx[2][1] = -cx, drx[1][2] = cx, drx[2][2] = -sx;
    dry[0][0] = -sy, dry[2][0] = cy, dry[0][2] = -cy, dry[2][2] = -sy;
    drz[0][0] = -sz, drz[1][0] = -cz, drz[0][1] = cz, drz[1][1] = -sz;
    return {rz * ry * drx, rz * dry * rx, drz * ry * rx};
}

// Solves the symmetric system by Gaussian elimination with partial
// pivoting; false when it is singular.
bool solve(std::array<double, kParameters * kParameters> a, std::array<double, kParameters> b,
           std::array<double, kParameters>& x) {
    constexpr int n = kParameters;
    for (int column = 0; column < n; ++column) {
        int pivot = column;
        for (int row = column + 1; row < n; ++row) {
            if (std::fabs(a[row * n + column]) > std::fabs(a[pivot * n + column])) {
                pivot = row;
            }
        }
        if (!(std::fabs(a[pivot * n + column]) > 0.0)) {
            return false;
        }
        for (int k = 0; k < n; ++k) {
            std::swap(a[column * n + k], a[pivot * n + k]);
        }
        std::swap(b[column], b[pivot]);
        for (int row = column + 1; row < n; ++row) {
            const double factor = a[row * n + column] / a[column * n + column];
            for (int k = column; k < n; ++k) {
                a[row * n + k] -= factor * a[column * n + k];
            }
            b[row] -= factor * b[column];
        }
    }
    for (int row = n - 1; row >= 0; --row) {
        double sum = b[row];
        for (int k = row + 1; k < n; ++k) {
            sum -= a[row * n + k] * x[k];
        }
        x[row] = sum / a[row * n + row];
    }
    for (double value : x) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

class Stage {
  public:
    Stage(const AlignmentInputs& inputs, const glm::dvec3& voxelSize, double sigma, int stride)
        : inputs_(inputs),
          voxel_(voxelSize),
          dims_(inputs.fixed->dimensions()),
          fixed_(smoothed(*inputs.fixed, sigma)),
          stride_(stride) {
        const Volume<float> moving = smoothed(*inputs.moving, sigma);
        coefficients_.assign(moving.data(), moving.data() + moving.size());
        computeBSplineCoeff3D(coefficients_.data(), dims_.x, dims_.y, dims_.z,
                              coefficients_.data());
        float largest = 0.0f;
        for (int i = 0; i < fixed_.size(); ++i) {
            if (std::isfinite(fixed_.data()[i])) {
                largest = std::max(largest, fixed_.data()[i]);
            }
        }
        threshold_ = static_cast<float>(kBrightFraction * largest);
        centre_ = 0.5 * (glm::dvec3(dims_) - 1.0) * voxel_;
    }

    // The sums over the compared voxels for the motion and gain given.
    SliceSums sums(const RigidMotion& motion, double gain) const {
        const VoxelTransform transform = voxelTransform(motion, voxel_, dims_);
        const std::array<glm::dmat3, 3> rotationSlopes =
            rotationDerivatives(motion.rotation * kRadiansPerDegree);
        std::vector<SliceSums> slices(static_cast<std::size_t>(dims_.z));
        parallel::forRange(dims_.z, 1, [&](int first, int end) {
            std::vector<double> xs(dims_.x), ys(dims_.x), zs(dims_.x), values(dims_.x), gx(dims_.x),
                gy(dims_.x), gz(dims_.x), fixedValues(dims_.x), factors(dims_.x);
            std::vector<glm::ivec3> points(dims_.x);
            for (int z = first; z < end; ++z) {
                if (z % stride_ != 0) {
                    continue;
                }
                SliceSums& s = slices[static_cast<std::size_t>(z)];
                for (int y = 0; y < dims_.y; y += stride_) {
                    int count = 0;
                    for (int x = 0; x < dims_.x; x += stride_) {
                        const float value = fixed_.at(x, y, z);
                        if (!(value > threshold_)) {
                            continue;
                        }
                        glm::dvec3 at = transform(glm::dvec3(x, y, z));
                        if (inputs_.shift != nullptr) {
                            at.y -= static_cast<double>(inputs_.shift->at(x, y, z));
                        }
                        xs[count] = at.x;
                        ys[count] = at.y;
                        zs[count] = at.z;
                        fixedValues[count] = value;
                        factors[count] = inputs_.factor != nullptr
                                             ? static_cast<double>(inputs_.factor->at(x, y, z))
                                             : 1.0;
                        points[count] = glm::ivec3(x, y, z);
                        ++count;
                    }
                    evalBSplineAndGrad3D(coefficients_.data(), dims_.x, dims_.y, dims_.z, xs.data(),
                                         ys.data(), zs.data(), count, values.data(), gx.data(),
                                         gy.data(), gz.data());
                    for (int i = 0; i < count; ++i) {
                        accumulate(s, points[i], fixedValues[i], factors[i], values[i],
                                   glm::dvec3(gx[i], gy[i], gz[i]), gain, rotationSlopes);
                    }
                }
            }
        });
        SliceSums total;
        for (const SliceSums& s : slices) {
            for (int k = 0; k < kParameters * kParameters; ++k) {
                total.normal[k] += s.normal[k];
            }
            for (int k = 0; k < kParameters; ++k) {
                total.gradient[k] += s.gradient[k];
            }
            total.count += s.count;
            total.fixed += s.fixed;
            total.moving += s.moving;
            total.fixedSquares += s.fixedSquares;
            total.movingSquares += s.movingSquares;
            total.products += s.products;
        }
        return total;
    }

  private:
    void accumulate(SliceSums& s, glm::ivec3 point, double fixed, double factor, double value,
                    const glm::dvec3& gradientPerVoxel, double gain,
                    const std::array<glm::dmat3, 3>& rotationSlopes) const {
        if (!std::isfinite(value) || !std::isfinite(factor)) {
            return;
        }
        const double moving = factor * value;
        const double residual = gain * moving - fixed;
        // The moving image's slope per millimetre of the sample position.
        const glm::dvec3 slope = gain * factor * gradientPerVoxel / voxel_;
        const glm::dvec3 offset = glm::dvec3(point) * voxel_ - centre_;
        double derivatives[kParameters];
        derivatives[0] = slope.x;
        derivatives[1] = slope.y;
        derivatives[2] = slope.z;
        for (int angle = 0; angle < 3; ++angle) {
            // Per degree, so that the step is in the motion's own units.
            derivatives[3 + angle] =
                glm::dot(slope, rotationSlopes[angle] * offset) * kRadiansPerDegree;
        }
        derivatives[6] = moving;
        for (int i = 0; i < kParameters; ++i) {
            s.gradient[i] += derivatives[i] * residual;
            for (int j = 0; j < kParameters; ++j) {
                s.normal[i * kParameters + j] += derivatives[i] * derivatives[j];
            }
        }
        s.count += 1.0;
        s.fixed += fixed;
        s.moving += moving;
        s.fixedSquares += fixed * fixed;
        s.movingSquares += moving * moving;
        s.products += fixed * moving;
    }

    const AlignmentInputs& inputs_;
    glm::dvec3 voxel_;
    glm::ivec3 dims_;
    Volume<float> fixed_;
    std::vector<double> coefficients_;
    float threshold_ = 0.0f;
    glm::dvec3 centre_{0.0};
    int stride_ = 1;
};

double correlationOf(const SliceSums& s) {
    if (!(s.count > 1.0)) {
        return 0.0;
    }
    const double n = s.count;
    const double covariance = s.products - s.fixed * s.moving / n;
    const double fixedVariance = s.fixedSquares - s.fixed * s.fixed / n;
    const double movingVariance = s.movingSquares - s.moving * s.moving / n;
    const double denominator = std::sqrt(fixedVariance * movingVariance);
    return denominator > 0.0 ? covariance / denominator : 0.0;
}

}  // namespace

AlignmentResult alignRigid(const AlignmentInputs& inputs, const glm::dvec3& voxelSize,
                           const RigidMotion& start, const AlignmentSchedule& schedule) {
    PENDRA_ASSERT(inputs.fixed != nullptr && inputs.moving != nullptr);
    const glm::ivec3 dims = inputs.fixed->dimensions();
    PENDRA_ASSERT(inputs.moving->dimensions() == dims);
    PENDRA_ASSERT(inputs.factor == nullptr || inputs.factor->dimensions() == dims);
    PENDRA_ASSERT(inputs.shift == nullptr || inputs.shift->dimensions() == dims);

    AlignmentResult result;
    result.motion = start;
    for (std::size_t index = 0; index < schedule.sigmas.size(); ++index) {
        const double sigma = schedule.sigmas[index];
        // Coarse stages compare every second voxel along each axis.
        const Stage stage(inputs, voxelSize, sigma, sigma >= 2.0 ? 2 : 1);
        for (int iteration = 0; iteration < schedule.iterations; ++iteration) {
            const SliceSums sums = stage.sums(result.motion, result.gain);
            result.correlation = correlationOf(sums);
            std::array<double, kParameters> step{};
            // A little damping keeps a flat direction (a featureless axis) still.
            std::array<double, kParameters* kParameters> normal = sums.normal;
            for (int k = 0; k < kParameters; ++k) {
                normal[k * kParameters + k] *= 1.0 + 1e-6;
            }
            if (sums.count < kParameters || !solve(normal, sums.gradient, step)) {
                break;
            }
            RigidMotion next = result.motion;
            next.translation -= glm::dvec3(step[0], step[1], step[2]);
            next.rotation -= glm::dvec3(step[3], step[4], step[5]);
            result.motion = next;
            result.gain -= step[6];
            const double moved =
                std::max({std::fabs(step[0]), std::fabs(step[1]), std::fabs(step[2])});
            const double turned =
                std::max({std::fabs(step[3]), std::fabs(step[4]), std::fabs(step[5])});
            if (moved < kSmallestTranslation && turned < kSmallestAngle) {
                break;
            }
        }
    }
    return result;
}
