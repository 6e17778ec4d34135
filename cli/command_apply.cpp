// pendra apply: the "apply" task, one saved map on a list of projects.
#include <iostream>
#include <memory>

#include "commands.h"
#include "distcor.h"
#include "plugin_session.h"

namespace pendra {
namespace {

struct ApplyOptions {
    std::string map;
    std::vector<std::string> projects;
    bool peAlongX = false;
    bool noJacobian = false;
};

int runApply(const ApplyOptions& options, const GlobalOptions& global) {
    PluginSession session(locatePlugin(global.pluginPath), std::cout, std::cerr);
    const std::optional<Extents> extents = documentExtentsOf(options.projects.front());
    // Lists that do not fit the host's buffer go in several runs; the plug-in
    // stops at the first project it cannot correct, and so does this loop.
    for (const std::string& list : pathLists(options.projects)) {
        if (session
                .run("apply",
                     applyParameters(options.map, list, options.peAlongX, !options.noJacobian),
                     extents)
                .failed) {
            return kTaskFailed;
        }
    }
    std::vector<std::string> written;
    for (const std::string& project : options.projects) {
        written.push_back(undist_filename(project));
    }
    reportWrittenFiles(written);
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
    command->add_flag("--no-jacobian", options->noJacobian,
                      "Resample only: leave out the multiplication of every corrected volume "
                      "by the Jacobian 1 + d' of the map (copies as made before the option)");
    command->footer(
        "By default every corrected volume is multiplied by the Jacobian 1 + d' of the map\n"
        "(d' its derivative along the phase-encoding axis, clipped at 0), which undoes the\n"
        "brightening of compressed and the darkening of stretched regions.\n"
        "\n"
        "Example:\n"
        "  pendra apply run1_ap_vdm.map run1_ap.fmr run2_ap.fmr\n"
        "  writes run1_ap_undist.fmr and run2_ap_undist.fmr");
    return {command, [options, &global] { return runApply(*options, global); }};
}

}  // namespace pendra
