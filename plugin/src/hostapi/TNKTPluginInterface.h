// The host's plug-in interface and the host functions the plug-in calls.
// The host exports plain C functions from its executable; InitKTAccess binds
// them by name into the process-wide pointers below. Only initPlugin calls it.
#pragma once

#include <cstdint>

class TNKTPluginInterface {
  public:
    virtual ~TNKTPluginInterface() = default;
    virtual bool execute() = 0;
    virtual bool initPlugin() = 0;
};

// The record through which the host describes a map of its current FMR
// document. The plug-in uses the first eight fields and leaves the rest as the
// host filled it.
struct KTMapRecord {
    std::int32_t DimX;
    std::int32_t DimY;
    std::int32_t DimZ;
    std::int32_t field4;
    float lowerValue;
    float upperValue;
    std::uint32_t field7;
    std::int32_t field8;
    unsigned char hostReserved[32];
};
static_assert(sizeof(KTMapRecord) == 64, "the host's map record is 64 bytes");

// Process-wide bindings; null until InitKTAccess found them. Texts pass as
// mutable NUL-terminated copies (see string_to_vector).
namespace ktapi {
extern void (*ktGetVersionOfTalvernKT)(int* major, int* minor, int* third);
extern void (*ktLogText)(char* text);
extern void (*ktMessageBox)(char* text);
extern void (*ktShowBusyCursor)();
extern void (*ktStopBusyCursor)();
extern void (*ktGetOpenFileName)(char* title, char* initial, char* filter, char* result512);
extern void (*ktGetStringParameter)(char* name, char* result512);
extern int (*ktGetIntParameter)(char* name);
extern void (*ktSetStringParameter)(char* name, char* value);
extern void (*ktSetIntParameter)(char* name, int value);
extern bool (*ktLoadMAPsToCurrentFMR)(char* path);
extern bool (*ktSaveMAPsOfCurrentFMR)(char* path);
extern bool (*ktCreateMAPForCurrentFMR)();
extern float** (*ktGetMAPOfCurrentFMR)(KTMapRecord* record);
extern bool (*ktSetMAPParametersOfCurrentFMR)(KTMapRecord* record);
}  // namespace ktapi

// Binds the host functions above. Fails only when the main program cannot be
// opened or has no version query; other missing names stay null.
bool InitKTAccess();
