// Checks of a project's files for pendra; see project_check.h.
#include "project_check.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <type_traits>

#include "mydmr.h"
#include "myfmr.h"
#include "openproject.h"
#include "projectdata.h"

namespace pendra {
namespace {

namespace fs = std::filesystem;

// What the first bytes of a file say it is, when it is a known image format
// that is not a project header; empty otherwise.
std::string foreignFormatOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 348> head{};
    // A shorter file is no error here: gcount tells how many bytes are real, and each test below
    // first asks for as many as it reads. A file that cannot be opened gives 0 and so no format.
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got >= 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
        static_cast<unsigned char>(head[1]) == 0x8b) {
        return "gzip-compressed data (a .nii.gz image?)";
    }
    // A NIfTI-1 header is 348 bytes long with its magic in the last four. Comparing 4 bytes takes
    // in the terminating null; "n+1" marks header and data in one file, "ni1" a separate header.
    if (got >= 348 &&
        (std::memcmp(&head[344], "n+1", 4) == 0 || std::memcmp(&head[344], "ni1", 4) == 0)) {
        return "a NIfTI-1 image";
    }
    // NIfTI-2 has its magic straight after the 4-byte header size, so 8 bytes are enough to tell.
    if (got >= 8 &&
        (std::memcmp(&head[4], "n+2", 4) == 0 || std::memcmp(&head[4], "ni2", 4) == 0)) {
        return "a NIfTI-2 image";
    }
    return std::string();
}

// A template because FMR and DMR are separate types that offer these members under the same names.
// The result is a phrase to follow the path, or empty when nothing is missing.
template <typename Project>
std::string missingLines(const Project& project) {
    std::string missing;
    const std::array<std::pair<const char*, bool>, 5> lines = {{
        {"NrOfVolumes", project.NrOfVolumes.isSet()},
        {"NrOfSlices", project.NrOfSlices.isSet()},
        {"ResolutionX", project.ResolutionX.isSet()},
        {"ResolutionY", project.ResolutionY.isSet()},
        {"Prefix", project.Prefix.isSet() && !project.Prefix.value().empty()},
    }};
    int count = 0;
    for (const auto& [name, present] : lines) {
        if (!present) {
            missing += (missing.empty() ? "" : ", ") + std::string(name);
            ++count;
        }
    }
    // With all five absent the file is probably no project at all, so the message says that
    // instead of listing what it lacks. With only ResolutionX and Prefix absent it reads "lacks
    // the header lines ResolutionX, Prefix".
    if (count == static_cast<int>(lines.size())) {
        return "holds none of the header lines of a project (NrOfVolumes, NrOfSlices, "
               "ResolutionX, ResolutionY, Prefix)";
    }
    if (count > 0) {
        return std::string(count == 1 ? "lacks the header line " : "lacks the header lines ") +
               missing;
    }
    return std::string();
}

// Spells out the product that dataProblem computes, factor by factor, so that the reader of a
// message can check the size against the header.
template <typename Project>
std::string countsText(const Project& project, int bytesPerElement) {
    return "NrOfVolumes " + std::to_string(project.NrOfVolumes.value()) + " x NrOfSlices " +
           std::to_string(project.NrOfSlices.value()) + " x ResolutionY " +
           std::to_string(project.ResolutionY.value()) + " x ResolutionX " +
           std::to_string(project.ResolutionX.value()) + " x " + std::to_string(bytesPerElement) +
           " bytes";
}

template <typename Project>
std::string dataProblem(const Project& project, const std::string& dataName) {
    std::error_code error;
    const fs::file_status status = fs::status(dataName, error);
    if (!fs::exists(status)) {
        return "its data file " + dataName + " is missing";
    }
    if (fs::is_directory(status)) {
        return "its data file " + dataName + " is a directory";
    }
    // DataType 2 is 32-bit float; any other value, or no such line, means 16-bit integers.
    const int bytesPerElement = project.DataType.isSet() && project.DataType.value() == 2 ? 4 : 2;
    // The size the header calls for, built up in 64 bits: 200 volumes of 16 slices of 40 x 32
    // floats give 4 x 200 x 16 x 40 x 32 = 16384000 bytes.
    std::uint64_t expected = static_cast<std::uint64_t>(bytesPerElement);
    for (const int count : {project.NrOfVolumes.value(), project.NrOfSlices.value(),
                            project.ResolutionY.value(), project.ResolutionX.value()}) {
        // This has to come before the cast, which would turn a negative count into a huge positive
        // one.
        if (count < 0) {
            return "has a negative count (" + countsText(project, bytesPerElement) + ")";
        }
        // The builtin returns true when the product does not fit in 64 bits. Without the test a
        // wrapped, small product could let a far too short file pass.
        if (__builtin_mul_overflow(expected, static_cast<std::uint64_t>(count), &expected)) {
            return "announces more data than any file holds (" +
                   countsText(project, bytesPerElement) + ")";
        }
    }
    const std::uintmax_t actual = fs::file_size(dataName, error);
    if (error) {
        return "its data file " + dataName + " cannot be read (" + error.message() + ")";
    }
    // Only a file that is too short is a problem; extra bytes at the end are accepted.
    if (actual < expected) {
        return "its data file " + dataName + " holds " + std::to_string(actual) +
               " bytes, but its header needs " + std::to_string(expected) + " (" +
               countsText(project, bytesPerElement) + ")";
    }
    return std::string();
}

template <typename Project>
std::string headerProblem(const std::string& path, const char* dataExtension) {
    const Project project(path, false);
    // Missing lines are dealt with first, because the checks after this one read the values of
    // those lines.
    if (std::string missing = missingLines(project); !missing.empty()) {
        return missing;
    }
    if (project.NrOfVolumes.value() == 0) {
        return "holds no volumes (NrOfVolumes 0)";
    }
    // if constexpr leaves this access out of the FMR instantiation altogether, so FMR need not
    // have such a member.
    if constexpr (std::is_same_v<Project, DMR>) {
        if (project.DataStorageFormat.value() != 3) {
            return "has DataStorageFormat " + std::to_string(project.DataStorageFormat.value()) +
                   "; only 3 can be read";
        }
    }
    return dataProblem(project,
                       project_data::data_file_name(path, project.Prefix.value(), dataExtension));
}

bool isDmr(const std::string& path) {
    return isProjectPath(path, "dmr");
}

}  // namespace

// The checks go from the file itself to its contents, and the first that fails gives the answer:
// existence, kind of file, foreign format, then header lines and data file.
std::string projectFileProblem(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
        return "cannot be read (" + std::string(std::strerror(ENOENT)) + ")";
    }
    if (fs::is_directory(status)) {
        return "is a directory, not a project header";
    }
    // Pipes and devices are turned away before anything opens them, as reading from a pipe could
    // wait forever.
    if (!fs::is_regular_file(status)) {
        return "is not a regular file, not a project header";
    }
    // Asked before the header is parsed, so that an image passed by mistake is called an image and
    // not a project with missing lines.
    if (const std::string format = foreignFormatOf(path); !format.empty()) {
        return "is " + format + ", not a project header";
    }
    try {
        return isDmr(path) ? headerProblem<DMR>(path, ".dwi") : headerProblem<FMR>(path, ".stc");
    } catch (const std::exception& problem) {
        // A header that fails to load is a finding like the others: the exception's text becomes
        // the phrase.
        return problem.what();
    }
}

// Gives the name only; whether that file exists is not looked at here.
std::optional<std::string> dataFileOf(const std::string& path) {
    try {
        const Project project = openProject(path, ProjectData::HeaderOnly);
        const char* extension = project.kind() == ProjectKind::Dmr ? ".dwi" : ".stc";
        return project_data::data_file_name(path, project.header().Prefix.value(), extension);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string extentsText(const Extents& extents) {
    return std::to_string(extents.nx) + " x " + std::to_string(extents.ny) + " x " +
           std::to_string(extents.nz);
}

std::string unnamedProjectExplanation(const TaskOutcome& outcome,
                                      const std::vector<std::string>& projects) {
    for (const std::string& box : outcome.messageBoxes) {
        for (const std::string& project : projects) {
            // A plain search for the path as it was given. One box that names any of the projects
            // is enough, and nothing is added.
            if (box.find(project) != std::string::npos) {
                return std::string();
            }
        }
    }
    for (const std::string& project : projects) {
        // The projects are examined in the order given and the search ends at the first with a
        // problem, so later ones may have problems that are not mentioned.
        if (const std::string problem = projectFileProblem(project); !problem.empty()) {
            return project + ": " + problem;
        }
    }
    return std::string();
}

std::string creationFailureExplanation(const TaskOutcome& outcome) {
    const std::string& path = outcome.uncreatableFile;
    if (path.empty()) {
        return std::string();
    }
    // A bare file name has no parent path, and its folder is then the working directory.
    const fs::path folder =
        fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path();
    std::error_code error;
    std::string reason;
    // The reasons are looked for on the disk now, after the task has failed. For "maps/a.vmp"
    // without a folder maps, the result is "cannot create maps/a.vmp: its folder maps does not
    // exist".
    if (fs::is_directory(path, error)) {
        reason = "it is a directory";
    } else if (!fs::is_directory(folder, error)) {
        reason = "its folder " + folder.string() + " does not exist";
    } else if (access(folder.c_str(), W_OK) != 0) {
        reason =
            "its folder " + folder.string() + " is not writable (" + std::strerror(errno) + ")";
    } else {
        // None of the known reasons fits, so nothing is said rather than a guess.
        return std::string();
    }
    return "cannot create " + path + ": " + reason;
}

bool failedOnDimensions(const TaskOutcome& outcome) {
    return outcome.dimensionMismatch;
}

}  // namespace pendra
