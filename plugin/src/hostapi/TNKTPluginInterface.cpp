/*
 * Defines the process-wide pointers to the host's functions and fills them by looking each name up
 * in the running program. The look-up object lives only during InitKTAccess, while the pointers
 * serve the rest of the plug-in afterwards.
 */
#include "TNKTPluginInterface.h"

#include "programsymbols.h"

namespace ktapi {
void (*ktGetVersionOfTalvernKT)(int*, int*, int*) = nullptr;
void (*ktLogText)(char*) = nullptr;
void (*ktMessageBox)(char*) = nullptr;
void (*ktShowBusyCursor)() = nullptr;
void (*ktStopBusyCursor)() = nullptr;
void (*ktGetOpenFileName)(char*, char*, char*, char*) = nullptr;
void (*ktGetStringParameter)(char*, char*) = nullptr;
int (*ktGetIntParameter)(char*) = nullptr;
void (*ktSetStringParameter)(char*, char*) = nullptr;
void (*ktSetIntParameter)(char*, int) = nullptr;
bool (*ktLoadMAPsToCurrentFMR)(char*) = nullptr;
bool (*ktSaveMAPsOfCurrentFMR)(char*) = nullptr;
bool (*ktCreateMAPForCurrentFMR)() = nullptr;
float** (*ktGetMAPOfCurrentFMR)(KTMapRecord*) = nullptr;
bool (*ktSetMAPParametersOfCurrentFMR)(KTMapRecord*) = nullptr;
}  // namespace ktapi

bool InitKTAccess() {
    using namespace ktapi;
    const ProgramSymbols program;
    if (!program.isOpen()) {
        return false;
    }
    // The single results are ignored on purpose of the order: a missing name does not keep the
    // later ones from being bound. A pointer other than the version query can therefore be null
    // even after success.
    program.bind("ktGetVersionOfTalvernKT", ktGetVersionOfTalvernKT);
    program.bind("ktLogText", ktLogText);
    program.bind("ktMessageBox", ktMessageBox);
    program.bind("ktShowBusyCursor", ktShowBusyCursor);
    program.bind("ktStopBusyCursor", ktStopBusyCursor);
    program.bind("ktGetOpenFileName", ktGetOpenFileName);
    program.bind("ktGetStringParameter", ktGetStringParameter);
    program.bind("ktGetIntParameter", ktGetIntParameter);
    program.bind("ktSetStringParameter", ktSetStringParameter);
    program.bind("ktSetIntParameter", ktSetIntParameter);
    program.bind("ktLoadMAPsToCurrentFMR", ktLoadMAPsToCurrentFMR);
    program.bind("ktSaveMAPsOfCurrentFMR", ktSaveMAPsOfCurrentFMR);
    program.bind("ktCreateMAPForCurrentFMR", ktCreateMAPForCurrentFMR);
    program.bind("ktGetMAPOfCurrentFMR", ktGetMAPOfCurrentFMR);
    program.bind("ktSetMAPParametersOfCurrentFMR", ktSetMAPParametersOfCurrentFMR);
    // Tested last, so a false result can still leave other pointers set.
    return ktGetVersionOfTalvernKT != nullptr;
}
