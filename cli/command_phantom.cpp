// pendra phantom: writes the synthetic AP/PA pair and its true maps.
#include <iostream>
#include <memory>

#include "commands.h"
#include "phantom_files.h"

namespace pendra {
namespace {

// Holds the parsed arguments of the phantom command, which runPhantom turns into files. Each
// volume is generated in memory with its own options, and the whole series is written at the end,
// so bad settings or existing files stop the command before anything reaches the disk. The
// registering function ties the options to the parser and hands back a callback that shares them.
struct PhantomOptions {
    std::string directory;
    PhantomSettings settings;
    std::string format = "fmr";
    std::string data = "float";
    int volumes = 1;
    bool force = false;
    // Either empty, meaning no motion, or exactly six numbers, which the option's expected(6)
    // enforces.
    std::vector<float> headMotion;
    int supersampling = 1;
};

int runPhantom(const PhantomOptions& options) {
    std::vector<phantom::Pair> volumes;
    // Only t changes between volumes, so the series shares one anatomy and one head motion while
    // forVolume gives each its own noise seed.
    for (int t = 0; t < options.volumes; ++t) {
        phantom::Options generator = options.settings.forVolume(t);
        generator.supersampling = options.supersampling;
        // The first three values are the translation and the rest the rotation: k = 1 sets
        // translation[1], k = 4 sets rotation[1]. An empty list leaves the generator's motion as
        // it was.
        for (std::size_t k = 0; k < options.headMotion.size(); ++k) {
            (k < 3 ? generator.paMotion.translation[k] : generator.paMotion.rotation[k - 3]) =
                options.headMotion[k];
        }
        try {
            volumes.push_back(phantom::makePair(generator));
        } catch (const std::invalid_argument& error) {
            // Settings the generator rejects are the user's mistake, so they become a UsageError
            // rather than a failed task.
            throw UsageError(error.what());
        }
    }
    const ProjectKind kind = options.format == "dmr" ? ProjectKind::Dmr : ProjectKind::Fmr;
    if (!options.force) {
        // The names depend on the format, so kind has to be settled first.
        refuseExistingFiles(phantomFiles(options.directory, kind).all());
    }
    const PhantomFiles files =
        writePhantom(options.directory, volumes, kind,
                     options.data == "int16" ? SampleType::Int16 : SampleType::Float32);
    reportWrittenFiles(files.all());
    return kSuccess;
}

}  // namespace

Command addPhantomCommand(CLI::App& parent, const GlobalOptions&) {
    // Shared ownership is needed because the parser writes into these fields, and the returned
    // callback reads them, after this function has returned.
    auto options = std::make_shared<PhantomOptions>();
    CLI::App* command = parent.add_subcommand(
        "phantom",
        "Write a synthetic AP/PA pair of a head-like object with a known displacement map");
    command->add_option("DIR", options->directory, "Directory to write to (created when missing)")
        ->required()
        ->type_name("PATH");
    addPhantomOptions(*command, options->settings);
    command->add_flag("--force", options->force,
                      "Replace files of the same names in DIR (without it, a DIR that holds any "
                      "of them is refused)");
    command->add_option("--format", options->format, "Project format")
        ->check(CLI::IsMember({"fmr", "dmr"}));
    command->add_option("--data", options->data, "Sample type of the data file")
        ->check(CLI::IsMember({"float", "int16"}));
    command
        ->add_option("--volumes", options->volumes,
                     "Volumes per project (the same anatomy, independent noise)")
        ->type_name("N")
        ->check(CLI::Range(1, 1000));
    command
        ->add_option("--head-motion", options->headMotion,
                     "Move the head of the PA scan: translation along x, y, z in mm, then "
                     "rotation about x, y, z in degrees (about the grid centre, x first)")
        ->expected(6)
        ->type_name("TX TY TZ RX RY RZ");
    // The cost grows with the cube: 3 means 27 points per voxel, and the upper limit of 8 means
    // 512.
    command
        ->add_option("--supersampling", options->supersampling,
                     "Tissue averaged over N^3 points per voxel (use 2 or 3 with --head-motion, "
                     "so that the moved head keeps its partial volumes)")
        ->type_name("N")
        ->check(CLI::Range(1, 8));
    command->footer(
        "Writes DIR/ap.fmr and DIR/pa.fmr (or .dmr) with their data files, the true maps\n"
        "DIR/ap_true_vdm.map and DIR/pa_true_vdm.map (each corrects its own project), and\n"
        "DIR/object_mask.map (1 inside the object).\n"
        "\n"
        "Example:\n"
        "  pendra phantom pair --size 64 64 40 --max-displacement 4 --format dmr --data int16");
    return {command, [options] { return runPhantom(*options); }};
}

}  // namespace pendra
