// The derivative dataset pendra bids writes in OUTPUT_DIR, with the names
// and sidecars that fMRIPrep and SDCFlows give theirs:
//
//   dataset_description.json          DatasetType "derivative", GeneratedBy,
//                                     SourceDatasets, DatasetLinks {"raw": ...}
//   sub-01.html                       the participant's report
//   sub-01/[ses-1/]fmap/sub-01_[ses-1_]fmapid-<id>_desc-preproc_fieldmap.nii.gz
//                                     the field in Hz, and its .json
//   .../fmap/..._desc-magnitude_fieldmap.nii.gz  its reference: the mean of
//                                     the pair once corrected
//   .../fmap/..._desc-motion_xfm.json  the head motion between the pair
//   sub-01/[ses-1/]func/<source name>_desc-sdc_bold.nii.gz   corrected, and .json
//   sub-01/[ses-1/]dwi/<source name>_desc-sdc_dwi.nii.gz     with .json .bval .bvec
//   sub-01/figures/                   the report's pictures
//   sub-01/log/<prefix>_pendra.log    what the plug-in logged
//   sub-01/log/<prefix>_pendra.json   the record of a finished session: the
//                                     files it wrote and its figures; written
//                                     last, so that a session without it is
//                                     not finished
//
// Raw files are named as BIDS URIs from the derivative dataset: the raw
// dataset is "bids:raw:..." (DatasetLinks), the derivative itself "bids::...".
//
// A session is written in a staging folder under OUTPUT_DIR/.pendra-partial
// and moved into place when it is complete; a session interrupted before
// its record is written is redone by the next run.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bids_dataset.h"

namespace pendra {

// "bids:raw:sub-01/func/sub-01_task-rest_bold.nii.gz".
std::string rawUri(const std::string& relative);
// "bids::sub-01/fmap/...".
std::string derivativeUri(const std::string& relative);

// Paths from OUTPUT_DIR.
std::string fieldmapPath(const SessionPlan& session, const FieldPlan& field);
// ..._desc-magnitude_fieldmap.nii.gz beside it: the corrected pair's mean.
std::string fieldReferencePath(const SessionPlan& session, const FieldPlan& field);
// ..._desc-motion_xfm.json beside it: the head motion between the pair (the
// image corrected backwards against the one corrected forwards).
std::string motionPath(const SessionPlan& session, const FieldPlan& field);
// The source's name with desc-sdc, in the same folder under OUTPUT_DIR.
std::string correctedPath(const BidsImage& source);
// figures/<prefix>_fmapid-<id>_desc-pepolar_fieldmap.png,
// figures/<source stem>_desc-sdc_<suffix>.png,
// figures/<prefix>_fmapid-<id>_desc-sdc_report.html.
std::string fieldmapFigurePath(const SessionPlan& session, const FieldPlan& field);
std::string correctedFigurePath(const SessionPlan& session, const BidsImage& source);
std::string fieldReportPath(const SessionPlan& session, const FieldPlan& field);
std::string logPath(const SessionPlan& session);
std::string recordPath(const SessionPlan& session);
// "sub-01.html".
std::string participantReportPath(const std::string& participant);

// The path without its NIfTI extension, + ".json".
std::string sidecarOf(const std::string& niftiPath);

// The JSON texts, as written (two spaces of indent, a final line feed).
std::string datasetDescription(const nlohmann::json& rawDescription, const std::string& rawRoot,
                               const std::string& version);
std::string fieldmapSidecar(const SessionPlan& session, const FieldPlan& field,
                            const std::vector<BidsImage>& corrected);
// The source's metadata, with Sources naming the raw image and the field map.
std::string correctedSidecar(const BidsImage& source, const std::string& fieldmap);

// What a finished session leaves for later runs and for the group step.
struct FieldFigures {
    std::string identifier;
    std::string source;  // how the pair was found
    std::string first, second;
    std::string firstEncoding, secondEncoding;  // "j", "j-", ...
    std::optional<double> fieldLowHz, fieldHighHz;
    std::optional<double> finalNcc;
    std::optional<double> motion;        // largest movement between the pair, mm
    std::optional<bool> reliable;        // the estimate's reliability verdict
    std::vector<std::string> corrected;  // derivative paths of the corrected series
};
struct SessionRecord {
    std::string participant;
    std::optional<std::string> session;
    std::vector<std::string> files;  // written, from OUTPUT_DIR
    std::vector<FieldFigures> fields;
    std::vector<std::string> notes;
};
std::string recordText(const SessionRecord& record);
// None when the file is missing or not a record.
std::optional<SessionRecord> readRecord(const std::string& path);

// Every record under OUTPUT_DIR, by participant and session.
std::vector<SessionRecord> readRecords(const std::string& outputRoot);

// Writes text to path through a temporary file beside it renamed over it,
// unless path already holds exactly text; true when it wrote. Throws
// std::runtime_error naming the file when it cannot.
bool writeFileIfChanged(const std::string& path, const std::string& text);

// Moves from into to (made with its folders), replacing it: a rename, or a
// copy then a rename where the two are on different file systems. Throws
// std::runtime_error naming both.
void moveFile(const std::string& from, const std::string& to);

// The session's staging folder under OUTPUT_DIR/.pendra-partial: made empty
// when it goes out of scope, whatever remained of an interrupted run of the
// same session is removed first. An interrupted run removes it too.
class StagingFolder {
  public:
    StagingFolder(const std::string& outputRoot, const SessionPlan& session);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::string& path() const { return path_; }
    // path()/relative, its folders made.
    std::string file(const std::string& relative) const;
    // Moves every file staged under path()/tree into OUTPUT_DIR at the same
    // relative path, then writes the record last; returns the files moved,
    // from OUTPUT_DIR. Interrupt and termination signals wait until it is
    // done.
    std::vector<std::string> commit(SessionRecord record, const std::string& recordRelative) const;
    // The same without the record, for a session of which something failed:
    // what was made is in place, and the session stays unfinished, so that
    // the next run redoes it.
    std::vector<std::string> commitUnfinished(const std::string& recordRelative) const;

  private:
    // Moves the staged files into place, an earlier record of the session
    // removed first; returns them, from OUTPUT_DIR.
    std::vector<std::string> moveStaged(const std::string& recordRelative) const;

    std::string outputRoot_;
    std::string path_;
    // Their places among the unfinished files, which an interrupted run
    // removes.
    std::uint64_t listing_ = 0, rootListing_ = 0;
};

}  // namespace pendra
