/*
 * Wraps a dlopen handle on the running program itself (null path) and resolves names through
 * dlsym.
 */
#include "programsymbols.h"

#include <dlfcn.h>

ProgramSymbols::ProgramSymbols() : program_(dlopen(nullptr, RTLD_LAZY)) {}

ProgramSymbols::~ProgramSymbols() {
    if (program_ != nullptr) {
        dlclose(program_);
    }
}

void* ProgramSymbols::find(const char* name) const {
    return program_ == nullptr ? nullptr : dlsym(program_, name);
}
