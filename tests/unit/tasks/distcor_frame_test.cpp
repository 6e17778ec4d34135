// The plug-in frame from inside: parameter access against the stand-in host
// linked into this program, the version comparison, and the life of the
// plug-in object's log with text still pending.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "distcor.h"
#include "hostsession.h"
#include "standin_host.h"

namespace {

using talvern::Event;
using talvern::EventKind;

// Expected events carry the kind as well as the text, so a comparison with the timeline fails when
// the right text arrives through the wrong channel.
Event logged(const std::string& text) {
    return {EventKind::Log, text};
}
Event boxed(const std::string& text) {
    return {EventKind::MessageBox, text};
}

// The host linked into the program is shared by the tests, so it is reset on both sides of each
// one. Otherwise parameters and timeline events of one test would show up in the next. The reset
// comes before InitKTAccess, and a failed ASSERT_TRUE in SetUp keeps the test body from running.
class DistcorFrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        talvern::resetHost();
        ASSERT_TRUE(InitKTAccess());
    }
    void TearDown() override { talvern::resetHost(); }
};

// ---------------------------------------------------------------------------
// Version comparison

struct VersionPair {
    int a1, a2, a3, b1, b2, b3;
    bool atLeast;
};
std::ostream& operator<<(std::ostream& out, const VersionPair& v) {
    return out << "(" << v.a1 << ", " << v.a2 << ", " << v.a3 << ") >= (" << v.b1 << ", " << v.b2
               << ", " << v.b3 << ") is " << std::boolalpha << v.atLeast;
}

class VersionComparisonTest : public ::testing::TestWithParam<VersionPair> {};

TEST_P(VersionComparisonTest, ComparesLexicographically) {
    const VersionPair& v = GetParam();
    EXPECT_EQ(checkVersionGreaterEqualVersion(v.a1, v.a2, v.a3, v.b1, v.b2, v.b3), v.atLeast);
}

// The first differing component decides, whatever follows it. (2, 7, -5) passes against (2, 6, 0)
// because 7 > 6 settles it before -5 is looked at, while (2, 6, -1) ties twice and fails on -1 <
// 0. Equal triples count as at least.
INSTANTIATE_TEST_SUITE_P(
    Pairs, VersionComparisonTest,
    ::testing::Values(VersionPair{2, 6, 0, 2, 6, 0, true}, VersionPair{2, 5, 9, 2, 6, 0, false},
                      VersionPair{3, 0, -1, 2, 6, 0, true}, VersionPair{2, 6, -1, 2, 6, 0, false},
                      VersionPair{2, 7, -5, 2, 6, 0, true}, VersionPair{1, 99, 99, 2, 6, 0, false},
                      VersionPair{2, 6, 1, 2, 6, 0, true}, VersionPair{-1, 0, 0, -2, 9, 9, true},
                      VersionPair{2, 6, 0, 2, 6, 1, false}));

// ---------------------------------------------------------------------------
// Parameter access

TEST(StringToVectorTest, HoldsTheBytesAndOneNul) {
    EXPECT_EQ(string_to_vector(""), std::vector<char>{'\0'});
    EXPECT_EQ(string_to_vector("ab"), (std::vector<char>{'a', 'b', '\0'}));
    // The explicit length 3 is needed, since a std::string built from the bare literal would end
    // at the inner NUL and the case would only test "a".
    EXPECT_EQ(string_to_vector(std::string("a\0b", 3)), (std::vector<char>{'a', '\0', 'b', '\0'}));
}

struct BoolCase {
    const char* name;
    int hostValue;
    bool expected;
};
std::ostream& operator<<(std::ostream& out, const BoolCase& c) {
    return out << c.name;
}

class BoolParameterTest : public DistcorFrameTest,
                          public ::testing::WithParamInterface<BoolCase> {};

// Reading the same parameter as an int as well shows that the bool is derived from the value and
// the value itself stays intact, for instance -1 reads as true and still as -1.
TEST_P(BoolParameterTest, IsTrueExactlyWhenTheIntIsNotZero) {
    talvern::setIntParameter("use_ic", GetParam().hostValue);
    EXPECT_EQ(get_bool_parameter("use_ic"), GetParam().expected);
    EXPECT_EQ(get_int_parameter("use_ic"), GetParam().hostValue);
}

INSTANTIATE_TEST_SUITE_P(Values, BoolParameterTest,
                         ::testing::Values(BoolCase{"Zero", 0, false}, BoolCase{"One", 1, true},
                                           BoolCase{"MinusOne", -1, true},
                                           BoolCase{"Large", 1 << 30, true}),
                         [](const auto& info) { return info.param.name; });

// SetUp has just reset the host and nothing is set here, so these names are unknown to it.
TEST_F(DistcorFrameTest, UnknownParametersReadAsEmptyAndZero) {
    EXPECT_EQ(get_string_parameter("file0"), "");
    EXPECT_EQ(get_int_parameter("volume0"), 0);
    EXPECT_FALSE(get_bool_parameter("rllr"));
}

struct StringCase {
    const char* name;
    std::string hostValue;
    // When set, the value goes to the host through setUnterminatedStringParameter, so the reader
    // cannot rely on finding a NUL in what the host wrote.
    bool unterminated;
    std::string expected;
};
std::ostream& operator<<(std::ostream& out, const StringCase& c) {
    return out << c.name;
}

class StringParameterTest : public DistcorFrameTest,
                            public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringParameterTest, NeverYieldsMoreThan511Bytes) {
    if (GetParam().unterminated) {
        talvern::setUnterminatedStringParameter("files", GetParam().hostValue);
    } else {
        talvern::setStringParameter("files", GetParam().hostValue);
    }
    EXPECT_EQ(get_string_parameter("files"), GetParam().expected);
}

// 511 bytes pass whole and 2000 are cut to 511, which pins the limit from both sides. The names
// become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, StringParameterTest,
    ::testing::Values(StringCase{"Short", "/d/run1.fmr", false, "/d/run1.fmr"},
                      StringCase{"Exactly511", std::string(511, 's'), false, std::string(511, 's')},
                      StringCase{"Overlong", std::string(2000, 'o'), false, std::string(511, 'o')},
                      StringCase{"HostWritesNoNul", "ab", true,
                                 [] {
                                     std::string cycle;
                                     // Appending two bytes at a time stops at 512, so the substr
                                     // below trims one byte and the expected text ends in 'a'.
                                     while (cycle.size() < 511) {
                                         cycle += "ab";
                                     }
                                     return cycle.substr(0, 511);
                                 }()},
                      StringCase{"UpToTheFirstNul", std::string("a\0b", 3), false, "a"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DistcorFrameTest, SettersHandTheValuesToTheHost) {
    set_string_parameter("filename", "/d/run1_vdm.map");
    set_int_parameter("nr_of_volumes", -65);
    EXPECT_EQ(talvern::stringParameter("filename"), "/d/run1_vdm.map");
    EXPECT_EQ(talvern::intParameter("nr_of_volumes"), -65);
}

// ---------------------------------------------------------------------------
// The plug-in object's log

TEST_F(DistcorFrameTest, ANewPluginHasNoLog) {
    distcor plugin;
    EXPECT_EQ(plugin.log_stream, nullptr);
}

// The first text is written without a flush, so only the replacement of the log can bring it to
// the timeline. Comparing the whole timeline also shows that it arrives exactly once.
TEST_F(DistcorFrameTest, ASecondInitPluginDeliversTheOldLogsPendingTextThenUsesTheNewLog) {
    distcor plugin;
    ASSERT_TRUE(plugin.initPlugin());
    *plugin.log_stream << "Estimating...";

    ASSERT_TRUE(plugin.initPlugin());
    EXPECT_NE(plugin.log_stream.get(), nullptr);
    EXPECT_EQ(talvern::timeline(), std::vector<Event>{logged("Estimating...")});

    // Without clearing, the old log's event would still stand before "Done." in the comparison
    // below.
    talvern::clearTimeline();
    *plugin.log_stream << "Done.";
    plugin.log_stream->flush();
    EXPECT_EQ(talvern::timeline(), std::vector<Event>{logged("Done.")});
}

// The inner block ends the plug-in's life before the timeline is read, and no flush is called, so
// the delivery has to come from the destruction.
TEST_F(DistcorFrameTest, DeletingThePluginDeliversThePendingLogText) {
    {
        distcor plugin;
        ASSERT_TRUE(plugin.initPlugin());
        *plugin.log_stream << "pending";
    }
    EXPECT_EQ(talvern::timeline(), std::vector<Event>{logged("pending")});
}

// execute still returns true here; the failure shows only as a message box, and the exact timeline
// rules out any log event beside it.
TEST_F(DistcorFrameTest, CheckBeforeInitPluginReportsAnErrorInsteadOfUsingAMissingLog) {
    distcor plugin;
    talvern::setStringParameter("task", "check");
    EXPECT_TRUE(plugin.execute());
    EXPECT_EQ(talvern::timeline(),
              std::vector<Event>{boxed("Error: the plug-in has not been initialised")});
}

}  // namespace
