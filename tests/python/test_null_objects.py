"""None in the place of every object that a function of the extension takes: the function refuses it (or, where
the module defines it so, does nothing) and never reaches the library with it. The functions and their parameter
types are found by introspection of the extension's documentation texts; every call runs in a child interpreter."""
import re

import pytest

import _kelPython3Linux as ext
import kelPython3Linux as k
from misuse_support import run_cases

# A valid argument for each documented parameter type (None: no function of the module makes one).
SAMPLES = {
    "bool": "True", "int": "0", "int const &": "0", "double": "1.0", "float": "1.0", "float const &": "1.0",
    "size_t": "0", "ptrdiff_t": "0", "PyObject *": "np.zeros((1, 1), np.float32)", "PySliceObject *": "slice(0, 1)",
    "std::string": "'x'", "std::string const &": "'x'", "uint64_t": "k.FrameInfo().FrameIndex",
    "float *": "k.copy_floatP(1.0)", "double &": None, "std::nullptr_t": None,
    "std::shared_ptr< kel::api::Tavik > const &": None,
    "kel::api::FrameInfo *": "k.FrameInfo()",
    "kel::api::FrameOutputSettings const &": "k.FrameOutputSettings()",
    "kel::api::TavikCapturingMode const &": "k.TavikCapturingMode()",
    "kel::api::TavikCapturingSettings const &": "k.TavikCapturingSettings()",
    "kel::api::TavikProcessingSettings const &": "k.TavikProcessingSettings()",
    "kel::api::TavikConnectionStatus *": "k.TavikConnectionStatus()",
    "kel::api::TavikDeviceType": "k.TavikDeviceType(0)", "kel::api::TavikDeviceType *": "k.TavikDeviceType(0)",
    "kel::api::TavikSize *": "k.TavikSize(2, 2)", "kel::api::TavikSize const &": "k.TavikSize(2, 2)",
    "kel::api::TavikTimeout": "k.TavikTimeout(0)", "kel::api::TavikTimeout const &": "k.TavikTimeout(0)",
    "kel::api::TavikTriggerMode const &": "k.TavikTriggerMode()", "kel::api::PTavik const &": "k.PTavik()",
    "kel::api::Point3_64f *": "k.FrameInfo().SensorXAxis",
    "kel::api::Point3< float > *": "k.Point3_32f(1, 2, 3)",
    "kel::api::Point3< kel::api::float32_t > const &": "k.Point3_32f(1, 2, 3)",
    "kel::api::Scalar< float > *": "k.Depth_32f(1.0)", "kel::api::Scalar< kel::api::float32_t > const &": "k.Depth_32f(1.0)",
    "kel::api::MatType< float > *": "k.MatTypeFloat32_f(1.0)", "kel::api::MatType< float > const &": "k.MatTypeFloat32_f(1.0)",
    "kel::api::MatType< kel::api::float32_t > const &": "k.MatTypeFloat32_f(1.0)",
    "kel::api::PointCloud32f *": "k.PointCloud32f(k.TavikSize(2, 2))", "kel::api::NormalMap32f *": "k.PointCloud32f()",
    "kel::api::DepthMap32f *": "k.DepthMap32f()", "kel::api::ConfidenceMap32f *": "k.DepthMap32f()",
    "kel::api::Texture32f *": "k.DepthMap32f()",
    "kel::api::Mat2D< kel::api::Point3_32f > const &": "k.PointCloud32f(k.TavikSize(2, 2))",
    "kel::api::Mat2D< kel::api::Depth_32f > const &": "k.DepthMap32f(k.TavikSize(2, 2))",
    "kel::api::Mat2D< kel::api::Scalar< kel::api::Point3< float >::ElementChannelType > > &":
        "k.DepthMap32f(k.TavikSize(2, 2))",
    "kel::api::Mat2D< kel::api::Scalar< kel::api::Scalar< float >::ElementChannelType > > &":
        "k.DepthMap32f(k.TavikSize(2, 2))",
    "std::vector< int,std::allocator< int > > const &": "k.PointCloud32f(k.TavikSize(2, 2)).GetDimensions()",
    "std::vector< kel::api::TavikDeviceInformation > &": "k.TavikDeviceInformationVector(2)",
    "std::vector< kel::api::TavikDeviceInformation > const &": "k.TavikDeviceInformationVector(2)",
    "std::vector< kel::api::TavikDeviceInformation,std::allocator< kel::api::TavikDeviceInformation > > const &":
        "k.TavikDeviceInformationVector(2)",
    "std::vector< kel::api::TavikDeviceInformation >::difference_type": "0",
    "kel::api::TavikTimeout::Value const &": "0", "kel::api::TavikDeviceType::Value const &": "0",
    "kel::api::TavikTriggerMode::Value const &": "0", "kel::api::TavikTriggerSignalMode::Value const &": "0",
    "kel::api::MatInterface< kel::api::Point3< float >,2 >::OwnershipTransfer": "0",
    "kel::api::MatInterface< kel::api::Scalar< float >,2 >::OwnershipTransfer": "0",
    "std::vector< kel::api::TavikDeviceInformation >::size_type": "1",
    "std::vector< kel::api::TavikDeviceInformation >::value_type const &": "k.TavikDeviceInformation()",
    "std::vector< kel::api::TavikDeviceInformation >::iterator":
        "(SELF if SELF is not None else k.TavikDeviceInformationVector(2)).begin()",
    "swig::SwigPyIterator const &": "k.TavikDeviceInformationVector(2).begin()",
}
VALUE_TYPES = {"bool", "int", "int const &", "double", "float", "float const &", "size_t", "ptrdiff_t",
               "PyObject *", "PySliceObject *", "std::string", "std::string const &",
               "std::vector< kel::api::TavikDeviceInformation >::difference_type",
               "std::vector< kel::api::TavikDeviceInformation >::size_type",
               "kel::api::TavikTimeout::Value const &", "kel::api::TavikDeviceType::Value const &",
               "kel::api::TavikTriggerMode::Value const &", "kel::api::TavikTriggerSignalMode::Value const &",
               "kel::api::MatInterface< kel::api::Point3< float >,2 >::OwnershipTransfer",
               "kel::api::MatInterface< kel::api::Scalar< float >,2 >::OwnershipTransfer"}

# The object (self) of each class's functions. Factories talk to the control application (through a channel with
# a fixed name), so their functions are called only with None as the object.
OBJECTS = {
    "TavikDeviceInformationIterator": "k.TavikDeviceInformationVector(2).begin()", "TavikSize": "k.TavikSize(2, 2)",
    "TavikConnectionStatus": "k.TavikConnectionStatus()", "FrameInfo": "k.FrameInfo()", "Frame": "k.Frame()",
    "TavikCapturingMode": "k.TavikCapturingMode()", "TavikCapturingSettings": "k.TavikCapturingSettings()",
    "TavikStatus": "k.TavikStatus()", "TavikTriggerMode": "k.TavikTriggerMode()",
    "TavikTriggerSignalMode": "k.TavikTriggerSignalMode()", "TavikTimeout": "k.TavikTimeout(0)",
    "TavikProcessingSettings": "k.TavikProcessingSettings()", "FrameOutputSettings": "k.FrameOutputSettings()",
    "TavikFeatureInterface": None, "TavikInterface": "k.Tavik()", "TavikDeviceType": "k.TavikDeviceType(0)",
    "PTavik": "k.PTavik()", "Tavik": "k.Tavik()", "TavikDeviceInformation": "k.TavikDeviceInformation()",
    "TavikFactory": None, "MatTypeFloat32_f": "k.MatTypeFloat32_f(1.0)",
    "MatInterfacePoint3Float2D": "k.PointCloud32f(k.TavikSize(2, 2))",
    "MatInterfaceDepthFloat2D": "k.DepthMap32f(k.TavikSize(2, 2))",
    "PointCloud32f": "k.PointCloud32f(k.TavikSize(2, 2))", "DepthMap32f": "k.DepthMap32f(k.TavikSize(2, 2))",
    "Point3_32f": "k.Point3_32f(1, 2, 3)", "Depth_32f": "k.Depth_32f(1.0)",
    "TavikDeviceInformationVector": "k.TavikDeviceInformationVector(2)",
}
# Functions that do nothing for a null object: destroy functions, data-member setters; floatref gives None.
NOTHING_FOR_NULL = re.compile(r"^delete_|_set$|_floatref$")
# Operators that give NotImplemented for operands they do not take, so that Python falls back to its own.
NOT_IMPLEMENTED_FOR_NULL = {("TavikTimeout___eq__", 1), ("TavikDeviceInformationIterator___add__", 1),
                            ("TavikDeviceInformationIterator___sub__", 1), ("TavikDeviceInformationIterator___sub__", 2)}


def owning_class(function):
    candidates = [name for name in OBJECTS if function.startswith(name + "_")]
    return max(candidates, key=len) if candidates else None


# The array of the map conversions is documented as the float buffer it fills; the binding takes any object there.
TAKEN_AS = {"mat2DArray": "PyObject *"}


def signatures(function):
    """(has self, [parameter types]) per documented overload."""
    entries = []
    for block in re.split(r"\n(?=\w+\()", "\n" + (getattr(ext, function).__doc__ or "")):
        head = re.match(r"\s*\w+\((.*)\)", block)
        if not head:
            continue
        has_self = re.match(r"\w+ self(,|$)", head.group(1)) is not None
        lines = re.findall(r"^    (?!self:)(\w+): (.+)$", block, re.M)
        entries.append((has_self, [TAKEN_AS.get(name, kind) for name, kind in lines]))
    return entries


def cases():
    found = []
    for function in sorted(name for name in dir(ext) if callable(getattr(ext, name))):
        if function.startswith(("_", "SWIG_")) or function.endswith(("swigregister", "swiginit")):
            continue
        owner = owning_class(function) if not function.startswith("new_") else None
        if function.startswith("delete_"):
            owner = function[len("delete_"):]
        seen = set()
        for has_self, types in signatures(function) or [(True, [])]:
            samples = ([OBJECTS.get(owner)] if has_self else []) + [SAMPLES[t] for t in types]
            kinds = (["self"] if has_self else []) + types
            for position, kind in enumerate(kinds):
                if kind in VALUE_TYPES or (len(kinds), position) in seen:
                    continue
                others = samples[:position] + samples[position + 1:]
                if None in others:
                    continue  # no valid object for another place (factories, devices' native-only parameters)
                seen.add((len(kinds), position))
                args = samples[:position] + ["None"] + samples[position + 1:]
                found.append(pytest.param(len(found), function, args, position, kind,
                                          id=f"{function}-{len(kinds)}-{position + 1}"))
    return found


CASES = cases()


@pytest.fixture(scope="module")
def outcomes():
    return run_cases([(case.values[1], case.values[2]) for case in CASES])


def test_every_function_taking_an_object_is_covered():
    functions = {case.values[1] for case in CASES}
    assert len(functions) > 250
    assert {"TavikInterface_isConnected", "TavikFactory_GetDeviceList", "PTavik___nonzero__", "floatP_value",
            "floatP_assign", "MatInterfacePoint3Float2D_GetElementsCount", "TavikSize_Area"} <= functions


@pytest.mark.parametrize("index, function, args, position, kind", CASES)
def test_none_as_an_object_is_refused_without_a_crash(outcomes, index, function, args, position, kind):
    outcome = outcomes[0][index]
    assert outcome is not None and outcome["kind"] != "crash", outcome
    argument = position + 1
    null_reference = f"invalid null reference in method '{function}', argument {argument} of type '"
    if (function, argument) in NOT_IMPLEMENTED_FOR_NULL:
        assert outcome == {"kind": "return", "value": "NotImplemented"}
        return
    if kind == "self":
        if NOTHING_FOR_NULL.search(function):
            assert outcome == {"kind": "return", "value": "None"}
        else:
            assert outcome["kind"] == "raise" and outcome["type"] == "ValueError", outcome
            assert re.fullmatch(re.escape(null_reference) + r"[^']+ \*'", outcome["text"]), outcome
        return
    if outcome["kind"] == "return":
        # Only where None is a null pointer that the operation takes (no data handed in, nothing to free).
        assert kind.endswith("*") and (function.startswith("delete_") or kind in (
            "kel::api::Point3< float > *", "kel::api::Scalar< float > *")), outcome
        return
    if outcome["type"] == "ValueError":
        assert outcome["text"].startswith(null_reference), outcome
    elif outcome["type"] == "NotImplementedError":
        # Overloaded functions where None matches no form (a position, a native type without class).
        assert outcome["text"].startswith(f"Wrong number or type of arguments for overloaded function '{function}'.")
    else:
        # A text taken by value: None is no str.
        assert (outcome["type"], outcome["text"]) == ("TypeError", f"in method '{function}', argument {argument} of type 'std::string'")


def test_no_child_failed_after_its_calls(outcomes):
    assert outcomes[1] == []
