// The transport estimate: a column acquired through a known displacement
// gives that displacement back, also for peaks and slopes that the local
// trials cannot reach; where the two columns do not hold the same signal (the
// object cut by the field of view, dropout in one image) the pairing starts
// where they still agree; and the map's smoothing keeps a field that changes
// linearly up to the volume's faces; a difference of gain between the scans
// is taken out.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "TNKTLog.h"
#include "mapsmoothing.h"
#include "transportestimate.h"

namespace {

using Profile = std::function<double(double)>;

// A head-like column: a plateau with soft edges and some structure (coarse
// enough to be sampled where the acquisition compresses it), about zero
// outside [from, to].
Profile object(double from, double to) {
    return [from, to](double t) {
        const double inside =
            1.0 / (1.0 + std::exp(-(t - from) * 2.0)) * (1.0 / (1.0 + std::exp((t - to) * 2.0)));
        return 600.0 * inside * (1.0 + 0.4 * std::sin(0.5 * t) + 0.2 * std::cos(0.9 * t));
    };
}

// The row at true position t appears at t + sign * d(t), its value divided by
// the stretch 1 + sign * d'(t) (d' > -1 everywhere).
std::vector<float> acquire(const Profile& undistorted, const Profile& displacement, double sign,
                           int ny) {
    std::vector<float> column(static_cast<std::size_t>(ny));
    const auto position = [&](double t) { return t + sign * displacement(t); };
    for (int j = 0; j < ny; ++j) {
        double low = -3.0 * ny;
        double high = 4.0 * ny;
        for (int step = 0; step < 100; ++step) {
            const double middle = 0.5 * (low + high);
            (position(middle) < j ? low : high) = middle;
        }
        const double t = 0.5 * (low + high);
        const double h = 1e-4;
        const double stretch = (position(t + h) - position(t - h)) / (2.0 * h);
        column[static_cast<std::size_t>(j)] = static_cast<float>(undistorted(t) / stretch);
    }
    return column;
}

struct ColumnCase {
    const char* name;
    Profile displacement;
};

// A bump of the given height and width centred at the given row.
Profile bump(double height, double centre, double width) {
    return [=](double t) {
        const double u = (t - centre) / width;
        return height * std::exp(-0.5 * u * u);
    };
}

double largestError(const std::vector<float>& estimate, const Profile& truth, int from, int to) {
    double largest = 0.0;
    for (int y = from; y <= to; ++y) {
        largest = std::max(largest, std::fabs(estimate[static_cast<std::size_t>(y)] - truth(y)));
    }
    return largest;
}

TEST(TransportColumn, GivesBackTheDisplacementOfTheAcquisitionWhateverItsSize) {
    constexpr int ny = 96;
    const ColumnCase cases[] = {
        {"a shift of 2.5 rows", [](double) { return 2.5; }},
        {"a stretch about the centre", [](double t) { return 0.15 * (t - 48.0); }},
        // Steepest slopes about 0.57 and 0.45.
        {"a peak of 15 rows", bump(15.0, 40.0, 16.0)},
        {"a negative peak of 9 rows", bump(-9.0, 55.0, 12.0)},
    };
    const Profile head = object(20.0, 76.0);
    for (const ColumnCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> ap = acquire(head, c.displacement, 1.0, ny);
        const std::vector<float> pa = acquire(head, c.displacement, -1.0, ny);
        TransportScratch scratch;
        std::vector<float> displacement(ny), support(ny);
        transportColumn(ap.data(), pa.data(), ny, ColumnPairing{10.0f, true, 0.0f}, scratch,
                        displacement.data(), support.data());
        EXPECT_LT(largestError(displacement, c.displacement, 24, 72), 0.1);
        EXPECT_EQ(support[48], 1.0f);
        EXPECT_LT(support[2], 0.1f);
    }
}

TEST(TransportColumn, AColumnWithoutSignalInOneImageIsLeftAtZeroWithoutWeight) {
    constexpr int ny = 32;
    const std::vector<float> ap(ny, 500.0f);
    const std::vector<float> pa(ny, 5.0f);
    TransportScratch scratch;
    std::vector<float> displacement(ny, 7.0f), support(ny, 7.0f);
    transportColumn(ap.data(), pa.data(), ny, ColumnPairing{10.0f, true, 0.0f}, scratch,
                    displacement.data(), support.data());
    EXPECT_EQ(displacement, std::vector<float>(ny, 0.0f));
    EXPECT_EQ(support, std::vector<float>(ny, 0.0f));
}

// Conservation broken: the object starts outside the field of view (at row
// -6) where the field is strong, so the PA image loses part of it there and
// the AP image gains another; or the AP image loses a third of the signal
// over rows 30 to 36.
// Pairing each column's own total spreads the difference over the column;
// the pairing from the end where they agree holds.
TEST(TransportColumn, WhereTheImagesHoldDifferentSignalThePairingStartsWhereTheyAgree) {
    constexpr int ny = 96;
    struct BrokenCase {
        const char* name;
        Profile apObject;
        Profile paObject;
        Profile field;
        int from, to;  // rows checked
    };
    const Profile cut = object(-6.0, 70.0);
    const Profile head = object(14.0, 80.0);
    const Profile dropped = [head](double t) {
        return head(t) * (t > 30.0 && t < 36.0 ? 0.66 : 1.0);
    };
    const BrokenCase cases[] = {
        {"object cut at the first row", cut, cut, bump(5.0, 10.0, 12.0), 20, 64},
        {"dropout in the AP image", dropped, head, bump(5.0, 30.0, 9.0), 44, 74},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> ap = acquire(c.apObject, c.field, 1.0, ny);
        const std::vector<float> pa = acquire(c.paObject, c.field, -1.0, ny);
        std::vector<float> robust(ny), normalised(ny), support(ny);
        TransportScratch scratch;
        transportColumn(ap.data(), pa.data(), ny, ColumnPairing{10.0f, true, 0.0f}, scratch,
                        robust.data(), support.data());
        transportColumn(ap.data(), pa.data(), ny, ColumnPairing{10.0f, false, 0.0f}, scratch,
                        normalised.data(), support.data());
        EXPECT_LT(largestError(robust, c.field, c.from, c.to), 0.1);
        EXPECT_GT(largestError(normalised, c.field, c.from, c.to), 0.3);
    }
}

void discard(char*) {}

// A field that rises towards the first slice, as the sinuses' does at the
// bottom of an axial slab: the estimate of the whole volume keeps it there.
TEST(TransportEstimate, KeepsAFieldThatRisesTowardsTheFirstSlice) {
    constexpr int nx = 12, ny = 64, nz = 12;
    const Profile head = object(10.0, 54.0);
    Volume<float> ap(nx, ny, nz), pa(nx, ny, nz);
    std::vector<Profile> fields;
    for (int z = 0; z < nz; ++z) {
        fields.push_back(bump(9.0 - 0.6 * z, 28.0, 10.0));
    }
    for (int z = 0; z < nz; ++z) {
        const std::vector<float> apColumn = acquire(head, fields[z], 1.0, ny);
        const std::vector<float> paColumn = acquire(head, fields[z], -1.0, ny);
        for (int x = 0; x < nx; ++x) {
            for (int y = 0; y < ny; ++y) {
                ap.at(x, y, z) = apColumn[static_cast<std::size_t>(y)];
                pa.at(x, y, z) = paColumn[static_cast<std::size_t>(y)];
            }
        }
    }
    TNKTLog log(discard);
    const Volume<float> vdm = transportVDMestimate(ap, pa, TransportSettings{}, log);
    for (int z : {0, 1, nz / 2, nz - 1}) {
        SCOPED_TRACE("slice " + std::to_string(z));
        for (int y = 16; y <= 48; y += 8) {
            EXPECT_NEAR(vdm.at(nx / 2, y, z), fields[z](y), 0.08) << "row " << y;
        }
    }
    // The mean of the one-sided window at the first slice would take the
    // peak down towards the slices above it.
    TransportSettings meanAtFaces;
    meanAtFaces.faceModel = FaceModel::Constant;
    const Volume<float> flattened = transportVDMestimate(ap, pa, meanAtFaces, log);
    EXPECT_LT(flattened.at(nx / 2, 28, 0), fields[0](28) - 0.15);
}

// The PA scan taken with a quarter more receive gain: every column holds more
// signal in PA, and pairing equal amounts of it would go wrong along the whole
// column; the gain is measured over the columns and taken out first.
TEST(TransportEstimate, TakesOutADifferenceOfGainBetweenTheScans) {
    constexpr int nx = 8, ny = 64, nz = 6;
    const Profile head = object(10.0, 54.0);
    const Profile field = bump(5.0, 28.0, 9.0);
    const std::vector<float> apColumn = acquire(head, field, 1.0, ny);
    const std::vector<float> paColumn = acquire(head, field, -1.0, ny);
    Volume<float> ap(nx, ny, nz), pa(nx, ny, nz);
    for (int z = 0; z < nz; ++z) {
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x) {
                ap.at(x, y, z) = apColumn[static_cast<std::size_t>(y)];
                pa.at(x, y, z) = 1.25f * paColumn[static_cast<std::size_t>(y)];
            }
        }
    }
    TNKTLog log(discard);
    TransportSettings asGiven;
    asGiven.equaliseGain = false;
    const Volume<float> equalised = transportVDMestimate(ap, pa, TransportSettings{}, log);
    const Volume<float> unequalised = transportVDMestimate(ap, pa, asGiven, log);
    double largest = 0.0, largestAsGiven = 0.0;
    for (int y = 16; y <= 48; ++y) {
        largest = std::max(largest, std::fabs(equalised.at(nx / 2, y, nz / 2) - field(y)));
        largestAsGiven =
            std::max(largestAsGiven, std::fabs(unequalised.at(nx / 2, y, nz / 2) - field(y)));
    }
    EXPECT_LT(largest, 0.08);
    EXPECT_GT(largestAsGiven, 0.5);
}

// Columns outside the head hold a few voxels of noise above the background
// level, and whole slices hold nothing: they are not paired but take the
// displacements at the head's edge, instead of whatever the noise pairs to.
TEST(TransportEstimate, OutsideTheHeadTheMapStaysAtTheValuesOfItsEdge) {
    constexpr int nx = 16, ny = 64, nz = 6;
    const Profile head = object(14.0, 50.0);
    const Profile field = bump(6.0, 24.0, 9.0);
    const std::vector<float> apColumn = acquire(head, field, 1.0, ny);
    const std::vector<float> paColumn = acquire(head, field, -1.0, ny);
    Volume<float> ap(nx, ny, nz, 0.0f), pa(nx, ny, nz, 0.0f);
    for (int z = 1; z < nz - 1; ++z) {
        for (int x = 0; x < nx; ++x) {
            for (int y = 0; y < ny; ++y) {
                const bool inside = x >= 5 && x < 11;
                ap.at(x, y, z) = inside ? apColumn[static_cast<std::size_t>(y)] : 0.0f;
                pa.at(x, y, z) = inside ? paColumn[static_cast<std::size_t>(y)] : 0.0f;
            }
            if (x < 5 || x >= 11) {
                // Noise that would pair the AP row 3 with the PA row 60.
                ap.at(x, 3, z) = 150.0f;
                pa.at(x, 60, z) = 150.0f;
            }
        }
    }
    TNKTLog log(discard);
    const Volume<float> vdm = transportVDMestimate(ap, pa, TransportSettings{}, log);
    for (int i = 0; i < vdm.size(); ++i) {
        ASSERT_GT(vdm.data()[i], -0.5f) << "voxel " << i;
        ASSERT_LT(vdm.data()[i], 6.5f) << "voxel " << i;
    }
    EXPECT_NEAR(vdm.at(0, 24, 0), vdm.at(5, 24, 1), 0.3);
}

// A ramp along one axis with even weights: a window cut by the face holds
// only the values on one side, so their mean is off by the ramp's slope times
// the window's offset; the fitted line is exact.
TEST(SmoothMapWeighted, AFittedLineKeepsARampUpToTheFacesWhereTheMeanDoesNot) {
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE("axis " + std::to_string(axis));
        Volume<float> ramp(16, 17, 18);
        for (int z = 0; z < ramp.nz(); ++z) {
            for (int y = 0; y < ramp.ny(); ++y) {
                for (int x = 0; x < ramp.nx(); ++x) {
                    const int at[3] = {x, y, z};
                    ramp.at(x, y, z) = 2.0f + 0.5f * static_cast<float>(at[axis]);
                }
            }
        }
        const Volume<float> weights(ramp.dimensions(), 1.0f);
        Volume<float> linear = ramp;
        Volume<float> constant = ramp;
        smoothMapWeighted(linear, weights, glm::dvec3(1.5), FaceModel::Linear);
        smoothMapWeighted(constant, weights, glm::dvec3(1.5), FaceModel::Constant);
        for (int i = 0; i < ramp.size(); ++i) {
            ASSERT_NEAR(linear.data()[i], ramp.data()[i], 1e-4) << "voxel " << i;
        }
        EXPECT_NEAR(constant.at(8, 8, 8), ramp.at(8, 8, 8), 1e-4);
        EXPECT_GT(constant.at(0, 0, 0) - ramp.at(0, 0, 0), 0.3);
    }
}

}  // namespace
