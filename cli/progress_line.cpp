// The progress line; see progress_line.h.
#include "progress_line.h"

#include <unistd.h>

#include <utility>

namespace pendra {

bool standardErrorIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

ProgressLine::ProgressLine(std::ostream& out, bool shown, std::string label, Clock::duration delay)
    : out_(out), shown_(shown), label_(std::move(label)), start_(Clock::now()), delay_(delay) {}

ProgressLine::~ProgressLine() {
    if (drawn_) {
        out_ << '\n';
        out_.flush();
    }
}

void ProgressLine::update(int done, int total) {
    if (!shown_) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now - start_ < delay_) {
        return;
    }
    if (drawn_ && done < total && now - lastDrawn_ < std::chrono::milliseconds(100)) {
        return;
    }
    // Back to the line's start, and the rest of an earlier, longer line
    // cleared.
    out_ << '\r' << label_ << ": " << done << " of " << total << " volumes\x1b[K";
    out_.flush();
    drawn_ = true;
    lastDrawn_ = now;
}

}  // namespace pendra
