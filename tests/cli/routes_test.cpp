// The two routes of pendra, the engine in its own process (the default) and
// the built plug-in in the stand-in host (--plugin PATH), on the same inputs:
// the same files byte for byte, the same log lines and the same messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "pendra_process.h"

namespace {

using pendra_test::readFile;
using pendra_test::runPendra;
using pendra_test::RunResult;
using pendra_test::ScratchDirectory;

namespace fs = std::filesystem;

struct RouteCase {
    const char* name;
    // The arguments after the command's global options; "@" at the start of
    // a word stands for the directory.
    std::vector<std::string> arguments;
    int status;
};

void PrintTo(const RouteCase& c, std::ostream* out) {
    *out << c.name;
}

// Every file of the directory by name, with its bytes.
std::map<std::string, std::string> filesIn(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), directory).string()] = readFile(entry.path());
        }
    }
    return files;
}

// The output without the elapsed times and the processor time, which differ
// from run to run, and with the directory as "@".
std::string comparable(const std::string& text, const std::string& directory) {
    std::string result = std::regex_replace(text, std::regex(R"(\[ *[0-9.]+ s\] )"), "");
    result = std::regex_replace(result, std::regex("Time taken: [0-9.e+-]+"), "Time taken: T");
    return std::regex_replace(result, std::regex(directory), "@");
}

std::vector<std::string> expand(const std::vector<std::string>& arguments,
                                const std::string& directory) {
    std::vector<std::string> expanded;
    for (const std::string& argument : arguments) {
        expanded.push_back(argument.rfind("@", 0) == 0 ? directory + argument.substr(1) : argument);
    }
    return expanded;
}

class Routes : public testing::TestWithParam<RouteCase> {};

TEST_P(Routes, GiveTheSameFilesLogAndMessages) {
    const RouteCase& c = GetParam();
    struct Run {
        ScratchDirectory directory;
        RunResult result;
    };
    Run runs[2];
    for (int route = 0; route < 2; ++route) {
        const std::string directory = runs[route].directory.path().string();
        ASSERT_EQ(runPendra({"phantom", directory, "--size", "24", "20", "10", "--max-displacement",
                             "2", "--volumes", "2"})
                      .status,
                  0);
        std::vector<std::string> arguments = expand(c.arguments, directory);
        if (route == 1) {
            arguments.insert(arguments.begin(), {"--plugin", PENDRA_PLUGIN_PATH});
        }
        runs[route].result = runPendra(arguments);
        EXPECT_EQ(runs[route].result.status, c.status)
            << (route == 0 ? "in process" : "plug-in") << "\n"
            << testing::PrintToString(runs[route].result);
    }
    const std::string here = runs[0].directory.path().string();
    const std::string there = runs[1].directory.path().string();
    EXPECT_EQ(comparable(runs[0].result.out, here), comparable(runs[1].result.out, there));
    EXPECT_EQ(comparable(runs[0].result.err, here), comparable(runs[1].result.err, there));
    const std::map<std::string, std::string> inProcess = filesIn(here);
    const std::map<std::string, std::string> plugin = filesIn(there);
    ASSERT_EQ(inProcess.size(), plugin.size());
    for (const auto& [name, bytes] : inProcess) {
        ASSERT_EQ(plugin.count(name), 1u) << name;
        // Header texts hold the directory; data and maps do not.
        EXPECT_TRUE(comparable(bytes, here) == comparable(plugin.at(name), there))
            << name << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pendra, Routes,
    testing::Values(
        RouteCase{
            "FullEstimateWithDerivativeAndCopies",
            {"estimate", "@/ap.fmr", "@/pa.fmr", "--apply", "--derivative", "--volume-pa", "1"},
            0},
        RouteCase{"SsdWithoutJacobianAlongX",
                  {"--threads", "2", "estimate", "@/ap.fmr", "@/pa.fmr", "--measure", "ssd",
                   "--no-jacobian", "--intensity-correction", "--pe-x", "--apply"},
                  0},
        RouteCase{"ColumnWise", {"estimate", "@/ap.fmr", "@/pa.fmr", "--fast"}, 0},
        RouteCase{"ApplyTwoProjects",
                  {"apply", "@/ap_true_vdm.map", "@/ap.fmr", "@/pa.fmr", "--no-jacobian"},
                  0},
        RouteCase{
            "ApplyAlongXWithJacobian", {"apply", "@/pa_true_vdm.map", "@/pa.fmr", "--pe-x"}, 0},
        RouteCase{"EstimateWithAVolumeTooMany",
                  {"estimate", "@/ap.fmr", "@/pa.fmr", "--volume-ap", "2"},
                  1},
        RouteCase{"Check", {"check", "@/ap.fmr", "@/pa.fmr", "@/ap_true_vdm.map"}, 1}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

}  // namespace
