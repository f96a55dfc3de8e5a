"""Module initialisation, constants, cvar, and the argument conversion and overload rules."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import kelPython3Linux as k
import _kelPython3Linux as ext

NUMPY_IMPORT_ERROR = "numpy.core.multiarray failed to import"

CONSTANTS_IN_ORDER = [
    ("SHARED_PTR_DISOWN", 0), ("TAVIK_SCANNER_ON", 1), ("TAVIK_CAMERA_ON", 0), ("TAVIK_DEVICE_TYPES_COUNT", 1),
    ("TavikTriggerMode_Freerun", 0), ("TavikTriggerMode_Software", 1), ("TavikTriggerMode_Hardware", 2),
    ("TavikTriggerMode_NoValue", 3), ("TavikTriggerSignalMode_Rising", 0), ("TavikTriggerSignalMode_Falling", 1),
    ("TavikTriggerSignalMode_NoValue", 2), ("TavikTimeout_ZeroTimeout", 0), ("TavikTimeout_Infinity", -1),
    ("TavikTimeout_LastStored", -2), ("TavikTimeout_Default", -3), ("TAVIK_OPERATION_TIMEOUT_DEFAULT", 10000),
    ("TavikDeviceType_TavikScanner", 0), ("TavikDeviceType_NoValue", 1), ("TavikDeviceType_TavikDeviceTypesCount", 1),
    ("MatTypeFloat32_f_TypeSize", 4), ("cvar", None),
    ("MatInterfacePoint3Float2D_CopyData", 0), ("MatInterfacePoint3Float2D_NoCopyNoOwnership", 1),
    ("MatInterfacePoint3Float2D_NoCopyFullOwnership", 2), ("MatInterfaceDepthFloat2D_CopyData", 0),
    ("MatInterfaceDepthFloat2D_NoCopyNoOwnership", 1), ("MatInterfaceDepthFloat2D_NoCopyFullOwnership", 2),
]


def test_constants_are_plain_ints_in_order_in_both_modules():
    names = [name for name, value in vars(ext).items() if type(value) is int or name == "cvar"]
    assert names == [name for name, _ in CONSTANTS_IN_ORDER]
    for name, value in CONSTANTS_IN_ORDER:
        if value is not None:
            assert type(getattr(k, name)) is int and getattr(k, name) == value, name


# The native types of the class table, and the eleven typed features the type table also knows.
CLASS_TYPES = [
    "swig::SwigPyIterator *", "kel::api::TavikSize *", "kel::api::TavikConnectionStatus *", "kel::api::FrameInfo *",
    "std::shared_ptr< kel::api::Frame > *", "kel::api::TavikCapturingMode *", "kel::api::TavikCapturingSettings *",
    "kel::api::TavikStatus *", "kel::api::TavikTriggerMode *", "kel::api::TavikTriggerSignalMode *",
    "kel::api::TavikTimeout *", "kel::api::TavikProcessingSettings *", "kel::api::FrameOutputSettings *",
    "kel::api::TavikFeatureInterface *", "kel::api::TavikInterface *", "kel::api::TavikDeviceType *",
    "kel::api::PTavik *", "kel::api::Tavik *", "kel::api::TavikDeviceInformation *", "kel::api::TavikFactory *",
    "kel::api::MatType< float > *", "kel::api::MatInterface< kel::api::Point3< float >,2 > *",
    "kel::api::MatInterface< kel::api::Scalar< float >,2 > *", "kel::api::Mat2D< kel::api::Point3< float > > *",
    "kel::api::Mat2D< kel::api::Scalar< float > > *", "kel::api::Point3< float > *", "kel::api::Scalar< float > *",
    "std::vector< kel::api::TavikDeviceInformation > *",
]
FEATURE_TYPES = ["kel::api::TavikFeature< %s > *" % value for value in (
    "double", "bool", "kel::api::TavikSize", "std::string", "kel::api::TavikTriggerMode", "kel::api::TavikTimeout",
    "kel::api::TavikCapturingMode", "kel::api::TavikCapturingSettings", "kel::api::TavikProcessingSettings",
    "kel::api::FrameOutputSettings", "std::vector< kel::api::TavikCapturingMode >")]


def test_classes_are_defined_and_registered_in_the_function_table_order():
    order = ["TavikDeviceInformationIterator", "TavikSize", "TavikConnectionStatus", "FrameInfo", "Frame",
             "TavikCapturingMode", "TavikCapturingSettings", "TavikStatus", "TavikTriggerMode",
             "TavikTriggerSignalMode", "TavikTimeout", "TavikProcessingSettings", "FrameOutputSettings",
             "TavikFeatureInterface", "TavikInterface", "TavikDeviceType", "PTavik", "Tavik", "TavikDeviceInformation",
             "TavikFactory", "MatTypeFloat32_f", "MatInterfacePoint3Float2D", "MatInterfaceDepthFloat2D",
             "PointCloud32f", "DepthMap32f", "ConfidenceMap32f", "Point3_32f", "Depth_32f",
             "TavikDeviceInformationVector"]
    defined = [name for name, value in vars(k).items() if isinstance(value, type) and value.__module__ == k.__name__
               and not name.startswith("_")]
    assert defined == order
    # ConfidenceMap32f's functions are DepthMap32f's under its name, added after the table.
    registration = [name[:-len("_swigregister")] for name in vars(ext) if name.endswith("_swigregister")]
    assert registration == [name for name in order if name != "ConfidenceMap32f"] + ["ConfidenceMap32f"]


def test_the_type_table_holds_55_native_types():
    # Read from the registry object, as another module of the same run time would: the capsule points at the
    # module record {types, size, ...}; each type record starts with its name and its pretty name ("a|b|..." lists
    # the spellings of one type).
    import ctypes
    import swig_runtime_data4
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    record = get_pointer(swig_runtime_data4.type_pointer_capsule, b"swig_runtime_data4.type_pointer_capsule")
    types, size = ctypes.cast(record, ctypes.POINTER(ctypes.c_void_p * 2)).contents
    assert size == 55
    entries = ctypes.cast(types, ctypes.POINTER(ctypes.c_void_p * size)).contents
    spellings = set()
    for entry in entries:
        pretty = ctypes.cast(entry + ctypes.sizeof(ctypes.c_void_p), ctypes.POINTER(ctypes.c_char_p)).contents.value
        spellings.update(pretty.decode().split("|"))
    assert [name for name in CLASS_TYPES + FEATURE_TYPES if name not in spellings] == []


def test_cvar_reads_type_name_and_refuses_writes_and_unknown_names():
    assert k.cvar.MatTypeFloat32_f_TypeName == "float32"
    assert str(k.cvar) == "(MatTypeFloat32_f_TypeName)"
    with pytest.raises(AttributeError, match=r"^Variable MatTypeFloat32_f_TypeName is read-only\.$"):
        k.cvar.MatTypeFloat32_f_TypeName = "x"
    with pytest.raises(AttributeError, match=r"^Unknown C global variable 'Other'$"):
        k.cvar.Other


IMPORT_CHECK = textwrap.dedent("""
    try:
        import kelPython3Linux
    except ImportError as error:
        print("ImportError:", error)
""")


def run_import(interpreter, extra_path=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (extra_path, env.get("PYTHONPATH")) if p)
    return subprocess.run([interpreter, "-c", IMPORT_CHECK], env=env, capture_output=True, text=True, timeout=60)


def test_import_without_numpy_raises_import_error(tmp_path):
    # A numpy package that cannot be imported stands for an interpreter without NumPy.
    (tmp_path / "numpy").mkdir()
    (tmp_path / "numpy" / "__init__.py").write_text("raise ImportError('No module named numpy')\n")
    result = run_import(sys.executable, str(tmp_path))
    assert result.stdout.strip() == "ImportError: " + NUMPY_IMPORT_ERROR


def numpy_less_interpreter():
    """Another python3 of the same version as this one that has no NumPy (the pyenv one on a developer machine)."""
    version = "import sys; print(sys.version_info[:2]); import numpy"
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(directory, "python3")
        if not os.access(candidate, os.X_OK) or os.path.realpath(candidate) == os.path.realpath(sys.executable):
            continue
        probe = subprocess.run([candidate, "-c", version], capture_output=True, text=True, timeout=60)
        if probe.stdout.strip() == str(sys.version_info[:2]) and "No module named" in probe.stderr:
            return candidate
    return None


def test_import_under_interpreter_without_numpy():
    interpreter = numpy_less_interpreter()
    if interpreter is None:
        pytest.skip("no python3 of this version without NumPy on PATH")
    assert run_import(interpreter).stdout.strip() == "ImportError: " + NUMPY_IMPORT_ERROR


def prototypes(function, *lines):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n"
            % function + "".join("    %s\n" % line for line in lines))


def set_attr(obj, name, value):
    return lambda: setattr(obj, name, value)


SIZE_PROTOTYPES = prototypes("new_TavikSize", "kel::api::TavikSize::TavikSize()",
                             "kel::api::TavikSize::TavikSize(int,int)",
                             "kel::api::TavikSize::TavikSize(kel::api::TavikSize const &)")

# (call, exception type, exact text)
CONVERSION_CASES = [
    (lambda: k.TavikSize(3), NotImplementedError, SIZE_PROTOTYPES),
    (lambda: k.TavikSize("3", 4), NotImplementedError, SIZE_PROTOTYPES),
    (lambda: k.TavikSize(2 ** 31, 1), NotImplementedError, SIZE_PROTOTYPES),
    (lambda: k.TavikSize(None), ValueError,
     "invalid null reference in method 'new_TavikSize', argument 1 of type 'kel::api::TavikSize const &'"),
    (lambda: k.TavikSize(1, 2) == 5, TypeError,
     "in method 'TavikSize___eq__', argument 2 of type 'kel::api::TavikSize const &'"),
    (lambda: k.TavikSize(1, 2) == None, ValueError,  # noqa: E711
     "invalid null reference in method 'TavikSize___eq__', argument 2 of type 'kel::api::TavikSize const &'"),
    (lambda: ext.TavikSize_Area(k.TavikStatus()), TypeError,
     "in method 'TavikSize_Area', argument 1 of type 'kel::api::TavikSize const *'"),
    (set_attr(k.TavikStatus(), "Connected", 1), TypeError,
     "in method 'TavikStatus_Connected_set', argument 2 of type 'bool'"),
    (set_attr(k.FrameOutputSettings(), "SendTexture", 1), TypeError,
     "in method 'FrameOutputSettings_SendTexture_set', argument 2 of type 'bool'"),
    (set_attr(k.TavikSize(), "Width", 2 ** 31), OverflowError,
     "in method 'TavikSize_Width_set', argument 2 of type 'int'"),
    (set_attr(k.TavikSize(), "Width", 1.5), TypeError, "in method 'TavikSize_Width_set', argument 2 of type 'int'"),
    (set_attr(k.TavikProcessingSettings(), "Confidence", "3"), TypeError,
     "in method 'TavikProcessingSettings_Confidence_set', argument 2 of type 'double'"),
    (set_attr(k.TavikDeviceInformation(), "Name", None), ValueError,
     "invalid null reference in method 'TavikDeviceInformation_Name_set', argument 2 of type 'std::string const &'"),
    (set_attr(k.TavikDeviceInformation(), "Name", b"bytes"), TypeError,
     "in method 'TavikDeviceInformation_Name_set', argument 2 of type 'std::string const &'"),
    (lambda: k.TavikTimeout(None), ValueError,
     "invalid null reference in method 'new_TavikTimeout', argument 1 of type 'std::string const &'"),
    (lambda: k.TavikDeviceType(None), ValueError,
     "invalid null reference in method 'new_TavikDeviceType', argument 1 of type 'std::string const &'"),
    (lambda: k.TavikTriggerSignalMode(None), NotImplementedError,
     prototypes("new_TavikTriggerSignalMode",
                "kel::api::TavikTriggerSignalMode::TavikTriggerSignalMode(kel::api::TavikTriggerSignalMode::Value const &)",
                "kel::api::TavikTriggerSignalMode::TavikTriggerSignalMode()")),
    (lambda: k.MatTypeFloat32_f(1e39), NotImplementedError,
     prototypes("new_MatTypeFloat32_f", "kel::api::MatType< kel::api::float32_t >::MatType()",
                "kel::api::MatType< kel::api::float32_t >::MatType(kel::api::MatType< float > const &)",
                "kel::api::MatType< kel::api::float32_t >::MatType(float const &)")),
    (lambda: k.copy_floatP(1e39), OverflowError, "in method 'copy_floatP', argument 1 of type 'float'"),
    (lambda: k.MatTypeFloat32_f(1.0) == 1.0, TypeError,
     "in method 'MatTypeFloat32_f___eq__', argument 2 of type 'kel::api::MatType< kel::api::float32_t > const &'"),
    (lambda: k.Point3_32f(1, 2), NotImplementedError,
     prototypes("new_Point3_32f", "kel::api::Point3< kel::api::float32_t >::Point3()",
                "kel::api::Point3< kel::api::float32_t >::Point3(float const &,float const &,float const &)")),
    (lambda: k.PointCloud32f(None), ValueError,
     "invalid null reference in method 'new_PointCloud32f', argument 1 of type "
     "'std::vector< int,std::allocator< int > > const &'"),
    (lambda: k.Frame().SaveAsPly(None), ValueError,
     "invalid null reference in method 'Frame_SaveAsPly', argument 2 of type 'std::string const &'"),
    (set_attr(k.Frame(), "Successful", 1), TypeError, "in method 'Frame_Successful_set', argument 2 of type 'bool'"),
    (set_attr(k.FrameInfo(), "FrameIndex", 5), TypeError,
     "in method 'FrameInfo_FrameIndex_set', argument 2 of type 'uint64_t'"),
    (set_attr(k.FrameInfo(), "FrameIndex", None), ValueError,
     "invalid null reference in method 'FrameInfo_FrameIndex_set', argument 2 of type 'uint64_t'"),
    (set_attr(k.FrameInfo(), "FrameTimestamp", "1"), TypeError,
     "in method 'FrameInfo_FrameTimestamp_set', argument 2 of type 'double'"),
    (lambda: k.TavikDeviceInformationVector().reserve(1.0), TypeError,
     "in method 'TavikDeviceInformationVector_reserve', argument 2 of type "
     "'std::vector< kel::api::TavikDeviceInformation >::size_type'"),
    (lambda: k.TavikDeviceInformationVector().reserve(-1), OverflowError,
     "in method 'TavikDeviceInformationVector_reserve', argument 2 of type "
     "'std::vector< kel::api::TavikDeviceInformation >::size_type'"),
    (lambda: k.TavikDeviceInformationVector().append(None), ValueError,
     "invalid null reference in method 'TavikDeviceInformationVector_append', argument 2 of type "
     "'std::vector< kel::api::TavikDeviceInformation >::value_type const &'"),
]


@pytest.mark.parametrize("call, error, text", CONVERSION_CASES)
def test_conversion_and_overload_errors(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == text


def test_save_as_ply_refuses_int_flags_and_too_many_flags():
    frame = k.Frame()
    for arguments in [(), ("x", 1), ("x",) + (True,) * 9]:
        with pytest.raises(NotImplementedError, match="Frame_SaveAsPly"):
            frame.SaveAsPly(*arguments)


def test_values_behave_as_the_native_types():
    assert k.TavikSize(640, 480).Area() == 307200
    size = k.TavikSize(True, 2)
    assert (size.Width, size.Height) == (1, 2)
    assert k.TavikSize(1, 2) != k.TavikSize(2, 1)
    assert k.TavikCapturingSettings().ShutterMultiplier == 1
    assert k.TavikProcessingSettings().Confidence == -1.0
    settings = k.FrameOutputSettings()
    settings.SendTexture = False
    assert not settings == k.FrameOutputSettings()
    assert k.TavikTimeout(-10) == -3 and k.TavikTimeout("1500") == 1500
    assert k.TavikTimeout("abc") == k.TavikTimeout()
    assert k.TavikTimeout(0).isNum() and not k.TavikTimeout().isNum()
    assert not (k.TavikTimeout(5) == "5")  # NotImplemented: Python's own comparison, no exception


def test_text_round_trips_as_utf8_and_lone_surrogates_are_refused():
    info = k.TavikDeviceInformation()
    info.Name = "Gerät"
    first, second = info.Name, info.Name
    assert first == "Gerät" and first is not second
    with pytest.raises(TypeError):
        info.Name = "\udcff"
    assert info.Name == "Gerät"


def test_class_typed_members_are_views_written_by_copy():
    mode = k.TavikCapturingMode()
    mode.Resolution.Width = 1280
    assert mode.Resolution.Width == 1280
    size = k.TavikSize(2, 3)
    mode.Resolution = size
    size.Width = 9
    assert (mode.Resolution.Width, mode.Resolution.Height) == (2, 3)
    with pytest.raises(ValueError):
        mode.Resolution = None
    info = k.TavikDeviceInformation()
    info.Status.Attached = True
    assert info.ConnectedToTavikControl()
