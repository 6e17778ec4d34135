// The correction of a series volume by volume; see seriescorrection.h.
#include "seriescorrection.h"

#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <cstddef>

#include "assertion.h"
#include "outputnames.h"
#include "parallel.h"

namespace {

// The volumes in flight, each with the scratch of its correction (about four
// volumes of floats in all), stay within this, whatever the number of
// threads.
constexpr std::size_t kBytesInFlight = std::size_t{96} << 20;

// A volume on its way through the pipeline, reused for volume t + slots.
struct Slot {
    int t = 0;
    Volume<float> volume;
    std::vector<unsigned char> bytes;
};

class ProjectSource : public VolumeSource {
  public:
    explicit ProjectSource(ProjectVolumeReader& reader) : reader_(reader) {}
    int volumeCount() const override { return reader_.volumeCount(); }
    glm::ivec3 extents() const override { return reader_.extents(); }
    void readNext(Volume<float>& volume) override { reader_.read(next_++, volume); }

  private:
    ProjectVolumeReader& reader_;
    int next_ = 0;
};

class ProjectSink : public VolumeSink {
  public:
    explicit ProjectSink(ProjectVolumeWriter& writer) : writer_(writer) {}
    void encode(int, const Volume<float>& corrected, std::vector<unsigned char>& bytes) override {
        writer_.encode(corrected, bytes);
    }
    void write(int t, const std::vector<unsigned char>& bytes) override { writer_.write(t, bytes); }

  private:
    ProjectVolumeWriter& writer_;
};

}  // namespace

void correctSeries(const Correction& correction, VolumeSource& source, VolumeSink& sink,
                   const SeriesProgress& progress) {
    const int total = source.volumeCount();
    if (total <= 0) {
        return;
    }
    const glm::ivec3 extents = source.extents();
    PENDRA_ASSERT(extents == correction.extents());
    // Two volumes per thread keep every thread busy while the reading and
    // writing, which run one at a time, go on.
    const std::size_t bytesPerSlot = 4 * sizeof(float) * static_cast<std::size_t>(extents.x) *
                                     static_cast<std::size_t>(extents.y) *
                                     static_cast<std::size_t>(extents.z);
    const int threads = parallel::threadCount();
    const int slotCount = static_cast<int>(
        std::max<std::size_t>(2, std::min<std::size_t>(2 * static_cast<std::size_t>(threads),
                                                       kBytesInFlight / bytesPerSlot)));
    std::vector<Slot> slots(static_cast<std::size_t>(slotCount));
    // A short series, or large volumes of which fewer are in flight than
    // there are threads, leave threads without a volume of their own; they
    // then share the work of each volume instead.
    const bool volumesSideBySide = total >= slotCount && slotCount >= threads;

    int next = 0;
    const auto read = [&](tbb::flow_control& control) -> Slot* {
        if (next == total) {
            control.stop();
            return nullptr;
        }
        // At most slotCount volumes are in flight, and they leave in order:
        // the slot of volume next - slotCount is free again.
        Slot& slot = slots[static_cast<std::size_t>(next % slotCount)];
        if (slot.volume.dimensions() != extents) {
            slot.volume = Volume<float>(extents);
        }
        source.readNext(slot.volume);
        slot.t = next++;
        return &slot;
    };
    const auto correct = [&](Slot* slot) {
        const auto work = [&] {
            slot->bytes.clear();
            sink.encode(slot->t, correction(slot->volume), slot->bytes);
        };
        if (volumesSideBySide) {
            // As the body of a loop, so that the loops inside the correction
            // stay on this thread.
            parallel::forRange(1, 1, [&](int, int) { work(); });
        } else {
            work();
        }
        return slot;
    };
    const auto write = [&](Slot* slot) {
        sink.write(slot->t, slot->bytes);
        if (progress) {
            progress(slot->t + 1, total);
        }
    };
    parallel::inPool([&] {
        tbb::parallel_pipeline(
            static_cast<std::size_t>(slotCount),
            tbb::make_filter<void, Slot*>(tbb::filter_mode::serial_in_order, read) &
                tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::parallel, correct) &
                tbb::make_filter<Slot*, void>(tbb::filter_mode::serial_in_order, write));
    });
}

std::string correctProjectSeries(const Correction& correction, Project& project,
                                 ProjectVolumeReader& volumes, const SeriesProgress& progress) {
    project.detachAnatomicalReference();
    const std::string copy = undist_filename(project.path());
    saveProjectVolumeByVolume(project, copy, [&](ProjectVolumeWriter& writer) {
        ProjectSource source(volumes);
        ProjectSink sink(writer);
        correctSeries(correction, source, sink, progress);
    });
    return copy;
}
