// The Pendra plug-in object and its tasks. The host calls initPlugin once and
// then execute for every action of the GUI script; execute is the only place
// where errors are caught, and it reports each one in a single message box.
#include "distcor.h"

#include <array>
#include <fstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "MKLBridge.h"
#include "assertion.h"
#include "stringmanipulation.h"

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

// Shows the busy cursor for its lifetime, so that it is stopped on every way
// out of a task, errors included.
class BusyCursor {
  public:
    BusyCursor() { call_host(ktapi::ktShowBusyCursor); }
    ~BusyCursor() { call_host(ktapi::ktStopBusyCursor); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

constexpr std::size_t kHostTextBufferSize = 512;

}  // namespace

// ---------------------------------------------------------------------------
// Map files. The checks in saveMap keep their line numbers (97 to 100): the
// assertion texts that users see name them.

std::string vdm_filename(const std::string& path) {
    return addToFileName(replaceExtension(path, "map"), "_vdm");
}

std::string vdmderiv_filename(const std::string& path) {
    return addToFileName(replaceExtension(path, "map"), "_vdmderiv");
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

void distcor::selectFMRorDMR() {}

void distcor::selectVDM() {}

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
// Apply task

void distcor::apply() {}

// ---------------------------------------------------------------------------
// Estimate task

void distcor::estimate() {}
