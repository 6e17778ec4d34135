// pendra demo: the whole job on the synthetic pair: phantom, estimate, apply,
// and how close the result is to the truth. The estimate and the apply are
// the requests pendra estimate and pendra apply make without options, so
// that the demo shows what the commands do by default.
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "apply_arguments.h"
#include "commands.h"
#include "estimate_arguments.h"
#include "estimatequality.h"
#include "local_engine.h"
#include "myfmr.h"
#include "outputnames.h"
#include "phantom_files.h"
#include "report_files.h"
#include "similarity.h"
#include "task_runner.h"
#include "temporaryfolder.h"

namespace pendra {
namespace {

// Runs phantom, estimate and apply on a generated pair whose true displacement is known, then
// measures the outcome against that truth. runDemo carries the generated pair, the file paths and
// the seconds of each step along, while the map and the corrected copies are read back from disk,
// so the order of the steps is fixed. The requests come from argument structs in which only the
// paths are set. A failed task ends the run before the summary and the report; an unreliable map
// changes the exit code only after both have been written.
struct DemoOptions {
    std::optional<std::string> directory;
    PhantomSettings settings;
    bool force = false;
};

// Without a directory the demo writes into a fresh one under the system's
// temporary directory, which it leaves for the reader.
std::string freshTemporaryDirectory() {
    // The path is taken through keep() because the folder object itself ends with this function,
    // while the demo goes on to write into the directory.
    TemporaryFolder folder("pendra-demo");
    return folder.keep().string();
}

// The steady clock does not jump when the system time is set, so a difference of two readings is
// never negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first volume of a corrected copy, read back through the projects layer.
std::vector<float> readVolume(const std::string& path, const phantom::Pair& pair) {
    const FMR project(path, true);
    // An empty project is reported with its path here, since front() below needs at least one
    // volume.
    if (project.volumes.empty()) {
        throw std::runtime_error(path + ": has no volume 0");
    }
    const Volume<float>& volume = project.volumes.front();
    // This must come before the copy: the number of values copied is the size of pair.ap, not that
    // of the volume, so a smaller volume would be read past its end.
    if (volume.dimensions() != glm::ivec3(pair.nx, pair.ny, pair.nz)) {
        throw std::runtime_error(path + ": extents differ from the phantom's");
    }
    return std::vector<float>(volume.data(), volume.data() + pair.ap.size());
}

// The request pendra estimate makes for the pair without options.
EstimateRequest defaultEstimate(const PhantomFiles& files) {
    // Only the two paths are set and the other arguments keep their initial values. runDemo builds
    // this request twice, for the planned names when it looks for existing files and for the
    // written ones when it runs the task, so both see the same choices.
    EstimateArguments arguments;
    arguments.ap = files.ap;
    arguments.pa = files.pa;
    return requestOf(arguments);
}

// The request pendra apply makes for a project and its own map without
// options.
ApplyRequest defaultApply(const std::string& project) {
    ApplyArguments arguments;
    // The map's name is derived from the project's own, so AP and PA are each corrected with their
    // own map. Those maps exist only once the estimate has run.
    arguments.map = vdm_filename(project);
    arguments.projects = {project};
    return requestOf(arguments);
}

// What the estimate step runs, in the report's words: the algorithm, the
// measure and every choice that is on.
std::string estimateCaption(const EstimateRequest& request) {
    // Algorithm and Measure add their value as it stands; another field adds its name, and only
    // when its value is "on". Fields with the values "a" for Algorithm, "b" for Measure and "on"
    // for one named Motion would give "a, b, motion", and a choice that is off leaves no trace.
    std::string caption;
    for (const report::Field& field : reportParameters(request)) {
        std::string part;
        if (field.name == "Algorithm" || field.name == "Measure") {
            part = field.value;
        } else if (field.value == "on") {
            part = field.name;
            // The cast to unsigned char is needed because tolower is undefined for negative char
            // values other than EOF. front() in turn needs a name that is not empty.
            part.front() =
                static_cast<char>(std::tolower(static_cast<unsigned char>(part.front())));
        }
        if (!part.empty()) {
            caption += (caption.empty() ? "" : ", ") + part;
        }
    }
    return caption;
}

void printSummary(const phantom::Pair& pair, const PhantomFiles& files, bool jacobian,
                  double phantomSeconds, double estimateSeconds, double applySeconds) {
    // Only the AP map is measured, because pair.displacement is the truth it is compared with. The
    // extents are checked first, as the comparison below works on flat arrays that carry no shape.
    const talvern::Map map = talvern::loadMapFile(vdm_filename(files.ap));
    if (map.dimX != pair.nx || map.dimY != pair.ny || map.dimZ != pair.nz) {
        throw std::runtime_error(vdm_filename(files.ap) + ": extents differ from the phantom's");
    }
    // A map of zeros stands for doing nothing: its RMS error is the RMS of the true displacement
    // in the mask, the baseline for the ratio printed below.
    const std::vector<float> zero(pair.displacement.size(), 0.0f);
    const double mapError = rmsDifference(map.values, pair.displacement, pair.mask);
    const double zeroError = rmsDifference(zero, pair.displacement, pair.mask);
    // The copies are read from the files that the apply step wrote, so the figures describe what
    // the user will find on disk.
    const std::vector<float> apAfter = readVolume(undist_filename(files.ap), pair);
    const std::vector<float> paAfter = readVolume(undist_filename(files.pa), pair);

    // One buffer serves every formatted line, so each line has to be printed before the next
    // snprintf fills it again.
    char text[256];
    std::cout << "\nSummary\n";
    std::snprintf(
        text, sizeof text,
        "  Time:                   %.1f s (phantom %.1f s, estimate %.1f s, apply %.1f s)\n",
        phantomSeconds + estimateSeconds + applySeconds, phantomSeconds, estimateSeconds,
        applySeconds);
    std::cout << text;
    // With a map error of 0.04 and a zero-map error of 0.80 voxels the ratio is 5 %. A phantom
    // without displacement has a zero-map error of 0, and the ratio is then printed as 0 instead
    // of dividing by it.
    std::snprintf(text, sizeof text,
                  "  Map RMSE in the object: %.3f voxels (zero map: %.3f voxels; ratio %.0f %%)\n",
                  mapError, zeroError, zeroError > 0.0 ? 100.0 * mapError / zeroError : 0.0);
    std::cout << text;
    std::cout << "  AP/PA in the object:       before     after\n";
    // The "before" column uses the generated images in memory and the "after" column the corrected
    // copies, both over the same mask, so the two numbers can be compared directly.
    std::snprintf(text, sizeof text, "    RMS difference       %10.1f %9.1f\n",
                  rmsDifference(pair.ap, pair.pa, pair.mask),
                  rmsDifference(apAfter, paAfter, pair.mask));
    std::cout << text;
    std::snprintf(text, sizeof text, "    correlation          %10.4f %9.4f\n",
                  correlation(pair.ap, pair.pa, pair.mask),
                  correlation(apAfter, paAfter, pair.mask));
    std::cout << text;
    if (jacobian) {
        std::cout << "    (the copies are multiplied by the Jacobian of their correction, which\n"
                     "    restores the brightness of squeezed and stretched tissue; noise "
                     "remains)\n";
    }
    std::cout << "Files are in " << std::filesystem::path(files.ap).parent_path().string() << '\n';
    std::cout.flush();
}

std::string reportPathIn(const std::string& directory) {
    return (std::filesystem::path(directory) / "report.html").string();
}

// The estimated map against the true one, over the object.
std::vector<report::Field> truthFields(const phantom::Pair& pair, const PhantomFiles& files) {
    const talvern::Map map = talvern::loadMapFile(vdm_filename(files.ap));
    const std::vector<float> zero(pair.displacement.size(), 0.0f);
    std::vector<float> errors;
    // The loop stops at the shorter of mask and map, so a short map is not read past its end. In
    // runDemo, printSummary has already compared the extents of the same file.
    for (std::size_t i = 0; i < pair.mask.size() && i < map.values.size(); ++i) {
        if (pair.mask[i]) {
            // The sign is dropped so that the percentile ranks sizes of error: -0.3 and 0.3 voxels
            // count alike.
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
    const phantom::Options generator = options.settings.forVolume(0);

    // The first interval runs until the phantom files are written, so it covers generating the
    // pair, the check for existing files and the writing.
    auto start = std::chrono::steady_clock::now();
    phantom::Pair pair;
    // The generator's settings come from the command line, so an invalid one is passed on as a
    // usage error with the generator's own message.
    try {
        pair = phantom::makePair(generator);
    } catch (const std::invalid_argument& error) {
        throw UsageError(error.what());
    }
    // The check runs before the first write, so a refused run leaves the directory as it was. It
    // is skipped for a temporary directory, which is new and holds none of these files.
    if (options.directory && !options.force) {
        const PhantomFiles planned = phantomFiles(*options.directory, ProjectKind::Fmr);
        std::vector<std::string> outputs = planned.all();
        // The names come from the same request function the estimate step uses, so a change of the
        // defaults that adds an output is covered here too.
        for (const std::string& path : estimateOutputs(defaultEstimate(planned))) {
            outputs.push_back(path);
        }
        // Each corrected copy is a project and its data file, and both names are needed, as in the
        // list reported after the apply step.
        for (const std::string& project : {planned.ap, planned.pa}) {
            outputs.push_back(undist_filename(project));
            outputs.push_back(dataFileName(undist_filename(project)));
        }
        outputs.push_back(reportPathIn(*options.directory));
        refuseExistingFiles(outputs);
    }
    // The temporary directory is made only now, after the settings have been accepted, so a wrong
    // option leaves no empty folder behind.
    const std::string directory =
        options.directory ? *options.directory : freshTemporaryDirectory();
    std::cout << "Directory: " << directory << "\n\n";
    char text[256];
    // noiseLevel is a fraction and is shown in percent: 0.02 is printed as 2 %.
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

    TaskRunner runner(global.pluginPath, global.threads, std::cout, std::cerr);
    const Extents extents{pair.nx, pair.ny, pair.nz};
    const EstimateRequest request = defaultEstimate(files);
    std::cout << "\nStep 2/3: estimate (" << estimateCaption(request) << ")\n";
    const TaskRun estimate = runner.estimate(request, extents);
    // The later steps need the maps that this task writes, so a failure ends the demo here with
    // the phantom files left in place.
    if (estimate.outcome.failed) {
        runner.reportFailure("demo", estimate);
        return kTaskFailed;
    }
    const double estimateSeconds = estimate.seconds;
    reportWrittenFiles(estimateOutputs(request));

    std::cout << "\nStep 3/3: apply each project's map to it\n";
    // The clock starts again so that the apply time leaves out the estimate, whose own duration
    // comes from the task run.
    start = std::chrono::steady_clock::now();
    bool jacobian = false;
    for (const std::string& project : {files.ap, files.pa}) {
        const ApplyRequest apply = defaultApply(project);
        // The value of the last project stands for both, which holds because both requests are
        // built from the same defaults. printSummary uses it to decide on the note about
        // brightness.
        jacobian = apply.jacobian;
        // The second project is not attempted when the first one fails.
        if (const TaskRun run = runner.apply(apply, extents); run.outcome.failed) {
            runner.reportFailure("demo", run);
            return kTaskFailed;
        }
    }
    const double applySeconds = secondsSince(start);
    reportWrittenFiles({undist_filename(files.ap), dataFileName(undist_filename(files.ap)),
                        undist_filename(files.pa), dataFileName(undist_filename(files.pa))});

    printSummary(pair, files, jacobian, phantomSeconds, estimateSeconds, applySeconds);

    EstimateReportRequest report;
    report.command = "pendra demo";
    report.ap = projectImage(files.ap, 0);
    report.pa = projectImage(files.pa, 0);
    // When the run carries no estimate result in memory, the map is loaded from the AP map file,
    // and the figures below are drawn from the task's log instead.
    report.map =
        estimate.estimate ? estimate.estimate->firstMap : MapFiles().load(vdm_filename(files.ap));
    report.phaseEncoding = request.phaseEncoding;
    report.jacobian = request.estimate.jacobian;
    report.figures = estimate.estimate ? summaryOf(estimate.estimate->figures)
                                       : report::summariseLog(estimate.log);
    if (estimate.estimate) {
        addEstimateFindings(report, *estimate.estimate);
    }
    report.parameters = reportParameters(request);
    report.timing = {{"Estimate task (wall clock)", secondsText(estimateSeconds)},
                     {"Phantom", secondsText(phantomSeconds)},
                     {"Apply to both projects", secondsText(applySeconds)}};
    // Only the demo can fill this part of the report, because it knows the true displacement.
    report.truth = truthFields(pair, files);
    const std::string reportPath = reportPathIn(directory);
    writeEstimateReport(report, reportPath);
    std::cout << "Report: " << reportPath << '\n';
    std::cout.flush();
    // The check comes last so that the summary and the report exist even for an unreliable map. A
    // run that carries no reliability verdict counts as success here.
    if (estimate.estimate && estimate.estimate->reliability &&
        !estimate.estimate->reliability->reliable) {
        std::cerr << "pendra demo: warning: " << unreliableWarning(*estimate.estimate->reliability)
                  << std::endl;
        return kUnreliableMap;
    }
    return kSuccess;
}

}  // namespace

Command addDemoCommand(CLI::App& parent, const GlobalOptions& global) {
    auto options = std::make_shared<DemoOptions>();
    CLI::App* command = parent.add_subcommand(
        "demo",
        "Show the whole job on a synthetic pair: phantom, estimate, apply, a summary of the "
        "map's error against the truth and of the AP/PA agreement before and after, and a "
        "visual quality report (DIR/report.html)");
    command
        ->add_option("DIR", options->directory,
                     "Directory to work in (default: a fresh temporary directory)")
        ->type_name("PATH");
    addPhantomOptions(*command, options->settings);
    command->add_flag("--force", options->force,
                      "Replace files of the same names in DIR (without it, a DIR that holds any "
                      "of them is refused)");
    command->footer(
        "Example:\n"
        "  pendra demo\n"
        "  pendra demo demo-files --size 64 64 40 --seed 7");
    // The options are shared with the lambda, but the global options are held by reference, so
    // they must live until the command has run. That also lets the lambda see values parsed after
    // this function returned.
    return {command, [options, &global] { return runDemo(*options, global); }};
}

}  // namespace pendra
