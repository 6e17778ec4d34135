// Circular convolution through the host's FFT service: impulses give back
// (shifted) inputs, every failure of the service is reported without leaking
// a buffer or a plan, and only its transforms run on other threads. While a
// KernelReuse is alive the smoothings transform each kernel once, with the
// same bytes.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "MKLBridge.h"
#include "filters_test_support.h"
#include "kernelreuse.h"
#include "threads_setting.h"
#include "volumegauss.h"

namespace {

using filters_test::assertionText;
using filters_test::distinctVolume;

const glm::ivec3 kDims(6, 5, 4);

Volume<float> impulseAt(glm::ivec3 dims, glm::ivec3 position) {
    Volume<float> impulse(dims, 0.0f);
    impulse[position] = 1.0f;
    return impulse;
}

void expectNear(const Volume<float>& actual, const Volume<float>& expected) {
    ASSERT_EQ(actual.dimensions(), expected.dimensions());
    for (int i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual.data()[i], expected.data()[i],
                    1e-6f * std::abs(expected.data()[i]) + 1e-5f)
            << "element " << i;
    }
}

TEST(FftConvolve, WithAnImpulseAtTheOriginReturnsTheInput) {
    Volume<float> input = distinctVolume(kDims);
    const Volume<float> kernel = impulseAt(kDims, {0, 0, 0});
    fftwConvolve3D(input, kernel);
    expectNear(input, distinctVolume(kDims));
    EXPECT_EQ(kernel, impulseAt(kDims, {0, 0, 0}));
}

struct ShiftCase {
    glm::ivec3 impulse;
};

std::ostream& operator<<(std::ostream& out, const ShiftCase& c) {
    return out << "impulse at (" << c.impulse.x << ", " << c.impulse.y << ", " << c.impulse.z
               << ")";
}

class FftConvolveShift : public testing::TestWithParam<ShiftCase> {};

// output(p) = input((p - o) mod n): a convolution, wrapping round every face.
TEST_P(FftConvolveShift, MovesTheInputForwardByTheImpulseOffsetWithWrapAround) {
    const glm::ivec3 o = GetParam().impulse;
    const Volume<float> original = distinctVolume(kDims);
    Volume<float> input = original;
    fftwConvolve3D(input, impulseAt(kDims, o));
    Volume<float> expected(kDims);
    for (int z = 0; z < kDims.z; ++z) {
        for (int y = 0; y < kDims.y; ++y) {
            for (int x = 0; x < kDims.x; ++x) {
                const glm::ivec3 source = (glm::ivec3(x, y, z) - o + kDims) % kDims;
                expected.at(x, y, z) = original[source];
            }
        }
    }
    expectNear(input, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FftConvolveShift,
                         testing::Values(ShiftCase{{1, 0, 0}}, ShiftCase{{0, 1, 0}},
                                         ShiftCase{{0, 0, 1}}, ShiftCase{{5, 4, 3}}));

TEST(FftConvolve, RejectsAKernelOfOtherDimensionsBeforeTouchingAnything) {
    Volume<float> input = distinctVolume(kDims);
    try {
        fftwConvolve3D(input, impulseAt({6, 5, 3}, {0, 0, 0}));
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_THAT(e.what(), assertionText("plugin/src/fftconvolution.cpp",
                                            "input.dimensions() == kernel.dimensions()"));
    }
    EXPECT_EQ(input, distinctVolume(kDims));
}

// Stand-ins for the bound FFT functions that count what they hand out and
// fail on request, forwarding everything else to the real service.
struct ServiceRecord {
    int allocations = 0;
    int frees = 0;
    int plans = 0;
    int destroyedPlans = 0;
    // Transforms may run on several threads at once.
    std::atomic<int> executions{0};
    int failAllocation = -1;  // index of the allocation to fail
    int failPlan = -1;        // index of the plan creation to fail
    // Calls other than transforms made from a thread other than the test's.
    int callsOffTheTestThread = 0;
    // The concurrency of the thread pool that the transforms ran in.
    std::atomic<int> fewestPoolThreads{0};
    std::atomic<int> mostPoolThreads{0};
};

ServiceRecord record;
std::thread::id testThread;

void noteCallingThread() {
    if (std::this_thread::get_id() != testThread) {
        ++record.callsOffTheTestThread;
    }
}

struct BoundService {
    decltype(ktapi::kt_fftwf_malloc) malloc = ktapi::kt_fftwf_malloc;
    decltype(ktapi::kt_fftwf_free) free = ktapi::kt_fftwf_free;
    decltype(ktapi::kt_fftwf_plan_dft_r2c_3d) forward = ktapi::kt_fftwf_plan_dft_r2c_3d;
    decltype(ktapi::kt_fftwf_plan_dft_c2r_3d) inverse = ktapi::kt_fftwf_plan_dft_c2r_3d;
    decltype(ktapi::kt_fftwf_execute) execute = ktapi::kt_fftwf_execute;
    decltype(ktapi::kt_fftwf_destroy_plan) destroy = ktapi::kt_fftwf_destroy_plan;

    void bind() const {
        ktapi::kt_fftwf_malloc = malloc;
        ktapi::kt_fftwf_free = free;
        ktapi::kt_fftwf_plan_dft_r2c_3d = forward;
        ktapi::kt_fftwf_plan_dft_c2r_3d = inverse;
        ktapi::kt_fftwf_execute = execute;
        ktapi::kt_fftwf_destroy_plan = destroy;
    }
};

BoundService real;

void* recordedMalloc(std::size_t bytes) {
    noteCallingThread();
    if (record.failAllocation-- == 0) {
        return nullptr;
    }
    ++record.allocations;
    return real.malloc(bytes);
}

void recordedFree(void* memory) {
    noteCallingThread();
    ++record.frees;
    real.free(memory);
}

bool planFails() {
    noteCallingThread();
    return record.failPlan-- == 0;
}

ktapi::FftPlan recordedForward(int nz, int ny, int nx, float* in, float* out, unsigned flags) {
    if (planFails()) {
        return nullptr;
    }
    ++record.plans;
    return real.forward(nz, ny, nx, in, out, flags);
}

ktapi::FftPlan recordedInverse(int nz, int ny, int nx, float* in, float* out, unsigned flags) {
    if (planFails()) {
        return nullptr;
    }
    ++record.plans;
    return real.inverse(nz, ny, nx, in, out, flags);
}

void recordedExecute(ktapi::FftPlan plan) {
    ++record.executions;
    const int poolThreads = tbb::this_task_arena::max_concurrency();
    for (int fewest = record.fewestPoolThreads;
         (fewest == 0 || poolThreads < fewest) &&
         !record.fewestPoolThreads.compare_exchange_weak(fewest, poolThreads);) {
    }
    for (int most = record.mostPoolThreads;
         poolThreads > most && !record.mostPoolThreads.compare_exchange_weak(most, poolThreads);) {
    }
    real.execute(plan);
}

void recordedDestroy(ktapi::FftPlan plan) {
    noteCallingThread();
    ++record.destroyedPlans;
    real.destroy(plan);
}

class FftServiceFailure : public testing::Test {
  protected:
    void SetUp() override {
        real = BoundService{};
        record.allocations = 0;
        record.frees = 0;
        record.plans = 0;
        record.destroyedPlans = 0;
        record.executions = 0;
        record.failAllocation = -1;
        record.failPlan = -1;
        record.callsOffTheTestThread = 0;
        record.fewestPoolThreads = 0;
        record.mostPoolThreads = 0;
        testThread = std::this_thread::get_id();
        ktapi::kt_fftwf_malloc = recordedMalloc;
        ktapi::kt_fftwf_free = recordedFree;
        ktapi::kt_fftwf_plan_dft_r2c_3d = recordedForward;
        ktapi::kt_fftwf_plan_dft_c2r_3d = recordedInverse;
        ktapi::kt_fftwf_execute = recordedExecute;
        ktapi::kt_fftwf_destroy_plan = recordedDestroy;
    }
    void TearDown() override { real.bind(); }

    // Convolves and returns the error text ("" when it succeeds); the input
    // must stay unchanged whenever an error is raised.
    std::string convolveReportingFailure() {
        Volume<float> input = distinctVolume({4, 3, 2});
        try {
            fftwConvolve3D(input, impulseAt({4, 3, 2}, {0, 0, 0}));
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(input, distinctVolume({4, 3, 2}));
            return e.what();
        }
        return "";
    }
};

// The product is written over the input's spectrum.
TEST_F(FftServiceFailure, NoneMeansTwoBuffersAndThreePlansAllReleased) {
    EXPECT_EQ(convolveReportingFailure(), "");
    EXPECT_EQ(record.allocations, 2);
    EXPECT_EQ(record.frees, 2);
    EXPECT_EQ(record.plans, 3);
    EXPECT_EQ(record.executions, 3);
    EXPECT_EQ(record.destroyedPlans, 3);
}

// The service's interface lets only transforms of distinct plans run at the
// same time: buffers and plans are made and released on the caller's thread,
// also when the transforms of several volumes run side by side.
TEST_F(FftServiceFailure, IsCalledFromTheCallersThreadExceptForTransforms) {
    const pendra_test::ThreadsSetting allThreads(nullptr);
    const Volume<float> volume = distinctVolume({12, 10, 8});
    const std::vector<Volume<float>> smoothed =
        getAppliedGauss<float>({&volume, &volume, &volume}, glm::dvec3(1.0), glm::ivec3(0, 0, 0));
    EXPECT_EQ(smoothed.size(), 3u);
    // One kernel and three inputs forwards, three inverses; the products go
    // over the inputs' spectra.
    EXPECT_EQ(record.executions, 7);
    EXPECT_EQ(record.plans, 7);
    EXPECT_EQ(record.allocations, 4);
    EXPECT_EQ(record.frees, 4);
    EXPECT_EQ(record.destroyedPlans, 7);
    EXPECT_EQ(record.callsOffTheTestThread, 0);
}

TEST_F(FftServiceFailure, TransformsEveryVolumeAndKernelOnceForSeveralOrders) {
    const pendra_test::ThreadsSetting allThreads(nullptr);
    const Volume<float> volume = distinctVolume({12, 10, 8});
    const std::vector<Volume<float>> smoothed = getAppliedGaussPerOrder<float>(
        {&volume, &volume}, glm::dvec3(1.0), {glm::ivec3(0, 0, 0), glm::ivec3(0, 1, 0)});
    EXPECT_EQ(smoothed.size(), 4u);
    // Two kernels and two inputs forwards, four inverses from four spectra.
    EXPECT_EQ(record.executions, 8);
    EXPECT_EQ(record.plans, 8);
    EXPECT_EQ(record.allocations, 4);
    EXPECT_EQ(record.frees, 4);
    EXPECT_EQ(record.destroyedPlans, 8);
    EXPECT_EQ(record.callsOffTheTestThread, 0);
}

// A host that parallelises a transform does so in the pool the transform
// runs in, which is the plug-in's, of the chosen number of threads, also for
// a single transform and for one thread.
TEST_F(FftServiceFailure, RunsTheTransformsInThePoolOfTheChosenThreadCount) {
    const int hardware = tbb::info::default_concurrency();
    for (const char* threads : {"1", "2", "3"}) {
        const pendra_test::ThreadsSetting setting(threads);
        record.fewestPoolThreads = 0;
        record.mostPoolThreads = 0;
        const Volume<float> volume = distinctVolume({12, 10, 8});
        getAppliedGauss<float>({&volume, &volume}, glm::dvec3(1.0), glm::ivec3(0, 0, 0));
        getAppliedGauss<float>(volume, glm::dvec3(1.0), glm::ivec3(0, 0, 0));
        const int expected = std::min(std::atoi(threads), hardware);
        EXPECT_EQ(record.fewestPoolThreads, expected) << threads << " threads";
        EXPECT_EQ(record.mostPoolThreads, expected) << threads << " threads";
    }
}

// Nine products from six spectra need three spectra of their own.
TEST_F(FftServiceFailure, OfAProductSpectrumIsReportedAndLeaksNothing) {
    const Volume<float> volume = distinctVolume({4, 3, 2});
    record.failAllocation = 6;
    std::string message;
    try {
        getAppliedGaussPerOrder<float>(
            {&volume, &volume, &volume}, glm::dvec3(1.0),
            {glm::ivec3(0, 0, 0), glm::ivec3(0, 1, 0), glm::ivec3(1, 0, 0)});
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    // Grown by 7 on every side: 16 * 17 * (18/2 + 1) complex values.
    EXPECT_EQ(message, "FFT service could not allocate the product spectrum (21760 bytes)");
    EXPECT_EQ(record.allocations, 6);
    EXPECT_EQ(record.frees, record.allocations);
    EXPECT_EQ(record.destroyedPlans, record.plans);
}

// The smoothings of a case: volumeCount copies of one volume under orders.
struct ReuseCase {
    const char* name;
    int volumeCount;
    std::vector<glm::ivec3> orders;
};

std::ostream& operator<<(std::ostream& out, const ReuseCase& c) {
    return out << c.name;
}

std::vector<Volume<float>> smoothingsOf(const ReuseCase& c, const Volume<float>& volume,
                                        double sigma = 1.0) {
    const std::vector<const Volume<float>*> volumes(static_cast<std::size_t>(c.volumeCount),
                                                    &volume);
    return getAppliedGaussPerOrder<float>(volumes, glm::dvec3(sigma), c.orders);
}

class KernelReuseCase : public FftServiceFailure, public testing::WithParamInterface<ReuseCase> {};

// The second smoothing takes the kernels' spectra that the first made: only
// the volumes are transformed, forwards and back, and every result is the
// same bytes as without a KernelReuse; at its end every buffer is released.
TEST_P(KernelReuseCase, TransformsEachKernelOnceWithTheSameBytes) {
    const ReuseCase& c = GetParam();
    const Volume<float> volume = distinctVolume({12, 10, 8});
    const std::vector<Volume<float>> expected = smoothingsOf(c, volume);
    const int kernels = static_cast<int>(c.orders.size());
    const int products = c.volumeCount * kernels;
    {
        const KernelReuse reuse;
        record.executions = 0;
        EXPECT_EQ(smoothingsOf(c, volume), expected);
        EXPECT_EQ(record.executions, kernels + c.volumeCount + products);
        record.executions = 0;
        EXPECT_EQ(smoothingsOf(c, volume), expected);
        EXPECT_EQ(record.executions, c.volumeCount + products);
        EXPECT_GT(record.allocations, record.frees);  // the kept spectra
    }
    EXPECT_EQ(record.frees, record.allocations);
    EXPECT_EQ(record.destroyedPlans, record.plans);
    EXPECT_EQ(record.callsOffTheTestThread, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelReuseCase,
    testing::Values(ReuseCase{"one volume", 1, {{0, 0, 0}}},
                    ReuseCase{"three volumes", 3, {{0, 0, 0}}},
                    // More products than volumes: the others need spectra of
                    // their own, the kept ones are only read.
                    ReuseCase{"two volumes, two orders", 2, {{0, 0, 0}, {0, 1, 0}}}));

// Several widths at once: each width's own smoothing, byte for byte, with and
// without a KernelReuse; with one, every volume is transformed once for all
// the widths.
TEST_F(FftServiceFailure, SmoothingUnderSeveralWidthsGivesEachWidthsBytes) {
    const Volume<float> a = distinctVolume({12, 10, 8});
    const Volume<float> b = distinctVolume({12, 10, 8}) * 0.5f + 3.0f;
    const std::vector<glm::dvec3> widths = {glm::dvec3(2.0), glm::dvec3(1.0, 1.5, 0.5)};
    std::vector<Volume<float>> expected;
    for (const glm::dvec3& sigma : widths) {
        for (const Volume<float>* volume : {&a, &b}) {
            expected.push_back(getAppliedGauss(*volume, sigma, glm::ivec3(0)));
        }
    }
    EXPECT_EQ(getAppliedGaussPerWidth<float>({&a, &b}, widths), expected);
    const KernelReuse reuse;
    record.executions = 0;
    EXPECT_EQ(getAppliedGaussPerWidth<float>({&a, &b}, widths), expected);
    EXPECT_EQ(record.executions, 2 + 2 + 4);
    record.executions = 0;
    EXPECT_EQ(getAppliedGaussPerWidth<float>({&a, &b}, widths), expected);
    EXPECT_EQ(record.executions, 2 + 4);
}

// Only kMostKeptKernels are kept, the least recently used going first; a
// kernel of other widths or another grid is another kernel.
TEST_F(FftServiceFailure, KeepsTheMostRecentlyUsedKernels) {
    const ReuseCase one{"one volume", 1, {{0, 0, 0}}};
    const Volume<float> volume = distinctVolume({12, 10, 8});
    const KernelReuse reuse;
    const auto transformsOf = [&](const Volume<float>& input, double sigma) {
        record.executions = 0;
        smoothingsOf(one, input, sigma);
        return record.executions.load();
    };
    for (int k = 0; k < kMostKeptKernels; ++k) {
        EXPECT_EQ(transformsOf(volume, 1.0 + k), 3) << "sigma " << 1.0 + k;
    }
    EXPECT_EQ(transformsOf(volume, 1.0), 2);                       // now the most recently used
    EXPECT_EQ(transformsOf(distinctVolume({12, 10, 7}), 1.0), 3);  // sigma 2 goes
    EXPECT_EQ(transformsOf(volume, 1.0), 2);
    EXPECT_EQ(transformsOf(volume, 2.0), 3);
}

// A KernelReuse inside another keeps its own spectra; the outer one is in
// force again after it, and none after both.
TEST_F(FftServiceFailure, KernelReusesNest) {
    const ReuseCase one{"one volume", 1, {{0, 0, 0}}};
    const Volume<float> volume = distinctVolume({12, 10, 8});
    const auto transforms = [&] {
        record.executions = 0;
        smoothingsOf(one, volume);
        return record.executions.load();
    };
    {
        const KernelReuse outer;
        EXPECT_EQ(transforms(), 3);
        {
            const KernelReuse inner;
            EXPECT_EQ(transforms(), 3);
            EXPECT_EQ(transforms(), 2);
        }
        EXPECT_EQ(transforms(), 2);
    }
    EXPECT_EQ(transforms(), 3);
    EXPECT_EQ(record.frees, record.allocations);
}

// A kernel that cannot be transformed is reported as without a KernelReuse,
// leaks nothing and is not kept: the next smoothing transforms it.
TEST_F(FftServiceFailure, OfAKeptKernelIsReportedAndNotKept) {
    const Volume<float> volume = distinctVolume({4, 3, 2});
    const KernelReuse reuse;
    record.failAllocation = 0;
    std::string message;
    try {
        getAppliedGauss<float>(volume, glm::dvec3(1.0), glm::ivec3(0));
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    // Grown by 7 on every side: 16 * 17 * (18/2 + 1) complex values.
    EXPECT_EQ(message, "FFT service could not allocate the kernel spectrum (21760 bytes)");
    EXPECT_EQ(record.frees, record.allocations);
    record.executions = 0;
    getAppliedGauss<float>(volume, glm::dvec3(1.0), glm::ivec3(0));
    EXPECT_EQ(record.executions, 3);
}

struct FailureCase {
    int failAllocation;
    int failPlan;
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
    return out << c.message;
}

class FftServiceFailureCase : public FftServiceFailure,
                              public testing::WithParamInterface<FailureCase> {};

TEST_P(FftServiceFailureCase, IsReportedByStepAndLeaksNothing) {
    record.failAllocation = GetParam().failAllocation;
    record.failPlan = GetParam().failPlan;
    EXPECT_EQ(convolveReportingFailure(), GetParam().message);
    EXPECT_EQ(record.frees, record.allocations);
    EXPECT_EQ(record.destroyedPlans, record.plans);
}

// A 4 x 3 x 2 volume has 2 * 3 * (4/2 + 1) = 18 complex values: 144 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, FftServiceFailureCase,
    testing::Values(
        FailureCase{0, -1, "FFT service could not allocate the input spectrum (144 bytes)"},
        FailureCase{1, -1, "FFT service could not allocate the kernel spectrum (144 bytes)"},
        FailureCase{-1, 0, "FFT service could not create the forward plan for the kernel"},
        FailureCase{-1, 1, "FFT service could not create the forward plan for the input"},
        FailureCase{-1, 2, "FFT service could not create the inverse plan"}));

TEST_F(FftServiceFailure, CannotHappenForMismatchedDimensionsWhichAllocateNothing) {
    Volume<float> input = distinctVolume({4, 3, 2});
    EXPECT_THROW(fftwConvolve3D(input, impulseAt({4, 3, 1}, {0, 0, 0})), std::logic_error);
    EXPECT_EQ(record.allocations, 0);
    EXPECT_EQ(record.plans, 0);
}

TEST_F(FftServiceFailure, OfAnUnboundServiceIsReportedInsteadOfCalled) {
    ktapi::kt_fftwf_plan_dft_c2r_3d = nullptr;
    EXPECT_EQ(convolveReportingFailure(), "FFT service is not available");
    EXPECT_EQ(record.allocations, 0);
}

}  // namespace
