// Saving a 2064 x 1544 frame with all maps as PLY (binary and ascii), against writing the same bytes with
// write(2) to a new file in the same folder: a folder of the benchmark's own on disk (made in /var/tmp, or in the
// folder KEL_BENCH_DISK_FOLDER names) and one in /dev/shm, both removed at the end. Save and write take turns,
// each to a file that does not exist yet (the previous one is removed untimed); minimum and median of both and
// their ratios are printed. The goal for binary files is at most 1.3 times.
#include "NewTavikAPI/TavikDataTypes.h"
#include "BenchAlternating.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace kel::api;
using kel::bench::Samples;
using kel::bench::TimeOnce;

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

// A folder made for this run in parent, removed with what is left in it when the run ends.
struct Target {
    const char* Name;
    std::string Folder;

    Target(const char* name, const std::string& parent) : Name(name)
    {
        std::string pattern = parent + "/kel-bench-ply-XXXXXX";
        if (::mkdtemp(&pattern[0]) != nullptr) Folder = pattern;
    }
    ~Target()
    {
        if (!Folder.empty()) ::rmdir(Folder.c_str());
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
};

std::string OutputPath(const Target& target, const char* name)
{
    return target.Folder + "/" + name;
}

// The file read into one buffer of its size. Growing a buffer instead would free large blocks, after which the C
// library serves allocations of a few MiB from its heap rather than as fresh pages: the saves measured would then
// fault in less than in a program that has not done so.
std::vector<char> FileBytes(const std::string& path)
{
    std::vector<char> bytes;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return bytes;
    bytes.resize(static_cast<size_t>(status.st_size));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    bytes.resize(got);
    return bytes;
}

// The baseline: bytes written with write(2) to a new file, which is then closed.
bool WriteFile(const std::string& path, const std::vector<char>& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    return ::close(fd) == 0 && done == bytes.size();
}

void SaveAgainstWrite(benchmark::State& state, bool binary, const Target& target, int runs)
{
    if (target.Folder.empty()) {
        state.SkipWithError("no folder of its own for the benchmark");
        return;
    }
    const Frame& frame = BenchFrame();
    const std::string path = OutputPath(target, binary ? "binary.ply" : "ascii.ply");
    if (!frame.SaveAsPly(path, binary)) state.SkipWithError("SaveAsPly failed");
    const std::vector<char> bytes = FileBytes(path);  // the same bytes, for the baseline
    const auto remove = [&] { std::remove(path.c_str()); };
    Samples saves, writes;
    for (auto _ : state) {
        for (int run = 0; run < runs; ++run) {
            saves.Seconds.push_back(TimeOnce([&] {
                if (!frame.SaveAsPly(path, binary)) state.SkipWithError("SaveAsPly failed");
            }, remove));
            writes.Seconds.push_back(TimeOnce([&] {
                if (!WriteFile(path, bytes)) state.SkipWithError("write failed");
            }, remove));
        }
    }
    remove();
    const std::string what = std::string("SaveAsPly ") + (binary ? "binary" : "ascii") + " on " + target.Name + " (" +
                             std::to_string(bytes.size() / 1000000) + " MB)";
    const double ratio =
        kel::bench::PrintRatio(what.c_str(), saves, "write(2) of the same bytes", writes, binary ? 1.3 : 0.0);
    state.counters["save_over_write"] = ratio;
}

std::string DiskFolder()
{
    const char* chosen = std::getenv("KEL_BENCH_DISK_FOLDER");
    return chosen != nullptr && *chosen != '\0' ? chosen : "/var/tmp";
}

const Target Disk{"disk", DiskFolder()};
const Target SharedMemory{"/dev/shm", "/dev/shm"};

BENCHMARK_CAPTURE(SaveAgainstWrite, binary_disk, true, Disk, 11)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(SaveAgainstWrite, binary_shm, true, SharedMemory, 11)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(SaveAgainstWrite, ascii_disk, false, Disk, 3)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(SaveAgainstWrite, ascii_shm, false, SharedMemory, 3)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
