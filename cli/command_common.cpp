// Argument checks, path lists and file names that several commands share.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "commands.h"

namespace pendra {
namespace {

std::string hostTextProblem(const std::string& text) {
    if (text.find('\n') != std::string::npos) {
        return "a path with a line break cannot be passed to the plug-in";
    }
    if (text.size() > kHostTextLimit) {
        return "a path longer than " + std::to_string(kHostTextLimit) +
               " bytes cannot be passed to the plug-in";
    }
    return std::string();
}

std::string withoutLastExtension(const std::string& path) {
    const auto dot = path.find_last_of('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

}  // namespace

const CLI::Validator& hostText() {
    static const CLI::Validator validator(
        [](std::string& text) {
            const std::string problem = hostTextProblem(text);
            return problem.empty() ? std::string() : problem + ": " + text;
        },
        "", "HOST_TEXT");
    return validator;
}

const CLI::Validator& projectPath() {
    static const CLI::Validator validator(
        [](std::string& text) {
            if (!projectKindOf(text)) {
                return text + ": not an FMR (.fmr) or DMR (.dmr) project";
            }
            const std::string problem = hostTextProblem(text);
            return problem.empty() ? std::string() : problem + ": " + text;
        },
        "", "PROJECT");
    return validator;
}

const CLI::Validator& volumeIndex() {
    static const CLI::Validator validator(
        [](std::string& text) {
            const bool digits = !text.empty() && text.size() <= 9 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            return digits ? std::string() : text + " is not a volume index (0, 1, 2, ...)";
        },
        "", "VOLUME_INDEX");
    return validator;
}

std::vector<std::string> pathLists(const std::vector<std::string>& paths) {
    std::vector<std::string> lists;
    std::string list;
    for (const std::string& path : paths) {
        const std::size_t joined = list.empty() ? path.size() : list.size() + 1 + path.size();
        if (!list.empty() && joined > kHostTextLimit) {
            lists.push_back(list);
            list.clear();
        }
        list += (list.empty() ? "" : "\n") + path;
    }
    if (!list.empty()) {
        lists.push_back(list);
    }
    return lists;
}

std::string vdmFileName(const std::string& projectPath) {
    return withoutLastExtension(projectPath) + "_vdm.map";
}

std::string vdmDerivativeFileName(const std::string& projectPath) {
    return withoutLastExtension(projectPath) + "_vdmderiv.map";
}

std::string undistortedFileName(const std::string& projectPath) {
    const auto dot = projectPath.find_last_of('.');
    if (dot == std::string::npos) {
        return projectPath + "_undist";
    }
    return projectPath.substr(0, dot) + "_undist" + projectPath.substr(dot);
}

void reportWrittenFiles(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::error_code error;
        if (std::filesystem::exists(path, error)) {
            std::cout << "Wrote " << path << '\n';
        }
    }
    std::cout.flush();
}

void addPhantomOptions(CLI::App& command, PhantomSettings& settings) {
    command
        .add_option("--size", settings.size,
                    "Phantom size in voxels: NX NY NZ (y is the phase-encoding axis)")
        ->expected(3)
        ->type_name("NX NY NZ")
        ->check(CLI::Range(8, 1024));
    command
        .add_option("--max-displacement", settings.maxDisplacement,
                    "Largest true displacement, in voxels along y")
        ->type_name("VOXELS")
        ->check(CLI::Range(0.0f, 50.0f));
    command
        .add_option("--noise", settings.noise,
                    "Noise level: standard deviation as a fraction of the brightest tissue (CSF)")
        ->type_name("FRACTION")
        ->check(CLI::Range(0.0f, 1.0f));
    command.add_option("--seed", settings.seed, "Seed of the noise")->type_name("N");
}

}  // namespace pendra
