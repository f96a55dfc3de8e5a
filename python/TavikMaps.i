// The map classes: PointCloud32f over Mat2D<Point3<float>>, DepthMap32f and ConfidenceMap32f over
// Mat2D<Scalar<float>>, with their conversion into NumPy arrays and the channel copy.
%header %{
// Copies the map row by row into a caller's NumPy array of D dimensions. Only a writeable, C-contiguous,
// native-order float32 ndarray that the map's rows fit into is accepted: anything else is refused (false, with the
// Python error set), so a copy never lands in a temporary the caller cannot see, and nothing is read or written
// outside the map or the array. The copy runs without the interpreter lock: the map's buffer is held by
// KelMapBuffers, and the array by a reference of its own (so that numpy.ndarray.resize refuses it).
template <typename T>
static bool KelConvertToArray(const kel::api::Mat2D<T>& map, PyObject* target, int D)
{
    constexpr int64_t C = T::ChannelsCount;
    if (!PyArray_Check(target)) {
        PyErr_Format(PyExc_TypeError, "Array must be a numpy.ndarray of float32, not %s", Py_TYPE(target)->tp_name);
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(target);
    if (PyArray_TYPE(array) != NPY_FLOAT32 || !PyArray_ISNOTSWAPPED(array)) {
        PyErr_SetString(PyExc_TypeError, "Array must hold native-order float32 elements (dtype numpy.float32)");
        return false;
    }
    if (PyArray_NDIM(array) != D) {
        PyErr_Format(PyExc_TypeError, "Array must have %d dimensions.  Given array has %d dimensions", D,
                     PyArray_NDIM(array));
        return false;
    }
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_SetString(PyExc_ValueError, "Array must be C-contiguous (use numpy.ascontiguousarray)");
        return false;
    }
    if (!PyArray_ISWRITEABLE(array)) {
        PyErr_SetString(PyExc_ValueError, "Array must be writeable");
        return false;
    }
    const npy_intp* shape = PyArray_DIMS(array);
    const int64_t rows = shape[0];
    const int64_t rowLength = D == 2 ? shape[1] : shape[1] * shape[2];
    const int64_t mapRows = map.Dimensions[0];
    const int64_t mapRowFloats = map.Steps[0] * C;
    if (rows > mapRows) {
        PyErr_Format(PyExc_ValueError, "Array has %lld rows but the map has only %lld", (long long)rows,
                     (long long)mapRows);
        return false;
    }
    if (rows > 0 && rowLength < mapRowFloats) {
        PyErr_Format(PyExc_ValueError, "Array rows hold %lld floats but a map row needs %lld", (long long)rowLength,
                     (long long)mapRowFloats);
        return false;
    }
    const auto* source = reinterpret_cast<const float*>(map.GetDataPtr());
    auto* destination = static_cast<float*>(PyArray_DATA(array));
    const size_t rowBytes = static_cast<size_t>(mapRowFloats) * sizeof(float);
    if (rows > 0 && rowBytes > 0) {
        std::shared_lock<std::shared_mutex> reading(KelMapBuffers());
        Py_INCREF(target);
        Py_BEGIN_ALLOW_THREADS
        if (rowLength == mapRowFloats) {
            std::memcpy(destination, source, static_cast<size_t>(rows) * rowBytes);
        } else {
            for (int64_t row = 0; row < rows; ++row)
                std::memcpy(destination + row * rowLength, source + row * mapRowFloats, rowBytes);
        }
        // Let go before taking the interpreter lock back: a call that replaces a buffer waits for this while it
        // holds the interpreter lock.
        reading.unlock();
        Py_END_ALLOW_THREADS
        Py_DECREF(target);
    }
    return true;
}
%}


%kel_view_of_self(kel::api::TavikSize *Size)

%header %{
// Whether two maps' element buffers overlap (one borrows elements of the other).
template <typename T, typename U>
static bool KelBuffersOverlap(const kel::api::Mat2D<T>& a, const kel::api::Mat2D<U>& b)
{
    const auto aFirst = reinterpret_cast<std::uintptr_t>(a.Data.get());
    const auto bFirst = reinterpret_cast<std::uintptr_t>(b.Data.get());
    return a.Data && b.Data && aFirst < bFirst + b.GetDataSize() && bFirst < aFirst + a.GetDataSize();
}

// A deep copy with the source's recorded size, for a source that borrows from the map it is copied into: that
// map releases its buffer before it copies.
template <typename T>
static kel::api::Mat2D<T> KelDetachedCopy(const kel::api::Mat2D<T>& source)
{
    kel::api::Mat2D<T> copy(source);
    copy.Size = source.Size;
    return copy;
}

// The map GetChannelCopy reads: a detached copy when the map borrows from the output's elements.
template <typename T>
static kel::api::Mat2D<T>* KelChannelSource(kel::api::Mat2D<T>* map, const kel::api::Mat2D<kel::api::Scalar<float>>& output,
                                            std::shared_ptr<void>& detached)
{
    if (!map || static_cast<const void*>(map) == &output || !KelBuffersOverlap(*map, output)) return map;
    auto copy = std::make_shared<kel::api::Mat2D<T>>(KelDetachedCopy(*map));
    detached = copy;
    return copy.get();
}

template <typename T>
static void KelAssignMap(kel::api::Mat2D<T>& target, const kel::api::Mat2D<T>& source)
{
    if (&target != &source && KelBuffersOverlap(target, source)) target = KelDetachedCopy(source);
    else target = source;
}
%}

namespace kel {
namespace api {

template <typename T>
class Mat2D : public MatInterface<T, 2> {
public:
    TavikSize Size;
    Mat2D(const Mat2D& Other);
    Mat2D(const std::vector< int >& SizeND);
    Mat2D(const std::vector< int >& SizeND, T* _Data, OwnershipTransfer DataOwnershipTransfer);
    Mat2D(const TavikSize& Size);
    Mat2D(const TavikSize& Size, T* _Data, OwnershipTransfer DataOwnershipTransfer);
    Mat2D();
    ~Mat2D();
    bool Reshape(const std::vector< int >& SizeND);
    bool Reshape(const TavikSize& Size);
    bool Resize(const std::vector< int >& SizeND);
    bool Resize(const TavikSize& Size);
    bool Assign(const TavikSize& Size, T* _Data, OwnershipTransfer DataOwnershipTransfer);
    bool Assign(const std::vector< int >& SizeND, T* _Data, OwnershipTransfer DataOwnershipTransfer);
    bool GetChannelCopy(Mat2D< Scalar< float > >& OutputMat, int ChannelIndex) const;
};

}  // namespace api
}  // namespace kel

%typemap(check, noblock=1) kel::api::Mat2D< kel::api::Scalar< float > >& OutputMat (std::shared_ptr<void> detached) {
  arg1 = KelChannelSource(arg1, *$1, detached);
}

%typemap(check) kel::api::TavikSize *Size {
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
}

// The array that the conversions fill is documented as the float buffer it is.
%typemap(doc, type="float *") PyObject *mat2DArray "$1_name: float *"

%extend kel::api::Mat2D {
    // Element at row y, column x; None for a map without elements, IndexError outside the map.
    T* At(int y, int x)
    {
        if ($self->ElementsCount == 0) return nullptr;
        if (y < 0 || y >= $self->Dimensions[0] || x < 0 || x >= $self->Dimensions[1])
            throw std::out_of_range("index outside the map");
        return $self->At(y, x);
    }
    void ConvertTo2DArray(PyObject* mat2DArray) { if (!KelConvertToArray(*$self, mat2DArray, 2)) throw KelPythonErrorSet(); }
    void ConvertTo3DArray(PyObject* mat2DArray) { if (!KelConvertToArray(*$self, mat2DArray, 3)) throw KelPythonErrorSet(); }
}
