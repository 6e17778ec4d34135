// Accuracy of the displacement estimates on realistic phantoms: twelve head
// geometries (field sources, head size and position varied by the phantom's
// geometry option), peaks of 2 to 7.5 voxels (requested up to 8, lowered in
// steps of 0.5 where the acquisition would fold) with slopes up to about 0.69,
// fields that peak at or near the lowest slice, the intensity pile-up of the
// forward model, tissue heterogeneity and Rician noise. Phantoms 1-4 and 9-12
// are the set on which the settings were chosen, 5-8 are held out, and 13-20
// are a check set of further geometries, made after the held-out set had been
// looked at, on which nothing was chosen either. Three further families,
// each with a choosing and a held-out half fixed before any was run: strong
// fields (21-28: peaks of 10 to 15 voxels on grids of up to 136 rows, the
// narrowest field within slopes of 0.8 to 0.9), signal that is not conserved
// (31-36: AP dropout where the field rises fastest, heads moved anterior so
// that the frontal field pushes signal out of the field of view) and fields
// that peak at the first slice or just below it (41-46). For every
// phantom and method it prints the map's RMSE and 95th percentile of the
// absolute error inside the head (voxels), the neighbour pairs that still fold
// (difference >= 1), and the processor time. Methods: Zero (no correction),
// ColumnWise (the fast algorithm), Full/SSD and Full/NCC (the full estimate),
// with /IC intensity correction, with /J the Jacobian modulation; Transport
// (the transport estimate, /1 pairing from the first row only) and Full/NCC/J
// with /T the transport start, /Tc with the levels smoothing only their change
// (the task's transport_start), /c that change-only smoothing from the
// column-wise start, -1 and -2 without the first levels.
//
//   accuracy_bench                      held-out set, the main methods (minutes)
//   accuracy_bench --set all --methods all     the full table
//   accuracy_bench --set choosing --methods Full/NCC/J,Full/SSD/J
//   accuracy_bench --family edge --where --methods Full/NCC/J,Transport
//   options: --set choosing|held-out|check|all,
//            --family standard|strong|broken|edge|all (default standard),
//            --methods all|NAME,NAME...,
//            --where (also the RMSE by region, the bias of the lowest slices,
//            and the RMSE of slices 0-2 against the slices above),
//            --jobs N (cases run in parallel processes, default 6; the FFT
//            service plans are made per process)
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "MKLBridge.h"
#include "TNKTLog.h"
#include "phantom.h"
#include "simplevdmestimate.h"
#include "transportestimate.h"
#include "vdm.h"
#include "vdmestimate.h"
#include "volumegauss.h"

namespace {

void discardMessage(char*) {}

enum class Set { Choosing, HeldOut, Check };

const char* setName(Set set) {
    switch (set) {
        case Set::Choosing:
            return "choosing";
        case Set::HeldOut:
            return "held-out";
        case Set::Check:
            return "check";
    }
    return "";
}

// The families of phantoms: the standard fields, strong fields (peaks of 10
// to 15 voxels, slopes up to 0.9), pairs whose signal is not conserved (AP
// dropout, signal leaving the field of view) and fields that peak at or just
// below the first slice.
enum class Family { Standard, Strong, Broken, Edge };

const char* familyName(Family family) {
    switch (family) {
        case Family::Standard:
            return "standard";
        case Family::Strong:
            return "strong";
        case Family::Broken:
            return "broken";
        case Family::Edge:
            return "edge";
    }
    return "";
}

struct PhantomCase {
    int number;
    std::uint32_t geometry;
    std::uint32_t seed;
    float peak;  // requested; lowered in steps of 0.5 until the phantom does not fold
    float noise;
    int nx, ny, nz;
    Set set;
    Family family = Family::Standard;
    float maxSlope = 0.7f;
    float fieldWidthScale = 1.0f;
    float apDropout = 0.0f;
    float headShiftY = 0.0f;
    float fieldPeakSlice = NAN;
};

constexpr Set C = Set::Choosing;
constexpr Set H = Set::HeldOut;
constexpr Set K = Set::Check;

const PhantomCase kPhantoms[] = {
    {1, 1, 11, 3.0f, 0.01f, 96, 96, 64, C},
    {2, 2, 12, 6.0f, 0.01f, 96, 96, 64, C},
    {3, 3, 13, 8.0f, 0.01f, 96, 96, 64, C},
    {4, 4, 14, 4.5f, 0.02f, 96, 96, 64, C},
    {5, 5, 21, 2.0f, 0.01f, 96, 96, 64, H},
    {6, 6, 22, 5.0f, 0.015f, 96, 96, 64, H},
    {7, 7, 23, 7.0f, 0.01f, 96, 96, 64, H},
    {8, 8, 24, 8.0f, 0.01f, 88, 100, 60, H},
    {9, 33, 31, 7.5f, 0.01f, 96, 96, 64, C},
    {10, 20, 32, 6.0f, 0.015f, 96, 96, 64, C},
    {11, 31, 33, 8.0f, 0.01f, 100, 92, 60, C},
    {12, 37, 34, 4.0f, 0.02f, 96, 96, 64, C},
    {13, 41, 51, 3.5f, 0.01f, 96, 96, 64, K},
    {14, 42, 52, 5.5f, 0.015f, 96, 96, 64, K},
    {15, 43, 53, 7.0f, 0.01f, 96, 96, 64, K},
    {16, 44, 54, 8.0f, 0.01f, 92, 100, 60, K},
    {17, 45, 55, 6.5f, 0.02f, 96, 96, 64, K},
    {18, 46, 56, 4.5f, 0.01f, 100, 92, 64, K},
    {19, 47, 57, 8.0f, 0.015f, 96, 96, 64, K},
    {20, 48, 58, 7.5f, 0.01f, 96, 96, 56, K},
    // Strong fields: larger grids (smaller voxels) and broad sources.
    {21, 61, 71, 15.0f, 0.01f, 96, 128, 64, C, Family::Strong, 0.9f, 2.0f},
    {22, 62, 72, 12.0f, 0.015f, 112, 112, 64, C, Family::Strong, 0.8f, 2.0f},
    {23, 63, 73, 15.0f, 0.01f, 104, 136, 60, C, Family::Strong, 0.85f, 2.0f},
    {24, 64, 74, 11.0f, 0.01f, 96, 120, 64, C, Family::Strong, 0.9f, 2.0f},
    {25, 65, 75, 14.0f, 0.01f, 100, 128, 64, H, Family::Strong, 0.9f, 2.0f},
    {26, 66, 76, 12.0f, 0.015f, 96, 112, 60, H, Family::Strong, 0.85f, 2.0f},
    {27, 67, 77, 15.0f, 0.01f, 112, 136, 64, H, Family::Strong, 0.9f, 2.0f},
    {28, 68, 78, 10.0f, 0.01f, 96, 104, 64, H, Family::Strong, 0.8f, 2.0f},
    // Signal not conserved: AP dropout where the field is strong, and heads
    // moved anterior so that the frontal field pushes signal out of the PA
    // image's field of view.
    {31, 81, 91, 8.0f, 0.01f, 96, 96, 64, C, Family::Broken, 0.7f, 1.0f, 0.5f},
    {32, 82, 92, 12.0f, 0.01f, 96, 120, 64, C, Family::Broken, 0.9f, 1.3f, 0.0f, -14.0f},
    {33, 83, 93, 7.0f, 0.015f, 96, 96, 64, C, Family::Broken, 0.7f, 1.0f, 0.35f, -8.0f},
    {34, 84, 94, 6.0f, 0.01f, 96, 96, 64, H, Family::Broken, 0.7f, 1.0f, 0.6f},
    {35, 85, 95, 12.0f, 0.01f, 100, 120, 64, H, Family::Broken, 0.9f, 1.3f, 0.0f, -15.0f},
    {36, 86, 96, 8.0f, 0.01f, 96, 100, 60, H, Family::Broken, 0.75f, 1.0f, 0.4f, -9.0f},
    // Fields that peak at the first slice (0) or just below it (-1, -2).
    {41, 101, 111, 7.0f, 0.01f, 96, 96, 64, C, Family::Edge, 0.7f, 1.0f, 0.0f, 0.0f, 0.0f},
    {42, 102, 112, 6.0f, 0.015f, 96, 96, 60, C, Family::Edge, 0.7f, 1.0f, 0.0f, 0.0f, -1.0f},
    {43, 103, 113, 8.0f, 0.01f, 100, 96, 64, C, Family::Edge, 0.7f, 1.0f, 0.0f, 0.0f, 1.0f},
    {44, 104, 114, 7.5f, 0.01f, 96, 96, 64, H, Family::Edge, 0.7f, 1.0f, 0.0f, 0.0f, 0.0f},
    {45, 105, 115, 6.5f, 0.015f, 96, 100, 60, H, Family::Edge, 0.7f, 1.0f, 0.0f, 0.0f, -1.0f},
    {46, 106, 116, 8.0f, 0.01f, 96, 96, 64, H, Family::Edge, 0.7f, 1.0f, 0.0f, 0.0f, -2.0f},
};

enum class Kind { Zero, ColumnWise, Transport, Full };

// Changes of the task's schedule measured here, as bits.
enum Variant : unsigned {
    kTaskSchedule = 0,
    kTransportStart = 1,  // the full estimate starts from the transport estimate
    kWithoutCoarse = 2,   // without the first (coarsest) level
    kChangeOnly = 4,      // every level smooths only its change of the map
    kFromFirstRow = 16,   // the transport estimate pairs from the first row only
    kWithoutSecond = 32,  // without the second level either
};

struct Method {
    const char* name;
    Kind kind;
    bool useSSD;
    bool useIntensityCorrection;
    bool useJacobian;
    unsigned variant = kTaskSchedule;
};

const Method kMethods[] = {
    {"Zero", Kind::Zero, false, false, false},
    {"ColumnWise", Kind::ColumnWise, false, false, false},
    {"Full/SSD", Kind::Full, true, false, false},
    {"Full/SSD/IC", Kind::Full, true, true, false},
    {"Full/NCC", Kind::Full, false, false, false},
    {"Full/NCC/IC", Kind::Full, false, true, false},
    {"Full/SSD/J", Kind::Full, true, false, true},
    {"Full/NCC/J", Kind::Full, false, false, true},
    {"Transport", Kind::Transport, false, false, false},
    {"Transport/1", Kind::Transport, false, false, false, kFromFirstRow},
    {"Full/NCC/J/T", Kind::Full, false, false, true, kTransportStart},
    {"Full/NCC/J/T-1", Kind::Full, false, false, true, kTransportStart | kWithoutCoarse},
    {"Full/NCC/J/T-2", Kind::Full, false, false, true,
     kTransportStart | kWithoutCoarse | kWithoutSecond},
    {"Full/NCC/J/Tc", Kind::Full, false, false, true, kTransportStart | kChangeOnly},
    {"Full/NCC/J/c", Kind::Full, false, false, true, kChangeOnly},
    {"Full/NCC/Tc", Kind::Full, false, false, false, kTransportStart | kChangeOnly},
    {"Full/NCC/T", Kind::Full, false, false, false, kTransportStart},
};

const char* const kDefaultMethods[] = {"Zero",     "ColumnWise", "Full/SSD",
                                       "Full/NCC", "Full/SSD/J", "Full/NCC/J"};

struct Problem {
    PhantomCase phantomCase;
    phantom::Pair pair;
    float peak = 0.0f;
    float steepestSlope = 0.0f;  // largest |central difference along y| of the true map
    Volume<float> ap, pa;
};

Problem makeProblem(const PhantomCase& c) {
    Problem problem{c, {}, c.peak, 0.0f, {}, {}};
    phantom::Options options;
    options.nx = c.nx;
    options.ny = c.ny;
    options.nz = c.nz;
    options.noiseLevel = c.noise;
    options.seed = c.seed;
    options.geometry = c.geometry;
    options.maxSlope = c.maxSlope;
    options.fieldWidthScale = c.fieldWidthScale;
    options.apDropout = c.apDropout;
    options.headShiftY = c.headShiftY;
    options.fieldPeakSlice = c.fieldPeakSlice;
    // Strong fields keep their peak and take the narrowest field (from the
    // case's width scale down in steps of 0.05) that stays within the slope
    // limit, so that their slopes come close to it.
    if (c.family == Family::Strong) {
        options.maxDisplacement = problem.peak;
        for (float scale = c.fieldWidthScale; scale > 0.3f; scale -= 0.05f) {
            options.fieldWidthScale = scale;
            try {
                problem.pair = phantom::makePair(options);
            } catch (const std::invalid_argument&) {
                break;
            }
        }
        if (problem.pair.ap.empty()) {
            throw std::invalid_argument("the strong-field case folds at its widest field");
        }
    } else {
        for (;;) {
            options.maxDisplacement = problem.peak;
            try {
                problem.pair = phantom::makePair(options);
                break;
            } catch (const std::invalid_argument&) {
                problem.peak -= 0.5f;
            }
        }
    }
    problem.ap = Volume<float>(c.nx, c.ny, c.nz);
    problem.pa = Volume<float>(c.nx, c.ny, c.nz);
    problem.ap.copyData(problem.pair.ap.data());
    problem.pa.copyData(problem.pair.pa.data());
    Volume<float> truth(c.nx, c.ny, c.nz);
    truth.copyData(problem.pair.displacement.data());
    const Volume<float> slope = getSimpleYDerivative(truth);
    for (int i = 0; i < slope.size(); ++i) {
        problem.steepestSlope = std::max(problem.steepestSlope, std::fabs(slope.data()[i]));
    }
    return problem;
}

// Where the error sits: RMSE inside the head in the lowest eighth of the
// slices, where the inferior frontal field may peak below the first slice,
// over the rest, where the true slope exceeds 0.3, and where both images
// corrected by the true map are at most 100 (dark voxels that the trials do
// not visit); and the mean signed error in the lowest eighth (negative: |d|
// too small there when d > 0).
struct Breakdown {
    double lowSlices = 0.0, otherSlices = 0.0, steep = 0.0, dark = 0.0, lowBias = 0.0;
    double lowestThree = 0.0, aboveThree = 0.0;  // RMSE of slices 0-2 and of the rest
};

struct Result {
    double rmse = 0.0;
    double p95 = 0.0;
    int folds = 0;
    double seconds = 0.0;
    Breakdown where;
};

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        if (end > start) {
            items.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return items;
}

// The estimate task's prefilter and schedule for the phantom's voxels.
Volume<float> estimate(const Problem& p, const Method& method) {
    TNKTLog log(discardMessage);
    const glm::dvec3 voxel(p.pair.voxelSize[0], p.pair.voxelSize[1], p.pair.voxelSize[2]);
    const glm::dvec3 prefilter(0.5, 4.0 / voxel.y, 0.5);
    if (method.kind == Kind::Zero) {
        return Volume<float>(p.ap.dimensions(), 0.0f);
    }
    if (method.kind == Kind::ColumnWise) {
        Volume<float> vdm = simpleVDMestimate(p.ap, p.pa, prefilter, log);
        applyGauss(vdm, glm::dvec3(1.5, 1.5, 1.5), glm::ivec3(0, 0, 0), true);
        return vdm;
    }
    TransportSettings transport;
    transport.bothEnds = (method.variant & kFromFirstRow) == 0;
    if (method.kind == Kind::Transport) {
        return transportVDMestimate(p.ap, p.pa, transport, log);
    }
    EstimateOptions options;
    options.measure = method.useSSD ? Measure::SSD : Measure::NCC;
    options.intensityCorrection = method.useIntensityCorrection;
    options.jacobian = method.useJacobian;
    EstimateSchedule schedule = task_estimate_schedule(voxel, options);
    if ((method.variant & kTransportStart) != 0) {
        schedule.start = StartEstimate::Transport;
        schedule.transport = transport;
    }
    if ((method.variant & kWithoutCoarse) != 0) {
        schedule.levels.erase(schedule.levels.begin());
    }
    if ((method.variant & kWithoutSecond) != 0) {
        schedule.levels.erase(schedule.levels.begin());
    }
    for (EstimateLevel& level : schedule.levels) {
        if ((method.variant & kChangeOnly) != 0) {
            level.smoothChangeOnly = true;
        }
    }
    return estimate_vdm(p.ap, p.pa, schedule, options, log);
}

Result evaluate(const Problem& p, const Method& method) {
    Result result;
    const double start = threadSeconds();
    const Volume<float> vdm = estimate(p, method);
    result.seconds = threadSeconds() - start;
    std::vector<double> errors;
    double sum = 0.0;
    for (std::size_t i = 0; i < p.pair.mask.size(); ++i) {
        if (p.pair.mask[i] != 0) {
            const double error = std::fabs(vdm.data()[i] - p.pair.displacement[i]);
            errors.push_back(error);
            sum += error * error;
        }
    }
    result.rmse = std::sqrt(sum / static_cast<double>(errors.size()));
    Volume<float> truth(vdm.dimensions());
    truth.copyData(p.pair.displacement.data());
    const Volume<float> trueSlope = getSimpleYDerivative(truth);
    Volume<float> correctedAP(vdm.dimensions());
    Volume<float> correctedPA(vdm.dimensions());
    applyVdmYLinear(correctedAP, p.ap, truth, false);
    applyVdmYLinearReverse(correctedPA, p.pa, truth);
    double sums[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, bias = 0.0;
    int counts[6] = {0, 0, 0, 0, 0, 0};
    const int lowSlices = std::max(1, vdm.nz() / 8);
    for (int i = 0; i < vdm.size(); ++i) {
        if (p.pair.mask[static_cast<std::size_t>(i)] == 0) {
            continue;
        }
        const int z = i / (vdm.nx() * vdm.ny());
        const double error = vdm.data()[i] - truth.data()[i];
        const int band = z < lowSlices ? 0 : 1;
        sums[band] += error * error;
        ++counts[band];
        const int three = z < 3 ? 4 : 5;
        sums[three] += error * error;
        ++counts[three];
        if (band == 0) {
            bias += truth.data()[i] >= 0.0f ? error : -error;
        }
        if (std::fabs(trueSlope.data()[i]) > 0.3f) {
            sums[2] += error * error;
            ++counts[2];
        }
        if (correctedAP.data()[i] <= 100.0f && correctedPA.data()[i] <= 100.0f) {
            sums[3] += error * error;
            ++counts[3];
        }
    }
    const auto rms = [&](int band) {
        return counts[band] > 0 ? std::sqrt(sums[band] / counts[band]) : 0.0;
    };
    result.where = {rms(0), rms(1), rms(2), rms(3), counts[0] > 0 ? bias / counts[0] : 0.0,
                    rms(4), rms(5)};
    const std::size_t rank = static_cast<std::size_t>(0.95 * static_cast<double>(errors.size()));
    std::nth_element(errors.begin(), errors.begin() + rank, errors.end());
    result.p95 = errors[rank];
    // A fold after the final repair: neighbours along y one voxel or more apart.
    for (int z = 0; z < vdm.nz(); ++z) {
        for (int y = 0; y + 1 < vdm.ny(); ++y) {
            for (int x = 0; x < vdm.nx(); ++x) {
                if (std::fabs(vdm.at(x, y, z) - vdm.at(x, y + 1, z)) >= 1.0f) {
                    ++result.folds;
                }
            }
        }
    }
    return result;
}

int usage() {
    std::fprintf(stderr,
                 "usage: accuracy_bench [--set choosing|held-out|check|all] "
                 "[--family standard|strong|broken|edge|all] "
                 "[--methods all|NAME,NAME...] [--jobs N] [--where]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (!InitMKLAccess()) {
        std::fprintf(stderr, "the host's FFT service could not be bound\n");
        return 1;
    }
    std::string set = "held-out";
    std::string family = "standard";
    std::vector<std::string> methodNames(std::begin(kDefaultMethods), std::end(kDefaultMethods));
    int threads = 6;
    bool where = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--where") {
            where = true;
            continue;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (option == "--set" &&
            (value == "choosing" || value == "held-out" || value == "check" || value == "all")) {
            set = value;
        } else if (option == "--methods") {
            methodNames.clear();
            for (const Method& method : kMethods) {
                if (value == "all") {
                    methodNames.push_back(method.name);
                }
            }
            if (value != "all") {
                methodNames = splitList(value);
            }
        } else if (option == "--family" &&
                   (value == "standard" || value == "strong" || value == "broken" ||
                    value == "edge" || value == "all")) {
            family = value;
        } else if (option == "--jobs" && std::atoi(value.c_str()) > 0) {
            threads = std::atoi(value.c_str());
        } else {
            return usage();
        }
    }
    std::vector<const Method*> methods;
    for (const std::string& name : methodNames) {
        const Method* found = nullptr;
        for (const Method& method : kMethods) {
            if (name == method.name) {
                found = &method;
            }
        }
        if (found == nullptr) {
            std::fprintf(stderr, "unknown method %s\n", name.c_str());
            return usage();
        }
        methods.push_back(found);
    }

    std::vector<Problem> problems;
    for (const PhantomCase& c : kPhantoms) {
        if ((set == "all" || set == setName(c.set)) &&
            (family == "all" || family == familyName(c.family))) {
            problems.push_back(makeProblem(c));
        }
    }
    // One child process per case, each reporting its result through a pipe.
    std::vector<Result> results(problems.size() * methods.size());
    std::map<pid_t, std::pair<std::size_t, int>> running;
    std::size_t next = 0;
    int failures = 0;
    while (next < results.size() || !running.empty()) {
        if (next < results.size() && static_cast<int>(running.size()) < threads) {
            int channel[2];
            if (pipe(channel) != 0) {
                std::perror("pipe");
                return 1;
            }
            const pid_t child = fork();
            if (child == 0) {
                close(channel[0]);
                const Result r =
                    evaluate(problems[next / methods.size()], *methods[next % methods.size()]);
                const bool written = write(channel[1], &r, sizeof r) == sizeof r;
                _exit(written ? 0 : 1);
            }
            close(channel[1]);
            running[child] = {next++, channel[0]};
            continue;
        }
        int status = 0;
        const pid_t done = wait(&status);
        const auto found = running.find(done);
        if (found == running.end()) {
            continue;
        }
        const auto [job, channel] = found->second;
        if (read(channel, &results[job], sizeof(Result)) != sizeof(Result) || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            ++failures;
            results[job].rmse = results[job].p95 = NAN;
        }
        close(channel);
        running.erase(found);
    }

    std::printf("%-3s %-9s %5s %5s %-12s %7s %7s %6s %8s\n", "#", "set", "peak", "d'max", "method",
                "RMSE", "p95", "folds", "time(s)");
    for (std::size_t i = 0; i < problems.size(); ++i) {
        const Problem& p = problems[i];
        for (std::size_t m = 0; m < methods.size(); ++m) {
            const Result& r = results[i * methods.size() + m];
            std::printf("%-3d %-9s %5.1f %5.2f %-12s %7.3f %7.3f %6d %8.1f\n", p.phantomCase.number,
                        setName(p.phantomCase.set), p.peak, p.steepestSlope, methods[m]->name,
                        r.rmse, r.p95, r.folds, r.seconds);
            if (where) {
                std::printf(
                    "      lowest slices %.3f, other slices %.3f, slope > 0.3 %.3f, dark %.3f, "
                    "signed error in the lowest slices %+.3f\n"
                    "      slices 0-2 %.3f, slices above %.3f, ratio %.2f\n",
                    r.where.lowSlices, r.where.otherSlices, r.where.steep, r.where.dark,
                    r.where.lowBias, r.where.lowestThree, r.where.aboveThree,
                    r.where.aboveThree > 0.0 ? r.where.lowestThree / r.where.aboveThree : 0.0);
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
