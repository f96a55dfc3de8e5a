"""Documentation texts of the extension's functions: one entry per overload, each its signature line and, when it
has parameters, a "Parameters:" block with one line per parameter and its native type; the last entry names the
module function and lists the object (self) with the native type that the function's argument errors name."""
import re

import pytest

import kelPython3Linux as k
import _kelPython3Linux as ext


def parameters(*lines):
    return "\nParameters:\n" + "".join("    " + line + "\n" for line in lines) + "\n"


PLY_FLAGS = ["BinaryFile=True", "NormalizeTexture=True", "StorePointCloud=True", "StoreNormalMap=True",
             "StoreDepthMap=True", "StoreTexture=True", "StoreConfidenceMap=True", "Unordered=False"]


def save_as_ply_entry(flag_count):
    flags = PLY_FLAGS[:flag_count]
    name = "Frame_SaveAsPly(Frame self, " if flag_count == 0 else "SaveAsPly("
    own = ["self: kel::api::Frame const *"] if flag_count == 0 else []
    return (name + ", ".join(["std::string const & FilePath"] + ["bool " + f for f in flags]) + ") -> bool\n"
            + parameters(*own, "FilePath: std::string const &", *(f.split("=")[0] + ": bool" for f in flags)))


SCALAR_MAP = "kel::api::Mat2D< kel::api::Depth_32f >"
SIZE_ND = "std::vector< int,std::allocator< int > > const &"
LIST = "std::vector< kel::api::TavikDeviceInformation >"
LIST_ALLOCATED = "std::vector< kel::api::TavikDeviceInformation,std::allocator< kel::api::TavikDeviceInformation > >"

DOCUMENTATION = [
    # Without parameters: the bare signature line.
    ("new_TavikFactory", "new_TavikFactory() -> TavikFactory"),
    ("new_Frame", "new_Frame() -> Frame"),
    ("new_TavikStatus", "new_TavikStatus() -> TavikStatus"),
    ("MatInterfacePoint3Float2D_GetElementSize", "MatInterfacePoint3Float2D_GetElementSize() -> std::size_t"),
    ("MatInterfaceDepthFloat2D_GetElementName", "MatInterfaceDepthFloat2D_GetElementName() -> std::string"),
    # Constructors: the class's forms, then new_<Class>; no object.
    ("new_TavikSize", "\nTavikSize()\nTavikSize(int _Width, int _Height)\n" + parameters("_Width: int", "_Height: int")
                      + "new_TavikSize(TavikSize Other) -> TavikSize\n"
                      + parameters("Other: kel::api::TavikSize const &")),
    # The object alone: its line, with " const *" for a const method.
    ("TavikSize_Area", "\nTavikSize_Area(TavikSize self) -> int\n" + parameters("self: kel::api::TavikSize const *")),
    ("delete_TavikSize", "\ndelete_TavikSize(TavikSize self)\n" + parameters("self: kel::api::TavikSize *")),
    ("MatTypeFloat32_f_floatref", "\nMatTypeFloat32_f_floatref(MatTypeFloat32_f self) -> float &\n"
                                  + parameters("self: kel::api::MatType< kel::api::float32_t > *")),
    ("Point3_32f_x_get", "\nPoint3_32f_x_get(Point3_32f self) -> MatTypeFloat32_f\n"
                         + parameters("self: kel::api::Point3< kel::api::float32_t > *")),
    ("FrameInfo_SensorXAxis_get", "\nFrameInfo_SensorXAxis_get(FrameInfo self) -> kel::api::Point3_64f *\n"
                                  + parameters("self: kel::api::FrameInfo *")),
    ("Frame_DepthMap_get", "\nFrame_DepthMap_get(Frame self) -> DepthMap32f\n" + parameters("self: kel::api::Frame *")),
    ("MatInterfacePoint3Float2D_GetElementsCount",
     "\nMatInterfacePoint3Float2D_GetElementsCount(MatInterfacePoint3Float2D self) -> size_t\n"
     + parameters("self: kel::api::MatInterface< kel::api::Point3_32f,2 > const *")),
    # A member setter names its value after the member.
    ("Frame_Successful_set", "\nFrame_Successful_set(Frame self, bool Successful)\n"
                             + parameters("self: kel::api::Frame *", "Successful: bool")),
    # Overloads in dispatch order, the methods as the class offers them, then the module function.
    ("TavikTimeout___eq__", "\n__eq__(int const & Other) -> bool\n" + parameters("Other: int const &")
                            + "__eq__(TavikTimeout Other) -> bool\n" + parameters("Other: kel::api::TavikTimeout const &")
                            + "TavikTimeout___eq__(TavikTimeout self, kel::api::TavikTimeout::Value const & Other) -> bool\n"
                            + parameters("self: kel::api::TavikTimeout const *",
                                         "Other: kel::api::TavikTimeout::Value const &")),
    ("PTavik_GetFrame", "\nGetFrame(TavikTimeout Timeout=LastStored) -> kel::api::PFrame\n"
                        + parameters("Timeout: kel::api::TavikTimeout")
                        + "PTavik_GetFrame(PTavik self, TavikTimeout Timeout, double & RealDuration, bool PrintError=True)"
                          " -> kel::api::PFrame\n"
                        + parameters("self: kel::api::PTavik *", "Timeout: kel::api::TavikTimeout",
                                     "RealDuration: double &", "PrintError: bool")),
    ("Frame_SaveAsPly", "\n" + "".join(save_as_ply_entry(n) for n in range(8, -1, -1))),
    # The device list: its native member types; __setslice__ documents its list with the default.
    ("new_TavikDeviceInformationVector",
     "\nTavikDeviceInformationVector()\nTavikDeviceInformationVector(TavikDeviceInformationVector arg2)\n"
     + parameters("arg2: " + LIST + " const &")
     + "TavikDeviceInformationVector(" + LIST + "::size_type size)\n" + parameters("size: " + LIST + "::size_type")
     + "new_TavikDeviceInformationVector(" + LIST + "::size_type size, TavikDeviceInformation value)"
       " -> TavikDeviceInformationVector\n"
     + parameters("size: " + LIST + "::size_type", "value: " + LIST + "::value_type const &")),
    ("TavikDeviceInformationVector___setslice__",
     "\nTavikDeviceInformationVector___setslice__(TavikDeviceInformationVector self, " + LIST + "::difference_type i, "
     + LIST + "::difference_type j, TavikDeviceInformationVector v=" + LIST_ALLOCATED + "())\n"
     + parameters("self: " + LIST + " *", "i: " + LIST + "::difference_type", "j: " + LIST + "::difference_type",
                  "v: " + LIST_ALLOCATED + " const &")),
    ("TavikDeviceInformationVector___getitem__",
     "\n__getitem__(PySliceObject * slice) -> TavikDeviceInformationVector\n" + parameters("slice: PySliceObject *")
     + "TavikDeviceInformationVector___getitem__(TavikDeviceInformationVector self, " + LIST + "::difference_type i)"
       " -> TavikDeviceInformation\n"
     + parameters("self: " + LIST + " const *", "i: " + LIST + "::difference_type")),
    # Functions without an object list their first parameter as any other.
    ("floatP_assign", "\nfloatP_assign(float * obj, float value)\n" + parameters("obj: float *", "value: float")),
    # The maps: native types spelled with the library's element aliases; the scalar map type is named DepthMap32f
    # in ConfidenceMap32f's texts too.
    ("ConfidenceMap32f_Size_get", "\nConfidenceMap32f_Size_get(DepthMap32f self) -> TavikSize\n"
                                  + parameters("self: " + SCALAR_MAP + " *")),
    ("ConfidenceMap32f_Resize", "\nResize(std::vector< int,std::allocator< int > > const & SizeND) -> bool\n"
                                + parameters("SizeND: " + SIZE_ND)
                                + "ConfidenceMap32f_Resize(DepthMap32f self, TavikSize Size) -> bool\n"
                                + parameters("self: " + SCALAR_MAP + " *", "Size: kel::api::TavikSize const &")),
    ("ConfidenceMap32f_GetChannelCopy",
     "\nConfidenceMap32f_GetChannelCopy(DepthMap32f self, DepthMap32f OutputMat, int ChannelIndex) -> bool\n"
     + parameters("self: " + SCALAR_MAP + " const *",
                  "OutputMat: kel::api::Mat2D< kel::api::Scalar< kel::api::Scalar< float >::ElementChannelType > > &",
                  "ChannelIndex: int")),
    ("DepthMap32f_ConvertTo2DArray", "\nDepthMap32f_ConvertTo2DArray(DepthMap32f self, float * mat2DArray)\n"
                                     + parameters("self: " + SCALAR_MAP + " *", "mat2DArray: float *")),
    ("PointCloud32f_GetChannelCopy",
     "\nPointCloud32f_GetChannelCopy(PointCloud32f self, DepthMap32f OutputMat, int ChannelIndex) -> bool\n"
     + parameters("self: kel::api::Mat2D< kel::api::Point3_32f > const *",
                  "OutputMat: kel::api::Mat2D< kel::api::Scalar< kel::api::Point3< float >::ElementChannelType > > &",
                  "ChannelIndex: int")),
]


@pytest.mark.parametrize("function, text", DOCUMENTATION, ids=[d[0] for d in DOCUMENTATION])
def test_documentation_texts(function, text):
    assert getattr(ext, function).__doc__ == text


def documented_functions():
    """Every module function but the class-registration functions and the instance-method helpers."""
    return sorted(name for name in dir(ext) if callable(getattr(ext, name)) and not name.startswith(("_", "SWIG_"))
                  and not name.endswith(("_swigregister", "_swiginit")))


ENTRY = re.compile(r"(?P<name>\w+)\((?P<parameters>[^\n]*)\)(?: -> [^\n]+)?\n"
                   r"(?:\nParameters:\n(?P<lines>(?:    \w+: [^\n]+\n)+)\n)?")


def parameter_names(signature):
    return [part.split("=")[0].split()[-1] for part in signature.split(", ")] if signature else []


@pytest.mark.parametrize("function", documented_functions())
def test_documentation_form(function):
    doc = getattr(ext, function).__doc__
    assert doc, "no documentation"
    if "\n" not in doc:  # a function without parameters: its bare signature
        assert re.fullmatch(re.escape(function) + r"\(\)(?: -> .+)?", doc)
        return
    assert doc.startswith("\n")
    entries = list(ENTRY.finditer(doc, 1))
    assert entries and "".join(entry.group(0) for entry in entries) == doc[1:], "not a list of entries"
    *methods, last = entries
    assert last["name"] == function and all(entry["name"] != function for entry in methods)
    for entry in entries:
        documented = re.findall(r"^    (\w+): ", entry["lines"] or "", re.M)
        assert documented == parameter_names(entry["parameters"]), entry.group(0)
    assert "self" not in [name for entry in methods for name in parameter_names(entry["parameters"])]


def object_line(function):
    last = list(ENTRY.finditer(getattr(ext, function).__doc__ or ""))[-1:]
    found = re.search(r"^    self: (.+)$", last[0]["lines"] or "", re.M) if last else None
    return found.group(1) if found else None


def argument_count(function):
    return len(parameter_names(list(ENTRY.finditer(getattr(ext, function).__doc__))[-1]["parameters"]))


@pytest.mark.parametrize("function", [f for f in documented_functions() if object_line(f)])
def test_object_line_names_the_type_of_the_argument_errors(function):
    # A foreign object in its place: the argument error of argument 1, which no function gives for a valid object.
    try:
        getattr(ext, function)(*[object()] * argument_count(function))
        named = None
    except Exception as error:
        named = re.fullmatch(r"in method '%s', argument 1 of type '(.+)'" % function, str(error))
    if not named:
        pytest.skip("argument 1 is refused by overload dispatch, whose message names no type")
    # ConfidenceMap32f's messages spell the class with the intensity alias, its documentation as DepthMap32f.
    assert object_line(function) == named.group(1).replace("Intensity_32f", "Depth_32f")

