// Names, sidecars, records and the staging of the derivative dataset; see
// bids_derivatives.h.
#include "bids_derivatives.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "unfinishedfiles.h"

namespace pendra {
namespace {

namespace fs = std::filesystem;

// Every session's staging folder lies in this one folder under the output root, so files normally
// reach their final place by a rename. Its name does not begin with "sub-", so readRecords passes
// over it.
constexpr const char* kStaging = ".pendra-partial";

// Gives "a/sub-01_bold" for "a/sub-01_bold.nii.gz". A path with neither extension, or one that is
// nothing but the extension, comes back unchanged.
std::string withoutNiftiExtension(const std::string& path) {
    for (const std::string suffix : {".nii.gz", ".nii"}) {
        if (path.size() > suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return path.substr(0, path.size() - suffix.size());
        }
    }
    return path;
}

// ordered_json keeps keys in the order they were set, so equal content gives equal bytes.
// writeFileIfChanged relies on that to leave unchanged files alone.
std::string jsonText(const nlohmann::ordered_json& json) {
    return json.dump(2) + "\n";
}

// A file that cannot be opened reads as empty, so writeFileIfChanged sees it as different from any
// text that is not empty. Binary mode keeps the bytes as they are for that comparison.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::string();
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With the list of unfinished files held: the folder may lie in a staging
// or work folder that an interruption removes.
void makeFolders(const fs::path& folder) {
    // StagingFolder's constructor and writeFileIfChanged's caller commit already hold the list
    // when they get here, so hold() has to allow nesting within a thread.
    const auto held = unfinished::hold();
    std::error_code error;
    fs::create_directories(folder, error);
    // An error is passed over when the folder exists after all, for example because another
    // process made it at the same moment.
    if (error && !fs::is_directory(folder)) {
        throw std::runtime_error("Cannot make the folder " + folder.string() + ": " +
                                 error.message());
    }
}

// The session's folder for a datatype under OUTPUT_DIR.
fs::path sessionFolder(const SessionPlan& session, const char* datatype) {
    return fs::path(session.folder()) / datatype;
}

// A missing number is written as null, so the key stays in the record and numberOf reads it back
// as missing. The library also writes NaN and infinities as null, so these come back as missing
// too.
nlohmann::ordered_json optionalNumber(const std::optional<double>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// find gives end() on a value that is not an object, so this helper and the two below can be
// called on any JSON value without a check first.
std::optional<double> numberOf(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    return found != json.end() && found->is_number() ? std::optional<double>(found->get<double>())
                                                     : std::nullopt;
}

// Items that are not strings are dropped, so the result can be shorter than the array. Callers
// that need a fixed number of items must check the size.
std::vector<std::string> textsOf(const nlohmann::json& json, const char* key) {
    std::vector<std::string> texts;
    const auto found = json.find(key);
    if (found != json.end() && found->is_array()) {
        for (const nlohmann::json& item : *found) {
            if (item.is_string()) {
                texts.push_back(item.get<std::string>());
            }
        }
    }
    return texts;
}

// A missing key, a null and a value of another type all give an empty string, so callers cannot
// tell these apart from an empty text.
std::string textOf(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The name "raw" must stay the same as the key datasetDescription writes under DatasetLinks, since
// that is where a reader of the URI finds the raw dataset's location.
std::string rawUri(const std::string& relative) {
    return "bids:raw:" + relative;
}

// With no dataset name between the colons, a BIDS URI points into the dataset that holds the file,
// here the derivative one.
std::string derivativeUri(const std::string& relative) {
    return "bids::" + relative;
}

// For sub-01, ses-1 and auto_00000 this is
// sub-01/ses-1/fmap/sub-01_ses-1_fmapid-auto00000_desc-preproc_fieldmap.nii.gz. The label is used
// instead of the identifier because a "_" inside it would end the fmapid entity early.
std::string fieldmapPath(const SessionPlan& session, const FieldPlan& field) {
    return (sessionFolder(session, "fmap") /
            (session.prefix() + "_fmapid-" + fieldLabel(field.identifier) +
             "_desc-preproc_fieldmap.nii.gz"))
        .string();
}

std::string fieldReferencePath(const SessionPlan& session, const FieldPlan& field) {
    return (sessionFolder(session, "fmap") /
            (session.prefix() + "_fmapid-" + fieldLabel(field.identifier) +
             "_desc-magnitude_fieldmap.nii.gz"))
        .string();
}

std::string motionPath(const SessionPlan& session, const FieldPlan& field) {
    return (sessionFolder(session, "fmap") /
            (session.prefix() + "_fmapid-" + fieldLabel(field.identifier) +
             "_desc-motion_xfm.json"))
        .string();
}

std::string correctedPath(const BidsImage& source) {
    return (fs::path(source.relative).parent_path() / source.name.with("desc", "sdc").text())
        .string();
}

// Figures of all a participant's sessions share one folder, sub-01/figures, without a session
// level. The session's prefix in the file name keeps them from colliding.
std::string fieldmapFigurePath(const SessionPlan& session, const FieldPlan& field) {
    return "sub-" + session.participant + "/figures/" + session.prefix() + "_fmapid-" +
           fieldLabel(field.identifier) + "_desc-pepolar_fieldmap.png";
}

std::string correctedFigurePath(const SessionPlan& session, const BidsImage& source) {
    BidsName name = source.name.with("desc", "sdc");
    name.extension = ".png";
    return "sub-" + session.participant + "/figures/" + name.text();
}

std::string fieldReportPath(const SessionPlan& session, const FieldPlan& field) {
    return "sub-" + session.participant + "/figures/" + session.prefix() + "_fmapid-" +
           fieldLabel(field.identifier) + "_desc-sdc_report.html";
}

std::string logPath(const SessionPlan& session) {
    return "sub-" + session.participant + "/log/" + session.prefix() + "_pendra.log";
}

// readRecords finds records by the "log" folder and the ending "_pendra.json", so a change to
// either here must be made there too.
std::string recordPath(const SessionPlan& session) {
    return "sub-" + session.participant + "/log/" + session.prefix() + "_pendra.json";
}

std::string participantReportPath(const std::string& participant) {
    return "sub-" + participant + ".html";
}

std::string sidecarOf(const std::string& niftiPath) {
    return withoutNiftiExtension(niftiPath) + ".json";
}

std::string datasetDescription(const nlohmann::json& rawDescription, const std::string& rawRoot,
                               const std::string& version) {
    nlohmann::ordered_json json;
    json["Name"] = "Pendra distortion correction";
    json["BIDSVersion"] = "1.9.0";
    json["DatasetType"] = "derivative";
    // The library reads a braced list of pairs that each start with a string as an object. The
    // explicit array() around it makes GeneratedBy a list with one such object.
    json["GeneratedBy"] = nlohmann::ordered_json::array(
        {{{"Name", "Pendra"},
          {"Version", version},
          {"Description",
           "Susceptibility distortion correction from images of opposite "
           "phase encoding"}}});
    nlohmann::ordered_json source;
    if (const auto doi = rawDescription.find("DatasetDOI");
        doi != rawDescription.end() && doi->is_string()) {
        source["DOI"] = doi->get<std::string>();
    }
    const std::string url = "file://" + fs::absolute(rawRoot).lexically_normal().string();
    source["URL"] = url;
    json["SourceDatasets"] = nlohmann::ordered_json::array({source});
    json["DatasetLinks"] = {{"raw", url}};
    return jsonText(json);
}

// IntendedFor comes from the images passed as corrected and not from field.targets, so a target
// the caller leaves out is not listed. With none, it is an empty list.
std::string fieldmapSidecar(const SessionPlan& session, const FieldPlan& field,
                            const std::vector<BidsImage>& corrected) {
    (void)session;
    nlohmann::ordered_json json;
    json["Units"] = "Hz";
    json["B0FieldIdentifier"] = field.identifier;
    std::vector<std::string> intended;
    for (const BidsImage& image : corrected) {
        intended.push_back(rawUri(image.relative));
    }
    json["IntendedFor"] = intended;
    json["RawSources"] = {rawUri(field.first.relative), rawUri(field.second.relative)};
    return jsonText(json);
}

std::string correctedSidecar(const BidsImage& source, const std::string& fieldmap) {
    // The metadata is of the library's sorted type, so it goes through text to become the ordered
    // one. Its keys stay alphabetical, and Sources follows them or replaces a value already there.
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(source.metadata.dump());
    json["Sources"] = {rawUri(source.relative), derivativeUri(fieldmap)};
    return jsonText(json);
}

// readRecord is the counterpart and looks up the same keys. A key renamed here without changing it
// there would read back as missing, without an error.
std::string recordText(const SessionRecord& record) {
    nlohmann::ordered_json json;
    json["Participant"] = record.participant;
    json["Session"] =
        record.session ? nlohmann::ordered_json(*record.session) : nlohmann::ordered_json(nullptr);
    json["Files"] = record.files;
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const FieldFigures& field : record.fields) {
        nlohmann::ordered_json item;
        item["B0FieldIdentifier"] = field.identifier;
        item["FoundBy"] = field.source;
        item["Images"] = {field.first, field.second};
        item["PhaseEncodingDirections"] = {field.firstEncoding, field.secondEncoding};
        item["FieldLowHz"] = optionalNumber(field.fieldLowHz);
        item["FieldHighHz"] = optionalNumber(field.fieldHighHz);
        item["FinalNCC"] = optionalNumber(field.finalNcc);
        item["MotionMm"] = optionalNumber(field.motion);
        // Has three states: true, false, and null when no judgement was made. The condition tests
        // whether a value is present, not whether it is true.
        item["Reliable"] = field.reliable ? nlohmann::ordered_json(*field.reliable)
                                          : nlohmann::ordered_json(nullptr);
        item["Corrected"] = field.corrected;
        fields.push_back(item);
    }
    json["FieldMaps"] = fields;
    json["Notes"] = record.notes;
    return jsonText(json);
}

std::optional<SessionRecord> readRecord(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    // The last argument turns off parse exceptions, so broken JSON comes back as a discarded value
    // and the record counts as absent.
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("Participant")) {
        return std::nullopt;
    }
    SessionRecord record;
    record.participant = textOf(json, "Participant");
    if (const std::string session = textOf(json, "Session"); !session.empty()) {
        record.session = session;
    }
    record.files = textsOf(json, "Files");
    record.notes = textsOf(json, "Notes");
    if (const auto fields = json.find("FieldMaps"); fields != json.end() && fields->is_array()) {
        for (const nlohmann::json& item : *fields) {
            FieldFigures field;
            field.identifier = textOf(item, "B0FieldIdentifier");
            field.source = textOf(item, "FoundBy");
            const std::vector<std::string> images = textsOf(item, "Images");
            const std::vector<std::string> encodings = textsOf(item, "PhaseEncodingDirections");
            // Both names are taken or neither. Were ["a", null] read item by item, textsOf's
            // single remaining text could land in the wrong place.
            if (images.size() == 2) {
                field.first = images[0];
                field.second = images[1];
            }
            if (encodings.size() == 2) {
                field.firstEncoding = encodings[0];
                field.secondEncoding = encodings[1];
            }
            field.fieldLowHz = numberOf(item, "FieldLowHz");
            field.fieldHighHz = numberOf(item, "FieldHighHz");
            field.finalNcc = numberOf(item, "FinalNCC");
            field.motion = numberOf(item, "MotionMm");
            if (const auto reliable = item.find("Reliable");
                reliable != item.end() && reliable->is_boolean()) {
                field.reliable = reliable->get<bool>();
            }
            field.corrected = textsOf(item, "Corrected");
            record.fields.push_back(field);
        }
    }
    return record;
}

std::vector<SessionRecord> readRecords(const std::string& outputRoot) {
    std::vector<std::string> paths;
    std::error_code error;
    // Opening or advancing the iterator sets error instead of throwing, and the loop then ends. An
    // output root that does not exist yet thus gives no records.
    for (fs::directory_iterator participant(outputRoot, error), end; !error && participant != end;
         participant.increment(error)) {
        const std::string name = participant->path().filename().string();
        // The participants' reports, such as sub-01.html, also begin with "sub-" and lie beside
        // the folders, hence the second test.
        if (name.rfind("sub-", 0) != 0 || !participant->is_directory()) {
            continue;
        }
        // Kept apart from error because the outer loop stops when that is set. A participant
        // without a log folder must not hide those that come after it.
        std::error_code logError;
        for (fs::directory_iterator entry(participant->path() / "log", logError), last;
             !logError && entry != last; entry.increment(logError)) {
            const std::string file = entry->path().filename().string();
            // 12 is the length of "_pendra.json". The name must be longer than that, so something
            // has to stand before the ending.
            if (file.size() > 12 && file.compare(file.size() - 12, 12, "_pendra.json") == 0) {
                paths.push_back(entry->path().string());
            }
        }
    }
    // Directories are listed in no particular order; sorting makes the order of the records the
    // same from run to run.
    std::sort(paths.begin(), paths.end());
    std::vector<SessionRecord> records;
    for (const std::string& path : paths) {
        if (std::optional<SessionRecord> record = readRecord(path)) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

// Returns whether the file was written; an unchanged one keeps its modification time. The text
// goes to a temporary file first, so a reader sees the old file or the new one, not half of one.
bool writeFileIfChanged(const std::string& path, const std::string& text) {
    std::error_code error;
    if (fs::is_regular_file(path, error) && readWhole(path) == text) {
        return false;
    }
    makeFolders(fs::path(path).parent_path());
    // For a.json in process 42 this is .a.json.part-42. It lies in the same folder so that the
    // rename stays on one file system, and the process id keeps simultaneous runs apart.
    const std::string temporary =
        (fs::path(path).parent_path() /
         ("." + fs::path(path).filename().string() + ".part-" + std::to_string(getpid())))
            .string();
    // A short write: an interruption waits until the file is in place.
    const auto held = unfinished::hold();
    const std::uint64_t listing = unfinished::add(temporary, unfinished::PathKind::File);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so a full disk may show only here. The stream is therefore
        // tested after the close.
        out.close();
        if (!out) {
            fs::remove(temporary, error);
            unfinished::drop(listing);
            throw std::runtime_error("Cannot write " + path);
        }
    }
    fs::rename(temporary, path, error);
    unfinished::drop(listing);
    if (error) {
        fs::remove(temporary, error);
        throw std::runtime_error("Cannot write " + path + ": " + error.message());
    }
    return true;
}

// A rename replaces an existing target in one step. Where the two paths lie on different file
// systems it cannot work, and the file is copied beside the target and renamed there.
void moveFile(const std::string& from, const std::string& to) {
    makeFolders(fs::path(to).parent_path());
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) {
        return;
    }
    if (error != std::errc::cross_device_link) {
        throw std::runtime_error("Cannot move " + from + " to " + to + ": " + error.message());
    }
    const std::string temporary =
        (fs::path(to).parent_path() /
         ("." + fs::path(to).filename().string() + ".part-" + std::to_string(getpid())))
            .string();
    const auto held = unfinished::hold();
    const std::uint64_t listing = unfinished::add(temporary, unfinished::PathKind::File);
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, error);
    if (!error) {
        fs::rename(temporary, to, error);
    }
    if (error) {
        // A separate code, so that the removal does not overwrite the error reported below.
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }
    unfinished::drop(listing);
    if (error) {
        throw std::runtime_error("Cannot move " + from + " to " + to + ": " + error.message());
    }
    // The target is already in place, so a failure to remove the source does not make the move
    // fail.
    fs::remove(from, error);
}

StagingFolder::StagingFolder(const std::string& outputRoot, const SessionPlan& session)
    : outputRoot_(outputRoot) {
    const fs::path staging = fs::path(outputRoot) / kStaging;
    std::error_code error;
    // What an interrupted run of this session left.
    const std::string leftover = session.prefix() + "-";
    for (fs::directory_iterator entry(staging, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // The "-" at the end of leftover matters: "sub-01-" matches sub-01-4242 but neither
        // sub-011-4242 nor sub-01_ses-1-4242, which belong to other sessions.
        if (name.rfind(leftover, 0) != 0) {
            continue;
        }
        const std::string pid = name.substr(leftover.size());
        // Fewer than ten digits means at most 999999999, which fits a 32-bit pid_t. Signal 0 sends
        // nothing and only asks whether the process can be signalled. A folder with this process's
        // own id is a leftover and is removed.
        const bool digits =
            !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
        // A folder of a process that still runs is that process's.
        if (digits && pid.size() < 10 && kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 &&
            std::stol(pid) != getpid()) {
            continue;
        }
        std::error_code ignored;
        fs::remove_all(entry->path(), ignored);
    }
    path_ = (staging / (leftover + std::to_string(getpid()))).string();
    // Listed as they are made; the root goes only when nothing else is in
    // it.
    const auto held = unfinished::hold();
    // Both are listed before they exist, so there is no moment when a folder is on disk but
    // unknown to the list.
    rootListing_ = unfinished::add(staging.string(), unfinished::PathKind::EmptyFolder);
    listing_ = unfinished::add(path_, unfinished::PathKind::Tree);
    // Another session of a run beside this one may remove the staging root
    // as it finishes, between the making of the root and of this folder.
    for (int attempt = 0;; ++attempt) {
        try {
            // Files below "tree" are the ones moveStaged moves to the output. What lies beside it
            // in the staging folder is deleted with it.
            makeFolders(fs::path(path_) / "tree");
            break;
        } catch (const std::runtime_error&) {
            // The third failure is passed on, so a lasting cause such as a missing permission
            // still reaches the caller.
            if (attempt == 2) {
                throw;
            }
        }
    }
}

// Deletes whatever was not moved out, whether or not a commit took place. The listings are dropped
// last, after the folders have been dealt with.
StagingFolder::~StagingFolder() {
    const auto held = unfinished::hold();
    std::error_code error;
    fs::remove_all(path_, error);
    // The staging root goes with its last session.
    fs::remove(fs::path(outputRoot_) / kStaging, error);
    unfinished::drop(listing_);
    unfinished::drop(rootListing_);
}

// The path is taken from the staging folder and not from its tree, so a file meant for the output
// must be asked for as "tree/sub-01/...".
std::string StagingFolder::file(const std::string& relative) const {
    const fs::path path = fs::path(path_) / relative;
    makeFolders(path.parent_path());
    return path.string();
}

// The record is written last, after every staged file has been moved. If a move throws, no record
// is left and the session does not count as finished.
std::vector<std::string> StagingFolder::commit(SessionRecord record,
                                               const std::string& recordRelative) const {
    // An interruption waits until the session is in place.
    const auto held = unfinished::hold();
    record.files = moveStaged(recordRelative);
    writeFileIfChanged((fs::path(outputRoot_) / recordRelative).string(), recordText(record));
    return record.files;
}

// Moves the files as commit does but writes no record, and moveStaged removes an earlier one, so
// readRecords does not find this session.
std::vector<std::string> StagingFolder::commitUnfinished(const std::string& recordRelative) const {
    const auto held = unfinished::hold();
    return moveStaged(recordRelative);
}

std::vector<std::string> StagingFolder::moveStaged(const std::string& recordRelative) const {
    const fs::path tree = fs::path(path_) / "tree";
    std::vector<std::string> staged;
    // All paths are collected before the first move, because moving files out during the walk
    // would change the folders being walked.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
        if (entry.is_regular_file()) {
            staged.push_back(fs::relative(entry.path(), tree).string());
        }
    }
    std::sort(staged.begin(), staged.end());
    // An earlier record of the session goes first: until the new one is
    // written, the session is not finished.
    std::error_code error;
    // Usually there is no earlier record, and removing a file that does not exist is not an error.
    fs::remove(fs::path(outputRoot_) / recordRelative, error);
    for (const std::string& relative : staged) {
        moveFile((tree / relative).string(), (fs::path(outputRoot_) / relative).string());
    }
    return staged;
}

}  // namespace pendra
