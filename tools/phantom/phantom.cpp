// Synthetic head phantom: undistorted head-like object with tissue contrast and
// heterogeneity, a susceptibility-like displacement field, and the AP/PA
// acquisitions through the physical forward model (shift along y with the
// intensity change of the local stretch), with Rician magnitude noise.
#include "phantom.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

namespace phantom {
namespace {

// EPI-like tissue values (arbitrary units, background 0).
constexpr float kScalp = 380.0f;
constexpr float kSkull = 70.0f;
constexpr float kCsf = 1200.0f;
constexpr float kGreyMatter = 820.0f;
constexpr float kWhiteMatter = 600.0f;
constexpr float kDeepGrey = 740.0f;
constexpr float kEye = 1050.0f;
constexpr float kBrightestTissue = kCsf;

// Radius of the brain's outer surface, in units of the head's semi-axes.
constexpr float kPialSurface = 0.86f;

// The largest phantom made: its five images take about 1.4 GB.
constexpr long long kMaxVoxels = 1LL << 26;

// Position relative to the head centre in units of the head's semi-axes.
struct HeadPoint {
    float u, v, w;  // left-right, anterior-posterior, inferior-superior
};

struct Ellipsoid {
    HeadPoint centre;
    HeadPoint radius;
};

bool inside(const Ellipsoid& e, const HeadPoint& p) {
    const float du = (p.u - e.centre.u) / e.radius.u;
    const float dv = (p.v - e.centre.v) / e.radius.v;
    const float dw = (p.w - e.centre.w) / e.radius.w;
    return du * du + dv * dv + dw * dw <= 1.0f;
}

struct Blob {
    HeadPoint centre;
    HeadPoint sigma;
    float weight;
};

// Sources of the off-resonance field: the air spaces of the frontal sinus and
// the ear canals (inferior frontal and temporal regions), with the opposite
// lobe above the sinus that a dipole-like field has.
constexpr Blob kFieldSources[] = {
    {{0.0f, -0.85f, -0.38f}, {0.38f, 0.30f, 0.24f}, 1.0f},
    {{-0.78f, -0.12f, -0.50f}, {0.24f, 0.28f, 0.22f}, 0.65f},
    {{0.78f, -0.12f, -0.50f}, {0.24f, 0.28f, 0.22f}, 0.65f},
    {{0.0f, -0.62f, 0.08f}, {0.34f, 0.26f, 0.22f}, -0.28f},
};

constexpr int kFieldSourceCount = sizeof kFieldSources / sizeof kFieldSources[0];

// The head and its field as placed in the field of view.
struct Geometry {
    float centreShift[3] = {0.0f, 0.0f, 0.0f};  // of the head centre, in voxels
    float semiAxisScale[3] = {1.0f, 1.0f, 1.0f};
    Blob fieldSources[kFieldSourceCount];
};

// The standard geometry for 0; otherwise every source moves by up to 0.08
// semi-axes, narrows or widens by a factor of 0.55 to 1.1 (air-tissue
// boundaries make sharper fields than the standard one), and changes its
// strength by up to 30 %; the head changes size by up to 8 % per axis, moves
// by up to 4 % of the field of view in-plane and is lowered by up to 30 % of
// the slices.
Geometry makeGeometry(std::uint32_t variant, int nx, int ny, int nz) {
    Geometry geometry;
    for (int i = 0; i < kFieldSourceCount; ++i) {
        geometry.fieldSources[i] = kFieldSources[i];
    }
    if (variant == 0) {
        return geometry;
    }
    std::mt19937 generator(variant);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const auto between = [&](float low, float high) {
        return low + (high - low) * 0.5f * (unit(generator) + 1.0f);
    };
    const int extents[3] = {nx, ny, nz};
    for (int axis = 0; axis < 3; ++axis) {
        geometry.semiAxisScale[axis] = between(0.92f, 1.08f);
    }
    geometry.centreShift[0] = 0.04f * unit(generator) * static_cast<float>(extents[0]);
    geometry.centreShift[1] = 0.04f * unit(generator) * static_cast<float>(extents[1]);
    geometry.centreShift[2] = -between(0.0f, 0.3f) * static_cast<float>(extents[2]);
    for (Blob& blob : geometry.fieldSources) {
        blob.centre.u += 0.08f * unit(generator);
        blob.centre.v += 0.08f * unit(generator);
        blob.centre.w += 0.08f * unit(generator);
        blob.sigma.u *= between(0.55f, 1.1f);
        blob.sigma.v *= between(0.55f, 1.1f);
        blob.sigma.w *= between(0.55f, 1.1f);
        blob.weight *= between(0.7f, 1.3f);
    }
    return geometry;
}

float fieldShape(const HeadPoint& p, const Blob (&sources)[kFieldSourceCount]) {
    float sum = 0.0f;
    for (const Blob& blob : sources) {
        const float du = (p.u - blob.centre.u) / blob.sigma.u;
        const float dv = (p.v - blob.centre.v) / blob.sigma.v;
        const float dw = (p.w - blob.centre.w) / blob.sigma.w;
        sum += blob.weight * std::exp(-0.5f * (du * du + dv * dv + dw * dw));
    }
    return sum;
}

const Ellipsoid kVentricles[] = {
    {{-0.12f, -0.02f, 0.14f}, {0.08f, 0.30f, 0.13f}},
    {{0.12f, -0.02f, 0.14f}, {0.08f, 0.30f, 0.13f}},
    {{0.0f, 0.12f, -0.05f}, {0.03f, 0.08f, 0.10f}},  // third ventricle
};
const Ellipsoid kDeepGreyNuclei[] = {
    {{-0.22f, 0.02f, 0.0f}, {0.10f, 0.17f, 0.12f}},
    {{0.22f, 0.02f, 0.0f}, {0.10f, 0.17f, 0.12f}},
};
const Ellipsoid kEyes[] = {
    {{-0.34f, -0.86f, -0.42f}, {0.13f, 0.10f, 0.14f}},
    {{0.34f, -0.86f, -0.42f}, {0.13f, 0.10f, 0.14f}},
};
const Ellipsoid kCallosalBridge = {{0.0f, 0.0f, -0.15f}, {1.0f, 0.45f, 0.45f}};
const Ellipsoid kCerebellum = {{0.0f, 0.50f, -0.56f}, {0.60f, 0.34f, 0.27f}};
const Ellipsoid kSinus = {{0.0f, -0.80f, -0.58f}, {0.16f, 0.12f, 0.14f}};

// Folding pattern of the cortex over directions, in [-1, 1]: sulci run along
// its zero lines, gyral crowns lie where it is far from zero. A few plane
// waves over the unit sphere give a labyrinth of gyri rather than a star.
struct Wave {
    float u, v, w, phase, amplitude;
};
constexpr Wave kGyri[] = {
    {22.0f, 8.0f, 6.0f, 0.3f, 0.45f},
    {-6.0f, 24.0f, 10.0f, 1.9f, 0.40f},
    {12.0f, -10.0f, 24.0f, 4.1f, 0.35f},
    {-17.0f, -15.0f, 13.0f, 2.6f, 0.30f},
};

float folding(const HeadPoint& p, float radius) {
    const float scale = 1.0f / std::max(radius, 1e-6f);
    float sum = 0.0f;
    for (const Wave& wave : kGyri) {
        sum += wave.amplitude *
               std::sin((wave.u * p.u + wave.v * p.v + wave.w * p.w) * scale + wave.phase);
    }
    return std::clamp(sum, -1.0f, 1.0f);
}

// Tissue value of the undistorted object at a point, before bias and dropout;
// isObject is false in the background and in the air of the sinus.
float tissue(const HeadPoint& p, bool& isObject) {
    const float radius = std::sqrt(p.u * p.u + p.v * p.v + p.w * p.w);
    isObject = radius <= 1.0f;
    if (!isObject) {
        return 0.0f;
    }
    if (inside(kSinus, p)) {
        isObject = false;
        return 0.0f;
    }
    for (const Ellipsoid& eye : kEyes) {
        if (inside(eye, p)) {
            return kEye;
        }
    }
    if (radius > 0.955f) {
        return kScalp;
    }
    if (radius > 0.90f) {
        return kSkull;
    }
    if (radius > kPialSurface) {
        return kCsf;  // subarachnoid space
    }
    // The fissure between the hemispheres, closed where the corpus callosum
    // and the deep structures bridge them; medial cortex lines it.
    const bool bridged = inside(kCallosalBridge, p);
    if (!bridged && std::abs(p.u) < 0.02f) {
        return kCsf;
    }
    for (const Ellipsoid& ventricle : kVentricles) {
        if (inside(ventricle, p)) {
            return kCsf;
        }
    }
    for (const Ellipsoid& nucleus : kDeepGreyNuclei) {
        if (inside(nucleus, p)) {
            return kDeepGrey;
        }
    }
    if (!bridged && std::abs(p.u) < 0.055f) {
        return kGreyMatter;
    }
    // Cerebellum: thin folia, grey and white in turn.
    if (inside(kCerebellum, p)) {
        const float du = p.u - kCerebellum.centre.u, dv = p.v - kCerebellum.centre.v,
                    dw = p.w - kCerebellum.centre.w;
        const float distance = std::sqrt(du * du + dv * dv + dw * dw);
        const float wobble = 0.02f * std::sin(23.0f * p.u) * std::cos(17.0f * p.v);
        return std::sin(60.0f * (distance + wobble)) > -0.3f ? kGreyMatter : kWhiteMatter;
    }
    // Cortex: sulci run inward from the surface along the zero lines of the
    // folding pattern, as CSF clefts lined with grey matter, down to a depth
    // of about a sixth of the radius; gyral crowns have a white-matter core.
    const float fold = std::abs(folding(p, radius));
    const float fundus = kPialSurface - 0.15f - 0.04f * std::sin(5.0f * p.u + 3.0f * p.w);
    if (radius > fundus) {
        if (fold < 0.1f) {
            return kCsf;
        }
        return fold < 0.55f || radius > kPialSurface - 0.03f ? kGreyMatter : kWhiteMatter;
    }
    if (radius > fundus - 0.035f && fold < 0.4f) {
        return kGreyMatter;
    }
    return kWhiteMatter;
}

// Tissue heterogeneity: real tissue is not uniform at EPI resolution (fibre
// orientation, vessels, fine sulci and partial volume), and without it a
// large region of white matter would carry no local information at all.
// Smooth value noise on a lattice of kHeterogeneityCell millimetres, fixed
// like the rest of the anatomy; about 3.5 % RMS for kHeterogeneity 0.1.
constexpr float kHeterogeneity = 0.1f;
constexpr float kHeterogeneityCell = 5.0f;

// A reproducible value in [-1, 1] for each lattice point (integer hash).
float latticeValue(int i, int j, int k) {
    std::uint32_t h = static_cast<std::uint32_t>(i) * 73856093u ^
                      static_cast<std::uint32_t>(j) * 19349663u ^
                      static_cast<std::uint32_t>(k) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<float>(h & 0xffffu) / 32767.5f - 1.0f;
}

// Lattice values blended with smoothstep weights at a point given in
// millimetres from the head centre.
float heterogeneity(const float millimetres[3]) {
    int cell[3];
    float weight[3];
    for (int axis = 0; axis < 3; ++axis) {
        // Offset so that the lattice coordinate is positive and truncation floors it.
        const float position = millimetres[axis] / kHeterogeneityCell + 4096.0f;
        cell[axis] = static_cast<int>(position);
        const float t = position - static_cast<float>(cell[axis]);
        weight[axis] = t * t * (3.0f - 2.0f * t);
    }
    float sum = 0.0f;
    for (int corner = 0; corner < 8; ++corner) {
        float blend = 1.0f;
        int at[3];
        for (int axis = 0; axis < 3; ++axis) {
            const bool upper = (corner >> axis) & 1;
            blend *= upper ? weight[axis] : 1.0f - weight[axis];
            at[axis] = cell[axis] + (upper ? 1 : 0);
        }
        sum += blend * latticeValue(at[0], at[1], at[2]);
    }
    return kHeterogeneity * sum;
}

// Smooth receive-coil bias, within about +/-20 %.
float biasField(const HeadPoint& p) {
    return 1.0f + 0.10f * p.u - 0.08f * p.v + 0.09f * p.w - 0.10f * (p.u * p.u + p.v * p.v);
}

// [1 2 1] / 4 along one axis, edges clamped: partial-volume edges instead of
// staircase ones.
void smoothAxis(std::vector<float>& image, int nx, int ny, int nz, int axis) {
    const std::vector<float> source = image;
    const std::ptrdiff_t strides[3] = {1, nx, static_cast<std::ptrdiff_t>(nx) * ny};
    const int extents[3] = {nx, ny, nz};
    const std::ptrdiff_t stride = strides[axis];
    const int extent = extents[axis];
    std::size_t index = 0;
    for (int z = 0; z < nz; ++z) {
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x, ++index) {
                const int position = axis == 0 ? x : axis == 1 ? y : z;
                const float centre = source[index];
                const float before = position > 0 ? source[index - stride] : centre;
                const float after = position + 1 < extent ? source[index + stride] : centre;
                image[index] = 0.25f * before + 0.5f * centre + 0.25f * after;
            }
        }
    }
}

// Acquires one column: the row at true position i appears at i + sign * d_i,
// its intensity divided by the local stretch. The mapping is piecewise linear
// between rows and increasing (|slope of d| < 1), so each acquired row j is
// found by walking the intervals once.
void acquireColumn(const float* undistorted, const float* displacement, float sign, int ny,
                   std::ptrdiff_t stride, float* acquired) {
    int interval = 0;
    for (int j = 0; j < ny; ++j) {
        const float row = static_cast<float>(j);
        float value = 0.0f;
        while (interval + 1 < ny &&
               static_cast<float>(interval + 1) + sign * displacement[(interval + 1) * stride] <
                   row) {
            ++interval;
        }
        if (interval + 1 < ny) {
            const float start =
                static_cast<float>(interval) + sign * displacement[interval * stride];
            const float end =
                static_cast<float>(interval + 1) + sign * displacement[(interval + 1) * stride];
            if (row >= start) {
                const float stretch = end - start;
                const float t = (row - start) / stretch;
                const float u0 = undistorted[interval * stride];
                const float u1 = undistorted[(interval + 1) * stride];
                value = (u0 + t * (u1 - u0)) / stretch;
            }
        }
        acquired[j * stride] = value;
    }
}

bool hasMotion(const HeadMotion& motion) {
    for (int axis = 0; axis < 3; ++axis) {
        if (motion.translation[axis] != 0.0f || motion.rotation[axis] != 0.0f) {
            return true;
        }
    }
    return false;
}

// An affine map of voxel positions, in double precision.
struct MotionMatrix {
    double m[3][4];
    void apply(double x, double y, double z, double out[3]) const {
        for (int row = 0; row < 3; ++row) {
            out[row] = m[row][0] * x + m[row][1] * y + m[row][2] * z + m[row][3];
        }
    }
};

// The AP voxel position of the head point that the motion brings to a PA
// voxel: r = R^T (s - c - t) + c in millimetres, R = Rz Ry Rx.
MotionMatrix inverseMotionInVoxels(const HeadMotion& motion, const float voxelSize[3], int nx,
                                   int ny, int nz) {
    constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
    const double cx = std::cos(motion.rotation[0] * kRadiansPerDegree),
                 sx = std::sin(motion.rotation[0] * kRadiansPerDegree);
    const double cy = std::cos(motion.rotation[1] * kRadiansPerDegree),
                 sy = std::sin(motion.rotation[1] * kRadiansPerDegree);
    const double cz = std::cos(motion.rotation[2] * kRadiansPerDegree),
                 sz = std::sin(motion.rotation[2] * kRadiansPerDegree);
    const double rx[3][3] = {{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}};
    const double ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double rz[3][3] = {{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}};
    double ryx[3][3] = {}, rotation[3][3] = {};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                ryx[i][j] += ry[i][k] * rx[k][j];
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                rotation[i][j] += rz[i][k] * ryx[k][j];
            }
        }
    }
    const double size[3] = {voxelSize[0], voxelSize[1], voxelSize[2]};
    const double centre[3] = {0.5 * (nx - 1) * size[0], 0.5 * (ny - 1) * size[1],
                              0.5 * (nz - 1) * size[2]};
    // In voxels: r_i = sum_j R_ji (s_j size_j - c_j - t_j) / size_i + c_i / size_i.
    MotionMatrix result{};
    for (int i = 0; i < 3; ++i) {
        double offset = centre[i];
        for (int j = 0; j < 3; ++j) {
            result.m[i][j] = rotation[j][i] * size[j] / size[i];
            offset -= rotation[j][i] * (centre[j] + motion.translation[j]);
        }
        result.m[i][3] = offset / size[i];
    }
    return result;
}

void validate(const Options& options) {
    const int sizes[3] = {options.nx, options.ny, options.nz};
    for (int size : sizes) {
        if (size < 8 || size > 1024) {
            throw std::invalid_argument("phantom size " + std::to_string(size) +
                                        " is outside 8 to 1024");
        }
    }
    const long long voxels = static_cast<long long>(options.nx) * options.ny * options.nz;
    if (voxels > kMaxVoxels) {
        throw std::invalid_argument("a phantom of " + std::to_string(voxels) +
                                    " voxels is larger than the " + std::to_string(kMaxVoxels) +
                                    " the generator makes");
    }
    if (!std::isfinite(options.maxDisplacement) || options.maxDisplacement < 0.0f) {
        throw std::invalid_argument("phantom displacement must be a finite value of at least 0");
    }
    if (!std::isfinite(options.noiseLevel) || options.noiseLevel < 0.0f) {
        throw std::invalid_argument("phantom noise level must be a finite value of at least 0");
    }
    for (int axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(options.paMotion.translation[axis]) ||
            !std::isfinite(options.paMotion.rotation[axis])) {
            throw std::invalid_argument("phantom head motion must be finite");
        }
    }
    if (options.supersampling < 1 || options.supersampling > 8) {
        throw std::invalid_argument("phantom supersampling must lie between 1 and 8");
    }
    if (!(options.maxSlope > 0.0f && options.maxSlope < 1.0f)) {
        throw std::invalid_argument("phantom slope limit must lie between 0 and 1");
    }
    if (!(options.fieldWidthScale > 0.0f) || !std::isfinite(options.fieldWidthScale)) {
        throw std::invalid_argument("phantom field width scale must be a finite value above 0");
    }
    if (!(options.apDropout >= 0.0f && options.apDropout < 1.0f)) {
        throw std::invalid_argument("phantom dropout must lie between 0 and 1 (1 excluded)");
    }
    if (!std::isfinite(options.headShiftY) || std::isinf(options.fieldPeakSlice)) {
        throw std::invalid_argument("phantom head shift and peak slice must be finite");
    }
}

// The head coordinate w (inferior-superior) where the field is strongest,
// searched on a lattice over the head.
float strongestFieldHeight(const Blob (&sources)[kFieldSourceCount]) {
    constexpr int kSteps = 48;
    float strongest = -1.0f;
    float height = 0.0f;
    for (int k = 0; k <= kSteps; ++k) {
        for (int j = 0; j <= kSteps; ++j) {
            for (int i = 0; i <= kSteps; ++i) {
                const HeadPoint p{2.0f * i / kSteps - 1.0f, 2.0f * j / kSteps - 1.0f,
                                  2.0f * k / kSteps - 1.0f};
                if (p.u * p.u + p.v * p.v + p.w * p.w > 1.0f) {
                    continue;
                }
                const float field = std::abs(fieldShape(p, sources));
                if (field > strongest) {
                    strongest = field;
                    height = p.w;
                }
            }
        }
    }
    return height;
}

// The AP object darkened where the field rises fastest along y, by up to
// dropout at the steepest rise, as the echo shift of one blip does; empty
// without dropout.
std::vector<float> withAPDropout(const std::vector<float>& undistorted,
                                 const std::vector<float>& displacement, int nx, int ny, int nz,
                                 float dropout) {
    if (!(dropout > 0.0f) || ny < 2) {
        return {};
    }
    std::vector<float> rise(undistorted.size(), 0.0f);
    float steepest = 0.0f;
    for (int z = 0; z < nz; ++z) {
        for (int y = 0; y < ny; ++y) {
            const int next = std::min(y + 1, ny - 1);
            const int previous = std::max(y - 1, 0);
            for (int x = 0; x < nx; ++x) {
                const std::size_t at = (static_cast<std::size_t>(z) * ny + y) * nx + x;
                const float slope =
                    (displacement[(static_cast<std::size_t>(z) * ny + next) * nx + x] -
                     displacement[(static_cast<std::size_t>(z) * ny + previous) * nx + x]) /
                    static_cast<float>(next - previous);
                rise[at] = std::max(slope, 0.0f);
                steepest = std::max(steepest, rise[at]);
            }
        }
    }
    std::vector<float> darkened(undistorted.size());
    for (std::size_t i = 0; i < undistorted.size(); ++i) {
        const float relative = steepest > 0.0f ? rise[i] / steepest : 0.0f;
        darkened[i] = undistorted[i] * (1.0f - dropout * relative * relative);
    }
    return darkened;
}

}  // namespace

Pair makePair(const Options& options) {
    validate(options);
    Pair pair;
    const int nx = options.nx, ny = options.ny, nz = options.nz;
    pair.nx = nx;
    pair.ny = ny;
    pair.nz = nz;
    const std::size_t count = static_cast<std::size_t>(nx) * ny * nz;
    pair.displacement.resize(count);
    pair.mask.resize(count);
    std::vector<float> undistorted(count);

    // Head centre and semi-axes in voxels: a head of about 18 x 20 x 14 cm at
    // the default size, clear of the field-of-view edges.
    Geometry geometry = makeGeometry(options.geometry, nx, ny, nz);
    for (Blob& blob : geometry.fieldSources) {
        blob.sigma.u *= options.fieldWidthScale;
        blob.sigma.v *= options.fieldWidthScale;
        blob.sigma.w *= options.fieldWidthScale;
    }
    float centre[3] = {0.5f * (nx - 1) + geometry.centreShift[0],
                       0.5f * (ny - 1) + geometry.centreShift[1] + options.headShiftY,
                       0.5f * (nz - 1) + geometry.centreShift[2]};
    const float semiAxis[3] = {0.37f * nx * geometry.semiAxisScale[0],
                               0.42f * ny * geometry.semiAxisScale[1],
                               0.45f * nz * geometry.semiAxisScale[2]};
    if (std::isfinite(options.fieldPeakSlice)) {
        centre[2] =
            options.fieldPeakSlice - strongestFieldHeight(geometry.fieldSources) * semiAxis[2];
    }

    // The object and the field that the scanner's voxel (bx, by, bz) shows,
    // the head's voxel position of a scanner position given by headAt; the
    // receive bias is fixed in the scanner. With supersampling n the tissue
    // is the mean over n^3 points spread evenly over the voxel, which keeps
    // structures thinner than a voxel at their partial volume whatever the
    // grid's position in the head.
    const int sub = options.supersampling;
    const auto sampleHead = [&](const auto& headAt, int bx, int by, int bz, float& value,
                                std::uint8_t& object, float& field) {
        const auto tissueAt = [&](float sx, float sy, float sz, bool& isObject) {
            float head[3];
            headAt(sx, sy, sz, head);
            const HeadPoint p{(head[0] - centre[0]) / semiAxis[0],
                              (head[1] - centre[1]) / semiAxis[1],
                              (head[2] - centre[2]) / semiAxis[2]};
            const HeadPoint scanner{(sx - centre[0]) / semiAxis[0], (sy - centre[1]) / semiAxis[1],
                                    (sz - centre[2]) / semiAxis[2]};
            const float millimetres[3] = {(head[0] - centre[0]) * pair.voxelSize[0],
                                          (head[1] - centre[1]) * pair.voxelSize[1],
                                          (head[2] - centre[2]) * pair.voxelSize[2]};
            return tissue(p, isObject) * biasField(scanner) * (1.0f + heterogeneity(millimetres));
        };
        const float fx = static_cast<float>(bx), fy = static_cast<float>(by),
                    fz = static_cast<float>(bz);
        bool isObject = false;
        if (sub <= 1) {
            value = tissueAt(fx, fy, fz, isObject);
        } else {
            float sum = 0.0f;
            bool inside = false;
            for (int k = 0; k < sub * sub * sub; ++k) {
                const auto offset = [&](int i) {
                    return (i + 0.5f) / static_cast<float>(sub) - 0.5f;
                };
                sum += tissueAt(fx + offset(k % sub), fy + offset(k / sub % sub),
                                fz + offset(k / (sub * sub)), inside);
            }
            value = sum / static_cast<float>(sub * sub * sub);
            tissueAt(fx, fy, fz, isObject);
        }
        float head[3];
        headAt(fx, fy, fz, head);
        const HeadPoint p{(head[0] - centre[0]) / semiAxis[0], (head[1] - centre[1]) / semiAxis[1],
                          (head[2] - centre[2]) / semiAxis[2]};
        object = isObject ? 1 : 0;
        field = fieldShape(p, geometry.fieldSources);
    };
    const auto unmoved = [](float x, float y, float z, float head[3]) {
        head[0] = x;
        head[1] = y;
        head[2] = z;
    };

    std::size_t index = 0;
    float largestField = 0.0f;
    for (int z = 0; z < nz; ++z) {
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x, ++index) {
                sampleHead(unmoved, x, y, z, undistorted[index], pair.mask[index],
                           pair.displacement[index]);
                largestField = std::max(largestField, std::abs(pair.displacement[index]));
            }
        }
    }
    smoothAxis(undistorted, nx, ny, nz, 0);
    smoothAxis(undistorted, nx, ny, nz, 1);
    smoothAxis(undistorted, nx, ny, nz, 2);

    // The head as the PA scan sees it: every PA voxel shows the head point
    // that the motion brought there, and the field that moved with it.
    const bool moved = hasMotion(options.paMotion);
    std::vector<float> undistortedPA;
    if (moved) {
        undistortedPA.resize(count);
        pair.paDisplacement.resize(count);
        std::vector<std::uint8_t> objectPA(count);
        const MotionMatrix inverse =
            inverseMotionInVoxels(options.paMotion, pair.voxelSize, nx, ny, nz);
        const auto movedHead = [&](float x, float y, float z, float head[3]) {
            double at[3];
            inverse.apply(x, y, z, at);
            head[0] = static_cast<float>(at[0]);
            head[1] = static_cast<float>(at[1]);
            head[2] = static_cast<float>(at[2]);
        };
        index = 0;
        for (int z = 0; z < nz; ++z) {
            for (int y = 0; y < ny; ++y) {
                for (int x = 0; x < nx; ++x, ++index) {
                    sampleHead(movedHead, x, y, z, undistortedPA[index], objectPA[index],
                               pair.paDisplacement[index]);
                }
            }
        }
        smoothAxis(undistortedPA, nx, ny, nz, 0);
        smoothAxis(undistortedPA, nx, ny, nz, 1);
        smoothAxis(undistortedPA, nx, ny, nz, 2);
    }

    // Scale to the requested largest displacement; through-slice dephasing
    // darkens the tissue where the field is strongest, in both directions alike.
    const float scale = largestField > 0.0f ? options.maxDisplacement / largestField : 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float relative = pair.displacement[i] / std::max(largestField, 1e-12f);
        undistorted[i] *= 1.0f - 0.3f * relative * relative;
        pair.displacement[i] *= scale;
    }
    if (moved) {
        for (std::size_t i = 0; i < count; ++i) {
            const float relative = pair.paDisplacement[i] / std::max(largestField, 1e-12f);
            undistortedPA[i] *= 1.0f - 0.3f * relative * relative;
            pair.paDisplacement[i] *= scale;
        }
    } else {
        pair.paDisplacement = pair.displacement;
    }
    const std::vector<float> apUndistorted =
        withAPDropout(undistorted, pair.displacement, nx, ny, nz, options.apDropout);

    float steepest = 0.0f;
    for (const std::vector<float>* map : {&pair.displacement, &pair.paDisplacement}) {
        for (int z = 0; z < nz; ++z) {
            for (int y = 0; y + 1 < ny; ++y) {
                const std::size_t row = (static_cast<std::size_t>(z) * ny + y) * nx;
                for (int x = 0; x < nx; ++x) {
                    steepest = std::max(steepest, std::abs((*map)[row + nx + x] - (*map)[row + x]));
                }
            }
        }
    }
    if (steepest > options.maxSlope) {
        char text[160];
        std::snprintf(
            text, sizeof text,
            "a displacement of %g voxels folds a phantom of %d rows; use at most %g",
            options.maxDisplacement, ny,
            std::floor(10.0f * options.maxDisplacement * options.maxSlope / steepest) / 10.0f);
        throw std::invalid_argument(text);
    }

    pair.ap.resize(count);
    pair.pa.resize(count);
    for (int z = 0; z < nz; ++z) {
        for (int x = 0; x < nx; ++x) {
            const std::size_t first = static_cast<std::size_t>(z) * ny * nx + x;
            const std::vector<float>& apObject =
                apUndistorted.empty() ? undistorted : apUndistorted;
            acquireColumn(&apObject[first], &pair.displacement[first], 1.0f, ny, nx,
                          &pair.ap[first]);
            acquireColumn(moved ? &undistortedPA[first] : &undistorted[first],
                          &pair.paDisplacement[first], -1.0f, ny, nx, &pair.pa[first]);
        }
    }

    // Magnitude of a complex signal with Gaussian noise in both channels.
    const float sigma = options.noiseLevel * kBrightestTissue;
    if (sigma > 0.0f) {
        std::mt19937 generator(options.seed);
        std::normal_distribution<float> noise(0.0f, sigma);
        for (std::vector<float>* image : {&pair.ap, &pair.pa}) {
            for (float& value : *image) {
                const float real = value + noise(generator);
                const float imaginary = noise(generator);
                value = std::sqrt(real * real + imaginary * imaginary);
            }
        }
    }
    return pair;
}

}  // namespace phantom
