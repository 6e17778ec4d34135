// Gauss-Newton rigid alignment with an intensity gain, coarse to fine.
#include "rigidalignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "assertion.h"
#include "bspline.h"
#include "jacobian.h"
#include "parallel.h"
#include "volumegauss.h"

namespace {

constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
// Three translations, three angles and the gain.
constexpr int kParameters = 7;
constexpr int kGain = 6;

// The compared voxels are those where the smoothed fixed image exceeds this
// fraction of its largest value: the head, without the background's noise.
constexpr double kBrightFraction = 0.1;

// A step below these sizes ends a stage.
constexpr double kSmallestTranslation = 1e-3;  // mm
constexpr double kSmallestAngle = 1e-3;        // degrees

// Sums of one slice: the normal equations, and the sums of the correlation of
// the two sides.
struct SliceSums {
    std::array<double, kParameters * kParameters> normal{};
    std::array<double, kParameters> gradient{};
    double count = 0.0, fixed = 0.0, moving = 0.0, fixedSquares = 0.0, movingSquares = 0.0,
           products = 0.0;
};

// What one compared voxel adds to the sums, or a column of them.
struct Terms {
    std::array<double, kParameters> derivatives{};
    double residual = 0.0, fixed = 0.0, moving = 0.0;
    int count = 0;

    Terms& operator+=(const Terms& other) {
        for (int k = 0; k < kParameters; ++k) {
            derivatives[k] += other.derivatives[k];
        }
        residual += other.residual;
        fixed += other.fixed;
        moving += other.moving;
        count += other.count;
        return *this;
    }
};

struct Parameters {
    RigidMotion motion;
    double gain = 1.0;
};

// Half the change of the motion's shift along y (in voxels) from start to
// now, at every voxel: what the map takes with shareShiftAlongY.
LinearMapChange sharedShift(const VoxelTransform& now, const VoxelTransform& start,
                            glm::ivec3 dims) {
    const glm::dvec3 centre = 0.5 * (glm::dvec3(dims) - 1.0);
    LinearMapChange change;
    // Row y of the linear parts (column-major: m[column][row]).
    for (int axis = 0; axis < 3; ++axis) {
        change.slope[axis] = 0.5 * (now.linear[axis][1] - start.linear[axis][1]);
    }
    change.constant = 0.5 * ((now(centre) - start(centre)).y);
    return change;
}

double changeAt(const LinearMapChange& change, const glm::dvec3& p, const glm::dvec3& centre) {
    return change.constant + glm::dot(change.slope, p - centre);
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

// Solves the n x n system by Gaussian elimination with partial pivoting;
// false when it is singular.
bool solve(std::vector<double> a, std::vector<double> b, std::vector<double>& x) {
    const int n = static_cast<int>(b.size());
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

}  // namespace

// One smoothing width: the smoothed fixed image, the B-spline coefficients of
// both smoothed images and the brightness above which a voxel is compared.
struct RigidAligner::Prepared {
    // The fixed side of sameFixed against another moving image.
    Prepared(const Prepared& sameFixed, const Volume<float>& movingImage, double sigma)
        : fixed(sameFixed.fixed),
          fixedCoefficients(sameFixed.fixedCoefficients),
          movingCoefficients(coefficientsOf(
              sigma > 0.0 ? getAppliedGauss(movingImage, glm::dvec3(sigma), glm::ivec3(0))
                          : movingImage)),
          threshold(sameFixed.threshold) {}

    // From the fixed and the moving image smoothed by the stage's width.
    explicit Prepared(std::vector<Volume<float>> smoothedImages)
        : fixed(std::move(smoothedImages[0])),
          fixedCoefficients(coefficientsOf(fixed)),
          movingCoefficients(coefficientsOf(smoothedImages[1])) {
        float largest = 0.0f;
        for (int i = 0; i < fixed.size(); ++i) {
            if (std::isfinite(fixed.data()[i])) {
                largest = std::max(largest, fixed.data()[i]);
            }
        }
        threshold = static_cast<float>(kBrightFraction * largest);
    }

    static std::vector<double> coefficientsOf(const Volume<float>& volume) {
        std::vector<double> coefficients(volume.data(), volume.data() + volume.size());
        const glm::ivec3 dims = volume.dimensions();
        computeBSplineCoeff3D(coefficients.data(), dims.x, dims.y, dims.z, coefficients.data());
        return coefficients;
    }

    Volume<float> fixed;
    std::vector<double> fixedCoefficients, movingCoefficients;
    float threshold = 0.0f;
};

namespace {

// One stage of an alignment: the prepared images of a smoothing width, the
// map (if any) and the compared voxels.
class Stage {
  public:
    Stage(const RigidAligner::Prepared& images, const Volume<float>* map,
          const Volume<float>* slope, const glm::dvec3& voxelSize, int stride,
          const RigidMotion& start, bool shareShiftAlongY, AlignmentComparison comparison)
        : map_(map),
          slope_(slope),
          voxel_(voxelSize),
          dims_(images.fixed.dimensions()),
          fixed_(images.fixed),
          movingCoefficients_(images.movingCoefficients),
          fixedCoefficients_(images.fixedCoefficients),
          threshold_(images.threshold),
          stride_(stride) {
        centre_ = 0.5 * (glm::dvec3(dims_) - 1.0);
        start_ = voxelTransform(start, voxel_, dims_);
        shared_ = shareShiftAlongY && map != nullptr;
        columnSums_ = comparison == AlignmentComparison::ColumnSums;
        if (columnSums_) {
            // A column's sum holds all of it, the background's faint signal
            // included, wherever the map moves it along y.
            threshold_ = -std::numeric_limits<float>::max();
        }
    }

    // The sums over the compared voxels for the parameters given.
    SliceSums sums(const Parameters& parameters) const {
        const VoxelTransform transform = voxelTransform(parameters.motion, voxel_, dims_);
        const std::array<glm::dmat3, 3> rotationSlopes =
            rotationDerivatives(parameters.motion.rotation * kRadiansPerDegree);
        std::vector<SliceSums> slices(static_cast<std::size_t>(dims_.z));
        parallel::forRange(dims_.z, 1, [&](int first, int end) {
            Row row(dims_.x);
            // With ColumnSums, the terms of each column of the slice.
            std::vector<Terms> columns(columnSums_ ? static_cast<std::size_t>(dims_.x) : 0);
            for (int z = first; z < end; ++z) {
                if (z % stride_ != 0) {
                    continue;
                }
                SliceSums& slice = slices[static_cast<std::size_t>(z)];
                std::fill(columns.begin(), columns.end(), Terms());
                for (int y = 0; y < dims_.y; y += stride_) {
                    sampleRow(row, y, z, transform);
                    for (int i = 0; i < row.count; ++i) {
                        Terms terms;
                        if (!termsOf(row, i, parameters, rotationSlopes, terms)) {
                            continue;
                        }
                        if (columnSums_) {
                            columns[static_cast<std::size_t>(row.points[i].x)] += terms;
                        } else {
                            add(slice, terms);
                        }
                    }
                }
                for (const Terms& column : columns) {
                    if (column.count > 0) {
                        add(slice, column);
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
    // The compared voxels of one row and their samples.
    struct Row {
        explicit Row(int n)
            : xs(n),
              ys(n),
              zs(n),
              values(n),
              gx(n),
              gy(n),
              gz(n),
              fixedXs(n),
              fixedYs(n),
              fixedZs(n),
              fixedValues(n),
              fixedGx(n),
              fixedGy(n),
              fixedGz(n),
              slopes(n),
              points(n) {}
        int count = 0;
        std::vector<double> xs, ys, zs, values, gx, gy, gz;
        std::vector<double> fixedXs, fixedYs, fixedZs, fixedValues, fixedGx, fixedGy, fixedGz;
        std::vector<double> slopes;
        std::vector<glm::dvec3> points;
    };

    bool insideGrid(const glm::dvec3& at) const {
        return at.x >= 0.0 && at.y >= 0.0 && at.z >= 0.0 && at.x <= dims_.x - 1.0 &&
               at.y <= dims_.y - 1.0 && at.z <= dims_.z - 1.0;
    }

    void sampleRow(Row& row, int y, int z, const VoxelTransform& transform) const {
        row.count = 0;
        const LinearMapChange change =
            shared_ ? sharedShift(transform, start_, dims_) : LinearMapChange();
        const double slopeChange = change.slope.y;
        for (int x = 0; x < dims_.x; x += stride_) {
            const float value = fixed_.at(x, y, z);
            if (!(value > threshold_)) {
                continue;
            }
            const glm::dvec3 p(x, y, z);
            glm::dvec3 at = transform(p);
            double shift = 0.0;
            if (map_ != nullptr) {
                shift = static_cast<double>(map_->at(x, y, z)) + changeAt(change, p, centre_);
                at.y -= shift;
            }
            // Only what both scans hold is compared: a point that either
            // sample takes beyond the grid's last voxel centres (where the
            // slab cuts the head, which a motion turns) is left out.
            if (!insideGrid(at) || !insideGrid(glm::dvec3(p.x, p.y + shift, p.z))) {
                continue;
            }
            const int i = row.count++;
            row.points[i] = p;
            row.fixedValues[i] = value;
            row.slopes[i] = 0.0;
            if (map_ != nullptr) {
                row.fixedXs[i] = p.x;
                row.fixedYs[i] = p.y + shift;
                row.fixedZs[i] = p.z;
                row.slopes[i] = static_cast<double>(slope_->at(x, y, z)) + slopeChange;
            }
            row.xs[i] = at.x;
            row.ys[i] = at.y;
            row.zs[i] = at.z;
        }
        evalBSplineAndGrad3D(movingCoefficients_.data(), dims_.x, dims_.y, dims_.z, row.xs.data(),
                             row.ys.data(), row.zs.data(), row.count, row.values.data(),
                             row.gx.data(), row.gy.data(), row.gz.data());
        if (map_ != nullptr) {
            evalBSplineAndGrad3D(fixedCoefficients_.data(), dims_.x, dims_.y, dims_.z,
                                 row.fixedXs.data(), row.fixedYs.data(), row.fixedZs.data(),
                                 row.count, row.fixedValues.data(), row.fixedGx.data(),
                                 row.fixedGy.data(), row.fixedGz.data());
        }
    }

    // The residual of one compared voxel, its derivatives by the parameters
    // and the two sides; false when a sample is not finite.
    bool termsOf(const Row& row, int i, const Parameters& parameters,
                 const std::array<glm::dmat3, 3>& rotationSlopes, Terms& terms) const {
        const double value = row.values[i];
        const double fixedValue = row.fixedValues[i];
        if (!std::isfinite(value) || !std::isfinite(fixedValue)) {
            return false;
        }
        const bool mapped = map_ != nullptr;
        // The Jacobian factors, clipped at 0 as the estimate clips them.
        const double slope = row.slopes[i];
        const double movingFactor = mapped ? std::max(1.0 - slope, 0.0) : 1.0;
        const double fixedFactor = mapped ? std::max(1.0 + slope, 0.0) : 1.0;
        const double gain = parameters.gain;
        const double moving = movingFactor * value;
        const double fixed = fixedFactor * fixedValue;
        const double residual = gain * moving - fixed;
        // The moving image's slope per millimetre of the sample position;
        // with the shift along y shared, a change of the motion moves the
        // moving sample by half its shift along y, and the fixed sample by
        // the other half.
        const glm::dvec3 gradient(row.gx[i], row.gy[i], row.gz[i]);
        glm::dvec3 slopePerMillimetre = gain * movingFactor * gradient / voxel_;
        if (shared_) {
            slopePerMillimetre.y =
                0.5 * (gain * movingFactor * row.gy[i] - fixedFactor * row.fixedGy[i]) / voxel_.y;
        }
        if (columnSums_) {
            // A shift along y keeps a column's sum: its slopes along y add up
            // to nothing over the column but the noise.
            slopePerMillimetre.y = 0.0;
        }
        const glm::dvec3 offset = (row.points[i] - centre_) * voxel_;
        terms.derivatives[0] = slopePerMillimetre.x;
        terms.derivatives[1] = slopePerMillimetre.y;
        terms.derivatives[2] = slopePerMillimetre.z;
        for (int angle = 0; angle < 3; ++angle) {
            // Per degree, so that the step is in the motion's own units.
            terms.derivatives[3 + angle] =
                glm::dot(slopePerMillimetre, rotationSlopes[angle] * offset) * kRadiansPerDegree;
        }
        terms.derivatives[kGain] = moving;
        terms.residual = residual;
        terms.fixed = fixed;
        terms.moving = moving;
        terms.count = 1;
        return true;
    }

    // Adds one compared sample (a voxel, or a column's sums) to the sums.
    static void add(SliceSums& s, const Terms& terms) {
        const double* derivatives = terms.derivatives.data();
        for (int a = 0; a < kParameters; ++a) {
            if (derivatives[a] == 0.0) {
                continue;
            }
            s.gradient[a] += derivatives[a] * terms.residual;
            for (int b = 0; b < kParameters; ++b) {
                s.normal[a * kParameters + b] += derivatives[a] * derivatives[b];
            }
        }
        s.count += 1.0;
        s.fixed += terms.fixed;
        s.moving += terms.moving;
        s.fixedSquares += terms.fixed * terms.fixed;
        s.movingSquares += terms.moving * terms.moving;
        s.products += terms.fixed * terms.moving;
    }

    const Volume<float>* map_;
    const Volume<float>* slope_;
    glm::dvec3 voxel_;
    glm::ivec3 dims_;
    const Volume<float>& fixed_;
    const std::vector<double>& movingCoefficients_;
    const std::vector<double>& fixedCoefficients_;
    float threshold_ = 0.0f;
    glm::dvec3 centre_{0.0};
    VoxelTransform start_;
    bool shared_ = false;
    bool columnSums_ = false;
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

RigidAligner::RigidAligner(const Volume<float>& fixed, const Volume<float>& moving,
                           const glm::dvec3& voxelSize, const AlignmentSchedule& schedule)
    : voxelSize_(voxelSize), schedule_(schedule) {
    PENDRA_ASSERT(moving.dimensions() == fixed.dimensions());
    // Both images under every width at once, each transformed once: the same
    // bytes as one image and one width at a time.
    std::vector<glm::dvec3> widths;
    for (const double sigma : schedule.sigmas) {
        if (sigma > 0.0) {
            widths.emplace_back(sigma);
        }
    }
    std::vector<Volume<float>> smoothed = getAppliedGaussPerWidth<float>({&fixed, &moving}, widths);
    std::size_t next = 0;
    for (const double sigma : schedule.sigmas) {
        std::vector<Volume<float>> pair;
        if (sigma > 0.0) {
            pair.push_back(std::move(smoothed[2 * next]));
            pair.push_back(std::move(smoothed[2 * next + 1]));
            ++next;
        } else {
            pair = {fixed, moving};
        }
        stages_.push_back(std::make_shared<const Prepared>(std::move(pair)));
    }
}

RigidAligner::RigidAligner(const RigidAligner& sameFixed, const Volume<float>& moving)
    : voxelSize_(sameFixed.voxelSize_), schedule_(sameFixed.schedule_) {
    PENDRA_ASSERT(!sameFixed.stages_.empty() &&
                  moving.dimensions() == sameFixed.stages_.front()->fixed.dimensions());
    for (std::size_t k = 0; k < sameFixed.stages_.size(); ++k) {
        stages_.push_back(
            std::make_shared<const Prepared>(*sameFixed.stages_[k], moving, schedule_.sigmas[k]));
    }
}

RigidAligner::RigidAligner(const RigidAligner& prepared, const AlignmentSchedule& schedule)
    : voxelSize_(prepared.voxelSize_), schedule_(schedule) {
    for (const double sigma : schedule.sigmas) {
        const auto same =
            std::find(prepared.schedule_.sigmas.begin(), prepared.schedule_.sigmas.end(), sigma);
        PENDRA_ASSERT(same != prepared.schedule_.sigmas.end());
        stages_.push_back(prepared.stages_[static_cast<std::size_t>(
            std::distance(prepared.schedule_.sigmas.begin(), same))]);
    }
}

RigidAligner::~RigidAligner() = default;

AlignmentResult alignRigid(const AlignmentInputs& inputs, const glm::dvec3& voxelSize,
                           const RigidMotion& start, const AlignmentSchedule& schedule) {
    PENDRA_ASSERT(inputs.fixed != nullptr && inputs.moving != nullptr);
    return RigidAligner(*inputs.fixed, *inputs.moving, voxelSize, schedule)
        .align(inputs.map, start);
}

AlignmentResult RigidAligner::align(const Volume<float>* map, const RigidMotion& start) const {
    const AlignmentSchedule& schedule = schedule_;
    const glm::dvec3& voxelSize = voxelSize_;
    PENDRA_ASSERT(!stages_.empty());
    const glm::ivec3 dims = stages_.front()->fixed.dimensions();
    PENDRA_ASSERT(map == nullptr || map->dimensions() == dims);
    const Volume<float> slope = map != nullptr ? mapSlope(*map) : Volume<float>();

    // The parameters fitted, in the order of the normal equations.
    std::vector<int> active;
    const bool shared = schedule.shareShiftAlongY && map != nullptr;
    const bool holdShiftAlongY = shared || schedule.comparison == AlignmentComparison::ColumnSums;
    for (int k = 0; k <= kGain; ++k) {
        if ((k == 3 || k == 5) && schedule.holdTilts) {
            continue;
        }
        if (!(k == 1 && holdShiftAlongY)) {
            active.push_back(k);
        }
    }
    const int n = static_cast<int>(active.size());

    Parameters parameters;
    parameters.motion = start;
    double correlation = 0.0;
    for (const std::shared_ptr<const Prepared>& images : stages_) {
        const Stage stage(*images, map, &slope, voxelSize, schedule.stride, start, shared,
                          schedule.comparison);
        for (int iteration = 0; iteration < schedule.iterations; ++iteration) {
            const SliceSums sums = stage.sums(parameters);
            correlation = correlationOf(sums);
            std::vector<double> normal(static_cast<std::size_t>(n * n)), gradient(n), step(n);
            for (int a = 0; a < n; ++a) {
                gradient[a] = sums.gradient[active[a]];
                for (int b = 0; b < n; ++b) {
                    normal[a * n + b] = sums.normal[active[a] * kParameters + active[b]];
                }
                // A little damping keeps a flat direction (a featureless axis) still.
                normal[a * n + a] *= 1.0 + 1e-6;
            }
            if (sums.count < kParameters || !solve(normal, gradient, step)) {
                break;
            }
            double moved = 0.0, turned = 0.0;
            for (int a = 0; a < n; ++a) {
                const int k = active[a];
                const double value = -step[a];
                if (k < 3) {
                    parameters.motion.translation[k] += value;
                    moved = std::max(moved, std::fabs(value));
                } else if (k < kGain) {
                    parameters.motion.rotation[k - 3] += value;
                    turned = std::max(turned, std::fabs(value));
                } else {
                    parameters.gain += value;
                }
            }
            if (moved < kSmallestTranslation && turned < kSmallestAngle) {
                break;
            }
        }
    }
    AlignmentResult result;
    result.motion = parameters.motion;
    result.gain = parameters.gain;
    result.correlation = correlation;
    if (shared) {
        result.mapChange = sharedShift(voxelTransform(parameters.motion, voxelSize, dims),
                                       voxelTransform(start, voxelSize, dims), dims);
    }
    return result;
}

void addMapChange(Volume<float>& map, const LinearMapChange& change) {
    const glm::dvec3 centre = 0.5 * (glm::dvec3(map.dimensions()) - 1.0);
    for (int z = 0; z < map.nz(); ++z) {
        for (int y = 0; y < map.ny(); ++y) {
            for (int x = 0; x < map.nx(); ++x) {
                const double value =
                    change.constant + glm::dot(change.slope, glm::dvec3(x, y, z) - centre);
                map.at(x, y, z) = static_cast<float>(map.at(x, y, z) + value);
            }
        }
    }
}
