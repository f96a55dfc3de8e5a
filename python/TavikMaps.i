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

%template(PointCloud32f) kel::api::Mat2D<kel::api::Point3<float> >;
%template(DepthMap32f) kel::api::Mat2D<kel::api::Scalar<float> >;

// ConfidenceMap32f presents the same native type as DepthMap32f under its own name: its module functions are
// those of DepthMap32f, called under ConfidenceMap32f names so that their messages name them (and the class by the
// library's intensity alias). Registered last, it is the class of every scalar map the module hands out (the
// depth, confidence and texture maps of a frame).
%header %{
static PyObject* KelAsConfidenceMap(PyObject* depthMapFunction, PyObject* args)
{
    auto* method = static_cast<PyMethodDef*>(PyCapsule_GetPointer(depthMapFunction, nullptr));
    if (!method) return nullptr;
    const bool outer = kel_as_confidence_map;
    kel_as_confidence_map = true;
    PyObject* result = method->ml_meth(nullptr, args);
    kel_as_confidence_map = outer;
    return result;
}

static void KelAddConfidenceMapFunctions(PyObject* module, PyMethodDef* methods)
{
    static std::deque<PyMethodDef> definitions;  // live as long as the module's functions
    PyObject* moduleName = PyModule_GetNameObject(module);
    for (PyMethodDef* method = methods; moduleName && method->ml_name; ++method) {
        const std::string name = method->ml_name;
        std::string renamed;
        if (name.rfind("DepthMap32f_", 0) == 0) renamed = "ConfidenceMap32f_" + name.substr(12);
        else if (name == "new_DepthMap32f" || name == "delete_DepthMap32f") renamed = name.substr(0, name.find('_') + 1) + "ConfidenceMap32f";
        else continue;
        // The entry of the module function names the function; the types keep DepthMap32f's name.
        std::string doc = method->ml_doc ? method->ml_doc : "";
        const size_t entry = doc.find(name + "(");
        if (entry != std::string::npos) doc.replace(entry, name.size(), renamed);
        definitions.push_back({KelKeepText(renamed), KelAsConfidenceMap, method->ml_flags, KelKeepText(doc)});
        PyObject* depthMapFunction = PyCapsule_New(method, nullptr, nullptr);
        PyObject* function = depthMapFunction ? PyCFunction_NewEx(&definitions.back(), depthMapFunction, moduleName) : nullptr;
        if (!function || PyObject_SetAttrString(module, renamed.c_str(), function) < 0) PyErr_Clear();
        Py_XDECREF(function);
        Py_XDECREF(depthMapFunction);
    }
    Py_XDECREF(moduleName);
}
%}
%init %{
  KelAddConfidenceMapFunctions(m, SwigMethods);
%}

%pythoncode %{
class ConfidenceMap32f(MatInterfaceDepthFloat2D):
    """Scalar map of float32 values (the same native type as DepthMap32f)."""

    thisown = property(lambda x: x.this.own(), lambda x, v: x.this.own(v), doc="The membership flag")
    __repr__ = _swig_repr
    Size = property(_kelPython3Linux.ConfidenceMap32f_Size_get, _kelPython3Linux.ConfidenceMap32f_Size_set)

    def __init__(self, *args):
        _kelPython3Linux.ConfidenceMap32f_swiginit(self, _kelPython3Linux.new_ConfidenceMap32f(*args))
    __swig_destroy__ = _kelPython3Linux.delete_ConfidenceMap32f
    Reshape = _swig_new_instance_method(_kelPython3Linux.ConfidenceMap32f_Reshape)
    Resize = _swig_new_instance_method(_kelPython3Linux.ConfidenceMap32f_Resize)
    Assign = _swig_new_instance_method(_kelPython3Linux.ConfidenceMap32f_Assign)
    At = _swig_new_instance_method(_kelPython3Linux.ConfidenceMap32f_At)
    GetChannelCopy = _swig_new_instance_method(_kelPython3Linux.ConfidenceMap32f_GetChannelCopy)
    ConvertTo2DArray = _swig_new_instance_method(_kelPython3Linux.ConfidenceMap32f_ConvertTo2DArray)
    ConvertTo3DArray = _swig_new_instance_method(_kelPython3Linux.ConfidenceMap32f_ConvertTo3DArray)

_kelPython3Linux.ConfidenceMap32f_swigregister(ConfidenceMap32f)
%}
