/*
 * Converts colours between 8-bit sRGB and CIE L*a*b* and builds the report's two scales on top.
 * srgbToLab and labToSrgb walk the same path in opposite directions: gamma curve, linear RGB, XYZ,
 * L*a*b*. divergingColour interpolates in L*a*b* and leaves the conversion and clipping to
 * labToSrgb, while greyLevel needs nothing but its window. No state is kept between calls.
 */
#include "colour_map.h"

#include <algorithm>
#include <cmath>

namespace report {
namespace {

constexpr double kWhite[3] = {0.95047, 1.0, 1.08883};  // D65
constexpr std::array<double, 3> kNegativeEnd = {40.0, 20.0, -60.0};
constexpr std::array<double, 3> kCentre = {96.0, 0.0, 0.0};
// The red end has the blue end's chroma, so that both halves are equally long in L*a*b*.
constexpr std::array<double, 3> kPositiveEnd = {40.0, 51.2, 37.1};

double toLinear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double fromLinear(double c) {
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// The cube root and the straight line of labF meet at t = kDelta cubed (about 0.008856), where
// both give 6/29; labFInverse therefore switches at kDelta itself.
constexpr double kDelta = 6.0 / 29.0;

double labF(double t) {
    return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3.0 * kDelta * kDelta) + 4.0 / 29.0;
}

double labFInverse(double t) {
    return t > kDelta ? t * t * t : 3.0 * kDelta * kDelta * (t - 4.0 / 29.0);
}

// Clamping comes first because a colour outside the sRGB cube would otherwise wrap around in eight
// bits.
std::uint8_t toByte(double c) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0));
}

}  // namespace

std::array<double, 3> srgbToLab(const Rgb& colour) {
    const double r = toLinear(colour[0] / 255.0);
    const double g = toLinear(colour[1] / 255.0);
    const double b = toLinear(colour[2] / 255.0);
    const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
    const double fx = labF(x / kWhite[0]);
    const double fy = labF(y / kWhite[1]);
    const double fz = labF(z / kWhite[2]);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

Rgb labToSrgb(const std::array<double, 3>& lab) {
    const double fy = (lab[0] + 16.0) / 116.0;
    const double x = kWhite[0] * labFInverse(fy + lab[1] / 500.0);
    const double y = kWhite[1] * labFInverse(fy);
    const double z = kWhite[2] * labFInverse(fy - lab[2] / 200.0);
    const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
    const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
    const double b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
    return {toByte(fromLinear(r)), toByte(fromLinear(g)), toByte(fromLinear(b))};
}

Rgb divergingColour(double t) {
    // std::clamp lets a NaN through, so it is replaced before.
    if (std::isnan(t)) {
        t = 0.0;
    }
    t = std::clamp(t, -1.0, 1.0);
    // t = -0.5 lies halfway to the blue end: L = 96 - 28 = 68, a = 10, b = -30.
    const std::array<double, 3>& end = t < 0.0 ? kNegativeEnd : kPositiveEnd;
    const double s = std::abs(t);
    return labToSrgb({kCentre[0] + s * (end[0] - kCentre[0]),
                      kCentre[1] + s * (end[1] - kCentre[1]),
                      kCentre[2] + s * (end[2] - kCentre[2])});
}

std::uint8_t greyLevel(float v, float low, float high) {
    // Written as a negation so that a NaN value becomes black too.
    if (!(v > low)) {
        return 0;
    }
    if (!(high > low) || v >= high) {
        return 255;
    }
    return static_cast<std::uint8_t>(std::lround(255.0 * (v - low) / (high - low)));
}

}  // namespace report
