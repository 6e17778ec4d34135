// A BIDS dataset as pendra bids reads it: its participants and sessions, the
// metadata of each image (the sidecars that apply to it, from the dataset's
// top down), and, per participant and session, the field maps that can be
// estimated and the series each one corrects.
//
// A field map comes from a pair of images with opposite phase encoding,
// found in this order of precedence:
//   1. images sharing a B0FieldIdentifier, correcting the series whose
//      B0FieldSource names it;
//   2. fmap/*_epi images whose IntendedFor lists series, correcting those;
//   3. fmap/*_dir-<label>_epi pairs that differ only in dir-, correcting the
//      remaining series of the session whose phase encoding lies along the
//      same axis;
//   4. when the session has no field map of the above, bold or dwi runs that
//      differ only in dir- and have opposite phase encoding, correcting
//      themselves.
// Field maps without a B0FieldIdentifier are numbered auto_00000,
// auto_00001, ... per participant.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bids_sidecar.h"

namespace pendra {

// The parts of a BIDS file name: sub-01_task-rest_dir-AP_bold.nii.gz has
// the entities (sub, 01), (task, rest), (dir, AP), the suffix "bold" and the
// extension ".nii.gz".
struct BidsName {
    std::vector<std::pair<std::string, std::string>> entities;
    std::string suffix;
    std::string extension;

    std::optional<std::string> entity(const std::string& key) const;
    // The name with the entity set (added before the suffix when missing,
    // as BIDS puts desc- last), or removed when value is empty.
    BidsName with(const std::string& key, const std::string& value) const;
    std::string text() const;
};
// None when the file name is not one of BIDS's (key-value pairs joined by
// "_", then the suffix and the extension).
std::optional<BidsName> parseBidsName(const std::string& fileName);

enum class BidsDatatype { Fmap, Func, Dwi };
const char* folderName(BidsDatatype datatype);

struct BidsImage {
    std::string path;      // as found under the dataset's root
    std::string relative;  // from the root: sub-01/func/sub-01_task-rest_bold.nii.gz
    BidsName name;
    BidsDatatype datatype = BidsDatatype::Func;
    nlohmann::json metadata = nlohmann::json::object();
    std::optional<PhaseEncoding> phaseEncoding;
};

enum class PairSource { FieldIdentifier, IntendedFor, DirectionPair, OppositeRuns };
// How the pair was found, for messages and the sidecars: "B0FieldIdentifier",
// "IntendedFor", "fmap dir- pair", "runs of opposite phase encoding".
const char* describe(PairSource source);

struct FieldPlan {
    std::string identifier;  // the B0FieldIdentifier, or auto_NNNNN
    PairSource source = PairSource::DirectionPair;
    BidsImage first, second;  // of opposite phase encoding, in the order of their names
    std::vector<BidsImage> targets;
};

// What pendra bids does for one participant's session (or for the
// participant, when the dataset has no sessions).
struct SessionPlan {
    std::string participant;             // the label, without "sub-"
    std::optional<std::string> session;  // the label, without "ses-"
    std::vector<FieldPlan> fields;
    std::vector<std::string> notes;  // images left out, and why
    // Why nothing can be done, when no field map can be estimated.
    std::optional<std::string> problem;

    // "sub-01_ses-1" or "sub-01".
    std::string prefix() const;
    // "sub-01/ses-1" or "sub-01".
    std::string folder() const;
};

class BidsDataset {
  public:
    // Throws std::runtime_error naming the folder when it is not a BIDS
    // dataset (no dataset_description.json, or no sub-* folder).
    explicit BidsDataset(const std::string& root);

    const std::string& root() const { return root_; }
    const nlohmann::json& description() const { return description_; }
    // The labels of the sub-* folders, sorted.
    std::vector<std::string> participants() const;
    // The labels of the participant's ses-* folders, sorted; none without
    // sessions.
    std::vector<std::string> sessions(const std::string& participant) const;

    // The field maps of one session (or of the participant, without a
    // session). nextAutomatic numbers the field maps without a
    // B0FieldIdentifier and is advanced by those found. Throws
    // std::runtime_error when a sidecar cannot be read.
    SessionPlan plan(const std::string& participant, const std::optional<std::string>& session,
                     int& nextAutomatic) const;

    // The metadata of the image at relative (from the root): every sidecar
    // that applies to it by BIDS's inheritance, the nearer ones overriding.
    nlohmann::json metadataOf(const std::string& relative) const;
    // The nearest file that applies to the image at relative with the given
    // extension (".bval", ".bvec"), as a path, or none.
    std::optional<std::string> companionOf(const std::string& relative,
                                           const std::string& extension) const;

  private:
    std::string root_;
    nlohmann::json description_;
};

// The field map's label in file names: the identifier without the characters
// other than letters and digits (auto_00000 -> auto00000).
std::string fieldLabel(const std::string& identifier);

}  // namespace pendra
