// Frame::SaveAsPly: streams a frame into a PLY file; vertices are packed in blocks, the frame is not copied.
#include "NewTavikAPI/TavikDataTypes.h"
#include "NewTavikAPI/PlyWriter/PlyWriter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace kel {
namespace api {
namespace {

// True when the map's buffer holds the resolution's rows and columns, so element (r, c) is at r * W + c.
template <typename T>
bool CoversResolution(const Mat2D<T>& map, const TavikSize& resolution)
{
    const int64_t rows = resolution.Height;
    const int64_t columns = resolution.Width;
    return map.GetDataPtr() != nullptr && map.Dimensions[0] == rows && map.Dimensions[1] == columns &&
           static_cast<uint64_t>(rows * columns) <= map.GetElementsCount();
}

// Scale that maps a high percentile of the texture to 0.9 * 255, from a grid of about 10000 samples so the
// cost does not grow with the resolution. NaN samples are left out; the scale is 1 unless the percentile is
// finite and positive, or when there are 10 samples or fewer. The texture's Size must match its dimensions.
double TextureScale(const Texture32f& texture)
{
    const int width = texture.Size.Width;
    const int height = texture.Size.Height;
    if (width <= 0 || height <= 0) return 1.0;

    const int rowDivisor = std::max(1, static_cast<int>(std::sqrt(10000.0 * height / width)));
    const int columnDivisor = std::max(1, static_cast<int>(std::sqrt(10000.0 * width / height)));
    const int rowStep = std::max(1, height / rowDivisor);
    const int columnStep = std::max(1, width / columnDivisor);

    std::vector<float> samples;
    samples.reserve(static_cast<size_t>((height / rowStep + 1)) * static_cast<size_t>(width / columnStep + 1));
    const Scalar<float>* data = texture.GetDataPtr();
    const int64_t rowStride = texture.Steps[0];
    for (int row = 0; row < height; row += rowStep)
        for (int column = 0; column < width; column += columnStep) {
            const float value = data[row * rowStride + column];
            if (!std::isnan(value)) samples.push_back(value);
        }

    const size_t n = samples.size();
    if (n <= 10) return 1.0;
    const auto percentile = samples.begin() + static_cast<std::ptrdiff_t>(n - 1 - n / 98);
    std::nth_element(samples.begin(), percentile, samples.end());
    const float s = *percentile;
    if (!std::isfinite(s) || !(s > 0.0f)) return 1.0;
    return 255.0 / s * 0.9;
}

// The byte of one texture value: its scaled integer part, 255 above 255, 0 when negative or NaN. Clamped without
// a branch (max and min of floats; a NaN compares false and becomes 0): textures mix all three cases.
unsigned TextureByte(float scale, float value)
{
    const float scaled = scale * value;
    const float clamped = std::min(255.0f, std::max(0.0f, scaled));
    return static_cast<unsigned>(static_cast<int>(clamped));
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "vertices are packed in the binary PLY body's little-endian form by copying native floats"
#endif

// Whole vertices are packed into staging blocks of this size, each handed to the writer whole, with this many
// blocks in flight: together several milliseconds of writing, so that a busy machine that is slow to wake one
// thread does not leave the other waiting, and few blocks per file (a hand-off costs a switch).
constexpr size_t kStagingBytes = 2 * 1024 * 1024;
constexpr size_t kStagingBlocks = 8;

// The properties a vertex carries, in the order they are declared.
struct VertexLayout {
    bool points, normals, texture, depth, confidence;
    size_t Bytes() const
    {
        return (points ? 12 : 0) + (normals ? 12 : 0) + (texture ? 3 + 4 : 0) + (depth ? 4 : 0) + (confidence ? 4 : 0);
    }
};

// A float as the writer stores it: a value handed over as double and narrowed back, which keeps every float but
// turns a signalling NaN into the quiet NaN of the same payload. Without a branch: this runs for every value.
unsigned char* PutFloat(unsigned char* out, float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    bits |= static_cast<uint32_t>((bits & 0x7FFFFFFFu) > 0x7F800000u) << 22;
    std::memcpy(out, &bits, sizeof bits);
    return out + sizeof bits;
}

unsigned char* PutPoint(unsigned char* out, const Point3_32f& point)
{
    return PutFloat(PutFloat(PutFloat(out, point.x), point.y), point.z);
}

#if defined(__SSE2__) || defined(_M_X64)
#define KEL_PLY_PACK_SSE2 1
// Bytes a staging block needs after its last vertex: the packing stores 16 bytes at a time.
constexpr size_t kPackSlack = 16;

// PutFloat for four floats at once.
__m128i Quieted(__m128i bits)
{
    const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF));
    const __m128i signalling = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x7F800000));
    return _mm_or_si128(bits, _mm_and_si128(signalling, _mm_set1_epi32(0x00400000)));
}

// Stores the point's 12 bytes and 4 more (overwritten by what follows, or slack); reads 4 bytes past the point.
unsigned char* PutPointAndOverreach(unsigned char* out, const Point3_32f* point)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     Quieted(_mm_loadu_si128(reinterpret_cast<const __m128i*>(point))));
    return out + 12;
}
#else
constexpr size_t kPackSlack = 0;
#endif

// The maps a vertex is packed from, and what is done with the texture.
struct VertexSources {
    const Point3_32f* points;
    const Point3_32f* normals;
    const Scalar<float>* texture;
    const Scalar<float>* depth;
    const Scalar<float>* confidence;
    float textureScale;
    size_t pixels;  // elements every map read holds
};

// The pixels of a block: [Begin, End), and whether only valid ones become vertices (their flags in Valid).
struct PixelRange {
    size_t Begin;
    size_t End;
    const unsigned char* Valid;  // one flag per pixel of the range, or null when every pixel is a vertex
};

// Packs the vertices of a pixel range in the binary body's form into out; returns how many. The layout is fixed
// at compile time, so that the loop over millions of vertices does not test it per value.
template <bool Points, bool Normals, bool Texture, bool Depth, bool Confidence>
size_t PackVertices(const VertexSources& from, const PixelRange& range, unsigned char* out)
{
    // Locals: the stores through out may alias anything, and would make the compiler reload every pointer.
    const Point3_32f* const points = from.points;
    const Point3_32f* const normals = from.normals;
    const Scalar<float>* const texture = from.texture;
    const Scalar<float>* const depth = from.depth;
    const Scalar<float>* const confidence = from.confidence;
    const float textureScale = from.textureScale;
    const unsigned char* const valid = range.Valid;
    const size_t begin = range.Begin;
    const size_t end = range.End;
    size_t packed = 0;
    size_t i = begin;
#ifdef KEL_PLY_PACK_SSE2
    // Floats are moved four at a time with their signalling NaNs quieted as PutFloat does: the points and normals
    // read 4 bytes past the element, so the last pixel of the maps is left to the loop below; the texture, depth
    // and confidence values follow one another in a vertex and are stored together. Each store may run up to 12
    // bytes past its values, which the next store or the block's slack takes.
    const size_t fastEnd = std::min(end, std::max(begin, from.pixels - 1));
    for (; i < fastEnd; ++i) {
        if (valid != nullptr && valid[i - begin] == 0) continue;
        ++packed;
        if constexpr (Points) out = PutPointAndOverreach(out, &points[i]);
        if constexpr (Normals) out = PutPointAndOverreach(out, &normals[i]);
        if constexpr (Texture) {
            // TextureByte, whose clamps the compiler turns into branches: maxss gives its second operand for a NaN.
            const __m128 scaled = _mm_mul_ss(_mm_set_ss(textureScale), _mm_set_ss(texture[i]));
            const __m128 clamped = _mm_min_ss(_mm_max_ss(scaled, _mm_setzero_ps()), _mm_set_ss(255.0f));
            const uint32_t grey = static_cast<uint32_t>(_mm_cvttss_si32(clamped)) * 0x010101u;
            std::memcpy(out, &grey, sizeof grey);
            out += 3;
        }
        if constexpr (Texture || Depth || Confidence) {
            const float first = Texture ? float(texture[i]) : Depth ? float(depth[i]) : float(confidence[i]);
            const float second = Texture && Depth ? float(depth[i])
                                 : (Texture || Depth) && Confidence ? float(confidence[i])
                                                                    : 0.0f;
            const float third = Texture && Depth && Confidence ? float(confidence[i]) : 0.0f;
            const __m128i values = _mm_castps_si128(_mm_setr_ps(first, second, third, 0.0f));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Quieted(values));
            out += 4 * (int(Texture) + int(Depth) + int(Confidence));
        }
    }
#endif
    for (; i < end; ++i) {
        if (valid != nullptr && valid[i - begin] == 0) continue;
        ++packed;
        if (Points) out = PutPoint(out, points[i]);
        if (Normals) out = PutPoint(out, normals[i]);
        if (Texture) {
            const float value = texture[i];
            // red, green and blue in one store; its fourth byte is overwritten by the value that follows.
            const uint32_t grey = TextureByte(textureScale, value) * 0x010101u;
            std::memcpy(out, &grey, sizeof grey);
            out = PutFloat(out + 3, value);
        }
        if (Depth) out = PutFloat(out, depth[i]);
        if (Confidence) out = PutFloat(out, confidence[i]);
    }
    return packed;
}

using PackFunction = size_t (*)(const VertexSources&, const PixelRange&, unsigned char*);

template <bool... Chosen>
PackFunction ChoosePacker()
{
    return &PackVertices<Chosen...>;
}

// PackVertices for the chosen properties, one flag decided per step.
template <bool... Chosen, typename... Rest>
PackFunction ChoosePacker(bool flag, Rest... rest)
{
    return flag ? ChoosePacker<Chosen..., true>(rest...) : ChoosePacker<Chosen..., false>(rest...);
}

struct PlyCloser {
    void operator()(PlyFile* ply) const { ply_close(ply); }
};

// The staging blocks (each with the packing's slack) and, for the unordered mode, one flag per pixel of a block (a
// vertex has at least 4 bytes, so a block has at most a quarter as many pixels). One set is kept for the next save:
// a fresh page costs a fault on its first touch, measured at tens of microseconds on a virtual machine, far more
// than packing its bytes (fresh staging made saves several times slower than writing the file).
class Staging {
public:
    Staging() : Memory(Spare.exchange(nullptr))
    {
        if (!Memory) Memory.reset(new unsigned char[kStagingBlocks * (kStagingBytes + kPackSlack) + kStagingBytes / 4]);
    }
    ~Staging()
    {
        // Kept unless another save keeps one already; then freed.
        unsigned char* none = nullptr;
        if (Spare.compare_exchange_strong(none, Memory.get())) Memory.release();
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    unsigned char* Block(size_t i) { return Memory.get() + i * (kStagingBytes + kPackSlack); }
    unsigned char* Flags() { return Memory.get() + kStagingBlocks * (kStagingBytes + kPackSlack); }

private:
    std::unique_ptr<unsigned char[]> Memory;
    static std::atomic<unsigned char*> Spare;
};

std::atomic<unsigned char*> Staging::Spare{nullptr};

// Hands packed blocks of vertices to the writer on a thread of its own, so that packing the next blocks overlaps
// writing this one: the file system's copy is the floor, and packing alone is about half of it. Blocks go out in
// the order they were packed. Each thread is woken only when there is work worth a switch for it: the writer when
// a block comes while it waits, the packer once half the blocks are free again. Where no thread can be started,
// each block is written on the packing thread.
class VertexBlockWriter {
public:
    VertexBlockWriter(PlyFile* ply, Staging& staging, size_t blockCount) : Ply(ply)
    {
        // A single block has nothing to overlap with: it is written inline, from one buffer. The blocks are not
        // cleared: every byte written is packed first.
        Blocks.resize(blockCount > 1 ? std::min(blockCount, kStagingBlocks) : 1);
        for (size_t i = 0; i < Blocks.size(); ++i) Blocks[i].Bytes = staging.Block(i);
        if (Blocks.size() == 1) return;
        try {
            Writer = std::thread([this] { WriteQueued(); });
        } catch (const std::system_error&) {
            // Written inline below.
        }
    }

    VertexBlockWriter(const VertexBlockWriter&) = delete;
    VertexBlockWriter& operator=(const VertexBlockWriter&) = delete;

    ~VertexBlockWriter() { Finish(); }

    // The block to pack into next; null once a write has failed.
    unsigned char* NextBlock()
    {
        std::unique_lock<std::mutex> lock(Mutex);
        if (Queued == Blocks.size() && !Failed) {
            PackerWaiting = true;
            PackerWake.wait(lock, [this] { return Queued <= Blocks.size() / 2 || Failed; });
            PackerWaiting = false;
        }
        return Failed ? nullptr : Blocks[Head].Bytes;
    }

    // Hands the block from NextBlock, holding this many vertices, to the writer.
    void Submit(size_t vertices)
    {
        if (!Writer.joinable()) {
            if (vertices > 0 && !ply_write_instances(Ply, Blocks[Head].Bytes, vertices)) Failed = true;
            return;
        }
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Blocks[Head].Vertices = vertices;
            Head = (Head + 1) % Blocks.size();
            ++Queued;
            wake = WriterWaiting;
        }
        if (wake) WriterWake.notify_one();
    }

    // Waits until every submitted block is written; true when all were.
    bool Finish()
    {
        if (Writer.joinable()) {
            {
                std::lock_guard<std::mutex> lock(Mutex);
                Closing = true;
            }
            WriterWake.notify_one();
            Writer.join();
        }
        return !Failed;
    }

private:
    struct Block {
        unsigned char* Bytes = nullptr;
        size_t Vertices = 0;
    };

    void WriteQueued()
    {
        std::unique_lock<std::mutex> lock(Mutex);
        for (;;) {
            if (Queued == 0 && !Closing) {
                WriterWaiting = true;
                WriterWake.wait(lock, [this] { return Queued > 0 || Closing; });
                WriterWaiting = false;
            }
            if (Queued == 0) return;
            const Block& block = Blocks[Tail];
            lock.unlock();
            const bool written = block.Vertices == 0 || ply_write_instances(Ply, block.Bytes, block.Vertices);
            lock.lock();
            Tail = (Tail + 1) % Blocks.size();
            --Queued;
            if (!written) Failed = true;
            if (PackerWaiting && (Queued <= Blocks.size() / 2 || Failed)) PackerWake.notify_one();
            if (!written) return;
        }
    }

    PlyFile* const Ply;
    std::vector<Block> Blocks;
    std::mutex Mutex;
    std::condition_variable PackerWake;
    std::condition_variable WriterWake;
    size_t Head = 0;    // the block packed next
    size_t Tail = 0;    // the block written next
    size_t Queued = 0;  // blocks packed and not yet written
    bool PackerWaiting = false;
    bool WriterWaiting = false;
    bool Closing = false;
    bool Failed = false;
    std::thread Writer;  // last: started once everything it uses is there
};

}  // namespace

bool Frame::SaveAsPly(const std::string& FilePath, bool BinaryFile, bool NormalizeTexture, bool StorePointCloud,
                      bool StoreNormalMap, bool StoreDepthMap, bool StoreTexture, bool StoreConfidenceMap,
                      bool Unordered) const
{
    try {
        const TavikSize resolution = GetResolution();
        const int width = resolution.Width;
        const int height = resolution.Height;
        if (width <= 0 || height <= 0) return false;

        const bool writePoints = StorePointCloud && !PointCloud.Empty();
        // The resolution does not look at the normal map: one of another shape is left out, never overread.
        const bool writeNormals = StoreNormalMap && !NormalMap.Empty() && CoversResolution(NormalMap, resolution);
        const bool writeTexture = StoreTexture && !Texture.Empty();
        const bool writeDepth = StoreDepthMap && !DepthMap.Empty();
        const bool writeConfidence = StoreConfidenceMap && !ConfidenceMap.Empty();
        const bool unordered = Unordered && (!DepthMap.Empty() || !PointCloud.Empty());
        const bool validByDepth = !DepthMap.Empty();

        // Every map that is read must hold the resolution (its Size may have been changed on its own).
        if ((writePoints || (unordered && !validByDepth)) && !CoversResolution(PointCloud, resolution)) return false;
        if ((writeDepth || (unordered && validByDepth)) && !CoversResolution(DepthMap, resolution)) return false;
        if (writeTexture && !CoversResolution(Texture, resolution)) return false;
        if (writeConfidence && !CoversResolution(ConfidenceMap, resolution)) return false;
        if (!writePoints && !writeNormals && !writeTexture && !writeDepth && !writeConfidence) return false;

        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        const Point3_32f* points = PointCloud.GetDataPtr();
        const Point3_32f* normals = NormalMap.GetDataPtr();
        const Scalar<float>* depth = DepthMap.GetDataPtr();
        const Scalar<float>* confidence = ConfidenceMap.GetDataPtr();
        const Scalar<float>* texture = Texture.GetDataPtr();
        const Point3_32f origin(0, 0, 0);
        // A NaN depth is not greater than 0: such a pixel is invalid, left out and not counted.
        auto isValid = [&](size_t i) { return validByDepth ? depth[i] > 0.0f : points[i] != origin; };

        size_t vertexCount = pixels;
        if (unordered) {
            vertexCount = 0;
            for (size_t i = 0; i < pixels; ++i) vertexCount += isValid(i) ? 1 : 0;
        }
        const float textureScale =
            writeTexture && NormalizeTexture ? static_cast<float>(TextureScale(Texture)) : 1.0f;

        std::unique_ptr<PlyFile, PlyCloser> file(ply_create(FilePath.c_str(), BinaryFile ? PLY_LITTLE_ENDIAN : PLY_ASCII));
        if (!file) return false;
        PlyFile* ply = file.get();
        auto fail = [&file]() {
            ply_close(file.release());
            return false;
        };

        const std::string objInfo = "Kelvaron PLY PointCloud ( Width = " + std::to_string(width) +
                                    "; Height = " + std::to_string(height) + (Unordered ? "; Unordered" : "") + ")";
        if (!ply_add_obj_info(ply, objInfo.c_str())) return fail();

        bool declared = ply_add_element(ply, "vertex", static_cast<long long>(vertexCount));
        auto addProperties = [&](std::initializer_list<const char*> names, e_ply_type type) {
            for (const char* name : names) declared = declared && ply_add_property(ply, name, type);
        };
        if (writePoints) addProperties({"x", "y", "z"}, PLY_FLOAT);
        if (writeNormals) addProperties({"nx", "ny", "nz"}, PLY_FLOAT);
        if (writeTexture) {
            addProperties({"red", "green", "blue"}, PLY_UCHAR);
            addProperties({"Texture32"}, PLY_FLOAT);
        }
        if (writeDepth) addProperties({"Depth32"}, PLY_FLOAT);
        if (writeConfidence) addProperties({"Confidence32"}, PLY_FLOAT);
        declared = declared && ply_add_element(ply, "camera", 1);
        addProperties({"view_px", "view_py", "view_pz", "x_axisx", "x_axisy", "x_axisz", "y_axisx", "y_axisy",
                       "y_axisz", "z_axisx", "z_axisy", "z_axisz"},
                      PLY_FLOAT);
        declared = declared && ply_add_element(ply, "tavik_frame_params", 1);
        addProperties({"frame_width", "frame_height", "frame_index"}, PLY_UINT32);
        addProperties({"frame_start_time", "frame_duration"}, PLY_FLOAT);
        if (!declared || !ply_write_header(ply)) return fail();

        // Whole vertices are packed in the file's binary form and handed to the writer a block at a time.
        const VertexLayout layout{writePoints, writeNormals, writeTexture, writeDepth, writeConfidence};
        const size_t vertexBytes = layout.Bytes();
        const size_t blockVertices = std::max<size_t>(1, kStagingBytes / vertexBytes);
        const VertexSources sources{points, normals, texture, depth, confidence, textureScale, pixels};
        const PackFunction pack =
            ChoosePacker(writePoints, writeNormals, writeTexture, writeDepth, writeConfidence);
        Staging staging;  // kept by the writer's blocks until it has finished: declared first
        unsigned char* const valid = unordered ? staging.Flags() : nullptr;
        VertexBlockWriter blocks(ply, staging, (pixels + blockVertices - 1) / blockVertices);
        for (size_t begin = 0; begin < pixels; begin += blockVertices) {
            unsigned char* block = blocks.NextBlock();
            if (block == nullptr) break;
            const size_t end = std::min(pixels, begin + blockVertices);
            if (unordered)
                for (size_t i = begin; i < end; ++i) valid[i - begin] = isValid(i) ? 1 : 0;
            blocks.Submit(pack(sources, PixelRange{begin, end, valid}, block));
        }
        if (!blocks.Finish()) return fail();

        bool written = true;
        for (const Point3_64f* v : {&Info.SensorPosition, &Info.SensorXAxis, &Info.SensorYAxis, &Info.SensorZAxis})
            written = written && ply_write(ply, v->x) && ply_write(ply, v->y) && ply_write(ply, v->z);
        // frame_index is uint32: an index beyond its range fails the write rather than being cut.
        written = written && ply_write(ply, width) && ply_write(ply, height) &&
                  ply_write(ply, static_cast<double>(Info.FrameIndex)) && ply_write(ply, Info.FrameTimestamp) &&
                  ply_write(ply, Info.FrameDuration);
        if (!written) return fail();
        return ply_close(file.release()) != 0;
    } catch (...) {
        // Only memory exhaustion gets here; the file, if any, has been closed by its guard.
        return false;
    }
}

}  // namespace api
}  // namespace kel
