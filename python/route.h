// The estimate and apply of the Python module on the command's NIfTI route:
// the same checks, the same temporary projects and the same plug-in tasks as
// `pendra estimate` and `pendra apply` with an output folder, so that every
// result is the command's byte for byte. Images that come from memory are
// written as .nii files into the route's own folder first; everything the
// route writes stays in folders of its own, and the results come back as the
// bytes of .nii files.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_summary.h"

namespace pendra::python {

// The kinds of failure a caller can act on; what() is the command's message.
struct UsageError : std::runtime_error {  // arguments that cannot be used
    using std::runtime_error::runtime_error;
};
struct PhaseEncodingError : UsageError {  // nothing gives the phase encoding
    using UsageError::UsageError;
};
struct InputError : std::runtime_error {  // an image that cannot be read or used
    using std::runtime_error::runtime_error;
};
struct TaskError : std::runtime_error {  // the plug-in's task failed
    using std::runtime_error::runtime_error;
};

// An image as the caller gave it: a file, or the bytes of a .nii file in
// memory with a name for messages.
struct ImageInput {
    std::string path;
    std::vector<unsigned char> bytes;
    std::string name;

    bool inMemory() const { return path.empty(); }
};

enum class Measure { Ncc, Ssd };

struct EstimateCall {
    ImageInput ap, pa;
    std::optional<std::string> phaseEncoding;  // of ap: i, i-, j or j-
    std::optional<double> readoutTime;         // seconds
    Measure measure = Measure::Ncc;
    bool jacobian = true;
    int volumeAp = 0, volumePa = 0;
    std::optional<int> threads;
    // Where the command's files go, named as the command names them; empty:
    // a folder of the route's own, removed with the outcome.
    std::string outputFolder;
};

// What an estimate gives; the report is drawn on demand from the route's
// files, which live as long as the outcome.
class EstimateOutcome {
  public:
    struct State;
    explicit EstimateOutcome(std::shared_ptr<State> state);

    const std::vector<unsigned char>& vdmAp() const;
    const std::vector<unsigned char>& vdmPa() const;
    const std::optional<std::vector<unsigned char>>& fieldmap() const;  // Hz
    const std::vector<std::string>& log() const;  // the task's log, line by line
    const ::report::LogSummary& figures() const;
    double seconds() const;                           // the task's wall-clock time
    const std::vector<std::string>& written() const;  // the command's files, in order
    std::string reportHtml() const;

  private:
    std::shared_ptr<State> state_;
};

struct ApplyCall {
    ImageInput map;  // a map in voxels: NIfTI or a map file (.map)
    std::vector<ImageInput> series;
    std::optional<std::string> phaseEncoding;
    bool jacobian = true;
    std::optional<int> threads;
    std::string outputFolder;  // as for the estimate
};

struct ApplyOutcome {
    // The corrected images, as the bytes of .nii files, in the order given.
    std::vector<std::vector<unsigned char>> corrected;
    std::vector<std::string> written;  // the command's files, in order
};

// The plug-in the calls run: the installed one beside the installed package,
// else the build tree's.
std::string pluginPath();

EstimateOutcome estimate(const EstimateCall& call);
ApplyOutcome apply(const ApplyCall& call);

}  // namespace pendra::python
