// pendra check: whether files can be used as inputs, projects and NIfTI
// images alike, each problem said once.
#include <iostream>
#include <memory>

#include "commands.h"
#include "nifti_check.h"
#include "nifti_image.h"
#include "project_check.h"
#include "task_runner.h"

namespace pendra {
namespace {

int runCheck(const std::vector<std::string>& paths, const GlobalOptions& global) {
    TaskRunner runner(global.pluginPath, global.threads, std::cout, std::cerr);
    // What the task's check looks at (the extension, and that the header
    // opens) is part of what is checked here, so a file it would pass but
    // that cannot be used is never reported OK: the task runs only when
    // everything can be used, and then says so itself.
    std::vector<std::string> projects;
    std::size_t unusable = 0;
    for (const std::string& path : paths) {
        std::string problem;
        if (isProjectPath(path, "fmr") || isProjectPath(path, "dmr")) {
            problem = projectFileProblem(path);
            projects.push_back(path);
        } else if (isNiftiPath(path)) {
            problem = niftiFileProblem(path);
        } else {
            problem = "not an FMR or DMR project or a NIfTI image";
        }
        if (!problem.empty()) {
            std::cerr << path << ": " << problem << '\n';
            ++unusable;
        }
    }
    if (unusable > 0) {
        std::cerr << "pendra check: " << unusable << " of " << paths.size()
                  << (paths.size() == 1 ? " file cannot be used" : " files cannot be used")
                  << std::endl;
        return kTaskFailed;
    }
    return runner.check(projects).outcome.failed ? kTaskFailed : kSuccess;
}

}  // namespace

Command addCheckCommand(CLI::App& parent, const GlobalOptions& global) {
    auto paths = std::make_shared<std::vector<std::string>>();
    CLI::App* command = parent.add_subcommand(
        "check", "Check that files are FMR or DMR projects or NIfTI images that can be used");
    command->add_option("FILE", *paths, "Paths to check")
        ->required()
        ->type_name("PATH")
        ->default_str("")
        ->check(hostText());
    command->footer(
        "Example:\n"
        "  pendra check run1_ap.fmr run1_pa.fmr sub-01_dir-AP_epi.nii.gz\n"
        "  prints \"Check: OK\", or lists each problem on standard error (status 1)\n"
        "\n"
        "A project passes when its header holds the lines a project needs and its data file\n"
        "is there and as long as the header says; a NIfTI image when it can be read, its\n"
        "BIDS sidecar (NAME.json beside it), if any, can be used, and the sidecar's\n"
        "PhaseEncodingDirection agrees with the phase axis of the image's header (dim_info)\n"
        "when that is set. \"Check: OK\" is printed only when every file passes.");
    return {command, [paths, &global] { return runCheck(*paths, global); }};
}

}  // namespace pendra
