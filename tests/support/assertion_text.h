// Checks of the plug-in's assertion failures, which throw std::logic_error
// with the text "assertion failure (<file>:<line>): <condition>".
#pragma once

#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pendra_test {

// The text of the std::logic_error that action throws, or a note that it threw none.
inline std::string logicErrorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::logic_error& error) {
        return error.what();
    }
    return "(no std::logic_error thrown)";
}

inline std::string assertionText(const std::string& file, int line, const std::string& condition) {
    return "assertion failure (" + file + ":" + std::to_string(line) + "): " + condition;
}

// Checks a whole assertion text byte for byte except the line number, which
// must be a decimal number.
inline testing::AssertionResult isAssertionFailure(const std::string& text, const std::string& file,
                                                   const std::string& condition) {
    const std::string prefix = "assertion failure (" + file + ":";
    const std::string suffix = "): " + condition;
    bool matches = text.size() > prefix.size() + suffix.size() &&
                   text.compare(0, prefix.size(), prefix) == 0 &&
                   text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    for (std::size_t i = prefix.size(); matches && i < text.size() - suffix.size(); ++i) {
        matches = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    }
    if (matches) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "text \"" << text << "\" is not \"" << prefix << "<line>" << suffix << "\"";
}

MATCHER_P2(IsAssertionText, file, condition,
           "is \"assertion failure (" + std::string(file) + ":<line>): " + std::string(condition) +
               "\"") {
    const testing::AssertionResult result = isAssertionFailure(std::string(arg), file, condition);
    if (!result) {
        *result_listener << result.message();
    }
    return static_cast<bool>(result);
}

// The assertion text as a matcher, with any line number.
inline testing::Matcher<std::string> assertionText(const std::string& file,
                                                   const std::string& condition) {
    return IsAssertionText(file, condition);
}

// A callable that fails the assertion condition in file.
inline auto throwsAssertionFailure(const std::string& file, const std::string& condition) {
    return testing::ThrowsMessage<std::logic_error>(IsAssertionText(file, condition));
}

// The assertion failures of one source file: a test names the source once and
// then each condition, failure("size() > 0"), for a matcher of a callable.
class SourceAssertions {
  public:
    explicit SourceAssertions(std::string file) : file_(std::move(file)) {}
    auto operator()(const std::string& condition) const {
        return throwsAssertionFailure(file_, condition);
    }

  private:
    std::string file_;
};

}  // namespace pendra_test
