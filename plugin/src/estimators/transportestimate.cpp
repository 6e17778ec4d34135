// Column-wise transport estimate: the pairing of equal cumulative signal per
// column, from the first row, from the last, and the choice between them.
#include "transportestimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "assertion.h"
#include "distance.h"
#include "estimatelog.h"
#include "mapsmoothing.h"
#include "parallel.h"
#include "rankedvalue.h"
#include "vdm.h"

namespace {

constexpr int kColumnsPerTask = 32;
// Signal levels paired per row of the column: enough that a bright row holds
// several, so that the pairing is resolved below a tenth of a voxel.
constexpr int kLevelsPerRow = 4;
// The weight of rows outside the columns' signal, whose displacement is only
// carried on from the last row inside it.
constexpr float kCarriedSupport = 0.01f;
// A column is paired only when both images hold at least this many rows'
// worth of signal at the pair's 99th percentile.
constexpr float kLeastColumnRows = 2.0f;

float signalOf(float value, float background) {
    return value > background ? value : 0.0f;
}

// The signal of a column, read in the direction step, as a density that runs
// linearly between the rows' values and falls to 0 one row beyond either end:
// density[k] is the value of the k-th row read, and cumulative[i] the signal
// before interval i, which spans from row i - 1 to row i.
double fillCumulative(const float* column, int ny, int step, float background,
                      std::vector<double>& density, std::vector<double>& cumulative) {
    density.resize(static_cast<std::size_t>(ny));
    for (int k = 0; k < ny; ++k) {
        density[static_cast<std::size_t>(k)] =
            signalOf(column[step > 0 ? k : ny - 1 - k], background);
    }
    cumulative.resize(static_cast<std::size_t>(ny) + 2);
    cumulative[0] = 0.0;
    for (int i = 0; i <= ny; ++i) {
        const double low = i > 0 ? density[static_cast<std::size_t>(i) - 1] : 0.0;
        const double high = i < ny ? density[static_cast<std::size_t>(i)] : 0.0;
        cumulative[static_cast<std::size_t>(i) + 1] =
            cumulative[static_cast<std::size_t>(i)] + 0.5 * (low + high);
    }
    return cumulative[static_cast<std::size_t>(ny) + 1];
}

// Walks the cumulative signal to the position, in rows, where it reaches
// level; interval only moves forward, so levels must be passed in increasing
// order. Inside an interval whose density runs from low to high the signal
// up to t is low*t + (high - low)*t^2/2.
double positionOfLevel(const std::vector<double>& density, const std::vector<double>& cumulative,
                       int ny, double level, int& interval) {
    while (interval < ny && cumulative[static_cast<std::size_t>(interval) + 1] < level) {
        ++interval;
    }
    const double low = interval > 0 ? density[static_cast<std::size_t>(interval) - 1] : 0.0;
    const double high = interval < ny ? density[static_cast<std::size_t>(interval)] : 0.0;
    const double signal = std::max(0.0, level - cumulative[static_cast<std::size_t>(interval)]);
    // The root of the quadratic in the form that stays exact as high - low
    // goes to 0.
    const double denominator =
        low + std::sqrt(std::max(0.0, low * low + 2.0 * (high - low) * signal));
    const double t = denominator > 0.0 ? std::clamp(2.0 * signal / denominator, 0.0, 1.0) : 0.0;
    return interval - 1 + t;
}

// Pairs the columns, read in the direction step (+1 from the first row, -1
// from the last), and writes the displacement of every row, in the column's
// own row order and sign, with the rows' support. With normalised the levels
// are fractions of each column's own signal; otherwise equal amounts of
// signal counted from the starting end, up to the smaller total.
void pairColumns(const float* ap, const float* pa, int ny, int step, bool normalised,
                 float background, TransportScratch& scratch, std::vector<double>& displacement,
                 std::vector<double>& support) {
    const double apTotal =
        fillCumulative(ap, ny, step, background, scratch.apDensity, scratch.apCumulative);
    const double paTotal =
        fillCumulative(pa, ny, step, background, scratch.paDensity, scratch.paCumulative);
    displacement.assign(static_cast<std::size_t>(ny), 0.0);
    support.assign(static_cast<std::size_t>(ny), 0.0);
    if (!(apTotal > 0.0 && paTotal > 0.0)) {
        return;
    }
    const double shared = std::min(apTotal, paTotal);
    const int levels = kLevelsPerRow * ny;
    int apRow = 0;
    int paRow = 0;
    // The pairs (midpoint, displacement) come in increasing midpoint; each
    // row between two of them takes the line between the two.
    double lastMidpoint = 0.0;
    double lastDisplacement = 0.0;
    int nextRow = 0;
    for (int j = 0; j < levels; ++j) {
        const double fraction = (j + 0.5) / levels;
        const double apPosition =
            positionOfLevel(scratch.apDensity, scratch.apCumulative, ny,
                            normalised ? fraction * apTotal : fraction * shared, apRow);
        const double paPosition =
            positionOfLevel(scratch.paDensity, scratch.paCumulative, ny,
                            normalised ? fraction * paTotal : fraction * shared, paRow);
        const double midpoint = 0.5 * (apPosition + paPosition);
        const double shift = 0.5 * (apPosition - paPosition);
        if (j == 0) {
            for (; nextRow < ny && nextRow <= midpoint; ++nextRow) {
                displacement[static_cast<std::size_t>(nextRow)] = shift;
                support[static_cast<std::size_t>(nextRow)] = kCarriedSupport;
            }
        } else {
            for (; nextRow < ny && nextRow <= midpoint; ++nextRow) {
                const double span = midpoint - lastMidpoint;
                const double t = span > 0.0 ? (nextRow - lastMidpoint) / span : 1.0;
                displacement[static_cast<std::size_t>(nextRow)] =
                    lastDisplacement + t * (shift - lastDisplacement);
                support[static_cast<std::size_t>(nextRow)] = 1.0;
            }
        }
        lastMidpoint = midpoint;
        lastDisplacement = shift;
    }
    for (; nextRow < ny; ++nextRow) {
        displacement[static_cast<std::size_t>(nextRow)] = lastDisplacement;
        support[static_cast<std::size_t>(nextRow)] = kCarriedSupport;
    }
    if (step < 0) {
        // Back to the column's row order: row k of the reversed columns is
        // row ny - 1 - k, and a displacement towards higher reversed rows is
        // one towards lower rows.
        std::reverse(displacement.begin(), displacement.end());
        std::reverse(support.begin(), support.end());
        for (double& value : displacement) {
            value = -value;
        }
    }
}

// Linear sample of a column, 0 beyond its ends.
double sampleColumn(const float* column, int ny, double y) {
    const double below = std::floor(y);
    const int row = static_cast<int>(below);
    const double t = y - below;
    const double a = row >= 0 && row < ny ? column[row] : 0.0;
    const double b = row + 1 >= 0 && row + 1 < ny ? column[row + 1] : 0.0;
    return a + t * (b - a);
}

// The squared disagreement of the columns corrected by the displacement, each
// times its Jacobian factor, row by row, into mismatch.
void correctedMismatch(const float* ap, const float* pa, int ny,
                       const std::vector<double>& displacement, std::vector<double>& mismatch) {
    mismatch.assign(static_cast<std::size_t>(ny), 0.0);
    for (int y = 0; y < ny; ++y) {
        const double d = displacement[static_cast<std::size_t>(y)];
        const double next = displacement[static_cast<std::size_t>(std::min(y + 1, ny - 1))];
        const double previous = displacement[static_cast<std::size_t>(std::max(y - 1, 0))];
        const double slope =
            ny > 1 ? (next - previous) / (std::min(y + 1, ny - 1) - std::max(y - 1, 0)) : 0.0;
        const double a = sampleColumn(ap, ny, y + d) * std::max(0.0, 1.0 + slope);
        const double b = sampleColumn(pa, ny, y - d) * std::max(0.0, 1.0 - slope);
        mismatch[static_cast<std::size_t>(y)] = (a - b) * (a - b);
    }
}

// The gain of the AP image over the PA image: the median, over the columns
// that hold signal in both and reach neither end of the field of view, of the
// ratio of their summed signal. A difference of receive gain between the scans
// changes every column alike, while dropout and signal leaving the field of
// view change a few; 1 when no column qualifies.
float gainOfAP(const Volume<float>& ap, const Volume<float>& pa, float background) {
    const int nx = ap.nx();
    const int ny = ap.ny();
    std::vector<double> ratios;
    for (int z = 0; z < ap.nz(); ++z) {
        for (int x = 0; x < nx; ++x) {
            const bool reachesAnEnd =
                ny > 0 && (ap.at(x, 0, z) > background || pa.at(x, 0, z) > background ||
                           ap.at(x, ny - 1, z) > background || pa.at(x, ny - 1, z) > background);
            if (reachesAnEnd) {
                continue;
            }
            double apSignal = 0.0;
            double paSignal = 0.0;
            for (int y = 0; y < ny; ++y) {
                apSignal += signalOf(ap.at(x, y, z), background);
                paSignal += signalOf(pa.at(x, y, z), background);
            }
            if (apSignal > 0.0 && paSignal > 0.0) {
                ratios.push_back(apSignal / paSignal);
            }
        }
    }
    if (ratios.empty()) {
        return 1.0f;
    }
    const auto middle = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
    std::nth_element(ratios.begin(), middle, ratios.end());
    return static_cast<float>(*middle);
}

// Gives the columns that were not paired (no support in any row) the
// displacements of the nearest paired columns with a small weight: along x
// within the slice, linearly between two, constant beyond the last; a slice
// without any paired column takes the nearest slice that has one.
void fillUnpairedColumns(Volume<float>& vdm, Volume<float>& support) {
    const int nx = vdm.nx();
    const int ny = vdm.ny();
    const int nz = vdm.nz();
    std::vector<char> paired(static_cast<std::size_t>(nx) * nz, 0);
    std::vector<char> slicePaired(static_cast<std::size_t>(nz), 0);
    for (int z = 0; z < nz; ++z) {
        for (int x = 0; x < nx; ++x) {
            for (int y = 0; y < ny; ++y) {
                if (support.at(x, y, z) > 0.0f) {
                    paired[static_cast<std::size_t>(z) * nx + x] = 1;
                    slicePaired[static_cast<std::size_t>(z)] = 1;
                    break;
                }
            }
        }
    }
    const auto isPaired = [&](int x, int z) {
        return paired[static_cast<std::size_t>(z) * nx + x] != 0;
    };
    for (int z = 0; z < nz; ++z) {
        if (slicePaired[static_cast<std::size_t>(z)] == 0) {
            continue;
        }
        int previous = -1;
        for (int x = 0; x <= nx; ++x) {
            if (x < nx && !isPaired(x, z)) {
                continue;
            }
            // Columns previous + 1 ... x - 1 lie between two paired ones (or
            // beyond the first or the last).
            for (int gap = previous + 1; gap < x && gap < nx; ++gap) {
                for (int y = 0; y < ny; ++y) {
                    float value = 0.0f;
                    if (previous >= 0 && x < nx) {
                        const float t =
                            static_cast<float>(gap - previous) / static_cast<float>(x - previous);
                        value =
                            vdm.at(previous, y, z) + t * (vdm.at(x, y, z) - vdm.at(previous, y, z));
                    } else {
                        value = vdm.at(previous >= 0 ? previous : x, y, z);
                    }
                    vdm.at(gap, y, z) = value;
                    support.at(gap, y, z) = kCarriedSupport;
                }
            }
            previous = x;
        }
    }
    for (int z = 0; z < nz; ++z) {
        if (slicePaired[static_cast<std::size_t>(z)] != 0) {
            continue;
        }
        int nearest = -1;
        for (int distance = 1; distance < nz && nearest < 0; ++distance) {
            for (int candidate : {z - distance, z + distance}) {
                if (nearest < 0 && candidate >= 0 && candidate < nz &&
                    slicePaired[static_cast<std::size_t>(candidate)] != 0) {
                    nearest = candidate;
                }
            }
        }
        if (nearest < 0) {
            return;
        }
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x) {
                vdm.at(x, y, z) = vdm.at(x, y, nearest);
                support.at(x, y, z) = kCarriedSupport;
            }
        }
    }
}

}  // namespace

void transportColumn(const float* ap, const float* pa, int ny, const ColumnPairing& pairing,
                     TransportScratch& scratch, float* displacement, float* support) {
    const float background = pairing.background;
    const bool bothEnds = pairing.bothEnds;
    double apSignal = 0.0;
    double paSignal = 0.0;
    for (int y = 0; y < ny; ++y) {
        apSignal += signalOf(ap[y], background);
        paSignal += signalOf(pa[y], background);
    }
    if (!(apSignal > pairing.leastSignal && paSignal > pairing.leastSignal)) {
        for (int y = 0; y < ny; ++y) {
            displacement[y] = 0.0f;
            support[y] = 0.0f;
        }
        return;
    }
    // Signal in a column's first or last row means that the object reaches
    // past that end of the field of view, where the two images lose or gain
    // different parts of it: the pairing starts at the other end. With both
    // ends reached each column's own total is paired.
    const bool reachesFirst = ny > 0 && (ap[0] > background || pa[0] > background);
    const bool reachesLast = ny > 0 && (ap[ny - 1] > background || pa[ny - 1] > background);
    enum class Pairing { Switched, FromFirst, FromLast, Normalised } choice = Pairing::Switched;
    if (!bothEnds || (reachesFirst && reachesLast)) {
        choice = Pairing::Normalised;
    } else if (reachesFirst) {
        choice = Pairing::FromLast;
    } else if (reachesLast) {
        choice = Pairing::FromFirst;
    }
    if (choice == Pairing::FromLast) {
        pairColumns(ap, pa, ny, -1, false, background, scratch, scratch.forward,
                    scratch.forwardSupport);
    } else {
        pairColumns(ap, pa, ny, 1, choice == Pairing::Normalised, background, scratch,
                    scratch.forward, scratch.forwardSupport);
    }
    if (choice == Pairing::Switched) {
        pairColumns(ap, pa, ny, -1, false, background, scratch, scratch.backward,
                    scratch.backwardSupport);
        // Where both columns hold the same signal the two pairings agree.
        // Where one loses signal, the pairing from the first row holds before
        // that place and the one from the last row after it: the switch goes
        // where the corrected columns disagree least in total.
        std::vector<double>& forwardMismatch = scratch.forwardMismatch;
        std::vector<double>& backwardMismatch = scratch.backwardMismatch;
        correctedMismatch(ap, pa, ny, scratch.forward, forwardMismatch);
        correctedMismatch(ap, pa, ny, scratch.backward, backwardMismatch);
        double total = 0.0;
        for (int y = 0; y < ny; ++y) {
            total += backwardMismatch[static_cast<std::size_t>(y)];
        }
        // switchRow: the first row that takes the backward pairing.
        double best = total;
        int switchRow = 0;
        for (int y = 0; y < ny; ++y) {
            total += forwardMismatch[static_cast<std::size_t>(y)] -
                     backwardMismatch[static_cast<std::size_t>(y)];
            if (total < best) {
                best = total;
                switchRow = y + 1;
            }
        }
        for (int y = switchRow; y < ny; ++y) {
            scratch.forward[static_cast<std::size_t>(y)] =
                scratch.backward[static_cast<std::size_t>(y)];
            scratch.forwardSupport[static_cast<std::size_t>(y)] =
                scratch.backwardSupport[static_cast<std::size_t>(y)];
        }
    }
    for (int y = 0; y < ny; ++y) {
        const double d = scratch.forward[static_cast<std::size_t>(y)];
        double weight = scratch.forwardSupport[static_cast<std::size_t>(y)];
        if (pairing.reference > 0.0f && weight >= 1.0) {
            // A position found in a column of density a is off by noise / a:
            // the row's variance goes with 1/a^2 + 1/p^2.
            const double a = sampleColumn(ap, ny, y + d) / pairing.reference;
            const double p = sampleColumn(pa, ny, y - d) / pairing.reference;
            const double precision = a * a * p * p / std::max(a * a + p * p, 1e-12);
            weight = std::clamp(precision, static_cast<double>(kCarriedSupport), 1.0);
        }
        displacement[y] = static_cast<float>(d);
        support[y] = static_cast<float>(weight);
    }
}

Volume<float> transportVDMestimate(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                                   const TransportSettings& settings, TNKTLog& log,
                                   EstimateFigures* figures) {
    PENDRA_ASSERT(vol_ap.dimensions() == vol_pa.dimensions());
    const glm::ivec3 dims = vol_ap.dimensions();
    const double originalSsd = ssd_norm(vol_ap, vol_pa);
    log << "SSD of original AP and PA volumes: " << logged(originalSsd);
    log.flush();
    if (figures != nullptr) {
        figures->originalSsd = originalSsd;
    }

    Volume<float> ap = vol_ap;
    Volume<float> pa = vol_pa;
    {
        const Volume<float> uniform(dims, 1.0f);
        smoothMapWeighted(ap, uniform, settings.prefilterSigma, FaceModel::Constant);
        smoothMapWeighted(pa, uniform, settings.prefilterSigma, FaceModel::Constant);
    }

    // The pair's 99th percentile sets the level of the signal.
    float level = 0.0f;
    const std::size_t values = static_cast<std::size_t>(ap.size()) + pa.size();
    if (values > 0) {
        level = valueAtRank({{ap.data(), static_cast<std::size_t>(ap.size())},
                             {pa.data(), static_cast<std::size_t>(pa.size())}},
                            values * 99 / 100);
    }
    const ColumnPairing pairing{settings.backgroundFraction * level, settings.bothEnds,
                                settings.densityWeights ? 0.5f * level : 0.0f,
                                kLeastColumnRows * level};
    if (settings.equaliseGain) {
        const float gain = gainOfAP(ap, pa, pairing.background);
        pa *= gain;
    }

    Volume<float> vdm(dims, 0.0f);
    Volume<float> support(dims, 0.0f);
    const int nx = dims.x;
    const int ny = dims.y;
    parallel::forRange(nx * dims.z, kColumnsPerTask, [&](int begin, int end) {
        TransportScratch scratch;
        std::vector<float> apColumn(static_cast<std::size_t>(ny));
        std::vector<float> paColumn(static_cast<std::size_t>(ny));
        std::vector<float> displacement(static_cast<std::size_t>(ny));
        std::vector<float> rowSupport(static_cast<std::size_t>(ny));
        for (int c = begin; c < end; ++c) {
            const int z = c / nx;
            const int x = c - z * nx;
            for (int y = 0; y < ny; ++y) {
                apColumn[static_cast<std::size_t>(y)] = ap.at(x, y, z);
                paColumn[static_cast<std::size_t>(y)] = pa.at(x, y, z);
            }
            transportColumn(apColumn.data(), paColumn.data(), ny, pairing, scratch,
                            displacement.data(), rowSupport.data());
            for (int y = 0; y < ny; ++y) {
                vdm.at(x, y, z) = displacement[static_cast<std::size_t>(y)];
                support.at(x, y, z) = rowSupport[static_cast<std::size_t>(y)];
            }
        }
    });
    fillUnpairedColumns(vdm, support);
    // The residual of the first smoothing, smoothed wider and added back,
    // takes back most of what the first took from the field's peaks
    // (twicing), with little of the noise.
    const Volume<float> paired = vdm;
    smoothMapWeighted(vdm, support, settings.smoothingSigma, settings.faceModel);
    if (settings.residualSigma.x > 0.0 || settings.residualSigma.y > 0.0 ||
        settings.residualSigma.z > 0.0) {
        Volume<float> residual = paired - vdm;
        smoothMapWeighted(residual, support, settings.residualSigma, settings.faceModel);
        vdm = vdm + residual;
    }
    // Columns of background noise pair at random; their folds go.
    smoothErrors(vdm);
    Volume<float> correctedAP(dims);
    Volume<float> correctedPA(dims);
    applyVdmYLinear(correctedAP, vol_ap, vdm, false);
    applyVdmYLinearReverse(correctedPA, vol_pa, vdm);
    const double transportSsd = ssd_norm(correctedAP, correctedPA);
    log << "SSD after applying transport VDM: " << logged(transportSsd);
    log.flush();
    if (figures != nullptr) {
        figures->transportSsd = transportSsd;
    }
    return vdm;
}
