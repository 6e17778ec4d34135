// The Pendra plug-in object. The host calls initPlugin once and then execute
// for every action of the GUI script; execute is the only place where errors
// are caught, and it reports each one in a single message box.
#include "distcor.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "MKLBridge.h"
#include "hostsession.h"
#include "parallel.h"
#include "plugintasks.h"
#include "storage.h"
#include "taskrequests.h"
#include "version.h"

// ---------------------------------------------------------------------------
// Entry points. The texts are statically stored; the host neither frees nor
// changes them. The version in them is the project's (version.h).

TNKTPluginInterface* createPlugin() {
    return new distcor();
}

const char* getPluginName() {
    return "Pendra (v" PENDRA_VERSION ")";
}

const char* getPluginDescription() {
    return "~~ Pendra EPI Distortion Correction (PENDRA) (v" PENDRA_VERSION
           ") ~~<BR>"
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
    return PENDRA_VERSION;
}

const char* getGUIScript() {
    return "PENDRA_v" PENDRA_VERSION_DIGITS ".js";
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
    std::unique_ptr<TNKTLog> previous =
        std::exchange(log_stream, std::make_unique<TNKTLog>(HostSession::logFunction()));
    previous.reset();

    const HostSession host;
    int major = 0;
    int minor = 0;
    int third = 0;
    ktapi::ktGetVersionOfTalvernKT(&major, &minor, &third);
    if (!checkVersionGreaterEqualVersion(major, minor, third, 2, 6, 0)) {
        host.showMessage("Error: Talvern KT version 2.6 or higher required.");
        return false;
    }

    if (!InitMKLAccess()) {
        host.showMessage("Did not get access to MKL access functions!");
        return false;
    }
    return true;
}

bool distcor::execute() {
    // No worker thread outlives the call, so the host may unload the plug-in after it.
    const parallel::WorkerLifetime workers;
    const HostSession host;
    try {
        const std::string task = host.text(host_parameter::kTask);
        if (task == "select_fmr_or_dmr") {
            selectFMRorDMR();
        } else if (task == "select_vdm") {
            selectVDM();
        } else if (task == "check") {
            check();
        } else {
            const HostSession::BusyCursor busy;
            if (task == "estimate") {
                estimate();
            } else if (task == "apply") {
                apply();
            }
        }
    } catch (const std::exception& error) {
        // The busy cursor, if shown, has been stopped by now.
        host.showMessage(std::string("Error: ") + error.what());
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
// Tasks

void distcor::selectFMRorDMR() {
    plugin_tasks::selectFMRorDMR(HostSession());
}

void distcor::selectVDM() {
    plugin_tasks::selectVDM(HostSession());
}

void distcor::check() {
    const HostSession host;
    const std::string report = plugin_tasks::checkReport(host.text(host_parameter::kFiles));
    if (!report.empty()) {
        host.showMessage(report);
        return;
    }
    TNKTLog& log = plugin_log();
    log << "Check: OK";
    log.flush();
}

void distcor::estimate() {
    plugin_tasks::estimate(HostSession(), plugin_log());
}

void distcor::apply() {
    plugin_tasks::apply(HostSession(), plugin_log());
}
