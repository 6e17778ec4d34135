// pendra apply: the "apply" task, one saved map on a list of projects.
#include <chrono>
#include <iostream>
#include <memory>

#include "commands.h"
#include "distcor.h"
#include "plugin_session.h"
#include "report_files.h"

namespace pendra {
namespace {

struct ApplyOptions {
    std::string map;
    std::vector<std::string> projects;
    bool peAlongX = false;
    std::string report;
};

int runApply(const ApplyOptions& options, const GlobalOptions& global) {
    PluginSession session(locatePlugin(global.pluginPath), std::cout, std::cerr);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Extents> extents = documentExtentsOf(options.projects.front());
    // Lists that do not fit the host's buffer go in several runs; the plug-in
    // stops at the first project it cannot correct, and so does this loop.
    for (const std::string& list : pathLists(options.projects)) {
        if (session.run("apply", applyParameters(options.map, list, options.peAlongX), extents)
                .failed) {
            return kTaskFailed;
        }
    }
    std::vector<std::string> written;
    for (const std::string& project : options.projects) {
        written.push_back(undist_filename(project));
    }
    reportWrittenFiles(written);
    if (!options.report.empty()) {
        ApplyReportRequest request;
        request.command = "pendra apply";
        request.map = options.map;
        request.projects = options.projects;
        request.peAlongX = options.peAlongX;
        request.parameters = {{"Phase encoding", options.peAlongX ? "along x" : "along y"}};
        request.timing = {
            {"Apply task (wall clock)",
             secondsText(
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())}};
        writeApplyReport(request, options.report);
        std::cout << "Wrote " << options.report << '\n';
        std::cout.flush();
    }
    return kSuccess;
}

}  // namespace

Command addApplyCommand(CLI::App& parent, const GlobalOptions& global) {
    auto options = std::make_shared<ApplyOptions>();
    CLI::App* command = parent.add_subcommand(
        "apply", "Correct projects with a saved map, writing a corrected copy of each (_undist)");
    static const CLI::Validator mapPath(
        [](std::string& text) {
            const std::string suffix = ".map";
            if (text.size() <= suffix.size() ||
                text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
                return text + ": not a map file (.map)";
            }
            return std::string();
        },
        "", "MAP");
    command->add_option("MAP", options->map, "Map file, normally PROJECT_vdm.map from estimate")
        ->required()
        ->type_name("PATH")
        ->check(mapPath)
        ->check(hostText());
    command
        ->add_option("PROJECT", options->projects,
                     "Projects to correct (.fmr or .dmr), of the map's extents")
        ->required()
        ->type_name("PATH")
        ->default_str("")
        ->check(projectPath());
    command->add_flag("--pe-x", options->peAlongX,
                      "Phase encoding along x (left-right) instead of y");
    command
        ->add_option("--report", options->report,
                     "Also write a visual quality report: the first, middle and last volume of "
                     "each series before and after, in one self-contained HTML page")
        ->type_name("FILE.html");
    command->footer(
        "Example:\n"
        "  pendra apply run1_ap_vdm.map run1_ap.fmr run2_ap.fmr\n"
        "  writes run1_ap_undist.fmr and run2_ap_undist.fmr");
    return {command, [options, &global] { return runApply(*options, global); }};
}

}  // namespace pendra
