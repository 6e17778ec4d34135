// The Pendra plug-in object and its tasks. The host calls initPlugin once and
// then execute for every action of the GUI script; execute is the only place
// where errors are caught, and it reports each one in a single message box.
#include "distcor.h"

#include <array>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "MKLBridge.h"
#include "assertion.h"
#include "estimatequality.h"
#include "jacobian.h"
#include "motionestimate.h"
#include "mydmr.h"
#include "myfmr.h"
#include "pairvolumes.h"
#include "parallel.h"
#include "simplevdmestimate.h"
#include "storage.h"
#include "stringmanipulation.h"
#include "vdm.h"
#include "vdmestimate.h"
#include "volumegauss.h"

namespace {

// A host operation that the host does not export is skipped: it does nothing
// and yields zero. Only the version query is required (InitKTAccess).
template <typename Result, typename... Parameters, typename... Arguments>
Result call_host(Result (*function)(Parameters...), Arguments&&... arguments) {
    if (function == nullptr) {
        if constexpr (std::is_void_v<Result>) {
            return;
        } else {
            return Result{};
        }
    }
    return function(std::forward<Arguments>(arguments)...);
}

void show_message_box(const std::string& text) {
    std::vector<char> copy = string_to_vector(text);
    call_host(ktapi::ktMessageBox, copy.data());
}

void discard_text(char*) {}

constexpr std::size_t kHostTextBufferSize = 512;

}  // namespace

// ---------------------------------------------------------------------------
// Map files, read and written through the host's map operations on the
// current FMR document.

std::string vdm_filename(const std::string& path) {
    return addToFileName(replaceExtension(path, "map"), "_vdm");
}

std::string vdmderiv_filename(const std::string& path) {
    return addToFileName(replaceExtension(path, "map"), "_vdmderiv");
}

std::string undist_filename(const std::string& path) {
    return addToFileName(path, "_undist");
}

Volume<float> loadMap(const std::string& path) {
    std::vector<char> path_copy = string_to_vector(path);
    call_host(ktapi::ktLoadMAPsToCurrentFMR, path_copy.data());
    KTMapRecord header{};
    float** slices = call_host(ktapi::ktGetMAPOfCurrentFMR, &header);
    PENDRA_ASSERT(slices != nullptr);

    Volume<float> map(header.DimX, header.DimY, header.DimZ);
    for (int z = 0; z < header.DimZ; ++z) {
        const float* slice = slices[z];
        for (int y = 0; y < header.DimY; ++y) {
            for (int x = 0; x < header.DimX; ++x) {
                map.at(x, y, z) = slice[y * header.DimX + x];
            }
        }
    }
    return map;
}

void saveMap(const Volume<float>& volume, bool transpose, float lower, float upper,
             const std::string& path) {
    const Volume<float> map = transpose ? volume.transposeXY() : volume;
    call_host(ktapi::ktCreateMAPForCurrentFMR);

    // The host fills the record; bytes beyond the first eight fields stay as
    // the host left them.
    KTMapRecord header{};
    float** slices = call_host(ktapi::ktGetMAPOfCurrentFMR, &header);
    const glm::ivec3 dim = map.dimensions();

    PENDRA_ASSERT(slices != nullptr);
    PENDRA_ASSERT(dim.z == header.DimZ);
    PENDRA_ASSERT(dim.y == header.DimY);
    PENDRA_ASSERT(dim.x == header.DimX);

    for (int z = 0; z < dim.z; ++z) {
        float* slice = slices[z];
        for (int y = 0; y < dim.y; ++y) {
            for (int x = 0; x < dim.x; ++x) {
                slice[y * header.DimX + x] = map.at(x, y, z);
            }
        }
    }
    header.field4 = 1;
    header.lowerValue = lower;
    header.upperValue = upper;
    header.field8 = 0;
    call_host(ktapi::ktSetMAPParametersOfCurrentFMR, &header);

    std::vector<char> path_copy = string_to_vector(path);
    call_host(ktapi::ktSaveMAPsOfCurrentFMR, path_copy.data());
}

// ---------------------------------------------------------------------------
// Entry points. The texts are statically stored; the host neither frees nor
// changes them.

TNKTPluginInterface* createPlugin() {
    return new distcor();
}

const char* getPluginName() {
    return "Pendra (v0.5)";
}

const char* getPluginDescription() {
    return "~~ Pendra EPI Distortion Correction (PENDRA) (v0.5) ~~<BR>"
           "This plugin corrects EPI data from reverse phase-encoded data (anterior to posterior "
           "(AP) and posterior to anterior (PA).<BR>"
           "The manual can be found <b><a href=\"PendraPluginHelp/index.html\">here</a>.</b><br>";
}

const char* getAuthor() {
    return "<i>Pendra developers</i>";
}

const char* getHelpFile() {
    return "PendraPluginHelp/index.html";
}

const char* getPluginVersion() {
    return "0.5";
}

const char* getGUIScript() {
    return "PENDRA_v05.js";
}

// ---------------------------------------------------------------------------
// Host parameters

std::vector<char> string_to_vector(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return copy;
}

std::string get_string_parameter(const std::string& name) {
    std::vector<char> name_copy = string_to_vector(name);
    std::array<char, kHostTextBufferSize> buffer{};
    call_host(ktapi::ktGetStringParameter, name_copy.data(), buffer.data());
    // Whatever the host wrote, the text ends inside the buffer.
    buffer.back() = '\0';
    return std::string(buffer.data());
}

int get_int_parameter(const std::string& name) {
    std::vector<char> name_copy = string_to_vector(name);
    return call_host(ktapi::ktGetIntParameter, name_copy.data());
}

bool get_bool_parameter(const std::string& name) {
    return get_int_parameter(name) != 0;
}

void set_string_parameter(const std::string& name, const std::string& value) {
    std::vector<char> name_copy = string_to_vector(name);
    std::vector<char> value_copy = string_to_vector(value);
    call_host(ktapi::ktSetStringParameter, name_copy.data(), value_copy.data());
}

void set_int_parameter(const std::string& name, int value) {
    std::vector<char> name_copy = string_to_vector(name);
    call_host(ktapi::ktSetIntParameter, name_copy.data(), value);
}

bool checkVersionGreaterEqualVersion(int a1, int a2, int a3, int b1, int b2, int b3) {
    if (a1 != b1) {
        return a1 > b1;
    }
    if (a2 != b2) {
        return a2 > b2;
    }
    return a3 >= b3;
}

// ---------------------------------------------------------------------------
// Life cycle and dispatch

namespace {

// Shows the busy cursor for its lifetime, so that it is stopped on every way
// out of a task, errors included.
class BusyCursor {
  public:
    BusyCursor() { call_host(ktapi::ktShowBusyCursor); }
    ~BusyCursor() { call_host(ktapi::ktStopBusyCursor); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

bool distcor::initPlugin() {
    // Nothing can be shown when this fails: no host function is bound yet.
    if (!InitKTAccess()) {
        return false;
    }

    // The new log is in place before the old one goes, so that the old one's
    // pending text is delivered on its way out.
    const TNKTLog::HostTextFunction host_log =
        ktapi::ktLogText != nullptr ? ktapi::ktLogText : discard_text;
    std::unique_ptr<TNKTLog> previous =
        std::exchange(log_stream, std::make_unique<TNKTLog>(host_log));
    previous.reset();

    int major = 0;
    int minor = 0;
    int third = 0;
    ktapi::ktGetVersionOfTalvernKT(&major, &minor, &third);
    if (!checkVersionGreaterEqualVersion(major, minor, third, 2, 6, 0)) {
        show_message_box("Error: Talvern KT version 2.6 or higher required.");
        return false;
    }

    if (!InitMKLAccess()) {
        show_message_box("Did not get access to MKL access functions!");
        return false;
    }
    return true;
}

bool distcor::execute() {
    // No worker thread outlives the call, so the host may unload the plug-in after it.
    const parallel::WorkerLifetime workers;
    try {
        const std::string task = get_string_parameter("task");
        if (task == "select_fmr_or_dmr") {
            selectFMRorDMR();
        } else if (task == "select_vdm") {
            selectVDM();
        } else if (task == "check") {
            check();
        } else {
            const BusyCursor busy;
            if (task == "estimate") {
                estimate();
            } else if (task == "apply") {
                apply();
            }
        }
    } catch (const std::exception& error) {
        // The busy cursor, if shown, has been stopped by now.
        show_message_box(std::string("Error: ") + error.what());
    }
    // What the call's released buffers left with the allocator goes back to
    // the system, so that the host does not hold it between calls.
    storage::releaseCachedMemory();
    return true;
}

TNKTLog& distcor::plugin_log() {
    if (log_stream == nullptr) {
        throw std::runtime_error("the plug-in has not been initialised");
    }
    return *log_stream;
}

// ---------------------------------------------------------------------------
// Selection tasks

namespace {

// The path that the user picks in the host's file dialog. The host writes it
// NUL-terminated into the buffer; the last byte is a NUL whatever it wrote.
std::string open_file_dialog(const std::string& title, const std::string& filter) {
    std::vector<char> title_copy = string_to_vector(title);
    std::vector<char> initial_copy = string_to_vector("");
    std::vector<char> filter_copy = string_to_vector(filter);
    std::array<char, kHostTextBufferSize> result{};
    call_host(ktapi::ktGetOpenFileName, title_copy.data(), initial_copy.data(), filter_copy.data(),
              result.data());
    result.back() = '\0';
    return std::string(result.data());
}

}  // namespace

void distcor::selectFMRorDMR() {
    const std::string path =
        open_file_dialog("Please select an FMR or DMR project.", "*.fmr *.dmr");
    if (hasExtension(path, "fmr")) {
        const FMR project(path, false);
        set_int_parameter("nr_of_volumes", project.NrOfVolumes.value());
        set_int_parameter("display_volume", 1);
    } else if (hasExtension(path, "dmr")) {
        const DMR project(path, true);
        set_int_parameter("nr_of_volumes", project.NrOfVolumes.value());
        // The GUI script counts volumes from 1. Wrapping arithmetic keeps a
        // header value of INT_MAX from overflowing.
        const unsigned display_volume = static_cast<unsigned>(project.DisplayVolume.value()) + 1u;
        set_int_parameter("display_volume", static_cast<int>(display_volume));
    }
    set_string_parameter("filename", path);
}

void distcor::selectVDM() {
    set_string_parameter("filename", open_file_dialog("Please select an VDM.", "*_vdm.map"));
}

// ---------------------------------------------------------------------------
// Check task. Tests only that each named header can be opened; data files are
// not looked at and nothing is parsed.

void distcor::check() {
    std::vector<std::string> problems;
    for (const std::string& path : split_string(get_string_parameter("files"))) {
        if (hasExtension(path, "fmr") || hasExtension(path, "dmr")) {
            std::ifstream file(path);
            if (!file.good()) {
                problems.push_back(path + ": could not read file\n");
            }
        } else {
            problems.push_back(path + ": not an FMR or DMR file\n");
        }
    }

    if (problems.empty()) {
        TNKTLog& log = plugin_log();
        log << "Check: OK";
        log.flush();
        return;
    }
    std::string report;
    for (const std::string& problem : problems) {
        report += problem;
    }
    show_message_box(report);
}

// ---------------------------------------------------------------------------
// Correction of projects

Volume<float> applyVdm(const Volume<float>& map, const Volume<float>& volume, bool transpose) {
    Volume<float> result(map.dimensions());
    if (transpose) {
        applyVdmYSpline<float>(result, volume.transposeXY(), map, false);
        return result.transposeXY();
    }
    applyVdmYSpline<float>(result, volume, map, false);
    return result;
}

namespace {

// Only lines that were read are written back, so the set flags stay as they
// are: a link that was absent stays absent from the copy.
template <typename Project>
void detach_amr_lines(Project& project) {
    if (project.ShowAMRFile.isSet()) {
        project.ShowAMRFile.updateValue(false);
    }
    if (project.LoadAMRFile.isSet()) {
        project.LoadAMRFile.updateValue(std::string());
    }
}

// The volumes are independent, so they are corrected side by side, each
// replaced by its correction in place: the project holds no more volumes
// than it did, and each thread only its own correction's scratch.
template <typename Project>
void correct_volumes(const Volume<float>& map, Project& project, bool transpose, bool useJacobian) {
    detach_amr(project);
    std::vector<Volume<float>>& volumes = project.volumes;
    const Volume<float> factors = useJacobian ? jacobianFactors(map, transpose) : Volume<float>();
    parallel::forRange(static_cast<int>(volumes.size()), 1, [&](int first, int end) {
        for (int t = first; t < end; ++t) {
            volumes[t] = useJacobian ? applyVdm(map, volumes[t], transpose) * factors
                                     : applyVdm(map, volumes[t], transpose);
        }
    });
}

// The tasks compare the extents of a project's first volume, so a project
// without volumes is refused before any volume is read.
void require_volumes(const std::vector<Volume<float>>& volumes, const std::string& path) {
    if (volumes.empty()) {
        throw std::runtime_error("Project " + path + " holds no volumes.");
    }
}

void require_extents(const std::vector<Volume<float>>& volumes, glm::ivec3 extents,
                     const std::string& path) {
    require_volumes(volumes, path);
    if (volumes.front().dimensions() != extents) {
        throw std::runtime_error("All datasets must have the same dimensions!");
    }
}

}  // namespace

void detach_amr(FMR& project) {
    detach_amr_lines(project);
}

void detach_amr(DMR& project) {
    detach_amr_lines(project);
}

Volume<float> jacobianFactors(const Volume<float>& map, bool transpose) {
    Volume<float> factors(map.dimensions(), 1.0f);
    multiplyByJacobian(factors, map, false);
    return transpose ? factors.transposeXY() : factors;
}

void correct_fmr(const Volume<float>& map, FMR& project, bool transpose, bool useJacobian) {
    correct_volumes(map, project, transpose, useJacobian);
    project.SaveAs(undist_filename(project.fileName));
}

void correct_dmr(const Volume<float>& map, const std::string& path, DMR& project, bool transpose,
                 bool useJacobian) {
    correct_volumes(map, project, transpose, useJacobian);
    project.SaveAs(undist_filename(path));
}

// ---------------------------------------------------------------------------
// Apply task. Only one project is in memory at a time; the projects before a
// failing one stay corrected on disk.

void distcor::apply() {
    TNKTLog& log = plugin_log();
    const bool transpose = get_int_parameter("rllr") != 0;
    const std::string vdm_path = get_string_parameter("vdm");
    const std::vector<std::string> paths = split_string(get_string_parameter("files"));
    const bool use_jacobian = get_int_parameter("use_jacobian") != 0;

    log << "Loading VDM...";
    log.flush();
    Volume<float> map = loadMap(vdm_path);
    // The projects must match the map as it is stored, in their own orientation.
    const glm::ivec3 reference = map.dimensions();
    if (transpose) {
        map = map.transposeXY();
    }

    log << "Applying VDM...";
    log.flush();
    for (const std::string& path : paths) {
        if (hasExtension(path, "fmr")) {
            FMR project(path, true);
            require_extents(project.volumes, reference, path);
            correct_fmr(map, project, transpose, use_jacobian);
        } else if (hasExtension(path, "dmr")) {
            DMR project(path, true);
            require_extents(project.volumes, reference, path);
            correct_dmr(map, path, project, transpose, use_jacobian);
        }
    }

    log << "Done.";
    log.flush();
}

// ---------------------------------------------------------------------------
// Estimate task

namespace {

// Each input project is an FMR or a DMR, by its extension, held for the
// whole task.
using TaskProject = std::variant<FMR, DMR>;

TaskProject load_project(const std::string& path) {
    if (hasExtension(path, "fmr")) {
        return TaskProject(std::in_place_type<FMR>, path, true);
    }
    return TaskProject(std::in_place_type<DMR>, path, true);
}

const std::vector<Volume<float>>& volumes_of(const TaskProject& project) {
    return std::visit(
        [](const auto& loaded) -> const std::vector<Volume<float>>& { return loaded.volumes; },
        project);
}

// The slice distance is summed in single precision, as the header holds it.
glm::dvec3 voxel_size(const TaskProject& project) {
    return std::visit(
        [](const auto& loaded) {
            const float slice_distance = loaded.SliceThickness.value() + loaded.SliceGap.value();
            return glm::dvec3(static_cast<double>(loaded.InplaneResolutionX.value()),
                              static_cast<double>(loaded.InplaneResolutionY.value()),
                              static_cast<double>(slice_distance));
        },
        project);
}

// The smoothing widths are divided by the voxel size: a header without the
// resolution lines (value 0) would give infinite widths and silently an
// all-zero map, so such a project is refused.
void require_usable_voxel_size(const glm::dvec3& voxel, const std::string& path) {
    const auto usable = [](double size) { return std::isfinite(size) && size > 0.0; };
    if (!usable(voxel.x) || !usable(voxel.y) || !usable(voxel.z)) {
        std::ostringstream message;
        message << "Cannot estimate with the voxel size of " << path << ": InplaneResolutionX "
                << voxel.x << ", InplaneResolutionY " << voxel.y << ", SliceThickness + SliceGap "
                << voxel.z << " (each must be a positive number).";
        throw std::runtime_error(message.str());
    }
}

// The index is read as unsigned, so a negative one is too large.
void require_volume_index(unsigned index, const std::vector<Volume<float>>& volumes,
                          const std::string& path) {
    if (index >= volumes.size()) {
        throw std::runtime_error("Cannot use volume " + to_string(static_cast<long long>(index)) +
                                 " of file " + path + ", which has only " +
                                 to_string(static_cast<long long>(volumes.size())) + " volumes.");
    }
}

void correct_project(const Volume<float>& map, const std::string& path, TaskProject& project,
                     bool transpose, bool useJacobian) {
    if (FMR* fmr = std::get_if<FMR>(&project)) {
        correct_fmr(map, *fmr, transpose, useJacobian);
    } else {
        correct_dmr(map, path, std::get<DMR>(project), transpose, useJacobian);
    }
}

}  // namespace

// The first project's map corrects it forwards; the second project's map is
// its negation. Maps stay in the estimation frame (x and y exchanged with
// "rllr") until saveMap and the corrections exchange them back.
void distcor::estimate() {
    TNKTLog& log = plugin_log();
    const std::string file0 = get_string_parameter("file0");
    const std::string file1 = get_string_parameter("file1");
    const int volume0 = get_int_parameter("volume0");
    const int volume1 = get_int_parameter("volume1");
    const bool transpose = get_int_parameter("rllr") != 0;
    const bool use_ic = get_int_parameter("use_ic") != 0;
    const bool use_ssd = get_int_parameter("use_ssd") != 0;
    const bool apply_to_input = get_int_parameter("apply_to_input") != 0;
    const bool save_derivative = get_int_parameter("save_derivative") != 0;
    const bool fast_algorithm = get_int_parameter("fast_algorithm") != 0;
    const bool use_jacobian = get_int_parameter("use_jacobian") != 0;
    // The head motion between the scans and every volume: with both absent
    // the task is what it was without them.
    const bool use_motion = get_int_parameter("use_motion") != 0;
    const bool all_volumes = get_int_parameter("all_volumes") != 0;

    TaskProject first = load_project(file0);
    TaskProject second = load_project(file1);
    const std::vector<Volume<float>>& volumes0 = volumes_of(first);
    const std::vector<Volume<float>>& volumes1 = volumes_of(second);
    require_volumes(volumes0, file0);
    require_volumes(volumes1, file1);
    if (volumes0.front().dimensions() != volumes1.front().dimensions()) {
        throw std::runtime_error("All datasets must have the same dimensions!");
    }
    const unsigned index0 = static_cast<unsigned>(volume0);
    const unsigned index1 = static_cast<unsigned>(volume1);
    require_volume_index(index0, volumes0, file0);
    require_volume_index(index1, volumes1, file1);

    glm::dvec3 voxel = voxel_size(first);
    require_usable_voxel_size(voxel, file0);
    // In the projects' orientation, before x and y are exchanged. With either
    // switch a volume that cannot give a map is refused instead of estimated.
    const auto chosen = [&](const std::vector<Volume<float>>& volumes, unsigned index,
                            const std::string& path) {
        if (all_volumes) {
            return averagedVolume(volumes, index, voxel, path, log);
        }
        return use_motion ? usableVolume(volumes, index, path) : volumes[index];
    };
    const Volume<float> image0 = chosen(volumes0, index0, file0);
    const Volume<float> image1 = chosen(volumes1, index1, file1);
    const Volume<float> ap = transpose ? image0.transposeXY() : image0;
    const Volume<float> pa = transpose ? image1.transposeXY() : image1;
    if (transpose) {
        std::swap(voxel.x, voxel.y);
    }
    const EstimateSchedule schedule = task_estimate_schedule(voxel, use_jacobian);

    log << "Estimating voxel displacement maps...";
    log.flush();
    Volume<float> firstMap;
    Volume<float> secondMap;
    // The motion needs the levels of the full estimate to align on.
    const bool estimate_motion = use_motion && !fast_algorithm;
    RigidMotion motion;
    if (fast_algorithm) {
        firstMap = simpleVDMestimate(ap, pa, schedule.prefilterSigma, log);
        applyGauss(firstMap, schedule.startSmoothing, glm::ivec3(0, 0, 0), true);
    } else if (estimate_motion) {
        PairEstimate estimate =
            estimate_vdm_with_motion(ap, pa, schedule, use_ssd, use_ic, use_jacobian, voxel, log);
        firstMap = std::move(estimate.apMap);
        secondMap = estimate.paMap * -1.0f;
        motion = estimate.motion;
    } else {
        firstMap = estimate_vdm(ap, pa, schedule, use_ssd, use_ic, log, nullptr, use_jacobian);
    }
    if (!estimate_motion) {
        secondMap = firstMap * -1.0f;
    }
    std::string warning;
    if (use_motion || all_volumes) {
        if (estimate_motion) {
            log << motionLine(transpose ? exchangedXY(motion) : motion, file1, file0);
            log.flush();
        }
        const CorrectedPair corrected =
            correctedPair(ap, pa, firstMap, motion, voxel, use_jacobian);
        const Reliability reliability = assessReliability(corrected.ap, corrected.pa);
        log << agreementLine(reliability);
        log.flush();
        if (!reliability.reliable) {
            warning = unreliableWarning(reliability);
            log << warning;
            log.flush();
        }
    }

    log << "Saving voxel displacement maps to .map files...";
    log.flush();
    saveMap(firstMap, transpose, 1.0f, 5.0f, vdm_filename(file0));
    saveMap(secondMap, transpose, 1.0f, 5.0f, vdm_filename(file1));
    if (save_derivative) {
        const Volume<float> firstDerivative = getSimpleYDerivative(firstMap);
        const Volume<float> secondDerivative =
            estimate_motion ? getSimpleYDerivative(secondMap) : firstDerivative * -1.0f;
        saveMap(firstDerivative, transpose, 0.1f, 1.0f, vdmderiv_filename(file0));
        saveMap(secondDerivative, transpose, 0.1f, 1.0f, vdmderiv_filename(file1));
    }

    if (estimate_motion) {
        saveMotion(transpose ? exchangedXY(motion) : motion, file1, file0, motion_filename(file1));
    }

    if (apply_to_input) {
        log << "Applying voxel displacement maps...";
        log.flush();
        correct_project(firstMap, file0, first, transpose, use_jacobian);
        correct_project(secondMap, file1, second, transpose, use_jacobian);
    }

    log << "Done.";
    log.flush();
    // After every file is written: the maps stay for inspection.
    if (!warning.empty()) {
        show_message_box("Warning: " + warning);
    }
}
