// The plug-in frame as a host sees it through the built library: the entry
// points' texts, the version rule of initPlugin, the task dispatch with its
// busy cursor and error box, the life of the log, and the check task.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin_fixture.h"

namespace {

using pendra_test::busyOff;
using pendra_test::busyOn;
using pendra_test::logText;
using pendra_test::messageBox;
using pendra_test::PluginTest;
using pendra_test::ScratchDirectory;
using talvern::Event;
using talvern::EventKind;
using talvern::timeline;

// Adds nothing to PluginTest. It gives the single tests a suite name of their own and inherits the
// host reset before and after each test.
class FrameTest : public PluginTest {};

// Tests compare this text whole with the box that initPlugin shows, so the "Error: " prefix and
// the final full stop count too.
const std::string kVersionMessage = "Error: Talvern KT version 2.6 or higher required.";

// ---------------------------------------------------------------------------
// Entry points

struct EntryPointCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* name;
    // A pointer to a const member function of PluginLibrary, which lets one test body call a
    // different entry point for each case.
    const char* (talvern::PluginLibrary::*entryPoint)() const;
    const char* expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the name when a case fails.
// Without it the parameter would appear as raw bytes.
std::ostream& operator<<(std::ostream& out, const EntryPointCase& entry) {
    return out << entry.name;
}

// The adjacent literals join into one string without line breaks; the only breaks are the HTML
// tags inside it.
const char* const kDescription =
    "~~ Pendra EPI Distortion Correction (PENDRA) (v0.5) ~~<BR>"
    "This plugin corrects EPI data from reverse phase-encoded data (anterior to posterior (AP) "
    "and posterior to anterior (PA).<BR>"
    "The manual can be found <b><a href=\"PendraPluginHelp/index.html\">here</a>.</b><br>";

// PluginTest already derives from testing::Test, so only the parameter interface is added here.
// TestWithParam would bring in a second Test base.
class EntryPointTest : public PluginTest, public ::testing::WithParamInterface<EntryPointCase> {};

TEST_P(EntryPointTest, ReturnsItsTextByteForByte) {
    const EntryPointCase& entry = GetParam();
    // The inner parentheses are needed because a call binds tighter than the .* operator.
    const char* text = (library().*entry.entryPoint)();
    // Stops the test on null, since building a std::string from a null pointer is undefined.
    ASSERT_NE(text, nullptr);
    // Wrapping the text in std::string makes this a comparison of characters. The check below has
    // a plain pointer on both sides and so compares addresses.
    EXPECT_EQ(std::string(text), entry.expected);
    // Statically stored: a second call hands out the same text.
    EXPECT_EQ((library().*entry.entryPoint)(), text);
}

// The lambda at the end takes the test's suffix from the case, as in
// AllTexts/EntryPointTest.ReturnsItsTextByteForByte/getAuthor.
INSTANTIATE_TEST_SUITE_P(
    AllTexts, EntryPointTest,
    ::testing::Values(
        EntryPointCase{"getPluginName", &talvern::PluginLibrary::getPluginName, "Pendra (v0.5)"},
        EntryPointCase{"getPluginDescription", &talvern::PluginLibrary::getPluginDescription,
                       kDescription},
        EntryPointCase{"getAuthor", &talvern::PluginLibrary::getAuthor, "<i>Pendra developers</i>"},
        EntryPointCase{"getHelpFile", &talvern::PluginLibrary::getHelpFile,
                       "PendraPluginHelp/index.html"},
        EntryPointCase{"getPluginVersion", &talvern::PluginLibrary::getPluginVersion, "0.5"},
        EntryPointCase{"getGUIScript", &talvern::PluginLibrary::getGUIScript, "PENDRA_v05.js"}),
    [](const ::testing::TestParamInfo<EntryPointCase>& info) { return info.param.name; });

// Builds the link from what getHelpFile returns, so changing the help path in only one of the two
// texts fails here.
TEST_F(FrameTest, DescriptionLinksToTheHelpFile) {
    const std::string link = std::string("<a href=\"") + library().getHelpFile() + "\">";
    EXPECT_NE(std::string(library().getPluginDescription()).find(link), std::string::npos);
}

TEST_F(FrameTest, CreatePluginMakesAnObjectWithoutTouchingTheHost) {
    talvern::PluginInstance plugin = newPlugin();
    EXPECT_TRUE(plugin.alive());
    // The object is deleted explicitly so that anything it delivers at its end is on the timeline
    // before the check reads it.
    plugin.destroy();
    // No log was made, so deleting delivers nothing.
    EXPECT_TRUE(timeline().empty());
}

// A plain TEST, because it uses neither the shared library object nor the host's state.
TEST(PluginLibraryTest, LoadingAMissingLibraryNamesThePath) {
    try {
        talvern::PluginLibrary missing("/nonexistent/libnothing.so");
        FAIL() << "a missing library loaded";
    } catch (const std::runtime_error& error) {
        // The search text includes the quotation marks, so the message must name the path in
        // quotes. An exception of another type passes this handler by, and GoogleTest reports it
        // as a failure.
        EXPECT_NE(std::string(error.what()).find("\"/nonexistent/libnothing.so\""),
                  std::string::npos)
            << error.what();
    }
}

// ---------------------------------------------------------------------------
// Version rule

struct VersionCase {
    int major;
    int minor;
    int third;
    // The value initPlugin is expected to return. It also decides whether the timeline must be
    // empty or hold the version box.
    bool passes;
};
// Prints a case as, for example, "(2, 6, -1) fails".
std::ostream& operator<<(std::ostream& out, const VersionCase& version) {
    return out << "(" << version.major << ", " << version.minor << ", " << version.third << ") "
               << (version.passes ? "passes" : "fails");
}

class VersionRuleTest : public PluginTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionRuleTest, InitPluginAcceptsOnly260OrLater) {
    const VersionCase& version = GetParam();
    // SetUp leaves the host at 2.6.0, so the case's version has to be set before initPlugin asks
    // for it.
    talvern::setVersion(version.major, version.minor, version.third);
    talvern::PluginInstance plugin = newPlugin();

    EXPECT_EQ(plugin.initPlugin(), version.passes);
    if (version.passes) {
        EXPECT_TRUE(timeline().empty());
    } else {
        // The whole timeline is compared, so a refusal must give this one box and nothing else,
        // not even a log entry.
        EXPECT_EQ(timeline(), std::vector<Event>{messageBox(kVersionMessage)});
    }
    // Either way the log was made and stays with the object until it goes.
    talvern::clearTimeline();
    // Clearing first removes the refusal's box, so both outcomes end alike: the unused log is
    // delivered as a single Log event with empty text.
    plugin.destroy();
    EXPECT_EQ(timeline(), std::vector<Event>{logText("")});
}

// The numbers are compared from left to right, and a later one counts only when the earlier ones
// are equal. So 2.7.-5 passes despite its negative third number, while 2.6.-1 fails; 2.5.99 and
// 1.99.99 fail however large their later numbers are. 2.10.0 passes because 10 is compared as a
// number, not as text.
INSTANTIATE_TEST_SUITE_P(Boundaries, VersionRuleTest,
                         ::testing::Values(VersionCase{2, 6, 0, true}, VersionCase{2, 7, -5, true},
                                           VersionCase{3, 0, 0, true}, VersionCase{2, 6, 1, true},
                                           VersionCase{2, 10, 0, true},
                                           VersionCase{2, 5, 99, false},
                                           VersionCase{2, 6, -1, false},
                                           VersionCase{1, 9, 9, false},
                                           VersionCase{1, 99, 99, false}));

// ---------------------------------------------------------------------------
// Dispatch

struct UnknownTaskCase {
    std::string task;
};
// The quotes show where the name begins and ends, which tells "check " from " check" in a failure
// report.
std::ostream& operator<<(std::ostream& out, const UnknownTaskCase& unknown) {
    return out << "task \"" << unknown.task << "\"";
}

class UnknownTaskTest : public PluginTest, public ::testing::WithParamInterface<UnknownTaskCase> {};

TEST_P(UnknownTaskTest, RunsNothingUnderTheBusyCursor) {
    talvern::PluginInstance plugin = readyPlugin();
    // An unknown name is not reported as a failure: execute returns true, and the exact pair of
    // events below rules out an error box.
    EXPECT_TRUE(plugin.execute(GetParam().task));
    EXPECT_EQ(timeline(), (std::vector<Event>{busyOn(), busyOff()}));
}

// Most of these are near misses of real names, differing by case, a blank or a line ending, so a
// dispatch that trimmed or folded names would fail. There is no name generator, as such texts are
// not valid test names; the cases go by their index.
INSTANTIATE_TEST_SUITE_P(NamesThatMatchNoTask, UnknownTaskTest,
                         ::testing::Values(UnknownTaskCase{"Check"}, UnknownTaskCase{""},
                                           UnknownTaskCase{"CHECK"}, UnknownTaskCase{"check "},
                                           UnknownTaskCase{" check"}, UnknownTaskCase{"check\r"},
                                           UnknownTaskCase{"Apply"}, UnknownTaskCase{"estimate\n"},
                                           UnknownTaskCase{"select_VDM"},
                                           UnknownTaskCase{"unknown"}));

TEST_F(FrameTest, SelectionAndCheckTasksNeverShowTheBusyCursor) {
    talvern::PluginInstance plugin = readyPlugin();
    // One plug-in object runs all three tasks in turn. Clearing the timeline each time limits the
    // check to the current task's events, and the trace adds the task's name to a failure.
    for (const char* task : {"select_fmr_or_dmr", "select_vdm", "check"}) {
        SCOPED_TRACE(task);
        talvern::clearTimeline();
        EXPECT_TRUE(plugin.execute(task));
        // Only the cursor events are ruled out here. Other events may occur, such as the log entry
        // of a successful check.
        for (const Event& event : timeline()) {
            EXPECT_NE(event.kind, EventKind::BusyCursorOn) << event;
            EXPECT_NE(event.kind, EventKind::BusyCursorOff) << event;
        }
    }
}

// Without any parameters both tasks fail: the one error box comes after the
// busy cursor has stopped.
TEST_F(FrameTest, EstimateAndApplyFailUnderTheBusyCursorWithOneErrorBoxAfterItStopped) {
    talvern::PluginInstance plugin = readyPlugin();
    for (const char* task : {"estimate", "apply"}) {
        SCOPED_TRACE(task);
        talvern::clearTimeline();
        EXPECT_TRUE(plugin.execute(task));
        const std::vector<Event> events = timeline();
        // Guards the accesses below: front() needs an event, and size() - 2 would wrap around on a
        // shorter list. Three is the least possible, namely cursor on, cursor off and box. A
        // failure here leaves the whole test, so "apply" is then not tried.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front(), busyOn());
        // With exactly three events this is index 1. In a longer list the events between the first
        // and this one are left open, apart from the counts below.
        EXPECT_EQ(events[events.size() - 2], busyOff());
        EXPECT_EQ(events.back().kind, EventKind::MessageBox);
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // text begins with "Error: ".
        EXPECT_EQ(events.back().text.rfind("Error: ", 0), 0u) << events.back();
        int cursorEvents = 0;
        int boxes = 0;
        for (const Event& event : events) {
            // Each comparison adds 0 or 1 to its count.
            cursorEvents +=
                event.kind == EventKind::BusyCursorOn || event.kind == EventKind::BusyCursorOff;
            boxes += event.kind == EventKind::MessageBox;
        }
        // The first and the next-to-last event are already known to be the cursor's start and
        // stop, so a count of 2 excludes a second switch in between.
        EXPECT_EQ(cursorEvents, 2);
        EXPECT_EQ(boxes, 1);
    }
}

TEST_F(FrameTest, AnErrorInsideATaskGivesExactlyOneErrorBoxAndExecuteStillReturnsTrue) {
    talvern::PluginInstance plugin = readyPlugin();
    bool refused = false;
    // The sink throws at the first box only. The flag lets the second one through, which is the
    // box that reports the exception.
    talvern::setEventSink([&refused](const Event& event) {
        if (event.kind == EventKind::MessageBox && !refused) {
            refused = true;
            throw std::runtime_error("the host could not show the box");
        }
    });
    // The extension alone makes the check complain, so a box is provoked without any file on disk.
    talvern::setStringParameter("files", "b.txt");

    EXPECT_TRUE(plugin.execute("check"));
    // The refused box is expected as well, so an event stays on the timeline even when the sink
    // throws. The second box is "Error: " followed by the exception's own text.
    EXPECT_EQ(timeline(),
              (std::vector<Event>{messageBox("b.txt: not an FMR or DMR file\n"),
                                  messageBox("Error: the host could not show the box")}));
}

// ---------------------------------------------------------------------------
// The log's life

TEST_F(FrameTest, ASecondInitPluginReplacesTheLogDeliveringWhatWasPending) {
    talvern::PluginInstance plugin = readyPlugin();
    EXPECT_TRUE(plugin.initPlugin());
    // Nothing had been written to the first log, so what it delivers when replaced is an empty
    // text.
    EXPECT_EQ(timeline(), std::vector<Event>{logText("")});

    talvern::clearTimeline();
    // Shows that the new log works and that the old one is out of use: the text arrives exactly
    // once.
    EXPECT_TRUE(plugin.execute("check"));
    EXPECT_EQ(timeline(), std::vector<Event>{logText("Check: OK")});
}

TEST_F(FrameTest, ASecondInitPluginReplacesTheLogBeforeCheckingTheVersion) {
    talvern::PluginInstance plugin = readyPlugin();
    // Lowered only after readyPlugin, which throws when initPlugin refuses the version.
    talvern::setVersion(2, 5, 99);
    EXPECT_FALSE(plugin.initPlugin());
    // The order of the events is the point: the old log's delivery precedes the box, so the log is
    // replaced even when the version is then refused.
    EXPECT_EQ(timeline(), (std::vector<Event>{logText(""), messageBox(kVersionMessage)}));
}

TEST_F(FrameTest, DeletingAReadyPluginDeliversThePendingLogText) {
    talvern::PluginInstance plugin = readyPlugin();
    EXPECT_TRUE(plugin.execute("check"));
    plugin.destroy();
    // The first entry is already there after execute, as the test of a second initPlugin shows.
    // The second comes from destroy, when no more text is pending.
    EXPECT_EQ(timeline(), (std::vector<Event>{logText("Check: OK"), logText("")}));
}

// ---------------------------------------------------------------------------
// String parameters longer than the plug-in's 512-byte buffer

TEST_F(FrameTest, AnOverlongStringParameterArrivesCutTo511Bytes) {
    talvern::PluginInstance plugin = readyPlugin();
    // The value has 604 bytes. Cutting it to 511 removes the extension too, so the complaint is
    // about the file type and not about an unreadable file.
    talvern::setStringParameter("files", std::string(600, 'a') + ".fmr");
    EXPECT_TRUE(plugin.execute("check"));
    EXPECT_EQ(timeline(),
              std::vector<Event>{messageBox(std::string(511, 'a') + ": not an FMR or DMR file\n")});
}

TEST_F(FrameTest, AStringParameterOf511BytesArrivesWhole) {
    talvern::PluginInstance plugin = readyPlugin();
    const std::string prefix = "/nonexistent/";
    // The prefix has 13 bytes and the extension 4, which leaves 494 letters to reach 511.
    const std::string path = prefix + std::string(511 - prefix.size() - 4, 'a') + ".fmr";
    ASSERT_EQ(path.size(), 511u);
    talvern::setStringParameter("files", path);
    EXPECT_TRUE(plugin.execute("check"));
    // This message needs the ".fmr" at the very end to have arrived. Losing even one byte would
    // give the complaint about the file type instead.
    EXPECT_EQ(timeline(), std::vector<Event>{messageBox(path + ": could not read file\n")});
}

TEST_F(FrameTest, AHostThatWritesNoNulStillYieldsAtMost511Bytes) {
    talvern::PluginInstance plugin = readyPlugin();
    // 512 bytes of "b.txt\n" repeated; the plug-in keeps 511 of them: 85
    // whole lines and a lone "b".
    talvern::setUnterminatedStringParameter("files", "b.txt\n");
    EXPECT_TRUE(plugin.execute("check"));
    std::string expected;
    for (int line = 0; line < 85; ++line) {
        expected += "b.txt: not an FMR or DMR file\n";
    }
    // 85 lines of 6 bytes make 510, so byte 511 is the "b" of the next line. Keeping 510 bytes
    // would drop this entry, and keeping 512 would turn it into "b.".
    expected += "b: not an FMR or DMR file\n";
    EXPECT_EQ(timeline(), std::vector<Event>{messageBox(expected)});
}

// ---------------------------------------------------------------------------
// Check task

// A header as a project would have it; its data file run1.stc is never
// written, which the check does not notice.
const char* const kFmrHeader =
    "\nFileVersion:          5\n\nNrOfVolumes:          2\nNrOfSlices:           3\n"
    "Prefix:               \"run1\"\nResolutionX:          4\nResolutionY:          5\n";

// The scratch directory's path is known only while a test runs, so the cases carry a placeholder
// that the test body fills in through expand().
struct CheckCase {
    const char* name;
    std::string files;            // "{dir}" stands for the scratch directory
    std::vector<Event> expected;  // texts with "{dir}" likewise
};
std::ostream& operator<<(std::ostream& out, const CheckCase& check) {
    return out << check.name;
}

std::string expand(std::string text, const std::string& directory) {
    const std::string placeholder = "{dir}";
    // The search resumes behind the inserted text, so a directory name that itself contained the
    // placeholder could not cause an endless loop. With "/tmp/x", the text "{dir}/a.fmr" becomes
    // "/tmp/x/a.fmr" and the search goes on at index 6.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + directory.size())) {
        text.replace(at, placeholder.size(), directory);
    }
    return text;
}

class CheckTaskTest : public PluginTest, public ::testing::WithParamInterface<CheckCase> {
  protected:
    // GoogleTest builds a new fixture object for every case, so each case gets a ScratchDirectory
    // object of its own.
    ScratchDirectory scratch;
};

TEST_P(CheckTaskTest, ReportsSuccessInTheLogOrAllProblemsInOneBox) {
    const std::string directory = scratch.path().string();
    // Every case finds the same four files. Other names in the lists, such as b.txt, c.dmr or
    // missing.fmr, are deliberately never written.
    scratch.write("a.fmr", kFmrHeader);
    // A single line is enough: the case EmptyLinesIgnored expects this file to pass, so the check
    // does not ask for a complete header.
    scratch.write("b.dmr", "FileVersion: 3\n");
    scratch.write("notes.txt", "not a project\n");
    // The content is that of the accepted a.fmr, so only the upper-case extension can be the
    // reason for refusing it.
    scratch.write("upper.FMR", kFmrHeader);

    talvern::PluginInstance plugin = readyPlugin();
    talvern::setStringParameter("files", expand(GetParam().files, directory));
    EXPECT_TRUE(plugin.execute("check"));

    // The parameter is const and shared, so the placeholders are filled in on a copy.
    std::vector<Event> expected = GetParam().expected;
    for (Event& event : expected) {
        event.text = expand(event.text, directory);
    }
    // Comparing the whole timeline also proves that success shows no box and that problems leave
    // no log entry.
    EXPECT_EQ(timeline(), expected);
}

// The extension is judged before the file is opened: b.txt does not exist, yet it is reported for
// its type. Lines are split at the line feed only, so "a.fmr\r\n" leaves "a.fmr\r", which no
// longer ends in ".fmr". "fmr" fails because it lacks the dot.
INSTANTIATE_TEST_SUITE_P(
    Lists, CheckTaskTest,
    ::testing::Values(
        CheckCase{"EmptyList", "", {logText("Check: OK")}},
        CheckCase{"OnlyLineFeeds", "\n\n\n", {logText("Check: OK")}},
        CheckCase{"ReadableHeaderWithoutItsDataFile", "{dir}/a.fmr", {logText("Check: OK")}},
        CheckCase{"EmptyLinesIgnored", "\n{dir}/a.fmr\n\n{dir}/b.dmr\n", {logText("Check: OK")}},
        CheckCase{"WrongExtensionAndMissingFile",
                  "{dir}/a.fmr\n{dir}/b.txt\n{dir}/c.dmr",
                  {messageBox("{dir}/b.txt: not an FMR or DMR file\n"
                              "{dir}/c.dmr: could not read file\n")}},
        CheckCase{"ReadableFileWithOtherExtension",
                  "{dir}/notes.txt",
                  {messageBox("{dir}/notes.txt: not an FMR or DMR file\n")}},
        CheckCase{"CarriageReturnsStayInThePaths",
                  "{dir}/a.fmr\r\n{dir}/b.dmr\r\n",
                  {messageBox("{dir}/a.fmr\r: not an FMR or DMR file\n"
                              "{dir}/b.dmr\r: not an FMR or DMR file\n")}},
        CheckCase{"CarriageReturnOnlyWhereALineEnds",
                  "{dir}/a.fmr\r\n{dir}/b.dmr",
                  {messageBox("{dir}/a.fmr\r: not an FMR or DMR file\n")}},
        CheckCase{"ExtensionsAreCaseSensitive",
                  "{dir}/upper.FMR",
                  {messageBox("{dir}/upper.FMR: not an FMR or DMR file\n")}},
        CheckCase{
            "ABareExtensionIsNoFileName", "fmr", {messageBox("fmr: not an FMR or DMR file\n")}},
        CheckCase{"EveryPathIsExaminedInOrder",
                  "{dir}/missing.dmr\n{dir}/a.fmr\nrun1.stc\n{dir}/missing.fmr\n",
                  {messageBox("{dir}/missing.dmr: could not read file\n"
                              "run1.stc: not an FMR or DMR file\n"
                              "{dir}/missing.fmr: could not read file\n")}}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

}  // namespace
