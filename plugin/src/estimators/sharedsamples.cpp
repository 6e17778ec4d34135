// The samples shared by a segment's trials, and the rows of one voxel's
// neighbourhood over them.
#include "sharedsamples.h"

#include <algorithm>

#include "jacobian.h"
#include "trialkernelsavx2.h"

namespace local_trials {

namespace {

// The samples of weights [first, last) at a position times their Jacobian
// factors, as modulateSamples forms them, when the local slope is 0.
void modulateShared(const Level& level, float mapSlope, Image image, int first, int last,
                    float* samples) {
    // For a finite weight the sum is just mapSlope, so one call multiplies its whole range by a
    // single factor, which depends on the voxel and on which of the two images it is.
    for (int k = first; k < last; ++k) {
        samples[k] = samples[k] * jacobianFactor(mapSlope + level.weights[k] * 0.0f, image == kPA);
    }
}

}  // namespace

// Works in two passes: the visited centres first widen one x span per row of the block, then each
// voxel in a span is sampled once for both images, however many neighbourhoods hold it.
// gatherSharedRows reads the result, so this must run first, with the same level and visits and a
// block that holds the centre.
template <bool useAVX2>
void SharedSamples::compute(const Level& level, const Visits& visits, glm::ivec3 begin,
                            glm::ivec3 end) {
    origin_ = begin - level.half;
    // The spans only grow by min and max below, so those of an earlier block must be cleared
    // first.
    for (Span& span : spans_) {
        span = Span{};
    }
    forEachVisited(level, visits, begin, end, [&](int index) {
        const int row = index / nx_;
        const int x = index - row * nx_;
        const int y = row % level.dims.y;
        const int z = row / level.dims.y;
        const int low = std::max(x - level.half.x, 0);
        const int high = std::min(x + level.half.x, nx_ - 1);
        // Slices and rows count from origin_ and are not clipped to the grid. With begin.z = 4 and
        // half.z = 2, origin_.z is 2, and a centre at z = 5 widens slices 1 to 5.
        for (int slice = z - level.half.z - origin_.z; slice <= z + level.half.z - origin_.z;
             ++slice) {
            for (int r = y - level.half.y - origin_.y; r <= y + level.half.y - origin_.y; ++r) {
                Span& span = spans_[slice * rows_ + r];
                span.low = std::min(span.low, low);
                span.high = std::max(span.high, high);
            }
        }
    });
    // This one local value goes into every voxel's samples, which is what lets centres share them.
    const float localValue = level.local[0];
    for (int slice = 0; slice < slices_; ++slice) {
        const int zz = origin_.z + slice;
        if (zz < 0 || zz >= level.dims.z) {
            continue;
        }
        for (int r = 0; r < rows_; ++r) {
            const int yy = origin_.y + r;
            Span& span = spans_[slice * rows_ + r];
            if (yy < 0 || yy >= level.dims.y) {
                continue;
            }
            for (int xx = span.low; xx <= span.high; ++xx) {
                const int index = (zz * level.dims.y + yy) * nx_ + xx;
                const TrialVoxel voxel{index,
                                       (zz * nx_ + xx) * level.dims.y,
                                       static_cast<float>(yy),
                                       localValue,
                                       level.map[index],
                                       0.0f,
                                       0.0f};
                // Entries run along x, then row, then slice. Each holds the kAP weights followed
                // by the kPA weights, so a row's samples are contiguous and gatherSharedRows can
                // point straight into them.
                const int entry = (slice * rows_ + r) * width_ + xx - origin_.x;
                bool leads = false;
                for (int image : {kAP, kPA}) {
                    float* samples = samples_.data() + (entry * 2 + image) * weights_;
#if defined(__x86_64__)
                    const int leading =
                        useAVX2 ? fillSharedSamplesAVX2(level, voxel, static_cast<Image>(image),
                                                        group_.data(), samples)
                                : fillSharedSamplesPortable(level, voxel, static_cast<Image>(image),
                                                            samples);
#else
                    const int leading =
                        fillSharedSamplesPortable(level, voxel, static_cast<Image>(image), samples);
#endif
                    // With a flat local slope the factors do not depend on the centre, so they are
                    // applied once here. Otherwise gatherSharedRows passes the slopes along with
                    // each row.
                    if (level.flatLocalSlope) {
                        modulateShared(level, level.mapSlope[index], static_cast<Image>(image), 0,
                                       level.weightCount, samples);
                    }
                    // The number of samples at the start of the list whose value depends on the
                    // centre; gatherSharedRows replaces them.
                    leading_[entry * 2 + image] = leading;
                    leads = leads || leading > 0;
                }
                // The range may also take in voxels without leading samples, which
                // gatherSharedRows passes over one by one.
                if (leads) {
                    span.leadingLow = std::min(span.leadingLow, xx);
                    span.leadingHigh = std::max(span.leadingHigh, xx);
                }
            }
        }
    }
}

// The template is defined in this source file, so both variants are instantiated here for callers
// elsewhere to link to.
template void SharedSamples::compute<true>(const Level&, const Visits&, glm::ivec3, glm::ivec3);
template void SharedSamples::compute<false>(const Level&, const Visits&, glm::ivec3, glm::ivec3);

// Returns the number of voxels in the clipped neighbourhood. With half.x = 2 and centre.x = 1 on a
// wide enough grid, x runs from 0 to 3 and each row has 4. The rows point into shared or scratch,
// so they hold only until either is refilled.
int gatherSharedRows(const Level& level, const Visits& visits, glm::ivec3 centre,
                     const SharedSamples& shared, SharedTrialScratch& scratch) {
    const glm::ivec3 low = glm::max(centre - level.half, glm::ivec3(0));
    const glm::ivec3 high = glm::min(centre + level.half, level.dims - 1);
    // Turns a grid position into one in the local window, where the centre sits at half: with
    // centre 10 and half 3, grid 8 becomes 1.
    const glm::ivec3 toLocal = level.half - centre;
    const bool modulated = level.mapSlope != nullptr && !level.flatLocalSlope;
    const int width = high.x - low.x + 1;
    const int stride = 2 * level.weightCount;
    float* own = scratch.own.data();
    SharedRow* row = scratch.rows.data();
    for (int zz = low.z; zz <= high.z; ++zz) {
        for (int yy = low.y; yy <= high.y; ++yy) {
            const int first = shared.entry(low.x, yy, zz);
            row->samples = shared.samples(first);
            row->count = width;
            const int rowStart = (zz * level.dims.y + yy) * level.dims.x;
            if (modulated) {
                const int localRowStart =
                    ((zz + toLocal.z) * level.ly + yy + toLocal.y) * level.lx + toLocal.x;
                row->mapSlope = level.mapSlope + rowStart + low.x;
                // On the first and last y of the grid the local slope counts as 0.
                row->localSlope = yy != 0 && yy != level.dims.y - 1
                                      ? level.localSlope + localRowStart + low.x
                                      : scratch.zeros.data();
            }
            // The leading values differ between centres, so such a row is copied to scratch before
            // it is changed; the shared samples stay intact for the other centres.
            if (shared.anyLeading(low.x, high.x, yy, zz)) {
                std::copy(row->samples, row->samples + width * stride, own);
                for (int i = 0; i < width; ++i) {
                    const int leading[2] = {shared.leading(first + i, kAP),
                                            shared.leading(first + i, kPA)};
                    if (leading[kAP] == 0 && leading[kPA] == 0) {
                        continue;
                    }
                    const bool wanted[2] = {leading[kAP] > 0, leading[kPA] > 0};
                    float before[2] = {0.0f, 0.0f};
                    valuesBefore(level, visits, centre, glm::ivec3(low.x + i, yy, zz), wanted,
                                 before);
                    for (int image : {kAP, kPA}) {
                        float* samples = own + i * stride + image * level.weightCount;
                        // Overwrites the leading samples, including any factor compute already
                        // applied to them, so the factor below is applied once. Samples from
                        // leading[image] on keep theirs.
                        std::fill(samples, samples + leading[image], before[image]);
                        if (level.flatLocalSlope) {
                            modulateShared(level, level.mapSlope[rowStart + low.x + i],
                                           static_cast<Image>(image), 0, leading[image], samples);
                        }
                    }
                }
                row->samples = own;
                // Moves past this copy, since the row keeps pointing at it; scratch.own needs room
                // for every copied row of the neighbourhood.
                own += width * stride;
            }
            ++row;
        }
    }
    scratch.rowCount = static_cast<int>(row - scratch.rows.data());
    return width * scratch.rowCount;
}

}  // namespace local_trials
