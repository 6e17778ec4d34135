#include "TNKTPluginInterface.h"

#include <dlfcn.h>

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

namespace {
template <typename Function>
void bind(void* program, const char* name, Function& pointer) {
    pointer = reinterpret_cast<Function>(dlsym(program, name));
}
}  // namespace

bool InitKTAccess() {
    using namespace ktapi;
    void* program = dlopen(nullptr, RTLD_LAZY);
    if (program == nullptr) {
        return false;
    }
    bind(program, "ktGetVersionOfTalvernKT", ktGetVersionOfTalvernKT);
    bind(program, "ktLogText", ktLogText);
    bind(program, "ktMessageBox", ktMessageBox);
    bind(program, "ktShowBusyCursor", ktShowBusyCursor);
    bind(program, "ktStopBusyCursor", ktStopBusyCursor);
    bind(program, "ktGetOpenFileName", ktGetOpenFileName);
    bind(program, "ktGetStringParameter", ktGetStringParameter);
    bind(program, "ktGetIntParameter", ktGetIntParameter);
    bind(program, "ktSetStringParameter", ktSetStringParameter);
    bind(program, "ktSetIntParameter", ktSetIntParameter);
    bind(program, "ktLoadMAPsToCurrentFMR", ktLoadMAPsToCurrentFMR);
    bind(program, "ktSaveMAPsOfCurrentFMR", ktSaveMAPsOfCurrentFMR);
    bind(program, "ktCreateMAPForCurrentFMR", ktCreateMAPForCurrentFMR);
    bind(program, "ktGetMAPOfCurrentFMR", ktGetMAPOfCurrentFMR);
    bind(program, "ktSetMAPParametersOfCurrentFMR", ktSetMAPParametersOfCurrentFMR);
    return ktGetVersionOfTalvernKT != nullptr;
}
