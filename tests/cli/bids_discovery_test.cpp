// Which pairs pendra bids finds in a dataset and which series each one
// corrects: a table of small datasets (empty images, the sidecars that
// matter), one per way a pair is found, with sessions, inheritance and a
// participant without a pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bids_dataset.h"
#include "scratch_directory.h"

namespace {

using pendra_test::ScratchDirectory;
namespace fs = std::filesystem;

// One pair that the plan must contain, compared with the pendra::FieldPlan at the same index.
// first and second are checked each against its own side, so a pair found the wrong way round
// fails. Paths are relative to the dataset's root, with the participant's folder included.
struct ExpectedField {
    std::string identifier;
    pendra::PairSource source;
    std::string first, second;
    // Compared without regard to order, but every entry counts: a series listed twice or left out
    // fails the case. An empty list means that the pair is reported although it corrects nothing.
    std::vector<std::string> targets;
};

struct DiscoveryCase {
    std::string name;
    // Being a map, it writes the files in the order of their paths, not in the order the table
    // lists them, so no case can depend on creation order. Empty content gives an empty file,
    // which is enough for the images.
    std::map<std::string, std::string> files;  // path from the root: content
    std::string participant;
    // std::nullopt plans the participant without naming a session; a value such as "2" is the
    // label without its "ses-" prefix.
    std::optional<std::string> session;
    // The order matters here: the test compares the i-th field of the plan with the i-th entry.
    std::vector<ExpectedField> fields;
    // Cases that leave it out expect no problem. When it is true the plan must carry a problem,
    // but its wording is not compared.
    bool problem = false;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// place of the raw bytes of the struct.
void PrintTo(const DiscoveryCase& c, std::ostream* out) {
    *out << c.name;
}

// Builds a sidecar's JSON text. The extra members go in just before the closing brace, so a
// non-empty "more" has to begin with a comma: pe("j", ", \"EchoTime\": 1") ends in "0.05,
// \"EchoTime\": 1}".
std::string pe(const std::string& direction, const std::string& more = "") {
    return "{\"PhaseEncodingDirection\": \"" + direction + "\", \"TotalReadoutTime\": 0.05" + more +
           "}";
}

// Each dataset in the table holds this file, because the constructor of BidsDataset throws for a
// folder without it.
const std::string kDescription = "{\"Name\": \"test\", \"BIDSVersion\": \"1.9.0\"}";

// IntendedForPair names its target once as a path below the participant's folder, in a list, and
// once as a "bids::" URI in a plain string; both must lead to the same series, listed once. In
// FieldIdentifierWinsOverIntendedFor both series name pepolar_a as their B0FieldSource, so the
// acq-b pair is left with no targets although its IntendedFor names the dwi series. That pair is
// still auto_00000: a field with its own identifier uses up no number.
std::vector<DiscoveryCase> cases() {
    using pendra::PairSource;
    // In the direction case the two rest runs have no sidecar of their own and inherit "j-" from
    // task-rest_bold.json at the root, while task-lr is encoded along "i" and is not a target of a
    // pair along "j". In the opposite runs case the two images of a pair are also its targets, and
    // func is numbered before dwi. NoPair has a file named dir-PA whose sidecar says "j-", the
    // same direction as the AP file, and whose acq label has no counterpart, so no pair results.
    return {
        {"IntendedForPair",
         {{"dataset_description.json", kDescription},
          {"sub-01/fmap/sub-01_dir-AP_epi.nii.gz", ""},
          {"sub-01/fmap/sub-01_dir-AP_epi.json",
           pe("j-", ", \"IntendedFor\": [\"func/sub-01_task-rest_bold.nii.gz\"]")},
          {"sub-01/fmap/sub-01_dir-PA_epi.nii.gz", ""},
          {"sub-01/fmap/sub-01_dir-PA_epi.json",
           pe("j", ", \"IntendedFor\": \"bids::sub-01/func/sub-01_task-rest_bold.nii.gz\"")},
          {"sub-01/func/sub-01_task-rest_bold.nii.gz", ""},
          {"sub-01/func/sub-01_task-rest_bold.json", pe("j-")},
          {"sub-01/func/sub-01_task-other_bold.nii.gz", ""},
          {"sub-01/func/sub-01_task-other_bold.json", pe("j-")}},
         "01",
         std::nullopt,
         {{"auto_00000",
           PairSource::IntendedFor,
           "sub-01/fmap/sub-01_dir-AP_epi.nii.gz",
           "sub-01/fmap/sub-01_dir-PA_epi.nii.gz",
           {"sub-01/func/sub-01_task-rest_bold.nii.gz"}}}},
        {"FieldIdentifierWinsOverIntendedFor",
         {{"dataset_description.json", kDescription},
          {"sub-01/fmap/sub-01_acq-a_dir-AP_epi.nii.gz", ""},
          {"sub-01/fmap/sub-01_acq-a_dir-AP_epi.json",
           pe("j-", ", \"B0FieldIdentifier\": \"pepolar_a\"")},
          {"sub-01/fmap/sub-01_acq-a_dir-PA_epi.nii.gz", ""},
          {"sub-01/fmap/sub-01_acq-a_dir-PA_epi.json",
           pe("j", ", \"B0FieldIdentifier\": [\"pepolar_a\"]")},
          {"sub-01/fmap/sub-01_acq-b_dir-AP_epi.nii.gz", ""},
          {"sub-01/fmap/sub-01_acq-b_dir-AP_epi.json",
           pe("j-", ", \"IntendedFor\": [\"dwi/sub-01_dwi.nii.gz\"]")},
          {"sub-01/fmap/sub-01_acq-b_dir-PA_epi.nii.gz", ""},
          {"sub-01/fmap/sub-01_acq-b_dir-PA_epi.json",
           pe("j", ", \"IntendedFor\": [\"dwi/sub-01_dwi.nii.gz\"]")},
          {"sub-01/func/sub-01_task-rest_bold.nii.gz", ""},
          {"sub-01/func/sub-01_task-rest_bold.json",
           pe("j-", ", \"B0FieldSource\": \"pepolar_a\"")},
          {"sub-01/dwi/sub-01_dwi.nii.gz", ""},
          {"sub-01/dwi/sub-01_dwi.json", pe("j-", ", \"B0FieldSource\": \"pepolar_a\"")}},
         "01",
         std::nullopt,
         {{"pepolar_a",
           PairSource::FieldIdentifier,
           "sub-01/fmap/sub-01_acq-a_dir-AP_epi.nii.gz",
           "sub-01/fmap/sub-01_acq-a_dir-PA_epi.nii.gz",
           {"sub-01/func/sub-01_task-rest_bold.nii.gz", "sub-01/dwi/sub-01_dwi.nii.gz"}},
          {"auto_00000",
           PairSource::IntendedFor,
           "sub-01/fmap/sub-01_acq-b_dir-AP_epi.nii.gz",
           "sub-01/fmap/sub-01_acq-b_dir-PA_epi.nii.gz",
           {}}}},
        {"DirectionPairCorrectsTheSessionAlongItsAxis",
         {{"dataset_description.json", kDescription},
          {"task-rest_bold.json", pe("j-")},
          {"sub-01/fmap/sub-01_dir-AP_epi.nii.gz", ""},
          {"sub-01/fmap/sub-01_dir-AP_epi.json", pe("j-")},
          {"sub-01/fmap/sub-01_dir-PA_epi.nii.gz", ""},
          {"sub-01/fmap/sub-01_dir-PA_epi.json", pe("j")},
          {"sub-01/func/sub-01_task-rest_run-1_bold.nii.gz", ""},
          {"sub-01/func/sub-01_task-rest_run-2_bold.nii.gz", ""},
          {"sub-01/func/sub-01_task-lr_bold.nii.gz", ""},
          {"sub-01/func/sub-01_task-lr_bold.json", pe("i")}},
         "01",
         std::nullopt,
         {{"auto_00000",
           PairSource::DirectionPair,
           "sub-01/fmap/sub-01_dir-AP_epi.nii.gz",
           "sub-01/fmap/sub-01_dir-PA_epi.nii.gz",
           {"sub-01/func/sub-01_task-rest_run-1_bold.nii.gz",
            "sub-01/func/sub-01_task-rest_run-2_bold.nii.gz"}}}},
        {"OppositeRunsWithoutFieldMaps",
         {{"dataset_description.json", kDescription},
          {"sub-02/func/sub-02_task-rest_dir-AP_bold.nii.gz", ""},
          {"sub-02/func/sub-02_task-rest_dir-AP_bold.json", pe("j-")},
          {"sub-02/func/sub-02_task-rest_dir-PA_bold.nii.gz", ""},
          {"sub-02/func/sub-02_task-rest_dir-PA_bold.json", pe("j")},
          {"sub-02/dwi/sub-02_dir-AP_dwi.nii.gz", ""},
          {"sub-02/dwi/sub-02_dir-AP_dwi.json", pe("j-")},
          {"sub-02/dwi/sub-02_dir-PA_dwi.nii.gz", ""},
          {"sub-02/dwi/sub-02_dir-PA_dwi.json", pe("j")}},
         "02",
         std::nullopt,
         {{"auto_00000",
           PairSource::OppositeRuns,
           "sub-02/func/sub-02_task-rest_dir-AP_bold.nii.gz",
           "sub-02/func/sub-02_task-rest_dir-PA_bold.nii.gz",
           {"sub-02/func/sub-02_task-rest_dir-AP_bold.nii.gz",
            "sub-02/func/sub-02_task-rest_dir-PA_bold.nii.gz"}},
          {"auto_00001",
           PairSource::OppositeRuns,
           "sub-02/dwi/sub-02_dir-AP_dwi.nii.gz",
           "sub-02/dwi/sub-02_dir-PA_dwi.nii.gz",
           {"sub-02/dwi/sub-02_dir-AP_dwi.nii.gz", "sub-02/dwi/sub-02_dir-PA_dwi.nii.gz"}}}},
        {"SessionsKeepTheirOwnPairs",
         {{"dataset_description.json", kDescription},
          {"sub-01/ses-1/fmap/sub-01_ses-1_dir-AP_epi.nii.gz", ""},
          {"sub-01/ses-1/fmap/sub-01_ses-1_dir-AP_epi.json", pe("j-")},
          {"sub-01/ses-1/fmap/sub-01_ses-1_dir-PA_epi.nii.gz", ""},
          {"sub-01/ses-1/fmap/sub-01_ses-1_dir-PA_epi.json", pe("j")},
          {"sub-01/ses-1/func/sub-01_ses-1_task-rest_bold.nii.gz", ""},
          {"sub-01/ses-1/func/sub-01_ses-1_task-rest_bold.json", pe("j-")},
          {"sub-01/ses-2/fmap/sub-01_ses-2_dir-AP_epi.nii.gz", ""},
          {"sub-01/ses-2/fmap/sub-01_ses-2_dir-AP_epi.json", pe("j-")},
          {"sub-01/ses-2/fmap/sub-01_ses-2_dir-PA_epi.nii.gz", ""},
          {"sub-01/ses-2/fmap/sub-01_ses-2_dir-PA_epi.json", pe("j")},
          {"sub-01/ses-2/func/sub-01_ses-2_task-rest_bold.nii.gz", ""},
          {"sub-01/ses-2/func/sub-01_ses-2_task-rest_bold.json", pe("j-")}},
         "01",
         "2",
         {{"auto_00000",
           PairSource::DirectionPair,
           "sub-01/ses-2/fmap/sub-01_ses-2_dir-AP_epi.nii.gz",
           "sub-01/ses-2/fmap/sub-01_ses-2_dir-PA_epi.nii.gz",
           {"sub-01/ses-2/func/sub-01_ses-2_task-rest_bold.nii.gz"}}}},
        {"NoPair",
         {{"dataset_description.json", kDescription},
          {"sub-03/fmap/sub-03_dir-AP_epi.nii.gz", ""},
          {"sub-03/fmap/sub-03_dir-AP_epi.json", pe("j-")},
          {"sub-03/fmap/sub-03_acq-x_dir-PA_epi.nii.gz", ""},
          {"sub-03/fmap/sub-03_acq-x_dir-PA_epi.json", pe("j-")},
          {"sub-03/func/sub-03_task-rest_bold.nii.gz", ""},
          {"sub-03/func/sub-03_task-rest_bold.json", pe("j-")}},
         "03",
         std::nullopt,
         {},
         true},
    };
}

class Discovery : public testing::TestWithParam<DiscoveryCase> {};

// Writes the case's files into an empty directory, plans the one participant and compares the plan
// field by field.
TEST_P(Discovery, FindsThePairsAndTheirSeries) {
    const DiscoveryCase& c = GetParam();
    ScratchDirectory root;
    for (const auto& [path, content] : c.files) {
        // Paths lie several folders deep, so the parents are made first. create_directories
        // accepts a folder that already exists, so files that share one need no special handling.
        fs::create_directories((root.path() / path).parent_path());
        root.write(path, content);
    }
    const pendra::BidsDataset dataset(root.path().string());
    // Numbering starts at 0 for each case; the expected auto_00000 and auto_00001 rest on that.
    int next = 0;
    const pendra::SessionPlan plan = dataset.plan(c.participant, c.session, next);
    // On failure the text of the problem is printed, so an unexpected one explains itself.
    EXPECT_EQ(plan.problem.has_value(), c.problem) << plan.problem.value_or("");
    // Has to be an ASSERT: the loop below indexes plan.fields up to the expected size and would
    // read past the end of a shorter plan.
    ASSERT_EQ(plan.fields.size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
        const pendra::FieldPlan& found = plan.fields[i];
        const ExpectedField& expected = c.fields[i];
        EXPECT_EQ(found.identifier, expected.identifier);
        EXPECT_EQ(found.source, expected.source) << pendra::describe(found.source);
        EXPECT_EQ(found.first.relative, expected.first);
        EXPECT_EQ(found.second.relative, expected.second);
        std::vector<std::string> targets;
        for (const pendra::BidsImage& target : found.targets) {
            targets.push_back(target.relative);
        }
        EXPECT_THAT(targets, testing::UnorderedElementsAreArray(expected.targets));
    }
}

INSTANTIATE_TEST_SUITE_P(Datasets, Discovery, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<DiscoveryCase>& info) {
                             // The name becomes part of the test's name, so names in the table
                             // must differ from each other and hold only letters, digits and
                             // underscores.
                             return info.param.name;
                         });

// Labels come back sorted and without their "sub-" or "ses-" prefix. "derivatives" lacks the
// prefix and sub-03 is a plain file, so neither counts as a participant.
TEST(BidsDataset, ParticipantsAndSessionsAreTheLabelledFolders) {
    ScratchDirectory root;
    root.write("dataset_description.json", kDescription);
    // The folders are made out of order, ses-b before ses-a and sub-02 before sub-01, to favour
    // showing that the lists are sorted.
    for (const std::string folder : {"sub-02/ses-b", "sub-02/ses-a", "sub-01", "derivatives"}) {
        fs::create_directories(root.path() / folder);
    }
    root.write("sub-03", "a file, not a participant");
    const pendra::BidsDataset dataset(root.path().string());
    EXPECT_THAT(dataset.participants(), testing::ElementsAre("01", "02"));
    EXPECT_THAT(dataset.sessions("02"), testing::ElementsAre("a", "b"));
    // A participant without session folders gives an empty list, not an error.
    EXPECT_TRUE(dataset.sessions("01").empty());
}

TEST(BidsDataset, RefusesAFolderThatIsNoDataset) {
    ScratchDirectory root;
    fs::create_directories(root.path() / "sub-01");
    try {
        pendra::BidsDataset dataset(root.path().string());
        // Reached only if the constructor does not throw. An exception of another type than
        // std::runtime_error is not caught here and fails the test as well.
        FAIL() << "a folder without dataset_description.json was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(
            std::string(error.what()),
            root.path().string() + " is not a BIDS dataset: it holds no dataset_description.json");
    }
}

// Three levels of sidecars apply to one image and are merged key by key: the direction comes from
// the file beside the image, the echo time from the participant's folder.
TEST(BidsDataset, NearerSidecarsOverrideAndTheNearestCompanionIsFound) {
    ScratchDirectory root;
    root.write("dataset_description.json", kDescription);
    root.write("dwi.json", "{\"PhaseEncodingDirection\": \"j\", \"EchoTime\": 0.08}");
    root.write("dwi.bval", "0 1000");
    fs::create_directories(root.path() / "sub-01/dwi");
    // Overrides only EchoTime; the direction from the root passes through this level unchanged.
    root.write("sub-01/sub-01_dwi.json", "{\"EchoTime\": 0.09}");
    root.write("sub-01/dwi/sub-01_acq-x_dwi.json", "{\"PhaseEncodingDirection\": \"j-\"}");
    root.write("sub-01/dwi/sub-01_acq-x_dwi.nii.gz", "");
    // Has no acq-x in its name but still applies to the acq-x image, and being nearer it is
    // preferred to dwi.bval at the root.
    root.write("sub-01/dwi/sub-01_dwi.bval", "0 0 1000");
    const pendra::BidsDataset dataset(root.path().string());
    const nlohmann::json metadata = dataset.metadataOf("sub-01/dwi/sub-01_acq-x_dwi.nii.gz");
    EXPECT_EQ(metadata.at("PhaseEncodingDirection"), "j-");
    EXPECT_EQ(metadata.at("EchoTime"), 0.09);
    EXPECT_EQ(dataset.companionOf("sub-01/dwi/sub-01_acq-x_dwi.nii.gz", ".bval"),
              root.file("sub-01/dwi/sub-01_dwi.bval"));
}

TEST(BidsName, PartsAndTheDescriptionBeforeTheSuffix) {
    const std::optional<pendra::BidsName> name =
        pendra::parseBidsName("sub-01_task-rest_dir-AP_bold.nii.gz");
    // The checks below dereference the optional, so the test must stop here if the name was not
    // parsed.
    ASSERT_TRUE(name);
    EXPECT_EQ(name->suffix, "bold");
    EXPECT_EQ(name->extension, ".nii.gz");
    EXPECT_EQ(name->entity("dir"), "AP");
    // A new entity goes after the existing ones and before the suffix. with() leaves the name
    // itself unchanged: the next check starts again from the original, without desc-sdc.
    EXPECT_EQ(name->with("desc", "sdc").text(), "sub-01_task-rest_dir-AP_desc-sdc_bold.nii.gz");
    // An empty value removes the entity together with its underscore.
    EXPECT_EQ(name->with("dir", "").text(), "sub-01_task-rest_bold.nii.gz");
    // The first has parts without a dash, the second ends in an entity and so has no suffix, and
    // the third has an empty part between two underscores.
    for (const std::string bad : {"sub_01_bold.nii", "sub-01_task-rest.nii", "sub-01__bold.nii"}) {
        EXPECT_FALSE(pendra::parseBidsName(bad)) << bad;
    }
}

}  // namespace
