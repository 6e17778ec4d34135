// The AVX2 trial kernels: eight weights at once in one register, each lane
// with the portable kernels' single-precision operations in their order, so
// that both give the same bytes.
#include "trialkernelsavx2.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <limits>

namespace local_trials {

namespace {

// The rows that the lanes of a group interpolate between (t their sample
// rows, inside the lanes whose rows fall inside), relative to the lowest row
// an inside lane reads, and whether the real lanes (laneMask) that are inside
// all read within kLanes rows from it: one window of the column then.
struct GroupRows {
    // Truncation toward zero gives the floor here, since an inside lane has t above 0. Lanes
    // outside hold arbitrary rows, which must not be read from the column.
    __m256i below;
    // Truncated from the rounded sum t + 1 and not taken as below + 1, so the rounding counts: the
    // largest float under 1 has below 0, but its sum rounds to 2 and gives above 2.
    __m256i above;
    __m256 fraction;
    int base;
    // Offsets of outside lanes may be negative or huge. The permutes use just the low three bits
    // of an offset, so such a lane picks some value of the window, which the callers later
    // replace.
    __m256i lowOffset;
    __m256i highOffset;
    bool inWindow;
};

// At least one real lane must be inside, or base stays at the largest int and means nothing; both
// callers test insideMask first. Padding lanes take part in the minimum, but they repeat the last
// weight and so its row, and cannot lower it.
inline __attribute__((target("avx2"), always_inline)) GroupRows groupRows(__m256 t, __m256 inside,
                                                                          int laneMask) {
    GroupRows rows;
    rows.below = _mm256_cvttps_epi32(t);
    rows.above = _mm256_cvttps_epi32(_mm256_add_ps(t, _mm256_set1_ps(1.0f)));
    rows.fraction = _mm256_sub_ps(t, _mm256_cvtepi32_ps(rows.below));
    // Outside lanes get the largest int, so that they never win the minimum over the lanes.
    __m256i lowest = _mm256_blendv_epi8(_mm256_set1_epi32(std::numeric_limits<int>::max()),
                                        rows.below, _mm256_castps_si256(inside));
    // A horizontal minimum in three steps: against the swapped 128-bit halves, then the swapped
    // pairs, then the swapped neighbours. Lane 0, read below, then holds the minimum of all eight.
    lowest = _mm256_min_epi32(lowest, _mm256_permute2x128_si256(lowest, lowest, 1));
    lowest = _mm256_min_epi32(lowest, _mm256_shuffle_epi32(lowest, _MM_SHUFFLE(1, 0, 3, 2)));
    lowest = _mm256_min_epi32(lowest, _mm256_shuffle_epi32(lowest, _MM_SHUFFLE(2, 3, 0, 1)));
    rows.base = _mm256_cvtsi256_si32(lowest);
    rows.lowOffset = _mm256_sub_epi32(rows.below, _mm256_set1_epi32(rows.base));
    rows.highOffset = _mm256_sub_epi32(rows.above, _mm256_set1_epi32(rows.base));
    // Testing the upper rows suffices, as they lie above the lower ones. With base 10, a lane
    // reading rows 16 and 17 has the high offset 7 and fits; one reading 17 and 18 has 8 and does
    // not.
    const __m256 beyondWindow = _mm256_and_ps(
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(rows.highOffset, _mm256_set1_epi32(kLanes - 1))),
        inside);
    rows.inWindow = (_mm256_movemask_ps(beyondWindow) & laneMask) == 0;
    return rows;
}

// The samples of one group of weights at one position of one image, t their
// rows: the portable sampling with the same single-precision operations in
// the same order per lane. The rows that the lanes read usually lie within
// kLanes of each other, so they come from one window of the contiguous
// column, picked by permutes (gathers are slow on many processors). lanes is
// the number of real weights in the group; carriedIn the sample of the
// previous group's last weight.
inline __attribute__((target("avx2"), always_inline)) __m256 groupSamplesAVX2(
    const Level& level, const Visits& visits, glm::ivec3 centre, const TrialVoxel& voxel,
    Image image, __m256 t, int k0, int lanes, float carriedIn) {
    const float* column = level.columns[image].get() + voxel.columnStart;
    const __m256 one = _mm256_set1_ps(1.0f);
    // Both comparisons are strict and ordered, so a row of exactly 0 or lastRow counts as outside,
    // and so does a NaN. Such a weight takes its sample from the weight before it.
    const __m256 inside =
        _mm256_and_ps(_mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_GT_OQ),
                      _mm256_cmp_ps(t, _mm256_set1_ps(level.lastRow), _CMP_LT_OQ));
    // One bit for each real lane: 3 lanes give binary 111. Padding lanes are masked out, so they
    // cannot trigger the filling below.
    const int laneMask = (1 << lanes) - 1;
    const int insideMask = _mm256_movemask_ps(inside) & laneMask;
    __m256 value = _mm256_setzero_ps();
    if (insideMask != 0) {
        const GroupRows rows = groupRows(t, inside, laneMask);
        if (rows.inWindow) {
            // The load takes eight floats whatever the lanes need, and may run beyond the column:
            // from row 62 of a 64-row column it reads six values past the end. Behind the last
            // column these fall in the kLanes padding floats of Level::columns.
            const __m256 window = _mm256_loadu_ps(column + rows.base);
            const __m256 low = _mm256_permutevar8x32_ps(window, rows.lowOffset);
            const __m256 high = _mm256_permutevar8x32_ps(window, rows.highOffset);
            const __m256 f = rows.fraction;
            // Multiplications and addition stay separate: a fused operation would round once
            // instead of twice and could change the last bit.
            value =
                _mm256_add_ps(_mm256_mul_ps(f, high), _mm256_mul_ps(_mm256_sub_ps(one, f), low));
        } else {
            // The rows are spread too far for one window, as under a large local value, so each
            // real lane is sampled on its own. Whatever an outside lane holds after this is
            // replaced below.
            alignas(32) float rows[kLanes];
            alignas(32) float values[kLanes] = {};
            _mm256_store_ps(rows, t);
            for (int lane = 0; lane < lanes; ++lane) {
                sampleColumnStrictlyInside(values[lane], column, 1, rows[lane], level.lastRow);
            }
            value = _mm256_load_ps(values);
        }
    }
    // A weight whose row is outside keeps the sample of the weight before it. Ascending order lets
    // one sample pass through a run: with lanes 1 and 4 inside, lanes 2 and 3 take lane 1's, lanes
    // 5 to 7 lane 4's, and lane 0 what came before the group.
    if (insideMask != laneMask) {
        alignas(32) float values[kLanes];
        _mm256_store_ps(values, value);
        for (int lane = 0; lane < lanes; ++lane) {
            if (((insideMask >> lane) & 1) == 0) {
                // Lane 0 of a later group continues from the previous group's last weight. In the
                // first group no trial of this voxel came earlier, so carriedSample has to supply
                // the value; it is called just when weight 0 is outside.
                values[lane] = lane > 0 ? values[lane - 1]
                               : k0 > 0
                                   ? carriedIn
                                   : carriedSample(level, visits, centre, voxel, image, values, 0);
            }
        }
        value = _mm256_load_ps(values);
    }
    return value;
}

// Goes through memory because the extracting instructions take a constant index, while this one is
// a run-time value.
inline __attribute__((target("avx2"))) float lane(__m256 values, int index) {
    alignas(32) float lanes[kLanes];
    _mm256_store_ps(lanes, values);
    return lanes[index];
}

}  // namespace

// The groups must run in ascending order: for every position, each leaves its last sample in
// scratch.carried, where the next one picks it up. The neighbourhood must be filled beforehand,
// the carried arrays need an element per position, and the result arrays need room for whole
// groups, as full registers are stored.
template <Measure measure, bool modulated>
__attribute__((target("avx2"))) void evaluateTrialsAVX2(const Level& level, const Visits& visits,
                                                        glm::ivec3 centre, TrialScratch& scratch) {
    const std::vector<TrialVoxel>& voxels = scratch.neighbourhood;
    const int count = static_cast<int>(voxels.size());
    float* apCarried = scratch.carried[kAP].data();
    float* paCarried = scratch.carried[kPA].data();
    for (int k0 = 0; k0 < level.weightCount; k0 += kLanes) {
        const int lanes = std::min(kLanes, level.weightCount - k0);
        // The last group has no successor to carry to. Where this is true the group is full, so
        // lanes - 1 below is lane 7.
        const bool carriesOn = k0 + kLanes < level.weightCount;
        const __m256 weight = _mm256_loadu_ps(level.weights.data() + k0);
        // The squared differences are summed in double precision, so the eight lanes need two
        // registers: weights k0 to k0 + 3 in the low one, the next four in the high one.
        __m256d squaresLow = _mm256_setzero_pd();
        __m256d squaresHigh = _mm256_setzero_pd();
        __m256 sumA = _mm256_setzero_ps();
        __m256 sumA2 = _mm256_setzero_ps();
        __m256 sumB = _mm256_setzero_ps();
        __m256 sumB2 = _mm256_setzero_ps();
        __m256 sumAB = _mm256_setzero_ps();
        for (int i = 0; i < count; ++i) {
            const TrialVoxel& voxel = voxels[i];
            // The same order as in trialRow: product, displacement, then direction times the
            // change added to the row. Regrouping would alter the rounding and could move a row
            // across a boundary.
            const __m256 change =
                _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(voxel.localValue), weight),
                              _mm256_set1_ps(voxel.displacement));
            const __m256 row = _mm256_set1_ps(voxel.row);
            const __m256 apRow =
                _mm256_add_ps(row, _mm256_mul_ps(change, _mm256_set1_ps(kDirection[kAP])));
            const __m256 paRow =
                _mm256_add_ps(row, _mm256_mul_ps(change, _mm256_set1_ps(kDirection[kPA])));
            __m256 a =
                groupSamplesAVX2(level, visits, centre, voxel, kAP, apRow, k0, lanes, apCarried[i]);
            __m256 b =
                groupSamplesAVX2(level, visits, centre, voxel, kPA, paRow, k0, lanes, paCarried[i]);
            // Carried before the modulation below, since a later weight that inherits this sample
            // multiplies it by its own factor. It must also follow both sampling calls, which
            // still read the previous group's values.
            if (carriesOn) {
                apCarried[i] = lane(a, lanes - 1);
                paCarried[i] = lane(b, lanes - 1);
            }
            if constexpr (modulated) {
                // max(0, f) as jacobianFactor's std::max(f, 0.0f), NaN included.
                const __m256 one = _mm256_set1_ps(1.0f);
                const __m256 slope =
                    _mm256_add_ps(_mm256_set1_ps(voxel.slope),
                                  _mm256_mul_ps(weight, _mm256_set1_ps(voxel.localSlope)));
                // The two images get opposite signs, like their directions. A slope of 1.5 gives
                // AP the factor 2.5, and PA max(0, -0.5) = 0.
                a = _mm256_mul_ps(a, _mm256_max_ps(_mm256_setzero_ps(), _mm256_add_ps(one, slope)));
                b = _mm256_mul_ps(b, _mm256_max_ps(_mm256_setzero_ps(), _mm256_sub_ps(one, slope)));
            }
            if constexpr (measure == Measure::SSD) {
                const __m256 difference = _mm256_sub_ps(a, b);
                // The subtraction is done in single precision and just its result widened;
                // widening a and b first would give other bits.
                const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(difference));
                const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(difference, 1));
                squaresLow = _mm256_add_pd(squaresLow, _mm256_mul_pd(low, low));
                squaresHigh = _mm256_add_pd(squaresHigh, _mm256_mul_pd(high, high));
            } else {
                sumA = _mm256_add_ps(sumA, a);
                sumA2 = _mm256_add_ps(sumA2, _mm256_mul_ps(a, a));
                sumB = _mm256_add_ps(sumB, b);
                sumB2 = _mm256_add_ps(sumB2, _mm256_mul_ps(b, b));
                sumAB = _mm256_add_ps(sumAB, _mm256_mul_ps(a, b));
            }
        }
        if constexpr (measure == Measure::SSD) {
            // Stores all eight lanes, padding included, so squares must hold paddedCount elements
            // and not merely weightCount.
            _mm256_storeu_pd(scratch.squares.data() + k0, squaresLow);
            _mm256_storeu_pd(scratch.squares.data() + k0 + 4, squaresHigh);
        } else {
            // The order of the sums is A, A², B, B², AB; sumSharedGroupsAVX2 stores them the same
            // way.
            _mm256_storeu_ps(scratch.sums[0].data() + k0, sumA);
            _mm256_storeu_ps(scratch.sums[1].data() + k0, sumA2);
            _mm256_storeu_ps(scratch.sums[2].data() + k0, sumB);
            _mm256_storeu_ps(scratch.sums[3].data() + k0, sumB2);
            _mm256_storeu_ps(scratch.sums[4].data() + k0, sumAB);
        }
    }
}

namespace {

// The sums of the groups of eight weights from k0 on, each lane summing its
// own weight's terms in position order in registers, as the portable sums
// do; the modulation with the same single-precision operations per lane.
// Groups taken together keep independent sums in flight.
template <Measure measure, bool modulated, int groups>
__attribute__((target("avx2"), always_inline)) inline void sumSharedGroupsAVX2(
    const Level& level, const SharedTrialScratch& shared, TrialScratch& scratch, int k0) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 zero = _mm256_setzero_ps();
    const int count = level.weightCount;
    // A position holds count AP samples directly followed by count PA samples, with no padding
    // between. In a partial group the padding lanes therefore load neighbouring samples and their
    // sums are meaningless. The memory behind the last position must be readable up to a whole
    // group.
    const int stride = 2 * count;
    __m256 weight[groups];
    __m256d squaresLow[groups];
    __m256d squaresHigh[groups];
    __m256 sumA[groups];
    __m256 sumA2[groups];
    __m256 sumB[groups];
    __m256 sumB2[groups];
    __m256 sumAB[groups];
    for (int g = 0; g < groups; ++g) {
        weight[g] = _mm256_loadu_ps(level.weights.data() + k0 + g * kLanes);
        squaresLow[g] = _mm256_setzero_pd();
        squaresHigh[g] = _mm256_setzero_pd();
        sumA[g] = _mm256_setzero_ps();
        sumA2[g] = _mm256_setzero_ps();
        sumB[g] = _mm256_setzero_ps();
        sumB2[g] = _mm256_setzero_ps();
        sumAB[g] = _mm256_setzero_ps();
    }
    for (int r = 0; r < shared.rowCount; ++r) {
        const SharedRow& row = shared.rows[r];
        const float* samples = row.samples + k0;
        for (int i = 0; i < row.count; ++i, samples += stride) {
            // Unrolled, so that the sums stay in registers instead of
            // going through memory on every addition.
#pragma GCC unroll 2
            for (int g = 0; g < groups; ++g) {
                __m256 a = _mm256_loadu_ps(samples + g * kLanes);
                __m256 b = _mm256_loadu_ps(samples + g * kLanes + count);
                // The shared samples are stored unmodulated for this variant, and each weight's
                // factor is applied here from the row's slopes at position i.
                if constexpr (modulated) {
                    // jacobianFactor: max(1 ± t', 0), which keeps a NaN as
                    // maxps does with 0 first.
                    const __m256 slope =
                        _mm256_add_ps(_mm256_set1_ps(row.mapSlope[i]),
                                      _mm256_mul_ps(weight[g], _mm256_set1_ps(row.localSlope[i])));
                    a = _mm256_mul_ps(a, _mm256_max_ps(zero, _mm256_add_ps(one, slope)));
                    b = _mm256_mul_ps(b, _mm256_max_ps(zero, _mm256_sub_ps(one, slope)));
                }
                if constexpr (measure == Measure::SSD) {
                    const __m256 difference = _mm256_sub_ps(a, b);
                    const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(difference));
                    const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(difference, 1));
                    squaresLow[g] = _mm256_add_pd(squaresLow[g], _mm256_mul_pd(low, low));
                    squaresHigh[g] = _mm256_add_pd(squaresHigh[g], _mm256_mul_pd(high, high));
                } else {
                    sumA[g] = _mm256_add_ps(sumA[g], a);
                    sumA2[g] = _mm256_add_ps(sumA2[g], _mm256_mul_ps(a, a));
                    sumB[g] = _mm256_add_ps(sumB[g], b);
                    sumB2[g] = _mm256_add_ps(sumB2[g], _mm256_mul_ps(b, b));
                    sumAB[g] = _mm256_add_ps(sumAB[g], _mm256_mul_ps(a, b));
                }
            }
        }
    }
    // The sums are written once, after all rows, and overwrite what scratch held; nothing
    // accumulates across calls.
    for (int g = 0; g < groups; ++g) {
        const int k = k0 + g * kLanes;
        if constexpr (measure == Measure::SSD) {
            _mm256_storeu_pd(scratch.squares.data() + k, squaresLow[g]);
            _mm256_storeu_pd(scratch.squares.data() + k + 4, squaresHigh[g]);
        } else {
            _mm256_storeu_ps(scratch.sums[0].data() + k, sumA[g]);
            _mm256_storeu_ps(scratch.sums[1].data() + k, sumA2[g]);
            _mm256_storeu_ps(scratch.sums[2].data() + k, sumB[g]);
            _mm256_storeu_ps(scratch.sums[3].data() + k, sumB2[g]);
            _mm256_storeu_ps(scratch.sums[4].data() + k, sumAB[g]);
        }
    }
}

}  // namespace

template <Measure measure, bool modulated>
__attribute__((target("avx2"))) void sumSharedAVX2(const Level& level,
                                                   const SharedTrialScratch& shared,
                                                   TrialScratch& scratch) {
    int k0 = 0;
    // A pair is taken while its second group has at least one real weight. With 20 weights the
    // pair at 0 covers 16 and the single group at 16 the rest; 9 weights take one pair, 8 a single
    // group.
    for (; k0 + kLanes < level.weightCount; k0 += 2 * kLanes) {
        sumSharedGroupsAVX2<measure, modulated, 2>(level, shared, scratch, k0);
    }
    if (k0 < level.weightCount) {
        sumSharedGroupsAVX2<measure, modulated, 1>(level, shared, scratch, k0);
    }
}

// Returns the index of the first weight whose row is inside. Samples before that index hold no
// usable value and are the caller's to set. If no row is inside, every sample is the corrected
// image's value and the result is 0, so nothing is left to set.
__attribute__((target("avx2"))) int fillSharedSamplesAVX2(const Level& level,
                                                          const TrialVoxel& voxel, Image image,
                                                          float* group, float* samples) {
    const float* column = level.columns[image].get() + voxel.columnStart;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 localValue = _mm256_set1_ps(voxel.localValue);
    const __m256 displacement = _mm256_set1_ps(voxel.displacement);
    const __m256 row = _mm256_set1_ps(voxel.row);
    const __m256 direction = _mm256_set1_ps(kDirection[image]);
    const __m256 lastRow = _mm256_set1_ps(level.lastRow);
    int leading = -1;
    for (int k0 = 0; k0 < level.weightCount; k0 += kLanes) {
        const int lanes = std::min(kLanes, level.weightCount - k0);
        const __m256 change = _mm256_add_ps(
            _mm256_mul_ps(localValue, _mm256_loadu_ps(level.weights.data() + k0)), displacement);
        const __m256 t = _mm256_add_ps(row, _mm256_mul_ps(change, direction));
        const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_GT_OQ),
                                            _mm256_cmp_ps(t, lastRow, _CMP_LT_OQ));
        const int laneMask = (1 << lanes) - 1;
        const int insideMask = _mm256_movemask_ps(inside) & laneMask;
        if (insideMask != 0) {
            // The rows of the lanes usually lie within kLanes of each
            // other: one window of the column and permutes then, as in
            // groupSamplesAVX2.
            const GroupRows rows = groupRows(t, inside, laneMask);
            const __m256 f = rows.fraction;
            __m256 low;
            __m256 high;
            if (rows.inWindow) {
                const __m256 window = _mm256_loadu_ps(column + rows.base);
                low = _mm256_permutevar8x32_ps(window, rows.lowOffset);
                high = _mm256_permutevar8x32_ps(window, rows.highOffset);
            } else {
                // The mask keeps outside lanes from reading memory, as their rows may lie far off
                // the column; they get 0 instead. The scale of 4 is the size of a float.
                low = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), column, rows.below, inside, 4);
                high = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), column, rows.above, inside, 4);
            }
            // Writes eight floats even for a partial group, hence the padded length of group.
            _mm256_storeu_ps(group + k0, _mm256_add_ps(_mm256_mul_ps(f, high),
                                                       _mm256_mul_ps(_mm256_sub_ps(one, f), low)));
            // Set once, by the first group with an inside lane: in the group at 8, a mask of
            // binary 11100 gives 8 + 2 = 10. The mask is nonzero here, which __builtin_ctz
            // requires.
            if (leading < 0) {
                leading = k0 + __builtin_ctz(static_cast<unsigned>(insideMask));
            }
        }
        if (insideMask != laneMask) {
            for (int lane = 0; lane < lanes; ++lane) {
                const int k = k0 + lane;
                // Reading group[k - 1] also carries across groups, as lane 0 finds the previous
                // group's last sample there. Weight 0 has no predecessor and is skipped; then
                // leading is above 0 or no row is inside at all.
                if (((insideMask >> lane) & 1) == 0 && k > 0) {
                    group[k] = group[k - 1];
                }
            }
        }
    }
    if (leading < 0) {
        std::fill(samples, samples + level.weightCount, level.corrected[image][voxel.index]);
        return 0;
    }
    // Copies the real weights alone. Storing whole registers straight into samples could overwrite
    // what follows it, such as the PA samples that lie directly behind the AP ones.
    std::copy(group, group + level.weightCount, samples);
    return leading;
}

// The header merely declares the templates, so each combination that other sources call must be
// instantiated here, or linking fails.
template void evaluateTrialsAVX2<Measure::SSD, true>(const Level&, const Visits&, glm::ivec3,
                                                     TrialScratch&);
template void evaluateTrialsAVX2<Measure::SSD, false>(const Level&, const Visits&, glm::ivec3,
                                                      TrialScratch&);
template void evaluateTrialsAVX2<Measure::NCC, true>(const Level&, const Visits&, glm::ivec3,
                                                     TrialScratch&);
template void evaluateTrialsAVX2<Measure::NCC, false>(const Level&, const Visits&, glm::ivec3,
                                                      TrialScratch&);
template void sumSharedAVX2<Measure::SSD, true>(const Level&, const SharedTrialScratch&,
                                                TrialScratch&);
template void sumSharedAVX2<Measure::SSD, false>(const Level&, const SharedTrialScratch&,
                                                 TrialScratch&);
template void sumSharedAVX2<Measure::NCC, true>(const Level&, const SharedTrialScratch&,
                                                TrialScratch&);
template void sumSharedAVX2<Measure::NCC, false>(const Level&, const SharedTrialScratch&,
                                                 TrialScratch&);

}  // namespace local_trials

#endif
