// pendra estimate: the "estimate" task on an AP/PA pair.
#include <iostream>
#include <memory>

#include "commands.h"
#include "plugin_session.h"

namespace pendra {
namespace {

struct EstimateOptions {
    std::string ap, pa;
    int volumeAp = 0, volumePa = 0;
    bool peAlongX = false;
    bool fast = false;
    bool ncc = false;
    bool intensityCorrection = false;
    bool apply = false;
    bool derivative = false;
    NiftiOptions nifti;
};

int runEstimate(const EstimateOptions& options, const GlobalOptions& global) {
    const std::unique_ptr<NiftiEstimate> nifti =
        niftiEstimateFor(options.ap, options.pa, options.volumeAp, options.volumePa,
                         options.peAlongX, options.derivative, options.apply, options.nifti);
    PluginSession session(locatePlugin(global.pluginPath), std::cout, std::cerr);
    TaskParameters parameters;
    parameters.strings = {{"file0", nifti ? nifti->forwardProject() : options.ap},
                          {"file1", nifti ? nifti->reverseProject() : options.pa}};
    parameters.integers = {
        {"volume0", nifti ? nifti->forwardVolume() : options.volumeAp},
        {"volume1", nifti ? nifti->reverseVolume() : options.volumePa},
        {"rllr", (nifti ? nifti->alongX() : options.peAlongX) ? 1 : 0},
        {"use_ic", options.intensityCorrection ? 1 : 0},
        {"use_ssd", options.ncc ? 0 : 1},
        {"apply_to_input", options.apply ? 1 : 0},
        {"save_derivative", options.derivative ? 1 : 0},
        {"fast_algorithm", options.fast ? 1 : 0},
    };
    const std::optional<Extents> extents =
        nifti ? Extents{nifti->extents().x, nifti->extents().y, nifti->extents().z}
              : documentExtentsOf(options.ap);
    const TaskOutcome outcome = session.run("estimate", parameters, extents);
    if (outcome.failed) {
        return kTaskFailed;
    }
    if (nifti) {
        reportWrittenFiles(nifti->writeResults());
        return kSuccess;
    }
    std::vector<std::string> written = {vdmFileName(options.ap), vdmFileName(options.pa)};
    if (options.derivative) {
        written.push_back(vdmDerivativeFileName(options.ap));
        written.push_back(vdmDerivativeFileName(options.pa));
    }
    if (options.apply) {
        written.push_back(undistortedFileName(options.ap));
        written.push_back(undistortedFileName(options.pa));
    }
    reportWrittenFiles(written);
    return kSuccess;
}

}  // namespace

Command addEstimateCommand(CLI::App& parent, const GlobalOptions& global) {
    auto options = std::make_shared<EstimateOptions>();
    CLI::App* command = parent.add_subcommand(
        "estimate",
        "Estimate the voxel displacement map of an AP/PA pair and save it next to both "
        "projects (AP_vdm.map, PA_vdm.map)");
    command->add_option("AP", options->ap, "First project: phase encoding anterior to posterior")
        ->required()
        ->type_name("PATH")
        ->check(imagePath());
    command->add_option("PA", options->pa, "Second project: phase encoding posterior to anterior")
        ->required()
        ->type_name("PATH")
        ->check(imagePath());
    command->add_option("--volume-ap", options->volumeAp, "Volume of AP to use, counted from 0")
        ->type_name("N")
        ->check(volumeIndex());
    command->add_option("--volume-pa", options->volumePa, "Volume of PA to use, counted from 0")
        ->type_name("N")
        ->check(volumeIndex());
    command->add_flag("--pe-x", options->peAlongX,
                      "Phase encoding along x (left-right) instead of y");
    command->add_flag("--fast", options->fast,
                      "Column-wise estimate only (seconds), instead of the full estimate");
    command->add_flag("--ncc", options->ncc,
                      "Steer the full estimate by normalised cross-correlation instead of SSD "
                      "(more robust where strong distortion makes AP and PA differ in "
                      "brightness)");
    command->add_flag("--intensity-correction", options->intensityCorrection,
                      "Intensity correction during the full estimate");
    command->add_flag("--apply", options->apply,
                      "Also correct both projects (AP_undist, PA_undist copies)");
    command->add_flag("--derivative", options->derivative,
                      "Also save the maps' y-derivatives (AP_vdmderiv.map, PA_vdmderiv.map)");
    addNiftiEstimateOptions(*command, options->nifti);
    command->footer(
        "Example:\n"
        "  pendra estimate run1_ap.fmr run1_pa.fmr --apply\n"
        "  writes run1_ap_vdm.map, run1_pa_vdm.map, run1_ap_undist.fmr and run1_pa_undist.fmr\n" +
        niftiEstimateHelp());
    return {command, [options, &global] { return runEstimate(*options, global); }};
}

}  // namespace pendra
