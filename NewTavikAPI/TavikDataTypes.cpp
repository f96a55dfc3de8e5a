// Size, element type names, the matrix operations compiled for the two map element types, and the frame.
// The PLY export of a frame is in TavikFramePly.cpp.
#include "NewTavikAPI/TavikDataTypes.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <new>

namespace kel {
namespace api {

TavikSize::TavikSize() : Width(0), Height(0) {}

TavikSize::TavikSize(int _Width, int _Height) : Width(_Width), Height(_Height) {}

bool TavikSize::operator==(const TavikSize& Other) const
{
    return Width == Other.Width && Height == Other.Height;
}

int TavikSize::Area() const
{
    // In 64 bits: a size from a peer must not make the multiplication overflow (undefined behaviour).
    return static_cast<int>(static_cast<int64_t>(Width) * static_cast<int64_t>(Height));
}

template <> const std::string MatType<int8_t>::TypeName = "int8";
template <> const std::string MatType<uint8_t>::TypeName = "uint8";
template <> const std::string MatType<int16_t>::TypeName = "int16";
template <> const std::string MatType<uint16_t>::TypeName = "uint16";
template <> const std::string MatType<int32_t>::TypeName = "int32";
template <> const std::string MatType<uint32_t>::TypeName = "uint32";
template <> const std::string MatType<int64_t>::TypeName = "int64";
template <> const std::string MatType<uint64_t>::TypeName = "uint64";
template <> const std::string MatType<float>::TypeName = "float32";
template <> const std::string MatType<double>::TypeName = "float64";

namespace {

// A size this library accepts: exactly {rows, columns}, neither negative.
bool IsValidSize(const std::vector<int>& SizeND)
{
    return SizeND.size() == 2 && SizeND[0] >= 0 && SizeND[1] >= 0;
}

int64_t ProductOf(const std::vector<int>& SizeND)
{
    return static_cast<int64_t>(SizeND[0]) * static_cast<int64_t>(SizeND[1]);
}

// Whether Resize takes SizeND: two entries, neither negative. Two entries whose product is negative throw
// std::bad_array_new_length, as allocating that many elements would; negative entries whose product is not
// negative ({-2, -3}) are refused with false, as no matrix has negative dimensions.
bool IsResizableSize(const std::vector<int>& SizeND)
{
    if (SizeND.size() != 2) return false;
    if (ProductOf(SizeND) < 0) throw std::bad_array_new_length();
    return IsValidSize(SizeND);
}

template <typename T>
void ReleaseArray(T* buffer)
{
    delete[] buffer;
}

// Storage for elements that are about to be overwritten whole: allocated without constructing (elements are
// trivially copyable with trivial destructors, so their bytes are their value).
template <typename T>
void ReleaseStorage(T* buffer)
{
    ::operator delete[](static_cast<void*>(buffer));
}

template <typename T>
void KeepBuffer(T*)
{
}

}  // namespace

template <typename T>
MatInterface<T, 2>::MatInterface() : Data(nullptr, Deleter()), ElementsCount(0), Dimensions{0, 0}, Steps{0, 1}
{
}

template <typename T>
void MatInterface<T, 2>::ReplaceBuffer(T* buffer, Deleter deleter)
{
    std::unique_ptr<T, Deleter> previous(buffer, std::move(deleter));
    Data.swap(previous);
    // previous now holds the old buffer with the deleter that came with it and releases it here.
}

template <typename T>
void MatInterface<T, 2>::SetSizeND(const std::vector<int>& SizeND)
{
    Steps[1] = 1;
    if (!SizeND.empty()) Dimensions[0] = SizeND[0];
    if (SizeND.size() > 1) Dimensions[1] = SizeND[1];
    Steps[0] = Dimensions[1];
}

template <typename T>
bool MatInterface<T, 2>::ResizeInternal(const std::vector<int>& SizeND)
{
    if (!IsResizableSize(SizeND)) return false;
    const int64_t count = ProductOf(SizeND);
    // A fresh zero-filled buffer every time: the old contents are never kept.
    T* buffer = new T[static_cast<size_t>(count)]();
    ReplaceBuffer(buffer, &ReleaseArray<T>);
    ElementsCount = static_cast<size_t>(count);
    SetSizeND(SizeND);
    return true;
}

template <typename T>
bool MatInterface<T, 2>::ResizeForOverwriteInternal(const std::vector<int>& SizeND)
{
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "elements are made by copying their bytes in");
    if (!IsResizableSize(SizeND)) return false;
    const size_t count = static_cast<size_t>(ProductOf(SizeND));
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    T* buffer = static_cast<T*>(::operator new[](count * sizeof(T)));
    ReplaceBuffer(buffer, &ReleaseStorage<T>);
    ElementsCount = count;
    SetSizeND(SizeND);
    return true;
}

template <typename T>
bool MatInterface<T, 2>::AssignInternal(const std::vector<int>& SizeND, T* Data_,
                                        OwnershipTransfer DataOwnershipTransfer)
{
    T* const own = Data.get();
    const bool isOwnStart = Data_ != nullptr && Data_ == own;
    const bool isInsideOwn = own != nullptr && !isOwnStart && std::greater_equal<T*>()(Data_, own) &&
                             std::less<T*>()(Data_, own + ElementsCount);
    const bool assigned = [&] {
        if (!IsValidSize(SizeND)) return false;
        const size_t count = static_cast<size_t>(ProductOf(SizeND));
        if (count > 0 && Data_ == nullptr) return false;

        switch (DataOwnershipTransfer) {
        case CopyData: {
            // A source inside this matrix's own buffer is known to end with it: never read past that end.
            if ((isOwnStart || isInsideOwn) && count > static_cast<size_t>((own + ElementsCount) - Data_))
                return false;
            // Copy before the old buffer goes, so that copying from this matrix's own elements is safe.
            T* buffer = new T[count]();
            std::copy_n(Data_, count, buffer);
            ReplaceBuffer(buffer, &ReleaseArray<T>);
            break;
        }
        case NoCopyNoOwnership:
        case NoCopyFullOwnership:
            if (isInsideOwn) return false;
            if (isOwnStart) {
                // The buffer stays; only who releases it may change. Never more elements than it holds.
                if (count > ElementsCount) return false;
                if (DataOwnershipTransfer == NoCopyFullOwnership) Data.get_deleter() = &ReleaseArray<T>;
            } else {
                ReplaceBuffer(Data_, DataOwnershipTransfer == NoCopyFullOwnership ? Deleter(&ReleaseArray<T>)
                                                                                  : Deleter(&KeepBuffer<T>));
            }
            break;
        default:
            return false;
        }
        ElementsCount = count;
        SetSizeND(SizeND);
        return true;
    }();
    // A buffer handed over for adoption is the matrix's whatever the result. One that was refused cannot be
    // kept under dimensions that were refused, so it is released now; the matrix stays as it was. The
    // matrix's own buffer, or a place inside it, was never the caller's to hand over.
    if (!assigned && DataOwnershipTransfer == NoCopyFullOwnership && Data_ != nullptr && !isOwnStart && !isInsideOwn)
        ReleaseArray(Data_);
    return assigned;
}

template <typename T>
T* MatInterface<T, 2>::At(const std::vector<int>& Index)
{
    return const_cast<T*>(static_cast<const MatInterface&>(*this).At(Index));
}

template <typename T>
const T* MatInterface<T, 2>::At(const std::vector<int>& Index) const
{
    if (Index.size() > 2) return nullptr;
    int64_t offset = 0;
    for (size_t i = 0; i < Index.size(); ++i) offset += Index[i] * Steps[i];
    return Data.get() + offset;
}

template <typename T>
bool MatInterface<T, 2>::Clear()
{
    Dimensions[0] = 0;
    Dimensions[1] = 0;
    Steps[0] = 0;
    Steps[1] = 1;
    Data.reset();
    ElementsCount = 0;
    return true;
}

template <typename T>
MatInterface<T, 2>& MatInterface<T, 2>::operator=(const MatInterface& Other)
{
    if (this == &Other) return *this;
    if (Resize(Other.GetDimensions()) && Other.GetDataPtr() != nullptr)
        std::copy_n(Other.GetDataPtr(), std::min(ElementsCount, Other.ElementsCount), Data.get());
    return *this;
}

template <typename T>
Mat2D<T>::Mat2D(const Mat2D& Other) : Base()
{
    if (this->ResizeInternal(Other.GetDimensions()) && Other.GetDataPtr() != nullptr)
        std::copy_n(Other.GetDataPtr(), std::min(this->ElementsCount, Other.ElementsCount), this->GetDataPtr());
    RefreshSize();
}

template <typename T>
Mat2D<T>& Mat2D<T>::operator=(const Mat2D& Other)
{
    if (this == &Other) return *this;
    Base::operator=(Other);
    Size = Other.Size;
    return *this;
}

template <typename T>
bool Mat2D<T>::Reshape(const std::vector<int>& SizeND)
{
    if (!IsValidSize(SizeND) || static_cast<uint64_t>(ProductOf(SizeND)) != this->ElementsCount) return false;
    this->SetSizeND(SizeND);
    RefreshSize();
    return true;
}

template <typename T>
bool Mat2D<T>::Resize(const std::vector<int>& SizeND)
{
    if (!this->ResizeInternal(SizeND)) return false;
    RefreshSize();
    return true;
}

template <typename T>
bool Mat2D<T>::ResizeForOverwrite(const TavikSize& Size_)
{
    if (!this->ResizeForOverwriteInternal({Size_.Height, Size_.Width})) return false;
    RefreshSize();
    return true;
}

template <typename T>
bool Mat2D<T>::Assign(const std::vector<int>& SizeND, T* Data_, OwnershipTransfer DataOwnershipTransfer)
{
    const bool assigned = this->AssignInternal(SizeND, Data_, DataOwnershipTransfer);
    // Whatever the result: a refused Assign after Clear makes Size agree with the (unchanged) dimensions again.
    RefreshSize();
    return assigned;
}

template <typename T>
bool Mat2D<T>::Reshape(const TavikSize& Size_)
{
    return Reshape(std::vector<int>{Size_.Height, Size_.Width});
}

template <typename T>
bool Mat2D<T>::Resize(const TavikSize& Size_)
{
    return Resize(std::vector<int>{Size_.Height, Size_.Width});
}

template <typename T>
T* Mat2D<T>::At(int y, int x)
{
    return this->Data.get() + (y * this->Steps[0] + x);
}

template <typename T>
const T* Mat2D<T>::At(int y, int x) const
{
    return this->Data.get() + (y * this->Steps[0] + x);
}

template <typename T>
bool Mat2D<T>::Assign(const TavikSize& Size_, T* _Data, OwnershipTransfer DataOwnershipTransfer)
{
    return Assign(std::vector<int>{Size_.Height, Size_.Width}, _Data, DataOwnershipTransfer);
}

template class MatInterface<Point3<float>, 2>;
template class MatInterface<Scalar<float>, 2>;
template class Mat2D<Point3<float>>;
template class Mat2D<Scalar<float>>;

FrameInfo::FrameInfo()
    : FrameIndex(0),
      FrameTimestamp(0),
      FrameDuration(0),
      SensorPosition(0, 0, 0),
      SensorXAxis(1, 0, 0),
      SensorYAxis(0, 1, 0),
      SensorZAxis(0, 0, 1)
{
}

bool Frame::Empty() const
{
    return PointCloud.Empty() && DepthMap.Empty() && ConfidenceMap.Empty() && Texture.Empty();
}

TavikSize Frame::GetResolution() const
{
    const TavikSize* candidate = nullptr;
    auto consider = [&candidate](bool empty, const TavikSize& size) {
        if (empty) return true;
        if (candidate == nullptr) {
            candidate = &size;
            return true;
        }
        return size == *candidate;
    };
    if (consider(PointCloud.Empty(), PointCloud.Size) && consider(Texture.Empty(), Texture.Size) &&
        consider(DepthMap.Empty(), DepthMap.Size) && consider(ConfidenceMap.Empty(), ConfidenceMap.Size) &&
        candidate != nullptr)
        return *candidate;
    return TavikSize();
}

}  // namespace api
}  // namespace kel
