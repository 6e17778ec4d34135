// Reads a text file of "Label: value" lines strictly in sequence. Each load
// names the label it expects; a label that is absent from the file is simply
// not matched, and the token standing in its place waits for the next label
// asked for. Nothing here throws: a file that cannot be opened, or a value
// that cannot be parsed, leaves the stream failed and every later load
// leaves its argument unchanged.
#pragma once

#include <fstream>
#include <string>

class TNTextFileReader {
  public:
    explicit TNTextFileReader(const std::string& fileName);

    // True when the next label in the file is label (given without colon).
    bool readLabel(const std::string& label);
    // Like readLabel, for a title that stands without a colon.
    bool readSectionHeader(const std::string& title);

    void load(int& value, const std::string& label);
    void load(float& value, const std::string& label);
    // One whitespace-delimited word.
    void load(std::string& value, const std::string& label);
    // An int; any value other than 0 is true.
    void loadAsInt(bool& value, const std::string& label);
    // True exactly for the word "YES".
    void loadYesNo(bool& value, const std::string& label);
    // One word with its double quotes removed; a quoted text with blanks is
    // cut at the first blank.
    void loadQuoted(std::string& value, const std::string& label);

  private:
    bool matchToken(const std::string& expected);

    std::ifstream in;
    std::string pendingToken;
};
