// pendra demo: the whole job on the synthetic pair: phantom, estimate (full
// algorithm, NCC), apply, and how close the result is to the truth.
// NCC steers the demo because the phantom, like real EPI data, is brighter
// where tissue is squeezed and darker where it is stretched: a local
// correlation ignores that gain, while SSD pulls the map towards matching it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "commands.h"
#include "phantom_files.h"
#include "plugin_session.h"
#include "report_files.h"
#include "similarity.h"

namespace pendra {
namespace {

struct DemoOptions {
    std::optional<std::string> directory;
    PhantomSettings settings;
};

std::string freshTemporaryDirectory() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        base = "/tmp";
    }
    std::string pattern = (base / "pendra-demo-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory in " + base.string());
    }
    return pattern;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<float> readVolume(const std::string& path, const phantom::Pair& pair) {
    Extents extents;
    std::vector<float> volume = readProjectVolume(path, 0, extents);
    if (extents.nx != pair.nx || extents.ny != pair.ny || extents.nz != pair.nz) {
        throw std::runtime_error(path + ": extents differ from the phantom's");
    }
    return volume;
}

void printSummary(const phantom::Pair& pair, const PhantomFiles& files, double phantomSeconds,
                  double estimateSeconds, double applySeconds) {
    const talvern::Map map = talvern::loadMapFile(vdmFileName(files.ap));
    if (map.dimX != pair.nx || map.dimY != pair.ny || map.dimZ != pair.nz) {
        throw std::runtime_error(vdmFileName(files.ap) + ": extents differ from the phantom's");
    }
    const std::vector<float> zero(pair.displacement.size(), 0.0f);
    const double mapError = rmsDifference(map.values, pair.displacement, pair.mask);
    const double zeroError = rmsDifference(zero, pair.displacement, pair.mask);
    const std::vector<float> apAfter = readVolume(undistortedFileName(files.ap), pair);
    const std::vector<float> paAfter = readVolume(undistortedFileName(files.pa), pair);

    char text[256];
    std::cout << "\nSummary\n";
    std::snprintf(
        text, sizeof text,
        "  Time:                   %.1f s (phantom %.1f s, estimate %.1f s, apply %.1f s)\n",
        phantomSeconds + estimateSeconds + applySeconds, phantomSeconds, estimateSeconds,
        applySeconds);
    std::cout << text;
    std::snprintf(text, sizeof text,
                  "  Map RMSE in the object: %.3f voxels (zero map: %.3f voxels; ratio %.0f %%)\n",
                  mapError, zeroError, zeroError > 0.0 ? 100.0 * mapError / zeroError : 0.0);
    std::cout << text;
    std::cout << "  AP/PA in the object:       before     after\n";
    std::snprintf(text, sizeof text, "    RMS difference       %10.1f %9.1f\n",
                  rmsDifference(pair.ap, pair.pa, pair.mask),
                  rmsDifference(apAfter, paAfter, pair.mask));
    std::cout << text;
    std::snprintf(text, sizeof text, "    correlation          %10.4f %9.4f\n",
                  correlation(pair.ap, pair.pa, pair.mask),
                  correlation(apAfter, paAfter, pair.mask));
    std::cout << text;
    std::cout
        << "    (the correction moves intensities back but does not rescale them, so\n"
           "    squeezed or stretched tissue keeps some difference even under the true map)\n";
    std::cout << "Files are in " << std::filesystem::path(files.ap).parent_path().string() << '\n';
    std::cout.flush();
}

// The estimated map against the true one, over the object.
std::vector<report::Field> truthFields(const phantom::Pair& pair, const PhantomFiles& files) {
    const talvern::Map map = talvern::loadMapFile(vdmFileName(files.ap));
    const std::vector<float> zero(pair.displacement.size(), 0.0f);
    std::vector<float> errors;
    for (std::size_t i = 0; i < pair.mask.size() && i < map.values.size(); ++i) {
        if (pair.mask[i]) {
            errors.push_back(std::abs(map.values[i] - pair.displacement[i]));
        }
    }
    char text[64];
    std::vector<report::Field> fields;
    std::snprintf(text, sizeof text, "%.3f voxels",
                  rmsDifference(map.values, pair.displacement, pair.mask));
    fields.push_back({"Map RMSE in the object", text});
    std::snprintf(text, sizeof text, "%.3f voxels", report::percentile(errors, 95.0));
    fields.push_back({"95th percentile of |error| in the object", text});
    std::snprintf(text, sizeof text, "%.3f voxels",
                  rmsDifference(zero, pair.displacement, pair.mask));
    fields.push_back({"RMSE of a zero map (no correction)", text});
    return fields;
}

int runDemo(const DemoOptions& options, const GlobalOptions& global) {
    phantom::Options generator;
    generator.nx = options.settings.size[0];
    generator.ny = options.settings.size[1];
    generator.nz = options.settings.size[2];
    generator.maxDisplacement = options.settings.maxDisplacement;
    generator.noiseLevel = options.settings.noise;
    generator.seed = options.settings.seed;
    const std::string plugin = locatePlugin(global.pluginPath);

    auto start = std::chrono::steady_clock::now();
    phantom::Pair pair;
    try {
        pair = phantom::makePair(generator);
    } catch (const std::invalid_argument& error) {
        throw UsageError(error.what());
    }
    const std::string directory =
        options.directory ? *options.directory : freshTemporaryDirectory();
    std::cout << "Directory: " << directory << "\n\n";
    char text[256];
    std::snprintf(text, sizeof text,
                  "Step 1/3: phantom: a head of %d x %d x %d voxels of %g mm, displacement up to "
                  "%g voxels, noise %g %%\n",
                  pair.nx, pair.ny, pair.nz, pair.voxelSize[0], generator.maxDisplacement,
                  100.0 * generator.noiseLevel);
    std::cout << text;
    const PhantomFiles files =
        writePhantom(directory, {pair}, ProjectKind::Fmr, SampleType::Float32);
    reportWrittenFiles(files.all());
    const double phantomSeconds = secondsSince(start);

    PluginSession session(plugin, std::cout, std::cerr);
    const Extents extents{pair.nx, pair.ny, pair.nz};
    std::cout << "\nStep 2/3: estimate (full algorithm, NCC)\n";
    start = std::chrono::steady_clock::now();
    TaskParameters estimate;
    estimate.strings = {{"file0", files.ap}, {"file1", files.pa}};
    estimate.integers = {{"volume0", 0},         {"volume1", 0},       {"rllr", 0},
                         {"use_ic", 0},          {"use_ssd", 0},       {"apply_to_input", 0},
                         {"save_derivative", 0}, {"fast_algorithm", 0}};
    if (session.run("estimate", estimate, extents).failed) {
        return kTaskFailed;
    }
    const double estimateSeconds = secondsSince(start);
    const std::vector<std::string> estimateLog = talvern::texts(talvern::EventKind::Log);
    reportWrittenFiles({vdmFileName(files.ap), vdmFileName(files.pa)});

    std::cout << "\nStep 3/3: apply each project's map to it\n";
    start = std::chrono::steady_clock::now();
    for (const std::string& project : {files.ap, files.pa}) {
        TaskParameters apply;
        apply.strings = {{"vdm", vdmFileName(project)}, {"files", project}};
        apply.integers = {{"rllr", 0}};
        if (session.run("apply", apply, extents).failed) {
            return kTaskFailed;
        }
    }
    const double applySeconds = secondsSince(start);
    reportWrittenFiles({undistortedFileName(files.ap), undistortedFileName(files.pa)});

    printSummary(pair, files, phantomSeconds, estimateSeconds, applySeconds);

    EstimateReportRequest report;
    report.command = "pendra demo";
    report.plugin = plugin;
    report.ap = files.ap;
    report.pa = files.pa;
    report.log = estimateLog;
    report.parameters = {{"Algorithm", "full"},
                         {"Measure", "NCC"},
                         {"Intensity correction", "off"},
                         {"Phase encoding", "along y"}};
    report.timing = {{"Estimate task (wall clock)", secondsText(estimateSeconds)},
                     {"Phantom", secondsText(phantomSeconds)},
                     {"Apply to both projects", secondsText(applySeconds)}};
    report.truth = truthFields(pair, files);
    const std::string reportPath = (std::filesystem::path(directory) / "report.html").string();
    writeEstimateReport(report, reportPath);
    std::cout << "Report: " << reportPath << '\n';
    std::cout.flush();
    return kSuccess;
}

}  // namespace

Command addDemoCommand(CLI::App& parent, const GlobalOptions& global) {
    auto options = std::make_shared<DemoOptions>();
    CLI::App* command = parent.add_subcommand(
        "demo",
        "Show the whole job on a synthetic pair: phantom, estimate, apply, and a summary of the "
        "map's error against the truth and of the AP/PA agreement before and after");
    command
        ->add_option("DIR", options->directory,
                     "Directory to work in (default: a fresh temporary directory)")
        ->type_name("PATH");
    addPhantomOptions(*command, options->settings);
    command->footer(
        "Example:\n"
        "  pendra demo\n"
        "  pendra demo demo-files --size 64 64 40 --seed 7");
    return {command, [options, &global] { return runDemo(*options, global); }};
}

}  // namespace pendra
