// The stand-in host's FFT service: its transforms, run in parts side by side,
// give FFTW's serial plan of the whole transform byte for byte, forward and
// inverse, whatever the shape and the number of threads.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>

extern "C" {
void* kt_fftwf_malloc(std::size_t bytes);
void kt_fftwf_free(void* memory);
void* kt_fftwf_plan_dft_r2c_3d(int nz, int ny, int nx, float* in, float* out_complex,
                               unsigned flags);
void* kt_fftwf_plan_dft_c2r_3d(int nz, int ny, int nx, float* in_complex, float* out,
                               unsigned flags);
void kt_fftwf_execute(void* plan);
void kt_fftwf_destroy_plan(void* plan);
}

namespace {

struct FloatsDeleter {
    void operator()(float* memory) const { kt_fftwf_free(memory); }
};
using Floats = std::unique_ptr<float[], FloatsDeleter>;

Floats floats(std::size_t count) {
    return Floats(static_cast<float*>(kt_fftwf_malloc(count * sizeof(float))));
}

struct ServicePlanDeleter {
    void operator()(void* plan) const { kt_fftwf_destroy_plan(plan); }
};
using ServicePlan = std::unique_ptr<void, ServicePlanDeleter>;

struct FftwPlanDeleter {
    void operator()(fftwf_plan plan) const { fftwf_destroy_plan(plan); }
};
using FftwPlan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, FftwPlanDeleter>;

fftwf_complex* complexes(const Floats& values) {
    return reinterpret_cast<fftwf_complex*>(values.get());
}

struct Shape {
    int nz, ny, nx;
    int threads;  // 0: the whole machine
};

std::ostream& operator<<(std::ostream& out, const Shape& s) {
    return out << s.nz << " x " << s.ny << " x " << s.nx << " on "
               << (s.threads == 0 ? "all" : std::to_string(s.threads)) << " threads";
}

class HostFft : public testing::TestWithParam<Shape> {};

TEST_P(HostFft, GivesTheSerialPlansValuesByteForByte) {
    const Shape s = GetParam();
    const std::size_t reals = static_cast<std::size_t>(s.nz) * s.ny * s.nx;
    const std::size_t complexFloats = 2 * static_cast<std::size_t>(s.nz) * s.ny * (s.nx / 2 + 1);
    const Floats input = floats(reals);
    std::mt19937 random(static_cast<unsigned>(reals));
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (std::size_t i = 0; i < reals; ++i) {
        input[i] = value(random);
    }
    const Floats expectedSpectrum = floats(complexFloats);
    const Floats spectrum = floats(complexFloats);
    const Floats expectedBack = floats(reals);
    const Floats back = floats(reals);

    const FftwPlan serialForward(fftwf_plan_dft_r2c_3d(s.nz, s.ny, s.nx, input.get(),
                                                       complexes(expectedSpectrum), FFTW_ESTIMATE));
    const FftwPlan serialInverse(fftwf_plan_dft_c2r_3d(
        s.nz, s.ny, s.nx, complexes(expectedSpectrum), expectedBack.get(), FFTW_ESTIMATE));
    const ServicePlan forward(
        kt_fftwf_plan_dft_r2c_3d(s.nz, s.ny, s.nx, input.get(), spectrum.get(), FFTW_ESTIMATE));
    const ServicePlan inverse(
        kt_fftwf_plan_dft_c2r_3d(s.nz, s.ny, s.nx, spectrum.get(), back.get(), FFTW_ESTIMATE));
    ASSERT_TRUE(serialForward && serialInverse && forward && inverse);

    tbb::task_arena arena(s.threads == 0 ? tbb::task_arena::automatic : s.threads);
    fftwf_execute(serialForward.get());
    arena.execute([&] { kt_fftwf_execute(forward.get()); });
    EXPECT_EQ(std::memcmp(spectrum.get(), expectedSpectrum.get(), complexFloats * sizeof(float)),
              0);
    // Both inverses overwrite their spectra, which were equal.
    fftwf_execute(serialInverse.get());
    arena.execute([&] { kt_fftwf_execute(inverse.get()); });
    EXPECT_EQ(std::memcmp(back.get(), expectedBack.get(), reals * sizeof(float)), 0);
}

// The phantom's grown volumes, shapes whose passes are cut within a plane
// and in runs of planes, odd and prime lengths, and axes of one point; and
// shapes whose cuts would leave a lone line or whose serial plan transforms
// batches of lines together, where the service has to keep to the values of
// the whole plan.
INSTANTIATE_TEST_SUITE_P(Shapes, HostFft,
                         testing::Values(Shape{78, 110, 110, 0}, Shape{78, 110, 110, 1},
                                         Shape{38, 110, 142, 3}, Shape{9, 300, 257, 0},
                                         Shape{97, 13, 101, 2}, Shape{64, 64, 3, 0},
                                         Shape{1, 1, 1, 0}, Shape{1, 1, 7, 2}, Shape{5, 1, 1, 0},
                                         Shape{1, 40, 1, 3}, Shape{2, 3, 2, 0}, Shape{17, 1, 33, 0},
                                         Shape{128, 3, 84, 0}, Shape{221, 56, 2, 0},
                                         Shape{319, 33, 19, 3}, Shape{69, 253, 123, 0}));

TEST(HostFftPlan, RefusesAnEmptyAxis) {
    const Floats data = floats(16);
    EXPECT_EQ(kt_fftwf_plan_dft_r2c_3d(0, 2, 2, data.get(), data.get(), FFTW_ESTIMATE), nullptr);
    EXPECT_EQ(kt_fftwf_plan_dft_c2r_3d(2, 2, 0, data.get(), data.get(), FFTW_ESTIMATE), nullptr);
}

}  // namespace
