// pendra check: the "check" task on a list of paths.
#include <fstream>
#include <iostream>
#include <memory>

#include "commands.h"
#include "project_check.h"
#include "task_runner.h"

namespace pendra {
namespace {

int runCheck(const std::vector<std::string>& paths, const GlobalOptions& global) {
    TaskRunner runner(global.pluginPath, global.threads, std::cout, std::cerr);
    bool failed = runner.check(paths).outcome.failed;
    // The plug-in's check only opens the headers; what it passes is looked
    // at here too: what the header file is, and its data file.
    std::size_t unusable = 0;
    for (const std::string& path : paths) {
        if (!isProjectPath(path, "fmr") && !isProjectPath(path, "dmr")) {
            continue;
        }
        if (!std::ifstream(path).good()) {
            continue;
        }
        if (const std::string problem = projectFileProblem(path); !problem.empty()) {
            std::cerr << path << ": " << problem << '\n';
            ++unusable;
        }
    }
    if (unusable > 0) {
        // Said after "Check: OK", which covers the headers only.
        std::cerr << "pendra check: " << unusable << " of " << paths.size()
                  << (paths.size() == 1 ? " file cannot be used" : " files cannot be used")
                  << " (the plug-in's check opens the headers only)\n";
        failed = true;
    }
    std::cerr.flush();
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
        "  prints \"Check: OK\", or lists each problem on standard error (status 1)\n"
        "\n"
        "The plug-in's check opens each header; pendra then also reads what the header\n"
        "holds and compares the size of its data file with what the header needs, and\n"
        "lists what is wrong there too (status 1).");
    return {command, [paths, &global] { return runCheck(*paths, global); }};
}

}  // namespace pendra
