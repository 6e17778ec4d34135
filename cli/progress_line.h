// A progress line for long work on a terminal: "LABEL: DONE of TOTAL
// volumes", redrawn in place on standard error. It appears only once the
// work has taken longer than a moment and only when standard error is a
// terminal, so that logs, pipes and tests see nothing of it.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace pendra {

// Whether standard error is a terminal.
bool standardErrorIsTerminal();

class ProgressLine {
  public:
    using Clock = std::chrono::steady_clock;

    // Draws on out when shown is true, after delay has passed since
    // construction.
    ProgressLine(std::ostream& out, bool shown, std::string label,
                 Clock::duration delay = std::chrono::milliseconds(500));
    // Ends a line that was drawn.
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Volumes done, of total: redrawn at most ten times a second, and
    // always for the last one once the line shows, which then ends the line.
    void update(int done, int total);

  private:
    std::ostream& out_;
    bool shown_;
    std::string label_;
    Clock::time_point start_;
    Clock::duration delay_;
    Clock::time_point lastDrawn_;
    bool drawn_ = false;
    bool ended_ = false;
};

// A progress line for each series in turn: "Correcting NAME: ...".
class SeriesProgressLines {
  public:
    SeriesProgressLines(std::ostream& out, bool shown) : out_(out), shown_(shown) {}
    void update(const std::string& series, int done, int total);

  private:
    std::ostream& out_;
    bool shown_;
    std::string current_;
    std::optional<ProgressLine> line_;
};

}  // namespace pendra
