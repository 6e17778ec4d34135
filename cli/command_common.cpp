// Argument checks, path lists and file names that several commands share.
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "commands.h"
#include "estimatequality.h"
#include "plugin_session.h"
#include "project_check.h"
#include "stringmanipulation.h"

namespace pendra {
namespace {

// Supplies the checks that commands make before a task runs and the reports they give after it.
// The validators turn down a path with a line break or one that is too long, and pathLists relies
// on both rules when it joins paths with line breaks into texts of limited length. The guards on
// output files throw a UsageError and so have to be called before anything is written. A snapshot
// of the outputs belongs at that stage too, because it tells later which files changed by
// comparing with what it saw then.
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

}  // namespace

// CLI11 takes an empty string as a pass and any other text as the error message. The validator is
// built on the first call and lives until the program ends, so the reference stays valid.
const CLI::Validator& hostText() {
    static const CLI::Validator validator(
        [](std::string& text) {
            const std::string problem = hostTextProblem(text);
            return problem.empty() ? std::string() : problem + ": " + text;
        },
        "", "HOST_TEXT");
    return validator;
}

// The extension is tested first, so a path of the wrong kind gets that message even if it is also
// too long. The test looks at the name only, not at whether the file exists.
const CLI::Validator& projectPath() {
    static const CLI::Validator validator(
        [](std::string& text) {
            if (!isProjectPath(text, "fmr") && !isProjectPath(text, "dmr")) {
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
            // Nine digits at most keep the value at or below 999999999, which fits a 32-bit int.
            // Signs, blanks and an empty text are refused; leading zeros pass.
            const bool digits = !text.empty() && text.size() <= 9 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            return digits ? std::string() : text + " is not a volume index (0, 1, 2, ...)";
        },
        "", "VOLUME_INDEX");
    return validator;
}

// Packs paths, in order, into as few line-separated texts as this order allows. With a limit of 10
// and three paths of 4 bytes, the first two join to 4 + 1 + 4 = 9; the third would make 14 and
// starts a second list. No paths give no lists.
std::vector<std::string> pathLists(const std::vector<std::string>& paths) {
    std::vector<std::string> lists;
    std::string list;
    for (const std::string& path : paths) {
        const std::size_t joined = list.empty() ? path.size() : list.size() + 1 + path.size();
        // Without the test for an empty list, an overlong first path would push an empty text.
        // Such a path gets a list of its own that exceeds the limit, so lengths have to be checked
        // beforehand.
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

// Asks only whether each file exists, so it also names one that was there before the task.
// OutputSnapshot is the means to tell the two apart.
void reportWrittenFiles(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::error_code error;
        if (std::filesystem::exists(path, error)) {
            std::cout << "Wrote " << path << '\n';
        }
    }
    std::cout.flush();
}

// Create it before the task writes: the state seen here is what written compares with. The loop
// goes over paths_ because the parameter has been moved from, and before_[i] always belongs to
// paths_[i].
OutputSnapshot::OutputSnapshot(std::vector<std::string> paths) : paths_(std::move(paths)) {
    for (const std::string& path : paths_) {
        before_.push_back(identityOf(path));
    }
}

// A file replaced by another usually shows in the inode, one rewritten in place in the
// modification time. Contents are not compared.
bool OutputSnapshot::Identity::operator==(const Identity& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           modified == other.modified;
}

OutputSnapshot::Identity OutputSnapshot::identityOf(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        // A path that stat cannot reach, such as a missing file, gets the default Identity.
        return Identity();
    }
    // The time is kept as one count of nanoseconds: 5 s and 20 ns become 5000000020. The cast
    // comes before the multiplication so that it is done in 64 bits.
    return Identity{
        true, static_cast<std::uintmax_t>(status.st_dev),
        static_cast<std::uintmax_t>(status.st_ino),
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

// The path must be spelled exactly as it was given to the constructor; any other gives false. A
// file that has since been deleted does not count as written.
bool OutputSnapshot::written(const std::string& path) const {
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        if (paths_[i] == path) {
            const Identity now = identityOf(path);
            return now.exists && !(now == before_[i]);
        }
    }
    return false;
}

void OutputSnapshot::reportWritten() const {
    for (const std::string& path : paths_) {
        if (written(path)) {
            std::cout << "Wrote " << path << '\n';
        }
    }
    std::cout.flush();
}

// Lists each project directly followed by its data file. When dataFileOf finds none, the project
// stands alone, so the result cannot be read as fixed pairs.
std::vector<std::string> projectFiles(const std::vector<std::string>& projects) {
    std::vector<std::string> files;
    for (const std::string& project : projects) {
        files.push_back(project);
        if (const std::optional<std::string> data = dataFileOf(project)) {
            files.push_back(*data);
        }
    }
    return files;
}

namespace {

// Whether the two paths name one file: the same file when both exist, else
// the same normalised absolute path.
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    if (std::filesystem::exists(a, error) && std::filesystem::exists(b, error)) {
        // Asks the file system, so a link and its target, or two hard links, count as one file
        // although their paths differ.
        const bool same = std::filesystem::equivalent(a, b, error);
        return !error && same;
    }
    // An output that does not exist yet can only be compared by its path: "out/../a.fmr" and
    // "a.fmr" come out alike.
    const auto normal = [](const std::string& path) {
        std::error_code ignored;
        return std::filesystem::weakly_canonical(std::filesystem::absolute(path, ignored), ignored);
    };
    return normal(a) == normal(b);
}

}  // namespace

// Compares every output with every input and throws at the first match. The message names both
// paths only when they are spelled differently, since otherwise one says it all.
void refuseToWriteOverInputs(const std::vector<std::string>& outputs,
                             const std::vector<std::string>& inputs) {
    for (const std::string& output : outputs) {
        for (const std::string& input : inputs) {
            if (sameFile(output, input)) {
                throw UsageError(output == input
                                     ? "this would write over its input " + input
                                     : "this would write " + output + " over its input " + input);
            }
        }
    }
}

void refuseExistingFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> existing;
    for (const std::string& path : paths) {
        std::error_code error;
        // symlink_status does not follow links, so a link whose target is gone still counts as
        // existing. So does a path whose state cannot be read, because only not_found lets it
        // pass.
        if (std::filesystem::symlink_status(path, error).type() !=
            std::filesystem::file_type::not_found) {
            existing.push_back(path);
        }
    }
    if (existing.empty()) {
        return;
    }
    // Only the first file is named and the others are counted: three existing files give "(and 2
    // more of its files)" and "them".
    std::string others;
    if (existing.size() > 1) {
        others = " (and " + std::to_string(existing.size() - 1) + " more of its files)";
    }
    throw UsageError(existing.front() + " already exists" + others + "; give --force to replace " +
                     (existing.size() > 1 ? "them" : "it") + ", or choose another directory");
}

// Gives the reason behind a failed map load in the user's terms, or an empty string when no
// message fits. The match depends on the exact wording and on the map path being spelled as in the
// message, so a change to either must be made on both sides.
std::string mapLoadExplanation(const TaskOutcome& outcome, const std::string& map) {
    const std::string loadFailure = "cannot load map file \"" + map + "\": ";
    for (const std::string& message : outcome.hostMessages) {
        if (message.rfind(loadFailure, 0) == 0) {
            return "the map file " + map +
                   " could not be loaded: " + message.substr(loadFailure.size());
        }
    }
    return std::string();
}

// Only the seed differs between volumes, so the head and field stay the same while the noise
// changes. Seed 7 gives volume 3 the seed 10; volume 0 uses the seed as given.
phantom::Options PhantomSettings::forVolume(int t) const {
    phantom::Options options = generator;
    options.nx = size[0];
    options.ny = size[1];
    options.nz = size[2];
    options.seed = generator.seed + static_cast<std::uint32_t>(t);
    return options;
}

// The options write straight into settings during parsing, so it must outlive the command.
// Whatever settings holds beforehand remains the default, and forVolume later copies size into the
// generator's options.
void addPhantomOptions(CLI::App& command, PhantomSettings& settings) {
    command
        .add_option("--size", settings.size,
                    "Phantom size in voxels: NX NY NZ (y is the phase-encoding axis)")
        ->expected(3)
        ->type_name("NX NY NZ")
        ->check(CLI::Range(8, 1024));
    command
        .add_option("--max-displacement", settings.generator.maxDisplacement,
                    "Largest true displacement, in voxels along y")
        ->type_name("VOXELS")
        ->check(CLI::Range(0.0f, 50.0f));
    command
        .add_option("--noise", settings.generator.noiseLevel,
                    "Noise level: standard deviation as a fraction of the brightest tissue (CSF)")
        ->type_name("FRACTION")
        ->check(CLI::Range(0.0f, 1.0f));
    command.add_option("--seed", settings.generator.seed, "Seed of the noise")->type_name("N");
    command
        .add_option("--geometry", settings.generator.geometry,
                    "Head and field variant: 0 the standard one, any other number a "
                    "reproducible variation of the head's size and place and of the field's "
                    "sources")
        ->type_name("N");
    // The upper bound stays below 1: at 0.99, neighbouring rows shifted towards each other still
    // keep 0.01 voxel between them, so they cannot meet or change places.
    command
        .add_option("--max-slope", settings.generator.maxSlope,
                    "Steepest change of the displacement between neighbouring rows that is "
                    "accepted (default 0.6; strong fields need up to 0.9)")
        ->type_name("FRACTION")
        ->check(CLI::Range(0.01f, 0.99f));
    command
        .add_option("--field-width", settings.generator.fieldWidthScale,
                    "Width of the field's sources, times the standard one (above 1: broader "
                    "fields, so larger peaks stay within the slope limit)")
        ->type_name("FACTOR")
        ->check(CLI::Range(0.1f, 10.0f));
    command
        .add_option("--field-peak-slice", settings.generator.fieldPeakSlice,
                    "Move the head so that the field is strongest at this slice (0: the first, "
                    "-1: just below it)")
        ->type_name("SLICE")
        ->check(CLI::Range(-1024.0f, 1024.0f));
    command
        .add_option("--head-shift", settings.generator.headShiftY,
                    "Move the head along y by this many voxels (negative: anterior, where the "
                    "frontal field pushes the PA image's signal out of the field of view)")
        ->type_name("VOXELS")
        ->check(CLI::Range(-1024.0f, 1024.0f));
    command
        .add_option("--ap-dropout", settings.generator.apDropout,
                    "Signal lost in the AP image only, where the field rises fastest along y: "
                    "the fraction lost at the steepest rise")
        ->type_name("FRACTION")
        ->check(CLI::Range(0.0f, 0.95f));
}

// The result serves as the exit status. A missing reliability counts as success, so a caller
// without an assessment gets no warning.
int warnWhenUnreliable(const std::optional<Reliability>& reliability) {
    if (!reliability || reliability->reliable) {
        return kSuccess;
    }
    std::cerr << "pendra estimate: warning: " << unreliableWarning(*reliability) << std::endl;
    return kUnreliableMap;
}

}  // namespace pendra
