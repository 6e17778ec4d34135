// Reading and writing of header lines; see line.h.
#include "line.h"

#include <limits>

namespace {

bool isBlankOrTab(std::istream::int_type c) {
    return c == ' ' || c == '\t';
}

// Key and colon left-adjusted in the recorded column width; the adjustment
// stays on the stream, the width is used up by this one insertion.
void printKey(std::ostream& out, const std::string& name, int width) {
    out.setf(std::ios::left, std::ios::adjustfield);
    out.width(width);
    out << name + ":";
}

void printNewlines(std::ostream& out, int newlines) {
    for (int i = 0; i < newlines; ++i) {
        out << '\n';
    }
}

template <typename T>
void printValue(std::ostream& out, T value) {
    out << value;
}

// Floats go through double so that the stream's default six significant
// digits apply to the value as stored.
template <>
void printValue<float>(std::ostream& out, float value) {
    out << static_cast<double>(value);
}

}  // namespace

void getNameAndWidth(std::istream& in, const std::string& key, std::string& name, int& width) {
    name = key.substr(0, key.empty() ? 0 : key.size() - 1);
    width = static_cast<int>(key.size());
    while (isBlankOrTab(in.peek())) {
        in.get();
        ++width;
    }
}

template <typename T>
void Line<T>::readLine(std::istream& in, const std::string& key) {
    getNameAndWidth(in, key, name_, width_);
    // A failed parse leaves the stream failed for the owner's reading loop;
    // the line counts as read all the same.
    in >> value_;
    set_ = true;
}

template <typename T>
void Line<T>::printLineIfAllSet(std::ostream& out, int newlines) const {
    if (!set_) {
        return;
    }
    printKey(out, name_, width_);
    printValue(out, value_);
    printNewlines(out, newlines);
}

template class Line<int>;
template class Line<float>;
template class Line<bool>;

void Line<std::string>::readLine(std::istream& in, const std::string& key) {
    getNameAndWidth(in, key, name_, width_);
    quoted_ = false;
    std::string text;
    std::getline(in, text, in.widen('\n'));
    const std::string::size_type end = text.find_last_not_of(" \t");
    text.erase(end == std::string::npos ? 0 : end + 1);
    if (!text.empty() && text.front() == '"' && text.back() == '"') {
        quoted_ = true;
        value_ = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
    } else {
        value_ = text;
    }
    set_ = true;
}

void Line<std::string>::printLineIfAllSet(std::ostream& out, int newlines) const {
    if (!set_) {
        return;
    }
    printKey(out, name_, width_);
    if (quoted_) {
        out << '"' << value_ << '"';
    } else {
        out << value_;
    }
    printNewlines(out, newlines);
}

void readYesNo(Line<bool>& line, std::istream& in, const std::string& key) {
    std::string name;
    int width = 0;
    getNameAndWidth(in, key, name, width);
    const std::istream::int_type first = in.peek();
    line.set(name, !(first == 'N' || first == 'n'), width);
    in.ignore(std::numeric_limits<std::streamsize>::max(), in.widen('\n'));
}

void printYesNoIfAllSet(Line<bool>& line, std::ostream& out, int newlines) {
    if (!line.isSet()) {
        return;
    }
    printKey(out, line.getName(), line.getWidth());
    out << (line.value() ? "YES" : "NO");
    printNewlines(out, newlines);
}
