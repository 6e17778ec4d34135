/*
 * Composes the message and returns the exception by value; the PENDRA_ASSERT macro throws it.
 */
#include "assertion.h"

#include <string>

std::logic_error assertion_failed(const char* file, int line, const char* expression) {
    return std::logic_error("assertion failure (" + std::string(file) + ":" + std::to_string(line) +
                            "): " + expression);
}
