// The map classes: PointCloud32f over Mat2D<Point3<float>>, DepthMap32f and ConfidenceMap32f over
// Mat2D<Scalar<float>>, with their conversion into NumPy arrays and the channel copy.
%header %{
// Copies the map row by row into a caller's NumPy array of D dimensions. Only a writeable, C-contiguous,
// native-order float32 ndarray that the map's rows fit into is accepted: anything else raises, so a copy never
// lands in a temporary the caller cannot see, and nothing is read or written outside the map or the array.
template <typename T>
static PyObject* KelConvertToArray(const kel::api::Mat2D<T>& map, PyObject* target, int D)
{
    constexpr int64_t C = T::ChannelsCount;
    if (!PyArray_Check(target)) {
        PyErr_Format(PyExc_TypeError, "Array must be a numpy.ndarray of float32, not %s", Py_TYPE(target)->tp_name);
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(target);
    if (PyArray_TYPE(array) != NPY_FLOAT32 || !PyArray_ISNOTSWAPPED(array)) {
        PyErr_SetString(PyExc_TypeError, "Array must hold native-order float32 elements (dtype numpy.float32)");
        return nullptr;
    }
    if (PyArray_NDIM(array) != D) {
        PyErr_Format(PyExc_TypeError, "Array must have %d dimensions.  Given array has %d dimensions", D,
                     PyArray_NDIM(array));
        return nullptr;
    }
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_SetString(PyExc_ValueError, "Array must be C-contiguous (use numpy.ascontiguousarray)");
        return nullptr;
    }
    if (!PyArray_ISWRITEABLE(array)) {
        PyErr_SetString(PyExc_ValueError, "Array must be writeable");
        return nullptr;
    }
    const npy_intp* shape = PyArray_DIMS(array);
    const int64_t rows = shape[0];
    const int64_t rowLength = D == 2 ? shape[1] : shape[1] * shape[2];
    const int64_t mapRows = map.Dimensions[0];
    const int64_t mapRowFloats = map.Steps[0] * C;
    if (rows > mapRows) {
        PyErr_Format(PyExc_ValueError, "Array has %lld rows but the map has only %lld", (long long)rows,
                     (long long)mapRows);
        return nullptr;
    }
    if (rows > 0 && rowLength < mapRowFloats) {
        PyErr_Format(PyExc_ValueError, "Array rows hold %lld floats but a map row needs %lld", (long long)rowLength,
                     (long long)mapRowFloats);
        return nullptr;
    }
    const auto* source = reinterpret_cast<const float*>(map.GetDataPtr());
    auto* destination = static_cast<float*>(PyArray_DATA(array));
    const size_t rowBytes = static_cast<size_t>(mapRowFloats) * sizeof(float);
    if (rows > 0 && rowBytes > 0) {
        if (rowLength == mapRowFloats) {
            std::memcpy(destination, source, static_cast<size_t>(rows) * rowBytes);
        } else {
            for (int64_t row = 0; row < rows; ++row)
                std::memcpy(destination + row * rowLength, source + row * mapRowFloats, rowBytes);
        }
    }
    Py_RETURN_NONE;
}
%}

%kel_view_of_self(kel::api::TavikSize *Size)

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

%typemap(check) kel::api::TavikSize *Size {
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
}

%extend kel::api::Mat2D {
    // Element at row y, column x; None for a map without elements, IndexError outside the map.
    T* At(int y, int x)
    {
        if ($self->ElementsCount == 0) return nullptr;
        if (y < 0 || y >= $self->Dimensions[0] || x < 0 || x >= $self->Dimensions[1])
            throw std::out_of_range("index outside the map");
        return $self->At(y, x);
    }
    PyObject* ConvertTo2DArray(PyObject* mat2DArray) { return KelConvertToArray(*$self, mat2DArray, 2); }
    PyObject* ConvertTo3DArray(PyObject* mat2DArray) { return KelConvertToArray(*$self, mat2DArray, 3); }
}

%template(PointCloud32f) kel::api::Mat2D<kel::api::Point3<float> >;
%template(DepthMap32f) kel::api::Mat2D<kel::api::Scalar<float> >;

// ConfidenceMap32f presents the same native type as DepthMap32f; registered last, it is the class of every
// scalar map the module hands out (the depth, confidence and texture maps of a frame).
%pythoncode %{
class ConfidenceMap32f(DepthMap32f):
    """Scalar map of float32 values (the same native type as DepthMap32f)."""

_kelPython3Linux.DepthMap32f_swigregister(ConfidenceMap32f)
%}
