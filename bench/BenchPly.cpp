// Saving a 2064 x 1544 frame with all maps as PLY (binary and ascii), next to writing the same number of
// bytes with one fwrite, the floor any writer can reach, on a disk file system (TMPDIR, else /tmp) and on
// /dev/shm. Prints how many times slower the save is for each. The goal for binary files is at most 1.5 times.
#include "NewTavikAPI/TavikDataTypes.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace kel::api;

constexpr int kWidth = 2064;
constexpr int kHeight = 1544;

const Frame& BenchFrame()
{
    static const Frame frame = [] {
        Frame f;
        const TavikSize size(kWidth, kHeight);
        f.PointCloud.Resize(size);
        f.NormalMap.Resize(size);
        f.DepthMap.Resize(size);
        f.ConfidenceMap.Resize(size);
        f.Texture.Resize(size);
        for (int r = 0; r < kHeight; ++r)
            for (int c = 0; c < kWidth; ++c) {
                const float depth = 400.0f + 0.01f * float(r) + 0.003f * float(c);
                *f.PointCloud.At(r, c) = Point3_32f(0.1f * float(c - kWidth / 2), 0.1f * float(r - kHeight / 2), depth);
                *f.NormalMap.At(r, c) = Point3_32f(0.01f, -0.02f, 0.9997f);
                *f.DepthMap.At(r, c) = depth;
                *f.ConfidenceMap.At(r, c) = float((r * 7 + c * 3) % 100) / 100.0f;
                *f.Texture.At(r, c) = float((r + c) % 1024);
            }
        return f;
    }();
    return frame;
}

enum class Target { Disk, Shm };

std::string OutputPath(Target target, const char* name)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = target == Target::Shm ? "/dev/shm" : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    return folder + "/kel-bench-" + std::to_string(getpid()) + "-" + name;
}

long FileSize(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

void BM_SaveAsPly(benchmark::State& state, bool binary, Target target)
{
    const Frame& frame = BenchFrame();
    const std::string path = OutputPath(target, binary ? "binary.ply" : "ascii.ply");
    for (auto _ : state)
        if (!frame.SaveAsPly(path, binary)) state.SkipWithError("SaveAsPly failed");
    state.SetBytesProcessed(state.iterations() * FileSize(path));
    std::remove(path.c_str());
}

// One fwrite of as many bytes as the PLY file of the same storage mode holds.
void BM_RawFwrite(benchmark::State& state, bool binary, Target target)
{
    const std::string probe = OutputPath(target, binary ? "probe-binary.ply" : "probe-ascii.ply");
    BenchFrame().SaveAsPly(probe, binary);
    const std::vector<char> bytes(static_cast<size_t>(FileSize(probe)), 'x');
    std::remove(probe.c_str());
    const std::string path = OutputPath(target, "raw.bin");
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            state.SkipWithError("fwrite failed");
        }
        if (file != nullptr) std::fclose(file);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    std::remove(path.c_str());
}

BENCHMARK_CAPTURE(BM_SaveAsPly, binary_disk, true, Target::Disk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RawFwrite, binary_disk, true, Target::Disk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SaveAsPly, binary_shm, true, Target::Shm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RawFwrite, binary_shm, true, Target::Shm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SaveAsPly, ascii_disk, false, Target::Disk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RawFwrite, ascii_disk, false, Target::Disk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SaveAsPly, ascii_shm, false, Target::Shm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RawFwrite, ascii_shm, false, Target::Shm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Console output as usual, and the real time per iteration of each run kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const char* mode) const
    {
        const double save = Find(std::string("BM_SaveAsPly/") + mode);
        const double raw = Find(std::string("BM_RawFwrite/") + mode);
        if (save <= 0 || raw <= 0) return;
        std::printf("SaveAsPly %s: %.1f times the time of one raw fwrite of the same bytes\n", mode, save / raw);
    }

private:
    double Find(const std::string& prefix) const
    {
        for (const auto& [name, time] : times_)
            if (name.rfind(prefix, 0) == 0) return time;
        return 0;
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* run : {"binary_disk", "binary_shm", "ascii_disk", "ascii_shm"}) reporter.PrintRatio(run);
    benchmark::Shutdown();
    return 0;
}
