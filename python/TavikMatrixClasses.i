// The matrix and map classes, in the module's class order: the element type, the two matrix interfaces, the
// maps, then the two element classes. Their templates are declared in TavikMatrix.i and TavikMaps.i.

// Before the class, whose TypeName is the first variable of cvar.
%constant int MatTypeFloat32_f_TypeSize = sizeof(float);
%template(MatTypeFloat32_f) kel::api::MatType<kel::api::float32_t>;
%template(MatInterfacePoint3Float2D) kel::api::MatInterface<kel::api::Point3<float>, 2>;
%template(MatInterfaceDepthFloat2D) kel::api::MatInterface<kel::api::Scalar<float>, 2>;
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

%template(Point3_32f) kel::api::Point3<kel::api::float32_t>;
%template(Depth_32f) kel::api::Scalar<kel::api::float32_t>;
