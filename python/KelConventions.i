// Conventions shared by every class of the module: argument checks in overload dispatch, the error raised when
// no overload fits, exceptions of the library code compiled into the module, views (which keep their owner alive,
// are never destroyed or owned, and are refused once their element is gone), None refused as the object of a
// function, the spelling of the map classes in messages, the documentation texts, and native objects without a
// Python class that are still freed.

%begin %{
// NumPy's C interface, used by the array conversions of the maps; the module's own symbol for its API table.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kelPython3Linux_ARRAY_API
%}

%{
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>
%}

// Every function documents its Python signatures, one entry per overload, with the native parameter types.
%feature("autodoc", "3");

// None passes the dispatch check of a reference parameter; the conversion then refuses it with the
// null-reference ValueError, which names the argument.
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER, noblock=1) SWIGTYPE &, const SWIGTYPE & {
  void *vptr = 0;
  int res = SWIG_ConvertPtr($input, &vptr, $descriptor, 0);
  $1 = SWIG_CheckState(res);
}

// Comparisons: an operand of another type raises (TypeError, or the null-reference ValueError for None);
// only TavikTimeout's overloaded == and the positions' - give NotImplemented for a foreign operand, so that
// Python falls back to its own comparison. Comparing a forward with a reverse position raises RuntimeError.
%feature("python:maybecall", "0") *::operator==;
%feature("python:maybecall", "0") *::operator!=;
%feature("python:maybecall", "1") kel::api::TavikTimeout::operator==;
%typemap(throws, noblock=1) std::invalid_argument {
  PyErr_SetString(PyExc_RuntimeError, $1.what());
  SWIG_fail;
}

// Exceptions of the library's header code and of SWIG's container helpers become Python exceptions instead of
// ending the process. PREFACE runs first, in the wrapper's scope (a guard that lasts the call).
%define %kel_exception_translation(PREFACE)
{
  PREFACE
  try {
    $action
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    SWIG_fail;
  } catch (const std::length_error& error) {
    PyErr_SetString(PyExc_MemoryError, error.what());
    SWIG_fail;
  } catch (const std::out_of_range& error) {
    PyErr_SetString(PyExc_IndexError, error.what());
    SWIG_fail;
  } catch (const std::invalid_argument& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    SWIG_fail;
  } catch (const KelValueError& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
    SWIG_fail;
  } catch (const KelPythonErrorSet&) {
    SWIG_fail;
  }
}
%enddef
%exception %kel_exception_translation()

%header %{
// Refusal of an argument value that the conversion cannot see (an ownership mode, an index outside a map).
struct KelValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A failure whose Python exception is already set.
struct KelPythonErrorSet {};

// Views. Every native pointer object that the module hands out without ownership is a view into an object that
// lives elsewhere. It carries an anchor chained behind it: a native pointer object of a private type, outside the
// module's type table (so argument conversion, which walks the chain, passes over it), that holds
//  - one reference to the owner the view was read from, when known, dropped when the view dies, and
//  - for element views, a check that the viewed element is still inside the owner's current storage.
// A view is never destroyed or made owning from Python, and a view whose element moved or whose owner was
// destroyed is refused when it is used instead of being read.
// An anchor belongs to the one native pointer object it was made for (other chains may come to pass through it).
using KelElementCheck = bool (*)(PyObject* owner, const void* viewed);
struct KelViewAnchor {
    const SwigPyObject* view = nullptr;
    PyObject* owner = nullptr;
    KelElementCheck elementStillThere = nullptr;
};

static PyObject* KelDropAnchor(PyObject*, PyObject* anchorObject)
{
    auto* anchor = static_cast<KelViewAnchor*>(reinterpret_cast<SwigPyObject*>(anchorObject)->ptr);
    Py_XDECREF(anchor->owner);
    delete anchor;
    Py_RETURN_NONE;
}
static PyMethodDef kel_anchor_destroy_def = {"KelDropAnchor", KelDropAnchor, METH_O, nullptr};
static SwigPyClientData kel_anchor_clientdata = {};
static swig_type_info kel_anchor_type = {"KelViewAnchor *", "KelViewAnchor *", nullptr, nullptr,
                                         &kel_anchor_clientdata, 0};

static KelViewAnchor* KelFindAnchor(SwigPyObject* object)
{
    for (SwigPyObject* node = object; node; node = reinterpret_cast<SwigPyObject*>(node->next)) {
        if (node->ty != &kel_anchor_type) continue;
        auto* anchor = static_cast<KelViewAnchor*>(node->ptr);
        if (anchor->view == object) return anchor;
    }
    return nullptr;
}

// The last native pointer object of a chain.
static SwigPyObject* KelChainEnd(SwigPyObject* node)
{
    while (node->next) node = reinterpret_cast<SwigPyObject*>(node->next);
    return node;
}

// The anchor of a view given as a Python object; none for an object the module owns, or None.
static KelViewAnchor* KelAnchorOf(PyObject* object)
{
    if (!object || object == Py_None) return nullptr;
    return KelFindAnchor(SWIG_Python_GetSwigThis(object));
}

// Gives a non-owning result its anchor (once).
static KelViewAnchor* KelMarkView(PyObject* view)
{
    if (!view || view == Py_None) return nullptr;
    SwigPyObject* viewThis = SWIG_Python_GetSwigThis(view);
    if (!viewThis) return nullptr;
    if (KelViewAnchor* existing = KelFindAnchor(viewThis)) return existing;
    if (!kel_anchor_clientdata.destroy) {
        kel_anchor_clientdata.destroy = PyCFunction_New(&kel_anchor_destroy_def, nullptr);
        if (!kel_anchor_clientdata.destroy) { PyErr_Clear(); return nullptr; }
    }
    auto* anchor = new KelViewAnchor();
    anchor->view = viewThis;
    PyObject* anchorObject = SwigPyObject_New(anchor, &kel_anchor_type, SWIG_POINTER_OWN);
    if (!anchorObject) { delete anchor; PyErr_Clear(); return nullptr; }
    KelChainEnd(viewThis)->next = anchorObject;
    return anchor;
}

// The view keeps its owner alive; an element view also checks, on each use, that its element is still there.
static void KelKeepOwner(PyObject* view, PyObject* owner, KelElementCheck elementStillThere = nullptr)
{
    if (!owner || owner == Py_None) return;
    KelViewAnchor* anchor = KelMarkView(view);
    if (!anchor || anchor->owner) return;
    Py_INCREF(owner);
    anchor->owner = owner;
    anchor->elementStillThere = elementStillThere;
}

// Results made without ownership are views.
static PyObject* KelNewPointerObj(void* ptr, swig_type_info* type, int flags)
{
    PyObject* result = SWIG_Python_NewPointerObj(nullptr, ptr, type, flags);
    if (!(flags & SWIG_POINTER_OWN)) KelMarkView(result);
    return result;
}
#undef SWIG_NewPointerObj
#define SWIG_NewPointerObj(ptr, type, flags) KelNewPointerObj(ptr, type, flags)

// A map whose elements are borrowed from an element object (the map classes) is usable while that object still
// covers them.
static bool KelBorrowedElementsStillThere(SwigPyObject* object);

// A view is usable while the objects it was read from still exist and, for element views, the element is still
// inside its owner's storage (the check runs up the chain: a coordinate of an element of a map, ...).
static bool KelViewStillValid(PyObject* object)
{
    for (int depth = 0; depth < 16; ++depth) {
        SwigPyObject* objectThis = SWIG_Python_GetSwigThis(object);
        if (!KelBorrowedElementsStillThere(objectThis)) return false;
        KelViewAnchor* anchor = KelFindAnchor(objectThis);
        if (!anchor || !anchor->owner) return true;
        SwigPyObject* ownerThis = SWIG_Python_GetSwigThis(anchor->owner);
        if (ownerThis && !ownerThis->ptr) return false;  // the owner was destroyed
        if (anchor->elementStillThere && !anchor->elementStillThere(anchor->owner, objectThis->ptr)) return false;
        object = anchor->owner;
    }
    return true;
}

// Argument conversion refuses views that outlived their element and destroy functions given a view; a destroyed
// object's native pointer object forgets its address, so a later use finds a null object instead of freed memory.
// The error is raised here; SWIG's own argument error that follows is then not set over it.
static bool kel_conversion_error = false;
static int KelRefuseConversion(PyObject* type, const char* message)
{
    PyErr_SetString(type, message);
    kel_conversion_error = true;
    return SWIG_ERROR;
}

// The native pointer object of the chain that a conversion to the type takes (the first one of that type or of a
// type that converts to it), as SWIG's conversion walks the chain.
static SwigPyObject* KelConvertedNode(PyObject* object, swig_type_info* type)
{
    if (!object || object == Py_None || !type) return nullptr;
    for (SwigPyObject* node = SWIG_Python_GetSwigThis(object); node; node = reinterpret_cast<SwigPyObject*>(node->next))
        if (node->ty == type || SWIG_TypeCheck(node->ty->name, type)) return node;
    return nullptr;
}

static int KelConvertPtrAndOwn(PyObject* object, void** pointer, swig_type_info* type, int flags, int* own)
{
    const bool destroying = (flags & SWIG_POINTER_DISOWN) != 0;
    SwigPyObject* destroyed = destroying ? KelConvertedNode(object, type) : nullptr;
    if (destroyed && KelFindAnchor(destroyed))
        return KelRefuseConversion(PyExc_ValueError, "a view cannot be destroyed: it does not own its native object");
    const int result = SWIG_Python_ConvertPtrAndOwn(object, pointer, type, flags, own);
    if (!SWIG_IsOK(result) || object == Py_None) return result;
    if (destroying) {
        if (destroyed) destroyed->ptr = nullptr;
    } else if (!KelViewStillValid(object)) {
        return KelRefuseConversion(PyExc_ReferenceError,
                                   "the view outlived the storage it showed (its element moved or its owner is gone)");
    }
    return result;
}
#undef SWIG_ConvertPtr
#define SWIG_ConvertPtr(obj, pptr, type, flags) KelConvertPtrAndOwn(obj, pptr, type, flags, nullptr)
#undef SWIG_ConvertPtrAndOwn
#define SWIG_ConvertPtrAndOwn(obj, pptr, type, flags, own) KelConvertPtrAndOwn(obj, pptr, type, flags, own)

// The matrix classes are instantiated over the element types themselves (so SWIG links each map class to its
// interface class); their messages spell the classes with the library's element aliases, as its headers do. The
// channel-copy output is named by the element's channel type.
struct KelAliasSpelling {
    const char* family;  // function names: family + "_...", "new_" + family, "delete_" + family
    const char* native;
    const char* spelled;
    const char* element;
};
static const KelAliasSpelling kel_alias_spellings[] = {
    {"PointCloud32f", "kel::api::Mat2D< kel::api::Point3< float > >", "kel::api::Mat2D< kel::api::Point3_32f >",
     "kel::api::Point3< float >"},
    {"DepthMap32f", "kel::api::Mat2D< kel::api::Scalar< float > >", "kel::api::Mat2D< kel::api::Depth_32f >",
     "kel::api::Scalar< float >"},
    {"MatInterfacePoint3Float2D", "kel::api::MatInterface< kel::api::Point3< float >,2 >",
     "kel::api::MatInterface< kel::api::Point3_32f,2 >", nullptr},
    {"MatInterfaceDepthFloat2D", "kel::api::MatInterface< kel::api::Scalar< float >,2 >",
     "kel::api::MatInterface< kel::api::Depth_32f,2 >", nullptr},
};
static void KelReplaceAll(std::string& text, const std::string& from, const std::string& to, const char* unlessNext = "")
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        if (*unlessNext && text.compare(at + from.size(), std::strlen(unlessNext), unlessNext) == 0) {
            at += from.size();
            continue;
        }
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// True while a function of ConfidenceMap32f runs: the class shares DepthMap32f's native type and functions, and
// its messages name its own functions and spell the class with the intensity alias.
static bool kel_as_confidence_map = false;
static std::string KelAsConfidenceMapSpelled(std::string message)
{
    if (!kel_as_confidence_map) return message;
    KelReplaceAll(message, "'DepthMap32f_", "'ConfidenceMap32f_");
    KelReplaceAll(message, "'new_DepthMap32f'", "'new_ConfidenceMap32f'");
    KelReplaceAll(message, "'delete_DepthMap32f'", "'delete_ConfidenceMap32f'");
    KelReplaceAll(message, "kel::api::Mat2D< kel::api::Depth_32f >", "kel::api::Mat2D< kel::api::Intensity_32f >");
    return message;
}

// The alias family of a module function: "<family>_...", "new_<family>" or "delete_<family>".
static const KelAliasSpelling* KelAliasFamilyOf(const std::string& function)
{
    for (const KelAliasSpelling& alias : kel_alias_spellings) {
        const std::string family = alias.family;
        if (function.rfind(family + "_", 0) == 0 || function == "new_" + family || function == "delete_" + family)
            return &alias;
    }
    return nullptr;
}

// The native type texts in a text about one module function (a message, a documentation text), spelled with the
// library's aliases where that function belongs to an alias family.
static std::string KelAliasTypesSpelled(const std::string& function, std::string text)
{
    const KelAliasSpelling* alias = KelAliasFamilyOf(function);
    if (!alias) return text;
    if (alias->element && function == std::string(alias->family) + "_GetChannelCopy")
        KelReplaceAll(text, "kel::api::Mat2D< kel::api::Scalar< float > > &",
                      std::string("kel::api::Mat2D< kel::api::Scalar< ") + alias->element + "::ElementChannelType > > &");
    // The ownership mode keeps the interface's native spelling.
    KelReplaceAll(text, alias->native, alias->spelled, "::OwnershipTransfer");
    return text;
}

// Every message names its module function first, in quotes.
static std::string KelAliasSpelled(std::string message)
{
    const size_t open = message.find('\'');
    const size_t close = open == std::string::npos ? open : message.find('\'', open + 1);
    if (close != std::string::npos) message = KelAliasTypesSpelled(message.substr(open + 1, close - open - 1), message);
    return KelAsConfidenceMapSpelled(message);
}

// Functions that the library has in a plain and a const form, which the binding wraps once: any argument error
// (a wrong count, a wrong type) gives the overload failure of the pair, as for an overloaded function.
struct KelConstPair {
    const char* function;
    const char* prototype;
};
static const KelConstPair kel_const_pairs[] = {
    {"PointCloud32f_At", "kel::api::Mat2D< kel::api::Point3_32f >::At(int,int)"},
    {"DepthMap32f_At", "kel::api::Mat2D< kel::api::Depth_32f >::At(int,int)"},
    {"MatInterfacePoint3Float2D_At",
     "kel::api::MatInterface< kel::api::Point3_32f,2 >::At(std::vector< int,std::allocator< int > > const &)"},
    {"MatInterfaceDepthFloat2D_At",
     "kel::api::MatInterface< kel::api::Depth_32f,2 >::At(std::vector< int,std::allocator< int > > const &)"},
    {"MatInterfacePoint3Float2D_GetDataPtr", "kel::api::MatInterface< kel::api::Point3_32f,2 >::GetDataPtr()"},
    {"MatInterfaceDepthFloat2D_GetDataPtr", "kel::api::MatInterface< kel::api::Depth_32f,2 >::GetDataPtr()"},
};
static bool KelRaiseConstPairFailure(const std::string& function)
{
    for (const KelConstPair& pair : kel_const_pairs) {
        if (function != pair.function) continue;
        const std::string message = "Wrong number or type of arguments for overloaded function '" + function +
                                    "'.\n  Possible C/C++ prototypes are:\n    " + pair.prototype + "\n    " +
                                    pair.prototype + " const\n";
        PyErr_SetString(PyExc_NotImplementedError, KelAsConfidenceMapSpelled(message).c_str());
        return true;
    }
    return false;
}

static void KelSetError(int code, const char* message)
{
    if (kel_conversion_error && PyErr_Occurred()) {
        kel_conversion_error = false;
        return;
    }
    kel_conversion_error = false;
    static const char argumentError[] = "in method '";
    if (std::strncmp(message, argumentError, sizeof argumentError - 1) == 0) {
        const char* name = message + sizeof argumentError - 1;
        const char* nameEnd = std::strchr(name, '\'');
        if (nameEnd && KelRaiseConstPairFailure(std::string(name, nameEnd))) return;
    }
    SWIG_Python_SetErrorMsg(SWIG_ErrorType(code), KelAliasSpelled(message).c_str());
}
#undef SWIG_Error
#define SWIG_Error(code, msg) KelSetError(code, msg)

// A wrong argument count: the comparisons that give NotImplemented for operands they do not take give it here
// too (so that Python falls back to its own comparison), and the const pairs give their overload failure.
static Py_ssize_t KelUnpackTuple(PyObject* args, const char* name, Py_ssize_t min, Py_ssize_t max, PyObject** objs)
{
    const Py_ssize_t count = SWIG_Python_UnpackTuple(args, name, min, max, objs);
    if (count == 0) {
        if (std::strcmp(name, "TavikTimeout___eq__") == 0 || std::strcmp(name, "TavikDeviceInformationIterator___sub__") == 0) {
            PyErr_Clear();
        } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            if (KelRaiseConstPairFailure(name)) {
                Py_XDECREF(type); Py_XDECREF(value); Py_XDECREF(traceback);
            } else {
                PyErr_Restore(type, value, traceback);
            }
        }
    }
    return count;
}
#define SWIG_Python_UnpackTuple KelUnpackTuple

// Overload dispatch that finds no matching overload raises NotImplementedError with SWIG's usual text (a
// TypeError that a check left behind is dropped: the message lists the prototypes instead), unless a conversion
// refused an argument for a reason of its own.
// The device members of PTavik name the device operations they forward to: those of Tavik, and TriggerImage of
// TavikInterface.
static std::string KelForwardedPrototypes(std::string message)
{
    if (message.find("function 'PTavik_") == std::string::npos) return message;
    const std::string handle = "kel::api::PTavik::";
    for (size_t at = message.find(handle); at != std::string::npos; at = message.find(handle, at + 1)) {
        const bool own = message.compare(at + handle.size(), 6, "PTavik") == 0;
        const bool ofInterface = message.compare(at + handle.size(), 12, "TriggerImage") == 0;
        if (!own) message.replace(at, handle.size(), ofInterface ? "kel::api::TavikInterface::" : "kel::api::Tavik::");
    }
    return message;
}

static void KelRaiseNoOverload(const char* message)
{
    if (kel_conversion_error && PyErr_Occurred()) {
        kel_conversion_error = false;
        return;
    }
    kel_conversion_error = false;
    PyErr_Clear();
    PyErr_SetString(PyExc_NotImplementedError, KelAliasSpelled(KelForwardedPrototypes(message)).c_str());
}
#define SWIG_Python_RaiseOrModifyTypeError KelRaiseNoOverload

// own(True) and acquire() of the native pointer object refuse a view (it would destroy what it only shows).
static PyObject* KelAcquire(PyObject* object, PyObject*)
{
    if (KelFindAnchor(reinterpret_cast<SwigPyObject*>(object))) {
        PyErr_SetString(PyExc_ValueError, "a view cannot own its native object");
        return nullptr;
    }
    reinterpret_cast<SwigPyObject*>(object)->own = SWIG_POINTER_OWN;
    Py_RETURN_NONE;
}
static PyObject* KelOwn(PyObject* object, PyObject* args)
{
    PyObject* flag = nullptr;
    if (!PyArg_UnpackTuple(args, "own", 0, 1, &flag)) return nullptr;
    auto* native = reinterpret_cast<SwigPyObject*>(object);
    PyObject* previous = PyBool_FromLong(native->own);
    if (flag) {
        const int wanted = PyObject_IsTrue(flag);
        if (wanted < 0 || (wanted && !KelAcquire(object, nullptr))) {
            Py_DECREF(previous);
            return nullptr;
        }
        if (!wanted) native->own = 0;
        else Py_DECREF(Py_None);  // KelAcquire's result
    }
    return previous;
}

// append() only adds to the end of a chain: no object already in it is moved or dropped (a view keeps its anchor,
// and with it its guard), and chains that already meet are not joined again (that would close a loop, which every
// walk along the chain would follow forever). The appended object keeps its own chain behind it. An anchor itself
// is not appended: it stays behind its view alone and goes with it.
static PyObject* KelAppend(PyObject* object, PyObject* next)
{
    if (!SwigPyObject_Check(next)) {
        PyErr_SetString(PyExc_TypeError, "Attempt to append a non SwigPyObject");
        return nullptr;
    }
    if (reinterpret_cast<SwigPyObject*>(next)->ty == &kel_anchor_type) {
        PyErr_SetString(PyExc_ValueError, "a view's anchor stays with its view");
        return nullptr;
    }
    SwigPyObject* end = KelChainEnd(reinterpret_cast<SwigPyObject*>(object));
    if (end == KelChainEnd(reinterpret_cast<SwigPyObject*>(next))) {
        PyErr_SetString(PyExc_ValueError, "the object is already chained to this one");
        return nullptr;
    }
    Py_INCREF(next);
    end->next = next;
    Py_RETURN_NONE;
}

// <Class>_swiginit(instance, native): the instance takes the native pointer object as its "this", or chains it
// behind the one it has. Anything else is refused.
static PyObject* KelInitShadowInstance(PyObject* args)
{
    PyObject* objects[2];
    if (!SWIG_Python_UnpackTuple(args, "swiginit", 2, 2, objects)) return nullptr;
    if (!SwigPyObject_Check(objects[1])) {
        PyErr_SetString(PyExc_TypeError, "swiginit takes a native pointer object");
        return nullptr;
    }
    if (SwigPyObject* existing = SWIG_Python_GetSwigThis(objects[0]))
        return KelAppend(reinterpret_cast<PyObject*>(existing), objects[1]);
    if (SWIG_Python_SetSwigThis(objects[0], objects[1]) != 0) return nullptr;
    Py_RETURN_NONE;
}
#define SWIG_Python_InitShadowInstance KelInitShadowInstance

// The class record made at registration. Only a built-in function says through its flags how it takes the object
// (METH_O: the owning native pointer object itself); any other destroy hook, such as a Python function of a
// registered subclass, is called as a callable with a temporary non-owning native pointer object.
static SwigPyClientData* KelNewClientData(PyObject* cls)
{
    if (!cls) return nullptr;
    auto* data = static_cast<SwigPyClientData*>(calloc(1, sizeof(SwigPyClientData)));  // SWIG frees it with free()
    if (!data) return nullptr;
    Py_INCREF(cls);
    data->klass = cls;
    data->newraw = PyObject_GetAttrString(cls, "__new__");
    if (data->newraw) {
        data->newargs = PyTuple_Pack(1, cls);
        if (!data->newargs) {
            Py_DECREF(data->newraw);
            Py_DECREF(cls);
            free(data);
            return nullptr;
        }
    } else {
        PyErr_Clear();
        Py_INCREF(cls);
        data->newargs = cls;
    }
    data->destroy = PyObject_GetAttrString(cls, "__swig_destroy__");
    if (!data->destroy) PyErr_Clear();
    const bool takesOwner = data->destroy && PyCFunction_Check(data->destroy) &&
                            (PyCFunction_GET_FLAGS(data->destroy) & METH_O);
    data->delargs = data->destroy && !takesOwner;
    return data;
}
#undef SWIG_NewClientData
#define SWIG_NewClientData(obj) KelNewClientData(obj)

static void KelGuardNativePointerMethods()
{
    static PyMethodDef acquire = {"acquire", KelAcquire, METH_NOARGS, "acquires ownership of the pointer"};
    static PyMethodDef own = {"own", KelOwn, METH_VARARGS, "returns/sets ownership of the pointer"};
    static PyMethodDef append = {"append", KelAppend, METH_O, "appends another 'this' object"};
    PyTypeObject* type = SwigPyObject_type();
    for (PyMethodDef* method : {&acquire, &own, &append}) {
        PyObject* descriptor = PyDescr_NewMethod(type, method);
        if (!descriptor || PyDict_SetItemString(type->tp_dict, method->ml_name, descriptor) < 0) PyErr_Clear();
        Py_XDECREF(descriptor);
    }
    PyType_Modified(type);
}

// None as the object of a function: destroy functions and data-member setters do nothing (the generated setter
// skips a null object) and floatref gives None; every other function refuses it before the library is called.
static bool KelNullObjectAllowed(const char* function)
{
    const size_t length = std::strlen(function);
    auto endsWith = [&](const char* suffix) {
        const size_t suffixLength = std::strlen(suffix);
        return length >= suffixLength && std::strcmp(function + length - suffixLength, suffix) == 0;
    };
    return std::strncmp(function, "delete_", 7) == 0 || endsWith("_set") || endsWith("_floatref");
}
%}

%header %{
// Documentation texts in the module's form: "Parameters:" and one indented line per parameter after each entry;
// every entry but the last names the method as the proxy class offers it (without the object), the last one the
// module function with the object, whose parameter line the build adds to SWIG's text (python/document_self.py).
static std::string KelDocumentation(const char* function, const std::string& generated)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start <= generated.size();) {
        const size_t end = std::min(generated.find('\n', start), generated.size());
        lines.push_back(generated.substr(start, end - start));
        start = end + 1;
    }
    size_t lastEntry = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].compare(0, std::strlen(function) + 1, std::string(function) + "(") == 0) lastEntry = i;
    std::string text;
    bool inParameters = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (line == "Parameters" && i + 1 < lines.size() && lines[i + 1] == "----------") {
            line = "Parameters:";
            inParameters = true;
            ++i;
        } else if (inParameters && !line.empty()) {
            // "name: enum Scope::Type" -> "    name: Scope::Type", the type as the interface writes it
            const size_t typeAt = line.find(": enum ");
            if (typeAt != std::string::npos) line.erase(typeAt + 2, 5);
            line = "    " + line;
        } else if (line.empty()) {
            inParameters = false;
        } else if (i != lastEntry && line.compare(0, std::strlen(function) + 1, std::string(function) + "(") == 0) {
            // "Class_Method(Class self, ...)" -> "Method(...)"
            const size_t open = std::strlen(function) + 1;
            const size_t self = line.find(" self", open);
            const size_t close = line.find(')', open);
            if (self != std::string::npos && self < close) {
                const std::string owner = line.substr(open, self - open);
                const size_t afterSelf = line.compare(self + 5, 2, ", ") == 0 ? self + 7 : self + 5;
                line = std::string(function).substr(owner.size() + 1) + "(" + line.substr(afterSelf);
            }
        }
        text += line;
        if (i + 1 < lines.size()) text += '\n';
    }
    return KelAliasTypesSpelled(function, text);
}

// Documentation texts live as long as the module's functions.
static const char* KelKeepText(std::string text)
{
    static std::deque<std::string> texts;
    texts.push_back(std::move(text));
    return texts.back().c_str();
}

static void KelRewriteDocumentation(PyMethodDef* methods)
{
    for (PyMethodDef* method = methods; method->ml_name; ++method) {
        if (!method->ml_doc || !std::strchr(method->ml_doc, '\n')) continue;
        method->ml_doc = KelKeepText(KelDocumentation(method->ml_name, method->ml_doc));
    }
}

// A function whose documentation SWIG cannot generate: given in SWIG's form without the object's parameter line,
// set in the module's form with the object's line of the text it replaces (its generated text, already rewritten).
static void KelSetDocumentation(PyMethodDef* methods, const char* function, std::string generated)
{
    static const char indent[] = "\n    ";
    static const char parametersHeader[] = "Parameters\n----------\n";
    for (PyMethodDef* method = methods; method->ml_name; ++method) {
        if (std::strcmp(method->ml_name, function) != 0) continue;
        const char* object = method->ml_doc ? std::strstr(method->ml_doc, "\n    self: ") : nullptr;
        const size_t lastParameters = generated.rfind(parametersHeader);
        if (object && lastParameters != std::string::npos) {
            const char* line = object + sizeof indent - 1;  // "self: <type>\n"
            generated.insert(lastParameters + sizeof parametersHeader - 1, line, std::strchr(line, '\n') + 1 - line);
        }
        method->ml_doc = KelKeepText(KelDocumentation(function, generated));
    }
}
%}

%init %{
  KelGuardNativePointerMethods();
  KelRewriteDocumentation(SwigMethods);
%}

%typemap(check, noblock=1) SWIGTYPE *self, SWIGTYPE const *self {
  if (!$1 && !KelNullObjectAllowed("$symname")) {
    SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
  }
}

%header %{
// Native objects that reach Python without a class of their own (a frame index, a dimension vector) are
// owned by their native pointer object and freed when it dies, silently. Their results are made without a
// shadow instance, and their type records get a destroy hook at initialisation.
template <typename T>
static PyObject* KelDeleteBare(PyObject*, PyObject* object)
{
    delete static_cast<T*>(reinterpret_cast<SwigPyObject*>(object)->ptr);
    Py_RETURN_NONE;
}
static void KelInstallBareDestroy(swig_type_info* type, PyMethodDef* def)
{
    if (type->clientdata) return;  // a class or another module took care of it
    auto* data = new SwigPyClientData();
    data->destroy = PyCFunction_New(def, nullptr);
    type->clientdata = data;
}
%}

// A view result: keeps the object that it was read from (argument 1) alive.
%define %kel_view_of_self(DECL)
%typemap(ret, noblock=1) DECL {
  KelKeepOwner($result, swig_obj[0]);
}
%enddef

// An element view: also refused once its element left the storage of the object it was read from.
%define %kel_element_view_of_self(DECL, ELEMENT_CHECK)
%typemap(ret, noblock=1) DECL {
  KelKeepOwner($result, swig_obj[0], ELEMENT_CHECK);
}
%enddef
