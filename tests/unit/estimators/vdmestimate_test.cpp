// The full estimate: maps on pairs with known answers, the choice among the
// trial weights, the log messages, the schedule checks, the intensity
// correction and indexLowestAbsoluteValue.
#include "vdmestimate.h"

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "estimator_test_support.h"
#include "simplevdmestimate.h"
#include "volumegauss.h"

namespace {

using estimator_test::blob;
using estimator_test::EstimatorTest;
using estimator_test::isAssertionFailure;
using estimator_test::isNumberedMessage;
using estimator_test::jacobianOptions;
using estimator_test::largestAbsoluteValue;
using estimator_test::logicErrorText;
using estimator_test::makeVolume;
using estimator_test::valueAfterColon;
using estimator_test::Variant;
using testing::MatchesRegex;

// Drives the full estimate on small synthetic pairs whose answer is known or can be rebuilt, and
// checks both the map and the captured log. Most tests go through one fixture call that adds the
// common prefilter to a schedule of local maps, weights and sigmas; reduced schedules of one or no
// level isolate the start map, the choice between trials and the smoothing. Refused inputs are
// recognised by the text of the failed assertion and by a log that is still empty. The remaining
// tests call the intensity correction, the task's schedule and the search for the lowest magnitude
// directly.
const char* const kSource = "plugin/src/vdmestimate.cpp";
const glm::ivec3 kDims(12, 40, 8);
const glm::dvec3 kPrefilter(0.5, 1.0, 0.5);

// The offset is added to the row before the blob is sampled, so with offset 2 row 10 holds what
// row 12 holds without it: the object sits two rows lower in y, not higher.
Volume<float> blobVolume(double yOffset) {
    return makeVolume(
        kDims, [yOffset](int x, int y, int z) { return blob(x, y + yOffset, z, kDims, 1000.0); });
}

// A schedule of levels in the form the estimate takes it.
struct Schedule {
    std::vector<Volume<float>> localMaps;
    std::vector<std::vector<float>> weights;
    std::vector<glm::dvec3> sigmas;

    // Appends to all three lists together, so entry i of each belongs to the same level; tests
    // that need lists of unequal length shorten one afterwards. The reference returned allows
    // chaining on a temporary, as long as the result is copied before the full expression ends, as
    // twoLevels does by returning by value.
    Schedule& level(int localSize, std::vector<float> levelWeights, double sigma) {
        localMaps.emplace_back(localSize, localSize, localSize, 1.0f);
        weights.push_back(std::move(levelWeights));
        sigmas.emplace_back(sigma, sigma, sigma);
        return *this;
    }
};

// Both ends are included: -5 to 5 by 1 with unit 0.3 gives eleven weights from -1.5 to 1.5.
// Scaling an integer instead of adding up the unit makes the sixth weight exactly 0, so leaving
// the map as it is remains one of the trials.
std::vector<float> steps(int first, int last, int stride, float unit) {
    std::vector<float> weights;
    for (int i = first; i <= last; i += stride) {
        weights.push_back(static_cast<float>(i) * unit);
    }
    return weights;
}

// Two levels shaped like the estimate task's, small enough for tiny volumes.
Schedule twoLevels() {
    return Schedule().level(5, steps(-5, 5, 1, 0.3f), 1.5).level(3, steps(-5, 5, 1, 0.15f), 0.75);
}

class FullEstimate : public EstimatorTest {
  protected:
    // Uses the overload that takes the levels as three parallel lists; the tests that set
    // smoothChangeOnly build an EstimateSchedule and call the other overload themselves.
    Volume<float> estimate(const Volume<float>& ap, const Volume<float>& pa,
                           const EstimateOptions& options, const Schedule& schedule) {
        return estimate_vdm(ap, pa, kPrefilter, schedule.localMaps, schedule.weights,
                            schedule.sigmas, options, log);
    }
};

class FullEstimateVariant : public FullEstimate, public testing::WithParamInterface<Variant> {};

// The map is compared with 0 exactly, not within a tolerance: on equal images no stage, from the
// column-wise start to the last smoothing, may leave even a rounding-sized displacement.
TEST_P(FullEstimateVariant, GivesAZeroMapForIdenticalVolumes) {
    const Volume<float> volume = blobVolume(0.0);
    const Volume<float> vdm = estimate(volume, volume, GetParam().options(), twoLevels());
    EXPECT_EQ(vdm.dimensions(), kDims);
    EXPECT_EQ(largestAbsoluteValue(vdm), 0.0f);
    EXPECT_EQ(messages().back(), "Inverse consistency check VDM: PASSED");
}

// The local trials must keep a pair shifted by two rows aligned: the map
// stays near +1 wherever the object is bright.
TEST_P(FullEstimateVariant, AlignsAPairShiftedByTwoRows) {
    const Volume<float> ap = blobVolume(0.0);
    const Volume<float> pa = blobVolume(2.0);
    const Volume<float> vdm = estimate(ap, pa, GetParam().options(), twoLevels());
    // The expected value is 1, not 2, because the displacement applies to the two images in
    // opposite directions and each takes half of the two-row shift.
    double squaredError = 0.0;
    int brightVoxels = 0;
    for (int i = 0; i < ap.size(); ++i) {
        // Only voxels clearly inside the object are judged; where the images are dim, a
        // displacement hardly changes them and the map is not determined by the data.
        if (ap.data()[i] > 300.0f) {
            const double error = vdm.data()[i] - 1.0;
            squaredError += error * error;
            ++brightVoxels;
        }
    }
    // Stops the test before the division below could run on a count of zero, and makes sure the
    // mean rests on a fair number of voxels.
    ASSERT_GT(brightVoxels, 100);
    EXPECT_LT(std::sqrt(squaredError / brightVoxels), 0.1);
    EXPECT_EQ(messages().back(), "Inverse consistency check VDM: PASSED");
}

INSTANTIATE_TEST_SUITE_P(Cases, FullEstimateVariant,
                         testing::Values(Variant{Measure::SSD, false}, Variant{Measure::NCC, false},
                                         Variant{Measure::SSD, true}, Variant{Measure::NCC, true}));

// Identical volumes make nearly every line predictable to the character: the SSD is 0 at each
// stage and no map needs an iteration to become consistent. The count is four lines up to the
// start of the local optimizations, two for each of the two levels, and three closing lines, which
// gives 11.
TEST_F(FullEstimate, WritesItsMessagesInOrderOnePerFlush) {
    const Volume<float> volume = blobVolume(0.0);
    estimate(volume, volume, Variant{Measure::SSD}.options(), twoLevels());
    const std::vector<std::string>& m = messages();
    // An assertion and not an expectation, since the indexing up to m[10] below would otherwise
    // read past the end of a shorter log.
    ASSERT_EQ(m.size(), 11u) << testing::PrintToString(m);
    EXPECT_EQ(m[0], "SSD of original AP and PA volumes: 0");
    EXPECT_EQ(m[1], "SSD after applying column wise VDM: 0");
    EXPECT_EQ(m[2], "SSD after applying smoothed VDM: 0");
    EXPECT_EQ(m[3], "\nStarting local optimizations");
    EXPECT_EQ(m[4], "Smoothed (1.5) and needed 0 iterations to improve inverse consistency");
    EXPECT_EQ(m[5], "Finished iteration with SSD: 0");
    EXPECT_EQ(m[6], "Smoothed (0.75) and needed 0 iterations to improve inverse consistency");
    EXPECT_EQ(m[7], "Finished iteration with SSD: 0");
    EXPECT_TRUE(isNumberedMessage(m[8], "Other distance measure NCC: "));
    // The NCC comes from sums and a quotient that may round, so unlike the SSD of equal images it
    // is matched within a tolerance.
    EXPECT_NEAR(valueAfterColon(m[8]), 1.0, 1e-5);
    EXPECT_TRUE(isNumberedMessage(m[9], "\nTime taken: "));
    EXPECT_GE(valueAfterColon(m[9]), 0.0);
    EXPECT_EQ(m[10], "Inverse consistency check VDM: PASSED");
}

// The first two lines keep SSD even with NCC as the measure, because the column-wise estimate
// writes them; the chosen measure appears from the smoothed map onwards and SSD moves to the
// closing line. The pair is shifted here, so values and iteration counts are matched by pattern
// only.
TEST_F(FullEstimate, NamesTheMeasuresTheOtherWayRoundWithNCC) {
    estimate(blobVolume(0.0), blobVolume(2.0), Variant{Measure::NCC, true}.options(), twoLevels());
    const std::vector<std::string>& m = messages();
    ASSERT_EQ(m.size(), 11u) << testing::PrintToString(m);
    EXPECT_TRUE(isNumberedMessage(m[0], "SSD of original AP and PA volumes: "));
    EXPECT_TRUE(isNumberedMessage(m[1], "SSD after applying column wise VDM: "));
    EXPECT_TRUE(isNumberedMessage(m[2], "NCC after applying smoothed VDM: "));
    EXPECT_EQ(m[3], "\nStarting local optimizations");
    EXPECT_THAT(m[4], MatchesRegex("Smoothed \\(1\\.5\\) and needed [0-9]+ iterations to "
                                   "improve inverse consistency"));
    EXPECT_TRUE(isNumberedMessage(m[5], "Finished iteration with NCC: "));
    EXPECT_THAT(m[6], MatchesRegex("Smoothed \\(0\\.75\\) and needed [0-9]+ iterations to "
                                   "improve inverse consistency"));
    EXPECT_TRUE(isNumberedMessage(m[7], "Finished iteration with NCC: "));
    EXPECT_TRUE(isNumberedMessage(m[8], "Other distance measure SSD: "));
    EXPECT_TRUE(isNumberedMessage(m[9], "\nTime taken: "));
    EXPECT_EQ(m[10], "Inverse consistency check VDM: PASSED");
    // The trials improve on the smoothed column-wise map.
    EXPECT_GT(valueAfterColon(m[7]), valueAfterColon(m[2]));
}

// An empty schedule reduces the estimate to its start, which the test rebuilds by hand from the
// column-wise map and a Gaussian of 1.5 voxels per axis. The tests below that need the start map
// on its own rely on this.
TEST_F(FullEstimate, WithoutLevelsReturnsTheSmoothedColumnWiseMap) {
    const Volume<float> ap = blobVolume(0.0);
    const Volume<float> pa = blobVolume(2.0);
    const Volume<float> vdm = estimate(ap, pa, Variant{Measure::SSD}.options(), Schedule());

    Volume<float> expected = simpleVDMestimate(ap, pa, kPrefilter, log);
    applyGauss(expected, glm::dvec3(1.5, 1.5, 1.5), glm::ivec3(0, 0, 0), true);
    EXPECT_TRUE(vdm == expected);

    const std::vector<std::string>& m = messages();
    // Seven lines come from the estimate, with none for levels, and two from the separate
    // column-wise call. The log is read only after both calls, so the pair from the second call
    // stands at the end.
    ASSERT_EQ(m.size(), 9u) << testing::PrintToString(m);
    EXPECT_TRUE(isNumberedMessage(m[0], "SSD of original AP and PA volumes: "));
    EXPECT_TRUE(isNumberedMessage(m[1], "SSD after applying column wise VDM: "));
    EXPECT_TRUE(isNumberedMessage(m[2], "SSD after applying smoothed VDM: "));
    EXPECT_EQ(m[3], "\nStarting local optimizations");
    EXPECT_TRUE(isNumberedMessage(m[4], "Other distance measure NCC: "));
    EXPECT_TRUE(isNumberedMessage(m[5], "\nTime taken: "));
    EXPECT_EQ(m[6], "Inverse consistency check VDM: PASSED");
    // The two messages of the column-wise estimate made for comparison.
    EXPECT_EQ(m[7], m[0]);
    EXPECT_EQ(m[8], m[1]);
}

// A level that smooths only its change leaves the map alone where its trials
// do not move it: with 0 as the only weight the map stays the start map to
// the bit, while smoothing the whole map blurs the start map.
TEST_F(FullEstimate, ALevelThatSmoothsOnlyItsChangeKeepsTheMapWhereItsTrialsLeaveIt) {
    const Volume<float> ap = blobVolume(0.0);
    const Volume<float> pa = blobVolume(2.0);
    const EstimateOptions ssd = Variant{Measure::SSD}.options();
    const Volume<float> start = estimate(ap, pa, ssd, Schedule());
    // A start map near zero would look the same blurred or not, and the last expectation could not
    // tell the two kinds of smoothing apart.
    ASSERT_GT(largestAbsoluteValue(start), 0.5f);

    // startSmoothing keeps its default, and the equality below needs that default to give the same
    // start map as the overload that takes separate lists.
    EstimateSchedule schedule;
    schedule.prefilterSigma = kPrefilter;
    schedule.levels.push_back(
        EstimateLevel{Volume<float>(3, 3, 3, 1.0f), {0.0f}, glm::dvec3(1.0), true});
    EXPECT_TRUE(estimate_vdm(ap, pa, schedule, ssd, log) == start);
    // Nothing but the smoothing mode changes between the two estimates, so a difference from the
    // start map can come from that alone.
    schedule.levels.front().smoothChangeOnly = false;
    EXPECT_FALSE(estimate_vdm(ap, pa, schedule, ssd, log) == start);
}

// A plane x = 4 of one brightness, constant along y and z, in both images:
// the column-wise estimate leaves it alone (its smoothed maximum stays below
// 100), and every integer trial weight resamples it to the very same values,
// so all trial costs of a visited voxel are equal.
Volume<float> brightPlane(float brightness) {
    return makeVolume(glm::ivec3(9, 16, 6),
                      [brightness](int x, int, int) { return x == 4 ? brightness : 0.0f; });
}

struct ChoiceCase {
    std::string name;
    Measure measure;
    float brightness;
    int localSize;
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ChoiceCase& c) {
    return out << c.name;
}

class TrialChoice : public FullEstimate, public testing::WithParamInterface<ChoiceCase> {
  protected:
    // The same plane serves as both images and there is a single level, so the list of weights is
    // the one thing that differs between two calls within a test.
    Volume<float> estimateWith(std::vector<float> weights) {
        const Volume<float> plane = brightPlane(GetParam().brightness);
        return estimate(plane, plane, Variant{GetParam().measure}.options(),
                        Schedule().level(GetParam().localSize, std::move(weights), 1.0));
    }
};

// A list that starts with -2 must give the same map as -2 alone, and likewise for 2, so a later
// equal cost may not replace an earlier one and weight 0 gets no preference. Running the list in
// both directions rules out a choice by value instead of by position. The sign checks at the
// plane's centre keep two zero maps from satisfying the equalities.
TEST_P(TrialChoice, TakesTheFirstOfEqualCosts) {
    const Volume<float> ascending = estimateWith({-2, -1, 0, 1, 2});
    const Volume<float> descending = estimateWith({2, 1, 0, -1, -2});
    EXPECT_TRUE(ascending == estimateWith({-2}));
    EXPECT_TRUE(descending == estimateWith({2}));
    EXPECT_LT(ascending.at(4, 8, 3), -1.0f);
    EXPECT_GT(descending.at(4, 8, 3), 1.0f);
}

// The last brightness is stored as the next float above 100, since floats there lie about
// 0.0000076 apart. Together with the test at exactly 100 it pins the threshold to a strict
// comparison.
INSTANTIATE_TEST_SUITE_P(Cases, TrialChoice,
                         testing::Values(ChoiceCase{"SSD, all costs 0", Measure::SSD, 120.0f, 5},
                                         ChoiceCase{"NCC, all costs -1", Measure::NCC, 120.0f, 5},
                                         // One voxel has no variance: every NCC cost is NaN.
                                         ChoiceCase{"NCC, all costs NaN", Measure::NCC, 120.0f, 1},
                                         ChoiceCase{"SSD, just above the visit threshold",
                                                    Measure::SSD, 100.00001f, 5}));

// The weights begin with -2 on purpose: the plane gives equal costs to all trials, so a visited
// voxel would take -2 and the map could not stay at zero.
TEST_F(FullEstimate, LeavesVoxelsAtExactly100Unvisited) {
    const Volume<float> plane = brightPlane(100.0f);
    const Volume<float> vdm = estimate(plane, plane, Variant{Measure::SSD}.options(),
                                       Schedule().level(5, {-2, -1, 0, 1, 2}, 1.0));
    EXPECT_EQ(largestAbsoluteValue(vdm), 0.0f);
}

// With a single voxel as neighbourhood the NCC of a trial is always NaN,
// whatever the images: the first weight is kept at every visited voxel.
TEST_F(FullEstimate, NeverReplacesANaNCostOfTheFirstWeight) {
    const Volume<float> ap = blobVolume(0.0);
    const Volume<float> pa = blobVolume(2.0);
    const auto withWeights = [&](std::vector<float> weights) {
        return estimate(ap, pa, Variant{Measure::NCC}.options(),
                        Schedule().level(1, std::move(weights), 1.0));
    };
    // A comparison with NaN is false, so a NaN cost can neither beat the first cost nor be beaten
    // by a later one. The list -0.5, 0, 0.5 must therefore act like -0.5 alone, and the reversed
    // list like 0.5 alone.
    const Volume<float> firstNegative = withWeights({-0.5f});
    EXPECT_TRUE(withWeights({-0.5f, 0.0f, 0.5f}) == firstNegative);
    EXPECT_TRUE(withWeights({0.5f, 0.0f, -0.5f}) == withWeights({0.5f}));
    // Shows that the weight does reach the map; if both single weights gave the same map, the
    // equalities above would prove nothing.
    EXPECT_FALSE(firstNegative == withWeights({0.5f}));
}

// The volumes differ only in their number of slices, 6 against 7, so a check of rows and columns
// alone would let them through.
TEST_F(FullEstimate, RefusesVolumesOfDifferentDimensionsBeforeLoggingAnything) {
    const Volume<float> ap(4, 5, 6, 0.0f);
    const Volume<float> pa(4, 5, 7, 0.0f);
    // The text must name the source file and hold the asserted condition as written there, so
    // renaming a parameter or rewording that assertion means changing this string too.
    EXPECT_TRUE(isAssertionFailure(
        logicErrorText([&] { estimate(ap, pa, Variant{Measure::SSD}.options(), twoLevels()); }),
        kSource, "vol_ap.dimensions() == vol_pa.dimensions()"));
    EXPECT_TRUE(messages().empty());
}

// The condition is the source text of the assertion expected to fail, which ties each case to one
// particular check and not just to some failure.
struct ScheduleFailureCase {
    std::string name;
    Schedule schedule;
    std::string condition;
};

std::ostream& operator<<(std::ostream& out, const ScheduleFailureCase& c) {
    return out << c.name;
}

class UnusableSchedule : public FullEstimate,
                         public testing::WithParamInterface<ScheduleFailureCase> {};

// The volumes themselves are valid and equal, which leaves the schedule as the only reason for a
// refusal. The empty log shows that the whole schedule is checked before the first message, not
// level by level as the work proceeds.
TEST_P(UnusableSchedule, IsRefusedBeforeLoggingAnything) {
    const Volume<float> volume = blobVolume(0.0);
    const Schedule& s = GetParam().schedule;
    EXPECT_TRUE(isAssertionFailure(
        logicErrorText([&] { estimate(volume, volume, Variant{Measure::SSD}.options(), s); }),
        kSource, GetParam().condition));
    EXPECT_TRUE(messages().empty());
}

// Leaves two local maps and two sigmas but one list of weights, so the second level would have no
// trials to read.
Schedule withoutLastWeights() {
    Schedule s = twoLevels();
    s.weights.pop_back();
    return s;
}

Schedule withoutLastSigma() {
    Schedule s = twoLevels();
    s.sigmas.pop_back();
    return s;
}

// Spoils the second level and only its height: a check that looked at the first level alone, or at
// the width alone, would miss it. An even box has no middle voxel to centre on the one being
// tried.
Schedule withEvenLocalMap() {
    Schedule s = twoLevels();
    s.localMaps[1] = Volume<float>(3, 4, 3, 1.0f);
    return s;
}

// The first two cases expect the same text because one assertion covers both lengths; they differ
// in which half of it is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableSchedule,
    testing::Values(ScheduleFailureCase{"fewer weight lists than local maps", withoutLastWeights(),
                                        "weights.size() >= localMaps.size() && sigmas.size() >= "
                                        "localMaps.size()"},
                    ScheduleFailureCase{"fewer sigmas than local maps", withoutLastSigma(),
                                        "weights.size() >= localMaps.size() && sigmas.size() >= "
                                        "localMaps.size()"},
                    ScheduleFailureCase{"an empty weight list", Schedule().level(3, {}, 1.0),
                                        "!weights[level].empty()"},
                    ScheduleFailureCase{"a local map of even height", withEvenLocalMap(),
                                        "hasOddDimensions(localMaps[level])"}));

// Equality is exact, so a zero map must give a factor of exactly 1 and a resampling that returns
// the stored values. PA is twice AP, which would reveal swapped outputs, and the values vary along
// all three axes, which would reveal mixed-up positions.
TEST(CorrectIntensities, LeavesTheSourcesUnchangedUnderAZeroMap) {
    const glm::ivec3 dims(3, 10, 2);
    const Volume<float> ap =
        makeVolume(dims, [](int x, int y, int z) { return 1 + x + 3 * y + z; });
    const Volume<float> pa = ap * 2.0f;
    Volume<float> apOutput;
    Volume<float> paOutput;
    correctIntensities(apOutput, paOutput, ap, pa, Volume<float>(dims, 0.0f));
    EXPECT_TRUE(apOutput == ap);
    EXPECT_TRUE(paOutput == pa);
}

// d = 0.1 y stretches rows by 1.1, so the inverse map e(t) = t/1.1 - t has
// slope 1/1.1 - 1: AP is brightened by 1 - e' and PA dimmed by 1 + e'.
TEST(CorrectIntensities, ModulatesBothImagesByTheStretchOfTheInverseMap) {
    const glm::ivec3 dims(2, 30, 2);
    const Volume<float> vdm = makeVolume(dims, [](int, int y, int) { return 0.1f * y; });
    // Each image is constant, so resampling alone leaves its values as they are and any change in
    // the output comes from the stretch factor. The two different constants keep the outputs
    // apart.
    const Volume<float> ap(dims, 2.0f);
    const Volume<float> pa(dims, 3.0f);
    Volume<float> apOutput;
    Volume<float> paOutput;
    correctIntensities(apOutput, paOutput, ap, pa, vdm);
    ASSERT_EQ(apOutput.dimensions(), dims);
    ASSERT_EQ(paOutput.dimensions(), dims);
    // The slope is about -0.0909, so AP goes from 2 to about 2.182 and PA from 3 to about 2.727.
    const double slope = 1.0 / 1.1 - 1.0;
    for (int z = 0; z < dims.z; ++z) {
        for (int x = 0; x < dims.x; ++x) {
            // The first two rows and the last six are left out: the closed form holds away from
            // the ends of the column, where neither the inverse map nor its slope is cut off by
            // the volume's edge.
            for (int y = 2; y < 24; ++y) {
                EXPECT_NEAR(apOutput.at(x, y, z), 2.0 * (1.0 - slope), 1e-4) << "row " << y;
                EXPECT_NEAR(paOutput.at(x, y, z), 3.0 * (1.0 + slope), 1e-4) << "row " << y;
            }
        }
    }
    // The source must come through untouched, since the outputs are separate volumes and a caller
    // may still need the image as acquired.
    EXPECT_TRUE(ap == Volume<float>(dims, 2.0f));
}

// The estimate task's schedule: boxes of ones, the trial weights i * step,
// and smoothing widths over the square root of the voxel size per axis; for
// the Jacobian-modulated estimate a level of 3-voxel boxes between the second
// and the fine one, wider smoothing on those two, and a last level of 3-voxel
// boxes, the last two smoothing only their change.
struct ScheduleLevel {
    int box;
    std::vector<float> weights;
    // The numerator of the smoothing sigma, before the division by the root of the voxel size: 12
    // with voxels of 2.5 mm gives about 7.59.
    double width;
    // The default lets the table rows for levels that smooth the whole map leave this value out.
    bool smoothChangeOnly = false;
};

struct ScheduleCase {
    bool useJacobian;
    std::vector<ScheduleLevel> levels;
};

std::ostream& operator<<(std::ostream& out, const ScheduleCase& c) {
    return out << "the task's schedule " << (c.useJacobian ? "with" : "without") << " the Jacobian";
}

// These lists are written out as literals instead of being built with steps, so that the expected
// weights do not come from the same arithmetic as the schedule under test.
const std::vector<float> kCoarseWeights = {-2.4f, -1.6f, -0.8f, 0.0f, 0.8f, 1.6f, 2.4f};
const std::vector<float> kMiddleWeights = {-1.5f, -1.2f, -0.9f, -0.6f, -0.3f, 0.0f,
                                           0.3f,  0.6f,  0.9f,  1.2f,  1.5f};
const std::vector<float> kBridgeWeights = {-0.8f, -0.4f, 0.0f, 0.4f, 0.8f};
const std::vector<float> kFineWeights = {-0.75f, -0.6f, -0.45f, -0.3f, -0.15f, 0.0f,
                                         0.15f,  0.3f,  0.45f,  0.6f,  0.75f};
const std::vector<float> kFineJacobianWeights = {-0.6f, -0.4f, -0.2f, 0.0f, 0.2f, 0.4f, 0.6f};
const std::vector<float> kLastWeights = {-0.3f, -0.2f, -0.1f, 0.0f, 0.1f, 0.2f, 0.3f};

class TaskEstimateSchedule : public testing::TestWithParam<ScheduleCase> {};

TEST_P(TaskEstimateSchedule, HasTheTasksLevelsAndSmoothingWidths) {
    // A different size on each axis, so that a sigma computed from the wrong axis gives a wrong
    // number; with cubic voxels such a mix-up would pass.
    const glm::dvec3 voxel(2.0, 2.5, 3.0);
    const EstimateSchedule schedule = task_estimate_schedule(
        voxel, GetParam().useJacobian ? jacobianOptions() : EstimateOptions{});
    // Only the prefilter along y depends on the voxel size, here 4 / 2.5 = 1.6 rows; the start
    // smoothing checked next is the same on each axis whatever the voxel size.
    EXPECT_EQ(schedule.prefilterSigma, glm::dvec3(0.5, 4.0 / 2.5, 0.5));
    EXPECT_EQ(schedule.startSmoothing, glm::dvec3(1.5));
    const std::vector<ScheduleLevel>& expected = GetParam().levels;
    // Has to hold before the loop, which indexes the schedule's levels by the expected count.
    ASSERT_EQ(schedule.levels.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const EstimateLevel& level = schedule.levels[i];
        EXPECT_TRUE(level.localMap == Volume<float>(glm::ivec3(expected[i].box), 1.0f))
            << "level " << i;
        ASSERT_EQ(level.weights.size(), expected[i].weights.size()) << "level " << i;
        for (std::size_t k = 0; k < expected[i].weights.size(); ++k) {
            // Allows for the last bits, because a product such as 3 * 0.3f need not round to the
            // same float as the literal 0.9f.
            EXPECT_FLOAT_EQ(level.weights[k], expected[i].weights[k])
                << "level " << i << ", weight " << k;
        }
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_DOUBLE_EQ(level.sigma[axis], expected[i].width / std::sqrt(voxel[axis]))
                << "level " << i << ", axis " << axis;
        }
        EXPECT_EQ(level.smoothChangeOnly, expected[i].smoothChangeOnly) << "level " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskEstimateSchedule,
                         testing::Values(ScheduleCase{false,
                                                      {{7, kCoarseWeights, 12.0},
                                                       {5, kMiddleWeights, 6.0},
                                                       {5, kFineWeights, 2.0}}},
                                         ScheduleCase{true,
                                                      {{7, kCoarseWeights, 12.0},
                                                       {5, kMiddleWeights, 8.4},
                                                       {3, kBridgeWeights, 4.0},
                                                       {5, kFineJacobianWeights, 2.5, true},
                                                       {3, kLastWeights, 2.0, true}}}));

// Rows of 1.5625 mm are the smallest for which the Jacobian schedule's fine
// level (the fourth) smooths within its box's half-height, so that its
// trials carry no slope of their own; below that they do, as the trials of
// the 3-voxel levels do at rows of 2.5 mm.
TEST(TaskEstimateSchedule, JacobianFineLevelTrialsCarryNoSlopeFromRowsOf1Point5625mm) {
    // At 1.5625 the sigma is 2.5 / 1.25 = 2, exactly the half-height of a 5-voxel box, so the
    // limit itself still counts as within. Larger rows give a smaller sigma and stay inside it.
    for (const double row : {1.5625, 2.0, 3.0}) {
        // Index 3 is the fourth level. It is copied out by value because the schedule it is taken
        // from is a temporary that ends with this statement.
        const EstimateLevel level =
            task_estimate_schedule(glm::dvec3(row), jacobianOptions()).levels[3];
        EXPECT_TRUE(trialSlopeMap(level.localMap, level.sigma) ==
                    Volume<float>(level.localMap.dimensions(), 0.0f))
            << "rows of " << row << " mm";
    }
    // Just past the limit: 2.5 / sqrt(1.5) is about 2.04, more than the half-height of 2, so the
    // slope map may no longer be all zero.
    const EstimateLevel fine = task_estimate_schedule(glm::dvec3(1.5), jacobianOptions()).levels[3];
    EXPECT_FALSE(trialSlopeMap(fine.localMap, fine.sigma) ==
                 Volume<float>(fine.localMap.dimensions(), 0.0f));
    const EstimateSchedule schedule = task_estimate_schedule(glm::dvec3(2.5), jacobianOptions());
    // Indexes 2 and 4 are the two levels with 3-voxel boxes, whose half-height is 1. At 2.5 mm
    // their sigmas are about 2.53 and 1.26, both above it.
    for (const std::size_t index : {std::size_t{2}, std::size_t{4}}) {
        const EstimateLevel& level = schedule.levels[index];
        EXPECT_FALSE(trialSlopeMap(level.localMap, level.sigma) ==
                     Volume<float>(level.localMap.dimensions(), 0.0f))
            << "level " << index;
    }
}

struct LowestCase {
    std::vector<float> values;
    int index;
};

std::ostream& operator<<(std::ostream& out, const LowestCase& c) {
    return out << "indexLowestAbsoluteValue(" << testing::PrintToString(c.values) << ")";
}

class IndexLowestAbsoluteValue : public testing::TestWithParam<LowestCase> {};

// Of equal magnitudes the first wins whatever its sign: 2, -0.5, 0.5 gives 1, and -5, 5 gives 0.
// An empty list also gives 0, which is not a valid index there, so a caller has to rule out an
// empty list before using the result to read an element.
TEST_P(IndexLowestAbsoluteValue, IsTheFirstElementOfSmallestMagnitude) {
    EXPECT_EQ(indexLowestAbsoluteValue(GetParam().values), GetParam().index);
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexLowestAbsoluteValue,
                         testing::Values(LowestCase{{3, -1, 1, 2}, 1}, LowestCase{{}, 0},
                                         LowestCase{{-7}, 0}, LowestCase{{2, -0.5f, 0.5f}, 1},
                                         LowestCase{{4, 3, -2}, 2}, LowestCase{{0, 0}, 0},
                                         LowestCase{{-5, 5}, 0}));

}  // namespace
