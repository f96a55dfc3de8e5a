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

// The element types are known to the type system from here (the maps of a frame name them); their classes come
// with the other matrix classes (TavikMatrixClasses.i).
%warnfilter(SWIGWARN_TYPE_UNDEFINED_CLASS) kel::api::Scalar<kel::api::float32_t>;  // its base comes with its class
%template() kel::api::Point3<kel::api::float32_t>;
%template() kel::api::Scalar<kel::api::float32_t>;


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

// Elements of the map's element buffer from the given one to its end; none when it is not in it (a Resize, an
// Assign, a Clear or a write of a frame's map replaced the buffer).
template <typename T>
static size_t KelMapElementsFrom(PyObject* map, const void* element)
{
    SwigPyObject* native = KelNativeOf(map);
    if (!native || !native->ptr) return 0;
    const auto& matrix = *static_cast<const kel::api::MatInterface<T, 2>*>(native->ptr);
    const auto at = reinterpret_cast<std::uintptr_t>(element);
    const auto first = reinterpret_cast<std::uintptr_t>(matrix.Data.get());
    if (!matrix.Data || at < first || at >= first + matrix.ElementsCount * sizeof(T)) return 0;
    return matrix.ElementsCount - (at - first) / sizeof(T);
}

// An element view stays usable while its element lies in the map's current element buffer.
template <typename T>
static bool KelMapElementStillThere(PyObject* map, const void* element)
{
    return KelMapElementsFrom<T>(map, element) > 0;
}

// Elements, from address on, that an element object handed in as a map's data covers now: an element view of a
// map shows the rest of that map's element buffer, any other element object (one made by a constructor) is one
// element; none once the object no longer shows address (destroyed, or a view whose element is gone).
// The count alone; whether the object itself is still usable is asked apart (KelStillValid).
template <typename T>
static size_t KelElementsShown(PyObject* element, const void* address, swig_type_info* elementType)
{
    void* shown = nullptr;
    SwigPyObject* native = KelNativeOf(element);
    if (!address || !native ||
        !SWIG_IsOK(SWIG_Python_ConvertPtrAndOwn(reinterpret_cast<PyObject*>(native), &shown, elementType, 0, nullptr)) ||
        shown != address)
        return 0;
    const KelViewAnchor* anchor = KelFindAnchor(native);
    if (anchor && anchor->owner && anchor->elementStillThere == KelMapElementStillThere<T>)
        return KelMapElementsFrom<T>(reinterpret_cast<PyObject*>(anchor->owner), address);
    return 1;
}
template <typename T>
static size_t KelElementsCovered(PyObject* element, const void* address, swig_type_info* elementType)
{
    SwigPyObject* native = KelNativeOf(element);
    return native && KelStillValid(native) ? KelElementsShown<T>(element, address, elementType) : 0;
}

// A map that borrows its elements (mode 1) keeps the element object they came from, and with it whatever that
// object keeps alive (its map, the frame), in a record chained behind the map's native pointer object. The map is
// refused, as a view is, once that object no longer covers the elements the map uses.
struct KelBorrowedElements {
    const void* map = nullptr;      // the borrowing matrix
    PyObject* source = nullptr;     // the element object handed in (one reference); none once the map let go
    const void* address = nullptr;  // the first borrowed element
    swig_type_info* elementType = nullptr;
    size_t (*elementsUsed)(const void* map, const void* address) = nullptr;  // by the map at address now
    size_t (*elementsShown)(PyObject* source, const void* address, swig_type_info* elementType) = nullptr;
};

// Elements the matrix uses at address: all of them while its buffer starts there, else none.
template <typename T>
static size_t KelMatrixElementsAt(const void* map, const void* address)
{
    const auto& matrix = *static_cast<const kel::api::MatInterface<T, 2>*>(map);
    return matrix.Data.get() == address ? matrix.ElementsCount : 0;
}

static PyObject* KelDropBorrowedElements(PyObject*, PyObject* recordObject)
{
    auto* record = static_cast<KelBorrowedElements*>(reinterpret_cast<SwigPyObject*>(recordObject)->ptr);
    Py_XDECREF(record->source);
    delete record;
    Py_RETURN_NONE;
}
static PyMethodDef kel_borrowed_destroy_def = {"KelDropBorrowedElements", KelDropBorrowedElements, METH_O, nullptr};
static SwigPyClientData kel_borrowed_clientdata = {};
static swig_type_info kel_borrowed_type = {"KelBorrowedElements *", "KelBorrowedElements *", nullptr, nullptr,
                                           &kel_borrowed_clientdata, 0};

// The record of the map object's own matrix (a record chained behind another object's native pointer object
// belongs to that one).
static KelBorrowedElements* KelFindBorrowedElements(SwigPyObject* map)
{
    if (!map || !map->ptr) return nullptr;
    for (auto* object = map; object; object = reinterpret_cast<SwigPyObject*>(object->next)) {
        if (object->ty != &kel_borrowed_type) continue;
        auto* record = static_cast<KelBorrowedElements*>(object->ptr);
        if (record->map == map->ptr) return record;
    }
    return nullptr;
}

static bool KelIsBorrowRecord(const SwigPyObject* node) { return node->ty == &kel_borrowed_type; }

// Maps borrow from element views of other maps, which may borrow in turn: the element object found here is
// checked by the caller in its turn (KelStillValid walks the whole chain).
static bool KelBorrowedElementsStillCovered(SwigPyObject* object, SwigPyObject** source)
{
    *source = nullptr;
    const KelBorrowedElements* record = KelFindBorrowedElements(object);
    if (!record || !record->source) return true;
    const size_t used = record->elementsUsed(object->ptr, record->address);
    if (used == 0) return true;  // the map has a buffer of its own by now
    if (record->elementsShown(record->source, record->address, record->elementType) < used) return false;
    *source = KelNativeOf(record->source);
    return true;
}

// A record object for a borrow of elements from source (which it holds a reference to); none, with the Python
// error set, when memory runs out.
template <typename T>
static PyObject* KelNewBorrowRecord(PyObject* source, const void* address, swig_type_info* elementType)
{
    if (!kel_borrowed_clientdata.destroy &&
        !(kel_borrowed_clientdata.destroy = PyCFunction_New(&kel_borrowed_destroy_def, nullptr)))
        return nullptr;
    auto* record = new (std::nothrow) KelBorrowedElements();
    if (!record) return PyErr_NoMemory();
    PyObject* recordObject = SwigPyObject_New(record, &kel_borrowed_type, SWIG_POINTER_OWN);
    if (!recordObject) {
        delete record;
        return nullptr;
    }
    Py_INCREF(source);
    record->source = source;
    record->address = address;
    record->elementType = elementType;
    record->elementsUsed = KelMatrixElementsAt<T>;
    record->elementsShown = KelElementsShown<T>;
    return recordObject;
}

// Made by the check of a call that makes a map borrow, taken by the map when the call returns.
static PyObject* kel_pending_borrow = nullptr;

// After a constructor or Assign: the map keeps the record of a borrow whose elements it now uses (in place of
// its earlier one), and lets go of the source of elements it no longer uses.
static void KelKeepBorrowedElements(PyObject* mapObject)
{
    PyObject* pendingObject = kel_pending_borrow;
    kel_pending_borrow = nullptr;
    SwigPyObject* map = KelNativeOf(mapObject);
    KelBorrowedElements* record = KelFindBorrowedElements(map);
    auto* pending = pendingObject ? static_cast<KelBorrowedElements*>(reinterpret_cast<SwigPyObject*>(pendingObject)->ptr)
                                  : nullptr;
    if (pending && map && map->ptr && pending->elementsUsed(map->ptr, pending->address) > 0) {
        pending->map = map->ptr;
        if (record) {
            std::swap(*record, *pending);  // the earlier source goes with the pending object
        } else {
            KelChainEnd(map)->next = pendingObject;
            pendingObject = nullptr;
        }
    } else if (record && record->elementsUsed(map->ptr, record->address) == 0) {
        Py_CLEAR(record->source);
    }
    Py_XDECREF(pendingObject);
}

static std::vector<int> KelDimensionsOf(const kel::api::TavikSize& Size) { return {Size.Height, Size.Width}; }
static const std::vector<int>& KelDimensionsOf(const std::vector<int>& SizeND) { return SizeND; }

// Data handed to a map (a constructor or Assign): an ownership mode Python may use, never more elements than the
// element object covers (whatever the mode), and a borrow only by a map that can keep the object alive: one the
// module owns, not a frame's map. Sizes the library refuses and a null address read nothing and pass on.
template <typename T>
static bool KelHandedDataFits(const char* function, int argument, const std::vector<int>& SizeND, T* data,
                              PyObject* dataObject, int mode, PyObject* target, swig_type_info* elementType)
{
    Py_CLEAR(kel_pending_borrow);  // of a call that failed
    if (!KelOwnershipModeAccepted(mode)) return false;
    if (!data || SizeND.size() != 2 || SizeND[0] < 0 || SizeND[1] < 0) return true;
    const auto asked = static_cast<uint64_t>(static_cast<int64_t>(SizeND[0]) * SizeND[1]);
    auto refuse = [&](const std::string& reason) {
        const std::string message =
            std::string("in method '") + function + "', argument " + std::to_string(argument) + ": " + reason;
        SWIG_Error(SWIG_ValueError, message.c_str());
        return false;
    };
    const size_t covered = KelElementsCovered<T>(dataObject, data, elementType);
    if (asked > covered)
        return refuse("the element object covers " + std::to_string(covered) +
                      " element(s) from its address, the size asks for " + std::to_string(asked));
    if (mode != 1) return true;
    if (target && KelAnchorOf(target))
        return refuse("a map that the module does not own (a frame's map) cannot borrow data, nothing would keep "
                      "the data alive for it; copy it (mode 0)");
    // Data inside the map's own buffer is not borrowed: the map keeps that buffer (or refuses).
    if (target && KelMapElementsFrom<T>(target, data) > 0) return true;
    kel_pending_borrow = KelNewBorrowRecord<T>(dataObject, data, elementType);
    return kel_pending_borrow != nullptr;
}
%}

// The constructors and Assign forms that take data: the check above, then the map keeps a borrow's source.
%define %kel_handed_data(ELEMENT)
%typemap(check, noblock=1)
    (const kel::api::TavikSize& Size, ELEMENT *_Data,
     kel::api::MatInterface< ELEMENT,2 >::OwnershipTransfer DataOwnershipTransfer),
    (const std::vector< int,std::allocator< int > >& SizeND, ELEMENT *_Data,
     kel::api::MatInterface< ELEMENT,2 >::OwnershipTransfer DataOwnershipTransfer),
    (const std::vector< int,std::allocator< int > >& SizeND, ELEMENT *Data_,
     kel::api::MatInterface< ELEMENT,2 >::OwnershipTransfer DataOwnershipTransfer) {
  if (!KelHandedDataFits("$symname", $argnum + 1, KelDimensionsOf(*$1), $2, swig_obj[$argnum], static_cast<int>($3),
                         $argnum == 2 ? swig_obj[0] : nullptr, $descriptor(ELEMENT *))) SWIG_fail;
}
%typemap(ret, noblock=1) kel::api::Mat2D< ELEMENT > *Mat2D< ELEMENT > {
  KelKeepBorrowedElements($result);
}
%enddef
%kel_handed_data(kel::api::Point3< float >)
%kel_handed_data(kel::api::Scalar< float >)
%typemap(ret, noblock=1) bool Assign {
  KelKeepBorrowedElements(swig_obj[0]);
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

%kel_element_view_of_self(kel::api::Point3< float > *At, KelMapElementStillThere<kel::api::Point3<float>>)
%kel_element_view_of_self(kel::api::Scalar< float > *At, KelMapElementStillThere<kel::api::Scalar<float>>)
%kel_element_view_of_self(kel::api::Point3< float > *GetDataPtr, KelMapElementStillThere<kel::api::Point3<float>>)
%kel_element_view_of_self(kel::api::Scalar< float > *GetDataPtr, KelMapElementStillThere<kel::api::Scalar<float>>)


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
