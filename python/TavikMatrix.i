// Map elements (one float, a scalar, a point), the float-pointer helpers, and the matrix interfaces that both
// map kinds share. Coordinates, floatref() handles and elements are views that keep their owner alive.
%include <cpointer.i>

// Float handles: new_floatP and copy_floatP make floats that only delete_floatP frees, so their handles are not
// views; a floatref() handle is one and is refused by delete_floatP, which converts its argument as every destroy
// function does. None is no handle to read or write through.
%typemap(out, noblock=1) float *new_floatP, float *copy_floatP {
  $result = SWIG_Python_NewPointerObj(nullptr, SWIG_as_voidptr($1), $descriptor, 0);
}
%typemap(in, noblock=1) float *obj (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, KelNullObjectAllowed("$symname") ? SWIG_POINTER_DISOWN : 0);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
%typemap(check, noblock=1) float *obj {
  if (!$1 && !KelNullObjectAllowed("$symname")) {
    SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
  }
}
%pointer_functions(float, floatP);

%kel_view_of_self(float *floatref)
%kel_view_of_self(kel::api::MatType< float > *x)
%kel_view_of_self(kel::api::MatType< float > *y)
%kel_view_of_self(kel::api::MatType< float > *z)

%typemap(check) kel::api::MatType< float > *x, kel::api::MatType< float > *y, kel::api::MatType< float > *z {
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
}

namespace kel {
namespace api {

typedef float float32_t;

template <typename T>
struct MatType {
    MatType();
    MatType(const MatType< float >& Other);
    MatType(const T& Other);
    static const std::string TypeName;
    bool operator==(const MatType& Other) const;
    bool operator!=(const MatType& Other) const;
};

template <typename T>
struct Scalar : public MatType<T> {
    Scalar();
    Scalar(const Scalar< float32_t >& Other);
    Scalar(const T& Other);
};

template <typename T>
struct Point3 {
    MatType< float > x;
    MatType< float > y;
    MatType< float > z;
    Point3();
    Point3(const T& _x, const T& _y, const T& _z);
    bool operator==(const Point3& Other) const;
    bool operator!=(const Point3& Other) const;
};

}  // namespace api
}  // namespace kel

%feature("autodoc", "MatTypeFloat32_f_floatref(MatTypeFloat32_f self) -> float &") kel::api::MatType::floatref;
%extend kel::api::MatType {
    // A handle into the held value: writing through it changes this object. None called on None.
    float* floatref() { return $self ? &$self->Value : nullptr; }
}

// Before the class, whose TypeName is the first variable of cvar.
%constant int MatTypeFloat32_f_TypeSize = sizeof(float);
%template(MatTypeFloat32_f) kel::api::MatType<kel::api::float32_t>;
%template(Point3_32f) kel::api::Point3<kel::api::float32_t>;
%template(Depth_32f) kel::api::Scalar<kel::api::float32_t>;


%header %{
// Element access that stays inside the matrix: an index list of at most two entries within the dimensions.
template <typename T>
static T* KelElementAt(kel::api::MatInterface<T, 2>* matrix, const std::vector<int>& Index)
{
    if (Index.size() > 2) throw KelValueError("index list holds more than two entries");
    for (size_t i = 0; i < Index.size(); ++i)
        if (Index[i] < 0 || Index[i] >= matrix->Dimensions[i]) throw std::out_of_range("index outside the map");
    if (matrix->ElementsCount == 0) return nullptr;
    return matrix->At(Index);
}

// Python never hands a buffer over to a matrix (NoCopyFullOwnership would let the matrix release memory that
// Python still owns); unknown modes are refused as well (ValueError).
static bool KelOwnershipModeAccepted(int mode)
{
    if (mode == 2) {
        PyErr_SetString(PyExc_ValueError, "ownership mode 2 (NoCopyFullOwnership) cannot be used from Python: the "
                                          "matrix would release memory that it does not own");
        return false;
    }
    if (mode != 0 && mode != 1) {
        PyErr_Format(PyExc_ValueError, "unknown ownership mode %d (0: CopyData, 1: NoCopyNoOwnership)", mode);
        return false;
    }
    return true;
}
%}
%typemap(check, noblock=1) kel::api::MatInterface< kel::api::Point3< float >,2 >::OwnershipTransfer DataOwnershipTransfer,
                           kel::api::MatInterface< kel::api::Scalar< float >,2 >::OwnershipTransfer DataOwnershipTransfer {
  if (!KelOwnershipModeAccepted(static_cast<int>($1))) SWIG_fail;
}

%typemap(out, noblock=1) std::vector< int > GetDimensions {
  $result = SWIG_NewPointerObj(new std::vector< int >($1), $descriptor(std::vector< int > *),
                               SWIG_POINTER_OWN | SWIG_POINTER_NOSHADOW);
}
%init %{
  {
    static PyMethodDef deleteDimensions = {"delete_DimensionVector", KelDeleteBare<std::vector<int>>, METH_O, nullptr};
    KelInstallBareDestroy(SWIGTYPE_p_std__vectorT_int_std__allocatorT_int_t_t, &deleteDimensions);
  }
%}

namespace kel {
namespace api {

template <typename T, int Dimensions>
class MatInterface {
public:
    enum OwnershipTransfer { CopyData = 0, NoCopyNoOwnership = 1, NoCopyFullOwnership = 2 };
    std::vector< int > GetDimensions() const;
    int GetDimension(int Index) const;
    size_t GetElementsCount() const;
    size_t GetDataSize() const;
    static std::size_t GetElementSize();
    static std::string GetElementName();
    virtual bool Reshape(const std::vector< int >& SizeND) = 0;
    virtual bool Resize(const std::vector< int >& SizeND) = 0;
    virtual bool Assign(const std::vector< int >& SizeND, T* Data_, OwnershipTransfer DataOwnershipTransfer) = 0;
    T* GetDataPtr();
    bool Empty() const;
    bool Clear();
protected:
    MatInterface();
};

}  // namespace api
}  // namespace kel

%header %{
// The library's matrices are maps; the interface has no virtual destructor, so one is destroyed as the map it is
// (whole, its buffer released through its deleter).
template <typename T>
static void KelDestroyThroughInterface(kel::api::MatInterface<T, 2>* matrix)
{
    auto* map = dynamic_cast<kel::api::Mat2D<T>*>(matrix);
    if (matrix && !map) throw KelValueError("only a map can be destroyed through its matrix interface");
    delete map;
}
%}

%extend kel::api::MatInterface {
    T* At(const std::vector< int >& Index) { return KelElementAt($self, Index); }
    // Python never owns an object of the interface classes: reached only by calling the function directly.
    ~MatInterface() { KelDestroyThroughInterface($self); }
}

%header %{
// An element view stays usable while its element lies in the map's current element buffer (a Resize, an Assign,
// a Clear or a write of a frame's map replaces the buffer).
template <typename T>
static bool KelMapElementStillThere(PyObject* map, const void* element)
{
    SwigPyObject* native = SWIG_Python_GetSwigThis(map);
    if (!native || !native->ptr) return false;
    const auto& matrix = *static_cast<const kel::api::MatInterface<T, 2>*>(native->ptr);
    const auto at = reinterpret_cast<std::uintptr_t>(element);
    const auto first = reinterpret_cast<std::uintptr_t>(matrix.Data.get());
    return matrix.Data && at >= first && at < first + matrix.ElementsCount * sizeof(T);
}
%}
%kel_element_view_of_self(kel::api::Point3< float > *At, KelMapElementStillThere<kel::api::Point3<float>>)
%kel_element_view_of_self(kel::api::Scalar< float > *At, KelMapElementStillThere<kel::api::Scalar<float>>)
%kel_element_view_of_self(kel::api::Point3< float > *GetDataPtr, KelMapElementStillThere<kel::api::Point3<float>>)
%kel_element_view_of_self(kel::api::Scalar< float > *GetDataPtr, KelMapElementStillThere<kel::api::Scalar<float>>)

%template(MatInterfacePoint3Float2D) kel::api::MatInterface<kel::api::Point3<float>, 2>;
%template(MatInterfaceDepthFloat2D) kel::api::MatInterface<kel::api::Scalar<float>, 2>;

// GetDataPtr has a plain and a const form in the library, wrapped once. SWIG would pass its one argument without
// an argument tuple, so that a wrong count raised the interpreter's own TypeError; called through the tuple, a
// wrong count gives the pair's overload failure, as any other argument error does.
%header %{
static const char kel_point_data_ptr[] = "MatInterfacePoint3Float2D_GetDataPtr";
static const char kel_scalar_data_ptr[] = "MatInterfaceDepthFloat2D_GetDataPtr";

template <PyCFunction Wrapped, const char* Name>
static PyObject* KelThroughArgumentTuple(PyObject* module, PyObject* args)
{
    PyObject* object = nullptr;
    if (!SWIG_Python_UnpackTuple(args, Name, 1, 1, &object)) return nullptr;
    return Wrapped(module, object);
}

// Makes the function of that name (in the module's table and in the proxy's, whose methods are made later) take
// an argument tuple, and replaces the module's function object.
static void KelTakeArgumentTuple(PyObject* module, PyMethodDef* methods, PyMethodDef* proxyMethods,
                                 const char* name, PyCFunction call)
{
    for (PyMethodDef* method = proxyMethods; method->ml_name; ++method) {
        if (std::strcmp(method->ml_name, name) != 0) continue;
        method->ml_meth = call;
        method->ml_flags = METH_VARARGS;
    }
    for (PyMethodDef* method = methods; method->ml_name; ++method) {
        if (std::strcmp(method->ml_name, name) != 0) continue;
        method->ml_meth = call;
        method->ml_flags = METH_VARARGS;
        PyObject* moduleName = PyModule_GetNameObject(module);
        PyObject* function = moduleName ? PyCFunction_NewEx(method, module, moduleName) : nullptr;
        if (!function || PyObject_SetAttrString(module, name, function) < 0) PyErr_Clear();
        Py_XDECREF(function);
        Py_XDECREF(moduleName);
    }
}
%}
%init %{
  KelTakeArgumentTuple(m, SwigMethods, SwigMethods_proxydocs, kel_point_data_ptr,
                       KelThroughArgumentTuple<_wrap_MatInterfacePoint3Float2D_GetDataPtr, kel_point_data_ptr>);
  KelTakeArgumentTuple(m, SwigMethods, SwigMethods_proxydocs, kel_scalar_data_ptr,
                       KelThroughArgumentTuple<_wrap_MatInterfaceDepthFloat2D_GetDataPtr, kel_scalar_data_ptr>);
%}
