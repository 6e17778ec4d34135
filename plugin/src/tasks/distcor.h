// The Pendra plug-in: the library's exported entry points, the plug-in object
// that the Talvern KT host drives (initialisation, task dispatch, error
// reporting), access to the host's named parameters, the tasks of the GUI
// script and the map files they write and read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TNKTLog.h"
#include "TNKTPluginInterface.h"
#include "volume.h"

// ---------------------------------------------------------------------------
// Entry points, found by the host under these plain names.

#define PENDRA_ENTRY_POINT extern "C" __attribute__((visibility("default")))

PENDRA_ENTRY_POINT TNKTPluginInterface* createPlugin();
PENDRA_ENTRY_POINT const char* getPluginName();
PENDRA_ENTRY_POINT const char* getPluginDescription();
PENDRA_ENTRY_POINT const char* getAuthor();
PENDRA_ENTRY_POINT const char* getHelpFile();
PENDRA_ENTRY_POINT const char* getPluginVersion();
PENDRA_ENTRY_POINT const char* getGUIScript();

// ---------------------------------------------------------------------------
// The plug-in object.

class distcor : public TNKTPluginInterface {
  public:
    distcor() = default;
    ~distcor() override = default;
    distcor(const distcor&) = delete;
    distcor& operator=(const distcor&) = delete;

    // Binds the host, makes the log, requires host version 2.6.0 or later and
    // binds the FFT service. True when the plug-in is ready.
    bool initPlugin() override;
    // Runs the task named by the string parameter "task". Always true: a
    // failure shows up as one "Error: ..." message box.
    bool execute() override;

    // Tasks of the GUI script.
    static void selectFMRorDMR();
    static void selectVDM();
    void check();
    void estimate();
    void apply();

    // The plug-in's log, made by initPlugin; null before.
    std::unique_ptr<TNKTLog> log_stream;

  private:
    // The log for a task; throws std::runtime_error before initPlugin.
    TNKTLog& plugin_log();
};

// ---------------------------------------------------------------------------
// Host parameters. Texts reach the host as mutable NUL-terminated copies.

// The text's bytes followed by one NUL.
std::vector<char> string_to_vector(const std::string& text);
// At most 511 bytes: the host's 512-byte buffer is read up to its first NUL,
// and its last byte is a NUL whatever the host wrote.
std::string get_string_parameter(const std::string& name);
int get_int_parameter(const std::string& name);
// An int parameter that is true when not 0.
bool get_bool_parameter(const std::string& name);
void set_string_parameter(const std::string& name, const std::string& value);
void set_int_parameter(const std::string& name, int value);

// True when (a1, a2, a3) is equal to or later than (b1, b2, b3), compared
// lexicographically.
bool checkVersionGreaterEqualVersion(int a1, int a2, int a3, int b1, int b2, int b3);

// ---------------------------------------------------------------------------
// Map files, written and read through the host's current FMR document.

// Saves volume (with x and y exchanged when transpose is set) as a new map of
// the current document, with the given lower and upper values.
void saveMap(const Volume<float>& volume, bool transpose, float lower, float upper,
             const std::string& path);
// The map that the host loads from path, in the file's own orientation.
Volume<float> loadMap(const std::string& path);
// dir/run1.fmr -> dir/run1_vdm.map
std::string vdm_filename(const std::string& path);
// dir/run1.fmr -> dir/run1_vdmderiv.map
std::string vdmderiv_filename(const std::string& path);
// The corrected copy of a project: dir/run1.fmr -> dir/run1_undist.fmr
std::string undist_filename(const std::string& path);

// ---------------------------------------------------------------------------
// Correction of projects. The map is in the working orientation: as loaded,
// or with x and y exchanged when the phase-encoding axis is x (transpose).

class FMR;
class DMR;

// The volume resampled along y by the map (forwards, cubic B-spline); with
// transpose, x and y of the volume are exchanged around the resampling.
Volume<float> applyVdm(const Volume<float>& map, const Volume<float>& volume, bool transpose);
// Clears the link to the anatomical reference image; absent lines stay absent.
void detach_amr(FMR& project);
void detach_amr(DMR& project);
// Corrects every volume and saves the project as its "_undist" copy. With
// useJacobian every corrected volume is also multiplied by the Jacobian
// factor 1 + d' of the map (clipped at 0, jacobian.h), which restores the
// intensity that the distortion piled up or spread out.
void correct_fmr(const Volume<float>& map, FMR& project, bool transpose, bool useJacobian = false);
void correct_dmr(const Volume<float>& map, const std::string& path, DMR& project, bool transpose,
                 bool useJacobian = false);
// The Jacobian factors of a forward correction by map (working orientation),
// in the projects' orientation.
Volume<float> jacobianFactors(const Volume<float>& map, bool transpose);
