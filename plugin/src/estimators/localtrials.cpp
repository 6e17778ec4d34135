// One level's sweep of local trials: a pass in storage order decides the
// visits, and the trials of the visited voxels follow it in parallel. The
// costs of one voxel's trials come from evaluateTrials, which a variant of
// the cost replaces; what a trial leaves in the images (lastTrialSample and
// the samples it carries) stays as it is. Under a local map of one value (the
// estimate task's boxes) the samples do not depend on the voxel, so the
// trials of a block of voxels share them (evaluateSharedTrials) and the visit
// pass reads what earlier voxels left without searching them; a variant of
// the cost changes both paths alike.
#include "localtrials.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "assertion.h"
#include "distance.h"
#include "jacobian.h"
#include "parallel.h"
#include "processor.h"
#include "storage.h"
#include "vdm.h"

namespace {

// A voxel is visited when either working image is brighter than this.
constexpr float kBrightVoxel = 100.0f;
constexpr float kVisitedWeight = 1.0f;
// The weights are evaluated in groups of this many, one AVX2 register of floats.
constexpr int kLanes = 8;
// Visited voxels per parallel task: enough to amortise the task's scratch.
constexpr int kVoxelsPerTask = 32;

// AP is corrected by the map applied forwards, PA by the map applied in reverse.
enum Image : int { kAP = 0, kPA = 1 };
constexpr float kDirection[2] = {1.0f, -1.0f};

// What a sweep reads, as arrays in storage order.
struct Level {
    glm::ivec3 dims;
    glm::ivec3 half;  // half-widths of the local map
    int lx;
    int ly;
    const float* map;
    const float* local;
    const float* corrected[2];
    // Both inputs with every column contiguous, (z * nx + x) * ny + y, so
    // that the rows a position's trials read lie side by side. A few values
    // of padding let a window of kLanes rows start at any row.
    std::unique_ptr<float[]> columns[2];
    // The trial weights, padded to whole groups with copies of the last one;
    // the padding lanes are computed and never read.
    std::vector<float> weights;
    int weightCount;
    float lastRow;
    // The Jacobian-modulated cost's slopes, or none.
    const float* mapSlope = nullptr;
    const float* localSlope = nullptr;
    // Whether every value of the local map has the same bits, as in the
    // estimate task's boxes of ones.
    bool uniformLocal = false;
    // With slopes, whether the local slope is 0 everywhere (the finest level
    // of the task's schedule): then t' = slope + w·0 gives every weight the
    // same factor at a position, and shared samples carry their factors.
    bool flatLocalSlope = false;

    int index(glm::ivec3 p) const { return (p.z * dims.y + p.y) * dims.x + p.x; }
    int paddedCount() const { return static_cast<int>(weights.size()); }
};

Level makeLevel(const Volume<float>& vdm, const TrialImages& images, const Volume<float>& localMap,
                const std::vector<float>& weights) {
    Level level;
    level.dims = vdm.dimensions();
    level.half = localMap.dimensions() / 2;
    level.lx = localMap.nx();
    level.ly = localMap.ny();
    level.map = vdm.data();
    level.local = localMap.data();
    const int nx = level.dims.x;
    const int ny = level.dims.y;
    const Volume<float>* inputs[2] = {&images.apInput, &images.paInput};
    // Every element is written once, by the slices in parallel, so the
    // buffers' first touch is spread over the threads too.
    const std::size_t count = static_cast<std::size_t>(vdm.size());
    for (int image : {kAP, kPA}) {
        level.columns[image].reset(new float[count + kLanes]);
        std::fill_n(level.columns[image].get() + count, kLanes, 0.0f);
    }
    parallel::forRange(level.dims.z, 1, [&](int zBegin, int zEnd) {
        for (int image : {kAP, kPA}) {
            const float* input = inputs[image]->data();
            for (int z = zBegin; z < zEnd; ++z) {
                for (int y = 0; y < ny; ++y) {
                    const float* row = input + (z * ny + y) * nx;
                    float* column = level.columns[image].get() + z * nx * ny + y;
                    for (int x = 0; x < nx; ++x) {
                        column[x * ny] = row[x];
                    }
                }
            }
        }
    });
    level.corrected[kAP] = images.correctedAP.data();
    level.corrected[kPA] = images.correctedPA.data();
    level.weightCount = static_cast<int>(weights.size());
    const int groups = (level.weightCount + kLanes - 1) / kLanes;
    level.weights.assign(static_cast<std::size_t>(groups * kLanes), weights.back());
    std::copy(weights.begin(), weights.end(), level.weights.begin());
    level.lastRow = static_cast<float>(level.dims.y - 1);
    level.uniformLocal = std::all_of(level.local, level.local + localMap.size(), [&](float value) {
        return std::memcmp(&value, level.local, sizeof(float)) == 0;
    });
    return level;
}

// One position of a neighbourhood, with what a trial there reads.
struct TrialVoxel {
    int index;
    int columnStart;  // where the position's column starts in Level::columns
    float row;
    float localValue;    // the local map where it covers the position
    float displacement;  // the start map at the position
    // The modulated cost's t' = slope + w·localSlope at the position.
    float slope;
    float localSlope;
};

// The sample row of a trial, in the order in which the fast local application forms it.
inline float trialRow(const TrialVoxel& voxel, float weight, float direction) {
    const float change = voxel.localValue * weight + voxel.displacement;
    return voxel.row + change * direction;
}

// Which voxels the sweep visits, with the number of visited voxels before
// every index, so that a range of indices is tested for visits at once.
// The buffers never grow, so that the trials can read what is recorded while
// later indices are being recorded.
class Visits {
  public:
    explicit Visits(int count)
        : visited_(storage::allocate<unsigned char>({countBelowLimit(count)})),
          before_(storage::allocate<int>({count + 1})),
          order_(storage::allocate<int>({count})) {
        // All zero, as the slices fill them side by side: the first touch of
        // these megabytes is then spread over the threads instead of lying
        // on the path that decides the visits.
        constexpr int kElementsPerTask = 1 << 16;
        parallel::forRange(count + 1, kElementsPerTask, [&](int first, int end) {
            std::fill(before_.get() + first, before_.get() + end, 0);
            const int inCount = std::min(end, count);
            if (first < inCount) {
                std::fill(visited_.get() + first, visited_.get() + inCount, 0);
                std::fill(order_.get() + first, order_.get() + inCount, 0);
            }
        });
    }

    // Indices are recorded in ascending order.
    void record(int index, bool visited) {
        visited_[index] = visited ? 1 : 0;
        before_[index + 1] = before_[index] + (visited ? 1 : 0);
        if (visited) {
            order_[before_[index]] = index;
        }
    }
    bool visited(int index) const { return visited_[index] != 0; }
    // Whether each voxel from rowStart on was visited (1) or not (0), all recorded.
    const unsigned char* row(int rowStart) const { return visited_.get() + rowStart; }
    // first <= last, both recorded.
    bool anyBetween(int first, int last) const { return before_[last + 1] != before_[first]; }
    // The number of visited voxels among the first count indices, all recorded.
    int visitedBefore(int count) const { return before_[count]; }
    // The index of the n-th visited voxel, counted from 0.
    int visitedIndex(int n) const { return order_[n]; }

  private:
    // The counts of visits run to count itself.
    static int countBelowLimit(int count) {
        PENDRA_ASSERT(count < std::numeric_limits<int>::max());
        return count;
    }

    storage::Buffer<unsigned char> visited_;
    storage::Buffer<int> before_;
    storage::Buffer<int> order_;
};

// What the trials of one visited voxel leave in an image at a position of its
// neighbourhood: the sample of the last weight whose row falls inside. False
// when no row does, and the position keeps what it held.
bool lastTrialSample(const Level& level, const TrialVoxel& voxel, Image image, float& value) {
    const float* column = level.columns[image].get() + voxel.columnStart;
    for (int k = level.weightCount - 1; k >= 0; --k) {
        if (sampleColumnStrictlyInside(value, column, 1,
                                       trialRow(voxel, level.weights[k], kDirection[image]),
                                       level.lastRow)) {
            return true;
        }
    }
    return false;
}

// The values the images hold at position p when the voxel at centre comes to
// its visit test and trials, for the images asked for (wanted[image]): what
// the last earlier visited voxel whose trials wrote p left there, or the
// corrected image if none did. The earlier voxels whose neighbourhoods hold p
// lie in the local map's box around p; they are searched backwards from
// centre, a whole row of them skipped when none of it was visited, once for
// both images.
void valuesBefore(const Level& level, const Visits& visits, glm::ivec3 centre, glm::ivec3 p,
                  const bool wanted[2], float values[2]) {
    const int centreIndex = level.index(centre);
    const int pIndex = level.index(p);
    bool found[2] = {!wanted[kAP], !wanted[kPA]};
    const auto finish = [&] {
        for (int image : {kAP, kPA}) {
            if (!found[image]) {
                values[image] = level.corrected[image][pIndex];
            }
        }
    };
    const glm::ivec3 low = glm::max(p - level.half, glm::ivec3(0));
    const glm::ivec3 high = glm::min(p + level.half, level.dims - 1);
    const int lastCandidate = centreIndex - 1;
    const int firstCandidate = level.index(low);
    if (lastCandidate < firstCandidate || !visits.anyBetween(firstCandidate, lastCandidate)) {
        finish();
        return;
    }
    TrialVoxel voxel{pIndex,
                     (p.z * level.dims.x + p.x) * level.dims.y,
                     static_cast<float>(p.y),
                     0.0f,
                     level.map[pIndex],
                     0.0f,
                     0.0f};
    const glm::ivec3 toLocal = p + level.half;
    for (int z = std::min(high.z, centre.z); z >= low.z; --z) {
        const int topRow = z == centre.z ? std::min(high.y, centre.y) : high.y;
        for (int y = topRow; y >= low.y; --y) {
            const int rowStart = (z * level.dims.y + y) * level.dims.x;
            const int first = rowStart + low.x;
            const int last = std::min(rowStart + high.x, lastCandidate);
            if (last < first || !visits.anyBetween(first, last)) {
                continue;
            }
            // The local map of the voxel at x = i - rowStart covers p at p.x - x + half.x.
            const int localAtRowStart =
                ((toLocal.z - z) * level.ly + toLocal.y - y) * level.lx + toLocal.x + rowStart;
            for (int i = last; i >= first; --i) {
                if (!visits.visited(i)) {
                    continue;
                }
                voxel.localValue = level.local[localAtRowStart - i];
                for (int image : {kAP, kPA}) {
                    if (!found[image]) {
                        found[image] =
                            lastTrialSample(level, voxel, static_cast<Image>(image), values[image]);
                    }
                }
                if (found[kAP] && found[kPA]) {
                    return;
                }
            }
        }
    }
    finish();
}

float valueBefore(const Level& level, const Visits& visits, glm::ivec3 centre, glm::ivec3 p,
                  Image image) {
    const bool wanted[2] = {image == kAP, image == kPA};
    float values[2] = {0.0f, 0.0f};
    valuesBefore(level, visits, centre, p, wanted, values);
    return values[image];
}

// The visit test on the values both images hold at a voxel; both passes
// that decide the visits use it.
bool passesVisitTest(const float values[2]) {
    return values[kAP] > kBrightVoxel || values[kPA] > kBrightVoxel;
}

// The visits, decided in storage order: each visit test reads the images as
// the trials of the voxels visited before it left them. After every row it
// reports the number of rows decided so far.
void decideVisits(const Level& level, Visits& visits, const std::function<void(int)>& rowsDecided) {
    int index = 0;
    for (int z = 0; z < level.dims.z; ++z) {
        for (int y = 0; y < level.dims.y; ++y) {
            for (int x = 0; x < level.dims.x; ++x, ++index) {
                const glm::ivec3 voxel(x, y, z);
                const bool both[2] = {true, true};
                float values[2];
                valuesBefore(level, visits, voxel, voxel, both, values);
                visits.record(index, passesVisitTest(values));
            }
            rowsDecided(z * level.dims.y + y + 1);
        }
    }
}

// decideVisits under a local map of one value. Every earlier visited voxel
// whose neighbourhood holds a voxel left the same value there, the sample of
// the last weight whose row falls inside, if any; so a voxel's visit test
// reads that sample when any earlier voxel in the box around it was visited,
// and the corrected image otherwise. Neither value depends on the visits, so
// both outcomes of every voxel's test are found first, side by side, and the
// pass in storage order only picks one by whether the voxel was written.
// Which voxels of the box's earlier rows were visited is gathered once per row.
constexpr unsigned char kVisitedUnwritten = 1;
constexpr unsigned char kVisitedWritten = 2;

// target[x] |= row[x], in blocks of a fixed length that the compiler vectorises.
void orInto(unsigned char* __restrict target, const unsigned char* __restrict row, int count) {
    constexpr int kBlock = 32;
    int x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        for (int k = 0; k < kBlock; ++k) {
            target[x + k] |= row[x + k];
        }
    }
    for (; x < count; ++x) {
        target[x] |= row[x];
    }
}

std::vector<unsigned char> visitTestOutcomes(const Level& level) {
    const glm::ivec3 dims = level.dims;
    std::vector<unsigned char> outcomes(static_cast<std::size_t>(dims.x) * dims.y * dims.z);
    parallel::forRange(dims.z, 1, [&](int zBegin, int zEnd) {
        for (int z = zBegin; z < zEnd; ++z) {
            for (int y = 0; y < dims.y; ++y) {
                int index = (z * dims.y + y) * dims.x;
                for (int x = 0; x < dims.x; ++x, ++index) {
                    const float unwritten[2] = {level.corrected[kAP][index],
                                                level.corrected[kPA][index]};
                    float written[2] = {unwritten[kAP], unwritten[kPA]};
                    const TrialVoxel voxel{index,
                                           (z * dims.x + x) * dims.y,
                                           static_cast<float>(y),
                                           level.local[0],
                                           level.map[index],
                                           0.0f,
                                           0.0f};
                    for (int image : {kAP, kPA}) {
                        lastTrialSample(level, voxel, static_cast<Image>(image), written[image]);
                    }
                    outcomes[index] = static_cast<unsigned char>(
                        (passesVisitTest(unwritten) ? kVisitedUnwritten : 0) |
                        (passesVisitTest(written) ? kVisitedWritten : 0));
                }
            }
        }
    });
    return outcomes;
}

void decideVisitsOfUniformLocal(const Level& level, Visits& visits,
                                const std::function<void(int)>& rowsDecided) {
    const glm::ivec3 dims = level.dims;
    const glm::ivec3 half = level.half;
    const std::vector<unsigned char> outcomes = visitTestOutcomes(level);
    std::vector<unsigned char> earlierRows(static_cast<std::size_t>(dims.x));
    std::vector<unsigned char> nearEarlier(static_cast<std::size_t>(dims.x));
    int index = 0;
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            // The voxels of the rows before this one in the box, column by column.
            std::fill(earlierRows.begin(), earlierRows.end(), 0);
            const int yLow = std::max(y - half.y, 0);
            const int yHigh = std::min(y + half.y, dims.y - 1);
            for (int zz = std::max(z - half.z, 0); zz <= z; ++zz) {
                const int lastRow = zz == z ? y - 1 : yHigh;
                for (int yy = yLow; yy <= lastRow; ++yy) {
                    orInto(earlierRows.data(), visits.row((zz * dims.y + yy) * dims.x), dims.x);
                }
            }
            // Whether any column within half.x of x holds one: the last such
            // column up to x + half.x lies at x - half.x or later.
            int lastMarked = std::numeric_limits<int>::min() / 2;
            for (int x = 0; x < std::min(half.x, dims.x); ++x) {
                lastMarked = earlierRows[x] != 0 ? x : lastMarked;
            }
            for (int x = 0; x < dims.x; ++x) {
                const int ahead = x + half.x;
                if (ahead < dims.x && earlierRows[ahead] != 0) {
                    lastMarked = ahead;
                }
                nearEarlier[x] = lastMarked >= x - half.x ? 1 : 0;
            }
            int lastVisitedX = std::numeric_limits<int>::min() / 2;
            for (int x = 0; x < dims.x; ++x, ++index) {
                const bool written = nearEarlier[x] != 0 || x - lastVisitedX <= half.x;
                const bool visited =
                    (outcomes[index] & (written ? kVisitedWritten : kVisitedUnwritten)) != 0;
                visits.record(index, visited);
                if (visited) {
                    lastVisitedX = x;
                }
            }
            rowsDecided(z * dims.y + y + 1);
        }
    }
}

// Per-thread scratch of the trials of one voxel: its neighbourhood, the
// samples of one position for every weight (portable) or the samples that
// carry from one group of weights into the next (AVX2), and every weight's sums.
struct TrialScratch {
    explicit TrialScratch(const Level& level) {
        const std::size_t lanes = static_cast<std::size_t>(level.paddedCount());
        const std::size_t positions = static_cast<std::size_t>(
            (2 * level.half.x + 1) * (2 * level.half.y + 1) * (2 * level.half.z + 1));
        neighbourhood.reserve(positions);
        for (int image : {kAP, kPA}) {
            samples[image].resize(lanes);
            carried[image].resize(positions);
        }
        squares.resize(lanes);
        for (std::vector<float>& s : sums) {
            s.resize(lanes);
        }
        costs.resize(static_cast<std::size_t>(level.weightCount));
    }

    void clearSums() {
        std::fill(squares.begin(), squares.end(), 0.0);
        for (std::vector<float>& s : sums) {
            std::fill(s.begin(), s.end(), 0.0f);
        }
    }

    std::vector<TrialVoxel> neighbourhood;
    std::vector<float> samples[2];
    std::vector<float> carried[2];
    // SSD: the sum of squared differences per weight. NCC: per weight the
    // sums of a, a², b, b² and ab, in this order.
    std::vector<double> squares;
    std::vector<float> sums[5];
    std::vector<double> costs;
};

// The neighbourhood of a voxel, clipped to the volume, x innermost.
void collectNeighbourhood(const Level& level, glm::ivec3 centre, std::vector<TrialVoxel>& voxels) {
    voxels.clear();
    const glm::ivec3 low = glm::max(centre - level.half, glm::ivec3(0));
    const glm::ivec3 high = glm::min(centre + level.half, level.dims - 1);
    const glm::ivec3 toLocal = level.half - centre;
    const int nx = level.dims.x;
    const int ny = level.dims.y;
    for (int zz = low.z; zz <= high.z; ++zz) {
        for (int yy = low.y; yy <= high.y; ++yy) {
            const int rowStart = (zz * ny + yy) * nx;
            const int localRowStart =
                ((zz + toLocal.z) * level.ly + yy + toLocal.y) * level.lx + toLocal.x;
            const bool edgeRow = yy == 0 || yy == ny - 1;
            for (int xx = low.x; xx <= high.x; ++xx) {
                const int index = rowStart + xx;
                TrialVoxel voxel{index,
                                 (zz * nx + xx) * ny,
                                 static_cast<float>(yy),
                                 level.local[localRowStart + xx],
                                 level.map[index],
                                 0.0f,
                                 0.0f};
                if (level.mapSlope != nullptr) {
                    voxel.slope = level.mapSlope[index];
                    voxel.localSlope = edgeRow ? 0.0f : level.localSlope[localRowStart + xx];
                }
                voxels.push_back(voxel);
            }
        }
    }
}

glm::ivec3 positionOf(const Level& level, int index) {
    const int row = index / level.dims.x;
    return glm::ivec3(index - row * level.dims.x, row % level.dims.y, row / level.dims.y);
}

// What a weight whose row falls outside leaves at a position: the sample of
// the weight before it, or for the first weight the value that earlier
// voxels left there.
float carriedSample(const Level& level, const Visits& visits, glm::ivec3 centre,
                    const TrialVoxel& voxel, Image image, const float* samples, int k) {
    return k == 0 ? valueBefore(level, visits, centre, positionOf(level, voxel.index), image)
                  : samples[k - 1];
}

// The samples of every weight's trial at one position of one image.
void sampleWeightsPortable(const Level& level, const Visits& visits, glm::ivec3 centre,
                           const TrialVoxel& voxel, Image image, float* samples) {
    const float* column = level.columns[image].get() + voxel.columnStart;
    for (int k = 0; k < level.weightCount; ++k) {
        if (!sampleColumnStrictlyInside(samples[k], column, 1,
                                        trialRow(voxel, level.weights[k], kDirection[image]),
                                        level.lastRow)) {
            samples[k] = carriedSample(level, visits, centre, voxel, image, samples, k);
        }
    }
}

void accumulatePortable(bool useSSD, int count, const float* a, const float* b,
                        TrialScratch& scratch) {
    if (useSSD) {
        double* squares = scratch.squares.data();
        for (int k = 0; k < count; ++k) {
            squares[k] += measure_terms::squaredDifference(a[k], b[k]);
        }
        return;
    }
    float* sumA = scratch.sums[0].data();
    float* sumA2 = scratch.sums[1].data();
    float* sumB = scratch.sums[2].data();
    float* sumB2 = scratch.sums[3].data();
    float* sumAB = scratch.sums[4].data();
    for (int k = 0; k < count; ++k) {
        sumA[k] += a[k];
        sumA2[k] += a[k] * a[k];
        sumB[k] += b[k];
        sumB2[k] += b[k] * b[k];
        sumAB[k] += a[k] * b[k];
    }
}

// The Jacobian-modulated cost compares the samples times their factors
// under each weight's slope; the images keep the samples themselves.
void modulateSamples(const Level& level, float mapSlope, float localSlope, float* a, float* b) {
    for (int k = 0; k < level.weightCount; ++k) {
        const float slope = mapSlope + level.weights[k] * localSlope;
        a[k] = a[k] * jacobianFactor(slope, false);
        b[k] = b[k] * jacobianFactor(slope, true);
    }
}

// Position after position, every weight's samples and then every weight's sums.
void evaluateTrialsPortable(const Level& level, const Visits& visits, glm::ivec3 centre,
                            bool useSSD, TrialScratch& scratch) {
    float* apSamples = scratch.samples[kAP].data();
    float* paSamples = scratch.samples[kPA].data();
    const bool modulated = level.mapSlope != nullptr;
    for (const TrialVoxel& voxel : scratch.neighbourhood) {
        sampleWeightsPortable(level, visits, centre, voxel, kAP, apSamples);
        sampleWeightsPortable(level, visits, centre, voxel, kPA, paSamples);
        if (modulated) {
            modulateSamples(level, voxel.slope, voxel.localSlope, apSamples, paSamples);
        }
        accumulatePortable(useSSD, level.weightCount, apSamples, paSamples, scratch);
    }
}

#if defined(__x86_64__)

// The samples of one group of weights at one position of one image, t their
// rows: the portable sampling with the same single-precision operations in
// the same order per lane. The rows that the lanes read usually lie within
// kLanes of each other, so they come from one window of the contiguous
// column, picked by permutes (gathers are slow on many processors). lanes is
// the number of real weights in the group; carriedIn the sample of the
// previous group's last weight.
inline __attribute__((target("avx2"), always_inline)) __m256 groupSamplesAVX2(
    const Level& level, const Visits& visits, glm::ivec3 centre, const TrialVoxel& voxel,
    Image image, __m256 t, int k0, int lanes, float carriedIn) {
    const float* column = level.columns[image].get() + voxel.columnStart;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 inside =
        _mm256_and_ps(_mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_GT_OQ),
                      _mm256_cmp_ps(t, _mm256_set1_ps(level.lastRow), _CMP_LT_OQ));
    const int laneMask = (1 << lanes) - 1;
    const int insideMask = _mm256_movemask_ps(inside) & laneMask;
    __m256 value = _mm256_setzero_ps();
    if (insideMask != 0) {
        const __m256i below = _mm256_cvttps_epi32(t);
        const __m256i above = _mm256_cvttps_epi32(_mm256_add_ps(t, one));
        const __m256 f = _mm256_sub_ps(t, _mm256_cvtepi32_ps(below));
        // The lowest row that an inside lane reads.
        __m256i lowest = _mm256_blendv_epi8(_mm256_set1_epi32(std::numeric_limits<int>::max()),
                                            below, _mm256_castps_si256(inside));
        lowest = _mm256_min_epi32(lowest, _mm256_permute2x128_si256(lowest, lowest, 1));
        lowest = _mm256_min_epi32(lowest, _mm256_shuffle_epi32(lowest, _MM_SHUFFLE(1, 0, 3, 2)));
        lowest = _mm256_min_epi32(lowest, _mm256_shuffle_epi32(lowest, _MM_SHUFFLE(2, 3, 0, 1)));
        const int base = _mm256_cvtsi256_si32(lowest);
        const __m256i lowOffset = _mm256_sub_epi32(below, _mm256_set1_epi32(base));
        const __m256i highOffset = _mm256_sub_epi32(above, _mm256_set1_epi32(base));
        const __m256 beyondWindow = _mm256_and_ps(
            _mm256_castsi256_ps(_mm256_cmpgt_epi32(highOffset, _mm256_set1_epi32(kLanes - 1))),
            inside);
        if ((_mm256_movemask_ps(beyondWindow) & laneMask) == 0) {
            const __m256 window = _mm256_loadu_ps(column + base);
            const __m256 low = _mm256_permutevar8x32_ps(window, lowOffset);
            const __m256 high = _mm256_permutevar8x32_ps(window, highOffset);
            value =
                _mm256_add_ps(_mm256_mul_ps(f, high), _mm256_mul_ps(_mm256_sub_ps(one, f), low));
        } else {
            alignas(32) float rows[kLanes];
            alignas(32) float values[kLanes] = {};
            _mm256_store_ps(rows, t);
            for (int lane = 0; lane < lanes; ++lane) {
                sampleColumnStrictlyInside(values[lane], column, 1, rows[lane], level.lastRow);
            }
            value = _mm256_load_ps(values);
        }
    }
    if (insideMask != laneMask) {
        alignas(32) float values[kLanes];
        _mm256_store_ps(values, value);
        for (int lane = 0; lane < lanes; ++lane) {
            if (((insideMask >> lane) & 1) == 0) {
                values[lane] = lane > 0 ? values[lane - 1]
                               : k0 > 0
                                   ? carriedIn
                                   : carriedSample(level, visits, centre, voxel, image, values, 0);
            }
        }
        value = _mm256_load_ps(values);
    }
    return value;
}

inline __attribute__((target("avx2"))) float lane(__m256 values, int index) {
    alignas(32) float lanes[kLanes];
    _mm256_store_ps(lanes, values);
    return lanes[index];
}

// Group of eight weights after group, position after position, each lane
// summing its own weight's terms in position order in registers. modulated:
// the terms are those of the samples times their Jacobian factors, with the
// operations of modulateSamples.
template <bool useSSD, bool modulated>
__attribute__((target("avx2"))) void evaluateTrialsAVX2(const Level& level, const Visits& visits,
                                                        glm::ivec3 centre, TrialScratch& scratch) {
    const std::vector<TrialVoxel>& voxels = scratch.neighbourhood;
    const int count = static_cast<int>(voxels.size());
    float* apCarried = scratch.carried[kAP].data();
    float* paCarried = scratch.carried[kPA].data();
    for (int k0 = 0; k0 < level.weightCount; k0 += kLanes) {
        const int lanes = std::min(kLanes, level.weightCount - k0);
        const bool carriesOn = k0 + kLanes < level.weightCount;
        const __m256 weight = _mm256_loadu_ps(level.weights.data() + k0);
        __m256d squaresLow = _mm256_setzero_pd();
        __m256d squaresHigh = _mm256_setzero_pd();
        __m256 sumA = _mm256_setzero_ps();
        __m256 sumA2 = _mm256_setzero_ps();
        __m256 sumB = _mm256_setzero_ps();
        __m256 sumB2 = _mm256_setzero_ps();
        __m256 sumAB = _mm256_setzero_ps();
        for (int i = 0; i < count; ++i) {
            const TrialVoxel& voxel = voxels[i];
            const __m256 change =
                _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(voxel.localValue), weight),
                              _mm256_set1_ps(voxel.displacement));
            const __m256 row = _mm256_set1_ps(voxel.row);
            const __m256 apRow =
                _mm256_add_ps(row, _mm256_mul_ps(change, _mm256_set1_ps(kDirection[kAP])));
            const __m256 paRow =
                _mm256_add_ps(row, _mm256_mul_ps(change, _mm256_set1_ps(kDirection[kPA])));
            __m256 a =
                groupSamplesAVX2(level, visits, centre, voxel, kAP, apRow, k0, lanes, apCarried[i]);
            __m256 b =
                groupSamplesAVX2(level, visits, centre, voxel, kPA, paRow, k0, lanes, paCarried[i]);
            if (carriesOn) {
                apCarried[i] = lane(a, lanes - 1);
                paCarried[i] = lane(b, lanes - 1);
            }
            if constexpr (modulated) {
                // max(0, f) as jacobianFactor's std::max(f, 0.0f), NaN included.
                const __m256 one = _mm256_set1_ps(1.0f);
                const __m256 slope =
                    _mm256_add_ps(_mm256_set1_ps(voxel.slope),
                                  _mm256_mul_ps(weight, _mm256_set1_ps(voxel.localSlope)));
                a = _mm256_mul_ps(a, _mm256_max_ps(_mm256_setzero_ps(), _mm256_add_ps(one, slope)));
                b = _mm256_mul_ps(b, _mm256_max_ps(_mm256_setzero_ps(), _mm256_sub_ps(one, slope)));
            }
            if constexpr (useSSD) {
                const __m256 difference = _mm256_sub_ps(a, b);
                const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(difference));
                const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(difference, 1));
                squaresLow = _mm256_add_pd(squaresLow, _mm256_mul_pd(low, low));
                squaresHigh = _mm256_add_pd(squaresHigh, _mm256_mul_pd(high, high));
            } else {
                sumA = _mm256_add_ps(sumA, a);
                sumA2 = _mm256_add_ps(sumA2, _mm256_mul_ps(a, a));
                sumB = _mm256_add_ps(sumB, b);
                sumB2 = _mm256_add_ps(sumB2, _mm256_mul_ps(b, b));
                sumAB = _mm256_add_ps(sumAB, _mm256_mul_ps(a, b));
            }
        }
        if constexpr (useSSD) {
            _mm256_storeu_pd(scratch.squares.data() + k0, squaresLow);
            _mm256_storeu_pd(scratch.squares.data() + k0 + 4, squaresHigh);
        } else {
            _mm256_storeu_ps(scratch.sums[0].data() + k0, sumA);
            _mm256_storeu_ps(scratch.sums[1].data() + k0, sumA2);
            _mm256_storeu_ps(scratch.sums[2].data() + k0, sumB);
            _mm256_storeu_ps(scratch.sums[3].data() + k0, sumB2);
            _mm256_storeu_ps(scratch.sums[4].data() + k0, sumAB);
        }
    }
}

#endif

// The costs from every weight's sums over a neighbourhood of count positions.
void finishCosts(const Level& level, bool useSSD, int positions, TrialScratch& scratch) {
    const float count = static_cast<float>(positions);
    for (int k = 0; k < level.weightCount; ++k) {
        if (useSSD) {
            scratch.costs[k] = scratch.squares[k];
        } else {
            measure_terms::CorrelationSums<float> sums;
            sums.sumA = scratch.sums[0][k];
            sums.sumA2 = scratch.sums[1][k];
            sums.sumB = scratch.sums[2][k];
            sums.sumB2 = scratch.sums[3][k];
            sums.sumAB = scratch.sums[4][k];
            scratch.costs[k] = -sums.correlation(count);
        }
    }
}

// The costs of every weight's trial at one visited voxel, into scratch.costs:
// SSD, or NCC negated, of the two images over the neighbourhood in list
// order, each weight's sums kept apart and in that order.
template <bool useAVX2>
void evaluateTrials(const Level& level, const Visits& visits, glm::ivec3 centre, bool useSSD,
                    TrialScratch& scratch) {
    collectNeighbourhood(level, centre, scratch.neighbourhood);
    scratch.clearSums();
#if defined(__x86_64__)
    if constexpr (useAVX2) {
        const bool modulated = level.mapSlope != nullptr;
        if (useSSD) {
            modulated ? evaluateTrialsAVX2<true, true>(level, visits, centre, scratch)
                      : evaluateTrialsAVX2<true, false>(level, visits, centre, scratch);
        } else {
            modulated ? evaluateTrialsAVX2<false, true>(level, visits, centre, scratch)
                      : evaluateTrialsAVX2<false, false>(level, visits, centre, scratch);
        }
    } else {
        evaluateTrialsPortable(level, visits, centre, useSSD, scratch);
    }
#else
    evaluateTrialsPortable(level, visits, centre, useSSD, scratch);
#endif
    finishCosts(level, useSSD, static_cast<int>(scratch.neighbourhood.size()), scratch);
}

// ---------------------------------------------------------------------------
// A local map of one value. A trial's row at position p with weight w is then
// p.y + (value·w + d(p))·direction whichever voxel's neighbourhood holds p, so
// are its samples, except those of the leading weights whose rows fall
// outside: they carry what earlier voxels left at p. The samples of every
// position of a segment's neighbourhoods are computed once, and every visited
// voxel of the segment sums its terms over them in its own position order,
// the same operations on the same values as the trials of a general local
// map. A segment is a block of a few rows and columns in a few consecutive
// slices, so that its samples stay few and are shared by many voxels.
constexpr int kSlicesPerSegment = 4;
constexpr int kRowsPerSegment = 16;
constexpr int kColumnsPerSegment = 32;

struct Segments {
    explicit Segments(const Level& level)
        : dims(level.dims),
          columnBlocks((level.dims.x + kColumnsPerSegment - 1) / kColumnsPerSegment),
          perSlab((level.dims.y + kRowsPerSegment - 1) / kRowsPerSegment * columnBlocks),
          count((level.dims.z + kSlicesPerSegment - 1) / kSlicesPerSegment * perSlab) {}

    // The segments all of whose rows are decided, given the rows decided.
    int decided(int rows) const {
        const int z = rows / dims.y;
        if (z >= dims.z) {
            return count;
        }
        const int slab = z / kSlicesPerSegment;
        const int lastSlice =
            std::min(slab * kSlicesPerSegment + kSlicesPerSegment - 1, dims.z - 1);
        return slab * perSlab +
               (z == lastSlice ? (rows - z * dims.y) / kRowsPerSegment * columnBlocks : 0);
    }
    glm::ivec3 first(int segment) const {
        const int slab = segment / perSlab;
        const int inSlab = segment - slab * perSlab;
        const int rowBlock = inSlab / columnBlocks;
        return glm::ivec3((inSlab - rowBlock * columnBlocks) * kColumnsPerSegment,
                          rowBlock * kRowsPerSegment, slab * kSlicesPerSegment);
    }
    // One past the last column, row and slice.
    glm::ivec3 end(int segment) const {
        return glm::min(
            first(segment) + glm::ivec3(kColumnsPerSegment, kRowsPerSegment, kSlicesPerSegment),
            dims);
    }

    glm::ivec3 dims;
    int columnBlocks;
    int perSlab;
    int count;
};

// Calls visit(index) for the visited voxels from begin to end (exclusive) in
// every dimension, in storage order.
template <typename Visit>
void forEachVisited(const Level& level, const Visits& visits, glm::ivec3 begin, glm::ivec3 end,
                    Visit visit) {
    for (int z = begin.z; z < end.z; ++z) {
        for (int y = begin.y; y < end.y; ++y) {
            const int rowStart = (z * level.dims.y + y) * level.dims.x;
            const int last = visits.visitedBefore(rowStart + end.x);
            for (int n = visits.visitedBefore(rowStart + begin.x); n < last; ++n) {
                visit(visits.visitedIndex(n));
            }
        }
    }
}

// The samples of weights [first, last) at a position times their Jacobian
// factors, as modulateSamples forms them, when the local slope is 0.
void modulateShared(const Level& level, float mapSlope, Image image, int first, int last,
                    float* samples) {
    for (int k = first; k < last; ++k) {
        samples[k] = samples[k] * jacobianFactor(mapSlope + level.weights[k] * 0.0f, image == kPA);
    }
}

// The samples of the positions a segment's visited voxels' neighbourhoods
// hold, every weight's for both images, with the number of leading weights
// per position and image whose samples each voxel supplies itself.
class SharedSamples {
  public:
    explicit SharedSamples(const Level& level)
        : nx_(level.dims.x),
          width_(kColumnsPerSegment + 2 * level.half.x),
          weights_(level.weightCount),
          slices_(kSlicesPerSegment + 2 * level.half.z),
          rows_(kRowsPerSegment + 2 * level.half.y),
          samples_(static_cast<std::size_t>(slices_) * rows_ * width_ * 2 * weights_ + kLanes,
                   0.0f),
          leading_(static_cast<std::size_t>(slices_) * rows_ * width_ * 2, 0),
          spans_(static_cast<std::size_t>(slices_) * rows_),
          group_(static_cast<std::size_t>(level.paddedCount()), 0.0f) {}

    // Computes the samples for the visited voxels of slices [begin.z, end.z)
    // and rows [begin.y, end.y).
    template <bool useAVX2>
    void compute(const Level& level, const Visits& visits, glm::ivec3 begin, glm::ivec3 end) {
        origin_ = begin - level.half;
        for (Span& span : spans_) {
            span = Span{};
        }
        forEachVisited(level, visits, begin, end, [&](int index) {
            const int row = index / nx_;
            const int x = index - row * nx_;
            const int y = row % level.dims.y;
            const int z = row / level.dims.y;
            const int low = std::max(x - level.half.x, 0);
            const int high = std::min(x + level.half.x, nx_ - 1);
            for (int slice = z - level.half.z - origin_.z; slice <= z + level.half.z - origin_.z;
                 ++slice) {
                for (int r = y - level.half.y - origin_.y; r <= y + level.half.y - origin_.y; ++r) {
                    Span& span = spans_[slice * rows_ + r];
                    span.low = std::min(span.low, low);
                    span.high = std::max(span.high, high);
                }
            }
        });
        const float localValue = level.local[0];
        for (int slice = 0; slice < slices_; ++slice) {
            const int zz = origin_.z + slice;
            if (zz < 0 || zz >= level.dims.z) {
                continue;
            }
            for (int r = 0; r < rows_; ++r) {
                const int yy = origin_.y + r;
                Span& span = spans_[slice * rows_ + r];
                if (yy < 0 || yy >= level.dims.y) {
                    continue;
                }
                for (int xx = span.low; xx <= span.high; ++xx) {
                    const int index = (zz * level.dims.y + yy) * nx_ + xx;
                    const TrialVoxel voxel{index,
                                           (zz * nx_ + xx) * level.dims.y,
                                           static_cast<float>(yy),
                                           localValue,
                                           level.map[index],
                                           0.0f,
                                           0.0f};
                    const int entry = (slice * rows_ + r) * width_ + xx - origin_.x;
                    bool leads = false;
                    for (int image : {kAP, kPA}) {
                        float* samples = samples_.data() + (entry * 2 + image) * weights_;
#if defined(__x86_64__)
                        const int leading =
                            useAVX2 ? fillAVX2(level, voxel, static_cast<Image>(image), samples)
                                    : fill(level, voxel, static_cast<Image>(image), samples);
#else
                        const int leading = fill(level, voxel, static_cast<Image>(image), samples);
#endif
                        if (level.flatLocalSlope) {
                            modulateShared(level, level.mapSlope[index], static_cast<Image>(image),
                                           0, level.weightCount, samples);
                        }
                        leading_[entry * 2 + image] = leading;
                        leads = leads || leading > 0;
                    }
                    if (leads) {
                        span.leadingLow = std::min(span.leadingLow, xx);
                        span.leadingHigh = std::max(span.leadingHigh, xx);
                    }
                }
            }
        }
    }

    // The entry of a position; entries of a row are consecutive.
    int entry(int x, int y, int z) const {
        return ((z - origin_.z) * rows_ + y - origin_.y) * width_ + x - origin_.x;
    }
    // Both images' samples of an entry, AP's weights and then PA's.
    const float* samples(int entry) const {
        return samples_.data() + entry * 2 * weights_;
    }
    int leading(int entry, Image image) const {
        return leading_[entry * 2 + image];
    }
    // Whether a position from x = low to high of row y in slice z has leading weights.
    bool anyLeading(int low, int high, int y, int z) const {
        const Span& span = spans_[(z - origin_.z) * rows_ + y - origin_.y];
        return span.leadingLow <= high && span.leadingHigh >= low;
    }

  private:
    // Every weight's sample at one position of one image, the carried ones as
    // the trials carry them; returns the number of leading weights whose rows
    // fall outside. When no row falls inside, no trial ever writes the
    // position, and every weight carries the corrected image.
    static int fill(const Level& level, const TrialVoxel& voxel, Image image, float* samples) {
        const float* column = level.columns[image].get() + voxel.columnStart;
        int leading = -1;
        for (int k = 0; k < level.weightCount; ++k) {
            if (sampleColumnStrictlyInside(samples[k], column, 1,
                                           trialRow(voxel, level.weights[k], kDirection[image]),
                                           level.lastRow)) {
                if (leading < 0) {
                    leading = k;
                }
            } else if (k > 0) {
                samples[k] = samples[k - 1];
            }
        }
        if (leading < 0) {
            std::fill(samples, samples + level.weightCount, level.corrected[image][voxel.index]);
            return 0;
        }
        return leading;
    }

#if defined(__x86_64__)
    // fill with the rows and the interpolation of eight weights at once, in
    // the same single-precision operations per lane.
    __attribute__((target("avx2"))) int fillAVX2(const Level& level, const TrialVoxel& voxel,
                                                 Image image, float* samples) {
        const float* column = level.columns[image].get() + voxel.columnStart;
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 localValue = _mm256_set1_ps(voxel.localValue);
        const __m256 displacement = _mm256_set1_ps(voxel.displacement);
        const __m256 row = _mm256_set1_ps(voxel.row);
        const __m256 direction = _mm256_set1_ps(kDirection[image]);
        const __m256 lastRow = _mm256_set1_ps(level.lastRow);
        float* group = group_.data();
        int leading = -1;
        for (int k0 = 0; k0 < level.weightCount; k0 += kLanes) {
            const int lanes = std::min(kLanes, level.weightCount - k0);
            const __m256 change =
                _mm256_add_ps(_mm256_mul_ps(localValue, _mm256_loadu_ps(level.weights.data() + k0)),
                              displacement);
            const __m256 t = _mm256_add_ps(row, _mm256_mul_ps(change, direction));
            const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_GT_OQ),
                                                _mm256_cmp_ps(t, lastRow, _CMP_LT_OQ));
            const int laneMask = (1 << lanes) - 1;
            const int insideMask = _mm256_movemask_ps(inside) & laneMask;
            if (insideMask != 0) {
                const __m256i below = _mm256_cvttps_epi32(t);
                const __m256i above = _mm256_cvttps_epi32(_mm256_add_ps(t, one));
                const __m256 f = _mm256_sub_ps(t, _mm256_cvtepi32_ps(below));
                // The rows of the lanes usually lie within kLanes of each
                // other: one window of the column and permutes then, as in
                // groupSamplesAVX2.
                __m256i lowest =
                    _mm256_blendv_epi8(_mm256_set1_epi32(std::numeric_limits<int>::max()), below,
                                       _mm256_castps_si256(inside));
                lowest = _mm256_min_epi32(lowest, _mm256_permute2x128_si256(lowest, lowest, 1));
                lowest =
                    _mm256_min_epi32(lowest, _mm256_shuffle_epi32(lowest, _MM_SHUFFLE(1, 0, 3, 2)));
                lowest =
                    _mm256_min_epi32(lowest, _mm256_shuffle_epi32(lowest, _MM_SHUFFLE(2, 3, 0, 1)));
                const int base = _mm256_cvtsi256_si32(lowest);
                const __m256i lowOffset = _mm256_sub_epi32(below, _mm256_set1_epi32(base));
                const __m256i highOffset = _mm256_sub_epi32(above, _mm256_set1_epi32(base));
                const __m256 beyondWindow =
                    _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(
                                      highOffset, _mm256_set1_epi32(kLanes - 1))),
                                  inside);
                __m256 low;
                __m256 high;
                if ((_mm256_movemask_ps(beyondWindow) & laneMask) == 0) {
                    const __m256 window = _mm256_loadu_ps(column + base);
                    low = _mm256_permutevar8x32_ps(window, lowOffset);
                    high = _mm256_permutevar8x32_ps(window, highOffset);
                } else {
                    low = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), column, below, inside, 4);
                    high = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), column, above, inside, 4);
                }
                _mm256_storeu_ps(group + k0,
                                 _mm256_add_ps(_mm256_mul_ps(f, high),
                                               _mm256_mul_ps(_mm256_sub_ps(one, f), low)));
                if (leading < 0) {
                    leading = k0 + __builtin_ctz(static_cast<unsigned>(insideMask));
                }
            }
            if (insideMask != laneMask) {
                for (int lane = 0; lane < lanes; ++lane) {
                    const int k = k0 + lane;
                    if (((insideMask >> lane) & 1) == 0 && k > 0) {
                        group[k] = group[k - 1];
                    }
                }
            }
        }
        if (leading < 0) {
            std::fill(samples, samples + level.weightCount, level.corrected[image][voxel.index]);
            return 0;
        }
        std::copy(group, group + level.weightCount, samples);
        return leading;
    }
#endif

    // The columns of a row that neighbourhoods reach, and those of them with
    // leading weights.
    struct Span {
        int low = std::numeric_limits<int>::max();
        int high = -1;
        int leadingLow = std::numeric_limits<int>::max();
        int leadingHigh = -1;
    };

    int nx_;
    int width_;
    int weights_;
    int slices_;
    int rows_;
    glm::ivec3 origin_{0};
    // ((slice · rows + row) · width + x) · 2 + image, then the weights; a few
    // values of padding let a group of kLanes weights start at the last one.
    std::vector<float> samples_;
    std::vector<int> leading_;
    std::vector<Span> spans_;
    // One position's samples for whole groups of weights.
    std::vector<float> group_;
};

// One row of a voxel's neighbourhood over shared samples: count consecutive
// entries from samples on, AP's weights and then PA's in each, with the
// modulated cost's slopes (zeros on the first and last row of the volume).
// Without slopes, or when shared samples carry their factors, no slopes.
struct SharedRow {
    const float* samples;
    int count;
    const float* mapSlope;
    const float* localSlope;
};

// Per-thread scratch of one voxel's trials over shared samples: its rows,
// and copies of the rows where it supplies leading samples itself.
struct SharedTrialScratch {
    explicit SharedTrialScratch(const Level& level) {
        const glm::ivec3 box = 2 * level.half + 1;
        rows.resize(static_cast<std::size_t>(box.y * box.z));
        own.resize(static_cast<std::size_t>(box.x * box.y * box.z) * 2 * level.weightCount +
                   kLanes);
        zeros.resize(static_cast<std::size_t>(box.x), 0.0f);
    }

    std::vector<SharedRow> rows;
    int rowCount = 0;
    std::vector<float> own;
    std::vector<float> zeros;
};

// The rows of a visited voxel's neighbourhood, in the order of
// collectNeighbourhood; returns the number of positions.
int gatherSharedRows(const Level& level, const Visits& visits, glm::ivec3 centre,
                     const SharedSamples& shared, SharedTrialScratch& scratch) {
    const glm::ivec3 low = glm::max(centre - level.half, glm::ivec3(0));
    const glm::ivec3 high = glm::min(centre + level.half, level.dims - 1);
    const glm::ivec3 toLocal = level.half - centre;
    const bool modulated = level.mapSlope != nullptr && !level.flatLocalSlope;
    const int width = high.x - low.x + 1;
    const int stride = 2 * level.weightCount;
    float* own = scratch.own.data();
    SharedRow* row = scratch.rows.data();
    for (int zz = low.z; zz <= high.z; ++zz) {
        for (int yy = low.y; yy <= high.y; ++yy) {
            const int first = shared.entry(low.x, yy, zz);
            row->samples = shared.samples(first);
            row->count = width;
            const int rowStart = (zz * level.dims.y + yy) * level.dims.x;
            if (modulated) {
                const int localRowStart =
                    ((zz + toLocal.z) * level.ly + yy + toLocal.y) * level.lx + toLocal.x;
                row->mapSlope = level.mapSlope + rowStart + low.x;
                row->localSlope = yy != 0 && yy != level.dims.y - 1
                                      ? level.localSlope + localRowStart + low.x
                                      : scratch.zeros.data();
            }
            if (shared.anyLeading(low.x, high.x, yy, zz)) {
                std::copy(row->samples, row->samples + width * stride, own);
                for (int i = 0; i < width; ++i) {
                    const int leading[2] = {shared.leading(first + i, kAP),
                                            shared.leading(first + i, kPA)};
                    if (leading[kAP] == 0 && leading[kPA] == 0) {
                        continue;
                    }
                    const bool wanted[2] = {leading[kAP] > 0, leading[kPA] > 0};
                    float before[2] = {0.0f, 0.0f};
                    valuesBefore(level, visits, centre, glm::ivec3(low.x + i, yy, zz), wanted,
                                 before);
                    for (int image : {kAP, kPA}) {
                        float* samples = own + i * stride + image * level.weightCount;
                        std::fill(samples, samples + leading[image], before[image]);
                        if (level.flatLocalSlope) {
                            modulateShared(level, level.mapSlope[rowStart + low.x + i],
                                           static_cast<Image>(image), 0, leading[image], samples);
                        }
                    }
                }
                row->samples = own;
                own += width * stride;
            }
            ++row;
        }
    }
    scratch.rowCount = static_cast<int>(row - scratch.rows.data());
    return width * scratch.rowCount;
}

void sumSharedPortable(const Level& level, bool useSSD, const SharedTrialScratch& shared,
                       TrialScratch& scratch) {
    const int count = level.weightCount;
    float* a = scratch.samples[kAP].data();
    float* b = scratch.samples[kPA].data();
    const bool modulated = level.mapSlope != nullptr && !level.flatLocalSlope;
    for (int r = 0; r < shared.rowCount; ++r) {
        const SharedRow& row = shared.rows[r];
        for (int i = 0; i < row.count; ++i) {
            const float* samples = row.samples + i * 2 * count;
            if (!modulated) {
                accumulatePortable(useSSD, count, samples, samples + count, scratch);
                continue;
            }
            std::copy(samples, samples + count, a);
            std::copy(samples + count, samples + 2 * count, b);
            modulateSamples(level, row.mapSlope[i], row.localSlope[i], a, b);
            accumulatePortable(useSSD, count, a, b, scratch);
        }
    }
}

#if defined(__x86_64__)

// The sums of the groups of eight weights from k0 on, each lane summing its
// own weight's terms in position order in registers, as the portable sums
// do; the modulation with the same single-precision operations per lane.
// Groups taken together keep independent sums in flight.
template <bool useSSD, bool modulated, int groups>
__attribute__((target("avx2"), always_inline)) inline void sumSharedGroupsAVX2(
    const Level& level, const SharedTrialScratch& shared, TrialScratch& scratch, int k0) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 zero = _mm256_setzero_ps();
    const int count = level.weightCount;
    const int stride = 2 * count;
    __m256 weight[groups];
    __m256d squaresLow[groups];
    __m256d squaresHigh[groups];
    __m256 sumA[groups];
    __m256 sumA2[groups];
    __m256 sumB[groups];
    __m256 sumB2[groups];
    __m256 sumAB[groups];
    for (int g = 0; g < groups; ++g) {
        weight[g] = _mm256_loadu_ps(level.weights.data() + k0 + g * kLanes);
        squaresLow[g] = _mm256_setzero_pd();
        squaresHigh[g] = _mm256_setzero_pd();
        sumA[g] = _mm256_setzero_ps();
        sumA2[g] = _mm256_setzero_ps();
        sumB[g] = _mm256_setzero_ps();
        sumB2[g] = _mm256_setzero_ps();
        sumAB[g] = _mm256_setzero_ps();
    }
    for (int r = 0; r < shared.rowCount; ++r) {
        const SharedRow& row = shared.rows[r];
        const float* samples = row.samples + k0;
        for (int i = 0; i < row.count; ++i, samples += stride) {
            // Unrolled, so that the sums stay in registers instead of
            // going through memory on every addition.
#pragma GCC unroll 2
            for (int g = 0; g < groups; ++g) {
                __m256 a = _mm256_loadu_ps(samples + g * kLanes);
                __m256 b = _mm256_loadu_ps(samples + g * kLanes + count);
                if constexpr (modulated) {
                    // jacobianFactor: max(1 ± t', 0), which keeps a NaN as
                    // maxps does with 0 first.
                    const __m256 slope =
                        _mm256_add_ps(_mm256_set1_ps(row.mapSlope[i]),
                                      _mm256_mul_ps(weight[g], _mm256_set1_ps(row.localSlope[i])));
                    a = _mm256_mul_ps(a, _mm256_max_ps(zero, _mm256_add_ps(one, slope)));
                    b = _mm256_mul_ps(b, _mm256_max_ps(zero, _mm256_sub_ps(one, slope)));
                }
                if constexpr (useSSD) {
                    const __m256 difference = _mm256_sub_ps(a, b);
                    const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(difference));
                    const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(difference, 1));
                    squaresLow[g] = _mm256_add_pd(squaresLow[g], _mm256_mul_pd(low, low));
                    squaresHigh[g] = _mm256_add_pd(squaresHigh[g], _mm256_mul_pd(high, high));
                } else {
                    sumA[g] = _mm256_add_ps(sumA[g], a);
                    sumA2[g] = _mm256_add_ps(sumA2[g], _mm256_mul_ps(a, a));
                    sumB[g] = _mm256_add_ps(sumB[g], b);
                    sumB2[g] = _mm256_add_ps(sumB2[g], _mm256_mul_ps(b, b));
                    sumAB[g] = _mm256_add_ps(sumAB[g], _mm256_mul_ps(a, b));
                }
            }
        }
    }
    for (int g = 0; g < groups; ++g) {
        const int k = k0 + g * kLanes;
        if constexpr (useSSD) {
            _mm256_storeu_pd(scratch.squares.data() + k, squaresLow[g]);
            _mm256_storeu_pd(scratch.squares.data() + k + 4, squaresHigh[g]);
        } else {
            _mm256_storeu_ps(scratch.sums[0].data() + k, sumA[g]);
            _mm256_storeu_ps(scratch.sums[1].data() + k, sumA2[g]);
            _mm256_storeu_ps(scratch.sums[2].data() + k, sumB[g]);
            _mm256_storeu_ps(scratch.sums[3].data() + k, sumB2[g]);
            _mm256_storeu_ps(scratch.sums[4].data() + k, sumAB[g]);
        }
    }
}

template <bool useSSD, bool modulated>
__attribute__((target("avx2"))) void sumSharedAVX2(const Level& level,
                                                   const SharedTrialScratch& shared,
                                                   TrialScratch& scratch) {
    int k0 = 0;
    for (; k0 + kLanes < level.weightCount; k0 += 2 * kLanes) {
        sumSharedGroupsAVX2<useSSD, modulated, 2>(level, shared, scratch, k0);
    }
    if (k0 < level.weightCount) {
        sumSharedGroupsAVX2<useSSD, modulated, 1>(level, shared, scratch, k0);
    }
}

#endif

template <bool useAVX2>
void evaluateSharedTrials(const Level& level, const Visits& visits, glm::ivec3 centre, bool useSSD,
                          const SharedSamples& shared, SharedTrialScratch& sharedScratch,
                          TrialScratch& scratch) {
    const int positions = gatherSharedRows(level, visits, centre, shared, sharedScratch);
    scratch.clearSums();
#if defined(__x86_64__)
    if constexpr (useAVX2) {
        const bool modulated = level.mapSlope != nullptr && !level.flatLocalSlope;
        if (useSSD) {
            modulated ? sumSharedAVX2<true, true>(level, sharedScratch, scratch)
                      : sumSharedAVX2<true, false>(level, sharedScratch, scratch);
        } else {
            modulated ? sumSharedAVX2<false, true>(level, sharedScratch, scratch)
                      : sumSharedAVX2<false, false>(level, sharedScratch, scratch);
        }
    } else {
        sumSharedPortable(level, useSSD, sharedScratch, scratch);
    }
#else
    sumSharedPortable(level, useSSD, sharedScratch, scratch);
#endif
    finishCosts(level, useSSD, positions, scratch);
}

// The first lowest cost; a later cost replaces the choice only when strictly
// lower, so a NaN never replaces and a NaN first cost is never replaced.
std::size_t indexOfFirstLowest(const std::vector<double>& costs) {
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < costs.size(); ++i) {
        if (costs[i] < costs[chosen]) {
            chosen = i;
        }
    }
    return chosen;
}

// The trials of a voxel read only the visits of the voxels before it, so
// they start as soon as the pass in storage order has passed it.
// Returns the number of visits.
template <bool useAVX2>
int runSweep(const Level& level, bool useSSD, float* updated, float* smoothing) {
    const int count = level.dims.x * level.dims.y * level.dims.z;
    Visits visits(count);
    const auto choose = [&](int index, const TrialScratch& scratch) {
        smoothing[index] = kVisitedWeight;
        updated[index] = level.weights[indexOfFirstLowest(scratch.costs)] + updated[index];
    };
    if (!level.uniformLocal) {
        parallel::forProducedRange(
            [&](const parallel::ReadyItems& ready) {
                decideVisits(level, visits,
                             [&](int rows) { ready(visits.visitedBefore(rows * level.dims.x)); });
            },
            kVoxelsPerTask,
            [&](int begin, int end) {
                TrialScratch scratch(level);
                for (int n = begin; n < end; ++n) {
                    const int index = visits.visitedIndex(n);
                    evaluateTrials<useAVX2>(level, visits, positionOf(level, index), useSSD,
                                            scratch);
                    choose(index, scratch);
                }
            });
        return visits.visitedBefore(count);
    }
    const Segments segments(level);
    parallel::forProducedRange(
        [&](const parallel::ReadyItems& ready) {
            decideVisitsOfUniformLocal(level, visits,
                                       [&](int rows) { ready(segments.decided(rows)); });
        },
        1,
        [&](int begin, int end) {
            TrialScratch scratch(level);
            SharedTrialScratch sharedScratch(level);
            SharedSamples shared(level);
            for (int segment = begin; segment < end; ++segment) {
                const glm::ivec3 first = segments.first(segment);
                const glm::ivec3 last = segments.end(segment);
                shared.compute<useAVX2>(level, visits, first, last);
                forEachVisited(level, visits, first, last, [&](int index) {
                    evaluateSharedTrials<useAVX2>(level, visits, positionOf(level, index), useSSD,
                                                  shared, sharedScratch, scratch);
                    choose(index, scratch);
                });
            }
        });
    return visits.visitedBefore(count);
}

bool hasOddDimensions(const Volume<float>& localMap) {
    return localMap.nx() % 2 == 1 && localMap.ny() % 2 == 1 && localMap.nz() % 2 == 1;
}

}  // namespace

Volume<float> sweepLocalTrials(const Volume<float>& vdm, const TrialImages& images, bool useSSD,
                               const Volume<float>& localMap, const std::vector<float>& weights,
                               Volume<float>& smoothingWeights, long long& visits,
                               TrialInstructions instructions, const TrialSlopes* slopes,
                               TrialSamples samples) {
    const glm::ivec3 dims = vdm.dimensions();
    PENDRA_ASSERT(images.apInput.dimensions() == dims && images.paInput.dimensions() == dims);
    PENDRA_ASSERT(images.correctedAP.dimensions() == dims &&
                  images.correctedPA.dimensions() == dims);
    PENDRA_ASSERT(smoothingWeights.dimensions() == dims);
    PENDRA_ASSERT(!weights.empty());
    PENDRA_ASSERT(hasOddDimensions(localMap));

    if (slopes != nullptr) {
        PENDRA_ASSERT(slopes->mapSlope.dimensions() == dims &&
                      slopes->localSlope.dimensions() == localMap.dimensions());
    }
    Level level = makeLevel(vdm, images, localMap, weights);
    if (slopes != nullptr) {
        level.mapSlope = slopes->mapSlope.data();
        level.localSlope = slopes->localSlope.data();
        level.flatLocalSlope =
            std::all_of(level.localSlope, level.localSlope + slopes->localSlope.size(),
                        [](float slope) { return slope == 0.0f; });
    }
    level.uniformLocal = level.uniformLocal && samples == TrialSamples::Shared;
    level.flatLocalSlope = level.flatLocalSlope && level.uniformLocal;
    // The copy of the map runs over slices in parallel, which spreads its
    // first touch over the threads.
    Volume<float> newMap(dims);
    const std::size_t slice = static_cast<std::size_t>(dims.x) * dims.y;
    parallel::forRange(dims.z, 1, [&](int zBegin, int zEnd) {
        std::copy(vdm.data() + zBegin * slice, vdm.data() + zEnd * slice,
                  newMap.data() + zBegin * slice);
    });
    if (instructions == TrialInstructions::Fastest && processor::hasAVX2()) {
        visits = runSweep<true>(level, useSSD, newMap.data(), smoothingWeights.data());
    } else {
        visits = runSweep<false>(level, useSSD, newMap.data(), smoothingWeights.data());
    }
    return newMap;
}
