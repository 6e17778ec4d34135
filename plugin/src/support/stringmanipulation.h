// Small text helpers shared by the tasks and the project files: splitting the
// host's path lists, formatting numbers, and taking paths apart and putting
// them back together. Slash and backslash both separate directories; a file's
// extension is whatever follows the last '.' of the whole text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The pieces between line feeds, empty pieces dropped. A carriage return is
// an ordinary character and stays in its piece.
std::vector<std::string> split_string(const std::string& text);

// Decimal form of a 64-bit signed integer ("%lld"). Takes long long so that it
// sits beside std::to_string without replacing it.
std::string to_string(long long value);

// Up to and including the last separator; empty when there is none.
std::string getPath(const std::string& path);
// After the last separator; the whole text when there is none.
std::string getFileName(const std::string& path);
// Before the last '.'; the whole text when there is none.
std::string removeExtension(const std::string& path);
// Inserts addition just before the last '.'; throws std::out_of_range when the
// text has no '.'.
std::string addToFileName(const std::string& path, const std::string& addition);
// removeExtension(path) + addition.
std::string addToFileNameNewExtension(const std::string& path, const std::string& addition);
// newPath + getFileName(path); no separator is inserted.
std::string replacePath(const std::string& path, const std::string& newPath);
// removeExtension(path) + "." + extension.
std::string replaceExtension(const std::string& path, const std::string& extension);
// The text between the first double quote and the next one; everything after
// a lone quote; empty without any quote.
std::string extractPartBetweenQuotes(const std::string& text);
// The last count characters, or the whole text when it is shorter.
std::string getLastCharacters(const std::string& text, std::uint32_t count);
// Strips leading and trailing blanks and tabs; a text made only of them (or
// empty) comes back unchanged.
std::string removeEnclosingWhiteSpaces(const std::string& text);
// True exactly when path ends with "." + extension (byte for byte).
bool hasExtension(const std::string& path, const std::string& extension);
