// The pieces of a self-contained HTML page: escaped text, pictures as data:
// URIs, and numbers written for people.
#pragma once

#include <string>

#include "png_codec.h"

namespace report {

// Text with &, <, >, " and ' replaced by their character references.
std::string escapeHtml(const std::string& text);

// RFC 4648 base64 with padding.
std::string base64(const std::string& bytes);

// "data:image/png;base64,..." of the picture.
std::string pngDataUri(const Picture& picture);

// printf-style formatting into a string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// A value with a sign written as a minus sign (U+2212) where it is negative,
// fixed to the given decimals; "not a number" for NaN.
std::string signedNumber(double value, int decimals);

}  // namespace report
