// The correction of a series volume by volume; see seriescorrection.h.
#include "seriescorrection.h"

#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <cstddef>

#include "assertion.h"
#include "distcor.h"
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

}  // namespace

void correctSeries(const Volume<float>& map, const SeriesCorrection& correction,
                   VolumeSource& source, VolumeSink& sink, const SeriesProgress& progress) {
    const int total = source.volumeCount();
    if (total <= 0) {
        return;
    }
    const glm::ivec3 extents = source.extents();
    const glm::ivec3 mapExtents = correction.transpose
                                      ? glm::ivec3(map.ny(), map.nx(), map.nz())
                                      : map.dimensions();
    PENDRA_ASSERT(extents == mapExtents);
    const Volume<float> factors = correction.useJacobian
                                      ? jacobianFactors(map, correction.transpose)
                                      : Volume<float>();
    // Two volumes per thread keep every thread busy while the reading and
    // writing, which run one at a time, go on.
    const std::size_t bytesPerSlot = 4 * sizeof(float) * static_cast<std::size_t>(extents.x) *
                                     static_cast<std::size_t>(extents.y) *
                                     static_cast<std::size_t>(extents.z);
    const int slotCount = static_cast<int>(
        std::max<std::size_t>(2, std::min<std::size_t>(2 * parallel::threadCount(),
                                                       kBytesInFlight / bytesPerSlot)));
    std::vector<Slot> slots(static_cast<std::size_t>(slotCount));
    int next = 0;
    parallel::inPool([&] {
        tbb::parallel_pipeline(
            static_cast<std::size_t>(slotCount),
            tbb::make_filter<void, Slot*>(
                tbb::filter_mode::serial_in_order,
                [&](tbb::flow_control& control) -> Slot* {
                    if (next == total) {
                        control.stop();
                        return nullptr;
                    }
                    // At most slotCount volumes are in flight, and they leave
                    // in order: the slot of volume next - slotCount is free.
                    Slot& slot = slots[static_cast<std::size_t>(next % slotCount)];
                    if (slot.volume.dimensions() != extents) {
                        slot.volume = Volume<float>(extents);
                    }
                    source.readNext(slot.volume);
                    slot.t = next++;
                    return &slot;
                }) &
                tbb::make_filter<Slot*, Slot*>(
                    tbb::filter_mode::parallel,
                    [&](Slot* slot) {
                        Volume<float> corrected =
                            applyVdm(map, slot->volume, correction.transpose);
                        if (correction.useJacobian) {
                            corrected *= factors;
                        }
                        slot->bytes.clear();
                        sink.encode(slot->t, corrected, slot->bytes);
                        return slot;
                    }) &
                tbb::make_filter<Slot*, void>(tbb::filter_mode::serial_in_order,
                                              [&](Slot* slot) {
                                                  sink.write(slot->t, slot->bytes);
                                                  if (progress) {
                                                      progress(slot->t + 1, total);
                                                  }
                                              }));
    });
}
