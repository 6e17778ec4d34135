// pendra check: the "check" task on a list of paths.
#include <iostream>
#include <memory>

#include "commands.h"
#include "plugin_session.h"

namespace pendra {
namespace {

int runCheck(const std::vector<std::string>& paths, const GlobalOptions& global) {
    PluginSession session(locatePlugin(global.pluginPath), std::cout, std::cerr);
    bool failed = false;
    for (const std::string& list : pathLists(paths)) {
        TaskParameters parameters;
        parameters.strings = {{"files", list}};
        failed = session.run("check", parameters, std::nullopt).failed || failed;
    }
    return failed ? kTaskFailed : kSuccess;
}

}  // namespace

Command addCheckCommand(CLI::App& parent, const GlobalOptions& global) {
    auto paths = std::make_shared<std::vector<std::string>>();
    CLI::App* command =
        parent.add_subcommand("check", "Check that files are FMR or DMR projects that can be read");
    command->add_option("FILE", *paths, "Paths to check")
        ->required()
        ->type_name("PATH")
        ->default_str("")
        ->check(hostText());
    command->footer(
        "Example:\n"
        "  pendra check run1_ap.fmr run1_pa.fmr\n"
        "  prints \"Check: OK\", or lists each problem on standard error (status 1)");
    return {command, [paths, &global] { return runCheck(*paths, global); }};
}

}  // namespace pendra
