// The functions that the stand-in host exports, with C linkage, from the main
// program, where a plug-in's dlsym on the program finds them. Their
// signatures match the plug-in's bindings exactly; tests may also call them
// directly to play the plug-in's part.
#pragma once

#include "standin_host.h"

#define TALVERN_EXPORT extern "C" __attribute__((visibility("default")))

TALVERN_EXPORT void ktGetVersionOfTalvernKT(int* major, int* minor, int* third);
TALVERN_EXPORT void ktLogText(char* text);
TALVERN_EXPORT void ktMessageBox(char* text);
TALVERN_EXPORT void ktShowBusyCursor();
TALVERN_EXPORT void ktStopBusyCursor();
// Writes at most 511 bytes of the prepared path and a NUL into result512.
TALVERN_EXPORT void ktGetOpenFileName(char* title, char* initial, char* filter, char* result512);
// Writes at most 511 bytes of the value and a NUL into result512 ("" when unknown).
TALVERN_EXPORT void ktGetStringParameter(char* name, char* result512);
TALVERN_EXPORT int ktGetIntParameter(char* name);
TALVERN_EXPORT void ktSetStringParameter(char* name, char* value);
TALVERN_EXPORT void ktSetIntParameter(char* name, int value);
// Map operations on the current FMR document; false (and, for a file or
// document problem, a host message) on failure.
TALVERN_EXPORT bool ktLoadMAPsToCurrentFMR(char* path);
TALVERN_EXPORT bool ktSaveMAPsOfCurrentFMR(char* path);
TALVERN_EXPORT bool ktCreateMAPForCurrentFMR();
// Fills DimX..DimZ and fields 4 to 8, leaves the other bytes as given, and
// returns DimZ slice pointers; null (record untouched) without a current map.
TALVERN_EXPORT float** ktGetMAPOfCurrentFMR(talvern::MapRecord* record);
TALVERN_EXPORT bool ktSetMAPParametersOfCurrentFMR(talvern::MapRecord* record);
