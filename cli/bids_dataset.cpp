// Participants, sessions, metadata and field maps of a BIDS dataset; see
// bids_dataset.h.
#include "bids_dataset.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

namespace pendra {
namespace {

namespace fs = std::filesystem;

// compare clips the range to the text's length, so a text shorter than the prefix is simply
// unequal: "sub" does not start with "sub-".
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Failures name the file, because a dataset holds many sidecars and the message is all the user
// has to find the bad one.
nlohmann::json readJsonObject(const fs::path& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error(path.string() + ": cannot be opened for reading");
    }
    // With exceptions turned off, a syntax error returns a discarded value. It can then share one
    // message with valid JSON that is not an object, such as a list.
    nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        throw std::runtime_error(path.string() + ": not a JSON object");
    }
    return json;
}

// The labels of the folders named prefix-LABEL in folder, sorted.
std::vector<std::string> labelledFolders(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> labels;
    std::error_code error;
    // The error_code overloads do not throw: a folder that is missing or unreadable yields an
    // empty list. That is how a participant without sessions comes out as having none.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // The length test drops a folder named just "sub-", whose label would be empty. "sub-01"
        // gives "01".
        if (startsWith(name, prefix) && name.size() > prefix.size() && entry->is_directory(error)) {
            labels.push_back(name.substr(prefix.size()));
        }
    }
    // A directory is listed in no particular order; sorting makes the result the same on every
    // run.
    std::sort(labels.begin(), labels.end());
    return labels;
}

// The folders from the root down to the one of the file at relative, where
// the files that apply to it by inheritance lie.
std::vector<fs::path> foldersDown(const std::string& root, const std::string& relative) {
    // For sub-01/func/x.nii.gz this gives the root, root/sub-01 and root/sub-01/func. The order
    // from shallow to deep matters: metadataOf lets later folders overwrite earlier ones, and
    // companionOf uses the index as the depth.
    std::vector<fs::path> folders = {fs::path(root)};
    fs::path folder(root);
    for (const fs::path& part : fs::path(relative).parent_path()) {
        folder /= part;
        folders.push_back(folder);
    }
    return folders;
}

// The entities of a are all among those of b, with the same values.
bool entitiesWithin(const BidsName& a, const BidsName& b) {
    for (const auto& [key, value] : a.entities) {
        // A key that b lacks gives an empty optional, which equals no value, so it fails too.
        // Extra entities of b are ignored: task-rest applies to sub-01_task-rest, but not the
        // other way round.
        if (b.entity(key) != value) {
            return false;
        }
    }
    return true;
}

// The names differ in dir- alone.
bool differInDirectionOnly(const BidsName& a, const BidsName& b) {
    // dir- is removed from both names before comparing, so dir-AP_run-1 matches dir-PA_run-1 but
    // not dir-PA_run-2. The remaining entities must also stand in the same order. The extension is
    // not compared, so .nii can pair with .nii.gz.
    return a.suffix == b.suffix && a.with("dir", "").entities == b.with("dir", "").entities;
}

// Reads a field that may be one string or a list of strings. A missing key or another type gives
// an empty list, and list items that are not strings are passed over, so callers need no checks of
// their own.
std::vector<std::string> textsOf(const nlohmann::json& metadata, const std::string& key) {
    std::vector<std::string> texts;
    const auto found = metadata.find(key);
    if (found == metadata.end()) {
        return texts;
    }
    if (found->is_string()) {
        texts.push_back(found->get<std::string>());
    } else if (found->is_array()) {
        for (const nlohmann::json& item : *found) {
            if (item.is_string()) {
                texts.push_back(item.get<std::string>());
            }
        }
    }
    return texts;
}

// IntendedFor entries as paths from the dataset's root: "bids::" URIs, or
// paths from the participant's folder.
std::set<std::string> intendedFor(const BidsImage& image, const std::string& participant) {
    std::set<std::string> paths;
    for (const std::string& entry : textsOf(image.metadata, "IntendedFor")) {
        // The prefix has six characters, and what follows is already relative to the root:
        // bids::sub-01/func/a.nii.gz becomes sub-01/func/a.nii.gz.
        if (startsWith(entry, "bids::")) {
            paths.insert(fs::path(entry.substr(6)).lexically_normal().string());
        } else if (entry.find(':') == std::string::npos) {
            // ses-1/func/a.nii.gz of participant 01 becomes sub-01/ses-1/func/a.nii.gz. Entries
            // with a colon elsewhere are URIs of another form and are skipped. Normalising removes
            // parts such as "./", since plan compares these paths as text.
            paths.insert((fs::path("sub-" + participant) / entry).lexically_normal().string());
        }
    }
    return paths;
}

// Both directions must be known before they are dereferenced; an image without one is opposite to
// nothing.
bool opposite(const BidsImage& a, const BidsImage& b) {
    return a.phaseEncoding && b.phaseEncoding && *a.phaseEncoding == b.phaseEncoding->opposite();
}

// The images of one session folder, by datatype.
struct SessionImages {
    std::vector<BidsImage> fieldMaps;  // fmap/*_epi
    std::vector<BidsImage> series;     // func/*_bold and dwi/*_dwi
};

// 7 gives auto_00007. Larger numbers than five digits are printed in full, and the buffer has room
// for any int.
std::string automaticIdentifier(int number) {
    char text[32];
    std::snprintf(text, sizeof text, "auto_%05d", number);
    return text;
}

}  // namespace

// The entities are a list in file name order, so this is a linear search that returns the first
// match. An empty optional means that the name does not hold the key.
std::optional<std::string> BidsName::entity(const std::string& key) const {
    for (const auto& [k, v] : entities) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

// Works on a copy. An empty value removes the key, a known key keeps its place in the name, and a
// new one goes to the end. Keeping the place matters because names are compared and written in
// order.
BidsName BidsName::with(const std::string& key, const std::string& value) const {
    BidsName result = *this;
    auto found = std::find_if(result.entities.begin(), result.entities.end(),
                              [&](const auto& entity) { return entity.first == key; });
    if (value.empty()) {
        if (found != result.entities.end()) {
            result.entities.erase(found);
        }
    } else if (found != result.entities.end()) {
        found->second = value;
    } else {
        result.entities.emplace_back(key, value);
    }
    return result;
}

// The reverse of parseBidsName: the extension still holds its leading dot, so nothing is put
// between it and the suffix.
std::string BidsName::text() const {
    std::string name;
    for (const auto& [key, value] : entities) {
        name += key + "-" + value + "_";
    }
    return name + suffix + extension;
}

// Splits a name such as sub-01_dir-AP_epi.nii.gz into the entities sub=01 and dir=AP, the suffix
// epi and the extension .nii.gz. Names of another form give an empty optional, which callers use
// to pass over unrelated files.
std::optional<BidsName> parseBidsName(const std::string& fileName) {
    const std::size_t dot = fileName.find('.');
    const std::string stem = fileName.substr(0, dot);
    BidsName name;
    // Cutting at the first dot keeps .nii.gz in one piece.
    name.extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = stem.find('_', start);
        // For the last part end is npos; end - start is then still larger than what remains, and
        // substr stops at the end of the text.
        const std::string part = stem.substr(start, end - start);
        if (end == std::string::npos) {
            // The last part has to be a suffix. An empty one, or one with a dash, means that the
            // name stops after an entity, as in sub-01_dir-AP.
            if (part.empty() || part.find('-') != std::string::npos) {
                return std::nullopt;
            }
            name.suffix = part;
            return name;
        }
        const std::size_t dash = part.find('-');
        // Key and value must both be non-empty. This also rejects dataset_description.json, whose
        // first part has no dash. Only the first dash separates, so acq-a-b has the value a-b.
        if (dash == std::string::npos || dash == 0 || dash + 1 == part.size()) {
            return std::nullopt;
        }
        name.entities.emplace_back(part.substr(0, dash), part.substr(dash + 1));
        start = end + 1;
    }
}

const char* folderName(BidsDatatype datatype) {
    switch (datatype) {
        case BidsDatatype::Fmap:
            return "fmap";
        case BidsDatatype::Func:
            return "func";
        case BidsDatatype::Dwi:
            return "dwi";
    }
    return "";
}

const char* describe(PairSource source) {
    switch (source) {
        case PairSource::FieldIdentifier:
            return "B0FieldIdentifier";
        case PairSource::IntendedFor:
            return "IntendedFor";
        case PairSource::DirectionPair:
            return "fmap dir- pair";
        case PairSource::OppositeRuns:
            return "runs of opposite phase encoding";
    }
    return "";
}

// Start of a file name: sub-01_ses-2, or sub-01 for a participant without sessions.
std::string SessionPlan::prefix() const {
    return "sub-" + participant + (session ? "_ses-" + *session : std::string());
}

// The same labels as a path from the dataset's root: sub-01/ses-2 or sub-01.
std::string SessionPlan::folder() const {
    return "sub-" + participant + (session ? "/ses-" + *session : std::string());
}

// The checks run from the general to the specific so that each failure gets its own message. Once
// constructed, the dataset has a folder, a readable description and at least one participant.
BidsDataset::BidsDataset(const std::string& root) : root_(root) {
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        throw std::runtime_error(root + ": no such folder");
    }
    const fs::path description = fs::path(root) / "dataset_description.json";
    if (!fs::is_regular_file(description, error)) {
        throw std::runtime_error(root +
                                 " is not a BIDS dataset: it holds no dataset_description.json");
    }
    description_ = readJsonObject(description);
    if (participants().empty()) {
        throw std::runtime_error(root + " is not a BIDS dataset: it holds no sub-* folder");
    }
}

std::vector<std::string> BidsDataset::participants() const {
    return labelledFolders(root_, "sub-");
}

std::vector<std::string> BidsDataset::sessions(const std::string& participant) const {
    return labelledFolders(fs::path(root_) / ("sub-" + participant), "ses-");
}

// Merges the sidecars that apply to an image by BIDS inheritance, from the root down to its own
// folder. A name that does not parse gives an empty object, and a matching sidecar that is not a
// JSON object throws.
nlohmann::json BidsDataset::metadataOf(const std::string& relative) const {
    nlohmann::json merged = nlohmann::json::object();
    const std::optional<BidsName> name = parseBidsName(fs::path(relative).filename().string());
    if (!name) {
        return merged;
    }
    const std::vector<fs::path> folders = foldersDown(root_, relative);
    for (const fs::path& level : folders) {
        std::vector<std::pair<std::size_t, fs::path>> applying;
        std::error_code error;
        for (fs::directory_iterator entry(level, error), end; !error && entry != end;
             entry.increment(error)) {
            const std::string file = entry->path().filename().string();
            const std::optional<BidsName> sidecar = parseBidsName(file);
            // A sidecar applies when it has the image's suffix and all its entities occur in the
            // image's name. task-rest_bold.json in the root therefore applies to every bold image
            // of that task.
            if (sidecar && sidecar->extension == ".json" && sidecar->suffix == name->suffix &&
                entitiesWithin(*sidecar, *name)) {
                applying.emplace_back(sidecar->entities.size(), entry->path());
            }
        }
        // The more entities a sidecar names, the nearer it is to the image.
        std::sort(applying.begin(), applying.end());
        // Later files overwrite earlier ones key by key, so the most specific value wins while
        // keys found only higher up survive. A nested object is replaced as a whole, not merged.
        for (const auto& [count, path] : applying) {
            merged.update(readJsonObject(path));
        }
    }
    return merged;
}

// Finds the one file with the given extension that applies to an image by the rules of metadataOf.
// Such files are not merged, so a single path is returned, starting with the dataset's root, or
// nothing if none applies.
std::optional<std::string> BidsDataset::companionOf(const std::string& relative,
                                                    const std::string& extension) const {
    const std::optional<BidsName> name = parseBidsName(fs::path(relative).filename().string());
    if (!name) {
        return std::nullopt;
    }
    const std::vector<fs::path> folders = foldersDown(root_, relative);
    // The deepest folder wins, and in one folder the file that names the most
    // entities.
    std::optional<std::string> nearest;
    std::pair<std::size_t, std::size_t> nearestRank{0, 0};
    for (std::size_t depth = 0; depth < folders.size(); ++depth) {
        std::error_code error;
        for (fs::directory_iterator entry(folders[depth], error), end; !error && entry != end;
             entry.increment(error)) {
            const std::optional<BidsName> candidate =
                parseBidsName(entry->path().filename().string());
            if (!candidate || candidate->extension != extension ||
                candidate->suffix != name->suffix || !entitiesWithin(*candidate, *name)) {
                continue;
            }
            // Pairs compare by their first member, then by their second: a file at depth 2 with
            // one entity beats one at depth 1 with four.
            const std::pair<std::size_t, std::size_t> rank{depth, candidate->entities.size()};
            if (!nearest || rank >= nearestRank) {
                nearest = entry->path().string();
                nearestRank = rank;
            }
        }
    }
    return nearest;
}

// Collects the session's images, then forms fields in four steps of falling precedence.
// fieldMapUsed and seriesTargeted carry what is already taken from step to step, so their order
// decides who corrects what. nextAutomatic belongs to the caller and goes on counting, which keeps
// the automatic identifiers distinct across sessions.
SessionPlan BidsDataset::plan(const std::string& participant,
                              const std::optional<std::string>& session, int& nextAutomatic) const {
    SessionPlan plan;
    plan.participant = participant;
    plan.session = session;
    SessionImages images;
    for (BidsDatatype datatype : {BidsDatatype::Fmap, BidsDatatype::Func, BidsDatatype::Dwi}) {
        const fs::path folder = fs::path(plan.folder()) / folderName(datatype);
        const std::string wanted = datatype == BidsDatatype::Fmap   ? "epi"
                                   : datatype == BidsDatatype::Func ? "bold"
                                                                    : "dwi";
        std::vector<BidsImage> found;
        std::error_code error;
        // A session without this folder gives no entries, which is not an error.
        for (fs::directory_iterator entry(fs::path(root_) / folder, error), end;
             !error && entry != end; entry.increment(error)) {
            const std::string file = entry->path().filename().string();
            const std::optional<BidsName> name = parseBidsName(file);
            if (!name || name->suffix != wanted ||
                (name->extension != ".nii.gz" && name->extension != ".nii")) {
                continue;
            }
            BidsImage image;
            image.path = entry->path().string();
            // This path from the root is the form that intendedFor produces and that the notes
            // print.
            image.relative = (folder / file).string();
            image.name = *name;
            image.datatype = datatype;
            image.metadata = metadataOf(image.relative);
            // An image without a usable direction is noted and dropped here. Every image kept
            // after this point has phaseEncoding set, and the axis comparison in step 3 relies on
            // it when it dereferences without a check.
            if (const auto direction = image.metadata.find("PhaseEncodingDirection");
                direction != image.metadata.end() && direction->is_string()) {
                try {
                    image.phaseEncoding = parsePhaseEncoding(direction->get<std::string>());
                } catch (const std::runtime_error& problem) {
                    plan.notes.push_back(image.relative + " left out: " + problem.what());
                    continue;
                }
            } else {
                plan.notes.push_back(image.relative +
                                     " left out: no PhaseEncodingDirection in its sidecars");
                continue;
            }
            found.push_back(std::move(image));
        }
        // The steps below take the first match, so a fixed order makes the pairs and the automatic
        // numbers repeatable.
        std::sort(found.begin(), found.end(),
                  [](const BidsImage& a, const BidsImage& b) { return a.relative < b.relative; });
        auto& into = datatype == BidsDatatype::Fmap ? images.fieldMaps : images.series;
        into.insert(into.end(), found.begin(), found.end());
    }

    std::vector<bool> fieldMapUsed(images.fieldMaps.size(), false);
    std::vector<bool> seriesTargeted(images.series.size(), false);
    // The reference returned points into plan.fields and is valid until the next field is added.
    // Each step therefore fills a field's targets before it adds another.
    const auto addField = [&](std::string identifier, PairSource source, const BidsImage& first,
                              const BidsImage& second) -> FieldPlan& {
        // An empty identifier means that the dataset gives none; only then is a number used up.
        if (identifier.empty()) {
            identifier = automaticIdentifier(nextAutomatic++);
        }
        plan.fields.push_back(FieldPlan{identifier, source, first, second, {}});
        return plan.fields.back();
    };
    // A series gets one field at most: the first to claim it keeps it, and later claims do
    // nothing.
    const auto target = [&](FieldPlan& field, std::size_t index) {
        if (!seriesTargeted[index]) {
            seriesTargeted[index] = true;
            field.targets.push_back(images.series[index]);
        }
    };

    // 1. B0FieldIdentifier: the images of one identifier, fmap or runs.
    std::map<std::string, std::vector<std::pair<bool, std::size_t>>> byIdentifier;
    // The bool tells which list the index belongs to, true for fieldMaps. Field maps are entered
    // before the series, so they come first when a pair is sought.
    for (std::size_t i = 0; i < images.fieldMaps.size(); ++i) {
        for (const std::string& id : textsOf(images.fieldMaps[i].metadata, "B0FieldIdentifier")) {
            byIdentifier[id].emplace_back(true, i);
        }
    }
    for (std::size_t i = 0; i < images.series.size(); ++i) {
        for (const std::string& id : textsOf(images.series[i].metadata, "B0FieldIdentifier")) {
            byIdentifier[id].emplace_back(false, i);
        }
    }
    for (const auto& [identifier, members] : byIdentifier) {
        const auto imageOf = [&](const std::pair<bool, std::size_t>& member) -> const BidsImage& {
            return member.first ? images.fieldMaps[member.second] : images.series[member.second];
        };
        std::optional<std::pair<std::size_t, std::size_t>> pair;
        // Takes the first opposite pair in list order. For an AP field map, a PA field map and an
        // AP run that is (0, 1), and the run is not needed.
        for (std::size_t a = 0; a < members.size() && !pair; ++a) {
            for (std::size_t b = a + 1; b < members.size() && !pair; ++b) {
                if (opposite(imageOf(members[a]), imageOf(members[b]))) {
                    pair = std::make_pair(a, b);
                }
            }
        }
        // The images stay unmarked, so the later steps can still use them.
        if (!pair) {
            plan.notes.push_back("B0FieldIdentifier " + identifier +
                                 " left out: its images hold no pair of opposite phase encoding");
            continue;
        }
        FieldPlan& field = addField(identifier, PairSource::FieldIdentifier,
                                    imageOf(members[pair->first]), imageOf(members[pair->second]));
        // All field maps of the identifier are marked, not just the chosen two, so that none of
        // the rest starts a field of its own in a later step.
        for (const auto& member : members) {
            if (member.first) {
                fieldMapUsed[member.second] = true;
            }
        }
        // The targets come from B0FieldSource. A run that only carries the identifier helps to
        // make the field but is not corrected by it.
        for (std::size_t i = 0; i < images.series.size(); ++i) {
            const std::vector<std::string> sources =
                textsOf(images.series[i].metadata, "B0FieldSource");
            if (std::find(sources.begin(), sources.end(), identifier) != sources.end()) {
                target(field, i);
            }
        }
    }

    // 2. IntendedFor: a pair whose entries name series of this session.
    for (std::size_t a = 0; a < images.fieldMaps.size(); ++a) {
        const std::set<std::string> aFor = intendedFor(images.fieldMaps[a], participant);
        if (fieldMapUsed[a] || aFor.empty()) {
            continue;
        }
        std::optional<std::size_t> partner;
        // Starting after a is enough: being opposite works both ways, so earlier images were
        // already tried against this one.
        for (std::size_t b = a + 1; b < images.fieldMaps.size(); ++b) {
            if (fieldMapUsed[b] || !opposite(images.fieldMaps[a], images.fieldMaps[b])) {
                continue;
            }
            const std::set<std::string> bFor = intendedFor(images.fieldMaps[b], participant);
            if (bFor.empty()) {
                continue;
            }
            // A partner that differs in dir- alone comes first.
            if (differInDirectionOnly(images.fieldMaps[a].name, images.fieldMaps[b].name)) {
                partner = b;
                break;
            }
            // The first opposite image is kept as a fallback while the search goes on for one that
            // differs in dir- alone.
            if (!partner) {
                partner = b;
            }
        }
        if (!partner) {
            continue;
        }
        fieldMapUsed[a] = fieldMapUsed[*partner] = true;
        // The two lists may differ, for instance when each image names the run it was acquired
        // with, so a series named by either is corrected.
        std::set<std::string> wanted = aFor;
        const std::set<std::string> bFor = intendedFor(images.fieldMaps[*partner], participant);
        wanted.insert(bFor.begin(), bFor.end());
        FieldPlan& field = addField(std::string(), PairSource::IntendedFor, images.fieldMaps[a],
                                    images.fieldMaps[*partner]);
        for (std::size_t i = 0; i < images.series.size(); ++i) {
            if (wanted.count(fs::path(images.series[i].relative).lexically_normal().string())) {
                target(field, i);
            }
        }
    }

    // 3. fmap dir- pairs: the remaining series along the same axis.
    for (std::size_t a = 0; a < images.fieldMaps.size(); ++a) {
        // Testing fieldMapUsed[a] in the condition skips an image that is already taken and also
        // ends the search once a has found its partner.
        for (std::size_t b = a + 1; b < images.fieldMaps.size() && !fieldMapUsed[a]; ++b) {
            const BidsImage& first = images.fieldMaps[a];
            const BidsImage& second = images.fieldMaps[b];
            if (fieldMapUsed[b] || !opposite(first, second) ||
                !differInDirectionOnly(first.name, second.name)) {
                continue;
            }
            fieldMapUsed[a] = fieldMapUsed[b] = true;
            FieldPlan& field = addField(std::string(), PairSource::DirectionPair, first, second);
            for (std::size_t i = 0; i < images.series.size(); ++i) {
                // The field is measured along one axis, so j and j- series are both targets of a j
                // pair, while i series are left for another pair. Series claimed in the earlier
                // steps keep their field.
                if (images.series[i].phaseEncoding->axis == first.phaseEncoding->axis) {
                    target(field, i);
                }
            }
        }
    }
    // Whatever no step could pair is reported, so that an unused field map does not go unnoticed.
    for (std::size_t a = 0; a < images.fieldMaps.size(); ++a) {
        if (!fieldMapUsed[a]) {
            plan.notes.push_back(images.fieldMaps[a].relative +
                                 " left out: no image of opposite phase encoding to pair it with");
        }
    }

    // 4. Without a field map, runs of opposite phase encoding correct
    // themselves.
    if (plan.fields.empty()) {
        // The two runs are both the pair that gives the field and its targets. Marking them as
        // targeted also keeps either from joining a second pair.
        for (std::size_t a = 0; a < images.series.size(); ++a) {
            for (std::size_t b = a + 1; b < images.series.size() && !seriesTargeted[a]; ++b) {
                if (seriesTargeted[b] || !opposite(images.series[a], images.series[b]) ||
                    !differInDirectionOnly(images.series[a].name, images.series[b].name)) {
                    continue;
                }
                FieldPlan& field = addField(std::string(), PairSource::OppositeRuns,
                                            images.series[a], images.series[b]);
                target(field, a);
                target(field, b);
            }
        }
    }

    // Series without a field remain in the dataset's plan as notes only; they do not make the
    // session fail.
    for (std::size_t i = 0; i < images.series.size(); ++i) {
        if (!seriesTargeted[i]) {
            plan.notes.push_back(images.series[i].relative +
                                 " left uncorrected: no field map applies to it");
        }
    }
    // Set only if there is no field at all. A session with at least one field goes ahead, whatever
    // its notes say.
    if (plan.fields.empty()) {
        plan.problem =
            "no pair of opposite phase encoding: neither fmap/*_epi images (by "
            "B0FieldIdentifier, IntendedFor or dir-) nor bold or dwi runs that differ in dir- "
            "alone";
    }
    return plan;
}

// Keeps letters and digits only, because a dash or an underscore inside a label would be read as a
// separator: auto_00007 becomes auto00007.
std::string fieldLabel(const std::string& identifier) {
    std::string label;
    for (char c : identifier) {
        // isalnum is undefined for negative values, which a plain char can have for bytes beyond
        // ASCII, hence the cast.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            label += c;
        }
    }
    return label;
}

}  // namespace pendra
