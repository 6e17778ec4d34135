// The engine's entry points on their own: the pair given in memory yields
// what the projects on disk yield (maps, log, corrected volumes), the typed
// errors with the tasks' texts, and the apply task's list handling, all with
// maps kept in memory instead of the host's files.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "MKLBridge.h"
#include "engine.h"
#include "openproject.h"
#include "outputnames.h"
#include "phantom_files.h"
#include "project_fixture.h"
#include "scratch_directory.h"

namespace {

using pendra_test::ScratchDirectory;
using pendra_test::Voxels;
using pendra_test::voxelsOf;

// Maps by path, and the saves in order.
class MemoryMaps : public MapStore {
  public:
    // Asking for a path that was neither saved nor put in by the test throws std::out_of_range
    // from at, so an unexpected load fails the test rather than yielding an empty map.
    Volume<float> load(const std::string& path) override { return maps.at(path); }
    // A second save to the same path replaces the map but adds another entry to saves, so repeated
    // or reordered saves remain visible to the comparisons.
    void save(const Volume<float>& map, MapRole role, const std::string& path) override {
        maps[path] = map;
        saves.emplace_back(path, role);
    }
    std::map<std::string, Volume<float>> maps;
    std::vector<std::pair<std::string, MapRole>> saves;
};

// The log's messages without the processor time, which differs between runs.
class RecordedLog {
  public:
    // The callback holds this object's address, so a copied or moved RecordedLog would go on
    // writing into the original's messages. The messages are declared before log_ and thus are
    // built first and destroyed last, which keeps the vector alive for as long as the log can call
    // back.
    RecordedLog()
        : log_([this](char* text) {
              // rfind with position 0 can match only at the start of the text, so it is a prefix
              // test: a message that merely mentions the time further on is still recorded.
              if (std::string(text).rfind("\nTime taken: ", 0) != 0) {
                  messages.emplace_back(text);
              }
          }) {}
    TNKTLog& log() { return log_; }
    std::vector<std::string> messages;

  private:
    TNKTLog log_;
};

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(InitMKLAccess()); }

    // A small phantom pair of three volumes, as FMR projects.
    pendra::PhantomFiles writePair(const ScratchDirectory& dir) const {
        std::vector<phantom::Pair> volumes;
        // Seeds 1, 2 and 3 are meant to make the volumes differ from one another, so that using
        // the wrong volume index changes the result.
        for (int t = 0; t < 3; ++t) {
            phantom::Options options;
            options.nx = 20;
            options.ny = 24;
            options.nz = 10;
            options.maxDisplacement = 2.0f;
            options.seed = 1 + t;
            volumes.push_back(phantom::makePair(options));
        }
        return pendra::writePhantom(dir.path().string(), volumes, pendra::ProjectKind::Fmr,
                                    pendra::SampleType::Float32);
    }

    // The volumes are moved out of the local project, which ends here, and the path becomes the
    // series' name. The engine derives the map file names from that name, so it must be the
    // project's path for the names to agree with a run on the files.
    static ImageSeries seriesOf(const std::string& path) {
        Project project = openProject(path);
        return {path, std::move(project.volumes()), project.voxelSize()};
    }
};

struct Case {
    const char* name;
    PhaseEncodingAxis axis;
    Algorithm algorithm;
    Measure measure;
    bool jacobian;
    bool derivative;
    bool apply;
};

// Each case runs the same request twice, once on series held in memory and once on the project
// paths, with a map store and a log of its own for each run. The two are then compared with each
// other, so no reference figures are stored here.
TEST_F(EngineTest, ThePairInMemoryGivesTheMapsLogAndCorrectionsOfTheProjects) {
    // Between them the cases cover the three algorithms, both axes and both measures, and each of
    // the switches on and off. A new option needs a row here to be compared between the two entry
    // points.
    const Case cases[] = {
        {"full, NCC, Jacobian, derivative, apply", PhaseEncodingAxis::Y, Algorithm::Full,
         Measure::NCC, true, true, true},
        {"full, SSD, along x, apply", PhaseEncodingAxis::X, Algorithm::Full, Measure::SSD, false,
         false, true},
        {"column-wise, along x, derivative", PhaseEncodingAxis::X, Algorithm::ColumnWise,
         Measure::NCC, false, true, false},
        {"transport, along x, Jacobian, apply", PhaseEncodingAxis::X, Algorithm::Transport,
         Measure::NCC, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDirectory dir;
        const pendra::PhantomFiles files = writePair(dir);
        EstimateRequest request;
        request.firstProject = files.ap;
        request.secondProject = files.pa;
        // Indices count from 0, so these are the second and third of the three volumes. Two
        // different indices, neither of them 0, would expose an entry point that ignores them or
        // swaps them.
        request.firstVolume = 1;
        request.secondVolume = 2;
        request.phaseEncoding = c.axis;
        request.algorithm = c.algorithm;
        request.estimate.measure = c.measure;
        request.estimate.jacobian = c.jacobian;
        request.saveDerivative = c.derivative;
        request.applyToInput = c.apply;

        // The images are loaded before either run, so the corrected projects that the second run
        // writes cannot influence them.
        EstimateImages images{seriesOf(files.ap), seriesOf(files.pa)};
        MemoryMaps inMemory;
        RecordedLog memoryLog;
        const EstimateResult fromImages =
            runEstimate(std::move(images), request, inMemory, memoryLog.log());

        MemoryMaps fromDisk;
        RecordedLog diskLog;
        const EstimateResult fromProjects = runEstimate(request, fromDisk, diskLog.log());

        EXPECT_EQ(memoryLog.messages, diskLog.messages);
        EXPECT_EQ(inMemory.saves, fromDisk.saves);
        EXPECT_EQ(voxelsOf(fromImages.firstMap), voxelsOf(fromProjects.firstMap));
        EXPECT_EQ(voxelsOf(fromImages.secondMap), voxelsOf(fromProjects.secondMap));
        // The second map is the first with its sign reversed, voxel for voxel, because the two
        // images are displaced in opposite directions along the phase encoding axis.
        EXPECT_EQ(voxelsOf(fromImages.secondMap), voxelsOf(fromImages.firstMap * -1.0f));
        EXPECT_EQ(voxelsOf(fromDisk.maps.at(vdm_filename(files.ap))),
                  voxelsOf(fromProjects.firstMap));
        // A derivative that was not asked for stays a volume of size 0; the comparison on the next
        // line then holds between two empty results.
        EXPECT_EQ(fromImages.firstDerivative.size() != 0, c.derivative);
        EXPECT_EQ(voxelsOf(fromImages.firstDerivative), voxelsOf(fromProjects.firstDerivative));
        if (c.apply) {
            // The correction covers the whole series of 3 volumes, not just the one volume picked
            // for the estimate.
            ASSERT_EQ(fromImages.firstCorrected.size(), 3u);
            // The corrected project on disk comes from the run on the projects, so this compares
            // the volumes returned in memory with those the other entry point wrote to its files.
            const std::vector<Voxels> copy = pendra_test::projectVolumes(undist_filename(files.pa));
            ASSERT_EQ(copy.size(), 3u);
            for (std::size_t t = 0; t < copy.size(); ++t) {
                EXPECT_EQ(voxelsOf(fromImages.secondCorrected[t]), copy[t]) << "volume " << t;
            }
        } else {
            EXPECT_TRUE(fromImages.firstCorrected.empty());
        }
        // The order matters, as whole vectors are compared: both displacement maps first, then
        // both derivatives if they were asked for.
        std::vector<std::string> written = {vdm_filename(files.ap), vdm_filename(files.pa)};
        if (c.derivative) {
            written.push_back(vdmderiv_filename(files.ap));
            written.push_back(vdmderiv_filename(files.pa));
        }
        EXPECT_EQ(fromImages.written, written);
        // Only the run on projects adds corrected copies to its list, a project file and its data
        // file for each input. That is why the in-memory list is checked before these names are
        // appended.
        if (c.apply) {
            for (const std::string& project : {files.ap, files.pa}) {
                written.push_back(undist_filename(project));
                written.push_back(dataFileName(undist_filename(project)));
            }
        }
        EXPECT_EQ(fromProjects.written, written);
    }
}

// Each refusal comes before anything is logged or saved, with its own type
// and the task's text.
TEST_F(EngineTest, ARefusedPairThrowsItsErrorTypeBeforeAnythingIsLoggedOrSaved) {
    // Builds a series of count equal volumes filled with 1. The refusals depend on counts,
    // extents, indices and voxel sizes, so the content need not be a real image.
    const auto series = [](const std::string& name, int count, glm::ivec3 extents,
                           glm::dvec3 voxel = glm::dvec3(2.0)) {
        return ImageSeries{name, std::vector<Volume<float>>(count, Volume<float>(extents, 1.0f)),
                           voxel};
    };
    const glm::ivec3 e(8, 10, 4);
    struct Refusal {
        const char* name;
        EstimateImages images;
        int firstVolume, secondVolume;
        std::string text;
        // A plain function pointer lets rows with different exception types share one struct.
        bool (*hasType)(const std::exception&);
    };
    // The argument is a null pointer that is never dereferenced; only its static type is used, to
    // name the target of the dynamic_cast. The unary plus turns the captureless inner lambda into
    // the function pointer that hasType stores.
    const auto is = [](auto* typed) {
        return +[](const std::exception& error) {
            return dynamic_cast<const std::remove_pointer_t<decltype(typed)>*>(&error) != nullptr;
        };
    };
    // Each row breaks one condition and keeps the others valid, so the expected error cannot be
    // masked by another. Index 3 in a series of 3 is the first one out of range. Index -1 appears
    // in the text as 4294967295, which is its value as a 32-bit unsigned number, 2^32 - 1.
    Refusal refusals[] = {
        {"no volumes",
         {series("a", 0, e), series("b", 1, e)},
         0,
         0,
         "Project a holds no volumes.",
         is(static_cast<EmptyProjectError*>(nullptr))},
        {"other extents",
         {series("a", 1, e), series("b", 1, glm::ivec3(8, 10, 5))},
         0,
         0,
         "All datasets must have the same dimensions!",
         is(static_cast<DimensionMismatch*>(nullptr))},
        {"first index",
         {series("a", 3, e), series("b", 1, e)},
         3,
         0,
         "Cannot use volume 3 of file a, which has only 3 volumes.",
         is(static_cast<VolumeIndexError*>(nullptr))},
        {"negative second index",
         {series("a", 1, e), series("b", 4, e)},
         0,
         -1,
         "Cannot use volume 4294967295 of file b, which has only 4 volumes.",
         is(static_cast<VolumeIndexError*>(nullptr))},
        {"voxel size",
         {series("a", 1, e, glm::dvec3(2.0, 0.0, 2.0)), series("b", 1, e)},
         0,
         0,
         "Cannot estimate with the voxel size of a: InplaneResolutionX 2, InplaneResolutionY 0, "
         "SliceThickness + SliceGap 2 (each must be a positive number).",
         is(static_cast<VoxelSizeError*>(nullptr))},
    };
    // The reference is not const because the images are moved into runEstimate, so each row can be
    // used only once.
    for (Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        EstimateRequest request;
        request.firstVolume = refusal.firstVolume;
        request.secondVolume = refusal.secondVolume;
        MemoryMaps maps;
        RecordedLog log;
        try {
            runEstimate(std::move(refusal.images), request, maps, log.log());
            // Reached only when runEstimate returns normally; without it a missing refusal would
            // pass unnoticed. An exception that is not a TaskError is not caught here and makes
            // GoogleTest fail the test.
            ADD_FAILURE() << "no error";
        } catch (const TaskError& error) {
            EXPECT_EQ(error.what(), refusal.text);
            EXPECT_TRUE(refusal.hasType(error));
        }
        EXPECT_TRUE(log.messages.empty());
        EXPECT_TRUE(maps.saves.empty());
    }
}

// The list is worked through in order, names of other files passed over; a
// map of other extents than the projects' stops the task at the first.
TEST_F(EngineTest, ApplyCorrectsTheProjectsInOrderAndStopsAtTheFirstOfOtherExtents) {
    const ScratchDirectory dir;
    const pendra::PhantomFiles files = writePair(dir);
    MemoryMaps maps;
    maps.maps["map"] = Volume<float>(glm::ivec3(20, 24, 10), 0.5f);
    // One slice fewer than the 10 of the phantom, so that the mismatch is in a single extent.
    maps.maps["small"] = Volume<float>(glm::ivec3(20, 24, 9), 0.5f);
    ApplyRequest request;
    request.map = "map";
    // The text file stands between the two projects, so the second is corrected only if the loop
    // goes on after passing a name over.
    request.projects = {files.ap, dir.file("notes.txt"), files.pa};
    request.jacobian = true;
    RecordedLog log;
    const ApplyResult result = runApply(request, maps, log.log());
    EXPECT_EQ(result.corrected, (std::vector<std::string>{files.ap, files.pa}));
    EXPECT_EQ(result.written,
              (std::vector<std::string>{
                  undist_filename(files.ap), dataFileName(undist_filename(files.ap)),
                  undist_filename(files.pa), dataFileName(undist_filename(files.pa))}));
    EXPECT_EQ(log.messages,
              (std::vector<std::string>{"Loading VDM...", "Applying VDM...", "Done."}));

    // The expected voxels are computed here with the same map, axis and Jacobian setting as the
    // request, the axis Y being the one the request has by default. The untouched input project is
    // read again for this, and its copy must match bit for bit what the correction gives.
    const Correction correction(maps.maps["map"], {PhaseEncodingAxis::Y, true});
    const Project original = openProject(files.pa);
    const std::vector<Voxels> copy = pendra_test::projectVolumes(undist_filename(files.pa));
    // The sizes are asserted first because the loop indexes both lists.
    ASSERT_EQ(copy.size(), original.volumes().size());
    for (std::size_t t = 0; t < copy.size(); ++t) {
        EXPECT_EQ(copy[t], voxelsOf(correction(original.volumes()[t])));
    }

    request.map = "small";
    RecordedLog failing;
    EXPECT_THROW(runApply(request, maps, failing.log()), DimensionMismatch);
    // The mismatch is found only after the map is loaded and the work announced, so both messages
    // appear, but "Done." must not.
    EXPECT_EQ(failing.messages, (std::vector<std::string>{"Loading VDM...", "Applying VDM..."}));
}

// The figures of the result are the numbers the log states: each message
// written again from them is the message, for the full and the column-wise
// estimate.
TEST_F(EngineTest, TheResultsFiguresAreTheNumbersOfTheLog) {
    const ScratchDirectory dir;
    const pendra::PhantomFiles files = writePair(dir);
    for (const Algorithm algorithm : {Algorithm::Full, Algorithm::ColumnWise}) {
        EstimateRequest request;
        request.algorithm = algorithm;
        request.estimate.measure = Measure::SSD;
        std::vector<std::string> messages;
        // Every message is kept here, the processor time included, because the result holds that
        // figure too and the line can be rebuilt from it.
        TNKTLog log([&messages](char* text) { messages.emplace_back(text); });
        MemoryMaps maps;
        const EstimateResult result =
            runEstimate(EstimateImages{seriesOf(files.ap), seriesOf(files.pa)}, request, maps, log);
        const EstimateFigures& figures = result.figures;
        // Writes a number with a stream's default format of six significant digits, so 0.123456789
        // becomes 0.123457. The comparison depends on the log using the same format; a changed
        // precision there has to be followed here.
        const auto text = [](auto value) {
            std::ostringstream out;
            out << value;
            return out.str();
        };
        // These three messages are common to both algorithms. value() throws if a figure is
        // absent, so a missing one fails the test instead of being printed.
        std::vector<std::string> stated = {
            "Estimating voxel displacement maps...",
            "SSD of original AP and PA volumes: " + text(figures.originalSsd.value()),
            "SSD after applying column wise VDM: " + text(figures.columnWiseSsd.value())};
        // Only the full estimate goes on to the local optimizations. Its messages are appended in
        // the order of the log: the smoothed map, three levels of two lines each, then the other
        // measure, the time and the verdict.
        if (algorithm == Algorithm::Full) {
            ASSERT_EQ(figures.measure, Measure::SSD);
            ASSERT_EQ(figures.levels.size(), 3u);
            stated.push_back("SSD after applying smoothed VDM: " + text(*figures.smoothed));
            stated.push_back("\nStarting local optimizations");
            for (const LevelFigures& level : figures.levels) {
                stated.push_back("Smoothed (" + text(level.sigma) + ") and needed " +
                                 text(level.repairs) +
                                 " iterations to improve inverse consistency");
                stated.push_back("Finished iteration with SSD: " + text(*level.measureAfter));
            }
            // The request optimizes SSD, so the measure reported beside it is NCC.
            ASSERT_EQ(figures.otherMeasure, Measure::NCC);
            stated.push_back("Other distance measure NCC: " + text(*figures.otherAfter));
            stated.push_back("\nTime taken: " + text(*figures.processorSeconds));
            stated.push_back("Inverse consistency check VDM: " + *figures.verdict);
        } else {
            // The column-wise estimate ends before the local optimizations, so it reports no
            // measure for them and no levels.
            EXPECT_FALSE(figures.measure.has_value());
            EXPECT_TRUE(figures.levels.empty());
        }
        stated.push_back("Saving voxel displacement maps to .map files...");
        stated.push_back("Done.");
        EXPECT_EQ(messages, stated);
    }
}

// A volume without a structure leaves the measures undefined: the log then
// says so in words, never as "nan", and no verdict passes.
TEST_F(EngineTest, ABlankConstantOrNaNVolumeGivesNoNanAndNoPassedVerdict) {
    const ScratchDirectory dir;
    const pendra::PhantomFiles files = writePair(dir);
    const ImageSeries ap = seriesOf(files.ap);
    const ImageSeries pa = seriesOf(files.pa);
    const glm::ivec3 dims = ap.volumes.front().dimensions();
    const Volume<float> blank(dims, 0.0f);
    const Volume<float> constant(dims, 250.0f);
    const Volume<float> notANumber(dims, std::nanf(""));
    // A tenth of the voxels NaN: usable for the volume checks, yet NaN in
    // every sum over the image.
    Volume<float> someNotANumber = ap.volumes.front();
    // With 20 x 24 x 10 = 4800 voxels, this sets 480 of them, starting with the first.
    for (int i = 0; i < someNotANumber.size(); i += 10) {
        someNotANumber.data()[i] = std::nanf("");
    }
    // The members are references, so the volumes they name have to outlive the table; they are the
    // locals above and the two loaded series.
    struct VolumeCase {
        const char* name;
        const Volume<float>& first;
        const Volume<float>& second;
    };
    const VolumeCase volumeCases[] = {{"blank AP", blank, pa.volumes.front()},
                                      {"constant AP", constant, pa.volumes.front()},
                                      {"NaN AP", notANumber, pa.volumes.front()},
                                      {"blank pair", blank, blank},
                                      {"constant PA", ap.volumes.front(), constant},
                                      {"some NaN in PA", ap.volumes.front(), someNotANumber}};
    struct RequestCase {
        const char* name;
        Algorithm algorithm;
        bool jacobian;
        bool motion;
    };
    // With six volume cases this gives 24 runs. Motion is switched on in a single row, the only
    // one in which an exception is accepted.
    const RequestCase requestCases[] = {{"full", Algorithm::Full, false, false},
                                        {"full, Jacobian, motion", Algorithm::Full, true, true},
                                        {"transport", Algorithm::Transport, true, false},
                                        {"column-wise", Algorithm::ColumnWise, false, false}};
    for (const VolumeCase& v : volumeCases) {
        for (const RequestCase& r : requestCases) {
            SCOPED_TRACE(std::string(v.name) + ", " + r.name);
            EstimateRequest request;
            request.algorithm = r.algorithm;
            request.estimate.jacobian = r.jacobian;
            request.motion = r.motion;
            std::vector<std::string> messages;
            // The log is declared after the vector its callback writes to and is therefore
            // destroyed before it.
            TNKTLog log([&messages](char* text) { messages.emplace_back(text); });
            MemoryMaps maps;
            EstimateResult result;
            try {
                result = runEstimate(EstimateImages{{"ap.fmr", {v.first}, ap.voxelSize},
                                                    {"pa.fmr", {v.second}, pa.voxelSize}},
                                     request, maps, log);
            } catch (const std::exception& error) {
                // With motion, an unusable volume is refused instead.
                EXPECT_TRUE(r.motion) << error.what();
                // A refusal has to come before the first message, and there is no result to
                // examine afterwards, hence the continue.
                EXPECT_TRUE(messages.empty());
                continue;
            }
            for (const std::string& message : messages) {
                // The search is for bare substrings in lower case, so a new message with a word
                // such as "information" would fail on "inf" without any undefined number in it.
                EXPECT_EQ(message.find("nan"), std::string::npos) << message;
                EXPECT_EQ(message.find("inf"), std::string::npos) << message;
                EXPECT_EQ(message.find("PASSED"), std::string::npos) << message;
            }
            // The column-wise estimate makes no consistency check, so its verdict must be absent
            // rather than failed.
            if (r.algorithm == Algorithm::ColumnWise) {
                EXPECT_FALSE(result.figures.verdict);
            } else {
                ASSERT_TRUE(result.figures.verdict);
                // A verdict has to exist and to begin with "FAILED (", the opening of the reason
                // in brackets; rfind returns 0 only for a match at the very start.
                EXPECT_EQ(result.figures.verdict->rfind("FAILED (", 0), 0u)
                    << *result.figures.verdict;
            }
        }
    }
}

}  // namespace
