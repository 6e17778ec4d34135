// Writes a text file of "Label: value" lines, the labels optionally padded to
// one column width, with section titles and blank lines between groups.
// Nothing here throws: a file that cannot be created is simply not written.
#pragma once

#include <fstream>
#include <string>

class TNTextFileWriter {
  public:
    explicit TNTextFileWriter(const std::string& fileName);

    // Pass the longest label of the file: the column becomes its length + 2.
    void setLabelWidth(const std::string& longestLabel);
    // The label and its colon, padded to the column width, or followed by a
    // single blank when no width was set.
    void writeLabel(std::string label);

    void save(int value, const std::string& label);
    void save(float value, const std::string& label);
    void saveAsInt(bool value, const std::string& label);
    void saveYesNo(bool value, const std::string& label);
    void save(const std::string& value, const std::string& label);
    void saveQuoted(const std::string& value, const std::string& label);
    void writeSectionHeader(const std::string& title);
    void writeBlankLine();

  private:
    std::ofstream out;
    int labelWidth = 0;
};
