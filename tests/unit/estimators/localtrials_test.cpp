// The sweep of local trials against the sweep as the estimate describes it,
// replayed here with the fast local applications and the positional measures
// on working images that every trial changes in place: maps and smoothing
// weights byte for byte, for 1, 2, 3 and all threads and for both instruction
// sets, on content that is bright up to the faces and maps whose samples
// often leave the volume along y, so that the values left by earlier voxels
// decide visits and costs; plain and Jacobian-modulated costs. Under a local
// map of one value, the shared samples against resampling per voxel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "distance.h"
#include "jacobian.h"
#include "localtrials.h"
#include "threads_setting.h"
#include "vdm.h"
#include "volume.h"

namespace {

using pendra_test::ThreadsSetting;

// Fills the volume in storage order from the caller's generator, so a volume's content depends on
// the seed and on every draw made before it. Adding, removing or reordering calls in a test
// changes all volumes drawn later.
Volume<float> randomVolume(glm::ivec3 dims, float low, float high, std::mt19937& random) {
    std::uniform_real_distribution<float> value(low, high);
    Volume<float> volume(dims);
    for (int i = 0; i < volume.size(); ++i) {
        volume.data()[i] = value(random);
    }
    return volume;
}

// What the replay returns for comparison: the start map plus the chosen weights, the smoothing
// weights (1 where a voxel was visited, otherwise the starting 0.25) and the number of visited
// voxels.
struct Sweep {
    Volume<float> map;
    Volume<float> smoothingWeights;
    long long visits = 0;
};

// The sweep step by step: visit test on the images as they stand, trials that
// resample the images in place, the first lowest cost.
// With slopes, the cost compares the samples times their Jacobian factors.
double modulatedCost(Measure measure, const Volume<float>& correctedAP,
                     const Volume<float>& correctedPA, const std::vector<glm::ivec3>& positions,
                     const std::vector<glm::ivec3>& local, const TrialSlopes& slopes,
                     float weight) {
    const int ny = correctedAP.ny();
    // Both measures are accumulated in one pass and the return picks one, so the two vectors are
    // walked only once whichever measure is asked for.
    double squares = 0.0;
    measure_terms::CorrelationSums<float> sums;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // The same index i names a voxel of the volume in positions and its place in the local map
        // in local, so the two vectors must have equal length and order.
        const glm::ivec3 p = positions[i];
        // In the first and last row of the volume the trial adds no slope of its own; only the
        // slope of the start map counts there, whatever the weight.
        const bool edgeRow = p.y == 0 || p.y == ny - 1;
        const float localSlope = edgeRow ? 0.0f : slopes.localSlope[local[i]];
        // The slope of a trial is linear in its weight: a map slope of 0.5 with weight 2 and a
        // local slope of 0.25 gives 0.5 + 2 * 0.25 = 1.0.
        const float slope = slopes.mapSlope[p] + weight * localSlope;
        // Both factors come from the same slope; the flag selects the direction, false for AP and
        // true for PA, because the map moves the two images opposite ways.
        const float a = correctedAP[p] * jacobianFactor(slope, false);
        const float b = correctedPA[p] * jacobianFactor(slope, true);
        squares += measure_terms::squaredDifference(a, b);
        sums.add(a, b);
    }
    // A high correlation means good agreement, so it is negated: the caller can look for the
    // lowest cost under either measure.
    return measure == Measure::SSD ? squares
                                   : -sums.correlation(static_cast<float>(positions.size()));
}

// Replays the sweep serially. Each bright voxel tries all weights on the box around it, and the
// first weight with the lowest cost is added to the map there. Trial displacements are always
// built on vdm, never on sweep.map, so a choice made at one voxel affects later voxels only
// through the working images.
Sweep referenceSweep(const Volume<float>& vdm, const TrialImages& images, Measure measure,
                     const Volume<float>& localMap, const std::vector<float>& weights,
                     const TrialSlopes* slopes) {
    const glm::ivec3 dims = vdm.dimensions();
    const glm::ivec3 h = localMap.dimensions() / 2;
    // Working copies, since the trials overwrite them. The volumes in images stay as they are, so
    // the same images can be handed to every sweep under test.
    Volume<float> correctedAP = images.correctedAP;
    Volume<float> correctedPA = images.correctedPA;
    // The 0.25 must equal the value the tests put into their own smoothing weights before a sweep;
    // voxels that are not visited keep it and are compared byte for byte too.
    Sweep sweep{vdm, Volume<float>(dims, 0.25f)};
    std::vector<glm::ivec3> positions;
    std::vector<glm::ivec3> local;
    // The order, x fastest and z slowest, is part of the result: a trial box reaches voxels that
    // are visited later, and their brightness test reads what the trials left there.
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                // One image above 100 is enough for a visit, while exactly 100 in both is not. NaN
                // compares false, so a NaN sample never makes a voxel bright by itself.
                if (!(correctedAP.at(x, y, z) > 100.0f || correctedPA.at(x, y, z) > 100.0f)) {
                    continue;
                }
                positions.clear();
                local.clear();
                // The box is cut off at the faces of the volume, so voxels near a face compare
                // fewer samples than those in the middle.
                for (int zz = std::max(z - h.z, 0); zz <= std::min(z + h.z, dims.z - 1); ++zz) {
                    for (int yy = std::max(y - h.y, 0); yy <= std::min(y + h.y, dims.y - 1); ++yy) {
                        for (int xx = std::max(x - h.x, 0); xx <= std::min(x + h.x, dims.x - 1);
                             ++xx) {
                            positions.emplace_back(xx, yy, zz);
                            // The offset puts the voxel itself at index h. With a local width of
                            // 5, h is 2: at x = 0 the box covers columns 0 to 2 and reads local
                            // columns 2 to 4. The local dimensions must be odd, because an even
                            // width of 4 would also give h = 2 and index 4, one past its end.
                            local.emplace_back(xx - x + h.x, yy - y + h.y, zz - z + h.z);
                        }
                    }
                }
                std::size_t chosen = 0;
                double lowest = 0.0;
                // The weights must be tried in the given order. A sample that falls outside along
                // y leaves the voxel's value from an earlier weight or visit in place, and that
                // value enters the cost. After the loop the images hold the trials of the last
                // weight, not of the chosen one.
                for (std::size_t i = 0; i < weights.size(); ++i) {
                    applyVdmPlusLocalYLinearFast(correctedAP, images.apInput, vdm, positions,
                                                 localMap, local, weights[i], false);
                    applyVdmPlusLocalYLinearReverseFast(correctedPA, images.paInput, vdm, positions,
                                                        localMap, local, weights[i]);
                    const double cost =
                        slopes != nullptr         ? modulatedCost(measure, correctedAP, correctedPA,
                                                                  positions, local, *slopes, weights[i])
                        : measure == Measure::SSD ? ssd(correctedAP, correctedPA, positions)
                                                  : -ncc(correctedAP, correctedPA, positions);
                    // The first cost is taken unconditionally, so lowest needs no starting bound.
                    // The strict comparison keeps the earlier weight on a tie, and if the first
                    // cost is NaN no later cost compares lower, so the first weight stays chosen.
                    if (i == 0 || cost < lowest) {
                        chosen = i;
                        lowest = cost;
                    }
                }
                ++sweep.visits;
                sweep.smoothingWeights.at(x, y, z) = 1.0f;
                // Each voxel is written at most once, so the value read here is still the one from
                // vdm. A NaN displacement stays NaN whichever weight wins.
                sweep.map.at(x, y, z) = weights[chosen] + sweep.map.at(x, y, z);
            }
        }
    }
    return sweep;
}

// Compares bits rather than values: NaNs with equal bits match, which the case with NaN
// displacements needs, while 0.0 and -0.0 differ. The dimensions are tested first so that memcmp
// never runs past the smaller volume.
bool sameBytes(const Volume<float>& a, const Volume<float>& b) {
    return a.dimensions() == b.dimensions() &&
           std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.sizeInBytes())) == 0;
}

struct SweepCase {
    const char* name;
    glm::ivec3 dims;
    glm::ivec3 localDims;
    bool constantLocalMap;  // a box of ones, as the estimate task uses
    float mapAmplitude;     // the start map is uniform in +-mapAmplitude
    std::vector<float> weights;
    bool nanInMap;
};

// GoogleTest finds this overload by argument type and prints the case's name in failure messages
// instead of a dump of its bytes.
void PrintTo(const SweepCase& c, std::ostream* out) {
    *out << c.name;
}

class SweepTest : public testing::TestWithParam<SweepCase> {};

// One replay per measure and cost serves as the reference for eight sweeps, four thread settings
// times two instruction sets, which makes 32 sweeps per case.
TEST_P(SweepTest, MatchesTheSweepInPlaceForEveryThreadCountAndInstructionSet) {
    const SweepCase& c = GetParam();
    // The fixed seed makes the content repeatable from run to run.
    std::mt19937 random(17);
    // Images from 0 to 300: about two thirds of the voxels are bright.
    const Volume<float> apInput = randomVolume(c.dims, 0.0f, 300.0f, random);
    const Volume<float> paInput = randomVolume(c.dims, 0.0f, 300.0f, random);
    Volume<float> vdm = randomVolume(c.dims, -c.mapAmplitude, c.mapAmplitude, random);
    // The NaNs go in before the corrected images are made, so those images and the sweep see the
    // same map. For dims of 10 x 9 x 6 the first one is at (5, 4, 3).
    if (c.nanInMap) {
        vdm.at(c.dims.x / 2, c.dims.y / 2, c.dims.z / 2) = std::nanf("");
        vdm.at(0, 1, 0) = std::nanf("");
    }
    const Volume<float> localMap = c.constantLocalMap
                                       ? Volume<float>(c.localDims, 1.0f)
                                       : randomVolume(c.localDims, -0.5f, 1.5f, random);
    Volume<float> correctedAP(c.dims);
    Volume<float> correctedPA(c.dims);
    // The sweep starts from images already corrected by the start map; these decide the first
    // visits and fill in wherever a trial's sample falls outside.
    applyVdmYLinear(correctedAP, apInput, vdm, false);
    applyVdmYLinearReverse(correctedPA, paInput, vdm);
    const TrialImages images{apInput, paInput, correctedAP, correctedPA};
    // Slopes from -0.8 to 0.8 per voxel, so that some Jacobian factors clip at 0.
    const Volume<float> mapSlope = randomVolume(c.dims, -0.8f, 0.8f, random);
    // Has the dimensions of the local map because both are read with the same local index.
    const Volume<float> localSlope = randomVolume(c.localDims, -0.8f, 0.8f, random);
    const TrialSlopes trialSlopes{mapSlope, localSlope};

    for (const Measure measure : {Measure::SSD, Measure::NCC}) {
        // A null pointer selects the plain cost. The cast gives both list elements one pointer
        // type, without which the loop's list could not be deduced.
        for (const TrialSlopes* slopes : {static_cast<const TrialSlopes*>(nullptr), &trialSlopes}) {
            const Sweep reference =
                referenceSweep(vdm, images, measure, localMap, c.weights, slopes);
            for (const char* threads : {"1", "2", "3", static_cast<const char*>(nullptr)}) {
                // Must be a named object: it lives to the end of this iteration and so spans both
                // sweeps, where a temporary would be gone before the first.
                const ThreadsSetting setting(threads);
                for (const TrialInstructions instructions :
                     {TrialInstructions::Fastest, TrialInstructions::Portable}) {
                    // A fresh volume for every sweep, since visited voxels are overwritten with 1
                    // and would hide a visit missing from the next sweep.
                    Volume<float> smoothingWeights(c.dims, 0.25f);
                    // No sweep can count -1 visits, so a count that was never written cannot pass
                    // for a correct one.
                    long long visits = -1;
                    const Volume<float> map =
                        sweepLocalTrials(vdm, images, measure, localMap, c.weights,
                                         smoothingWeights, visits, instructions, slopes);
                    const std::string with =
                        std::string(threads ? threads : "all") + " threads, " +
                        (instructions == TrialInstructions::Fastest ? "fastest" : "portable") +
                        (measure == Measure::SSD ? ", SSD" : ", NCC") +
                        (slopes ? ", modulated" : "");
                    EXPECT_TRUE(sameBytes(map, reference.map)) << with;
                    EXPECT_TRUE(sameBytes(smoothingWeights, reference.smoothingWeights)) << with;
                    EXPECT_EQ(visits, reference.visits) << with;
                }
            }
        }
    }
}

// The cases differ in how far the trials reach. In the first, displacements stay within 2.4 + 2 =
// 4.4 rows of 10; in the one with rows far apart they can approach 5 * 1.5 + 6 = 13.5 rows in a
// volume of 12, so whole columns of samples may fall outside.
INSTANTIATE_TEST_SUITE_P(
    Cases, SweepTest,
    testing::Values(SweepCase{"seven weights in a 5 x 5 x 5 box",
                              {12, 10, 7},
                              {5, 5, 5},
                              true,
                              2.0f,
                              {-2.4f, -1.6f, -0.8f, 0.0f, 0.8f, 1.6f, 2.4f},
                              false},
                    SweepCase{
                        "eleven weights, a local map of other values in a flat box",
                        {11, 9, 6},
                        {5, 3, 3},
                        false,
                        3.0f,
                        {-1.5f, -1.2f, -0.9f, -0.6f, -0.3f, 0.0f, 0.3f, 0.6f, 0.9f, 1.2f, 1.5f},
                        false},
                    SweepCase{"one weight, a single-voxel local map",
                              {9, 8, 5},
                              {1, 1, 1},
                              true,
                              4.0f,
                              {0.5f},
                              false},
                    SweepCase{"seventeen unordered weights with repeats, rows far apart",
                              {8, 12, 5},
                              {3, 5, 3},
                              false,
                              6.0f,
                              {3.0f, -5.0f, 0.0f, 0.0f, 4.5f, -1.0f, 2.0f, -3.5f, 1.0f, 5.0f, -2.0f,
                               0.5f, -0.5f, 3.0f, -4.0f, 1.5f, 0.25f},
                              false},
                    SweepCase{"NaN displacements",
                              {10, 9, 6},
                              {3, 3, 3},
                              true,
                              2.0f,
                              {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f},
                              true}),
    [](const testing::TestParamInfo<SweepCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a case name and needs the
        // names to be unique, so descriptions must still differ after this replacement: "5 x 5"
        // becomes "5_x_5".
        std::string name;
        for (const char* p = info.param.name; *p != '\0'; ++p) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char can hold.
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

// Under a local map of one value the trials share their samples; the maps
// are those of the trials that resample per voxel, on volumes of several
// blocks of columns, rows and slices (the last ones partial) whose content is bright
// up to the faces, with maps that take the first weights' rows outside along
// y near both faces, so that voxels supply the carried samples themselves.
struct SharedSamplesCase {
    const char* name;
    glm::ivec3 dims;
    glm::ivec3 localDims;
    // Fills the whole local map; a trial then shifts every voxel of its box by this value times
    // the weight, on top of the start map.
    float localValue;
    float mapAmplitude;
    std::vector<float> weights;
};

void PrintTo(const SharedSamplesCase& c, std::ostream* out) {
    *out << c.name;
}

class SharedSamplesTest : public testing::TestWithParam<SharedSamplesCase> {};

// Runs the same sweep with both kinds of samples and expects identical bytes. The per-voxel result
// is the reference here, not the replay used by the test above.
TEST_P(SharedSamplesTest, GiveTheMapsOfTrialsThatResamplePerVoxel) {
    const SharedSamplesCase& c = GetParam();
    std::mt19937 random(29);
    const Volume<float> apInput = randomVolume(c.dims, 0.0f, 300.0f, random);
    const Volume<float> paInput = randomVolume(c.dims, 0.0f, 300.0f, random);
    const Volume<float> vdm = randomVolume(c.dims, -c.mapAmplitude, c.mapAmplitude, random);
    const Volume<float> localMap(c.localDims, c.localValue);
    Volume<float> correctedAP(c.dims);
    Volume<float> correctedPA(c.dims);
    applyVdmYLinear(correctedAP, apInput, vdm, false);
    applyVdmYLinearReverse(correctedPA, paInput, vdm);
    const TrialImages images{apInput, paInput, correctedAP, correctedPA};
    const Volume<float> mapSlope = randomVolume(c.dims, -0.8f, 0.8f, random);
    const Volume<float> localSlope = randomVolume(c.localDims, -0.8f, 0.8f, random);
    const Volume<float> zeroLocalSlope(c.localDims, 0.0f);
    const TrialSlopes slopesOfCoarseLevel{mapSlope, localSlope};
    // With a local slope of zero the modulated factors are the same for every weight, which gives
    // a third kind of cost beside the plain one and the one with both slopes.
    const TrialSlopes slopesOfFinestLevel{mapSlope, zeroLocalSlope};

    // The fixture takes the first weight's row outside at some positions where
    // a later weight's falls inside, in both images.
    int carried[2] = {0, 0};
    for (int z = 0; z < c.dims.z; ++z) {
        for (int y = 0; y < c.dims.y; ++y) {
            for (int x = 0; x < c.dims.x; ++x) {
                for (int image = 0; image < 2; ++image) {
                    const float direction = image == 0 ? 1.0f : -1.0f;
                    const auto inside = [&](float weight) {
                        // The row a trial samples for this voxel, with the displacement reversed
                        // for PA. At y = 1 with local value 1, displacement 0.5 and weight -2.4,
                        // AP samples row 1 - 1.9 = -0.9, outside, and PA row 1 + 1.9 = 2.9,
                        // inside.
                        const float row = y + (c.localValue * weight + vdm.at(x, y, z)) * direction;
                        // Strict at both ends: a sample exactly on row 0 or on the last row counts
                        // as outside.
                        return row > 0.0f && row < c.dims.y - 1.0f;
                    };
                    // The search includes the first weight, but that one is already known to be
                    // outside, so only a later weight can make the voxel count.
                    if (!inside(c.weights.front()) &&
                        std::any_of(c.weights.begin(), c.weights.end(), inside)) {
                        ++carried[image];
                    }
                }
            }
        }
    }
    // Without such voxels the comparisons below could pass without exercising carried samples, so
    // the test stops here if a changed case or seed no longer produces them in either image.
    ASSERT_GT(carried[0], 0);
    ASSERT_GT(carried[1], 0);

    for (const Measure measure : {Measure::SSD, Measure::NCC}) {
        for (const TrialSlopes* slopes : {static_cast<const TrialSlopes*>(nullptr),
                                          &slopesOfCoarseLevel, &slopesOfFinestLevel}) {
            for (const TrialInstructions instructions :
                 {TrialInstructions::Fastest, TrialInstructions::Portable}) {
                Volume<float> perVoxelWeights(c.dims, 0.25f);
                long long perVoxelVisits = -1;
                // Computed once per instruction set, before the thread setting is changed, and
                // then compared with the shared samples for one thread and for all.
                const Volume<float> perVoxel =
                    sweepLocalTrials(vdm, images, measure, localMap, c.weights, perVoxelWeights,
                                     perVoxelVisits, instructions, slopes, TrialSamples::PerVoxel);
                for (const char* threads : {"1", static_cast<const char*>(nullptr)}) {
                    const ThreadsSetting setting(threads);
                    Volume<float> sharedWeights(c.dims, 0.25f);
                    long long sharedVisits = -1;
                    const Volume<float> shared =
                        sweepLocalTrials(vdm, images, measure, localMap, c.weights, sharedWeights,
                                         sharedVisits, instructions, slopes, TrialSamples::Shared);
                    const std::string with =
                        std::string(threads ? threads : "all") + " threads, " +
                        (instructions == TrialInstructions::Fastest ? "fastest" : "portable") +
                        (measure == Measure::SSD ? ", SSD" : ", NCC") +
                        (slopes == nullptr                ? ""
                         : slopes == &slopesOfCoarseLevel ? ", modulated"
                                                          : ", modulated without local slope");
                    EXPECT_TRUE(sameBytes(shared, perVoxel)) << with;
                    EXPECT_TRUE(sameBytes(sharedWeights, perVoxelWeights)) << with;
                    EXPECT_EQ(sharedVisits, perVoxelVisits) << with;
                }
            }
        }
    }
}

// The boxes are large against the volumes, so clipping is frequent: in the first case only columns
// 3 and 4 of 8 have room for the full width of 7, and no slice of the 6 has room for the full
// depth.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedSamplesTest,
    testing::Values(
        SharedSamplesCase{"the task's first level: seven weights in a 7 x 7 x 7 box of ones",
                          {8, 21, 6},
                          {7, 7, 7},
                          1.0f,
                          4.0f,
                          {-2.4f, -1.6f, -0.8f, 0.0f, 0.8f, 1.6f, 2.4f}},
        SharedSamplesCase{"the task's later levels: eleven weights in a 5 x 5 x 5 box of ones",
                          {35, 18, 5},
                          {5, 5, 5},
                          1.0f,
                          3.0f,
                          {-1.5f, -1.2f, -0.9f, -0.6f, -0.3f, 0.0f, 0.3f, 0.6f, 0.9f, 1.2f, 1.5f}},
        SharedSamplesCase{"seventeen unordered weights in a flat box of another value",
                          {7, 20, 6},
                          {3, 5, 1},
                          0.7f,
                          5.0f,
                          {3.0f, -5.0f, 0.0f, 0.0f, 4.5f, -1.0f, 2.0f, -3.5f, 1.0f, 5.0f, -2.0f,
                           0.5f, -0.5f, 3.0f, -4.0f, 1.5f, 0.25f}}),
    [](const testing::TestParamInfo<SharedSamplesCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p != '\0'; ++p) {
            // Punctuation is replaced as well as spaces, so "level: seven" becomes "level__seven".
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

// The sweep must do its trials on storage of its own: callers such as the tests above pass the
// same images to many sweeps and rely on each one starting from the same values.
TEST(SweepLocalTrials, LeavesTheImagesItComparesUnchanged) {
    std::mt19937 random(3);
    const glm::ivec3 dims(8, 9, 4);
    const Volume<float> apInput = randomVolume(dims, 0.0f, 300.0f, random);
    const Volume<float> paInput = randomVolume(dims, 0.0f, 300.0f, random);
    const Volume<float> vdm = randomVolume(dims, -1.0f, 1.0f, random);
    // Random content is enough, as nothing here depends on the images matching the map. With both
    // uniform from 0 to 300, about 8 of 9 voxels exceed 100 in at least one image, so trials do
    // take place.
    const Volume<float> correctedAP = randomVolume(dims, 0.0f, 300.0f, random);
    const Volume<float> correctedPA = randomVolume(dims, 0.0f, 300.0f, random);
    // Deep enough copies to compare against must be taken before the sweep; their order here is
    // the one the checks below index by.
    const Volume<float> before[] = {apInput, paInput, correctedAP, correctedPA};
    Volume<float> smoothingWeights(dims, 0.25f);
    long long visits = 0;
    sweepLocalTrials(vdm, TrialImages{apInput, paInput, correctedAP, correctedPA}, Measure::SSD,
                     Volume<float>(3, 3, 3, 1.0f), {-0.5f, 0.5f}, smoothingWeights, visits);
    EXPECT_TRUE(sameBytes(apInput, before[0]));
    EXPECT_TRUE(sameBytes(paInput, before[1]));
    EXPECT_TRUE(sameBytes(correctedAP, before[2]));
    EXPECT_TRUE(sameBytes(correctedPA, before[3]));
}

}  // namespace
