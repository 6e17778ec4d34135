// The Pendra plug-in: the library's exported entry points and the plug-in
// object that the Talvern KT host drives (initialisation, task dispatch,
// error reporting). The tasks themselves are plugintasks.h and engine.h.
#pragma once

#include <memory>

#include "TNKTLog.h"
#include "TNKTPluginInterface.h"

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

// True when (a1, a2, a3) is equal to or later than (b1, b2, b3), compared
// lexicographically.
bool checkVersionGreaterEqualVersion(int a1, int a2, int a3, int b1, int b2, int b3);
