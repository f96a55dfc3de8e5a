// Frame::SaveAsPly: every file is read back by the test's own reader (header line by line, body decoded
// independently) and compared with the frame's values.
#include "NewTavikAPI/TavikDataTypes.h"
#include "PlyTestReader.h"

#include <KelTestSupport.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>
#endif

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace kel::api;
using kel::test::PlyTestElement;
using kel::test::PlyTestFile;
using kel::test::ReadPlyForTest;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

bool FileExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// A frame of width x height with every map filled with values that differ per pixel and per map.
Frame FullFrame(int width, int height)
{
    Frame frame;
    const TavikSize size(width, height);
    EXPECT_TRUE(frame.PointCloud.Resize(size));
    EXPECT_TRUE(frame.NormalMap.Resize(size));
    EXPECT_TRUE(frame.DepthMap.Resize(size));
    EXPECT_TRUE(frame.ConfidenceMap.Resize(size));
    EXPECT_TRUE(frame.Texture.Resize(size));
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const float i = float(r * width + c);
            *frame.PointCloud.At(r, c) = Point3_32f(i + 0.25f, -i, 1000.0f + i);
            *frame.NormalMap.At(r, c) = Point3_32f(0.5f, -0.5f, i / 100.0f);
            *frame.DepthMap.At(r, c) = 300.0f + i / 8.0f;
            *frame.ConfidenceMap.At(r, c) = i / 7.0f;
            *frame.Texture.At(r, c) = i * 13.3f;
        }
    frame.Info.FrameIndex = 4000000000ull;
    frame.Info.FrameTimestamp = 1234.5;
    frame.Info.FrameDuration = 0.125;
    frame.Info.SensorPosition = Point3_64f(1, 2, 3);
    frame.Info.SensorXAxis = Point3_64f(0, 1, 0);
    frame.Info.SensorYAxis = Point3_64f(-1, 0, 0);
    frame.Info.SensorZAxis = Point3_64f(0, 0, 1);
    return frame;
}

// Byte of a texture value, computed the way the file format documents it.
double ExpectedByte(float scale, float value)
{
    const float v = scale * value;
    if (v > 255.0f) return 255;
    if (!(v >= 0.0f)) return 0;
    return std::floor(v);
}

std::vector<std::string> VertexProperties(const PlyTestFile& file)
{
    std::vector<std::string> names;
    for (const auto& property : file.Element("vertex")->properties) names.push_back(property.name);
    return names;
}

class FramePly : public kel::test::TempDirTest {};

TEST_F(FramePly, FullFrameHeaderAndBinaryBody)
{
    const Frame frame = FullFrame(5, 4);
    ASSERT_TRUE(frame.SaveAsPly("frame.ply", true, false));

    PlyTestFile file;
    ASSERT_TRUE(ReadPlyForTest("frame.ply", file));
    const std::vector<std::string> expectedHeader = {
        "ply",
        "format binary_little_endian 1.0",
        "obj_info Kelvaron PLY PointCloud ( Width = 5; Height = 4)",
        "element vertex 20",
        "property float x", "property float y", "property float z",
        "property float nx", "property float ny", "property float nz",
        "property uchar red", "property uchar green", "property uchar blue",
        "property float Texture32",
        "property float Depth32",
        "property float Confidence32",
        "element camera 1",
        "property float view_px", "property float view_py", "property float view_pz",
        "property float x_axisx", "property float x_axisy", "property float x_axisz",
        "property float y_axisx", "property float y_axisy", "property float y_axisz",
        "property float z_axisx", "property float z_axisy", "property float z_axisz",
        "element tavik_frame_params 1",
        "property uint32 frame_width", "property uint32 frame_height", "property uint32 frame_index",
        "property float frame_start_time", "property float frame_duration",
        "end_header"};
    EXPECT_EQ(file.headerLines, expectedHeader);
    EXPECT_EQ(file.trailingBytes, 0u);

    const PlyTestElement& vertex = *file.Element("vertex");
    ASSERT_EQ(vertex.rows.size(), 20u);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c) {
            SCOPED_TRACE(::testing::Message() << "pixel " << r << "," << c);
            const std::vector<double>& row = vertex.rows[r * 5 + c];
            const Point3_32f& p = *frame.PointCloud.At(r, c);
            const Point3_32f& n = *frame.NormalMap.At(r, c);
            const float t = *frame.Texture.At(r, c);
            const double byte = ExpectedByte(1.0f, t);
            const std::vector<double> expected = {p.x, p.y, p.z, n.x, n.y, n.z, byte, byte, byte, t,
                                                  float(*frame.DepthMap.At(r, c)),
                                                  float(*frame.ConfidenceMap.At(r, c))};
            EXPECT_EQ(row, expected);
        }
    EXPECT_EQ(file.Element("camera")->rows.at(0),
              (std::vector<double>{1, 2, 3, 0, 1, 0, -1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(file.Element("tavik_frame_params")->rows.at(0),
              (std::vector<double>{5, 4, 4000000000.0, 1234.5, 0.125}));
}

TEST_F(FramePly, AsciiFileHoldsTheSameHeaderAndValues)
{
    Frame frame = FullFrame(7, 3);
    *frame.Texture.At(1, 1) = kNaN;
    ASSERT_TRUE(frame.SaveAsPly("binary.ply"));
    ASSERT_TRUE(frame.SaveAsPly("ascii.ply", false));

    PlyTestFile binary, ascii;
    ASSERT_TRUE(ReadPlyForTest("binary.ply", binary));
    ASSERT_TRUE(ReadPlyForTest("ascii.ply", ascii));
    EXPECT_EQ(ascii.format, "ascii");
    ASSERT_EQ(ascii.headerLines.size(), binary.headerLines.size());
    for (size_t i = 0; i < ascii.headerLines.size(); ++i)
        if (i != 1) {
            EXPECT_EQ(ascii.headerLines[i], binary.headerLines[i]);
        }
    EXPECT_EQ(ascii.trailingBytes, 0u);
    ASSERT_EQ(ascii.elements.size(), binary.elements.size());
    for (size_t e = 0; e < ascii.elements.size(); ++e) {
        ASSERT_EQ(ascii.elements[e].rows.size(), binary.elements[e].rows.size());
        for (size_t i = 0; i < ascii.elements[e].rows.size(); ++i)
            for (size_t k = 0; k < ascii.elements[e].rows[i].size(); ++k) {
                // The ascii text is the shortest that reads back to the same float: compare as float.
                const bool isFloat = ascii.elements[e].properties[k].type == "float";
                const double a = ascii.elements[e].rows[i][k], b = binary.elements[e].rows[i][k];
                if (std::isnan(b)) {
                    EXPECT_TRUE(std::isnan(a));
                } else if (isFloat) {
                    EXPECT_EQ(float(a), float(b)) << ascii.elements[e].name << " " << i << " " << k;
                } else {
                    EXPECT_EQ(a, b) << ascii.elements[e].name << " " << i << " " << k;
                }
            }
    }
}

TEST_F(FramePly, DefaultFrameFailsWithoutCreatingAFile)
{
    const Frame frame;
    EXPECT_FALSE(frame.SaveAsPly("empty.ply"));
    EXPECT_FALSE(FileExists("empty.ply"));

    Frame onlyNormals;
    ASSERT_TRUE(onlyNormals.NormalMap.Resize(TavikSize(4, 4)));
    EXPECT_FALSE(onlyNormals.SaveAsPly("normals.ply"));
    EXPECT_FALSE(FileExists("normals.ply"));
}

TEST_F(FramePly, TextureOnlyWithoutNormalisingWritesIntegerPartsCappedAt255)
{
    Frame frame;
    ASSERT_TRUE(frame.Texture.Resize(TavikSize(640, 480)));
    for (size_t i = 0; i < frame.Texture.GetElementsCount(); ++i)
        frame.Texture.GetDataPtr()[i] = float(i % 700) * 0.75f;  // 0 .. 524.25, many above 255
    *frame.Texture.At(0, 1) = -3.0f;
    *frame.Texture.At(0, 2) = kNaN;
    ASSERT_TRUE(frame.SaveAsPly("texture.ply", true, false));

    PlyTestFile file;
    ASSERT_TRUE(ReadPlyForTest("texture.ply", file));
    EXPECT_EQ(file.objInfo, std::vector<std::string>{"Kelvaron PLY PointCloud ( Width = 640; Height = 480)"});
    EXPECT_EQ(VertexProperties(file), (std::vector<std::string>{"red", "green", "blue", "Texture32"}));
    const PlyTestElement& vertex = *file.Element("vertex");
    EXPECT_EQ(vertex.count, 640u * 480u);
    ASSERT_EQ(vertex.rows.size(), 640u * 480u);
    size_t capped = 0;
    for (size_t i = 0; i < vertex.rows.size(); ++i) {
        const float t = frame.Texture.GetDataPtr()[i];
        const double byte = ExpectedByte(1.0f, t);
        capped += byte == 255 ? 1 : 0;
        ASSERT_EQ(vertex.rows[i][0], byte) << i;
        ASSERT_EQ(vertex.rows[i][1], byte) << i;
        ASSERT_EQ(vertex.rows[i][2], byte) << i;
        if (!std::isnan(t)) {
            ASSERT_EQ(vertex.rows[i][3], t) << i;
        }
    }
    EXPECT_GT(capped, 1000u);
    EXPECT_EQ(vertex.rows[1][0], 0);  // negative
    EXPECT_EQ(vertex.rows[2][0], 0);  // NaN
    EXPECT_TRUE(std::isnan(vertex.rows[2][3]));
}

TEST_F(FramePly, TextureScaleFromSampledPercentile)
{
    struct Case {
        std::string name;
        TavikSize size;
        float fill;          // every pixel
        float special;       // written to every 7th pixel when not 0
        double expectedByte; // byte of a pixel holding `fill`
    };
    const Case cases[] = {
        {"AllHundred", TavikSize(640, 480), 100.0f, 0.0f, 229},    // scale 255 / 100 * 0.9 = 2.295
        {"SixSamplesOnly", TavikSize(3, 2), 100.0f, 0.0f, 100},   // 10 samples or fewer: scale 1
        {"NaNSamplesLeftOut", TavikSize(640, 480), 100.0f, kNaN, 229},
        {"ZeroPercentile", TavikSize(64, 48), 0.0f, 0.0f, 0},     // percentile 0: scale 1
        {"NegativePercentile", TavikSize(64, 48), -5.0f, 0.0f, 0},
        {"AllNaN", TavikSize(64, 48), kNaN, 0.0f, 0},
        {"InfinitePercentile", TavikSize(64, 48), std::numeric_limits<float>::infinity(), 0.0f, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        ASSERT_TRUE(frame.Texture.Resize(c.size));
        for (size_t i = 0; i < frame.Texture.GetElementsCount(); ++i)
            frame.Texture.GetDataPtr()[i] = c.special != 0.0f && i % 7 == 3 ? c.special : c.fill;
        ASSERT_TRUE(frame.SaveAsPly("scaled.ply", true, true));
        PlyTestFile file;
        ASSERT_TRUE(ReadPlyForTest("scaled.ply", file));
        const PlyTestElement& vertex = *file.Element("vertex");
        ASSERT_EQ(vertex.rows.size(), frame.Texture.GetElementsCount());
        EXPECT_EQ(vertex.rows[0][0], c.expectedByte);
        if (std::isnan(c.special)) {
            EXPECT_EQ(vertex.rows[3][0], 0);
        }
    }
}

TEST_F(FramePly, UnorderedLeavesOutInvalidPixelsAndCountsWhatItWrites)
{
    Frame frame = FullFrame(8, 6);
    // Depth decides validity when present: zero in every other pixel, NaN and negative ones invalid too.
    for (size_t i = 0; i < frame.DepthMap.GetElementsCount(); i += 2) frame.DepthMap.GetDataPtr()[i] = 0.0f;
    frame.DepthMap.GetDataPtr()[1] = kNaN;
    frame.DepthMap.GetDataPtr()[3] = -1.0f;
    for (bool binary : {true, false}) {
        ASSERT_TRUE(frame.SaveAsPly("unordered.ply", binary, true, true, true, true, true, true, true));
        PlyTestFile file;
        ASSERT_TRUE(ReadPlyForTest("unordered.ply", file));
        EXPECT_EQ(file.objInfo.at(0), "Kelvaron PLY PointCloud ( Width = 8; Height = 6; Unordered)");
        const PlyTestElement& vertex = *file.Element("vertex");
        EXPECT_EQ(vertex.count, 22u);  // 24 odd pixels, less the NaN and the negative one
        ASSERT_EQ(vertex.rows.size(), 22u);
        EXPECT_EQ(file.trailingBytes, 0u);
        const int depthColumn = vertex.Column("Depth32");
        for (const auto& row : vertex.rows) EXPECT_GT(row[depthColumn], 0.0);
        EXPECT_EQ(vertex.rows[0][vertex.Column("x")], double(float(frame.PointCloud.GetDataPtr()[5].x)));
        EXPECT_EQ(file.Element("tavik_frame_params")->rows.at(0).at(0), 8);
    }

    // Unordered, depth switched off for storing: validity still comes from the depth map.
    ASSERT_TRUE(frame.SaveAsPly("nodepth.ply", true, true, true, true, false, true, true, true));
    PlyTestFile file;
    ASSERT_TRUE(ReadPlyForTest("nodepth.ply", file));
    EXPECT_EQ(file.Element("vertex")->rows.size(), 22u);
    EXPECT_EQ(file.Element("vertex")->Column("Depth32"), -1);
}

TEST_F(FramePly, UnorderedWithOnlyAPointCloudDropsTheOrigin)
{
    Frame frame;
    ASSERT_TRUE(frame.PointCloud.Resize(TavikSize(3, 1)));
    *frame.PointCloud.At(0, 0) = Point3_32f(0, 0, 0);
    *frame.PointCloud.At(0, 1) = Point3_32f(0, 0, 5);
    *frame.PointCloud.At(0, 2) = Point3_32f(3, 0, 0);
    ASSERT_TRUE(frame.SaveAsPly("points.ply", true, true, true, true, true, true, true, true));
    PlyTestFile file;
    ASSERT_TRUE(ReadPlyForTest("points.ply", file));
    const PlyTestElement& vertex = *file.Element("vertex");
    EXPECT_EQ(vertex.count, 2u);
    EXPECT_EQ(vertex.rows, (std::vector<std::vector<double>>{{0, 0, 5}, {3, 0, 0}}));
}

TEST_F(FramePly, UnorderedWithNeitherDepthNorPointsWritesEveryPixel)
{
    Frame frame;
    ASSERT_TRUE(frame.Texture.Resize(TavikSize(4, 3)));  // all zero
    ASSERT_TRUE(frame.SaveAsPly("all.ply", true, false, true, true, true, true, true, true));
    PlyTestFile file;
    ASSERT_TRUE(ReadPlyForTest("all.ply", file));
    EXPECT_EQ(file.objInfo.at(0), "Kelvaron PLY PointCloud ( Width = 4; Height = 3; Unordered)");
    EXPECT_EQ(file.Element("vertex")->rows.size(), 12u);
}

TEST_F(FramePly, NormalMapOfAnotherShapeIsLeftOut)
{
    Frame frame = FullFrame(4, 3);
    ASSERT_TRUE(frame.NormalMap.Resize(TavikSize(2, 2)));  // smaller than the resolution
    ASSERT_TRUE(frame.SaveAsPly("normals.ply"));
    PlyTestFile file;
    ASSERT_TRUE(ReadPlyForTest("normals.ply", file));
    EXPECT_EQ(file.Element("vertex")->Column("nx"), -1);
    EXPECT_EQ(file.Element("vertex")->rows.size(), 12u);

    // Same area, transposed: still not the resolution's shape.
    ASSERT_TRUE(frame.NormalMap.Resize(TavikSize(3, 4)));
    ASSERT_TRUE(frame.SaveAsPly("normals.ply"));
    PlyTestFile transposed;
    ASSERT_TRUE(ReadPlyForTest("normals.ply", transposed));
    EXPECT_EQ(transposed.Element("vertex")->Column("nx"), -1);
}

TEST_F(FramePly, MapWhoseSizeOverstatesItsBufferIsNeverRead)
{
    // Size written apart from the dimensions: the frame reports 4 x 3 but the depth buffer is 2 x 2.
    Frame frame = FullFrame(4, 3);
    ASSERT_TRUE(frame.DepthMap.Resize(TavikSize(2, 2)));
    frame.DepthMap.Size = TavikSize(4, 3);
    EXPECT_FALSE(frame.SaveAsPly("bad.ply"));
    EXPECT_FALSE(FileExists("bad.ply"));
    // Not stored and not needed for validity: the map is not read and the save goes ahead without it.
    EXPECT_TRUE(frame.SaveAsPly("nodepth.ply", true, true, true, true, false));

    // A cleared map keeps its old Size but holds no elements: it is simply absent.
    Frame cleared = FullFrame(4, 3);
    cleared.Texture.Clear();
    ASSERT_TRUE(cleared.SaveAsPly("cleared.ply"));
    PlyTestFile file;
    ASSERT_TRUE(ReadPlyForTest("cleared.ply", file));
    EXPECT_EQ(file.Element("vertex")->Column("red"), -1);
}

TEST_F(FramePly, NothingToWriteForVerticesIsRefused)
{
    const Frame frame = FullFrame(3, 2);
    EXPECT_FALSE(frame.SaveAsPly("none.ply", true, true, false, false, false, false, false));
    EXPECT_FALSE(FileExists("none.ply"));

    Frame onlyTexture;
    ASSERT_TRUE(onlyTexture.Texture.Resize(TavikSize(3, 2)));
    EXPECT_FALSE(onlyTexture.SaveAsPly("none.ply", true, true, true, true, true, false, true));
    EXPECT_FALSE(FileExists("none.ply"));
}

TEST_F(FramePly, FailuresOfTheFileAreReported)
{
    Frame frame = FullFrame(16, 16);
    EXPECT_FALSE(frame.SaveAsPly("/dev/full"));
    EXPECT_FALSE(frame.SaveAsPly("/dev/full", false));
    EXPECT_FALSE(frame.SaveAsPly("no-such-folder/frame.ply"));
    // More blocks of vertices than are in flight at once (the packer waits for the writer): the first refused
    // block stops the packing, and the save ends with false.
    const Frame large = FullFrame(1024, 1024);
    EXPECT_FALSE(large.SaveAsPly("/dev/full"));
    EXPECT_FALSE(large.SaveAsPly("/dev/full", false));

    // An existing file is replaced.
    ASSERT_TRUE(frame.SaveAsPly("frame.ply", false));
    ASSERT_TRUE(frame.SaveAsPly("frame.ply", true));
    PlyTestFile file;
    ASSERT_TRUE(ReadPlyForTest("frame.ply", file));
    EXPECT_EQ(file.format, "binary_little_endian");
    EXPECT_EQ(file.trailingBytes, 0u);

    // The frame index is written as uint32: one beyond its range fails the save rather than being cut.
    frame.Info.FrameIndex = 4294967295ull;
    EXPECT_TRUE(frame.SaveAsPly("frame.ply"));
    const std::string saved = kel::test::ReadFile("frame.ply");
    frame.Info.FrameIndex = 4294967296ull;
    EXPECT_FALSE(frame.SaveAsPly("frame.ply"));
    // A save that fails leaves the file that was there.
    EXPECT_TRUE(kel::test::ReadFile("frame.ply") == saved);
}

#ifndef _WIN32
// Saves that meet other saves, a full file system, links and devices (processes, mounts and links as Linux has
// them).

namespace fs = std::filesystem;

// FullFrame(side, side) with depths and frame index of its own, so that the files of two such frames differ
// throughout.
Frame NumberedFrame(int number, int side)
{
    Frame frame = FullFrame(side, side);
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) *frame.DepthMap.At(r, c) += 1000.0f * float(number);
    frame.Info.FrameIndex = static_cast<unsigned long long>(number);
    return frame;
}

// Names in the working directory's folder, sorted.
std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(FramePly, SavesOfEightThreadsToOnePathLeaveOneOfTheirFilesWhole)
{
    constexpr int kThreads = 8;
    std::vector<Frame> frames;
    std::vector<std::string> files;
    for (int i = 0; i < kThreads; ++i) {
        frames.push_back(NumberedFrame(i, 320));
        const std::string path = "frame-" + std::to_string(i) + ".ply";
        ASSERT_TRUE(frames.back().SaveAsPly(path));
        files.push_back(kel::test::ReadFile(path));
    }
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> waiting{kThreads};
        std::atomic<int> succeeded{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                --waiting;
                while (waiting.load() > 0) std::this_thread::yield();
                if (frames[i].SaveAsPly("shared.ply")) ++succeeded;
            });
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(succeeded.load(), kThreads);
        const std::string shared = kel::test::ReadFile("shared.ply");
        EXPECT_NE(std::find(files.begin(), files.end(), shared), files.end())
            << "shared.ply (" << shared.size() << " bytes) is none of the saved files";
    }
    std::vector<std::string> expected{"shared.ply"};
    for (int i = 0; i < kThreads; ++i) expected.push_back("frame-" + std::to_string(i) + ".ply");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FolderEntries("."), expected);  // no intermediate file is left behind
}

// A save that runs out of room on the file system returns false and leaves the file that was there. Each case
// runs in a child process: "full tmpfs" mounts a small tmpfs in a mount namespace of its own (skipped where that
// is not permitted); "file size limit" stops the file's growth with RLIMIT_FSIZE, which any process may lower.
TEST_F(FramePly, SaveThatRunsOutOfRoomLeavesThePreviousFile)
{
    enum Outcome { kPassed = 0, kNoMount = 77, kFirstSaveFailed, kSecondSaveSucceeded, kPreviousFileLost, kLeftOver };
    const std::string folder = WorkDir() + "/small";
    ASSERT_TRUE(fs::create_directory(folder));
    const auto saveTwice = [folder](const std::function<bool()>& runOutOfRoom) {
        const std::string path = folder + "/frame.ply";
        if (!NumberedFrame(1, 4).SaveAsPly(path)) return int(kFirstSaveFailed);
        const std::string before = kel::test::ReadFile(path);
        if (!runOutOfRoom()) return int(kNoMount);
        if (NumberedFrame(2, 256).SaveAsPly(path)) return int(kSecondSaveSucceeded);
        if (kel::test::ReadFile(path) != before) return int(kPreviousFileLost);
        if (FolderEntries(folder) != std::vector<std::string>{"frame.ply"}) return int(kLeftOver);
        return int(kPassed);
    };
    struct Case {
        const char* name;
        std::function<bool()> prepare;       // before the first save; false when not permitted
        std::function<bool()> runOutOfRoom;  // before the second save
    };
    const std::vector<Case> cases = {
        {"full tmpfs",
         [folder] {
             return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") == 0;
         },
         [] { return true; }},  // the second frame is larger than the whole tmpfs
        {"file size limit", [] { return true; },
         [] {
             std::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG instead
             const rlimit limit{256 * 1024, 256 * 1024};
             return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kel::test::ChildResult result = kel::test::RunInChild([&] {
            if (!c.prepare()) return int(kNoMount);
            return saveTwice(c.runOutOfRoom);
        });
        ASSERT_TRUE(result.exited) << result.output;
        if (result.exitCode == kNoMount) {
            std::cout << "[  SKIPPED ] " << c.name << ": not permitted here" << std::endl;
            continue;
        }
        EXPECT_EQ(result.exitCode, int(kPassed)) << result.output;
    }
}

TEST_F(FramePly, SavingReplacesTheFileBehindThePathAndKeepsItsPermissions)
{
    const Frame frame = FullFrame(4, 4);
    ASSERT_TRUE(frame.SaveAsPly("target.ply", false));
    ASSERT_EQ(::chmod("target.ply", 0640), 0);
    ASSERT_EQ(::symlink("target.ply", "link.ply"), 0);

    ASSERT_TRUE(frame.SaveAsPly("link.ply", true));
    EXPECT_TRUE(fs::is_symlink("link.ply"));
    PlyTestFile file;
    ASSERT_TRUE(ReadPlyForTest("target.ply", file));
    EXPECT_EQ(file.format, "binary_little_endian");
    EXPECT_EQ(fs::status("target.ply").permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                          fs::perms::group_read);

    // A device cannot be replaced: it is written in place and stays what it is.
    EXPECT_TRUE(frame.SaveAsPly("/dev/null"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

#endif  // !_WIN32

}  // namespace
