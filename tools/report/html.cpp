/*
 * Makes strings that can be placed in a page: escaped text, pictures as data URIs and formatted
 * numbers. pngDataUri chains encodePng and base64, so a picture needs no file beside the page, and
 * signedNumber builds on format. Text must pass through escapeHtml exactly once, since a second
 * pass would turn "&amp;" into "&amp;amp;".
 */
#include "html.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace report {

std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string base64(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Going through unsigned char keeps bytes above 127 from being sign-extended into the
        // other bits.
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += two ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string pngDataUri(const Picture& picture) {
    return "data:image/png;base64," + base64(encodePng(picture));
}

std::string format(const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    // The first vsnprintf, which just measures, uses up its argument list, so the second needs one
    // of its own.
    va_list copy;
    va_copy(copy, arguments);
    const int size = std::vsnprintf(nullptr, 0, pattern, copy);
    va_end(copy);
    // One more for the terminating null; a negative size, vsnprintf's sign of an error, counts as
    // zero.
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 0) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), pattern, arguments);
    va_end(arguments);
    return std::string(buffer.data());
}

std::string signedNumber(double value, int decimals) {
    if (std::isnan(value)) {
        return "not a number";
    }
    // The sign is decided after rounding: -0.004 at two decimals gives "0.00" without one.
    const std::string text = format("%.*f", decimals, std::abs(value));
    // Rounded to zero is written without a sign.
    const bool negative = value < 0.0 && text.find_first_not_of("0.") != std::string::npos;
    return negative ? "\u2212" + text : text;
}

}  // namespace report
