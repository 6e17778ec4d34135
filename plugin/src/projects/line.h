// One "Key: value" line of a project header. A project reads every line it
// knows into a Line, the program may change values, and the header is written
// back with each line that was present at the column it had in the file;
// lines that were absent stay absent.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <utility>

// Line<T> for T = int, float and bool; std::string has its own specialisation
// below, which also remembers whether the value stood between double quotes.
template <typename T>
class Line {
  public:
    Line() = default;
    Line(std::string name, T value, int width)
        : name_(std::move(name)), value_(value), width_(width), set_(true) {}

    void set(std::string name, T value, int width) {
        name_ = std::move(name);
        value_ = value;
        width_ = width;
        set_ = true;
    }

    bool isSet() const { return set_; }
    std::string& getName() { return name_; }
    int& getWidth() { return width_; }
    T& value() { return value_; }
    const T& value() const { return value_; }
    operator T() const { return value_; }

    // Replace the value only: a line that was never read stays unwritten.
    void updateValue(T value) { value_ = value; }
    Line& operator=(T value) {
        value_ = value;
        return *this;
    }

    // The stream stands right after key, the token just read from it.
    void readLine(std::istream& in, const std::string& key);
    // Writes the line followed by newlines "\n" when it is set, else nothing.
    void printLineIfAllSet(std::ostream& out, int newlines) const;

  private:
    std::string name_;
    T value_{};
    int width_ = 0;
    bool set_ = false;
};

template <>
class Line<std::string> {
  public:
    Line() = default;
    Line(std::string name, std::string value, int width)
        : name_(std::move(name)), value_(std::move(value)), width_(width), set_(true) {}

    void set(std::string name, std::string value, int width) {
        name_ = std::move(name);
        value_ = std::move(value);
        width_ = width;
        set_ = true;
    }

    bool isSet() const { return set_; }
    std::string& getName() { return name_; }
    int& getWidth() { return width_; }
    std::string& value() { return value_; }
    const std::string& value() const { return value_; }
    bool& quoted() { return quoted_; }
    bool quoted() const { return quoted_; }

    void updateValue(std::string value) { value_ = std::move(value); }
    Line& operator=(std::string value) {
        value_ = std::move(value);
        return *this;
    }

    // Takes the rest of the physical line; a value between double quotes is
    // stored without them and written back with them.
    void readLine(std::istream& in, const std::string& key);
    void printLineIfAllSet(std::ostream& out, int newlines) const;

  private:
    std::string name_;
    std::string value_;
    int width_ = 0;
    bool quoted_ = false;
    bool set_ = false;
};

extern template class Line<int>;
extern template class Line<float>;
extern template class Line<bool>;

// name = key without its last character; width = key length plus one for
// every blank or tab that follows the key in the stream (consumed).
void getNameAndWidth(std::istream& in, const std::string& key, std::string& name, int& width);

// A "YES"/"NO" line: only the first character of the value counts (N or n is
// false, anything else true); the rest of the line is consumed.
void readYesNo(Line<bool>& line, std::istream& in, const std::string& key);
void printYesNoIfAllSet(Line<bool>& line, std::ostream& out, int newlines);
