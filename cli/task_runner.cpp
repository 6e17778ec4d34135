/*
 * Carries out each task on a route fixed in the constructor, which fills just one of two pointers:
 * session_ for the plug-in, log_ for this process. In process, estimate and apply hand their work
 * to runInto, which turns exceptions into the outcome fields that a plug-in session returns. On
 * the other route a request becomes parameters for the session, and the log is read back from the
 * host's events. A failed task comes back in its TaskRun for the caller to pass to reportFailure,
 * while check prints its in-process report itself.
 */
#include "task_runner.h"

#include <chrono>
#include <sstream>
#include <utility>

#include "commands.h"
#include "plugintasks.h"
#include "progress_line.h"
#include "projectdata.h"
#include "standin_host.h"

namespace pendra {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void printLines(std::ostream& out, const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            out << line << '\n';
        }
    }
    out.flush();
}

}  // namespace

TaskRunner::TaskRunner(const std::optional<std::string>& pluginPath, std::optional<int> threads,
                       std::ostream& out, std::ostream& err)
    : out_(out), err_(err), threads_(threads) {
    if (pluginPath) {
        engineName_ = locatePlugin(pluginPath);
        session_ = std::make_unique<PluginSession>(engineName_, out, err);
        // log_ stays null on this route, so run and runInto, which use it unchecked, may only be
        // called in process.
        return;
    }
    engineName_ = "in process";
    bindEngineServices();
    log_ = std::make_unique<TerminalLog>(out);
}

TaskRunner::~TaskRunner() = default;

// A failure is kept as the plug-in would show it, "Error: " and the text,
// and said by the command (reportFailure), as on the plug-in route.
TaskRun TaskRunner::run(const std::function<void(TNKTLog&)>& work) {
    TaskRun run;
    runInto(run, work);
    return run;
}

void TaskRunner::runInto(TaskRun& run, const std::function<void(TNKTLog&)>& work) {
    // The log is shared by successive tasks, so old messages go first; otherwise run.log would
    // repeat those of the task before.
    log_->clearMessages();
    const auto start = std::chrono::steady_clock::now();
    const auto fail = [&](const std::string& text) {
        run.outcome.failed = true;
        run.outcome.messageBoxes.push_back("Error: " + text);
    };
    try {
        // Handlers are tried in order, so std::exception has to stay last or it would take the
        // specific types derived from it. What no handler matches passes through to the caller.
        work(log_->log());
    } catch (const DimensionMismatch& error) {
        run.outcome.dimensionMismatch = true;
        fail(error.what());
    } catch (const WriteFileError& error) {
        // The projects layer names the file only when it could not create it.
        run.outcome.uncreatableFile = error.path();
        fail(error.what());
    } catch (const MapFileError& error) {
        // Kept as a host message without the "Error: " prefix, which reportFailure prints whole.
        run.outcome.failed = true;
        run.outcome.hostMessages.push_back(error.what());
    } catch (const std::exception& error) {
        fail(error.what());
    }
    // Set after the handlers, so a failed task too has its time and the messages it logged before
    // it threw.
    run.seconds = secondsSince(start);
    run.log = log_->messages();
}

void TaskRunner::reportFailure(const std::string& command, const TaskRun& run,
                               const std::string& explanation) const {
    out_.flush();
    const std::string prefix = "pendra " + command + ": ";
    if (!explanation.empty()) {
        err_ << prefix << explanation << std::endl;
        return;
    }
    const std::string errorBox = "Error: ";
    for (const std::string& box : run.outcome.messageBoxes) {
        // rfind from position 0 matches only at the start of the box. For apply, "Error: no map"
        // becomes "pendra apply: no map"; boxes without the prefix are skipped.
        if (box.rfind(errorBox, 0) == 0) {
            printLines(err_, prefix + box.substr(errorBox.size()));
        }
    }
    // The plug-in route has shown the host's complaints as the host does.
    if (inProcess()) {
        for (const std::string& message : run.outcome.hostMessages) {
            printLines(err_, prefix + message);
        }
    }
    err_.flush();
}

TaskRun TaskRunner::estimate(EstimateRequest request,
                             const std::optional<Extents>& documentExtents) {
    request.threads = threads_.value_or(0);
    if (inProcess()) {
        TaskRun done;
        runInto(done, [&](TNKTLog& log) {
            MapFiles maps;
            done.estimate = runEstimate(request, maps, log);
        });
        return done;
    }
    TaskRun done;
    const auto start = std::chrono::steady_clock::now();
    done.outcome = session_->run("estimate", parametersOf(request), documentExtents);
    done.seconds = secondsSince(start);
    done.log = talvern::texts(talvern::EventKind::Log);
    return done;
}

namespace {

// The map files, except for the map the caller holds (when it holds one),
// which stands for the request's.
class MapFilesOrGiven : public MapFiles {
  public:
    explicit MapFilesOrGiven(const Volume<float>* given) : given_(given) {}
    Volume<float> load(const std::string& path) override {
        // A given map is copied whatever the path says; it stays the caller's and must outlive
        // this object.
        return given_ != nullptr ? *given_ : MapFiles::load(path);
    }

  private:
    const Volume<float>* given_;
};

}  // namespace

TaskRun TaskRunner::apply(ApplyRequest request, const std::optional<Extents>& documentExtents,
                          const Volume<float>* map) {
    request.threads = threads_.value_or(0);
    if (map != nullptr && !inProcess()) {
        // Thrown to the caller rather than put in the outcome: it marks a wrong call, not a failed
        // task.
        throw std::logic_error("the plug-in reads its maps from map files only");
    }
    if (inProcess()) {
        TaskRun done;
        SeriesProgressLines progress(err_, standardErrorIsTerminal());
        runInto(done, [&](TNKTLog& log) {
            MapFilesOrGiven maps(map);
            done.apply = runApply(request, maps, log,
                                  [&](const std::string& series, int volumesDone, int total) {
                                      progress.update(series, volumesDone, total);
                                  });
        });
        return done;
    }
    TaskRun done;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& list : pathLists(request.projects)) {
        ApplyRequest part = request;
        part.projects = {list};
        TaskOutcome outcome = session_->run("apply", parametersOf(part), documentExtents);
        // Gathered before the failure test, so the log also keeps the messages of the run that
        // failed.
        for (const std::string& text : talvern::texts(talvern::EventKind::Log)) {
            done.log.push_back(text);
        }
        if (outcome.failed) {
            // Only a failing outcome is kept, and the lists after it are not run; when every list
            // succeeds, done.outcome stays as it was made.
            done.outcome = std::move(outcome);
            break;
        }
    }
    done.seconds = secondsSince(start);
    return done;
}

TaskRun TaskRunner::check(const std::vector<std::string>& paths) {
    TaskRun done;
    // An empty list is checked too: the task then says "Check: OK".
    std::vector<std::string> lists = pathLists(paths);
    if (lists.empty()) {
        lists.emplace_back();
    }
    for (const std::string& list : lists) {
        if (!inProcess()) {
            ParameterValues parameters;
            parameters.texts = {{"files", list}};
            // The run stands left of ||, so it happens even after an earlier list failed; the
            // other way round, short-circuiting would skip the remaining checks.
            done.outcome.failed =
                session_->run("check", parameters, std::nullopt).failed || done.outcome.failed;
            continue;
        }
        const std::string report = plugin_tasks::checkReport(list);
        if (report.empty()) {
            log_->log() << "Check: OK";
            log_->log().flush();
        } else {
            // The report goes out here without the command's prefix, and done carries no message,
            // so reportFailure prints nothing more unless given an explanation.
            done.outcome.failed = true;
            out_.flush();
            printLines(err_, report);
        }
    }
    return done;
}

}  // namespace pendra
