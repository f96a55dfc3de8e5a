// Frame::SaveAsPly packs whole vertices and hands them to the writer in blocks. Its files must stay byte for byte
// what the earlier export wrote, which handed the writer one value at a time: that export is kept below as the
// reference, and both write the same frames in both storage modes.
#include "NewTavikAPI/PlyWriter/PlyWriter.h"
#include "NewTavikAPI/TavikDataTypes.h"

#include <KelTestSupport.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kel::api;

// ----------------------------------------------------------------------------------- reference: value by value

bool CoversResolution(const Point3_32f* data, const Mat2D<Point3_32f>& map, const TavikSize& size)
{
    // The dimensions are compared one by one, not just the element count, so a transposed map of
    // the same area is refused. One factor is widened to 64 bits before multiplying so that the
    // product cannot overflow int.
    return data != nullptr && map.Dimensions[0] == size.Height && map.Dimensions[1] == size.Width &&
           static_cast<uint64_t>(int64_t(size.Height) * size.Width) <= map.GetElementsCount();
}

// Samples the texture on a regular grid of very roughly 10000 points, takes a value near the top
// of the sorted samples and returns the factor that brings it to 90% of the byte range. Textures
// without a usable value get 1.0.
double ReferenceTextureScale(const Texture32f& texture)
{
    const int width = texture.Size.Width;
    const int height = texture.Size.Height;
    if (width <= 0 || height <= 0) return 1.0;
    // The divisors split about 10000 samples in the ratio of the sides. For 613 x 461 they are 86
    // rows and 115 columns, so both steps are 5 and the grid has 93 x 123 = 11439 points. The
    // double constant keeps the product out of int arithmetic, and the lower bound of 1 prevents a
    // division by zero for extremely elongated textures.
    const int rowDivisor = std::max(1, static_cast<int>(std::sqrt(10000.0 * height / width)));
    const int columnDivisor = std::max(1, static_cast<int>(std::sqrt(10000.0 * width / height)));
    // A side shorter than its divisor gives 0 in integer division: 61 rows / 79 for a 97 x 61
    // texture. The lower bound of 1 keeps the loops below advancing.
    const int rowStep = std::max(1, height / rowDivisor);
    const int columnStep = std::max(1, width / columnDivisor);
    std::vector<float> samples;
    const Scalar<float>* data = texture.GetDataPtr();
    for (int row = 0; row < height; row += rowStep)
        for (int column = 0; column < width; column += columnStep) {
            // The row offset comes from Steps[0], counted in elements here, not from the width.
            const float value = data[row * texture.Steps[0] + column];
            // NaN has to stay out: it compares false with everything, which breaks the ordering
            // nth_element relies on.
            if (!std::isnan(value)) samples.push_back(value);
        }
    const size_t n = samples.size();
    if (n <= 10) return 1.0;
    // Skips roughly the top 1% of samples, so that a few bright outliers do not set the scale. For
    // n = 11439 the index is 11439 - 1 - 116 = 11322; below 98 samples nothing is skipped and the
    // maximum is taken.
    const auto percentile = samples.begin() + static_cast<std::ptrdiff_t>(n - 1 - n / 98);
    std::nth_element(samples.begin(), percentile, samples.end());
    const float s = *percentile;
    // Zero, negative and infinite values would give a useless or infinite scale, so they fall back
    // to 1.0.
    if (!std::isfinite(s) || !(s > 0.0f)) return 1.0;
    // A percentile of 100 gives 2.295, which puts 100 at 229.5; values more than about 11% above
    // the percentile saturate at 255.
    return 255.0 / s * 0.9;
}

// Clamps the scaled value to 0..255 and drops the fraction, so 229.5 becomes 229.
unsigned ReferenceTextureByte(float scale, float value)
{
    // The product is kept as float, since rounding it differently could move a value across an
    // integer boundary and change the byte.
    const float scaled = scale * value;
    if (scaled > 255.0f) return 255;
    // Written as a negation so that NaN, which fails both comparisons, ends up as 0 along with the
    // negatives. Converting either to unsigned in the last line would be undefined.
    if (!(scaled >= 0.0f)) return 0;
    return static_cast<unsigned>(scaled);
}

// The earlier export, for frames whose maps all hold the resolution (the cases compared here).
bool ReferenceSaveAsPly(const Frame& frame, const std::string& path, bool binary, bool normalize, bool storePoints,
                        bool storeNormals, bool storeDepth, bool storeTexture, bool storeConfidence, bool unorderedAsked)
{
    const TavikSize resolution = frame.GetResolution();
    const int width = resolution.Width;
    const int height = resolution.Height;
    const bool writePoints = storePoints && !frame.PointCloud.Empty();
    const bool writeNormals = storeNormals && !frame.NormalMap.Empty() &&
                              CoversResolution(frame.NormalMap.GetDataPtr(), frame.NormalMap, resolution);
    const bool writeTexture = storeTexture && !frame.Texture.Empty();
    const bool writeDepth = storeDepth && !frame.DepthMap.Empty();
    const bool writeConfidence = storeConfidence && !frame.ConfidenceMap.Empty();
    // Dropping pixels needs a map that tells valid from invalid ones. With neither depth nor
    // points, every pixel is written even if unordered output was asked for.
    const bool unordered = unorderedAsked && (!frame.DepthMap.Empty() || !frame.PointCloud.Empty());
    // Depends on the depth map being there, not on it being stored: a case without the Depth32
    // column still filters by depth.
    const bool validByDepth = !frame.DepthMap.Empty();
    const size_t pixels = size_t(width) * size_t(height);
    const Point3_32f* points = frame.PointCloud.GetDataPtr();
    const Point3_32f* normals = frame.NormalMap.GetDataPtr();
    const Scalar<float>* depth = frame.DepthMap.GetDataPtr();
    const Scalar<float>* confidence = frame.ConfidenceMap.GetDataPtr();
    const Scalar<float>* texture = frame.Texture.GetDataPtr();
    const Point3_32f origin(0, 0, 0);
    // Depth wins over points when both exist. A NaN depth fails the comparison and counts as
    // invalid, just like zero.
    auto isValid = [&](size_t i) { return validByDepth ? depth[i] > 0.0f : points[i] != origin; };
    // The header states the vertex count ahead of the body, so valid pixels are counted in a pass
    // of their own. The write loop must skip by the same predicate, or count and body disagree.
    size_t vertexCount = pixels;
    if (unordered) {
        vertexCount = 0;
        for (size_t i = 0; i < pixels; ++i) vertexCount += isValid(i) ? 1 : 0;
    }
    // Narrowed to float before use, because the byte computation works in float throughout.
    const float scale = writeTexture && normalize ? static_cast<float>(ReferenceTextureScale(frame.Texture)) : 1.0f;

    PlyFile* ply = ply_create(path.c_str(), binary ? PLY_LITTLE_ENDIAN : PLY_ASCII);
    if (ply == nullptr) return false;
    // The marker follows what the caller asked for, not whether pixels are really dropped, so it
    // appears even when all pixels are written.
    const std::string objInfo = "Kelvaron PLY PointCloud ( Width = " + std::to_string(width) + "; Height = " +
                                std::to_string(height) + (unorderedAsked ? "; Unordered" : "") + ")";
    // From here on each step runs only while ok holds, so the first failure skips the remaining
    // writes but still reaches ply_close.
    bool ok = ply_add_obj_info(ply, objInfo.c_str()) && ply_add_element(ply, "vertex", (long long)vertexCount);
    auto add = [&](std::initializer_list<const char*> names, e_ply_type type) {
        for (const char* name : names) ok = ok && ply_add_property(ply, name, type);
    };
    // The order of these declarations fixes the order of values in each vertex; the write loop
    // below has to follow it exactly.
    if (writePoints) add({"x", "y", "z"}, PLY_FLOAT);
    if (writeNormals) add({"nx", "ny", "nz"}, PLY_FLOAT);
    if (writeTexture) {
        add({"red", "green", "blue"}, PLY_UCHAR);
        add({"Texture32"}, PLY_FLOAT);
    }
    if (writeDepth) add({"Depth32"}, PLY_FLOAT);
    if (writeConfidence) add({"Confidence32"}, PLY_FLOAT);
    ok = ok && ply_add_element(ply, "camera", 1);
    add({"view_px", "view_py", "view_pz", "x_axisx", "x_axisy", "x_axisz", "y_axisx", "y_axisy", "y_axisz",
         "z_axisx", "z_axisy", "z_axisz"},
        PLY_FLOAT);
    ok = ok && ply_add_element(ply, "tavik_frame_params", 1);
    add({"frame_width", "frame_height", "frame_index"}, PLY_UINT32);
    add({"frame_start_time", "frame_duration"}, PLY_FLOAT);
    ok = ok && ply_write_header(ply);
    for (size_t i = 0; ok && i < pixels; ++i) {
        if (unordered && !isValid(i)) continue;
        if (writePoints) ok = ply_write(ply, points[i].x) && ply_write(ply, points[i].y) && ply_write(ply, points[i].z);
        if (ok && writeNormals)
            ok = ply_write(ply, normals[i].x) && ply_write(ply, normals[i].y) && ply_write(ply, normals[i].z);
        if (ok && writeTexture) {
            // The same grey byte goes to red, green and blue, while Texture32 keeps the unscaled
            // value.
            const double byte = ReferenceTextureByte(scale, texture[i]);
            ok = ply_write(ply, byte) && ply_write(ply, byte) && ply_write(ply, byte) && ply_write(ply, texture[i]);
        }
        if (ok && writeDepth) ok = ply_write(ply, depth[i]);
        if (ok && writeConfidence) ok = ply_write(ply, confidence[i]);
    }
    const FrameInfo& info = frame.Info;
    // Twelve values in the order of the camera properties declared above: position first, then the
    // X, Y and Z axes.
    for (const Point3_64f* v : {&info.SensorPosition, &info.SensorXAxis, &info.SensorYAxis, &info.SensorZAxis})
        ok = ok && ply_write(ply, v->x) && ply_write(ply, v->y) && ply_write(ply, v->z);
    ok = ok && ply_write(ply, width) && ply_write(ply, height) && ply_write(ply, double(info.FrameIndex)) &&
         ply_write(ply, info.FrameTimestamp) && ply_write(ply, info.FrameDuration);
    // ply_close comes first in the condition so that the file is closed even after an earlier
    // failure; a failing close also makes the export fail.
    return ply_close(ply) != 0 && ok;
}

// ------------------------------------------------------------------------------------------------ the cases

// A NaN with the quiet bit clear, of the given payload (at most 22 bits, not 0) and sign.
float SignallingNaN(uint32_t payload = 1, bool negative = false)
{
    // All exponent bits set with a nonzero payload make a NaN; payload 0 would be infinity, and a
    // 23rd payload bit would be the quiet bit. The default gives 0x7F800001. Converting such a
    // value between float and double usually sets the quiet bit while copying its bytes does not,
    // so these values expose a difference between the two ways of writing.
    const uint32_t bits = (negative ? 0x80000000u : 0u) | 0x7F800000u | payload;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Per-pixel values with holes (zero depth, origin points, NaN depth), NaN and negative texture values, signalling
// NaNs of either sign in every value of a vertex, and a width that does not divide the staging block, so blocks
// end mid-row.
Frame TestFrame(int width, int height)
{
    Frame frame;
    const TavikSize size(width, height);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(frame.PointCloud.Resize(size) && frame.NormalMap.Resize(size) && frame.DepthMap.Resize(size) &&
                frame.ConfidenceMap.Resize(size) && frame.Texture.Resize(size));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // Row-major pixel index. The special values below recur with different prime periods,
            // so they meet in varying combinations within a vertex. Even the 1 x 1 frame has some:
            // pixel 0 gets a signalling normal x, a NaN texture and a confidence of negative zero.
            const int i = r * width + c;
            const float f = float(i);
            const bool hole = i % 7 == 3;
            *frame.PointCloud.At(r, c) = hole ? Point3_32f(0, 0, 0)
                                              : Point3_32f(i % 19 == 4 ? SignallingNaN(5) : f * 0.37f - 11.0f,
                                                           i % 23 == 6 ? SignallingNaN(0x3FFFFF, true) : -f / 3.0f,
                                                           i % 29 == 8 ? SignallingNaN(2) : 500.0f + f);
            *frame.NormalMap.At(r, c) = Point3_32f(i % 11 == 0 ? SignallingNaN() : 0.25f,
                                                   i % 31 == 3 ? SignallingNaN(7, true) : -0.5f,
                                                   i % 37 == 2 ? SignallingNaN(0x200000) : f / 997.0f);
            *frame.DepthMap.At(r, c) = hole ? 0.0f : (i % 13 == 5 ? nan : i % 41 == 7 ? SignallingNaN(3) : 300.0f + f / 8.0f);
            *frame.ConfidenceMap.At(r, c) = i % 17 == 0 ? -f : i % 43 == 1 ? SignallingNaN(9, true) : f / 7.0f;
            *frame.Texture.At(r, c) =
                i % 5 == 0 ? nan : (i % 5 == 1 ? -3.5f * f : i % 47 == 2 ? SignallingNaN(4) : f * 1.7f + 0.3f);
        }
    frame.Info.FrameIndex = 77;
    frame.Info.FrameTimestamp = 1234.5;
    frame.Info.FrameDuration = 0.125;
    frame.Info.SensorPosition = Point3_64f(1, 2, 3);
    frame.Info.SensorXAxis = Point3_64f(0, 1, 0);
    frame.Info.SensorYAxis = Point3_64f(-1, 0, 0);
    frame.Info.SensorZAxis = Point3_64f(0, 0, 1);
    return frame;
}

std::string ReadAll(const std::string& path)
{
    // Binary mode keeps line ends untouched. A file that cannot be opened reads as an empty
    // string, which the callers have to catch.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Case {
    const char* name;
    bool normalize, points, normals, depth, texture, confidence, unordered;
};

// Vertex sizes in binary range from 4 bytes (depth only) to 39 (all maps), so block boundaries
// fall differently per layout. The frame always carries every map; the flags only select what is
// stored.
const Case kCases[] = {
    {"all maps, ordered", true, true, true, true, true, true, false},
    {"all maps, unordered", true, true, true, true, true, true, true},
    {"texture not normalised", false, true, true, true, true, true, false},
    {"points and texture only, unordered", true, true, false, false, true, false, true},
    {"normals and confidence only", false, false, true, false, false, true, false},
    {"depth only, unordered", false, false, false, true, false, false, true},
    {"texture only", true, false, false, false, true, false, false},
};

class FramePlyIdentity : public kel::test::TempDirTest {};

TEST_F(FramePlyIdentity, BlockExportIsByteIdenticalToValueByValueExport)
{
    // 97 x 61 is a single staging block and 613 x 461 several for every layout; 1 x 1 is a single vertex.
    for (const TavikSize size : {TavikSize(97, 61), TavikSize(1, 1), TavikSize(613, 211), TavikSize(613, 461)}) {
        const Frame frame = TestFrame(size.Width, size.Height);
        for (const Case& c : kCases)
            for (const bool binary : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (binary ? ", binary " : ", ascii ") + std::to_string(size.Width) +
                             "x" + std::to_string(size.Height));
                ASSERT_TRUE(ReferenceSaveAsPly(frame, "expected.ply", binary, c.normalize, c.points, c.normals,
                                               c.depth, c.texture, c.confidence, c.unordered));
                ASSERT_TRUE(frame.SaveAsPly("actual.ply", binary, c.normalize, c.points, c.normals, c.depth,
                                            c.texture, c.confidence, c.unordered));
                const std::string expected = ReadAll("expected.ply");
                const std::string actual = ReadAll("actual.ply");
                // Keeps two empty or unreadable files from passing as identical.
                ASSERT_GT(expected.size(), 100u);
                // Must be fatal: std::mismatch below walks expected for the length of actual and
                // would run past its end if it were shorter.
                ASSERT_EQ(actual.size(), expected.size());
                // Compares with == inside EXPECT_TRUE so that a failure reports an offset instead
                // of dumping both files. The mismatch is searched for only on failure.
                EXPECT_TRUE(actual == expected) << "first difference at byte "
                                                << std::mismatch(actual.begin(), actual.end(), expected.begin()).first -
                                                       actual.begin();
            }
    }
}

// Saves running at the same time pack into staging of their own: each file is whole and the same.
TEST_F(FramePlyIdentity, SavesRunningAtOnceEachWriteTheWholeFile)
{
    const Frame frame = TestFrame(613, 211);
    // These flags must equal the defaults of SaveAsPly, which the threads call with a path alone.
    ASSERT_TRUE(ReferenceSaveAsPly(frame, "expected.ply", true, true, true, true, true, true, true, false));
    const std::string expected = ReadAll("expected.ply");
    constexpr int kThreads = 4;
    constexpr int kRounds = 5;
    // Threads only count failures; the assertion is made once on the main thread after all have
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A path per thread leaves the const frame as the input they share, so a wrong file
            // points to state shared between saves.
            const std::string path = "at-once-" + std::to_string(t) + ".ply";
            for (int round = 0; round < kRounds; ++round)
                if (!frame.SaveAsPly(path) || ReadAll(path) != expected) ++wrong;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
