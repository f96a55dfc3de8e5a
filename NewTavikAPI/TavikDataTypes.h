// Value types a frame is made of: the resolution, the matrix elements, the two-dimensional matrix with its
// three ownership modes, the frame information and the frame itself (with its PLY export).
//
// The Python module is compiled against this header and calls the virtual operations of MatInterface and
// Mat2D through their virtual tables, so the order in which those operations are declared is part of the
// interface between the two deliverables: do not reorder, insert or remove virtual functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "NewTavikAPI/TavikApiExport.h"

namespace kel {
namespace api {

using float32_t = float;
using float64_t = double;

// A resolution in pixels; both fields are 0 by default.
struct TAVIK_API TavikSize {
    int Width;
    int Height;

    TavikSize();
    TavikSize(int _Width, int _Height);
    // Plain copies: a size travels as raw bytes.
    TavikSize(const TavikSize& Other) = default;
    TavikSize& operator=(const TavikSize& Other) = default;
    // True when both fields are equal.
    bool operator==(const TavikSize& Other) const;
    // Width times Height (as int). A product beyond the int range is computed in 64 bits and cut to its low
    // 32 bits rather than overflowing. Never throws.
    int Area() const;
};

// One value of a channel type T, and nothing else (sizeof(MatType<T>) == sizeof(T)).
template <typename T>
struct TAVIK_API MatType {
    T Value;

    MatType() : Value(0) {}
    MatType(const T& value) : Value(value) {}
    MatType(const MatType& Other) = default;
    MatType& operator=(const MatType& Other) = default;

    operator T&() { return Value; }
    operator const T&() const { return Value; }
    // Ordinary comparison of T: for floating types a NaN equals nothing.
    bool operator==(const MatType& Other) const { return Value == Other.Value; }
    bool operator!=(const MatType& Other) const { return Value != Other.Value; }

    // "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32" or "float64".
    static const std::string TypeName;
};

// The 64-bit types are int64_t and uint64_t: long on Linux, long long on Windows, where long has 32 bits. The
// declarations carry TAVIK_API too, so that users of the DLL import them as they import the class.
template <> TAVIK_API const std::string MatType<int8_t>::TypeName;
template <> TAVIK_API const std::string MatType<uint8_t>::TypeName;
template <> TAVIK_API const std::string MatType<int16_t>::TypeName;
template <> TAVIK_API const std::string MatType<uint16_t>::TypeName;
template <> TAVIK_API const std::string MatType<int32_t>::TypeName;
template <> TAVIK_API const std::string MatType<uint32_t>::TypeName;
template <> TAVIK_API const std::string MatType<int64_t>::TypeName;
template <> TAVIK_API const std::string MatType<uint64_t>::TypeName;
template <> TAVIK_API const std::string MatType<float>::TypeName;
template <> TAVIK_API const std::string MatType<double>::TypeName;

// Static description of an element made of C channels of type T (no data, no virtual functions).
template <typename T, int C>
struct TAVIK_API MatElementInterface {
    static constexpr int ChannelsCount = C;
    // Type name, "C" and the channel count: "float32C3" for Point3<float>, "float32C1" for Scalar<float>.
    static std::string GetElementName() { return MatType<T>::TypeName + "C" + std::to_string(C); }
};

// A three-channel element (a point or a normal vector): exactly three packed values, no virtual table.
template <typename T>
struct TAVIK_API Point3 : public MatElementInterface<T, 3> {
    using ElementChannelType = T;

    MatType<T> x;
    MatType<T> y;
    MatType<T> z;

    Point3() : x(0), y(0), z(0) {}
    Point3(const T& _x, const T& _y, const T& _z) : x(_x), y(_y), z(_z) {}

    bool operator==(const Point3& Other) const { return x == Other.x && y == Other.y && z == Other.z; }
    // True when any of the three differs.
    bool operator!=(const Point3& Other) const { return !(*this == Other); }
};

// A one-channel element (depth, confidence, intensity).
template <typename T>
struct TAVIK_API Scalar : public MatElementInterface<T, 1>, public MatType<T> {
    using ElementChannelType = T;

    Scalar() : MatType<T>() {}
    Scalar(const Scalar& Other) = default;
    Scalar(const T& value) : MatType<T>(value) {}
    Scalar& operator=(const Scalar& Other) = default;
};

// A colour element; declared for the colour aliases, not used by any operation of the library.
template <typename T>
struct TAVIK_API ColorBGR : public MatElementInterface<T, 3> {
    using ElementChannelType = T;

    MatType<T> b;
    MatType<T> g;
    MatType<T> r;
};

static_assert(sizeof(TavikSize) == 8 && std::is_trivially_copyable<TavikSize>::value,
              "TavikSize is two ints copied as raw bytes");
static_assert(sizeof(Point3<float>) == 12, "Point3<float> is three packed floats: maps are copied as raw bytes");
static_assert(sizeof(Point3<double>) == 24, "Point3<double> is three packed doubles");
static_assert(sizeof(Scalar<float>) == 4, "Scalar<float> is one float: maps are copied as raw bytes");
static_assert(!std::is_polymorphic<Point3<float>>::value && !std::is_polymorphic<Scalar<float>>::value,
              "elements carry no virtual table");
static_assert(std::is_trivially_copyable<Point3<float>>::value && std::is_trivially_copyable<Scalar<float>>::value,
              "elements are filled and copied byte for byte from shared memory");
static_assert(std::is_standard_layout<Point3<float>>::value, "x, y, z lie at offsets 0, 4, 8");

template <typename T, int Dimensions>
class MatInterface;

// Abstract row-major two-dimensional matrix. Elements are stored contiguously, row after row, with no gap:
// a buffer can be filled or copied as GetDataSize() raw bytes. Steps are always {columns, 1}.
template <typename T>
class TAVIK_API MatInterface<T, 2> {
public:
    using Deleter = std::function<void(T*)>;

    // What Assign does with the caller's buffer.
    enum OwnershipTransfer {
        CopyData = 0,           // the matrix allocates its own buffer and copies the elements in
        NoCopyNoOwnership = 1,  // the matrix borrows the caller's buffer and never releases it
        NoCopyFullOwnership = 2 // the matrix adopts a buffer from new T[] and releases it with delete[]
    };

    std::unique_ptr<T, Deleter> Data;  // the element buffer and the function that releases it
    size_t ElementsCount;              // number of elements in the buffer
    int64_t Dimensions[2];             // {rows, columns}
    int64_t Steps[2];                  // elements skipped per unit of each index: {columns, 1}

    // Virtual operations, in this slot order (the Python module depends on it).

    // Reinterprets the elements under new dimensions without touching them. False (nothing changed) unless
    // SizeND holds exactly two non-negative entries whose product is the element count. Never throws.
    virtual bool Reshape(const std::vector<int>& SizeND) = 0;
    // Replaces the buffer by a new zero-filled one of SizeND (rows, columns), even when the count is unchanged.
    // False (nothing changed) unless SizeND holds exactly two entries, neither negative. Throws
    // std::bad_array_new_length when the two entries' product is negative and std::bad_alloc when memory runs
    // out, both before anything changes.
    virtual bool Resize(const std::vector<int>& SizeND) = 0;
    // Makes the matrix use Data_ as DataOwnershipTransfer says. False, with the matrix unchanged, when SizeND
    // is not two non-negative entries, the mode is unknown, Data_ is null for a non-empty size, Data_ lies
    // inside this matrix's own buffer and SizeND holds more elements than remain from Data_ to the buffer's
    // end, or (NoCopy modes) Data_ points inside the own buffer without being its start. NoCopyFullOwnership
    // takes Data_ whatever the result: refused, it is released at once (unless it lies in the matrix's own
    // buffer). Re-assigning the matrix's own buffer never releases it. CopyData may throw std::bad_alloc before
    // anything changes.
    virtual bool Assign(const std::vector<int>& SizeND, T* Data_, OwnershipTransfer DataOwnershipTransfer) = 0;
    // Element at offset sum(Index[i] * Steps[i]); an empty Index gives the first element. No bounds check:
    // the caller keeps the indices inside the matrix. An Index of more than two entries gives nullptr.
    virtual T* At(const std::vector<int>& Index);
    virtual const T* At(const std::vector<int>& Index) const;

    T* GetDataPtr() { return Data.get(); }
    const T* GetDataPtr() const { return Data.get(); }
    size_t GetElementsCount() const { return ElementsCount; }
    // Size of the buffer's elements in bytes.
    size_t GetDataSize() const { return ElementsCount * GetElementSize(); }
    // Entry 0 (rows) or 1 (columns) of Dimensions; 0 for any other index.
    int GetDimension(int Index) const
    {
        return Index == 0 || Index == 1 ? static_cast<int>(Dimensions[Index]) : 0;
    }
    // {rows, columns}.
    std::vector<int> GetDimensions() const
    {
        return {static_cast<int>(Dimensions[0]), static_cast<int>(Dimensions[1])};
    }
    static size_t GetElementSize() { return sizeof(T); }
    static std::string GetElementName() { return T::GetElementName(); }
    bool Empty() const { return ElementsCount == 0; }
    // Releases the buffer through the current deleter (which stays installed); Dimensions {0, 0}, Steps {0, 1}.
    // A Mat2D's Size is left as it was. Returns true.
    bool Clear();

    // Resizes to Other's dimensions (virtual Resize) and copies its elements; self-assignment changes nothing.
    MatInterface& operator=(const MatInterface& Other);

protected:
    MatInterface();
    // No virtual destructor: the virtual table's slots are exactly the operations above.
    ~MatInterface() = default;
    MatInterface(const MatInterface&) = delete;

    // Dimensions from the first two entries of SizeND (when present), Steps {columns, 1}.
    void SetSizeND(const std::vector<int>& SizeND);
    bool ResizeInternal(const std::vector<int>& SizeND);
    // As ResizeInternal, but the new buffer's contents are left unset.
    bool ResizeForOverwriteInternal(const std::vector<int>& SizeND);
    bool AssignInternal(const std::vector<int>& SizeND, T* Data_, OwnershipTransfer DataOwnershipTransfer);

private:
    // Installs buffer with its deleter and releases the previous buffer through the previous deleter.
    void ReplaceBuffer(T* buffer, Deleter deleter);
};

// The two-dimensional matrix used for frame maps. Size mirrors the dimensions (Width = columns, Height =
// rows) after every constructor, Resize, Reshape and Assign (also a refused one); Clear and direct writes to
// Size can make them differ, and readers of this library never go past the buffer when they do.
template <typename T>
class TAVIK_API Mat2D : public MatInterface<T, 2> {
public:
    using Base = MatInterface<T, 2>;
    using typename Base::OwnershipTransfer;
    using Base::At;

    TavikSize Size;

    Mat2D() : Base() {}
    // A zero-filled matrix of SizeND (rows, columns); empty when SizeND does not hold two entries.
    // Throws as Resize does.
    explicit Mat2D(const std::vector<int>& SizeND) : Base()
    {
        if (this->ResizeInternal(SizeND)) RefreshSize();
    }
    explicit Mat2D(const TavikSize& Size_) : Mat2D(std::vector<int>{Size_.Height, Size_.Width}) {}
    // As Assign on an empty matrix.
    Mat2D(const std::vector<int>& SizeND, T* _Data, OwnershipTransfer DataOwnershipTransfer) : Base()
    {
        Assign(SizeND, _Data, DataOwnershipTransfer);
    }
    Mat2D(const TavikSize& Size_, T* _Data, OwnershipTransfer DataOwnershipTransfer) : Base()
    {
        Assign(Size_, _Data, DataOwnershipTransfer);
    }
    // Deep copy into a buffer of its own.
    Mat2D(const Mat2D& Other);
    // Deep copy (Other's dimensions, elements and Size); self-assignment changes nothing.
    Mat2D& operator=(const Mat2D& Other);

    // Virtual operations 1 to 3 (overrides; contracts as in MatInterface), then 6 to 10.
    bool Reshape(const std::vector<int>& SizeND) override;
    bool Resize(const std::vector<int>& SizeND) override;
    bool Assign(const std::vector<int>& SizeND, T* Data_, OwnershipTransfer DataOwnershipTransfer) override;
    // As the dimension-vector forms with {Height, Width}.
    virtual bool Reshape(const TavikSize& Size_);
    virtual bool Resize(const TavikSize& Size_);
    // Element at row y, column x. No bounds check: the caller keeps (y, x) inside the matrix.
    virtual T* At(int y, int x);
    virtual const T* At(int y, int x) const;
    virtual bool Assign(const TavikSize& Size_, T* _Data, OwnershipTransfer DataOwnershipTransfer);

    // As Resize(Size_), but the new buffer's contents are left unset: for a buffer that is about to be
    // overwritten whole, so the zero fill is not paid for. Not virtual (the virtual table stays as it is).
    bool ResizeForOverwrite(const TavikSize& Size_);

    // Copies channel ChannelIndex of every element into OutputMat, resized to this matrix's Size first.
    // False, OutputMat unchanged, when ChannelIndex is not a channel of T or when Size disagrees with the
    // dimensions (after Clear, or a direct write to Size); false when resizing OutputMat fails.
    // Throws only as Resize does.
    bool GetChannelCopy(Mat2D<Scalar<typename T::ElementChannelType>>& OutputMat, int ChannelIndex) const;

private:
    void RefreshSize()
    {
        Size.Width = static_cast<int>(this->Dimensions[1]);
        Size.Height = static_cast<int>(this->Dimensions[0]);
    }
    static typename T::ElementChannelType Channel(const T& element, int index);
};

template <typename T>
bool Mat2D<T>::GetChannelCopy(Mat2D<Scalar<typename T::ElementChannelType>>& OutputMat, int ChannelIndex) const
{
    if (ChannelIndex < 0 || ChannelIndex >= T::ChannelsCount) return false;
    const int64_t rows = Size.Height;
    const int64_t columns = Size.Width;
    if (rows != this->Dimensions[0] || columns != this->Dimensions[1] ||
        static_cast<uint64_t>(rows * columns) > this->ElementsCount)
        return false;
    if (!OutputMat.Resize(Size)) return false;
    // Read after the resize: when OutputMat is this matrix it now reads its own new zeros.
    const T* source = this->GetDataPtr();
    auto* target = OutputMat.GetDataPtr();
    for (int64_t row = 0; row < rows; ++row)
        for (int64_t column = 0; column < columns; ++column)
            target[row * OutputMat.Steps[0] + column] = Channel(source[row * this->Steps[0] + column], ChannelIndex);
    return true;
}

template <typename T>
typename T::ElementChannelType Mat2D<T>::Channel(const T& element, int index)
{
    if constexpr (T::ChannelsCount == 1) {
        return element;
    } else {
        return index == 0 ? element.x : index == 1 ? element.y : element.z;
    }
}

using Point3_32f = Point3<float32_t>;
using Point3_64f = Point3<double>;
using Depth_32f = Scalar<float32_t>;
using Intensity_32f = Scalar<float32_t>;
using Intensity_16 = Scalar<uint16_t>;
using Intensity_8 = Scalar<uint8_t>;
using ColorRGB_32f = ColorBGR<float>;
using ColorRGB_8 = ColorBGR<uint8_t>;

using PointCloud32f = Mat2D<Point3_32f>;
using NormalMap32f = Mat2D<Point3_32f>;
using DepthMap32f = Mat2D<Depth_32f>;
using ConfidenceMap32f = Mat2D<Scalar<float32_t>>;
using Texture32f = Mat2D<Scalar<float32_t>>;

using PPointCloud32f = std::shared_ptr<Mat2D<Point3_32f>>;
using PNormalMap32f = std::shared_ptr<Mat2D<Point3_32f>>;
using PDepthMap32f = std::shared_ptr<Mat2D<Depth_32f>>;
using PConfidenceMap32f = std::shared_ptr<Mat2D<Depth_32f>>;
using PTexture32f = std::shared_ptr<Mat2D<Depth_32f>>;

// The matrix code is compiled into the library for the two map element types.
#if TAVIK_API_LIBRARY_INSTANCES
extern template class MatInterface<Point3<float>, 2>;
extern template class MatInterface<Scalar<float>, 2>;
extern template class Mat2D<Point3<float>>;
extern template class Mat2D<Scalar<float>>;
#endif

// Per-frame metadata, copied unchanged from what the control application announces.
struct TAVIK_API FrameInfo {
    uint64_t FrameIndex;
    double FrameTimestamp;
    double FrameDuration;
    Point3_64f SensorPosition;
    Point3_64f SensorXAxis;
    Point3_64f SensorYAxis;
    Point3_64f SensorZAxis;

    // Index 0, times 0, position (0, 0, 0), axes (1, 0, 0), (0, 1, 0), (0, 0, 1).
    FrameInfo();
};

static_assert(sizeof(FrameInfo) == 120, "FrameInfo: three 8-byte fields and four Point3<double>");

// One scan: frame information and five maps of one resolution (see GetResolution).
//
// Frame keeps natural alignment. Packing it to one byte would put the maps, objects with a virtual table and
// std::function deleters, at odd addresses: undefined behaviour that the sanitizer build rejects.
struct TAVIK_API Frame {
    bool Successful = false;
    FrameInfo Info;
    PointCloud32f PointCloud;      // one 3-D point per pixel
    NormalMap32f NormalMap;        // one normal vector per pixel
    DepthMap32f DepthMap;          // one depth value per pixel
    ConfidenceMap32f ConfidenceMap;
    Texture32f Texture;            // one intensity value per pixel

    // True when PointCloud, DepthMap, ConfidenceMap and Texture hold no elements (NormalMap is not consulted).
    bool Empty() const;
    // The common Size of PointCloud, Texture, DepthMap and ConfidenceMap among those that hold elements;
    // 0 x 0 when none does or when two of them differ. NormalMap is not consulted.
    TavikSize GetResolution() const;

    // Writes the frame as a PLY file (binary little-endian or ascii), one vertex per pixel, or per valid pixel
    // when Unordered (depth > 0 when there is a depth map, else a point other than (0, 0, 0); a NaN depth is
    // not valid). Returns true only when the whole file was written and closed. False, without creating a
    // file, when the resolution is 0 x 0, when a map to be read does not cover the resolution with its
    // dimensions, or when no vertex property would be written; false when the file cannot be created or any
    // write fails (a partial file may then remain). A normal map whose dimensions differ from the resolution
    // is left out. Never throws.
    bool SaveAsPly(const std::string& FilePath, bool BinaryFile = true, bool NormalizeTexture = true,
                   bool StorePointCloud = true, bool StoreNormalMap = true, bool StoreDepthMap = true,
                   bool StoreTexture = true, bool StoreConfidenceMap = true, bool Unordered = false) const;
};

using PFrame = std::shared_ptr<Frame>;

}  // namespace api
}  // namespace kel
