// Writer of labelled values; see tntextfilewriter.h.
#include "tntextfilewriter.h"

TNTextFileWriter::TNTextFileWriter(const std::string& fileName)
    : out(fileName, std::ios::out | std::ios::trunc) {}

// The 2 covers the colon and one blank: an 11-character label gives width 13, so its value starts
// in the 14th column.
void TNTextFileWriter::setLabelWidth(const std::string& longestLabel) {
    labelWidth = static_cast<int>(longestLabel.size()) + 2;
}

void TNTextFileWriter::writeLabel(std::string label) {
    label += ":";
    if (labelWidth == 0) {
        out << label << ' ';
        return;
    }
    // Left alignment puts the padding after the colon. The width applies to the next output only,
    // so it is set anew for each label and never pads the value.
    out.setf(std::ios::left, std::ios::adjustfield);
    out.width(labelWidth);
    out << label;
}

void TNTextFileWriter::save(int value, const std::string& label) {
    writeLabel(label);
    out << value << '\n';
}

void TNTextFileWriter::save(float value, const std::string& label) {
    writeLabel(label);
    // The stream's default precision gives six significant digits: 0.1234567 is written as
    // 0.123457.
    out << static_cast<double>(value) << '\n';
}

void TNTextFileWriter::saveAsInt(bool value, const std::string& label) {
    writeLabel(label);
    out << (value ? 1 : 0) << '\n';
}

void TNTextFileWriter::saveYesNo(bool value, const std::string& label) {
    writeLabel(label);
    out << (value ? "YES" : "NO") << '\n';
}

void TNTextFileWriter::save(const std::string& value, const std::string& label) {
    writeLabel(label);
    out << value << '\n';
}

// The quotes are what TNTextFileReader::loadQuoted strips again.
void TNTextFileWriter::saveQuoted(const std::string& value, const std::string& label) {
    writeLabel(label);
    out << '"' << value << "\"\n";
}

void TNTextFileWriter::writeSectionHeader(const std::string& title) {
    out << title << '\n';
}

void TNTextFileWriter::writeBlankLine() {
    out << '\n';
}
