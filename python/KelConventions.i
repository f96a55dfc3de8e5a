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

#include "NewTavikAPI/TavikDataTypes.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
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

// Native pointer objects of arguments. An argument stands for the native pointer object it is, or that its
// attribute "this" leads to (followed repeatedly). Looking "this" up may run Python code (a property,
// __getattr__), and that code may destroy or release any object; so every module function first resolves all
// of its arguments, before it converts any of them (KelResolveArguments below), and each conversion then works
// on native pointer objects alone. The objects resolved are held until the function returns, so that a "this"
// made afresh by a property lives as long as the address taken from it.
// Per thread: a call that releases the interpreter lock lets other threads' calls begin and end meanwhile.
static thread_local size_t kel_call_depth = 0;
static thread_local std::vector<PyObject*> kel_not_native;  // arguments of the running calls that stand for none
static thread_local std::vector<PyObject*> kel_kept_nodes;   // native pointer objects resolved during the calls

// 1: *node is a new reference; 0: the object stands for none; -1: a Python error is set (a chain of "this"
// attributes that comes back on itself, which no lookup would leave, or an interruption).
static int KelResolveThis(PyObject* object, PyObject** node)
{
    *node = nullptr;
    if (SwigPyObject_Check(object)) {
        Py_INCREF(object);
        *node = object;
        return 1;
    }
    // Brent's cycle detection: the mark jumps ahead at each power of two; a chain in a loop meets it again.
    PyObject* mark = object;
    Py_INCREF(mark);
    PyObject* current = object;
    Py_INCREF(current);
    size_t power = 1, steps = 0;
    for (;;) {
        PyObject* next = PyObject_GetAttr(current, SWIG_This());
        Py_DECREF(current);
        if (!next) {
            Py_DECREF(mark);
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;  // KeyboardInterrupt and the like go on
            PyErr_Clear();
            return 0;
        }
        if (SwigPyObject_Check(next)) {
            Py_DECREF(mark);
            *node = next;
            return 1;
        }
        if (next == mark) {
            Py_DECREF(next);
            Py_DECREF(mark);
            PyErr_SetString(PyExc_ValueError, "the object's attribute 'this' leads back to itself");
            return -1;
        }
        if (++steps == power) {
            Py_INCREF(next);
            Py_SETREF(mark, next);
            power *= 2;
            steps = 0;
            if (PyErr_CheckSignals() < 0) {
                Py_DECREF(next);
                Py_DECREF(mark);
                return -1;
            }
        }
        current = next;
    }
}

static bool KelKnownNotNative(PyObject* object)
{
    return std::find(kel_not_native.begin(), kel_not_native.end(), object) != kel_not_native.end();
}

// The native pointer object an object stands for (borrowed: held until the running call returns); none for None,
// for an argument resolved to none, and when the lookup fails (the error is then set, *failed true).
static SwigPyObject* KelNativeOf(PyObject* object, bool* failed = nullptr)
{
    if (failed) *failed = false;
    if (!object || object == Py_None) return nullptr;
    if (SwigPyObject_Check(object)) return reinterpret_cast<SwigPyObject*>(object);
    if (KelKnownNotNative(object)) return nullptr;
    PyObject* node = nullptr;
    const int found = KelResolveThis(object, &node);
    if (found < 0 && failed) *failed = true;
    if (found < 0 && !failed) PyErr_Clear();
    if (found <= 0) return nullptr;
    kel_kept_nodes.push_back(node);
    return reinterpret_cast<SwigPyObject*>(node);
}

// Views. Every native pointer object that the module hands out without ownership is a view into an object that
// lives elsewhere. It carries an anchor chained behind it: a native pointer object of a private type, outside the
// module's type table (so argument conversion, which walks the chain, passes over it), that holds
//  - one reference to the native pointer object of the owner the view was read from, when known, dropped when
//    the view dies (the native pointer object, not the Python instance around it: a view kept in its owner's
//    attributes then makes no cycle, and the owner goes when its last reference goes),
//  - for element views, a check that the viewed element is still inside the owner's current storage, and
//  - for views of a device, a share of the device.
// A view is never destroyed or made owning from Python, and a view whose element moved or whose owner was
// destroyed is refused when it is used instead of being read.
// An anchor belongs to the one native pointer object it was made for (other chains may come to pass through it).
using KelElementCheck = bool (*)(PyObject* owner, const void* viewed);
struct KelViewAnchor {
    const SwigPyObject* view = nullptr;
    SwigPyObject* owner = nullptr;
    KelElementCheck elementStillThere = nullptr;
    std::shared_ptr<const void> share;
};

static PyObject* KelDropAnchor(PyObject*, PyObject* anchorObject)
{
    auto* anchor = static_cast<KelViewAnchor*>(reinterpret_cast<SwigPyObject*>(anchorObject)->ptr);
    Py_XDECREF(reinterpret_cast<PyObject*>(anchor->owner));
    delete anchor;
    Py_RETURN_NONE;
}
static PyMethodDef kel_anchor_destroy_def = {"KelDropAnchor", KelDropAnchor, METH_O, nullptr};
static SwigPyClientData kel_anchor_clientdata = {};
static swig_type_info kel_anchor_type = {"KelViewAnchor *", "KelViewAnchor *", nullptr, nullptr,
                                         &kel_anchor_clientdata, 0};

// The module's own records chained behind native pointer objects: view anchors and borrow records (TavikMatrix.i).
static bool KelIsBorrowRecord(const SwigPyObject* node);
static bool KelIsPrivateNode(const SwigPyObject* node)
{
    return node->ty == &kel_anchor_type || KelIsBorrowRecord(node);
}

static KelViewAnchor* KelFindAnchor(SwigPyObject* object)
{
    if (!object) return nullptr;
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
    return KelFindAnchor(KelNativeOf(object));
}

// Gives a non-owning result its anchor (once).
static KelViewAnchor* KelMarkView(PyObject* view)
{
    if (!view || view == Py_None) return nullptr;
    SwigPyObject* viewThis = KelNativeOf(view);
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

// The native pointer object of a chain that holds the object at address (a frame's holds a shared pointer to
// it); the first one of the chain when none does.
static SwigPyObject* KelNodeHolding(PyObject* object, const void* address)
{
    SwigPyObject* first = KelNativeOf(object);
    for (SwigPyObject* node = first; node; node = reinterpret_cast<SwigPyObject*>(node->next)) {
        if (KelIsPrivateNode(node) || !node->ptr) continue;
        if (node->ptr == address) return node;
        if (node->ty == SWIGTYPE_p_std__shared_ptrT_kel__api__Frame_t &&
            static_cast<const std::shared_ptr<kel::api::Frame>*>(node->ptr)->get() == address)
            return node;
    }
    return first;
}

// The view keeps its owner (the native object at ownerAddress that object stands for) alive; an element view
// also checks, on each use, that its element is still there.
static KelViewAnchor* KelKeepOwner(PyObject* view, PyObject* object, const void* ownerAddress,
                                   KelElementCheck elementStillThere = nullptr)
{
    SwigPyObject* owner = KelNodeHolding(object, ownerAddress);
    if (!owner) return nullptr;
    KelViewAnchor* anchor = KelMarkView(view);
    if (!anchor || anchor->owner) return anchor;
    Py_INCREF(reinterpret_cast<PyObject*>(owner));
    anchor->owner = owner;
    anchor->elementStillThere = elementStillThere;
    return anchor;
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

// A map whose elements are borrowed from an element object (the map classes): whether that object still covers
// them, and if so the element object to check in turn (none when the map borrows nothing now).
static bool KelBorrowedElementsStillCovered(SwigPyObject* map, SwigPyObject** source);

// A native pointer object is usable while the objects it was read from still exist and, for element views, the
// element is still inside its owner's storage. The check follows every such link however long the chain (a
// coordinate of an element of a map that borrows from an element of another map, ...), each object once.
static bool KelStillValid(SwigPyObject* start)
{
    std::vector<SwigPyObject*> pending{start};
    std::unordered_set<SwigPyObject*> seen;
    while (!pending.empty()) {
        SwigPyObject* node = pending.back();
        pending.pop_back();
        if (node != start && !seen.insert(node).second) continue;
        SwigPyObject* source = nullptr;
        if (!KelBorrowedElementsStillCovered(node, &source)) return false;
        if (source) pending.push_back(source);
        KelViewAnchor* anchor = KelFindAnchor(node);
        if (!anchor || !anchor->owner) continue;
        SwigPyObject* owner = anchor->owner;
        if (!owner->ptr) return false;  // the owner was destroyed
        if (anchor->elementStillThere &&
            !anchor->elementStillThere(reinterpret_cast<PyObject*>(owner), node->ptr))
            return false;
        pending.push_back(owner);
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
static SwigPyObject* KelConvertedNode(SwigPyObject* first, swig_type_info* type)
{
    if (!type) return nullptr;
    for (SwigPyObject* node = first; node; node = reinterpret_cast<SwigPyObject*>(node->next))
        if (node->ty == type || SWIG_TypeCheck(node->ty->name, type)) return node;
    return nullptr;
}

static int KelConvertPtrAndOwn(PyObject* object, void** pointer, swig_type_info* type, int flags, int* own)
{
    if (object && object != Py_None) {
        bool failed = false;
        SwigPyObject* native = KelNativeOf(object, &failed);
        if (failed) {
            kel_conversion_error = true;
            return SWIG_ERROR;
        }
        if (!native) return SWIG_ERROR;
        object = reinterpret_cast<PyObject*>(native);
    }
    const bool destroying = (flags & SWIG_POINTER_DISOWN) != 0;
    SwigPyObject* converted = object && object != Py_None ? KelConvertedNode(KelNativeOf(object), type) : nullptr;
    if (destroying && converted && KelFindAnchor(converted))
        return KelRefuseConversion(PyExc_ValueError, "a view cannot be destroyed: it does not own its native object");
    const int result = SWIG_Python_ConvertPtrAndOwn(object, pointer, type, flags, own);
    if (!SWIG_IsOK(result) || !converted) return result;
    if (destroying) {
        converted->ptr = nullptr;
    } else if (!KelStillValid(converted)) {
        return KelRefuseConversion(PyExc_ReferenceError,
                                   "the view outlived the storage it showed (its element moved or its owner is gone)");
    }
    return result;
}
#undef SWIG_ConvertPtr
#define SWIG_ConvertPtr(obj, pptr, type, flags) KelConvertPtrAndOwn(obj, pptr, type, flags, nullptr)

// Whether the object converted to the type has not been destroyed since (by Python code a later conversion ran).
static bool KelStillThere(PyObject* object, swig_type_info* type)
{
    const SwigPyObject* converted = KelConvertedNode(KelNativeOf(object), type);
    return !converted || converted->ptr;
}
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

// The native objects whose destroy hooks are running: the temporary that a hook is handed must not come to own
// its object again (its death would run the hook once more, with a new temporary, without end).
static thread_local std::vector<void*> kel_being_destroyed;

// own(True) and acquire() of the native pointer object refuse a view (it would destroy what it only shows) and an
// object that is being destroyed.
static PyObject* KelAcquire(PyObject* object, PyObject*)
{
    if (KelFindAnchor(reinterpret_cast<SwigPyObject*>(object))) {
        PyErr_SetString(PyExc_ValueError, "a view cannot own its native object");
        return nullptr;
    }
    void* native = reinterpret_cast<SwigPyObject*>(object)->ptr;
    if (native && std::find(kel_being_destroyed.begin(), kel_being_destroyed.end(), native) != kel_being_destroyed.end()) {
        PyErr_SetString(PyExc_ValueError, "the native object is being destroyed: it cannot be owned again");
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
    if (KelIsPrivateNode(reinterpret_cast<SwigPyObject*>(next))) {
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
    PyObject* existing = nullptr;
    const int found = KelResolveThis(objects[0], &existing);
    if (found < 0) return nullptr;
    if (found) {
        PyObject* result = KelAppend(existing, objects[1]);
        Py_DECREF(existing);
        return result;
    }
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

// next() and the text form pass over the module's own records in a chain (view anchors, borrow records).
static PyObject* KelNext(PyObject* object, PyObject*)
{
    for (auto* node = reinterpret_cast<SwigPyObject*>(reinterpret_cast<SwigPyObject*>(object)->next); node;
         node = reinterpret_cast<SwigPyObject*>(node->next)) {
        if (KelIsPrivateNode(node)) continue;
        Py_INCREF(reinterpret_cast<PyObject*>(node));
        return reinterpret_cast<PyObject*>(node);
    }
    Py_RETURN_NONE;
}

// The text form of a chain, built in one pass however long the chain.
static PyObject* KelNativePointerText(PyObject* object)
{
    PyObject* parts = PyList_New(0);
    if (!parts) return nullptr;
    for (auto* node = reinterpret_cast<SwigPyObject*>(object); node; node = reinterpret_cast<SwigPyObject*>(node->next)) {
        if (node != reinterpret_cast<SwigPyObject*>(object) && KelIsPrivateNode(node)) continue;
        const char* name = SWIG_TypePrettyName(node->ty);
        PyObject* part = PyUnicode_FromFormat("<Swig Object of type '%s' at %p>", name ? name : "unknown",
                                              static_cast<void*>(node));
        if (!part || PyList_Append(parts, part) < 0) {
            Py_XDECREF(part);
            Py_DECREF(parts);
            return nullptr;
        }
        Py_DECREF(part);
    }
    PyObject* empty = PyUnicode_FromString("");
    PyObject* text = empty ? PyUnicode_Join(empty, parts) : nullptr;
    Py_XDECREF(empty);
    Py_DECREF(parts);
    return text;
}
static PyObject* KelNativePointerTextMethod(PyObject* object, PyObject*) { return KelNativePointerText(object); }

// The death of a native pointer object: the objects chained behind it are dropped one after the other, not
// each from within the death of the one before (a long chain would exhaust the stack), and while its destroy
// hook runs its native object cannot be owned again.
static destructor kel_native_pointer_dealloc = nullptr;
static void KelNativePointerDealloc(PyObject* object)
{
    auto* node = reinterpret_cast<SwigPyObject*>(object);
    PyObject* next = node->next;
    node->next = nullptr;
    const bool destroying = node->own == SWIG_POINTER_OWN && node->ptr;
    if (destroying) kel_being_destroyed.push_back(node->ptr);
    kel_native_pointer_dealloc(object);
    if (destroying) kel_being_destroyed.pop_back();
    if (!next) return;
    static thread_local std::vector<PyObject*> dropping;
    static thread_local bool draining = false;
    dropping.push_back(next);
    if (draining) return;
    draining = true;
    while (!dropping.empty()) {
        PyObject* chained = dropping.back();
        dropping.pop_back();
        Py_DECREF(chained);
    }
    draining = false;
}

static void KelGuardNativePointerMethods()
{
    static PyMethodDef acquire = {"acquire", KelAcquire, METH_NOARGS, "acquires ownership of the pointer"};
    static PyMethodDef own = {"own", KelOwn, METH_VARARGS, "returns/sets ownership of the pointer"};
    static PyMethodDef append = {"append", KelAppend, METH_O, "appends another 'this' object"};
    static PyMethodDef next = {"next", KelNext, METH_NOARGS, "returns the next 'this' object"};
    static PyMethodDef repr = {"__repr__", KelNativePointerTextMethod, METH_NOARGS, "returns object representation"};
    PyTypeObject* type = SwigPyObject_type();
    for (PyMethodDef* method : {&acquire, &own, &append, &next, &repr}) {
        PyObject* descriptor = PyDescr_NewMethod(type, method);
        if (!descriptor || PyDict_SetItemString(type->tp_dict, method->ml_name, descriptor) < 0) PyErr_Clear();
        Py_XDECREF(descriptor);
    }
    type->tp_repr = KelNativePointerText;
    if (type->tp_dealloc != KelNativePointerDealloc) {
        kel_native_pointer_dealloc = type->tp_dealloc;
        type->tp_dealloc = KelNativePointerDealloc;
    }
    PyType_Modified(type);
}

// Every module function resolves its arguments before it converts any (see KelResolveThis): the function object
// under each name calls the generated function with the native pointer objects in place of the arguments that
// stand for one. Registration and instance set-up take the Python objects themselves.
struct KelCallScope {
    size_t notNativeMark = kel_not_native.size();
    size_t keptMark = kel_kept_nodes.size();
    KelCallScope() { ++kel_call_depth; }
    ~KelCallScope()
    {
        kel_not_native.resize(notNativeMark);
        if (--kel_call_depth == 0) keptMark = 0;  // also what was resolved outside any call
        while (kel_kept_nodes.size() > keptMark) {
            PyObject* node = kel_kept_nodes.back();
            kel_kept_nodes.pop_back();
            Py_DECREF(node);
        }
    }
};

// New reference: the argument's native pointer object, or the argument itself (remembered as standing for none);
// null with the error set.
static PyObject* KelResolveArgument(PyObject* argument)
{
    // Instances of the built-in and other static types (numbers, texts, arrays) have no attribute "this".
    const bool plain = !(Py_TYPE(argument)->tp_flags & Py_TPFLAGS_HEAPTYPE) && !SwigPyObject_Check(argument);
    PyObject* node = nullptr;
    const int found = argument == Py_None || plain ? 0 : KelResolveThis(argument, &node);
    if (found < 0) return nullptr;
    if (found) return node;
    if (argument != Py_None) kel_not_native.push_back(argument);
    Py_INCREF(argument);
    return argument;
}

static PyObject* KelFunctionOf(PyObject* capsule)
{
    return static_cast<PyObject*>(PyCapsule_GetPointer(capsule, "kel.function"));
}

static PyObject* KelCallResolved(PyObject* capsule, PyObject* args)
{
    PyObject* function = KelFunctionOf(capsule);
    if (!function) return nullptr;
    KelCallScope scope;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    PyObject* resolved = PyTuple_New(count);
    if (!resolved) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* argument = KelResolveArgument(PyTuple_GET_ITEM(args, i));
        if (!argument) {
            Py_DECREF(resolved);
            return nullptr;
        }
        PyTuple_SET_ITEM(resolved, i, argument);
    }
    PyObject* result = PyCFunction_GET_FUNCTION(function)(PyCFunction_GET_SELF(function), resolved);
    Py_DECREF(resolved);
    return result;
}

// One argument. A destroy hook is called so by a dying native pointer object, which is passed on untouched.
static PyObject* KelCallResolvedOne(PyObject* capsule, PyObject* argument)
{
    PyObject* function = KelFunctionOf(capsule);
    if (!function) return nullptr;
    KelCallScope scope;
    if (SwigPyObject_Check(argument)) return PyCFunction_GET_FUNCTION(function)(PyCFunction_GET_SELF(function), argument);
    PyObject* resolved = KelResolveArgument(argument);
    if (!resolved) return nullptr;
    PyObject* result = PyCFunction_GET_FUNCTION(function)(PyCFunction_GET_SELF(function), resolved);
    Py_DECREF(resolved);
    return result;
}

static void KelDropFunction(PyObject* capsule) { Py_XDECREF(KelFunctionOf(capsule)); }

static bool KelTakesPythonObjects(const std::string& name)
{
    auto endsWith = [&](const std::string& suffix) {
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return name.rfind("SWIG_", 0) == 0 || endsWith("_swigregister") || endsWith("_swiginit");
}

// proxyMethods: the table the proxy module makes its methods from (the same functions, documented for methods);
// they are made with the module function's capsule, so they resolve in the same way.
static void KelResolveArgumentsOfModuleFunctions(PyObject* module, PyMethodDef* proxyMethods)
{
    static std::deque<PyMethodDef> definitions;  // live as long as the module's functions
    PyObject* dict = PyModule_GetDict(module);
    PyObject* moduleName = PyModule_GetNameObject(module);
    PyObject* names = dict && moduleName ? PyDict_Keys(dict) : nullptr;
    for (Py_ssize_t i = 0; names && i < PyList_GET_SIZE(names); ++i) {
        PyObject* name = PyList_GET_ITEM(names, i);
        PyObject* function = PyDict_GetItem(dict, name);
        const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        if (!text || !function || !PyCFunction_Check(function) || KelTakesPythonObjects(text)) continue;
        const int flags = PyCFunction_GET_FLAGS(function);
        if (flags != METH_VARARGS && flags != METH_O) continue;
        const PyMethodDef* original = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
        definitions.push_back({original->ml_name, flags == METH_O ? KelCallResolvedOne : KelCallResolved, flags,
                               original->ml_doc});
        Py_INCREF(function);
        PyObject* capsule = PyCapsule_New(function, "kel.function", KelDropFunction);
        if (!capsule) Py_DECREF(function);
        PyObject* resolving = capsule ? PyCFunction_NewEx(&definitions.back(), capsule, moduleName) : nullptr;
        if (!resolving || PyDict_SetItem(dict, name, resolving) < 0) PyErr_Clear();
        Py_XDECREF(resolving);
        Py_XDECREF(capsule);
        for (PyMethodDef* method = proxyMethods; method->ml_name; ++method)
            if (method->ml_flags == flags && std::strcmp(method->ml_name, text) == 0)
                method->ml_meth = definitions.back().ml_meth;
    }
    Py_XDECREF(names);
    Py_XDECREF(moduleName);
    PyErr_Clear();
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

%header %{
// cvar: a name holding a zero byte names no variable (SWIG's lookup would read the name up to that byte).
static getattrfunc kel_variable_get = nullptr;
static setattrfunc kel_variable_set = nullptr;
static const char* KelVariableName(PyObject* name)
{
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    if (text && std::strlen(text) == static_cast<size_t>(size)) return text;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_AttributeError, "Unknown C global variable '%U'", name);
    return nullptr;
}
static PyObject* KelVariableGet(PyObject* variables, PyObject* name)
{
    const char* text = KelVariableName(name);
    return text ? kel_variable_get(variables, const_cast<char*>(text)) : nullptr;
}
static int KelVariableSet(PyObject* variables, PyObject* name, PyObject* value)
{
    const char* text = KelVariableName(name);
    return text ? kel_variable_set(variables, const_cast<char*>(text), value) : -1;
}
static void KelGuardVariableNames()
{
    PyTypeObject* type = swig_varlink_type();
    if (!type || kel_variable_get || !type->tp_getattr || !type->tp_setattr) return;
    kel_variable_get = type->tp_getattr;
    kel_variable_set = type->tp_setattr;
    type->tp_getattro = KelVariableGet;
    type->tp_setattro = KelVariableSet;
}
%}

%init %{
  KelGuardNativePointerMethods();
  KelGuardVariableNames();
  KelRewriteDocumentation(SwigMethods);
%}

// The object must still exist once all arguments are converted: converting a sequence runs its Python code. (A
// destroy function has taken the object's address from its native pointer object by then.)
%typemap(check, noblock=1) SWIGTYPE *self, SWIGTYPE const *self {
  if (!$1 && !KelNullObjectAllowed("$symname")) {
    SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
  }
  if ($1 && std::strncmp("$symname", "delete_", 7) != 0 && !KelStillThere(swig_obj[0], $1_descriptor)) {
    PyErr_SetString(PyExc_ReferenceError, "in method '$symname': the object was destroyed while its arguments were converted");
    SWIG_fail;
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
  KelKeepOwner($result, swig_obj[0], arg1);
}
%enddef

// An element view: also refused once its element left the storage of the object it was read from.
%define %kel_element_view_of_self(DECL, ELEMENT_CHECK)
%typemap(ret, noblock=1) DECL {
  KelKeepOwner($result, swig_obj[0], arg1, ELEMENT_CHECK);
}
%enddef
