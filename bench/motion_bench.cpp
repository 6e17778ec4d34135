// Accuracy of the estimate on pairs between whose scans the head moved, and
// on projects of several volumes. Phantoms: the synthetic head (tools/phantom)
// with its tissue averaged over 3^3 points per voxel, so that a moved head
// keeps its partial volumes, the PA image of the head moved rigidly (the field
// moving with it, the receive bias staying in the scanner).
//
// Motion cases: for each phantom and motion, the map's RMSE and 95th
// percentile inside the head (voxels) of the estimate without the motion
// model (the default estimate of pendra with --no-motion), with it, and of
// the same pair without motion (both ways), with the recovered motion's
// largest error per kind, and the wall-clock seconds. Phantoms a1-a6 and
// b1-b8 were used to choose the alignment's settings, c1-c10 are held out.
//
// Volume cases: three volumes per side at low SNR, averaged, against the
// first alone; three volumes of which one is blank, against the two good ones.
//
//   motion_bench [--set choosing|held-out|all] [--volumes] [--transport]
//   --transport: also the transport estimate (pendra estimate's default
//   algorithm) without and with the motion found in rounds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MKLBridge.h"
#include "TNKTLog.h"
#include "motionestimate.h"
#include "phantom.h"
#include "reliability.h"
#include "transportestimate.h"
#include "vdmestimate.h"
#include "volumeaverage.h"

namespace {

// Passed to TNKTLog as its message callback. It drops every message, so the estimates' progress
// does not break up the table printed to stdout.
void discardMessage(char*) {}

// One row of the table below. geometry, seed and noise go to the phantom unchanged, while peak is
// only where makeProblem starts its search, so the phantom that is measured can have a smaller
// one.
struct MotionCase {
    const char* name;
    bool heldOut;
    std::uint32_t geometry, seed;
    float peak, noise;
    float motion[6];  // mm x y z, degrees x y z
};

// The six motion numbers are used twice: optionsOf moves the PA image by them, and runMotionCases
// takes them as the truth for the recovered motion. Both read translation first and then rotation,
// so the order must not change. a6 and b8 move in all six components at once.
const MotionCase kMotionCases[] = {
    {"a1", false, 1, 11, 4.0f, 0.01f, {2.0f, 0, 0, 0, 0, 0}},
    {"a2", false, 2, 12, 5.0f, 0.01f, {0, 0, 0, 2.0f, 0, 0}},
    {"a3", false, 3, 13, 6.0f, 0.01f, {0, -2.0f, 1.0f, 0, 0, 0}},
    {"a4", false, 4, 14, 4.5f, 0.02f, {0, 0, 0, 0, 0, 2.0f}},
    {"a5", false, 9, 31, 6.0f, 0.01f, {1.0f, 0, 0, 0, -2.0f, 0}},
    {"a6", false, 10, 32, 5.0f, 0.015f, {1.5f, -1.0f, 1.0f, 1.0f, -1.5f, 1.5f}},
    {"b1", false, 5, 21, 3.0f, 0.01f, {0, 2.0f, 0, 0, 0, 0}},
    {"b2", false, 6, 22, 5.0f, 0.015f, {0, 0, 2.0f, 0, 0, 0}},
    {"b3", false, 7, 23, 6.0f, 0.01f, {0, 0, 0, 0, 2.0f, 0}},
    {"b4", false, 8, 24, 6.5f, 0.01f, {0, 0, 0, -2.0f, 0, 0}},
    {"b5", false, 41, 51, 4.0f, 0.01f, {-2.0f, 0, 0, 0, 0, -2.0f}},
    {"b6", false, 42, 52, 5.5f, 0.015f, {2.0f, 1.0f, 0, 0, 0, 2.0f}},
    {"b7", false, 43, 53, 6.0f, 0.01f, {0, 0, 0, 1.5f, 0, 0}},
    {"b8", false, 44, 54, 5.0f, 0.02f, {2.0f, -2.0f, 2.0f, 2.0f, -2.0f, 2.0f}},
    {"c1", true, 61, 71, 5.0f, 0.01f, {0, 0, 0, -1.5f, 0, 0}},
    {"c2", true, 62, 72, 4.0f, 0.015f, {0, 0, 0, 0, 0, -2.0f}},
    {"c3", true, 63, 73, 6.0f, 0.01f, {0, 0, 0, 0, -2.0f, 0}},
    {"c4", true, 64, 74, 5.5f, 0.01f, {-2.0f, 0, 0, 0, 0, 0}},
    {"c5", true, 65, 75, 4.5f, 0.02f, {0, 0, -1.2f, 0, 0, 0}},
    {"c6", true, 66, 76, 6.0f, 0.01f, {1.0f, 0, 0, 2.0f, 0, 0}},
    {"c7", true, 67, 77, 5.0f, 0.015f, {0, 0, 1.0f, 0, 0, 1.5f}},
    {"c8", true, 68, 78, 6.5f, 0.01f, {-1.0f, 0, 2.0f, -2.0f, 1.5f, -1.0f}},
    {"c9", true, 69, 79, 5.0f, 0.01f, {0, 0, 0, 1.0f, 1.0f, 1.0f}},
    {"c10", true, 70, 80, 4.0f, 0.01f, {0, 1.0f, 0, 0, 0, 0}},
};

// Points per axis, hence 27 per voxel. Only the motion cases set it; makeSeries leaves the option
// at its default.
constexpr int kSupersampling = 3;
// Voxel size in millimetres for the schedules, the motion fits, the corrections and the averages.
// The phantom's options are not given it here.
const glm::dvec3 kVoxel(2.5, 2.5, 2.5);

// The estimate pendra runs by default: NCC with the Jacobian model.
EstimateOptions jacobianNcc() {
    // The schedule and the estimate each take options, and both get them from here, so the two
    // cannot drift apart.
    EstimateOptions options;
    options.jacobian = true;
    return options;
}

// The pair keeps the truth (displacement and mask) that accuracyOf needs. ap and pa are its two
// images copied into the volume type the estimates take.
struct Problem {
    phantom::Pair pair;
    Volume<float> ap, pa;
};

// copyData receives a bare pointer, so the volume is given its size first and values must hold nx
// * ny * nz elements.
Volume<float> toVolume(const phantom::Pair& pair, const std::vector<float>& values) {
    Volume<float> volume(pair.nx, pair.ny, pair.nz);
    volume.copyData(values.data());
    return volume;
}

// With moved false the PA motion keeps its default and everything else is equal, so a case's moved
// and still phantoms share anatomy settings, noise level and seed.
phantom::Options optionsOf(const MotionCase& c, bool moved) {
    phantom::Options options;
    options.geometry = c.geometry;
    options.seed = c.seed;
    options.noiseLevel = c.noise;
    options.maxSlope = 0.7f;
    options.supersampling = kSupersampling;
    if (moved) {
        // Entries 0 to 2 are the translation and 3 to 5 the rotation: b5 gives translation x = -2
        // mm and rotation z = -2 degrees.
        for (int k = 0; k < 3; ++k) {
            options.paMotion.translation[k] = c.motion[k];
            options.paMotion.rotation[k] = c.motion[3 + k];
        }
    }
    return options;
}

// The largest peak of at most the case's that does not fold.
Problem makeProblem(phantom::Options options, float peak) {
    // makePair refuses a displacement it cannot build by throwing std::invalid_argument. A case
    // asking for 6.5 is then tried at 6.0, 5.5 and so on until one is accepted. Other exceptions
    // pass through to the caller.
    for (;;) {
        options.maxDisplacement = peak;
        try {
            // The volumes start empty because they are filled from the pair, which has to exist
            // first.
            Problem problem{phantom::makePair(options), {}, {}};
            problem.ap = toVolume(problem.pair, problem.pair.ap);
            problem.pa = toVolume(problem.pair, problem.pair.pa);
            return problem;
        } catch (const std::invalid_argument&) {
            peak -= 0.5f;
        }
    }
}

// Both figures are in voxels of displacement and cover the voxels inside the mask only.
struct Accuracy {
    double rmse = 0.0, p95 = 0.0;
};

// Map, mask and true displacement are read with one running index, so the map must have the pair's
// dimensions and voxel order. The mask must mark at least one voxel, as the mean divides by their
// number.
Accuracy accuracyOf(const Volume<float>& map, const phantom::Pair& pair) {
    std::vector<double> errors;
    double sum = 0.0;
    for (std::size_t i = 0; i < pair.mask.size(); ++i) {
        if (pair.mask[i] != 0) {
            const double error = std::fabs(map.data()[i] - pair.displacement[i]);
            errors.push_back(error);
            sum += error * error;
        }
    }
    Accuracy result;
    result.rmse = std::sqrt(sum / static_cast<double>(errors.size()));
    // The rank counts from zero: 1000 errors give rank 950, the 951st smallest. As 0.95 n stays
    // below n, the rank is a valid index for any non-empty list. nth_element puts just that
    // element in its sorted place, which is cheaper than a full sort.
    const std::size_t rank = static_cast<std::size_t>(0.95 * static_cast<double>(errors.size()));
    std::nth_element(errors.begin(), errors.begin() + rank, errors.end());
    result.p95 = errors[rank];
    return result;
}

// steady_clock never jumps when the system time is adjusted, so the differences are true
// durations.
double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The default estimate: NCC with the Jacobian model.
Volume<float> estimateWithout(const Volume<float>& ap, const Volume<float>& pa) {
    // Each call builds its own log and schedule, so no state passes from one estimate to the next
    // and their order does not matter.
    TNKTLog log(discardMessage);
    const EstimateSchedule schedule = task_estimate_schedule(kVoxel, jacobianNcc());
    return estimate_vdm(ap, pa, schedule, jacobianNcc(), log);
}

// The transport estimate, pendra estimate's default algorithm.
Volume<float> transportWithout(const Volume<float>& ap, const Volume<float>& pa) {
    // Default-constructed settings, so this column follows the defaults of TransportSettings when
    // they change.
    TNKTLog log(discardMessage);
    return transportVDMestimate(ap, pa, TransportSettings{}, log);
}

// Transport estimate together with a rigid motion. The motion comes from one of two methods, and
// the environment picks which; the transport estimator itself is the same in both.
PairEstimate transportWith(const Volume<float>& ap, const Volume<float>& pa) {
    const PairEstimator transport = [](const Volume<float>& a, const Volume<float>& b) {
        return transportWithout(a, b);
    };
    // Setting ROUNDS to anything, even to an empty value, selects the rounds, with 3 as their last
    // argument. Unset, the motion comes from the levels of the NCC schedule, which is why the
    // other call also takes the schedule and options of the NCC estimate.
    if (std::getenv("ROUNDS") != nullptr) {
        return estimate_with_motion_in_rounds(ap, pa, transport, kVoxel, 3);
    }
    return estimate_with_motion_from_levels(
        ap, pa, transport, task_estimate_schedule(kVoxel, jacobianNcc()), jacobianNcc(), kVoxel);
}

// Counterpart of estimateWithout with the same schedule and options, so the columns differ by the
// motion model alone. The result holds the AP map and the recovered motion.
PairEstimate estimateWith(const Volume<float>& ap, const Volume<float>& pa) {
    TNKTLog log(discardMessage);
    const EstimateSchedule schedule = task_estimate_schedule(kVoxel, jacobianNcc());
    return estimate_vdm_with_motion(ap, pa, schedule, jacobianNcc(), kVoxel, log);
}

// Prints one block per case: the accuracy row, the agreement of the corrected images, the motion
// found and, on request, the transport row. Every estimate runs on a phantom whose true
// displacement is known.
void runMotionCases(const std::string& set, bool withTransport) {
    std::printf("%-3s %-5s %5s | %-21s | %-21s | %-21s | %-21s | %6s %6s | %5s %5s\n", "", "", "",
                "moved, no model", "moved, motion model", "unmoved, no model",
                "unmoved, motion model", "err mm", "err deg", "t0 s", "t1 s");
    for (const MotionCase& c : kMotionCases) {
        // "all" keeps every row and "held-out" those flagged heldOut. Any other text makes the
        // right-hand side false and so keeps the choosing rows.
        if (set != "all" && c.heldOut != (set == "held-out")) {
            continue;
        }
        // The still pair shows what the motion model costs when there is nothing to model: ideally
        // its two columns agree.
        const Problem moved = makeProblem(optionsOf(c, true), c.peak);
        const Problem still = makeProblem(optionsOf(c, false), c.peak);
        auto start = std::chrono::steady_clock::now();
        const Accuracy movedWithout = accuracyOf(estimateWithout(moved.ap, moved.pa), moved.pair);
        const double plainSeconds = seconds(start);
        start = std::chrono::steady_clock::now();
        const PairEstimate withMotion = estimateWith(moved.ap, moved.pa);
        const double motionSeconds = seconds(start);
        const Accuracy movedWith = accuracyOf(withMotion.apMap, moved.pair);
        const Accuracy stillWithout = accuracyOf(estimateWithout(still.ap, still.pa), still.pair);
        const Accuracy stillWith = accuracyOf(estimateWith(still.ap, still.pa).apMap, still.pair);
        double translationError = 0.0, rotationError = 0.0;
        for (int k = 0; k < 3; ++k) {
            // The worst of the three axes, per kind. A true translation of 1.5, -1, 1 found as
            // 1.4, -1.1, 1.3 counts as 0.3 mm. The values are subtracted directly, so the estimate
            // and the phantom must use the same sign and axis conventions.
            translationError = std::max(translationError,
                                        std::fabs(withMotion.motion.translation[k] - c.motion[k]));
            rotationError =
                std::max(rotationError, std::fabs(withMotion.motion.rotation[k] - c.motion[3 + k]));
        }
        // The peak column shows the value the case asks for, not one that makeProblem may have
        // lowered.
        std::printf(
            "%-4s %-5s %5.1f | %9.3f %11.3f | %9.3f %11.3f | %9.3f %11.3f | %9.3f %11.3f | %6.3f "
            "%6.3f | %5.1f %5.1f\n",
            c.name, c.heldOut ? "held" : "chose", c.peak, movedWithout.rmse, movedWithout.p95,
            movedWith.rmse, movedWith.p95, stillWithout.rmse, stillWithout.p95, stillWith.rmse,
            stillWith.p95, translationError, rotationError, plainSeconds, motionSeconds);
        // Corrects both images with a map and a motion and measures how well they then match.
        // Unlike the RMSE this needs no true displacement, so it is a figure that real scans can
        // give too.
        const auto agreement = [](const Problem& p, const Volume<float>& map,
                                  const RigidMotion& motion) {
            const CorrectedPair corrected = correctedPair(p.ap, p.pa, map, motion, kVoxel, true);
            return assessReliability(corrected.ap, corrected.pa);
        };
        // The map is estimated again because the first one was a temporary used up by accuracyOf.
        // This happens after both timings were taken. The default RigidMotion stands for no
        // motion.
        const Reliability plain =
            agreement(moved, estimateWithout(moved.ap, moved.pa), RigidMotion());
        const Reliability modelled = agreement(moved, withMotion.apMap, withMotion.motion);
        // A map of zeros with no motion displaces nothing, which gives the baseline that both
        // corrections should improve on.
        const Reliability none =
            agreement(moved, Volume<float>(moved.ap.dimensions(), 0.0f), RigidMotion());
        std::printf(
            "    agreement (NCC, disagreeing): moved without the model %.3f %.3f, with it %.3f "
            "%.3f, uncorrected %.3f %.3f\n",
            plain.ncc, plain.disagreement, modelled.ncc, modelled.disagreement, none.ncc,
            none.disagreement);
        std::printf("    motion found: %.3f %.3f %.3f mm, %.3f %.3f %.3f deg\n",
                    withMotion.motion.translation.x, withMotion.motion.translation.y,
                    withMotion.motion.translation.z, withMotion.motion.rotation.x,
                    withMotion.motion.rotation.y, withMotion.motion.rotation.z);
        // The same four measurements as above, in the same column order, on the same moved and
        // still pairs, so the two algorithms can be compared line by line.
        if (withTransport) {
            auto t0 = std::chrono::steady_clock::now();
            const Accuracy tMovedWithout =
                accuracyOf(transportWithout(moved.ap, moved.pa), moved.pair);
            const double tPlain = seconds(t0);
            t0 = std::chrono::steady_clock::now();
            const PairEstimate tWith = transportWith(moved.ap, moved.pa);
            const double tMotion = seconds(t0);
            const Accuracy tMovedWith = accuracyOf(tWith.apMap, moved.pair);
            const Accuracy tStillWithout =
                accuracyOf(transportWithout(still.ap, still.pa), still.pair);
            const Accuracy tStillWith =
                accuracyOf(transportWith(still.ap, still.pa).apMap, still.pair);
            std::printf(
                "    transport: %9.3f %11.3f | %9.3f %11.3f | %9.3f %11.3f | %9.3f %11.3f "
                "| %.1f %.1f s | motion %.3f %.3f %.3f mm, %.3f %.3f %.3f deg\n",
                tMovedWithout.rmse, tMovedWithout.p95, tMovedWith.rmse, tMovedWith.p95,
                tStillWithout.rmse, tStillWithout.p95, tStillWith.rmse, tStillWith.p95, tPlain,
                tMotion, tWith.motion.translation.x, tWith.motion.translation.y,
                tWith.motion.translation.z, tWith.motion.rotation.x, tWith.motion.rotation.y,
                tWith.motion.rotation.z);
        }
        // A case takes several estimates; flushing shows each one as it finishes, also when stdout
        // is a pipe or a file.
        std::fflush(stdout);
    }
}

// Several volumes of one phantom: the same anatomy, independent noise.
std::vector<Problem> makeSeries(std::uint32_t geometry, float noise, int count) {
    // Only the seed differs between the volumes: geometry 2 gives 120, 121 and 122, geometry 3
    // starts at 130. The ranges stay apart for up to ten volumes. No motion is set, so one true
    // displacement can serve the whole series.
    std::vector<Problem> series;
    for (int t = 0; t < count; ++t) {
        phantom::Options options;
        options.geometry = geometry;
        options.seed = 100 + geometry * 10 + static_cast<std::uint32_t>(t);
        options.noiseLevel = noise;
        options.maxSlope = 0.7f;
        series.push_back(makeProblem(options, 5.0f));
    }
    return series;
}

// Both sides of a pair go through this with the same settings; only the average is kept of what
// averageVolumes returns.
Volume<float> averageOf(const std::vector<Volume<float>>& volumes) {
    return averageVolumes(volumes, 0, kVoxel).average;
}

// Compares four inputs from one series: one volume, three averaged, two averaged, and two averaged
// along with a blank. All four use the same estimator, so the differences come from the averaging.
void runVolumeCases(const std::string& set, bool withTransport) {
    const auto estimateOf = [&](const Volume<float>& ap, const Volume<float>& pa) {
        return withTransport ? transportWithout(ap, pa) : estimateWithout(ap, pa);
    };
    struct VolumeCase {
        const char* name;
        bool heldOut;
        std::uint32_t geometry;
        float noise;
    };
    // The noise is three to ten times that of the motion cases, so that averaging has something to
    // gain.
    const VolumeCase cases[] = {{"v1", false, 2, 0.06f},
                                {"v2", false, 3, 0.08f},
                                {"w1", true, 6, 0.06f},
                                {"w2", true, 7, 0.08f},
                                {"w3", true, 8, 0.1f}};
    std::printf("\n%-3s %-5s %6s | %-15s | %-15s | %-15s | %-15s\n", "", "", "noise", "one volume",
                "three averaged", "two good", "two good + blank");
    for (const VolumeCase& c : cases) {
        if (set != "all" && c.heldOut != (set == "held-out")) {
            continue;
        }
        const std::vector<Problem> series = makeSeries(c.geometry, c.noise, 3);
        std::vector<Volume<float>> ap, pa;
        for (const Problem& p : series) {
            ap.push_back(p.ap);
            pa.push_back(p.pa);
        }
        // The first pair serves as the truth for every column. It is a reference into series,
        // which therefore has to stay unchanged for the rest of the loop body.
        const phantom::Pair& truth = series.front().pair;
        const Accuracy one = accuracyOf(estimateOf(ap[0], pa[0]), truth);
        const Accuracy three = accuracyOf(estimateOf(averageOf(ap), averageOf(pa)), truth);
        // The target for the blank column: if the average ignores a blank volume, both columns
        // come out alike.
        const std::vector<Volume<float>> apTwo{ap[0], ap[1]}, paTwo{pa[0], pa[1]};
        const Accuracy two = accuracyOf(estimateOf(averageOf(apTwo), averageOf(paTwo)), truth);
        std::vector<Volume<float>> apBlank = apTwo, paBlank = paTwo;
        // The blank is first among the AP volumes and last among the PA volumes, so both positions
        // are tried. A plain mean would show it: voxels of 90, 90 and 0 average to 60 instead of
        // 90.
        apBlank.insert(apBlank.begin(), Volume<float>(ap[0].dimensions(), 0.0f));
        paBlank.push_back(Volume<float>(pa[0].dimensions(), 0.0f));
        const Accuracy blank =
            accuracyOf(estimateOf(averageOf(apBlank), averageOf(paBlank)), truth);
        std::printf("%-3s %-5s %6.3f | %7.3f %7.3f | %7.3f %7.3f | %7.3f %7.3f | %7.3f %7.3f\n",
                    c.name, c.heldOut ? "held" : "chose", c.noise, one.rmse, one.p95, three.rmse,
                    three.p95, two.rmse, two.p95, blank.rmse, blank.p95);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before any estimate, since the FFT service is bound here. Exit code 1 means that
    // this failed, 2 a wrong command line.
    if (!InitMKLAccess()) {
        std::fprintf(stderr, "the host's FFT service could not be bound\n");
        return 1;
    }
    // Without arguments the motion cases run on the held-out phantoms, which played no part in
    // choosing the settings.
    std::string set = "held-out";
    bool volumes = false;
    bool transport = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--volumes") == 0) {
            volumes = true;
        } else if (std::strcmp(argv[i], "--transport") == 0) {
            transport = true;
        } else if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc) {
            // The increment steps over the value so that the loop does not read it as an option. A
            // --set at the very end has no value, fails the test above and ends in the usage
            // message.
            set = argv[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: motion_bench [--set choosing|held-out|all] [--volumes] [--transport]\n");
            return 2;
        }
    }
    // --volumes replaces the motion cases instead of adding to them. --transport also differs
    // between the two: it adds a row to each motion case but switches the estimator of the volume
    // cases.
    if (volumes) {
        runVolumeCases(set, transport);
    } else {
        runMotionCases(set, transport);
    }
    return 0;
}
