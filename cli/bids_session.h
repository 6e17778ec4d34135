// One session of pendra bids: the field maps of the session's plan
// estimated by the engine in this process, each series corrected with the field scaled to
// its own readout time and phase encoding, and everything written as the
// derivative dataset names it (bids_derivatives.h), through a staging
// folder, so that a session is in OUTPUT_DIR whole or not at all (a session
// with a series that cannot be corrected: what was made, without its record).
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bids_dataset.h"
#include "bids_derivatives.h"
#include "task_runner.h"

namespace pendra {

// Whether the session's record is there and every file it lists.
bool sessionFinished(const std::string& outputRoot, const SessionPlan& plan);

class BidsSession {
  public:
    // What the tasks log goes to each session's log file; threads: the
    // tasks' thread count, or none for the default.
    // workRoot: where each session's intermediate files go (a folder of its
    // own, removed when the session ends), or none for its staging folder.
    BidsSession(const BidsDataset& dataset, const std::string& outputRoot,
                std::optional<std::string> workRoot, std::optional<int> threads);
    BidsSession(const BidsSession&) = delete;
    BidsSession& operator=(const BidsSession&) = delete;

    // Runs the plan and moves its files into OUTPUT_DIR; the record written.
    // Throws std::runtime_error with the reason when a field map cannot be
    // made; nothing of the session is then in OUTPUT_DIR. A series that
    // cannot be corrected fails the session too (std::runtime_error with
    // the reasons), but what was made (the field maps, their reports, the
    // series corrected) is moved into OUTPUT_DIR without the record, so that
    // the next run redoes the session.
    SessionRecord run(const SessionPlan& plan);

  private:
    FieldFigures estimateField(const SessionPlan& plan, const FieldPlan& field,
                               const StagingFolder& staging, const std::string& work,
                               SessionRecord& record, std::vector<std::string>& uncorrectable);

    const BidsDataset& dataset_;
    std::string outputRoot_;
    std::optional<std::string> workRoot_;
    std::optional<int> threads_;
    std::ostringstream log_;
    TaskRunner runner_;
};

}  // namespace pendra
