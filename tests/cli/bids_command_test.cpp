// pendra bids end to end on a small phantom dataset: the derivative dataset's
// names and sidecars, the field map against the true field, the raw dataset
// left as it was, reruns that rewrite nothing, interrupted sessions redone,
// failures counted, and the group step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bids_fixture.h"
#include "nifti_image.h"
#include "pendra_process.h"

namespace {

using pendra_test::readFile;
using pendra_test::runPendra;
using pendra_test::RunResult;
using pendra_test::ScratchDirectory;
using pendra_test::sidecar;
namespace fs = std::filesystem;

// Every file under root with its bytes.
std::map<std::string, std::string> contentsOf(const fs::path& root) {
    // Keyed by relative path in a sorted map, so two snapshots compare equal whatever order the
    // directory iterator visits entries in.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        // Folders get a fixed marker instead of bytes, so that even an empty folder added or
        // removed makes two snapshots differ.
        files[relative] = entry.is_regular_file() ? readFile(entry.path()) : "(folder)";
    }
    return files;
}

// Every file under root with its inode and modification time: a file
// rewritten, even with the same bytes, shows.
std::map<std::string, std::pair<ino_t, long long>> identitiesOf(const fs::path& root) {
    // Folders are recorded too, and a folder's modification time moves when an entry is created,
    // renamed or removed in it, so a temporary file that came and went in a subfolder shows as
    // well. The root itself is not among the entries.
    std::map<std::string, std::pair<ino_t, long long>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        stat(entry.path().c_str(), &status);
        // Seconds and nanoseconds are joined into one 64-bit count: 2 s and 5 ns give 2000000005.
        // The inode catches a file replaced by renaming another over it, even if the times were to
        // match.
        files[fs::relative(entry.path(), root).string()] = {
            status.st_ino, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
    }
    return files;
}

// Lists regular files only; an empty folder left behind does not show here, which is why the tests
// check for leftover folders separately.
std::vector<std::string> filesUnder(const fs::path& root) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files.push_back(fs::relative(entry.path(), root).string());
        }
    }
    // Iteration order is unspecified, while the tests compare with lists in a fixed order. The
    // sort is by byte, so '.' comes before '/' and "sub-01.html" stands ahead of "sub-01/dwi/...".
    std::sort(files.begin(), files.end());
    return files;
}

// sub-01: an fmap pair (dir-AP with j, dir-PA with j-) whose IntendedFor
// names a bold run (j, three volumes, readout time 0.05 s) and a dwi series
// (j-, 0.04 s from its echo spacing over 32 rows, its first volume
// weighted); sub-02: one bold run, no pair.
class PhantomDataset : public testing::Test {
  protected:
    // Runs anew for each test on a fresh fixture object, so a test may damage or extend its
    // datasets without touching another's.
    void SetUp() override {
        series = pendra_test::phantomSeries(3);
        const fs::path root = raw.path();
        pendra_test::writeFile(root / "dataset_description.json",
                               "{\"Name\": \"phantom\", \"BIDSVersion\": \"1.9.0\"}");
        // The text starts with a comma because it continues a JSON object that already holds a
        // member. The paths are relative to the participant's folder; the derivative sidecars
        // later give them with "sub-01/" in front.
        const std::string intended =
            ", \"IntendedFor\": [\"func/sub-01_task-rest_bold.nii.gz\", "
            "\"dwi/sub-01_dwi.nii.gz\"]";
        // The pair uses volume 0 of each direction. The bold run below holds up volumes 0 to 2 and
        // the dwi series down volumes 1 and 2, so bold volume 1 and dwi volume 0 show the same
        // phantom volume in opposite directions.
        pendra_test::writeImage(root / "sub-01/fmap/sub-01_dir-AP_epi.nii.gz", {series.up[0]});
        pendra_test::writeFile(root / "sub-01/fmap/sub-01_dir-AP_epi.json", sidecar("j", intended));
        pendra_test::writeImage(root / "sub-01/fmap/sub-01_dir-PA_epi.nii.gz", {series.down[0]});
        pendra_test::writeFile(root / "sub-01/fmap/sub-01_dir-PA_epi.json",
                               sidecar("j-", intended));
        pendra_test::writeImage(root / "sub-01/func/sub-01_task-rest_bold.nii.gz", series.up);
        // Lies at the dataset's root and so applies to each rest bold run by BIDS inheritance. The
        // run's own sidecar lacks these two keys in this text, which lets a test see that
        // inherited metadata reaches the output.
        pendra_test::writeFile(root / "task-rest_bold.json",
                               "{\"TaskName\": \"rest\", \"RepetitionTime\": 2.0}");
        pendra_test::writeFile(root / "sub-01/func/sub-01_task-rest_bold.json", sidecar("j"));
        pendra_test::writeImage(root / "sub-01/dwi/sub-01_dwi.nii.gz",
                                {series.down[1], series.down[2]});
        // No TotalReadoutTime here, so it has to be derived as the echo spacing times the rows
        // less one: 0.00129032258064516 * 31 = 0.04 s.
        pendra_test::writeFile(
            root / "sub-01/dwi/sub-01_dwi.json",
            "{\"PhaseEncodingDirection\": \"j-\", \"EffectiveEchoSpacing\": 0.00129032258064516}");
        // One b-value, and in the file below one column of three rows, for each of the two dwi
        // volumes.
        pendra_test::writeFile(root / "sub-01/dwi/sub-01_dwi.bval", "1000 0\n");
        pendra_test::writeFile(root / "sub-01/dwi/sub-01_dwi.bvec", "1 0\n0 0\n0 0\n");
        pendra_test::writeImage(root / "sub-02/func/sub-02_task-rest_bold.nii.gz", {series.up[0]});
        pendra_test::writeFile(root / "sub-02/func/sub-02_task-rest_bold.json", sidecar("j"));
        // Taken last, once the whole raw dataset is in place. A test that adds files to the raw
        // folder afterwards can no longer compare against this snapshot.
        before = contentsOf(root);
    }

    // Puts the raw and output folders first, so callers pass the level ("participant" or "group")
    // and then its options. A test that needs another output folder has to call runPendra itself.
    RunResult bids(std::vector<std::string> more) const {
        std::vector<std::string> arguments = {"bids", raw.path().string(), out.path().string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return runPendra(arguments);
    }

    ScratchDirectory raw, out;
    pendra_test::PhantomSeries series;
    std::map<std::string, std::string> before;
};

TEST_F(PhantomDataset, WritesTheDerivativesAndLeavesTheRawDatasetAsItWas) {
    // The label is given with its "sub-" prefix here and without it in other tests; both forms
    // must select the same participant.
    const RunResult run = bids({"participant", "--participant-label", "sub-01"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "sub-01: 1 field map, 2 series corrected\n"
              "pendra bids: 1 participant, 1 session corrected, 0 kept from an earlier run, 0 "
              "failed\n");
    // The list is exhaustive: a missing file fails, and so does an extra one such as a staging
    // leftover or anything of sub-02, which was not asked for.
    EXPECT_THAT(
        filesUnder(out.path()),
        testing::ElementsAre(
            "dataset_description.json", "sub-01.html", "sub-01/dwi/sub-01_desc-sdc_dwi.bval",
            "sub-01/dwi/sub-01_desc-sdc_dwi.bvec", "sub-01/dwi/sub-01_desc-sdc_dwi.json",
            "sub-01/dwi/sub-01_desc-sdc_dwi.nii.gz", "sub-01/figures/sub-01_desc-sdc_dwi.png",
            "sub-01/figures/sub-01_fmapid-auto00000_desc-pepolar_fieldmap.png",
            "sub-01/figures/sub-01_fmapid-auto00000_desc-sdc_report.html",
            "sub-01/figures/sub-01_task-rest_desc-sdc_bold.png",
            "sub-01/fmap/sub-01_fmapid-auto00000_desc-magnitude_fieldmap.nii.gz",
            "sub-01/fmap/sub-01_fmapid-auto00000_desc-motion_xfm.json",
            "sub-01/fmap/sub-01_fmapid-auto00000_desc-preproc_fieldmap.json",
            "sub-01/fmap/sub-01_fmapid-auto00000_desc-preproc_fieldmap.nii.gz",
            "sub-01/func/sub-01_task-rest_desc-sdc_bold.json",
            "sub-01/func/sub-01_task-rest_desc-sdc_bold.nii.gz", "sub-01/log/sub-01_pendra.json",
            "sub-01/log/sub-01_pendra.log"));
    EXPECT_EQ(contentsOf(raw.path()), before) << "the raw dataset changed";

    // The command writes the resolved path, so symbolic links have to be resolved here too, or the
    // texts would differ where the temporary folder is reached through a link.
    const std::string rawUrl = "file://" + fs::canonical(raw.path()).string();
    // Compared as text rather than parsed, so the order of the keys, the indentation and the final
    // newline are fixed as well.
    EXPECT_EQ(readFile(out / "dataset_description.json"),
              "{\n  \"Name\": \"Pendra distortion correction\",\n  \"BIDSVersion\": \"1.9.0\",\n"
              "  \"DatasetType\": \"derivative\",\n  \"GeneratedBy\": [\n    {\n      \"Name\": "
              "\"Pendra\",\n      \"Version\": \"0.5\",\n      \"Description\": \"Susceptibility "
              "distortion correction from images of opposite phase encoding\"\n    }\n  ],\n"
              "  \"SourceDatasets\": [\n    {\n      \"URL\": \"" +
                  rawUrl + "\"\n    }\n  ],\n  \"DatasetLinks\": {\n    \"raw\": \"" + rawUrl +
                  "\"\n  }\n}\n");
    // The identifier is "auto_00000" but the file names carry "auto00000", because an underscore
    // separates the entities in a BIDS name. The "bids:raw:" addresses resolve through the "raw"
    // entry of DatasetLinks checked above.
    EXPECT_EQ(readFile(out / "sub-01/fmap/sub-01_fmapid-auto00000_desc-preproc_fieldmap.json"),
              "{\n  \"Units\": \"Hz\",\n  \"B0FieldIdentifier\": \"auto_00000\",\n"
              "  \"IntendedFor\": [\n    \"bids:raw:sub-01/func/sub-01_task-rest_bold.nii.gz\",\n"
              "    \"bids:raw:sub-01/dwi/sub-01_dwi.nii.gz\"\n  ],\n  \"RawSources\": [\n"
              "    \"bids:raw:sub-01/fmap/sub-01_dir-AP_epi.nii.gz\",\n"
              "    \"bids:raw:sub-01/fmap/sub-01_dir-PA_epi.nii.gz\"\n  ]\n}\n");
    // The source's metadata, the inherited keys too, and where it came from.
    const nlohmann::json bold =
        nlohmann::json::parse(readFile(out / "sub-01/func/sub-01_task-rest_desc-sdc_bold.json"));
    // The first two keys come from the root's task-rest_bold.json, the next two from the run's own
    // sidecar. A missing key makes at() throw, which fails the test.
    EXPECT_EQ(bold.at("TaskName"), "rest");
    EXPECT_EQ(bold.at("RepetitionTime"), 2.0);
    EXPECT_EQ(bold.at("PhaseEncodingDirection"), "j");
    EXPECT_EQ(bold.at("TotalReadoutTime"), 0.05);
    // "bids:raw:" points into the raw dataset, while "bids::" with no dataset name points into the
    // derivative dataset that holds this sidecar.
    EXPECT_EQ(bold.at("Sources"),
              nlohmann::json::array(
                  {"bids:raw:sub-01/func/sub-01_task-rest_bold.nii.gz",
                   "bids::sub-01/fmap/sub-01_fmapid-auto00000_desc-preproc_fieldmap.nii.gz"}));
    // The gradient tables must arrive byte for byte; their two columns still match the two volumes
    // counted below.
    EXPECT_EQ(readFile(out / "sub-01/dwi/sub-01_desc-sdc_dwi.bval"), "1000 0\n");
    EXPECT_EQ(readFile(out / "sub-01/dwi/sub-01_desc-sdc_dwi.bvec"), "1 0\n0 0\n0 0\n");

    // Every volume corrected, on the source's grid.
    const pendra::NiftiImage corrected =
        pendra::NiftiImage::read(out / "sub-01/func/sub-01_task-rest_desc-sdc_bold.nii.gz");
    EXPECT_EQ(corrected.volumeCount(), 3);
    EXPECT_EQ(pendra::NiftiImage::read(out / "sub-01/dwi/sub-01_desc-sdc_dwi.nii.gz").volumeCount(),
              2);
}

// The field in Hz times the readout time is the true map of the j image;
// the bold (j, 0.05 s) is corrected with field * 0.05 and the dwi (j-,
// 0.04 s) with field * -0.04: each corrected series lies on the true
// object, closer than as acquired.
TEST_F(PhantomDataset, TheFieldIsTheTrueFieldAndEachSeriesIsCorrectedAtItsReadoutTime) {
    const RunResult run = bids({"participant", "--participant-label", "01"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Volume<float> field =
        pendra::NiftiImage::read(out /
                                 "sub-01/fmap/sub-01_fmapid-auto00000_desc-preproc_fieldmap.nii.gz")
            .volume(0);
    double squares = 0.0;
    int count = 0;
    for (int i = 0; i < field.size(); ++i) {
        // Only voxels inside the object count: where there is no signal, the images say nothing
        // about the field.
        if (series.mask.data()[i] > 0.5f) {
            // Hz times seconds gives a shift in voxels: 20 Hz * 0.05 s is one voxel. The limit of
            // 0.2 below is therefore a fifth of a voxel, or 4 Hz at this readout time.
            const double error = field.data()[i] * 0.05 - series.truth.data()[i];
            squares += error * error;
            ++count;
        }
    }
    // Stops before the division if the mask is empty, where 0 / 0 would give NaN and a misleading
    // message about the error.
    ASSERT_GT(count, 0);
    EXPECT_LT(std::sqrt(squares / count), 0.2) << "RMSE in voxels inside the object";

    // The corrected up and down volumes agree better than as acquired.
    const Volume<float> bold =
        pendra::NiftiImage::read(out / "sub-01/func/sub-01_task-rest_desc-sdc_bold.nii.gz")
            .volume(1);
    // Volume 0 of the dwi was made from down volume 1, the counterpart of the bold's volume 1, so
    // the two may be compared voxel by voxel.
    const Volume<float> dwi =
        pendra::NiftiImage::read(out / "sub-01/dwi/sub-01_desc-sdc_dwi.nii.gz").volume(0);
    // Both sums run over the whole grid with the same pairs of voxels, so their ratio needs no
    // scaling by the voxel count.
    double acquired = 0.0, afterwards = 0.0;
    for (int i = 0; i < bold.size(); ++i) {
        acquired += std::pow(series.up[1].data()[i] - series.down[1].data()[i], 2);
        afterwards += std::pow(bold.data()[i] - dwi.data()[i], 2);
    }
    // Half of the squared difference means that the root mean square difference must fall below
    // about 0.71 of what it was.
    EXPECT_LT(afterwards, 0.5 * acquired);
}

TEST_F(PhantomDataset, ARerunRewritesNothingAndForceRedoes) {
    ASSERT_EQ(bids({"participant", "--participant-label", "01"}).status, 0);
    // Taken between the two runs; equal bytes would not be enough here, since a rewrite with the
    // same content must fail the test.
    const auto first = identitiesOf(out.path());
    const RunResult rerun = bids({"participant", "--participant-label", "01"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(rerun.out,
              "sub-01: finished before, kept (--force redoes it)\n"
              "pendra bids: 1 participant, 0 sessions corrected, 1 kept from an earlier run, 0 "
              "failed\n");
    EXPECT_EQ(identitiesOf(out.path()), first) << "a rerun rewrote a finished file";

    const RunResult forced = bids({"participant", "--participant-label", "01", "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    const auto second = identitiesOf(out.path());
    // One file is enough to show the redo: the session's record must have a new inode or a new
    // time.
    EXPECT_NE(second.at("sub-01/log/sub-01_pendra.json"),
              first.at("sub-01/log/sub-01_pendra.json"));
}

// A run stopped before its record was written leaves a staging folder and
// perhaps some files moved into place; the next run takes nothing of it as
// done.
TEST_F(PhantomDataset, AnInterruptedSessionIsRedoneByTheNextRun) {
    ASSERT_EQ(bids({"participant", "--participant-label", "01"}).status, 0);
    const std::string fieldmap =
        out / "sub-01/fmap/sub-01_fmapid-auto00000_desc-preproc_fieldmap.nii.gz";
    // The intact bytes are kept before the damage, to compare the redone file with them.
    const std::string good = readFile(fieldmap);
    // The record is what marks a session as finished, so without it the files in place must count
    // for nothing.
    fs::remove(out / "sub-01/log/sub-01_pendra.json");
    // Cuts the field map to its first 100 bytes, so that a run which reused the file already in
    // place would be caught.
    pendra_test::writeFile(fieldmap, good.substr(0, 100));
    fs::create_directories(out.path() / ".pendra-partial/sub-01-999999999/tree");
    pendra_test::writeFile(out.path() / ".pendra-partial/sub-01-999999999/tree/half", "x");

    const RunResult rerun = bids({"participant", "--participant-label", "01"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    // Must report a correction, not "finished before, kept". Only the start is compared, since the
    // closing summary is not the point here.
    EXPECT_THAT(rerun.out, testing::StartsWith("sub-01: 1 field map, 2 series corrected\n"));
    // Holds only while the command is deterministic: the same inputs must give the same compressed
    // bytes, with no time of writing in them.
    EXPECT_EQ(readFile(fieldmap), good);
    EXPECT_TRUE(fs::exists(out / "sub-01/log/sub-01_pendra.json"));
    // The stale staging folder belongs to no run in progress, and the new run has to clear it
    // along with its own.
    EXPECT_FALSE(fs::exists(out.path() / ".pendra-partial"));
}

// An interrupted run removes its staging and work folders, and nothing else:
// the dataset's description stays.
TEST_F(PhantomDataset, AnInterruptedRunLeavesNoStagingOrWorkFolder) {
    ScratchDirectory work;
    // The output goes to files beside "w", not into it, so that "w" holds nothing but what the
    // command itself puts there.
    const pid_t child =
        pendra_test::startToFiles(PENDRA_EXE,
                                  {"bids", raw.path().string(), out.path().string(), "participant",
                                   "--participant-label", "01", "--work-dir", work / "w"},
                                  work / "stdout", work / "stderr");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The staging folder is the sign that the run is under way. Polling every 200 microseconds
    // lets the signal arrive before so short a run can finish; the deadline ends the wait if the
    // folder never appears.
    while (!fs::exists(out.path() / ".pendra-partial") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(fs::exists(out.path() / ".pendra-partial")) << "no staging folder appeared";
    kill(child, SIGTERM);
    // The usual exit status for a run ended by a signal: 128 + 15 = 143 for SIGTERM.
    EXPECT_EQ(pendra_test::waitFor(child), 128 + SIGTERM);
    EXPECT_EQ(filesUnder(out.path()), std::vector<std::string>{"dataset_description.json"});
    EXPECT_FALSE(fs::exists(out.path() / ".pendra-partial"));
    // is_empty throws on a path that does not exist, so the work folder itself has to remain and
    // only its contents must go.
    EXPECT_TRUE(fs::is_empty(work.path() / "w"));
}

TEST_F(PhantomDataset, AParticipantWithoutAPairFailsInOneLineAndTheOthersGoOn) {
    const RunResult run = bids({"participant", "--participant-label", "02", "01", "09"});
    // Status 1 means that some participants failed although the run went ahead; arguments refused
    // at the start give 2, as in the next test.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "sub-01: 1 field map, 2 series corrected\n");
    // The unknown label is reported ahead of sub-02, although it was given last, and the summary
    // lists the failures in that same order. With failures the summary goes to the error stream,
    // so the output above holds sub-01's line alone.
    EXPECT_EQ(run.err,
              "pendra bids: sub-09: no such participant in " + raw.path().string() +
                  "\n"
                  "pendra bids: sub-02: no pair of opposite phase encoding: neither fmap/*_epi "
                  "images (by B0FieldIdentifier, IntendedFor or dir-) nor bold or dwi runs that "
                  "differ in dir- alone\n"
                  "pendra bids: 3 participants, 1 session corrected, 0 kept from an earlier run, "
                  "2 failed (sub-09, sub-02)\n");
    EXPECT_FALSE(fs::exists(out.path() / "sub-02"));
    EXPECT_FALSE(fs::exists(out.path() / "sub-02.html"));
}

TEST_F(PhantomDataset, NothingIsWrittenInsideTheRawDataset) {
    const std::string inside = (raw.path() / "derivatives/pendra").string();
    const RunResult run = runPendra({"bids", raw.path().string(), inside, "participant"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "pendra bids: OUTPUT_DIR " + inside + " lies inside BIDS_DIR " +
                           raw.path().string() +
                           ": nothing is written inside the raw dataset; choose a folder outside "
                           "it (see 'pendra bids --help')\n");
    // Folders are part of the snapshot, so the refusal must come before even an empty
    // "derivatives" folder is made.
    EXPECT_EQ(contentsOf(raw.path()), before);
}

TEST_F(PhantomDataset, TheGroupStepGathersEveryFieldMapsFigures) {
    // The group step gathers what earlier participant runs left in the output folder, so one has
    // to finish first.
    ASSERT_EQ(bids({"participant", "--participant-label", "01"}).status, 0);
    const RunResult group = bids({"group"});
    ASSERT_EQ(group.status, 0) << group.err;
    const std::vector<std::string> rows = pendra_test::linesOf(readFile(out / "group_qc.tsv"));
    // The heading and one row, since sub-01 has a single field map.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0],
              "participant_id\tsession_id\tfmapid\tfound_by\tfield_low_hz\tfield_high_hz\t"
              "final_ncc\tmotion_mm\treliable\tcorrected");
    // Without a ses- level the session reads "n/a". The pair is reported as found by IntendedFor,
    // which both fmap sidecars of the fixture carry.
    EXPECT_THAT(rows[1], testing::StartsWith("sub-01\tn/a\tauto00000\tIntendedFor\t"));
    EXPECT_THAT(rows[1], testing::EndsWith("\tyes\t2")) << "reliable, two series corrected";
    std::vector<std::string> cells;
    std::istringstream row(rows[1]);
    for (std::string cell; std::getline(row, cell, '\t');) {
        cells.push_back(cell);
    }
    ASSERT_EQ(cells.size(), 10u);
    // Counted from zero, these are field_low_hz, field_high_hz, final_ncc and motion_mm. "n/a" in
    // one of them would mean that the figure was not found.
    for (std::size_t figure : {4, 5, 6, 7}) {
        EXPECT_NE(cells[figure], "n/a") << "column " << figure << " of " << rows[1];
    }
    // Column 6 is final_ncc. The checks above stop the test on a short row, and std::stod would
    // throw on text that is no number.
    EXPECT_GT(std::stod(cells[6]), 0.9) << "the corrected pair agrees";
    EXPECT_TRUE(fs::exists(out / "sub-01/fmap/sub-01_fmapid-auto00000_desc-motion_xfm.json"));
    // The link is relative because both pages lie at the top of the output folder, so the folder
    // can be moved as a whole.
    EXPECT_THAT(readFile(out / "group_qc.html"), testing::HasSubstr("href=\"sub-01.html\""));
}

}  // namespace

// Sessions are corrected one by one, and a field map is named alike
// whichever sessions a run is asked for: per participant, in session order.
TEST(BidsSessions, FieldMapsAreNumberedAlikeWhicheverSessionsARunIsAskedFor) {
    ScratchDirectory raw, out;
    const pendra_test::PhantomSeries series = pendra_test::phantomSeries(1);
    pendra_test::writeFile(raw.path() / "dataset_description.json",
                           "{\"Name\": \"sessions\", \"BIDSVersion\": \"1.9.0\"}");
    for (const std::string session : {"1", "2"}) {
        const fs::path fmap = raw.path() / ("sub-01/ses-" + session + "/fmap");
        const std::string prefix = "sub-01_ses-" + session;
        pendra_test::writeImage(fmap / (prefix + "_dir-AP_epi.nii.gz"), series.up);
        pendra_test::writeFile(fmap / (prefix + "_dir-AP_epi.json"), sidecar("j"));
        pendra_test::writeImage(fmap / (prefix + "_dir-PA_epi.nii.gz"), series.down);
        pendra_test::writeFile(fmap / (prefix + "_dir-PA_epi.json"), sidecar("j-"));
    }
    // The later session is asked for first and alone, which is the case where numbering only the
    // selected sessions would give it auto00000.
    const RunResult second = runPendra({"bids", raw.path().string(), out.path().string(),
                                        "participant", "--session-label", "ses-2"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out,
              "sub-01_ses-2: 1 field map, 0 series corrected\n"
              "pendra bids: 1 participant, 1 session corrected, 0 kept from an earlier run, 0 "
              "failed\n");
    // Number 1, not 0: the pair of ses-1 is counted although that session is not corrected in this
    // run.
    EXPECT_TRUE(
        fs::exists(out.path() /
                   "sub-01/ses-2/fmap/sub-01_ses-2_fmapid-auto00001_desc-preproc_fieldmap.nii.gz"));
    EXPECT_FALSE(fs::exists(out.path() / "sub-01/ses-1"));

    const RunResult all =
        runPendra({"bids", raw.path().string(), out.path().string(), "participant"});
    ASSERT_EQ(all.status, 0) << all.err;
    // ses-2 can be kept only because its name does not depend on the selection; ses-1 now takes
    // the number 0 left for it.
    EXPECT_EQ(all.out,
              "sub-01_ses-1: 1 field map, 0 series corrected\n"
              "sub-01_ses-2: finished before, kept (--force redoes it)\n"
              "pendra bids: 1 participant, 1 session corrected, 1 kept from an earlier run, 0 "
              "failed\n");
    EXPECT_TRUE(
        fs::exists(out.path() /
                   "sub-01/ses-1/fmap/sub-01_ses-1_fmapid-auto00000_desc-preproc_fieldmap.nii.gz"));
    // The participant's page covers both sessions, including the one kept from the earlier run.
    EXPECT_THAT(readFile(out / "sub-01.html"), testing::AllOf(testing::HasSubstr("sub-01 ses-1"),
                                                              testing::HasSubstr("sub-01 ses-2")));
}

TEST_F(PhantomDataset, TheWorkFolderKeepsNothingOnceASessionIsDone) {
    ScratchDirectory work;
    const RunResult run =
        bids({"participant", "--participant-label", "01", "--work-dir", work / "w"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The same state as after an interrupted run: the folder the caller named stays, and its
    // contents are gone.
    EXPECT_TRUE(fs::is_empty(work.path() / "w"));
    EXPECT_TRUE(fs::exists(out / "sub-01/func/sub-01_task-rest_desc-sdc_bold.nii.gz"));
    EXPECT_FALSE(fs::exists(out.path() / ".pendra-partial"));
}

// A series on another grid than its field map is corrected with the field
// carried onto its grid. A series its field map cannot correct fails the
// session, so that a rerun redoes it rather than keeping it as finished; the
// field map, its report and the series corrected are kept all the same, and
// the reasons name the derivative field map, never the staging folder.
TEST_F(PhantomDataset, ASeriesThatCannotBeCorrectedFailsItsSessionAndTheRestIsKept) {
    const fs::path root = raw.path();
    pendra_test::writeImage(root / "sub-03/fmap/sub-03_dir-AP_epi.nii.gz", {series.up[0]});
    pendra_test::writeFile(root / "sub-03/fmap/sub-03_dir-AP_epi.json", sidecar("j"));
    pendra_test::writeImage(root / "sub-03/fmap/sub-03_dir-PA_epi.nii.gz", {series.down[0]});
    pendra_test::writeFile(root / "sub-03/fmap/sub-03_dir-PA_epi.json", sidecar("j-"));
    // A 24 x 24 x 12 grid, which differs from that of the field map's pair, so the field has to be
    // resampled for it.
    const std::vector<Volume<float>> smaller =
        pendra_test::phantomSeries(1, 1, 2.0f, 24, 24, 12).up;
    const fs::path func = root / "sub-03/func";
    pendra_test::writeImage(func / "sub-03_task-rest_bold.nii.gz", smaller);
    pendra_test::writeFile(func / "sub-03_task-rest_bold.json", sidecar("j"));
    pendra_test::writeImage(func / "sub-03_task-slow_bold.nii.gz", {series.up[1]});
    // Written by hand to leave out the readout time. The root's sidecar is for task-rest only, so
    // this run inherits none either.
    pendra_test::writeFile(func / "sub-03_task-slow_bold.json",
                           R"({"PhaseEncodingDirection": "j"})");
    pendra_test::writeImage(func / "sub-03_task-bare_bold.nii.gz", smaller);
    {
        pendra::NiftiImage image = pendra::NiftiImage::read(func / "sub-03_task-bare_bold.nii.gz");
        // With both codes at zero the header gives no voxel-to-world transform. The grid differs
        // from the field map's too, so there is no way to place the field on it.
        image.header().qform_code = image.header().sform_code = 0;
        image.write(func / "sub-03_task-bare_bold.nii.gz");
    }
    // A complete sidecar, so the missing transform is the only reason for this series to fail.
    pendra_test::writeFile(func / "sub-03_task-bare_bold.json", sidecar("j"));

    const std::string fieldmap = "sub-03/fmap/sub-03_fmapid-auto00000_desc-preproc_fieldmap.nii.gz";
    const std::string bare = (func / "sub-03_task-bare_bold.nii.gz").string();
    // Both reasons are joined in one line by "; ". The session counts as failed, not corrected,
    // although one of its three series was.
    const std::string failure =
        "pendra bids: sub-03: sub-03/func/sub-03_task-bare_bold.nii.gz cannot be corrected: " +
        (out / fieldmap) + " and " + bare +
        " are on different grids, and the field map in Hz can be carried onto the series' grid "
        "only through both images' voxel-to-world transforms (qform or sform): " +
        bare +
        " has none; sub-03/func/sub-03_task-slow_bold.nii.gz cannot be corrected: no "
        "TotalReadoutTime or EffectiveEchoSpacing in its sidecars\n"
        "pendra bids: 1 participant, 0 sessions corrected, 0 kept from an earlier run, 1 failed "
        "(sub-03)\n";
    const RunResult run = bids({"participant", "--participant-label", "03"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, failure);
    EXPECT_EQ(run.out, "");
    // The log is there but log/sub-03_pendra.json is not: without that record the session is not
    // taken as finished. Neither failed series leaves an image, a sidecar or a figure.
    EXPECT_EQ(filesUnder(out.path() / "sub-03"),
              (std::vector<std::string>{
                  "figures/sub-03_fmapid-auto00000_desc-pepolar_fieldmap.png",
                  "figures/sub-03_fmapid-auto00000_desc-sdc_report.html",
                  "figures/sub-03_task-rest_desc-sdc_bold.png",
                  "fmap/sub-03_fmapid-auto00000_desc-magnitude_fieldmap.nii.gz",
                  "fmap/sub-03_fmapid-auto00000_desc-motion_xfm.json",
                  "fmap/sub-03_fmapid-auto00000_desc-preproc_fieldmap.json",
                  "fmap/sub-03_fmapid-auto00000_desc-preproc_fieldmap.nii.gz",
                  "func/sub-03_task-rest_desc-sdc_bold.json",
                  "func/sub-03_task-rest_desc-sdc_bold.nii.gz",
                  "log/sub-03_pendra.log",
              }));
    EXPECT_FALSE(fs::exists(out.path() / ".pendra-partial"));
    // The corrected series keeps its own grid: the field was carried to the series, not the series
    // to the field.
    EXPECT_EQ(
        pendra::NiftiImage::readHeader(out / "sub-03/func/sub-03_task-rest_desc-sdc_bold.nii.gz")
            .extents(),
        glm::ivec3(24, 24, 12));
    const nlohmann::json fieldSidecar = nlohmann::json::parse(
        readFile(out / "sub-03/fmap/sub-03_fmapid-auto00000_desc-preproc_fieldmap.json"));
    // Names only the series that was corrected, not the two this field map could not serve.
    EXPECT_EQ(fieldSidecar["IntendedFor"],
              nlohmann::json::array({"bids:raw:sub-03/func/sub-03_task-rest_bold.nii.gz"}));

    // No record: the next run redoes the session, and fails it alike.
    const RunResult rerun = bids({"participant", "--participant-label", "03"});
    // The same failure again, rather than "finished before, kept", although the field map and one
    // corrected series are already in place.
    EXPECT_EQ(rerun.status, 1);
    EXPECT_EQ(rerun.err, failure);
}
