// What the module's calls share; see call_support.h.
#include "call_support.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "bids_sidecar.h"
#include "epi_pair.h"
#include "estimate_arguments.h"
#include "nifti_image.h"

namespace pendra::python {
namespace {

namespace fs = std::filesystem;

// Works left to right and resumes after the text it put in, so a replacement that contains from is
// not replaced again: with from "a" and to "aa", "ba" becomes "baa" and the search ends.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty() || from == to) {
        // An empty from would match at each position, and with a non-empty to the text would grow
        // without end.
        return text;
    }
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

// Built on first use, which the language makes safe between threads. The mutex is not recursive:
// code that already holds it must not call estimate, apply or reportHtml, which lock it again.
std::mutex& hostLock() {
    static std::mutex lock;
    return lock;
}

std::string CallImages::nameOf(const ImageInput& input) {
    return input.inMemory() ? input.name : input.path;
}

// The first non-empty name sticks. A route can call this before add to settle which image the
// phase-encoding message asks about.
void CallImages::nameFirst(const ImageInput& input) {
    if (firstName_.empty()) {
        firstName_ = nameOf(input);
    }
}

// The names are recorded before the image is read, so that a failure while reading can already be
// reported in the caller's words.
NiftiImage CallImages::add(const ImageInput& input, std::optional<Sidecar>* sidecar) {
    nameFirst(input);
    if (input.inMemory()) {
        // An image in memory has no sidecar; messages that name the one
        // beside a file say so.
        names_.emplace_back(sidecarPathOf(input.name), "of " + input.name + " in memory");
        // Clears what the caller's variable may still hold from another image.
        if (sidecar != nullptr) {
            sidecar->reset();
        }
        return NiftiImage::fromBytes(input.bytes.data(), input.bytes.size(), input.name);
    }
    NiftiImage image = NiftiImage::read(input.path);
    if (sidecar != nullptr) {
        *sidecar = readSidecar(sidecarPathOf(input.path));
    }
    return image;
}

// The pairs are applied in the order the images were added, each to the result of the one before.
std::string CallImages::named(std::string message) const {
    for (const auto& [own, callers] : names_) {
        message = replaceAll(std::move(message), own, callers);
    }
    return message;
}

// Matches plain substrings, so "give --pe" becomes "give pe".
std::string keywordsFor(std::string message) {
    // The command's options that the module's calls take as keywords.
    for (const auto& [option, keyword] :
         {std::pair<const char*, const char*>{"--pe", "pe"}, {"--readout-time", "readout_time"}}) {
        message = replaceAll(std::move(message), option, keyword);
    }
    return message;
}

EstimateReportRequest estimateReport(ReportImage ap, ReportImage pa, Volume<float> map,
                                     const EstimateRequest& request, report::LogSummary figures,
                                     double seconds) {
    EstimateReportRequest report;
    report.command = "pendra estimate";
    report.ap = std::move(ap);
    report.pa = std::move(pa);
    report.map = std::move(map);
    report.phaseEncoding = request.phaseEncoding;
    report.jacobian = request.estimate.jacobian;
    report.figures = std::move(figures);
    report.parameters = reportParameters(request);
    report.timing = {{"Estimate task (wall clock)", secondsText(seconds)}};
    return report;
}

// Equal texts settle it without touching the disk. Otherwise the files themselves are compared, so
// "a.nii" and "./a.nii" are the same. If that comparison fails, as for files that do not exist,
// the answer is false and nothing is thrown.
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return a == b || fs::equivalent(a, b, error);
}

// Goes through the command's own arguments, so that defaults and conversion stay the same as on
// the command line. The switches there are negative, hence the inverted flags.
EstimateRequest requestOf(const EstimateCall& call) {
    EstimateArguments arguments;  // the command's defaults
    arguments.volumeAp = call.volumeAp;
    arguments.volumePa = call.volumePa;
    arguments.measure = call.measure == Measure::Ncc ? "ncc" : "ssd";
    arguments.noJacobian = !call.jacobian;
    if (call.algorithm) {
        const std::string& algorithm = *call.algorithm;
        if (algorithm != "full" && algorithm != "transport" && algorithm != "fast") {
            throw UsageError("algorithm is \"full\", \"transport\" or \"fast\", not \"" +
                             algorithm + "\"");
        }
        // "transport" is the case where both are false. With no algorithm given, neither is
        // touched and the command's default stands.
        arguments.full = algorithm == "full";
        arguments.fast = algorithm == "fast";
    }
    arguments.noMotion = !call.motion;
    arguments.oneVolume = call.oneVolume;
    EstimateRequest request = pendra::requestOf(arguments);
    // 0 leaves the choice to PENDRA_THREADS or the hardware.
    request.threads = call.threads.value_or(0);
    return request;
}

// Host messages come first, then the boxes: "a" and the box "Error: b" give "a", a line end and
// "b". The result is not empty even when the task said nothing.
std::string failureText(const TaskOutcome& outcome) {
    std::string text;
    // As the command says them: the boxes without their "Error: ".
    const std::string errorBox = "Error: ";
    for (const auto* texts : {&outcome.hostMessages, &outcome.messageBoxes}) {
        for (const std::string& message : *texts) {
            // Searching backwards from position 0 can match at the start alone, so an "Error: "
            // later in the message stays.
            text += (text.empty() ? "" : "\n") +
                    (message.rfind(errorBox, 0) == 0 ? message.substr(errorBox.size()) : message);
        }
    }
    return text.empty() ? std::string("the task failed") : text;
}

// The texts "a\n\nb" and "c\n" give a, b and c. A line does not run on from one text into the
// next.
std::vector<std::string> linesOf(const std::vector<std::string>& texts) {
    std::vector<std::string> lines;
    for (const std::string& text : texts) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
    }
    return lines;
}

void translated(const CallImages& images, const std::function<void()>& work) {
    try {
        work();
    } catch (const UnknownPhaseEncoding& unknown) {
        throw PhaseEncodingError(images.named(unknown.what()) + "; give pe (i, i-, j or j-) for " +
                                 images.firstName());
    } catch (const UsageError&) {
        // Already the module's own kind. These derive from std::runtime_error, so without the
        // rethrows the last handler would turn them into InputError.
        throw;
    } catch (const InputError&) {
        throw;
    } catch (const TaskError&) {
        throw;
    } catch (const StartupError& error) {
        // Left as a plain runtime error, which the module raises as its general Error: the input
        // is not to blame.
        throw std::runtime_error(error.what());
    } catch (const std::runtime_error& error) {
        // What remains is put down to the images. Exceptions outside std::runtime_error, such as
        // std::bad_alloc, pass through unchanged.
        throw InputError(images.named(error.what()));
    }
}

}  // namespace pendra::python
