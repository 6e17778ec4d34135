// The correction of a series volume by volume: the same volumes as the
// correction of each on its own, in order, for any number of threads; a
// failure stops it and reaches the caller; and a project corrected volume by
// volume gives the files of the project corrected whole, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "MKLBridge.h"
#include "openproject.h"
#include "outputnames.h"
#include "phantom_files.h"
#include "project_fixture.h"
#include "scratch_directory.h"
#include "seriescorrection.h"
#include "threads_setting.h"

namespace {

using pendra_test::readFile;
using pendra_test::ScratchDirectory;
using pendra_test::ThreadsSetting;
using pendra_test::Voxels;
using pendra_test::voxelsOf;

// Compares the volume-by-volume correction with the plain one and demands equal results. For
// correctSeries, MemorySource generates the volumes in turn and MemorySink records what is
// written, so no files are needed, and the reference is Correction applied to each volume alone.
// For correctProjectSeries, the same phantom series is written to two directories; one is
// corrected as a whole, the other from a header-only project through ProjectVolumeReader, and the
// resulting files are compared. Failures are provoked by a source that throws and by a data file
// cut short after opening.
constexpr int kNx = 12, kNy = 16, kNz = 5;

// Volume t: a smooth pattern that changes from volume to volume.
Volume<float> seriesVolume(int t) {
    Volume<float> volume(kNx, kNy, kNz);
    for (int z = 0; z < kNz; ++z) {
        for (int y = 0; y < kNy; ++y) {
            for (int x = 0; x < kNx; ++x) {
                // x runs fastest, then y, then z. For x = 6, y = 3, z = 2, t = 1 the value is 100
                // + 10 + 9 - 6 + 7 = 120. Neighbouring volumes differ by 7 in every voxel, so a
                // mix-up of volumes shows.
                volume.data()[(z * kNy + y) * kNx + x] =
                    100.0f + 10.0f * static_cast<float>(x % 5) + static_cast<float>(y * y) -
                    3.0f * static_cast<float>(z) + 7.0f * static_cast<float>(t);
            }
        }
    }
    return volume;
}

Volume<float> rampMap() {
    Volume<float> map(kNx, kNy, kNz);
    for (int i = 0; i < map.size(); ++i) {
        // Runs from -0.7 at i % 97 = 0 to 1.22 at 96, so the map has displacements of both signs.
        // As 97 is no multiple of the row length 12, the values vary along x and along y.
        map.data()[i] = 0.02f * static_cast<float>(i % 97) - 0.7f;
    }
    return map;
}

class MemorySource : public VolumeSource {
  public:
    // next_ starts at 0 and only grows, so the default of -1 is never reached and the source does
    // not fail.
    MemorySource(int count, int failAt = -1) : count_(count), failAt_(failAt) {}
    int volumeCount() const override { return count_; }
    glm::ivec3 extents() const override { return glm::ivec3(kNx, kNy, kNz); }
    void readNext(Volume<float>& volume) override {
        // Thrown before next_ advances: with failAt 17 volumes 0 to 16 are delivered, and any
        // further call fails again. next_ has no lock, so calls must not overlap.
        if (next_ == failAt_) {
            throw std::runtime_error("volume " + std::to_string(next_) + " cannot be read");
        }
        volume.copyData(seriesVolume(next_++).data());
    }

  private:
    int count_, failAt_;
    int next_ = 0;
};

// Keeps the written volumes (as their floats' bytes) in the order written.
class MemorySink : public VolumeSink {
  public:
    // Keeps the exact bytes of the floats, so the comparison later involves no rounding. It works
    // on its arguments alone, whereas write appends to the shared lists without a lock and so
    // relies on calls that do not overlap.
    void encode(int, const Volume<float>& corrected, std::vector<unsigned char>& bytes) override {
        const auto* first = reinterpret_cast<const unsigned char*>(corrected.data());
        bytes.assign(first, first + corrected.size() * sizeof(float));
    }
    void write(int t, const std::vector<unsigned char>& bytes) override {
        order.push_back(t);
        Voxels voxels(bytes.size() / sizeof(float));
        // Copied instead of read through a cast pointer, as a byte buffer may not be accessed as
        // floats.
        std::memcpy(voxels.data(), bytes.data(), bytes.size());
        volumes.push_back(voxels);
    }
    std::vector<int> order;
    std::vector<Voxels> volumes;
};

struct ThreadsCase {
    const char* threads;
    PhaseEncodingAxis axis;
    bool jacobian;
};

class SeriesCorrectionTest : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(SeriesCorrectionTest, GivesEachVolumeAsCorrectedAloneInOrderWithProgress) {
    const ThreadsCase& c = GetParam();
    // A named object, so it lives until the end of the test; a temporary would be destroyed before
    // the correction starts.
    const ThreadsSetting threads(c.threads);
    // With the axis along x the map is in the projects' orientation all the same.
    const Correction correction(rampMap(), {c.axis, c.jacobian});
    // 23 is a multiple of neither 3 nor 4, so groups of one volume per thread would leave an
    // incomplete last one.
    const int count = 23;
    MemorySource source(count);
    MemorySink sink;
    std::vector<int> progress;
    correctSeries(correction, source, sink, [&](int done, int total) {
        EXPECT_EQ(total, count);
        progress.push_back(done);
    });
    // ASSERT, because the loop below indexes the sink's lists up to count.
    ASSERT_EQ(static_cast<int>(sink.volumes.size()), count);
    for (int t = 0; t < count; ++t) {
        EXPECT_EQ(sink.order[t], t);
        EXPECT_EQ(progress[t], t + 1);
        // Equality without a tolerance: the number of threads may not change even the last bit of
        // a voxel's value.
        EXPECT_EQ(sink.volumes[t], voxelsOf(correction(seriesVolume(t)))) << "volume " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, SeriesCorrectionTest,
                         ::testing::Values(ThreadsCase{"1", PhaseEncodingAxis::Y, false},
                                           ThreadsCase{"4", PhaseEncodingAxis::Y, true},
                                           ThreadsCase{"3", PhaseEncodingAxis::X, true}));

TEST(SeriesCorrection, AFailureStopsTheSeriesAndReachesTheCaller) {
    const ThreadsSetting threads("4");
    const Correction correction(rampMap(), {PhaseEncodingAxis::Y, false});
    MemorySource source(40, 17);
    MemorySink sink;
    // EXPECT_THROW checks only the type, so the inner handler compares the text and then throws
    // the same exception on.
    EXPECT_THROW(
        {
            try {
                correctSeries(correction, source, sink, nullptr);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "volume 17 cannot be read");
                throw;
            }
        },
        std::runtime_error);
    // Only volumes 0 to 16 were ever delivered, so 17 is the upper limit. Fewer are accepted,
    // since volumes already read may still be unwritten when the failure stops the series.
    EXPECT_LE(sink.volumes.size(), 17u);
}

struct ProjectCase {
    const char* name;
    pendra::ProjectKind kind;
    pendra::SampleType sample;
    PhaseEncodingAxis axis;
    bool jacobian;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the case by name.
void PrintTo(const ProjectCase& c, std::ostream* out) {
    *out << c.name;
}

class ProjectSeriesTest : public ::testing::TestWithParam<ProjectCase> {
  protected:
    void SetUp() override { ASSERT_TRUE(InitMKLAccess()); }

    // Three volumes of a small phantom, and its true map.
    static Volume<float> writeSeries(const ScratchDirectory& dir, const ProjectCase& c,
                                     pendra::PhantomFiles& files) {
        std::vector<phantom::Pair> pairs;
        for (int t = 0; t < 3; ++t) {
            phantom::Options options;
            options.nx = 20;
            options.ny = 24;
            options.nz = 8;
            options.maxDisplacement = 2.0f;
            // The seed changes only the noise, so all three pairs share one displacement field and
            // the first pair's map holds for the whole series. Fixed seeds also make repeated
            // calls write the same voxels.
            options.seed = 1 + t;
            pairs.push_back(phantom::makePair(options));
        }
        files = pendra::writePhantom(dir.path().string(), pairs, c.kind, c.sample);
        // Must have the extents set in the options above, as the displacement is copied in as a
        // flat array.
        Volume<float> map(20, 24, 8);
        map.copyData(pairs.front().displacement.data());
        return map;
    }
};

TEST_P(ProjectSeriesTest, WritesTheFilesOfTheWholeProjectsCorrection) {
    const ProjectCase& c = GetParam();
    // Separate directories keep the two corrected copies, which get their names from the input
    // files, from overwriting each other.
    ScratchDirectory whole, streamed;
    pendra::PhantomFiles wholeFiles, streamedFiles;
    const Volume<float> map = writeSeries(whole, c, wholeFiles);
    writeSeries(streamed, c, streamedFiles);
    const Correction correction(map, {c.axis, c.jacobian});

    Project project = openProject(wholeFiles.ap);
    const std::string wholeCopy = correctProject(correction, project);

    // Leaves the voxels unloaded; they come from the reader, one volume at a time.
    Project header = openProject(streamedFiles.ap, ProjectData::HeaderOnly);
    ProjectVolumeReader volumes(header);
    const std::string streamedCopy = correctProjectSeries(correction, header, volumes, nullptr);

    EXPECT_EQ(streamedCopy, undist_filename(streamedFiles.ap));
    // The copies lie in different directories, so this also requires that the header contains no
    // path of its own directory.
    EXPECT_EQ(readFile(streamedCopy), readFile(wholeCopy));
    EXPECT_EQ(readFile(dataFileName(streamedCopy)), readFile(dataFileName(wholeCopy)));
    // The project in memory must be changed alike by both ways, not just the files on disk.
    EXPECT_EQ(header.header().Prefix.value(), project.header().Prefix.value());
}

// Both project kinds are run with both sample types; the axis along x and the Jacobian are spread
// over these four cases.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProjectSeriesTest,
    ::testing::Values(ProjectCase{"FmrFloat", pendra::ProjectKind::Fmr, pendra::SampleType::Float32,
                                  PhaseEncodingAxis::Y, false},
                      ProjectCase{"FmrInt16AlongXWithJacobian", pendra::ProjectKind::Fmr,
                                  pendra::SampleType::Int16, PhaseEncodingAxis::X, true},
                      ProjectCase{"DmrFloatWithJacobian", pendra::ProjectKind::Dmr,
                                  pendra::SampleType::Float32, PhaseEncodingAxis::Y, true},
                      ProjectCase{"DmrInt16", pendra::ProjectKind::Dmr, pendra::SampleType::Int16,
                                  PhaseEncodingAxis::Y, false}),
    [](const ::testing::TestParamInfo<ProjectCase>& info) { return std::string(info.param.name); });

// A data file that loses its end after it was checked fails while it is
// read: neither the copy's header nor its data file is left behind.
TEST_F(ProjectSeriesTest, AFailureHalfwayLeavesNoCopy) {
    ScratchDirectory dir;
    pendra::PhantomFiles files;
    // The case is passed in directly, since a TEST_F has no parameter and GetParam would fail
    // here.
    const Volume<float> map = writeSeries(
        dir,
        {"", pendra::ProjectKind::Fmr, pendra::SampleType::Float32, PhaseEncodingAxis::Y, false},
        files);
    Project header = openProject(files.ap, ProjectData::HeaderOnly);
    ProjectVolumeReader volumes(header);
    // Has to follow the opening of the project and the reader, which still see the full file; cut
    // earlier, the file could be refused before any correction starts.
    std::filesystem::resize_file(files.apData, std::filesystem::file_size(files.apData) / 2);
    const Correction correction(map, {PhaseEncodingAxis::Y, false});
    try {
        correctProjectSeries(correction, header, volumes, nullptr);
        FAIL() << "a short data file was read to its end";
    } catch (const ReadFileError& error) {
        EXPECT_EQ(std::string(error.what()), "Failed reading data file: " + files.apData);
    }
    // Scans the whole directory for the marker that corrected copies carry in their names, which
    // covers the header and the data file alike.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().string().find("_undist"), std::string::npos) << entry.path();
    }
}

}  // namespace
