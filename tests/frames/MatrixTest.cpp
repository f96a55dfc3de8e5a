// Size, element and matrix types: fixed layouts, element names, the virtual table order the Python module
// relies on, and who releases which buffer in each ownership mode.
#include "NewTavikAPI/TavikDataTypes.h"

#include <KelTestSupport.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

// Array allocations of this binary go through malloc/free here so that releases of watched buffers can be
// counted. AddressSanitizer still tracks malloc/free: a double release or a release of memory the matrix
// does not own (stack, std::vector storage) still aborts the sanitizer build.
namespace {
constexpr int kWatchSlots = 8;
const void* g_watched[kWatchSlots];
int g_releases[kWatchSlots];
}  // namespace

// Kept out of line: once GCC 12 inlines the malloc into a caller it pairs that malloc with the caller's
// delete[] and warns (-Wmismatched-new-delete), although the replaced operators match.
__attribute__((noinline)) void* operator new[](std::size_t size)
{
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete[](void* p) noexcept
{
    for (int i = 0; i < kWatchSlots; ++i)
        if (p != nullptr && g_watched[i] == p) ++g_releases[i];
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    operator delete[](p);
}

namespace {

using namespace kel::api;
using PointMat = Mat2D<Point3_32f>;
using ScalarMat = Mat2D<Depth_32f>;
using Mode = PointMat::OwnershipTransfer;
using V = std::vector<int>;

// Watches a buffer: counts how often delete[] releases it from now on.
class ReleaseWatch {
public:
    ReleaseWatch()
    {
        std::memset(g_watched, 0, sizeof g_watched);
        std::memset(g_releases, 0, sizeof g_releases);
    }
    ~ReleaseWatch() { std::memset(g_watched, 0, sizeof g_watched); }
    int Watch(const void* p)
    {
        g_watched[next_] = p;
        g_releases[next_] = 0;
        return next_++;
    }
    int Releases(int slot) const { return g_releases[slot]; }

private:
    int next_ = 0;
};

Point3_32f* NewPoints(size_t count)
{
    Point3_32f* points = new Point3_32f[count];
    for (size_t i = 0; i < count; ++i) points[i] = Point3_32f(float(i), float(i) + 0.5f, -float(i));
    return points;
}

std::vector<int> Dims(const PointMat& m)
{
    return m.GetDimensions();
}

TEST(ElementTypes, LayoutAndNames)
{
    EXPECT_EQ(sizeof(TavikSize), 8u);
    EXPECT_EQ(offsetof(TavikSize, Height), 4u);
    EXPECT_EQ(sizeof(Point3<float>), 12u);
    EXPECT_EQ(sizeof(Point3<double>), 24u);
    EXPECT_EQ(offsetof(Point3<float>, y), 4u);
    EXPECT_EQ(offsetof(Point3<float>, z), 8u);
    EXPECT_EQ(offsetof(Point3<double>, z), 16u);
    EXPECT_EQ(sizeof(Scalar<float>), 4u);
    EXPECT_EQ(sizeof(FrameInfo), 120u);
    EXPECT_EQ(offsetof(FrameInfo, SensorPosition), 24u);
    EXPECT_EQ(offsetof(FrameInfo, SensorZAxis), 96u);

    EXPECT_EQ(MatType<int8_t>::TypeName, "int8");
    EXPECT_EQ(MatType<uint8_t>::TypeName, "uint8");
    EXPECT_EQ(MatType<int16_t>::TypeName, "int16");
    EXPECT_EQ(MatType<uint16_t>::TypeName, "uint16");
    EXPECT_EQ(MatType<int32_t>::TypeName, "int32");
    EXPECT_EQ(MatType<uint32_t>::TypeName, "uint32");
    EXPECT_EQ(MatType<int64_t>::TypeName, "int64");
    static_assert(sizeof(MatType<int64_t>) == 8 && sizeof(MatType<uint64_t>) == 8, "the 64-bit channel types");
    EXPECT_EQ(MatType<uint64_t>::TypeName, "uint64");
    EXPECT_EQ(MatType<float>::TypeName, "float32");
    EXPECT_EQ(MatType<double>::TypeName, "float64");
    EXPECT_EQ(PointMat::GetElementName(), "float32C3");
    EXPECT_EQ(ScalarMat::GetElementName(), "float32C1");
    EXPECT_EQ(Intensity_16::GetElementName(), "uint16C1");
    EXPECT_EQ(PointMat::GetElementSize(), 12u);
    EXPECT_EQ(ScalarMat::GetElementSize(), 4u);
}

TEST(ElementTypes, ComparisonsAndSize)
{
    EXPECT_TRUE(Point3_32f(1, 2, 3) != Point3_32f(0, 2, 3));
    EXPECT_TRUE(Point3_32f(1, 2, 3) != Point3_32f(1, 2, 4));
    EXPECT_FALSE(Point3_32f(1, 2, 3) != Point3_32f(1, 2, 3));
    EXPECT_TRUE(Point3_32f(1, 2, 3) == Point3_32f(1, 2, 3));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(MatType<float>(nan) == MatType<float>(nan));
    EXPECT_TRUE(MatType<float>(nan) != MatType<float>(nan));
    EXPECT_TRUE(Point3_32f(nan, 0, 0) != Point3_32f(nan, 0, 0));
    MatType<float> value(2.0f);
    static_cast<float&>(value) = 5.0f;
    EXPECT_EQ(static_cast<float>(value), 5.0f);

    EXPECT_EQ(TavikSize().Width, 0);
    EXPECT_EQ(TavikSize().Height, 0);
    EXPECT_EQ(TavikSize(640, 480).Area(), 307200);
    EXPECT_EQ(TavikSize(-3, 5).Area(), -15);
    // Sizes a peer may send: no signed overflow (the sanitizer build aborts on one), the low 32 bits.
    EXPECT_EQ(TavikSize(65536, 65536).Area(), 0);
    EXPECT_EQ(TavikSize(2147483647, 2).Area(), -2);
    EXPECT_TRUE(TavikSize(640, 480) == TavikSize(640, 480));
    EXPECT_FALSE(TavikSize(640, 480) == TavikSize(480, 640));

    const FrameInfo info;
    EXPECT_EQ(info.FrameIndex, 0u);
    EXPECT_EQ(info.SensorPosition, Point3_64f(0, 0, 0));
    EXPECT_EQ(info.SensorXAxis, Point3_64f(1, 0, 0));
    EXPECT_EQ(info.SensorYAxis, Point3_64f(0, 1, 0));
    EXPECT_EQ(info.SensorZAxis, Point3_64f(0, 0, 1));
}

// The Python module calls the matrix operations through the virtual table by slot. Calling each slot of a
// Mat2D's table directly (Itanium C++ ABI: `this` first) shows the slots hold the operations in order.
TEST(MatrixLayout, VirtualSlotsFollowTheDeclarationOrder)
{
    static_assert(!std::has_virtual_destructor<MatInterface<Point3_32f, 2>>::value,
                  "no destructor slot in front of the operations");
    PointMat m(TavikSize(3, 2));
    void* const* table = *reinterpret_cast<void* const* const*>(&m);
    const std::vector<int> twoByThree{2, 3}, threeByTwo{3, 2}, origin{1, 1};

    using ReshapeVec = bool (*)(PointMat*, const std::vector<int>&);
    using AssignVec = bool (*)(PointMat*, const std::vector<int>&, Point3_32f*, Mode);
    using AtVec = Point3_32f* (*)(PointMat*, const std::vector<int>&);
    using ReshapeSize = bool (*)(PointMat*, const TavikSize&);
    using AtYX = Point3_32f* (*)(PointMat*, int, int);
    using AssignSize = bool (*)(PointMat*, const TavikSize&, Point3_32f*, Mode);

    EXPECT_TRUE(reinterpret_cast<ReshapeVec>(table[0])(&m, threeByTwo));     // Reshape(SizeND)
    EXPECT_EQ(m.Size.Width, 2);
    EXPECT_FALSE(reinterpret_cast<ReshapeVec>(table[0])(&m, {4, 2}));
    EXPECT_TRUE(reinterpret_cast<ReshapeVec>(table[1])(&m, twoByThree));     // Resize(SizeND)
    EXPECT_EQ(m.Size.Width, 3);
    Point3_32f source[6];
    source[4] = Point3_32f(7, 8, 9);
    EXPECT_TRUE(reinterpret_cast<AssignVec>(table[2])(&m, twoByThree, source, PointMat::CopyData));  // Assign
    EXPECT_EQ(reinterpret_cast<AtVec>(table[3])(&m, origin), m.GetDataPtr() + 4);    // At(Index)
    EXPECT_EQ(reinterpret_cast<AtVec>(table[4])(&m, origin), m.GetDataPtr() + 4);    // At(Index) const
    EXPECT_TRUE(reinterpret_cast<ReshapeSize>(table[5])(&m, TavikSize(2, 3)));       // Reshape(Size)
    EXPECT_EQ(m.GetDimension(0), 3);
    EXPECT_TRUE(reinterpret_cast<ReshapeSize>(table[6])(&m, TavikSize(4, 4)));       // Resize(Size)
    EXPECT_EQ(m.GetElementsCount(), 16u);
    EXPECT_EQ(reinterpret_cast<AtYX>(table[7])(&m, 2, 1), m.GetDataPtr() + 9);       // At(y, x)
    EXPECT_EQ(reinterpret_cast<AtYX>(table[8])(&m, 3, 3), m.GetDataPtr() + 15);      // At(y, x) const
    EXPECT_TRUE(reinterpret_cast<AssignSize>(table[9])(&m, TavikSize(3, 2), source, PointMat::CopyData));
    EXPECT_EQ(m.Size.Width, 3);
    EXPECT_EQ(*m.At(1, 1), Point3_32f(7, 8, 9));
}

TEST(Matrix, ResizeReshapeAndAccess)
{
    PointMat m;
    EXPECT_TRUE(m.Empty());
    EXPECT_EQ(m.GetDataPtr(), nullptr);
    EXPECT_EQ(m.Steps[0], 0);
    EXPECT_EQ(m.Steps[1], 1);

    EXPECT_TRUE(m.Resize(V{0, 5}));
    EXPECT_TRUE(m.Empty());
    EXPECT_EQ(Dims(m), (std::vector<int>{0, 5}));
    EXPECT_EQ(m.Steps[0], 5);
    EXPECT_EQ(m.Size.Width, 5);
    EXPECT_EQ(m.Size.Height, 0);

    EXPECT_TRUE(m.Resize(TavikSize(640, 480)));
    EXPECT_EQ(Dims(m), (std::vector<int>{480, 640}));
    EXPECT_EQ(m.Size.Width, 640);
    EXPECT_EQ(m.Size.Height, 480);
    m.At(479, 639)->z = 4;
    EXPECT_TRUE(m.Resize(V{480, 640}));  // same size: a new buffer, all zero again
    EXPECT_EQ(*m.At(479, 639), Point3_32f());

    EXPECT_TRUE(m.Resize(V{2, 3}));
    EXPECT_EQ(m.GetDataSize(), 72u);
    for (int i = 0; i < 6; ++i) m.GetDataPtr()[i].x = float(i);
    EXPECT_TRUE(m.Reshape(V{3, 2}));
    EXPECT_EQ(m.Steps[0], 2);
    EXPECT_EQ(m.Size.Width, 2);
    EXPECT_EQ(m.Size.Height, 3);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(float(m.GetDataPtr()[i].x), float(i));
    EXPECT_EQ(float(m.At(2, 1)->x), 5.0f);
    EXPECT_EQ(float(m.At(std::vector<int>{2, 1})->x), 5.0f);
    EXPECT_EQ(m.At(std::vector<int>{}), m.GetDataPtr());
    EXPECT_EQ(m.At(std::vector<int>{1, 1, 1}), nullptr);
    EXPECT_EQ(m.GetDimension(0), 3);
    EXPECT_EQ(m.GetDimension(2), 0);

    for (const auto& bad : {std::vector<int>{4, 2}, std::vector<int>{6}, std::vector<int>{2, 3, 1},
                            std::vector<int>{-2, -3}, std::vector<int>{}}) {
        EXPECT_FALSE(m.Reshape(bad));
        EXPECT_EQ(Dims(m), (std::vector<int>{3, 2}));
    }
    EXPECT_FALSE(m.Reshape(TavikSize(4, 2)));
    EXPECT_FALSE(m.Resize(V{2, 3, 4}));
    EXPECT_FALSE(m.Resize(std::vector<int>{6}));
    EXPECT_EQ(Dims(m), (std::vector<int>{3, 2}));
    // A negative product is an array length that cannot be: the allocation's own exception. Negative entries
    // whose product is not negative are refused like any other size the matrix cannot take.
    EXPECT_THROW(m.Resize(V{-1, 5}), std::bad_array_new_length);
    for (const V& negative : {V{-2, -3}, V{-2, 0}, V{0, -2}}) {
        EXPECT_FALSE(m.Resize(negative));
        EXPECT_FALSE(m.Resize(TavikSize(negative[1], negative[0])));
    }
    EXPECT_EQ(Dims(m), (std::vector<int>{3, 2}));
    EXPECT_EQ(float(m.At(2, 1)->x), 5.0f);
}

// What happens to the first buffer of a matrix when an operation follows, for each way it got that buffer.
enum class Start { Allocated, Borrowed, Adopted };
enum class Op {
    ResizeSame, ResizeBadDims, ReshapeOk, ReshapeBad, AssignCopyOther, AssignCopyOwn, AssignBorrowOther,
    AssignAdoptOther, AssignAdoptOwn, AssignBorrowOwn, AssignAdoptOwnLarger, AssignAdoptInsideOwn,
    AssignBadDims, AssignNegative, AssignUnknownMode, AssignNull, Clear, CopyFromOther, CopySelf,
    AssignCopyOwnLarger, AssignCopyInsideOwn, AssignCopyInsideOwnPastEnd, Nothing
};

struct OwnershipCase {
    Start start;
    Op op;
    bool result;
    int releasedByOp;        // releases of the first buffer during the operation
    int releasedInTotal;     // releases of the first buffer once the matrix is gone
    std::vector<int> dims;   // dimensions right after the operation
};

const char* Name(Start s)
{
    return s == Start::Allocated ? "Allocated" : s == Start::Borrowed ? "Borrowed" : "Adopted";
}

class MatrixOwnership : public ::testing::TestWithParam<OwnershipCase> {};

TEST_P(MatrixOwnership, FirstBufferIsReleasedOnlyByItsOwnerAndOnlyOnce)
{
    const OwnershipCase& c = GetParam();
    ReleaseWatch watch;
    // A borrowed buffer lives in a std::vector: releasing it with delete[] would be a fault the sanitizer sees.
    std::vector<Point3_32f> borrowedStorage(6, Point3_32f(1, 2, 3));
    Point3_32f* other = NewPoints(6);  // a second caller buffer, from new[]
    const int otherSlot = watch.Watch(other);
    bool otherAdopted = false;

    const Point3_32f* first = nullptr;
    int firstSlot = -1;
    {
        PointMat m;
        switch (c.start) {
        case Start::Allocated: ASSERT_TRUE(m.Resize(V{2, 3})); break;
        case Start::Borrowed: ASSERT_TRUE(m.Assign(V{2, 3}, borrowedStorage.data(), PointMat::NoCopyNoOwnership)); break;
        case Start::Adopted: ASSERT_TRUE(m.Assign(TavikSize(3, 2), NewPoints(6), PointMat::NoCopyFullOwnership)); break;
        }
        first = m.GetDataPtr();
        firstSlot = watch.Watch(first);
        PointMat source(std::vector<int>{3, 3});

        bool result = true;
        switch (c.op) {
        case Op::ResizeSame: result = m.Resize(V{2, 3}); break;
        case Op::ResizeBadDims: result = m.Resize(std::vector<int>{6}); break;
        case Op::ReshapeOk: result = m.Reshape(V{3, 2}); break;
        case Op::ReshapeBad: result = m.Reshape(V{4, 2}); break;
        case Op::AssignCopyOther: result = m.Assign(V{3, 2}, other, PointMat::CopyData); break;
        case Op::AssignCopyOwn: result = m.Assign(V{3, 2}, m.GetDataPtr(), PointMat::CopyData); break;
        // Copies out of the matrix's own buffer: it is known to end after 6 elements, never read past that.
        case Op::AssignCopyOwnLarger: result = m.Assign(V{3, 3}, m.GetDataPtr(), PointMat::CopyData); break;
        case Op::AssignCopyInsideOwn: {
            const Point3_32f third = m.GetDataPtr()[2], last = m.GetDataPtr()[5];
            result = m.Assign(V{2, 2}, m.GetDataPtr() + 2, PointMat::CopyData);
            EXPECT_EQ(*m.At(0, 0), third);
            EXPECT_EQ(*m.At(1, 1), last);
            break;
        }
        case Op::AssignCopyInsideOwnPastEnd:
            result = m.Assign(V{1, 5}, m.GetDataPtr() + 2, PointMat::CopyData);
            break;
        case Op::AssignBorrowOther: result = m.Assign(V{3, 2}, other, PointMat::NoCopyNoOwnership); break;
        case Op::AssignAdoptOther:
            result = otherAdopted = m.Assign(V{3, 2}, other, PointMat::NoCopyFullOwnership);
            break;
        case Op::AssignAdoptOwn: result = m.Assign(V{3, 2}, m.GetDataPtr(), PointMat::NoCopyFullOwnership); break;
        case Op::AssignBorrowOwn: result = m.Assign(V{6, 1}, m.GetDataPtr(), PointMat::NoCopyNoOwnership); break;
        case Op::AssignAdoptOwnLarger:
            result = m.Assign(V{3, 3}, m.GetDataPtr(), PointMat::NoCopyFullOwnership);
            break;
        case Op::AssignAdoptInsideOwn:
            result = m.Assign(V{1, 1}, m.GetDataPtr() + 2, PointMat::NoCopyFullOwnership);
            break;
        // A buffer handed over for adoption is taken whatever the result: a refused one is released at once.
        case Op::AssignBadDims:
            result = m.Assign(std::vector<int>{6}, other, PointMat::NoCopyFullOwnership);
            otherAdopted = true;
            EXPECT_EQ(watch.Releases(otherSlot), 1);
            break;
        case Op::AssignNegative:
            result = m.Assign(V{-2, -3}, other, PointMat::NoCopyFullOwnership);
            otherAdopted = true;
            EXPECT_EQ(watch.Releases(otherSlot), 1);
            break;
        case Op::AssignUnknownMode: result = m.Assign(V{3, 2}, other, static_cast<Mode>(3)); break;
        case Op::AssignNull: result = m.Assign(V{3, 2}, nullptr, PointMat::NoCopyNoOwnership); break;
        case Op::Clear:
            result = m.Clear();
            EXPECT_TRUE(m.Empty());
            EXPECT_EQ(m.Size.Width, 3);  // Clear leaves Size as it was
            break;
        case Op::CopyFromOther: m = source; break;
        case Op::CopySelf: {
            PointMat& self = m;
            m = self;
            break;
        }
        case Op::Nothing: break;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Dims(m), c.dims);
        EXPECT_EQ(m.Size.Width, c.dims[1] == 0 && c.op == Op::Clear ? 3 : c.dims[1]);
        EXPECT_EQ(m.Size.Height, c.dims[0] == 0 && c.op == Op::Clear ? 2 : c.dims[0]);
        EXPECT_EQ(int64_t(m.GetElementsCount()), int64_t(c.dims[0]) * c.dims[1]);
        EXPECT_EQ(m.Steps[0], c.dims[1]);
        if (c.start != Start::Borrowed) {
            EXPECT_EQ(watch.Releases(firstSlot), c.releasedByOp);
        }
        // Whatever buffer the matrix now uses is readable over its whole count (the sanitizer checks).
        for (size_t i = 0; i < m.GetElementsCount(); ++i) (void)float(m.GetDataPtr()[i].x);
    }
    if (c.start != Start::Borrowed) {
        EXPECT_EQ(watch.Releases(firstSlot), c.releasedInTotal);
    }
    EXPECT_EQ(watch.Releases(otherSlot), otherAdopted ? 1 : 0);
    // The borrowed storage is untouched and still ours (the vector releases it at the end of the test).
    for (const Point3_32f& p : borrowedStorage) EXPECT_EQ(p, Point3_32f(1, 2, 3));
    if (!otherAdopted) delete[] other;
}

std::vector<OwnershipCase> OwnershipCases()
{
    std::vector<OwnershipCase> cases;
    for (Start s : {Start::Allocated, Start::Borrowed, Start::Adopted}) {
        // An owned first buffer (allocated or adopted) is released exactly once: by the operation that
        // replaces it, else with the matrix. A borrowed one is never released (checked by the storage).
        const std::vector<OwnershipCase> table = {
            {s, Op::Nothing, true, 0, 1, {2, 3}},
            {s, Op::ResizeSame, true, 1, 1, {2, 3}},
            {s, Op::ResizeBadDims, false, 0, 1, {2, 3}},
            {s, Op::ReshapeOk, true, 0, 1, {3, 2}},
            {s, Op::ReshapeBad, false, 0, 1, {2, 3}},
            {s, Op::AssignCopyOther, true, 1, 1, {3, 2}},
            {s, Op::AssignCopyOwn, true, 1, 1, {3, 2}},
            {s, Op::AssignBorrowOther, true, 1, 1, {3, 2}},
            {s, Op::AssignAdoptOther, true, 1, 1, {3, 2}},
            {s, Op::AssignBorrowOwn, true, 0, 1, {6, 1}},
            {s, Op::AssignAdoptOwnLarger, false, 0, 1, {2, 3}},
            {s, Op::AssignAdoptInsideOwn, false, 0, 1, {2, 3}},
            {s, Op::AssignBadDims, false, 0, 1, {2, 3}},
            {s, Op::AssignNegative, false, 0, 1, {2, 3}},
            {s, Op::AssignUnknownMode, false, 0, 1, {2, 3}},
            {s, Op::AssignNull, false, 0, 1, {2, 3}},
            {s, Op::Clear, true, 1, 1, {0, 0}},
            {s, Op::CopyFromOther, true, 1, 1, {3, 3}},
            {s, Op::CopySelf, true, 0, 1, {2, 3}},
            {s, Op::AssignCopyOwnLarger, false, 0, 1, {2, 3}},
            {s, Op::AssignCopyInsideOwn, true, 1, 1, {2, 2}},
            {s, Op::AssignCopyInsideOwnPastEnd, false, 0, 1, {2, 3}},
        };
        cases.insert(cases.end(), table.begin(), table.end());
        // Adopting its own buffer: a borrowed one would hand std::vector storage to delete[], so only the
        // owned starts take part. The buffer is kept, never released by the call, and released once later.
        if (s != Start::Borrowed) cases.push_back({s, Op::AssignAdoptOwn, true, 0, 1, {3, 2}});
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<OwnershipCase>& info)
{
    static const char* const ops[] = {"ResizeSame", "ResizeBadDims", "ReshapeOk", "ReshapeBad",
                                      "AssignCopyOther", "AssignCopyOwn", "AssignBorrowOther",
                                      "AssignAdoptOther", "AssignAdoptOwn", "AssignBorrowOwn",
                                      "AssignAdoptOwnLarger", "AssignAdoptInsideOwn", "AssignBadDims",
                                      "AssignNegative", "AssignUnknownMode", "AssignNull", "Clear",
                                      "CopyFromOther", "CopySelf", "AssignCopyOwnLarger",
                                      "AssignCopyInsideOwn", "AssignCopyInsideOwnPastEnd", "Nothing"};
    return std::string(Name(info.param.start)) + "_" + ops[static_cast<int>(info.param.op)];
}

INSTANTIATE_TEST_SUITE_P(PerMode, MatrixOwnership, ::testing::ValuesIn(OwnershipCases()), CaseName);

// After Clear the dimensions are {0, 0} while Size keeps the old width and height; every Assign, refused or
// not, makes Size agree with the dimensions again.
TEST(Matrix, AssignRefreshesSizeWhateverItsResult)
{
    std::vector<Point3_32f> points(6, Point3_32f(1, 2, 3));
    struct Case {
        const char* name;
        V size;
        Point3_32f* data;
        int mode;
        bool result;
    };
    const std::vector<Case> cases = {
        {"three entries", V{1, 2, 3}, points.data(), PointMat::CopyData, false},
        {"negative entries", V{-2, -3}, points.data(), PointMat::NoCopyNoOwnership, false},
        {"null data", V{3, 2}, nullptr, PointMat::CopyData, false},
        {"unknown mode", V{3, 2}, points.data(), 3, false},
        {"copied", V{3, 2}, points.data(), PointMat::CopyData, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointMat m(V{2, 3});
        ASSERT_TRUE(m.Clear());
        ASSERT_EQ(m.Size, TavikSize(3, 2));
        EXPECT_EQ(m.Assign(c.size, c.data, static_cast<Mode>(c.mode)), c.result);
        EXPECT_EQ(m.Size.Height, m.GetDimension(0));
        EXPECT_EQ(m.Size.Width, m.GetDimension(1));
    }
}

TEST(Matrix, BorrowedBufferOutlivesTheMatrixAndAdoptedIsReleasedByDestruction)
{
    ReleaseWatch watch;
    Point3_32f stackPoints[4] = {Point3_32f(1, 1, 1), Point3_32f(2, 2, 2), Point3_32f(3, 3, 3), Point3_32f(4, 4, 4)};
    {
        PointMat borrowed(V{2, 2}, stackPoints, PointMat::NoCopyNoOwnership);
        EXPECT_EQ(borrowed.GetDataPtr(), stackPoints);
        EXPECT_EQ(borrowed.Size.Width, 2);
        borrowed.At(1, 1)->x = 40;
    }
    EXPECT_EQ(float(stackPoints[3].x), 40.0f);

    Point3_32f* adopted = NewPoints(4);
    const int slot = watch.Watch(adopted);
    {
        PointMat owner(TavikSize(4, 1), adopted, PointMat::NoCopyFullOwnership);
        EXPECT_EQ(owner.Size.Width, 4);
        EXPECT_EQ(owner.Size.Height, 1);
        PointMat copy(owner);  // deep copy: its own buffer
        EXPECT_NE(copy.GetDataPtr(), adopted);
        EXPECT_EQ(*copy.At(0, 3), Point3_32f(3, 3.5f, -3));
        EXPECT_EQ(watch.Releases(slot), 0);
    }
    EXPECT_EQ(watch.Releases(slot), 1);

    PointMat copied(V{2, 2}, stackPoints, PointMat::CopyData);
    EXPECT_NE(copied.GetDataPtr(), stackPoints);
    EXPECT_EQ(float(copied.At(1, 1)->x), 40.0f);
}

TEST(Matrix, CopyAssignmentCopiesElementsAndSize)
{
    ScalarMat a(TavikSize(3, 2));
    for (int i = 0; i < 6; ++i) a.GetDataPtr()[i] = float(i) * 2;
    ScalarMat b;
    b = a;
    EXPECT_EQ(b.GetDimensions(), (std::vector<int>{2, 3}));
    EXPECT_NE(b.GetDataPtr(), a.GetDataPtr());
    EXPECT_EQ(float(*b.At(1, 2)), 10.0f);
    EXPECT_EQ(b.Size.Width, 3);
    // Size copied as it is, even when it was written apart from the dimensions.
    a.Size = TavikSize(7, 7);
    b = a;
    EXPECT_EQ(b.Size.Width, 7);

    ScalarMat& self = b;
    const Depth_32f* before = b.GetDataPtr();
    b = self;
    EXPECT_EQ(b.GetDataPtr(), before);
    EXPECT_EQ(float(*b.At(1, 2)), 10.0f);
}

TEST(Matrix, GetChannelCopy)
{
    PointMat points(TavikSize(3, 2));
    for (int i = 0; i < 6; ++i) points.GetDataPtr()[i] = Point3_32f(float(i), float(10 + i), float(20 + i));
    ScalarMat out(TavikSize(1, 1));
    *out.At(0, 0) = 99.0f;

    EXPECT_FALSE(points.GetChannelCopy(out, 3));
    EXPECT_FALSE(points.GetChannelCopy(out, -1));
    EXPECT_EQ(out.GetElementsCount(), 1u);
    EXPECT_EQ(float(*out.At(0, 0)), 99.0f);

    for (int channel = 0; channel < 3; ++channel) {
        ASSERT_TRUE(points.GetChannelCopy(out, channel));
        EXPECT_EQ(out.Size.Width, 3);
        EXPECT_EQ(out.Size.Height, 2);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(float(out.GetDataPtr()[i]), float(10 * channel + i));
    }

    ScalarMat copy;
    EXPECT_TRUE(out.GetChannelCopy(copy, 0));
    EXPECT_EQ(float(*copy.At(1, 2)), 25.0f);
    EXPECT_FALSE(out.GetChannelCopy(copy, 1));
    // Into itself: the resize comes first, so the map ends zero-filled.
    EXPECT_TRUE(out.GetChannelCopy(out, 0));
    EXPECT_EQ(float(*out.At(1, 2)), 0.0f);
}

TEST(Matrix, GetChannelCopyNeverReadsPastABufferThatSizeOverstates)
{
    PointMat points(TavikSize(3, 2));
    ScalarMat out(TavikSize(1, 1));
    *out.At(0, 0) = 5.0f;

    points.Clear();  // Size still reads 3 x 2, the buffer is gone
    EXPECT_FALSE(points.GetChannelCopy(out, 0));
    EXPECT_EQ(float(*out.At(0, 0)), 5.0f);

    PointMat grown(TavikSize(3, 2));
    grown.Size = TavikSize(30, 20);
    EXPECT_FALSE(grown.GetChannelCopy(out, 0));
    grown.Size = TavikSize(2, 3);  // same area, other shape: still not its dimensions
    EXPECT_FALSE(grown.GetChannelCopy(out, 0));
    EXPECT_EQ(out.GetElementsCount(), 1u);
}

}  // namespace
