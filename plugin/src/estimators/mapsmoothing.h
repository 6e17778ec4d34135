// Weighted, normalised Gaussian smoothing of a displacement map, axis by axis.
// Every voxel becomes the weighted mean of its neighbours under the Gaussian,
// over the part of the window that lies inside the volume; a voxel whose
// window holds no weight keeps its value.
//
// A plain normalised mean is biased wherever the window is one-sided: at the
// volume's faces, and where the weights fall off (the edge of the head), it
// returns the mean of the values on the inside, which is smaller than the
// value at the face when the field peaks there (the sinuses at the first
// slices of an axial slab). With FaceModel::Linear each axis fits a weighted
// straight line in the window instead of a constant and takes its value at
// the voxel: the same as the mean for a symmetric window, unbiased for a
// field that changes linearly up to the face.
#pragma once

#include <glm/glm.hpp>

#include "filterinstructions.h"
#include "volume.h"

enum class FaceModel {
    Constant,  // the weighted mean of the window
    Linear,    // the value at the voxel of the window's weighted straight line
};

// Smooths map in place with a Gaussian of width sigma (voxels, per axis;
// an axis of width 0 is left alone), weighted by weights (same dimensions, at
// least 0). The window reaches halfWidth voxels to either side, or three
// widths when halfWidth is below 1. The sums are formed in double precision,
// tap by tap from the window's first voxel; Fastest takes AVX2 where the
// processor has it, with the same bytes as Portable.
void smoothMapWeighted(Volume<float>& map, const Volume<float>& weights, const glm::dvec3& sigma,
                       FaceModel model, int halfWidth = 0,
                       FilterInstructions instructions = FilterInstructions::Fastest);
