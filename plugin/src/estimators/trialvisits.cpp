// The visit decisions of a sweep of local trials, in storage order, with the
// search of what earlier visited voxels left at a position.
#include "trialvisits.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "assertion.h"
#include "parallel.h"

namespace local_trials {

Visits::Visits(int count)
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

int Visits::countBelowLimit(int count) {
    PENDRA_ASSERT(count < std::numeric_limits<int>::max());
    return count;
}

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

namespace {

// The visit test on the values both images hold at a voxel; both passes
// that decide the visits use it.
bool passesVisitTest(const float values[2]) {
    return values[kAP] > kBrightVoxel || values[kPA] > kBrightVoxel;
}

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace local_trials
