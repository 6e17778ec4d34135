// The log stream: each flush hands the text written since the previous one
// to the host text function in exactly one call, nothing added or removed;
// destruction delivers what is pending.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "TNKTLog.h"

namespace {

// Drives TNKTLog with a recording function in place of the host's text function and compares the
// list of calls it received. The callback is a plain function without a context argument, so the
// record has to be a global that outlives single tests and must be cleared before each one. Table
// cases write to the log and flush or destroy it through its pointer; a separate test covers a log
// on the stack.
std::vector<std::string> deliveries;

void recordDelivery(char* text) {
    // Copies the text into a string of its own, so the record does not depend on the buffer after
    // the call returns.
    deliveries.emplace_back(text);
}

struct LogCase {
    // Also used as the test's name suffix, so it must be unique and made of letters and digits.
    const char* name;
    // Works on the log; may destroy it by resetting the pointer.
    std::function<void(std::unique_ptr<TNKTLog>&)> use;
    std::vector<std::string> expected;  // calls of the host function, in order
};
std::ostream& operator<<(std::ostream& out, const LogCase& log) {
    return out << log.name;
}

class LogStreamTest : public ::testing::TestWithParam<LogCase> {
  protected:
    void SetUp() override { deliveries.clear(); }
};

TEST_P(LogStreamTest, DeliversOneCallPerFlush) {
    auto log = std::make_unique<TNKTLog>(recordDelivery);
    // Passing the owning pointer lets a case destroy the log itself. Where it does not, the log is
    // still alive at the comparison below, so the unflushed "pending" case expects no calls at
    // all.
    GetParam().use(log);
    EXPECT_EQ(deliveries, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogStreamTest,
    ::testing::Values(
        LogCase{"OneMessage",
                [](auto& log) {
                    *log << "Done.";
                    log->flush();
                },
                {"Done."}},
        LogCase{"TwoMessagesBeforeOneFlushAreJoined",
                [](auto& log) {
                    *log << "Loading VDM...";
                    *log << "Done.";
                    log->flush();
                },
                {"Loading VDM...Done."}},
        LogCase{"FlushWithNothingWritten", [](auto& log) { log->flush(); }, {""}},
        LogCase{"EachFlushStartsAfterThePreviousOne",
                [](auto& log) {
                    *log << "a";
                    log->flush();
                    *log << "b";
                    log->flush();
                },
                {"a", "b"}},
        LogCase{"LineBreaksTravelInOneCall",
                [](auto& log) {
                    *log << "\nfirst\nsecond\n";
                    log->flush();
                },
                {"\nfirst\nsecond\n"}},
        LogCase{"NumbersUseTheDefaultFormatting",
                [](auto& log) {
                    *log << 1.5 << ' ' << 42 << ' ' << 0.1f << ' ' << 1e-7 << ' ' << -3;
                    // Standard stream defaults apply: 0.1f shows as 0.1 and 1e-7 as 1e-07.
                    log->flush();
                },
                {"1.5 42 0.1 1e-07 -3"}},
        LogCase{"EndlFlushesAndKeepsItsLineBreak",
                [](auto& log) { *log << "x" << std::endl; },
                {"x\n"}},
        LogCase{"NothingIsDeliveredWithoutAFlush", [](auto& log) { *log << "pending"; }, {}},
        LogCase{"DestructionDeliversUnflushedTextOnce",
                [](auto& log) {
                    *log << "pending";
                    // Runs the destructor before the comparison. The pointer is null afterwards,
                    // so nothing is delivered a second time.
                    log.reset();
                },
                {"pending"}},
        LogCase{"DestructionRightAfterAFlushDeliversAnEmptyText",
                [](auto& log) {
                    *log << "Done.";
                    log->flush();
                    // The destructor calls the host even with nothing pending, which adds an empty
                    // text after "Done.".
                    log.reset();
                },
                {"Done.", ""}}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return info.param.name; });

TEST(LogStreamLifetimeTest, PendingTextReachesTheHostWhenTheLogGoes) {
    // This test has no fixture to empty the record left by earlier tests.
    deliveries.clear();
    {
        TNKTLog log(recordDelivery);
        log << "Check: "
            << "OK";
        // Checked while the log still lives; the text may arrive only when the scope ends.
        EXPECT_TRUE(deliveries.empty());
    }
    EXPECT_EQ(deliveries, std::vector<std::string>{"Check: OK"});
}

}  // namespace
