// Colours of the report's pictures: a perceptually uniform diverging scale for
// signed values (displacement maps) and the grey scale of the images.
#pragma once

#include <array>
#include <cstdint>

namespace report {

using Rgb = std::array<std::uint8_t, 3>;

// CIE L*a*b* (D65 white) of an sRGB colour and back; labToSrgb clips to the
// sRGB cube.
std::array<double, 3> srgbToLab(const Rgb& colour);
Rgb labToSrgb(const std::array<double, 3>& lab);

// The signed scale at t in [-1, 1] (clamped; NaN gives the centre): straight
// lines in L*a*b* from a blue at -1 through a light grey at 0 to a red at +1,
// both ends of the same lightness, so that equal steps of t are equal
// perceived steps and a value and its negation are equally conspicuous.
Rgb divergingColour(double t);

// Grey of value v in the window [low, high], clamped; a window without width
// maps everything above low to white.
std::uint8_t greyLevel(float v, float low, float high);

}  // namespace report
