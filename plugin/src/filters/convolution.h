// Direct convolution of slices and volumes with a centred kernel: weighted,
// and optionally normalised by the weighted taps used.
#pragma once

#include "filterinstructions.h"
#include "matrix.h"
#include "volume.h"

// Direct convolution with a centred kernel, skipping positions outside the
// image and voxels whose weight is exactly zero; other weights multiply the
// contribution. With normalise the sum is divided by the sum of the weighted
// taps used. A voxel without any usable neighbour becomes 0. The weights must
// have the image's dimensions.
void convolve3D(Volume<float>& image, const Volume<float>& kernel, const Volume<float>& weights,
                bool normalise, FilterInstructions instructions = FilterInstructions::Fastest);

// The slice version of convolve3D, with one difference: a pixel without any
// usable neighbour keeps its value.
void convolve2D(Matrix<float>& image, const Matrix<float>& kernel, const Matrix<float>& weights,
                bool normalise);
