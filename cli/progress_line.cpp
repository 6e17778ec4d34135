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

// Work that stops early, for instance by an exception, leaves the cursor at the end of the drawn
// line; the newline lets later output start on its own.
ProgressLine::~ProgressLine() {
    if (drawn_ && !ended_) {
        out_ << '\n';
        out_.flush();
    }
}

void ProgressLine::update(int done, int total) {
    if (!shown_ || ended_) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now - start_ < delay_) {
        return;
    }
    // The first drawing and the last volume are exempt from the limit, so the final count is not
    // skipped.
    if (drawn_ && done < total && now - lastDrawn_ < std::chrono::milliseconds(100)) {
        return;
    }
    // Back to the line's start, and the rest of an earlier, longer line
    // cleared.
    out_ << '\r' << label_ << ": " << done << " of " << total << " volumes\x1b[K";
    if (done >= total) {
        out_ << '\n';
        // Later updates now do nothing, and the destructor adds no second newline.
        ended_ = true;
    }
    out_.flush();
    drawn_ = true;
    lastDrawn_ = now;
}

void SeriesProgressLines::update(const std::string& series, int done, int total) {
    if (!line_ || series != current_) {
        // Dropping the old line first ends it if it was cut short. The new one starts its own
        // delay.
        line_.reset();
        line_.emplace(out_, shown_, "Correcting " + series);
        current_ = series;
    }
    line_->update(done, total);
}

}  // namespace pendra
