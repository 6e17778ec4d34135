// The filters that run in parallel give the same bytes for any number of
// threads: the weighted volume convolution (also with and without AVX2)
// against the tap-by-tap sum, the slice convolution against itself on one
// thread, and the side-by-side Gaussian smoothing of several volumes against
// smoothing each alone, also under several orders in one batch, and the
// cubic B-spline coefficients against one thread.
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bspline.h"
#include "threads_setting.h"
#include "volumegauss.h"

namespace {

using pendra_test::ThreadsSetting;

// Each entry is passed to a ThreadsSetting. The nullptr entry has no text to print, so the failure
// messages test for it and write "all", because streaming a null const char* is undefined.
const char* const kThreadCounts[] = {"1", "3", nullptr};

// Compares bits, not values: a NaN matches the same NaN, and +0 differs from -0, where operator==
// on floats would say the opposite in both cases. The dimensions are compared first, so memcmp
// runs only on volumes of equal shape and can't read past the end of the smaller one.
bool sameBytes(const Volume<float>& a, const Volume<float>& b) {
    return a.dimensions() == b.dimensions() &&
           std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.sizeInBytes())) == 0;
}

// The weighted convolution as its definition reads: for every output voxel
// the taps in the order c, b, a, those inside the image and of a weight that
// is not zero, summed in single precision.
Volume<float> tapByTap(const Volume<float>& image, const Volume<float>& kernel,
                       const Volume<float>& weights, bool normalise) {
    const glm::ivec3 n = image.dimensions();
    const glm::ivec3 k = kernel.dimensions();
    // Integer division sets which tap lies over the output voxel. A kernel width of 9 gives h = 4
    // and offsets -4 to 4; an even width of 4 gives h = 2 and offsets -2 to 1, one more tap on the
    // low side.
    const glm::ivec3 h = k / 2;
    Volume<float> output(n, 0.0f);
    for (int z = 0; z < n.z; ++z) {
        for (int y = 0; y < n.y; ++y) {
            for (int x = 0; x < n.x; ++x) {
                float sum = 0.0f;
                float norm = 0.0f;
                for (int c = 0; c < k.z; ++c) {
                    for (int b = 0; b < k.y; ++b) {
                        for (int a = 0; a < k.x; ++a) {
                            // The kernel is applied without being flipped: tap a reads the image
                            // at x + a - h.x. At x = 0 with a width of 4, taps 0 and 1 fall on -2
                            // and -1 and are skipped, and tap 2 reads voxel 0.
                            const glm::ivec3 q(x + a - h.x, y + b - h.y, z + c - h.z);
                            if (glm::any(glm::lessThan(q, glm::ivec3(0))) ||
                                glm::any(glm::greaterThanEqual(q, n))) {
                                // A tap outside the image adds to neither sum nor norm, so a
                                // normalised result at the border is the mean over the taps that
                                // lie inside.
                                continue;
                            }
                            const float w = weights.at(q.x, q.y, q.z);
                            // Both +0 and -0 compare equal to zero and are skipped. Multiplying by
                            // them instead would not do: zero times the NaN or infinity that the
                            // image holds there is NaN, and it would spoil the whole sum.
                            if (w != 0.0f) {
                                // Weight times tap is rounded first, and that product is then
                                // multiplied by the image value. Single-precision results depend
                                // on this grouping and on the order of the loops, and the test
                                // compares bytes, so neither can be rearranged here alone.
                                const float t = w * kernel.at(a, b, c);
                                sum += image.at(q.x, q.y, q.z) * t;
                                norm += t;
                            }
                        }
                    }
                }
                // Where no tap contributes, norm stays 0 and the voxel becomes the empty sum, 0,
                // rather than the NaN of 0 / 0.
                output.at(x, y, z) = normalise && norm > 0.0f ? sum / norm : sum;
            }
        }
    }
    return output;
}

// The image size also sets the size of the weights. Kernel widths may be even or exceed the image.
struct ConvolutionCase {
    glm::ivec3 image;
    glm::ivec3 kernel;
    bool normalise;
};

std::ostream& operator<<(std::ostream& out, const ConvolutionCase& c) {
    return out << "image " << c.image.x << "x" << c.image.y << "x" << c.image.z << ", kernel "
               << c.kernel.x << "x" << c.kernel.y << "x" << c.kernel.z
               << (c.normalise ? ", normalised" : "");
}

// Random values and kernel taps; a third of the weights are +0 or -0, and the
// image holds NaN, infinity and huge values where the weight is zero.
struct ConvolutionInputs {
    Volume<float> image;
    Volume<float> kernel;
    Volume<float> weights;

    explicit ConvolutionInputs(const ConvolutionCase& c)
        : image(c.image), kernel(c.kernel), weights(c.image) {
        // The fixed seed makes each construction for the same case draw the same numbers. The
        // kernel, the weights and the image share this one generator, so adding or moving a draw
        // changes all the values after it.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> value(-100.0f, 100.0f);
        std::uniform_real_distribution<float> tap(0.0f, 1.0f);
        std::uniform_int_distribution<int> kind(0, 5);
        for (int i = 0; i < kernel.size(); ++i) {
            kernel.data()[i] = tap(random);
        }
        const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(), 3.0e38f};
        for (int i = 0; i < image.size(); ++i) {
            // Of the six equally likely kinds, 0 gives a weight of +0 and 1 gives -0. The other
            // four give 0.25 plus a draw from 0 to 1, so those weights stay clear of zero.
            const int k = kind(random);
            weights.data()[i] = k == 0 ? 0.0f : k == 1 ? -0.0f : tap(random) + 0.25f;
            image.data()[i] = k <= 1 ? specials[i % 3] : value(random);
        }
    }
};

class Convolve3DInParallel : public testing::TestWithParam<ConvolutionCase> {};

TEST_P(Convolve3DInParallel, GivesTheTapByTapSumForAnyThreadsWithAndWithoutAVX2) {
    const ConvolutionInputs inputs(GetParam());
    // Computed once, outside the loops, since the reference is a plain serial loop that depends on
    // neither the thread count nor the instruction set.
    const Volume<float> expected =
        tapByTap(inputs.image, inputs.kernel, inputs.weights, GetParam().normalise);
    for (const char* threads : kThreadCounts) {
        const ThreadsSetting setting(threads);
        for (const FilterInstructions instructions :
             {FilterInstructions::Fastest, FilterInstructions::Portable}) {
            // convolve3D writes its result over its first argument, so every run needs a fresh
            // copy of the input.
            Volume<float> image = inputs.image;
            convolve3D(image, inputs.kernel, inputs.weights, GetParam().normalise, instructions);
            EXPECT_TRUE(sameBytes(image, expected))
                << (threads ? threads : "all") << " threads, "
                << (instructions == FilterInstructions::Fastest ? "fastest" : "portable");
        }
    }
}

// Rows of several blocks and a partial one, a kernel larger than the image,
// and an even kernel.
INSTANTIATE_TEST_SUITE_P(Cases, Convolve3DInParallel,
                         testing::Values(ConvolutionCase{{70, 6, 5}, {9, 9, 9}, true},
                                         ConvolutionCase{{70, 6, 5}, {9, 9, 9}, false},
                                         ConvolutionCase{{3, 4, 2}, {9, 7, 5}, true},
                                         ConvolutionCase{{33, 5, 4}, {4, 3, 2}, true},
                                         ConvolutionCase{{33, 5, 4}, {1, 1, 1}, false}));

// The reference is convolve2D itself on one thread, so this shows that the result does not depend
// on the thread count, not that the values are right.
TEST(Convolve2DInParallel, GivesTheBytesOfOneThreadForAnyThreads) {
    const int rows = 40;
    const int columns = 37;
    Matrix<float> image(rows, columns);
    Matrix<float> weights(rows, columns);
    std::mt19937 random(5);
    // One range serves both matrices: image values are taken as drawn, while weights outside the
    // zero blocks are 1 + value / 20, from 0.5 to 1.5, and so not zero.
    std::uniform_real_distribution<float> value(-10.0f, 10.0f);
    for (int j = 0; j < columns; ++j) {
        for (int i = 0; i < rows; ++i) {
            image.at(i, j) = value(random);
            // Whole blocks of zero weight, so that some pixels keep their value.
            weights.at(i, j) = (i / 7 + j / 5) % 3 == 0 ? 0.0f : 1.0f + value(random) / 20.0f;
        }
    }
    const Matrix<float> kernel =
        createGaussianKernel2D<float>(glm::ivec2(5, 5), glm::dvec2(1.0), glm::ivec2(0, 0), false);
    for (const bool normalise : {true, false}) {
        Matrix<float> expected = image;
        {
            // The inner block ends this setting before the loop below makes its own, so the two do
            // not overlap.
            const ThreadsSetting setting("1");
            convolve2D(expected, kernel, weights, normalise);
        }
        for (const char* threads : kThreadCounts) {
            const ThreadsSetting setting(threads);
            Matrix<float> smoothed = image;
            convolve2D(smoothed, kernel, weights, normalise);
            EXPECT_EQ(std::memcmp(smoothed.data(), expected.data(),
                                  sizeof(float) * static_cast<std::size_t>(rows * columns)),
                      0)
                << (threads ? threads : "all") << " threads" << (normalise ? ", normalised" : "");
        }
    }
}

// The reference is applyGauss in place, one volume at a time on one thread. Both the overload for
// several volumes and the one for a single volume must match it.
TEST(GaussianSmoothingSideBySide, GivesEachVolumeTheBytesOfItsSmoothingAloneForAnyThreads) {
    const glm::ivec3 dims(11, 9, 6);
    // The three volumes start as equal copies and are then filled with different random values, so
    // results returned in the wrong order would not match.
    std::vector<Volume<float>> volumes(3, Volume<float>(dims));
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(0.0f, 1000.0f);
    for (Volume<float>& volume : volumes) {
        for (int i = 0; i < volume.size(); ++i) {
            volume.data()[i] = value(random);
        }
    }
    // The two orders differ only in y, which is why the failure messages print just that
    // component.
    for (const glm::ivec3 order : {glm::ivec3(0, 0, 0), glm::ivec3(0, 1, 0)}) {
        const glm::dvec3 sigma(0.5, 1.6, 0.5);
        std::vector<Volume<float>> alone;
        {
            const ThreadsSetting setting("1");
            for (const Volume<float>& volume : volumes) {
                Volume<float> smoothed = volume;
                applyGauss(smoothed, sigma, order, true);
                alone.push_back(smoothed);
            }
        }
        for (const char* threads : kThreadCounts) {
            const ThreadsSetting setting(threads);
            const std::vector<Volume<float>> together =
                getAppliedGauss<float>({&volumes[0], &volumes[1], &volumes[2]}, sigma, order);
            // A fatal check, because the loop below indexes together by volume and would read past
            // its end if results were lacking.
            ASSERT_EQ(together.size(), volumes.size());
            for (std::size_t v = 0; v < volumes.size(); ++v) {
                EXPECT_TRUE(sameBytes(together[v], alone[v]))
                    << "volume " << v << ", order y " << order.y << ", "
                    << (threads ? threads : "all") << " threads";
                EXPECT_TRUE(sameBytes(getAppliedGauss(volumes[v], sigma, order), alone[v]))
                    << "volume " << v << ", order y " << order.y << ", "
                    << (threads ? threads : "all") << " threads";
            }
        }
    }
}

// Batches of every size class: as many products as spectra (the kernels
// receive results), more products than spectra (buffers of their own), one
// volume under several orders and one order for several volumes.
TEST(GaussianSmoothingPerOrder, GivesEveryVolumeAndOrderTheBytesOfItsSmoothingAlone) {
    const glm::ivec3 dims(10, 9, 7);
    std::vector<Volume<float>> volumes(3, Volume<float>(dims));
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(0.0f, 1000.0f);
    for (Volume<float>& volume : volumes) {
        for (int i = 0; i < volume.size(); ++i) {
            volume.data()[i] = value(random);
        }
    }
    const glm::dvec3 sigma(0.5, 1.6, 0.5);
    const std::vector<glm::ivec3> allOrders = {glm::ivec3(0, 0, 0), glm::ivec3(0, 1, 0),
                                               glm::ivec3(2, 0, 1)};
    // Indexed by order first, then by volume, the same nesting as the flat result of
    // getAppliedGaussPerOrder.
    std::vector<std::vector<Volume<float>>> alone(allOrders.size());
    {
        const ThreadsSetting setting("1");
        for (std::size_t k = 0; k < allOrders.size(); ++k) {
            for (const Volume<float>& volume : volumes) {
                Volume<float> smoothed = volume;
                applyGauss(smoothed, sigma, allOrders[k], true);
                alone[k].push_back(smoothed);
            }
        }
    }
    // Says how many of the volumes and of allOrders to take, counted from the front.
    struct Batch {
        std::size_t volumes;
        std::size_t orders;
    };
    // With one spectrum per volume and one per order, {2, 2} has 4 products for 4 spectra, {3, 3}
    // has 9 for 6, and {1, 3} and {3, 1} each have 3 for 4.
    for (const Batch batch : {Batch{2, 2}, Batch{3, 3}, Batch{1, 3}, Batch{3, 1}}) {
        std::vector<const Volume<float>*> inputs;
        for (std::size_t v = 0; v < batch.volumes; ++v) {
            inputs.push_back(&volumes[v]);
        }
        // Taking the orders from the front keeps order k of the batch equal to allOrders[k], so
        // alone[k] is its reference in every batch.
        const std::vector<glm::ivec3> orders(allOrders.begin(),
                                             allOrders.begin() + static_cast<long>(batch.orders));
        for (const char* threads : kThreadCounts) {
            const ThreadsSetting setting(threads);
            const std::vector<Volume<float>> smoothed =
                getAppliedGaussPerOrder<float>(inputs, sigma, orders);
            ASSERT_EQ(smoothed.size(), batch.volumes * batch.orders);
            for (std::size_t k = 0; k < batch.orders; ++k) {
                for (std::size_t v = 0; v < batch.volumes; ++v) {
                    // All volumes of one order come before the next order: with 2 volumes, order 1
                    // of volume 0 is at 1 * 2 + 0 = 2.
                    EXPECT_TRUE(sameBytes(smoothed[k * batch.volumes + v], alone[k][v]))
                        << batch.volumes << " volumes, " << batch.orders << " orders: volume " << v
                        << ", order " << k << ", " << (threads ? threads : "all") << " threads";
                }
            }
        }
    }
}

// Grids of more lanes across z than one task takes, with a partial last
// task, of many short rows, and of one voxel.
class BSplineCoefficientsInParallel : public testing::TestWithParam<glm::ivec3> {};

TEST_P(BSplineCoefficientsInParallel, GiveTheBytesOfOneThreadForAnyThreads) {
    const glm::ivec3 dims = GetParam();
    // The cast comes first, so the whole product is computed in std::size_t rather than int.
    std::vector<double> samples(static_cast<std::size_t>(dims.x) * dims.y * dims.z);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> value(-50.0, 50.0);
    for (double& sample : samples) {
        sample = value(random);
    }
    std::vector<double> expected(samples.size());
    {
        const ThreadsSetting setting("1");
        computeBSplineCoeff3D(samples.data(), dims.x, dims.y, dims.z, expected.data());
    }
    for (const char* threads : kThreadCounts) {
        const ThreadsSetting setting(threads);
        std::vector<double> coefficients(samples.size());
        computeBSplineCoeff3D(samples.data(), dims.x, dims.y, dims.z, coefficients.data());
        EXPECT_EQ(
            std::memcmp(coefficients.data(), expected.data(), sizeof(double) * expected.size()), 0)
            << (threads ? threads : "all") << " threads";
        // In place, as the alignment and the resampling use it.
        std::vector<double> inPlace = samples;
        // Input and output are the same array here, so the samples are overwritten as the
        // coefficients are made. Working on a copy keeps samples intact for the next thread count.
        computeBSplineCoeff3D(inPlace.data(), dims.x, dims.y, dims.z, inPlace.data());
        EXPECT_EQ(inPlace, expected) << (threads ? threads : "all") << " threads, in place";
    }
}

// The first grid has 100 * 90 = 9000 lanes of 7 samples across z, the second 1000 * 3 = 3000 rows
// of 9 along x, and the last a single sample, with no neighbour on any axis.
INSTANTIATE_TEST_SUITE_P(Cases, BSplineCoefficientsInParallel,
                         testing::Values(glm::ivec3(100, 90, 7), glm::ivec3(9, 1000, 3),
                                         glm::ivec3(1, 1, 1)));

}  // namespace
