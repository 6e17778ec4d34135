// Figures for the demo's summary, over the voxels of a mask.
#pragma once

#include <cstdint>
#include <vector>

namespace pendra {

// Root-mean-square of a - b over the mask (0 for an empty mask).
double rmsDifference(const std::vector<float>& a, const std::vector<float>& b,
                     const std::vector<std::uint8_t>& mask);

// Pearson correlation of a and b over the mask (0 when either is constant).
double correlation(const std::vector<float>& a, const std::vector<float>& b,
                   const std::vector<std::uint8_t>& mask);

}  // namespace pendra
