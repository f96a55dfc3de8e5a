// Conventions shared by every class of the module: argument checks in overload dispatch, the error raised when
// no overload fits, exceptions of the library code compiled into the module, views that keep their owner
// alive, and native objects without a Python class that are still freed.

%begin %{
// NumPy's C interface, used by the array conversions of the maps; the module's own symbol for its API table.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kelPython3Linux_ARRAY_API
%}

%{
#include <numpy/arrayobject.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
%}

// Every function documents its Python signatures, one entry per overload, with the native parameter types.
%feature("autodoc", "2");

// Overload dispatch that finds no matching overload raises NotImplementedError with SWIG's usual text (a
// TypeError that a check left behind is dropped: the message lists the prototypes instead).
%header %{
static void KelRaiseNoOverload(const char* message)
{
    PyErr_Clear();
    PyErr_SetString(PyExc_NotImplementedError, message);
}
#define SWIG_Python_RaiseOrModifyTypeError KelRaiseNoOverload
%}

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
// ending the process.
%exception {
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
  }
}

%header %{
// Refusal of an argument value that the conversion cannot see (an ownership mode, an index outside a map).
struct KelValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Views keep their owner alive. A view's native pointer object gets an anchor chained behind it: a native
// pointer object of a private type, outside the module's type table, that holds one reference to the owner and
// drops it when the view dies. Anchors never match a parameter type, so argument conversion, which walks the
// chain, passes over them.
static PyObject* KelDropAnchor(PyObject*, PyObject* anchor)
{
    PyObject* owner = static_cast<PyObject*>(reinterpret_cast<SwigPyObject*>(anchor)->ptr);
    Py_XDECREF(owner);
    Py_RETURN_NONE;
}
static PyMethodDef kel_anchor_destroy_def = {"KelDropAnchor", KelDropAnchor, METH_O, nullptr};
static SwigPyClientData kel_anchor_clientdata = {};
static swig_type_info kel_anchor_type = {"KelOwnerAnchor *", "KelOwnerAnchor *", nullptr, nullptr,
                                         &kel_anchor_clientdata, 0};

static void KelKeepOwner(PyObject* view, PyObject* owner)
{
    if (!view || !owner || view == Py_None || owner == Py_None) return;
    SwigPyObject* viewThis = SWIG_Python_GetSwigThis(view);
    if (!viewThis) return;
    if (!kel_anchor_clientdata.destroy) {
        kel_anchor_clientdata.destroy = PyCFunction_New(&kel_anchor_destroy_def, nullptr);
        if (!kel_anchor_clientdata.destroy) { PyErr_Clear(); return; }
    }
    Py_INCREF(owner);
    PyObject* anchor = SwigPyObject_New(owner, &kel_anchor_type, SWIG_POINTER_OWN);
    if (!anchor) { Py_DECREF(owner); PyErr_Clear(); return; }
    SwigPyObject* last = viewThis;
    while (last->next) last = reinterpret_cast<SwigPyObject*>(last->next);
    last->next = anchor;
}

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
