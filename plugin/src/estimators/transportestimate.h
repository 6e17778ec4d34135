// Column-wise estimate by one-dimensional optimal transport. A row at true
// position y appears in the AP image at y + d and in the PA image at y - d;
// the stretch of the phase-encoding axis changes its intensity but not its
// signal, so the AP column holds up to y + d the same signal as the PA column
// up to y - d. Pairing the positions of equal cumulative signal therefore
// gives, at their midpoint, the true position, and half their distance is the
// displacement there. It needs no start, has no local minima and captures
// peaks of any size, as long as both columns hold the same signal: where the
// signal drops out in one image only, or leaves the field of view in one, the
// pairing is off from there on to the column's end. That is met by pairing
// from both ends of the column and keeping, row by row, the pairing under
// which the two corrected columns agree.
#pragma once

#include <vector>

#include <glm/glm.hpp>

#include "TNKTLog.h"
#include "estimatefigures.h"
#include "mapsmoothing.h"
#include "volume.h"

struct TransportSettings {
    // Gaussian prefilter of both images, voxels (x, y, z): across the columns
    // it takes noise out of the cumulative signal.
    glm::dvec3 prefilterSigma{0.5, 0.0, 0.5};
    // Values at or below this fraction of the pair's 99th percentile carry
    // no signal (the background's noise).
    float backgroundFraction = 0.05f;
    // The rows' weights in the smoothing follow the precision of their
    // pairing: a row whose corrected values are dark is placed less surely.
    bool densityWeights = true;
    // The weighted smoothing of the map that ends the estimate, voxels; then
    // its residual is smoothed with residualSigma and added back (none when
    // all three are 0).
    glm::dvec3 smoothingSigma{1.2, 1.2, 0.8};
    glm::dvec3 residualSigma{1.8, 1.8, 1.2};
    FaceModel faceModel = FaceModel::Linear;
    // Pairs from both ends of every column (see above); false: from the
    // first row only.
    bool bothEnds = true;
    // Brings the PA image to the AP image's gain first (the median ratio of
    // the columns' summed signal), so that a difference of receive gain
    // between the scans does not break the pairing.
    bool equaliseGain = true;
};

// The buffers of one column's pairing, so that the columns allocate nothing.
struct TransportScratch {
    std::vector<double> apDensity, paDensity;
    std::vector<double> apCumulative, paCumulative;
    std::vector<double> forward, backward;
    std::vector<double> forwardSupport, backwardSupport;
    std::vector<double> forwardMismatch, backwardMismatch;
};

// How one column is paired: values at or below background carry no signal;
// with a reference level above 0 the rows inside the signal are weighted by
// the precision of their pairing relative to a pair of values at that level.
struct ColumnPairing {
    float background = 0.0f;
    bool bothEnds = true;
    float reference = 0.0f;
    // A column whose AP or PA signal above background sums to this or less
    // is not paired: a few voxels of background noise would pair at random.
    float leastSignal = 0.0f;
};

// The displacement of one column of ny rows, into displacement (ny values);
// support[y] is the weight of the row: 1 (or its precision weight) where it
// lies inside the columns' signal, a small weight where the displacement is
// only carried on from the nearest such row, and 0 everywhere when either
// column holds no signal above background (then displacement is 0). ap and pa
// hold the column's values.
void transportColumn(const float* ap, const float* pa, int ny, const ColumnPairing& pairing,
                     TransportScratch& scratch, float* displacement, float* support);

// The map of the pair (AP corrected forwards, PA in reverse): every column
// with signal paired on its own (a column holding less than two rows' worth of
// the pair's 99th percentile is not), the columns without it filled from the
// nearest paired ones (between two, linearly; across the slice, then from the
// nearest slice), so that the map outside the head stays at the values at its
// edge; then smoothed with the rows' support as weights and repaired where it
// folds.
// Writes the SSD of the pair before and after the correction to the log, and
// to figures when given.
Volume<float> transportVDMestimate(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                                   const TransportSettings& settings, TNKTLog& log,
                                   EstimateFigures* figures = nullptr);
