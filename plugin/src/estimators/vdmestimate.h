// Full estimate of a voxel displacement map from an AP/PA pair: the
// column-wise first estimate, refined over a schedule of levels. At each
// level every bright voxel tries a list of local changes of the map (a
// weight times a small local map centred on it) and keeps the one under
// which the corrected images agree best in its neighbourhood; the updated
// map is then smoothed with a weighted Gaussian and repaired where it folds.
#pragma once

#include <vector>

#include <glm/glm.hpp>

#include "TNKTLog.h"
#include "estimatefigures.h"
#include "estimateoptions.h"
#include "startestimate.h"
#include "volume.h"

// One level of local trials: every bright voxel tries the map plus each
// weight times localMap (odd dimensions) centred on it; the updated map is
// then smoothed with a Gaussian of width sigma in voxels, or, with
// smoothChangeOnly, just the level's change of it is, which leaves the map
// as the level found it smooth.
struct EstimateLevel {
    Volume<float> localMap;
    std::vector<float> weights;
    glm::dvec3 sigma;
    bool smoothChangeOnly = false;
};

// What the full estimate runs: the column-wise estimate with the Gaussian
// prefilter prefilterSigma, its map smoothed by startSmoothing, then the levels
// in order. All widths are in voxels.
// With start Transport the first map is the transport estimate instead.
struct EstimateSchedule {
    glm::dvec3 prefilterSigma;
    glm::dvec3 startSmoothing{1.5, 1.5, 1.5};
    std::vector<EstimateLevel> levels;
    StartEstimate start = StartEstimate::ColumnWise;
    TransportSettings transport;
};

// The estimate task's schedule for voxels of size voxel (in the frame of the
// estimate): three levels with box-shaped local maps of 7, 5 and 5 voxels,
// trial weights i * step in single precision (i from -6 to 6 by 2 with step
// 0.4, then -5 to 5 with steps 0.3 and 0.15), and smoothing widths 12, 6 and
// 2 over the square root of the voxel size, so wider along smaller voxels.
// The prefilter is 0.5 voxels across the columns and 4 over the row size
// along them.
//
// For the Jacobian-modulated estimate (options.jacobian) five levels: the first
// as above, then the second smoothing wider (8.4), a level of a 3-voxel box
// with weights i * 0.4 (i from -2 to 2) smoothing with 4, a fine level of a
// 5-voxel box with weights i * 0.2 (i from -3 to 3) smoothing with 2.5, and
// a last level of a 3-voxel box with weights i * 0.1 (i from -3 to 3)
// smoothing with 2 (all over the square root of the voxel size); the last two
// smooth only their change of the map. A box trial finds the mean
// displacement over its box, and smoothing the whole map flattens it further,
// so at the field's narrow peaks, at the front of the head and near the
// lowest slices, every level would take back part of what the levels before
// it climbed. The 3-voxel boxes average over a third of the
// 5-voxel box's extent; the fine levels, whose steps are small, keep the
// peaks that the coarse levels left and smooth only the scatter of their own
// votes. For rows of 1.5625 mm and more the fine level's width stays within
// its box's half-height, so that its trials carry no slope; the 3-voxel
// levels' trials carry the slope of their smoothed box (trialSlopeMap).
//
// With options.start Transport the estimate starts from the transport
// estimate, which already holds the field's peaks, and every level smooths
// only its change of the map, so that none of them flattens what the start
// captured.
EstimateSchedule task_estimate_schedule(const glm::dvec3& voxel,
                                        const EstimateOptions& options = {});

// Work done by the levels, one entry per level: the voxels visited (bright
// enough to be optimised) and the trials made (visits times weights).
struct EstimateCounters {
    std::vector<long long> visits;
    std::vector<long long> trials;
};

// Lets the caller of an estimate move the PA image between its levels: after
// the start map and after every level, realign is given the map as it stands
// and may write a new PA image, on the AP grid, into pa (the PA volume moved
// by a head motion that the map helps to find), and change the map by what
// it found together with the motion; it returns whether it did.
class PairRealignment {
  public:
    virtual ~PairRealignment() = default;
    virtual bool realign(Volume<float>& vdm, Volume<float>& pa) = 0;
};

// vol_ap is corrected by the map applied forwards, vol_pa by the map applied
// in reverse. options.measure steers the trials and is reported (the other
// measure is reported at the end). options.intensityCorrection modulates both
// inputs by the stretch of the map before every measurement. Progress,
// measures, processor time and the inverse-consistency verdict go to the log.
// When counters is given it is filled with the work of every level, and
// figures with what the log states. When realignment is given it may replace
// the PA image after the start and after every level; the measure lines then
// compare with the new one.
//
// options.jacobian compares the corrected images multiplied by their Jacobian
// factors (jacobian.h), AP by 1 + t' and PA by 1 - t' for the trial or current
// map t, in every trial and every whole-image measure; the bright-voxel test
// stays on the unmodulated images. It models the intensity change that the
// intensity correction approximates, so it replaces it: with jacobian the
// inputs are never intensity corrected.
Volume<float> estimate_vdm(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                           const EstimateSchedule& schedule, const EstimateOptions& options,
                           TNKTLog& log, EstimateCounters* counters = nullptr,
                           EstimateFigures* figures = nullptr,
                           PairRealignment* realignment = nullptr);

// The smoothing that ends a level: the map the level's trials left (vdm),
// or with level.smoothChangeOnly just its change from mapBefore, convolved
// with the level's 9x9x9 Gaussian, weighted by smoothingWeights and
// normalised, so that the voxels the level optimised count four times as much
// as the rest. mapBefore is read only with smoothChangeOnly.
void smoothLevelMap(Volume<float>& vdm, const Volume<float>& mapBefore, const EstimateLevel& level,
                    const Volume<float>& smoothingWeights);

// The same with the levels given as parallel lists: level i uses localMaps[i],
// weights[i] and sigmas[i]; the number of levels is localMaps.size(). The
// column-wise map is smoothed by 1.5 voxels.
Volume<float> estimate_vdm(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                           const glm::dvec3& prefilterSigma,
                           const std::vector<Volume<float>>& localMaps,
                           const std::vector<std::vector<float>>& weights,
                           const std::vector<glm::dvec3>& sigmas, const EstimateOptions& options,
                           TNKTLog& log);

// The whole-image measure of corrected images, each multiplied by its
// Jacobian factor under vdm (AP forwards, PA in reverse): with SSD the mean
// squared difference, else the NCC. The estimate's log reports it with the
// Jacobian option.
double jacobianModulatedMeasure(Measure measure, const Volume<float>& correctedAP,
                                const Volume<float>& correctedPA, const Volume<float>& vdm);

// The slope along y, per unit weight, that a trial of localMap stands for in
// the Jacobian-modulated estimate, on the grid of localMap. A trial only tests
// which shift suits the neighbourhood; the level keeps the chosen weight at the
// centre voxel and then smooths the map with the Gaussian of width sigma, so
// the box's own central difference, +-w/2 on its first and last rows, is an
// edge the map never gets, and it would penalise every non-zero trial.
// - Where the level's smoothing is wider along y than the box's half-height
//   (the coarse levels), the slope is that of localMap smoothed with the
//   level's 9-tap Gaussian (0 outside localMap): the smooth bump that a
//   neighbourhood voting alike leaves in the map.
// - Otherwise (a fine level) the smoothed box keeps most of the box's edges,
//   while the votes that the level smooths agree over regions larger than the
//   box; the slope is 0, and the trial is modulated by the start-of-level
//   map's slope alone, a Jacobian that lags by one level, as fits the small
//   changes of a fine level.
Volume<float> trialSlopeMap(const Volume<float>& localMap, const glm::dvec3& sigma);

// Writes apSource and paSource modulated by the stretch of the map into
// apOutput and paOutput: the y-derivative g of the inverse map gives the
// factor 1 - g, sampled forwards, for AP and 1 + g, sampled in reverse, for PA.
void correctIntensities(Volume<float>& apOutput, Volume<float>& paOutput,
                        const Volume<float>& apSource, const Volume<float>& paSource,
                        const Volume<float>& vdm);

// Index of the element of smallest absolute value, the first of equal
// minima; 0 for fewer than two elements.
int indexLowestAbsoluteValue(const std::vector<float>& values);
