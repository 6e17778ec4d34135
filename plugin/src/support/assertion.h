// Contract checks shared by every module: a failed precondition throws the
// std::logic_error built by assertion_failed, naming the source file (its path
// inside the repository), the line and the condition as written.
#pragma once

#include <stdexcept>

std::logic_error assertion_failed(const char* file, int line, const char* expression);

// __FILE__ is relative to the repository root: the build maps the source
// directory prefix away (-fmacro-prefix-map), so messages never carry build paths.
#define PENDRA_ASSERT(condition)                                    \
    do {                                                            \
        if (!(condition)) {                                         \
            throw assertion_failed(__FILE__, __LINE__, #condition); \
        }                                                           \
    } while (false)
