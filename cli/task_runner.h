// Runs the estimate, apply and check tasks for the commands, on one of two
// routes: in this process through the engine (the default), or through the
// built plug-in in the stand-in host (--plugin PATH). Both print the same
// log lines and messages and write the same files; a failure comes back as
// the outcome that the commands explain and report (reportFailure).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine.h"
#include "local_engine.h"
#include "plugin_session.h"

namespace pendra {

// What a task did: its outcome (the messages shown), the log messages in
// order, and, on the in-process route, the engine's result.
struct TaskRun {
    TaskOutcome outcome;
    std::vector<std::string> log;
    std::optional<EstimateResult> estimate;
    std::optional<ApplyResult> apply;
    double seconds = 0;
};

class TaskRunner {
  public:
    // pluginPath: the plug-in to run the tasks with, or none for the engine
    // in this process. threads: the thread count the tasks use, or none for
    // the default. Throws StartupError when the plug-in cannot be loaded.
    TaskRunner(const std::optional<std::string>& pluginPath, std::optional<int> threads,
               std::ostream& out, std::ostream& err);
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    bool inProcess() const { return session_ == nullptr; }
    // The plug-in's path, or "in process".
    const std::string& engineName() const { return engineName_; }

    // The document extents are those of the maps the plug-in makes (the
    // first project's); the engine needs none.
    TaskRun estimate(EstimateRequest request, const std::optional<Extents>& documentExtents);
    // Project lists that do not fit the host's buffer go to the plug-in in
    // several runs; both routes stop at the first project that fails. A map
    // given in memory (in process only) stands for the request's map file.
    TaskRun apply(ApplyRequest request, const std::optional<Extents>& documentExtents,
                  const Volume<float>* map = nullptr);
    // "Check: OK" in the log, or the problems on the error stream (failed).
    TaskRun check(const std::vector<std::string>& paths);

    // In process only: runs work with the log and turns what it throws into
    // the outcome, as the plug-in would show it.
    TaskRun run(const std::function<void(TNKTLog&)>& work);

    // Says why a task failed, once, as "pendra COMMAND: ..." on the error
    // stream: the explanation when the command has one (it names the files
    // and what differs), else the task's own error text.
    void reportFailure(const std::string& command, const TaskRun& run,
                       const std::string& explanation = std::string()) const;

  private:
    void runInto(TaskRun& run, const std::function<void(TNKTLog&)>& work);

    std::ostream& out_;
    std::ostream& err_;
    std::optional<int> threads_;
    std::string engineName_;
    std::unique_ptr<PluginSession> session_;
    std::unique_ptr<TerminalLog> log_;
};

}  // namespace pendra
