// Correction of a long series: a 200-volume FMR project of the 96 x 96 x 64
// phantom corrected with its true map (correct_fmr: read, resample every
// volume with the B-spline application, write the copy), against reading the
// project and writing a copy unchanged and against copying its data file
// with fsync, in the same run; the correction with all threads and with one,
// and volume by volume (correctProjectSeries: the whole project never in
// memory) with all threads. Also the processor time the process uses in the
// half second after a correction returns, which is 0 when the worker threads
// sleep between loops instead of spinning.
//
//   apply_bench [--volumes N]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "correction.h"
#include "myfmr.h"
#include "openproject.h"
#include "phantom.h"
#include "phantom_files.h"
#include "seriescorrection.h"
#include "temporaryfolder.h"
#include "threads_setting.h"

namespace {

namespace fs = std::filesystem;

int volumeCount = 200;

double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The series and its map, written once into a scratch directory.
struct Series {
    TemporaryFolder folder{"pendra-apply-bench"};
    const fs::path& directory = folder.path();
    std::string project;
    Volume<float> map;

    Series() {
        const phantom::Pair pair = phantom::makePair(phantom::Options());
        const pendra::PhantomFiles files = pendra::writePhantom(
            directory.string(), {pair}, pendra::ProjectKind::Fmr, pendra::SampleType::Float32);
        FMR first(files.ap, true);
        // Every volume differs a little, as the volumes of a series do.
        const Volume<float> volume = first.volumes.front();
        first.volumes.clear();
        for (int t = 0; t < volumeCount; ++t) {
            first.volumes.push_back(volume * (1.0f + 0.001f * static_cast<float>(t)));
        }
        first.NrOfVolumes.updateValue(volumeCount);
        project = (directory / "series.fmr").string();
        first.SaveAs(project);
        map = Volume<float>(pair.nx, pair.ny, pair.nz);
        map.copyData(pair.displacement.data());
    }
};

const Series& series() {
    static const Series instance;
    return instance;
}

void readAndWrite(benchmark::State& state) {
    const Series& s = series();
    for (auto _ : state) {
        FMR project(s.project, true);
        project.SaveAs((s.directory / "copy.fmr").string());
    }
    state.counters["volumes"] = volumeCount;
}

// The data file copied as cp would, synced to disk: the time a correction
// that only had to move the data would take.
void copyData(benchmark::State& state) {
    const Series& s = series();
    const std::string data = (s.directory / "series.stc").string();
    const std::string copy = (s.directory / "copy.stc").string();
    for (auto _ : state) {
        std::filesystem::copy_file(data, copy, std::filesystem::copy_options::overwrite_existing);
        const int descriptor = open(copy.c_str(), O_WRONLY);
        if (descriptor < 0 || fsync(descriptor) != 0) {
            throw std::runtime_error("cannot sync " + copy);
        }
        close(descriptor);
    }
    state.counters["volumes"] = volumeCount;
}

void correctVolumeByVolume(benchmark::State& state) {
    const Series& s = series();
    const Correction correction(s.map, {PhaseEncodingAxis::Y, false});
    for (auto _ : state) {
        Project project = openProject(s.project, ProjectData::HeaderOnly);
        ProjectVolumeReader volumes(project);
        correctProjectSeries(correction, project, volumes, nullptr);
    }
    state.counters["volumes"] = volumeCount;
}

void correct(benchmark::State& state, const char* threads) {
    const Series& s = series();
    const pendra_test::ThreadsSetting setting(threads);
    for (auto _ : state) {
        FMR project(s.project, true);
        correct_fmr(s.map, project, false);
    }
    // The workers have nothing to do now; they must not spin.
    const double before = processorSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["idle_cpu_ms"] = (processorSeconds() - before) * 1000.0;
    state.counters["volumes"] = volumeCount;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--volumes") == 0) {
            volumeCount = std::atoi(argv[i + 1]);
        }
    }
    benchmark::RegisterBenchmark("ReadAndWrite", readAndWrite)
        ->Unit(benchmark::kSecond)
        ->Iterations(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark("CopyDataWithFsync", copyData)
        ->Unit(benchmark::kSecond)
        ->Iterations(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark("CorrectVolumeByVolume/AllThreads", correctVolumeByVolume)
        ->Unit(benchmark::kSecond)
        ->Iterations(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Correct/AllThreads", correct, nullptr)
        ->Unit(benchmark::kSecond)
        ->Iterations(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Correct/OneThread", correct, "1")
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
