// Text and file-name helpers; see stringmanipulation.h.
#include "stringmanipulation.h"

#include <cstdio>
#include <stdexcept>

namespace {

const char* const kSeparators = "/\\";
const char* const kBlanks = " \t";

}  // namespace

std::vector<std::string> split_string(const std::string& text) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    // Each pass moves start past the line feed it found, or to size() + 1 after the last piece,
    // which ends the loop. "a\n\nb" gives "a" from 0 to 1, drops the empty piece at 2, then gives
    // "b" from 3 to 4 and stops at 5.
    while (start <= text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

std::string to_string(long long value) {
    // The longest value, -9223372036854775808, takes 20 characters and a NUL.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld", value);
    return buffer;
}

std::string getPath(const std::string& path) {
    const std::string::size_type separator = path.find_last_of(kSeparators);
    if (separator == std::string::npos) {
        return std::string();
    }
    // Keeping the separator makes getPath followed by getFileName spell the whole path again.
    return path.substr(0, separator + 1);
}

std::string getFileName(const std::string& path) {
    const std::string::size_type separator = path.find_last_of(kSeparators);
    if (separator == std::string::npos) {
        return path;
    }
    return path.substr(separator + 1);
}

std::string removeExtension(const std::string& path) {
    // Without a dot rfind returns npos, and substr then copies everything. Directories count too:
    // "run.1/scan" becomes "run".
    return path.substr(0, path.rfind('.'));
}

std::string addToFileName(const std::string& path, const std::string& addition) {
    const std::string::size_type dot = path.rfind('.');
    if (dot == std::string::npos) {
        throw std::out_of_range("addToFileName: no '.' in " + path);
    }
    std::string result = path;
    // With "scan.map" and "_vdm" the dot is at 4, which gives "scan_vdm.map".
    result.insert(dot, addition);
    return result;
}

std::string addToFileNameNewExtension(const std::string& path, const std::string& addition) {
    return removeExtension(path) + addition;
}

std::string replacePath(const std::string& path, const std::string& newPath) {
    return newPath + getFileName(path);
}

std::string replaceExtension(const std::string& path, const std::string& extension) {
    return removeExtension(path) + "." + extension;
}

std::string extractPartBetweenQuotes(const std::string& text) {
    const std::string::size_type open = text.find('"');
    if (open == std::string::npos) {
        return std::string();
    }
    const std::string::size_type close = text.find('"', open + 1);
    if (close == std::string::npos) {
        // A quote that ends the text puts open + 1 at size(), which substr accepts and answers
        // with an empty string.
        return text.substr(open + 1);
    }
    return text.substr(open + 1, close - open - 1);
}

std::string getLastCharacters(const std::string& text, std::uint32_t count) {
    // Returning here also keeps the unsigned subtraction below from wrapping.
    if (count >= text.size()) {
        return text;
    }
    return text.substr(text.size() - count);
}

std::string removeEnclosingWhiteSpaces(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return text;
    }
    // A non-blank character exists by now, so this search cannot fail. For "  a b " first is 2 and
    // last is 4, so three characters stay.
    const std::string::size_type last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

bool hasExtension(const std::string& path, const std::string& extension) {
    // The dot needs a place of its own, and a shorter path would wrap the unsigned index below.
    // "a.fmr" with "fmr" puts the dot at 5 - 3 - 1 = 1.
    if (path.size() < extension.size() + 1) {
        return false;
    }
    const std::string::size_type dot = path.size() - extension.size() - 1;
    return path[dot] == '.' && path.compare(dot + 1, std::string::npos, extension) == 0;
}
