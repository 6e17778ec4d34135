// Sequential reader of labelled values; see tntextfilereader.h.
#include "tntextfilereader.h"

TNTextFileReader::TNTextFileReader(const std::string& fileName) : in(fileName) {}

// Compares one whitespace-delimited token with expected, so expected must be a single word. A
// mismatch keeps the token in pendingToken for the next call; callers must therefore ask for
// labels in file order.
bool TNTextFileReader::matchToken(const std::string& expected) {
    if (!in.good()) {
        return false;
    }
    if (pendingToken.empty()) {
        in >> pendingToken;
    }
    if (pendingToken != expected) {
        return false;
    }
    // Consumed: the stream now stands at the value, and the next call fetches a fresh token.
    pendingToken.clear();
    return true;
}

bool TNTextFileReader::readLabel(const std::string& label) {
    return matchToken(label + ":");
}

bool TNTextFileReader::readSectionHeader(const std::string& title) {
    return matchToken(title);
}

void TNTextFileReader::load(int& value, const std::string& label) {
    if (readLabel(label)) {
        in >> value;
    }
}

void TNTextFileReader::load(float& value, const std::string& label) {
    if (readLabel(label)) {
        in >> value;
    }
}

void TNTextFileReader::load(std::string& value, const std::string& label) {
    if (readLabel(label)) {
        in >> value;
    }
}

void TNTextFileReader::loadAsInt(bool& value, const std::string& label) {
    if (readLabel(label)) {
        // Parsed into a local because a failed extraction stores 0 in its target, which would
        // overwrite the caller's value.
        int number = 0;
        if (in >> number) {
            value = number != 0;
        }
    }
}

void TNTextFileReader::loadYesNo(bool& value, const std::string& label) {
    if (readLabel(label)) {
        std::string word;
        if (in >> word) {
            value = word == "YES";
        }
    }
}

// The word "abc" in quotes has them at 0 and 4, so substr(1, 3) yields abc. A word without quotes
// is taken whole; one without a closing quote is kept from the opening quote on.
void TNTextFileReader::loadQuoted(std::string& value, const std::string& label) {
    if (!readLabel(label)) {
        return;
    }
    std::string word;
    if (!(in >> word)) {
        return;
    }
    const std::string::size_type open = word.find('"');
    if (open == std::string::npos) {
        value = word;
        return;
    }
    const std::string::size_type close = word.find('"', open + 1);
    value = close == std::string::npos ? word.substr(open + 1)
                                       : word.substr(open + 1, close - open - 1);
}
