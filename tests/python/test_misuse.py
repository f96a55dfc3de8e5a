"""Misuse that the module refuses instead of ending the interpreter: views destroyed or made owning, device list
positions outside their list, views that outlived their element, and the exact texts of argument errors.
Each misuse runs in a child interpreter, so that a crash fails only its own case."""
import os
import subprocess
import sys
import textwrap

import pytest

import kelPython3Linux as k
import _kelPython3Linux as ext
from device_lists import device_list
from misuse_support import REFUSED, run_cases

PRELUDE = textwrap.dedent("""
    import gc
    import kelPython3Linux as k
    import _kelPython3Linux as ext
    from device_lists import device_list, entry, names
""") + REFUSED


def run_child(body, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                            timeout=timeout, env=env)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "AddressSanitizer" not in result.stderr and "free()" not in result.stderr, result.stderr[-3000:]
    return result.stdout


VIEW_NOT_DESTROYED = "a view cannot be destroyed: it does not own its native object"
VIEW_NOT_OWNING = "a view cannot own its native object"

# (owner, view read from it, how the owner still reads its member afterwards)
VIEWS = [
    ("k.Frame()", "owner.Info", "owner.Info.FrameTimestamp", "FrameInfo"),
    ("k.TavikCapturingMode()", "owner.Resolution", "owner.Resolution.Width", "TavikSize"),
    ("k.PointCloud32f(k.TavikSize(2, 2))", "owner.Size", "owner.Size.Width", "TavikSize"),
    ("k.PointCloud32f(k.TavikSize(2, 2))", "owner.At(1, 1)", "k.floatP_value(owner.At(1, 1).x.floatref())",
     "Point3_32f"),
    ("device_list('a', 'b')", "owner[0]", "owner[0].Name", "TavikDeviceInformation"),
    ("device_list('a', 'b')", "owner.front().Status", "owner[0].Status.Ready", "TavikConnectionStatus"),
    ("k.Point3_32f(1, 2, 3)", "owner.y", "k.floatP_value(owner.y.floatref())", "MatTypeFloat32_f"),
    ("k.Frame()", "owner.DepthMap", "owner.DepthMap.GetElementsCount()", "DepthMap32f"),
]


@pytest.mark.parametrize("owner, view, member, cls", VIEWS, ids=[v[1] for v in VIEWS])
def test_views_are_never_destroyed_or_made_owning(owner, view, member, cls):
    output = run_child(f"""
        owner = {owner}
        before = {member}
        print(refused(lambda: ext.delete_{cls}({view})))
        print(refused(lambda: {view}.this.acquire()))
        print(refused(lambda: {view}.this.own(True)))
        view = {view}
        print(view.this.own(False), view.this.own())
        del view
        gc.collect()
        print({member} == before)
    """)
    assert output.splitlines() == [str(("ValueError", VIEW_NOT_DESTROYED)), str(("ValueError", VIEW_NOT_OWNING)),
                                   str(("ValueError", VIEW_NOT_OWNING)), "False False", "True"]


def test_destroyed_object_and_float_handles_are_refused_afterwards():
    output = run_child("""
        size = k.TavikSize(1, 2)
        ext.delete_TavikSize(size)
        print(refused(size.Area))
        value = k.MatTypeFloat32_f(2.0)
        print(refused(lambda: k.delete_floatP(value.floatref())), k.floatP_value(value.floatref()))
        handle = k.copy_floatP(3.0)
        k.delete_floatP(handle)
        print(refused(lambda: k.floatP_value(handle)))
        print(refused(lambda: k.floatP_assign(None, 1.0)))
    """)
    assert output.splitlines() == [
        str(("ValueError", "invalid null reference in method 'TavikSize_Area', argument 1 of type "
                           "'kel::api::TavikSize const *'")),
        str(("ValueError", VIEW_NOT_DESTROYED)) + " 2.0",
        str(("ValueError", "invalid null reference in method 'floatP_value', argument 1 of type 'float *'")),
        str(("ValueError", "invalid null reference in method 'floatP_assign', argument 1 of type 'float *'")),
    ]


def test_a_view_chained_behind_another_object_is_still_never_destroyed():
    output = run_child("""
        mode = k.TavikCapturingMode()
        mode.Resolution.Width, mode.Resolution.Height = 640, 480
        view = mode.Resolution
        same_type, other_type = k.TavikSize(1, 1), k.TavikStatus()
        same_type.this.append(view.this)
        print(refused(lambda: ext.delete_TavikSize(view)))
        other_type.this.append(mode.Resolution.this)
        print(refused(lambda: ext.delete_TavikSize(other_type)))  # the conversion takes the view behind it
        print(refused(lambda: other_type.this.next().own(True)))
        behind = k.TavikSize(2, 2)
        view.this.append(behind.this)  # behind the view's guard, which stays and cannot be reached
        print(refused(lambda: ext.delete_TavikSize(view)))
        print(view.this.next() == behind.this, "KelViewAnchor" in repr(view.this))
        print(ext.delete_TavikSize(same_type), refused(same_type.Area))  # its own object only
        del view, same_type, other_type
        gc.collect()
        print(mode.Resolution.Width, mode.Resolution.Height)
    """)
    assert output.splitlines() == [str(("ValueError", VIEW_NOT_DESTROYED))] * 2 + [
        str(("ValueError", VIEW_NOT_OWNING)), str(("ValueError", VIEW_NOT_DESTROYED)),
        "True False",
        "None " + str(("ValueError", "invalid null reference in method 'TavikSize_Area', argument 1 of type "
                                     "'kel::api::TavikSize const *'")),
        "640 480"]


def test_append_never_closes_a_chain_into_a_loop():
    # A loop would make every later walk along the chain (argument conversion, the view checks) run forever.
    output = run_child("""
        a, b, c = k.TavikSize(1, 2), k.TavikSize(3, 4), k.TavikStatus()
        print(refused(lambda: a.this.append(a.this)))
        b.this.append(c.this)
        print(refused(lambda: c.this.append(b.this)), refused(lambda: b.this.append(c.this)))
        a.this.append(b.this)
        print(refused(lambda: c.this.append(a.this)), refused(lambda: a.this.append(5)))
        print(a.Area(), b.Area(), ext.TavikStatus_Connected_get(a))
    """, timeout=30)
    loop = str(("ValueError", "the object is already chained to this one"))
    assert output.splitlines() == [loop, loop + " " + loop,
                                   loop + " " + str(("TypeError", "Attempt to append a non SwigPyObject")),
                                   "2 12 False"]


SWIGINIT_FUNCTIONS = sorted(name for name in vars(ext) if name.endswith("_swiginit"))
NOT_NATIVE = ["5", "None", "'text'", "k.TavikSize(3, 4)"]  # the last: an instance, not its native pointer object


def test_swiginit_refuses_what_is_not_a_native_pointer_object():
    assert len(SWIGINIT_FUNCTIONS) == 24
    cases = [(function, [instance, value]) for function in SWIGINIT_FUNCTIONS for value in NOT_NATIVE
             for instance in ("k.TavikSize(1, 2)", "type('Plain', (), {})()")]
    outcomes, late_failures = run_cases(cases)
    refusal = {"kind": "raise", "type": "TypeError", "text": "swiginit takes a native pointer object"}
    assert [(case, outcome) for case, outcome in zip(cases, outcomes) if outcome != refusal] == []
    assert late_failures == []
    # A native pointer object is taken, or chained behind the one the instance has.
    size, status = k.TavikSize(1, 2), k.TavikStatus()
    assert ext.TavikStatus_swiginit(size, status.this) is None and size.this.next() == status.this


HOOK_MODULE = """
import _kelPython3Linux as ext
import kelPython3Linux as k
calls = []
class Size(k.TavikSize):
    def __swig_destroy__(native):
        calls.append((int(native), native.own()))
        ext.delete_TavikSize(native)
ext.TavikSize_swigregister(Size)
"""


def test_python_destroy_hooks_of_registered_subclasses_are_called_as_callables():
    # Whatever the hook's module holds (the count of its global names once decided whether the run time took the
    # Python function for a C function), the hook gets a temporary non-owning object for the same address.
    output = run_child(f"""
        import types
        for extra_names in range(26):
            module = types.ModuleType("hooks")
            module.__dict__.update({{f"name{{i}}": i for i in range(extra_names)}})
            exec({HOOK_MODULE!r}, module.__dict__)
            size = module.Size(3, 4)
            address = int(size.this)
            del size
            gc.collect()
            assert module.calls == [(address, False)], (extra_names, module.calls)
            assert type(k.TavikCapturingMode().Resolution) is module.Size
        class NotCallable(k.TavikSize):
            __swig_destroy__ = 5
        ext.TavikSize_swigregister(NotCallable)
        NotCallable(1, 1)
        ext.TavikSize_swigregister(k.TavikSize)
        print("done")
    """)
    assert output == "done\n"


def test_destroy_functions_of_the_matrix_interfaces_destroy_maps_whole():
    output = run_child("""
        cloud, depth = k.PointCloud32f(k.TavikSize(4, 3)), k.DepthMap32f(k.TavikSize(4, 3))
        print(ext.delete_MatInterfacePoint3Float2D(cloud), ext.delete_MatInterfaceDepthFloat2D(depth))
        print(cloud.this.own(), refused(cloud.Empty))
        print(ext.delete_MatInterfaceDepthFloat2D(None))
        frame = k.Frame()
        frame.DepthMap = k.DepthMap32f(k.TavikSize(2, 2))
        print(refused(lambda: ext.delete_MatInterfaceDepthFloat2D(frame.DepthMap)), frame.DepthMap.GetElementsCount())
        print(refused(lambda: ext.delete_MatInterfaceDepthFloat2D(k.PointCloud32f())))
        del cloud, depth
        gc.collect()
    """)
    assert output.splitlines() == [
        "None None",
        "False " + str(("ValueError", "invalid null reference in method 'MatInterfacePoint3Float2D_Empty', argument 1 "
                                      "of type 'kel::api::MatInterface< kel::api::Point3_32f,2 > const *'")),
        "None", str(("ValueError", VIEW_NOT_DESTROYED)) + " 4",
        str(("TypeError", "in method 'delete_MatInterfaceDepthFloat2D', argument 1 of type "
                          "'kel::api::MatInterface< kel::api::Depth_32f,2 > *'"))]


def test_a_stepped_position_keeps_the_position_it_shows_alive():
    output = run_child("""
        v = device_list('a', 'b', 'c')
        position = v.begin()
        stepped = position.incr()
        del position
        gc.collect()
        print(stepped.value().Name)
        print(refused(lambda: ext.delete_TavikDeviceInformationIterator(stepped)))
        print(stepped.advance(1).value().Name)
    """)
    assert output.splitlines() == ["b", str(("ValueError", VIEW_NOT_DESTROYED)), "c"]


OUTLIVED = "the view outlived the storage it showed (its element moved or its owner is gone)"
NOT_IN_LIST = "the position does not lie in this list"

# (setup, misuse, expected exception (text None: any), the names in the lists afterwards and what they must be)
LIST_MISUSE = [
    ("v = device_list()", "v.pop_back()", ("IndexError", "pop_back() of an empty list"), "names(v)", []),
    ("v = device_list()", "v.front()", ("IndexError", "front() of an empty list"), "names(v)", []),
    ("v = device_list()", "v.back()", ("IndexError", "back() of an empty list"), "names(v)", []),
    ("v = device_list()", "v.pop()", ("IndexError", "pop from empty container"), "names(v)", []),
    ("v, w = device_list('a', 'b'), device_list('c')", "v.insert(w.begin(), entry('x'))",
     ("ValueError", NOT_IN_LIST), "names(v) + names(w)", ["a", "b", "c"]),
    ("v, w = device_list('a', 'b'), device_list('c')", "v.insert(w.end(), 2, entry('x'))",
     ("ValueError", NOT_IN_LIST), "names(v) + names(w)", ["a", "b", "c"]),
    ("v = device_list('a', 'b')", "v.end().value()", ("StopIteration", ""), "names(v)", ["a", "b"]),
    ("v = device_list('a', 'b')", "v.begin().decr().value()", ("StopIteration", ""), "names(v)", ["a", "b"]),
    ("v = device_list('a', 'b')", "v.begin().advance(-3)", ("StopIteration", ""), "names(v)", ["a", "b"]),
    ("v = device_list('a', 'b')", "v.end().incr()", ("StopIteration", ""), "names(v)", ["a", "b"]),
    ("v = device_list('a', 'b')", "v.rend().value()", ("StopIteration", ""), "names(v)", ["a", "b"]),
    ("v = device_list('a', 'b')", "v.erase(v.end())", ("IndexError", "erase at the end of the list"), "names(v)", ["a", "b"]),
    ("v, w = device_list('a', 'b'), device_list('c')", "v.erase(w.begin())", ("ValueError", NOT_IN_LIST), "names(v) + names(w)",
     ["a", "b", "c"]),
    ("v = device_list('a', 'b')", "v.erase(v.end(), v.begin())", ("ValueError", NOT_IN_LIST), "names(v)", ["a", "b"]),
    ("v, w = device_list('a', 'b'), device_list('c')", "v.begin().distance(w.begin())",
     ("RuntimeError", "the positions belong to different lists"), "names(v) + names(w)", ["a", "b", "c"]),
    ("v = device_list('a', 'b')", "v.erase(v.rbegin())", ("NotImplementedError", None), "names(v)", ["a", "b"]),
    ("v = device_list('a', 'b'); p = v.begin(); v.reserve(1000)", "p.value()",
     ("IndexError", "the position no longer lies in its list (the list moved its elements)"), "names(v)", ["a", "b"]),
    ("v = device_list('a', 'b'); p = v.begin(); v.reserve(1000)", "v.insert(p, entry('x'))",
     ("ValueError", NOT_IN_LIST), "names(v)", ["a", "b"]),
    ("v = device_list('a', 'b'); x = v[0]; v.clear(); v.reserve(10000)", "x.Name", ("ReferenceError", OUTLIVED),
     "names(v)", []),
    ("v = device_list('a', 'b'); x = v.back().Status; v.clear(); v.reserve(10000)", "x.Ready",
     ("ReferenceError", OUTLIVED), "names(v)", []),
    ("v = device_list('a', 'b'); x = v[1]; del v[1]", "x.Name", ("ReferenceError", OUTLIVED), "names(v)", ["a"]),
    ("v, w = device_list('a'), device_list('b'); x = v[0]; v.reserve(100)", "w.append(x)",
     ("ReferenceError", OUTLIVED), "names(v) + names(w)", ["a", "b"]),
    ("v = device_list('a', 'b', 'c'); it = iter(v); next(it); del v[1:]", "next(it)", ("StopIteration", ""), "names(v)",
     ["a"]),
]


@pytest.mark.parametrize("setup, misuse, expected, contents, names_after", LIST_MISUSE,
                         ids=[case[1] for case in LIST_MISUSE])
def test_device_list_misuse_is_refused_and_leaves_the_list(setup, misuse, expected, contents, names_after):
    output = run_child(f"""
        {setup}
        print(repr(refused(lambda: {misuse})))
        print({contents})
    """)
    outcome, after = output.splitlines()
    outcome = eval(outcome)
    assert outcome is not None and outcome[0] == expected[0]
    if expected[1] is not None:
        assert outcome[1] == expected[1]
    assert eval(after) == names_after


MAP_MISUSE = [
    "m.Resize(k.TavikSize(50, 50))",
    "m.Assign(k.TavikSize(1, 1), k.Point3_32f(1, 2, 3), 0)",
    "k.MatInterfacePoint3Float2D.Clear(m)",
    "frame.PointCloud = k.PointCloud32f(k.TavikSize(9, 9))",
]


@pytest.mark.parametrize("replace", MAP_MISUSE)
def test_map_element_views_are_refused_after_the_buffer_is_replaced(replace):
    output = run_child(f"""
        frame = k.Frame()
        frame.PointCloud = k.PointCloud32f(k.TavikSize(4, 3))
        m = frame.PointCloud if "frame." in {replace!r} else k.PointCloud32f(k.TavikSize(4, 3))
        element = m.At(2, 3)
        coordinate = element.z
        handle = coordinate.floatref()
        {replace}
        for use in (lambda: element.x, lambda: coordinate.floatref(), lambda: k.floatP_value(handle),
                    lambda: k.PointCloud32f(k.TavikSize(1, 1), element, 0)):
            print(refused(use))
        print(m.Size.Width > 0)
    """)
    assert output.splitlines() == [str(("ReferenceError", OUTLIVED))] * 4 + ["True"]


def no_overload(function, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '" + function +
            "'.\n  Possible C/C++ prototypes are:\n" + "".join("    " + p + "\n" for p in prototypes))


AT_POINTS = ("kel::api::Mat2D< kel::api::Point3_32f >::At(int,int)",
             "kel::api::Mat2D< kel::api::Point3_32f >::At(int,int) const")
POINT_OWNERSHIP = "kel::api::MatInterface< kel::api::Point3< float >,2 >::OwnershipTransfer"
SCALAR_OWNERSHIP = "kel::api::MatInterface< kel::api::Scalar< float >,2 >::OwnershipTransfer"
LIST_TYPE = "std::vector< kel::api::TavikDeviceInformation >"
LIST_INDEX = LIST_TYPE + "::difference_type"
TEXTS = [
    (lambda: k.TavikTimeout(1) == None, ValueError,  # noqa: E711
     "invalid null reference in method 'TavikTimeout___eq__', argument 2 of type 'kel::api::TavikTimeout const &'"),
    (lambda: k.PointCloud32f(k.TavikSize(2, 2)).At(1.0, 2), NotImplementedError, no_overload("PointCloud32f_At", *AT_POINTS)),
    (lambda: k.PointCloud32f(k.TavikSize(2, 2)).At(1), NotImplementedError, no_overload("PointCloud32f_At", *AT_POINTS)),
    (lambda: k.PointCloud32f(k.TavikSize(2, 2)).At(2 ** 31, 0), NotImplementedError,
     no_overload("PointCloud32f_At", *AT_POINTS)),
    (lambda: k.DepthMap32f().At("0", 0), NotImplementedError,
     no_overload("DepthMap32f_At", "kel::api::Mat2D< kel::api::Depth_32f >::At(int,int)",
                 "kel::api::Mat2D< kel::api::Depth_32f >::At(int,int) const")),
    (lambda: k.MatInterfacePoint3Float2D.At(k.PointCloud32f(), 5), NotImplementedError,
     no_overload("MatInterfacePoint3Float2D_At",
                 "kel::api::MatInterface< kel::api::Point3_32f,2 >::At(std::vector< int,std::allocator< int > > const &)",
                 "kel::api::MatInterface< kel::api::Point3_32f,2 >::At(std::vector< int,std::allocator< int > > const &) const")),
    (lambda: k.MatInterfacePoint3Float2D.At(k.PointCloud32f(), None), ValueError,
     "invalid null reference in method 'MatInterfacePoint3Float2D_At', argument 2 of type "
     "'std::vector< int,std::allocator< int > > const &'"),
    (lambda: ext.TavikSize_Area(None), ValueError,
     "invalid null reference in method 'TavikSize_Area', argument 1 of type 'kel::api::TavikSize const *'"),
    (lambda: ext.TavikInterface_isConnected(k.PTavik()), TypeError,
     "in method 'TavikInterface_isConnected', argument 1 of type 'kel::api::TavikInterface const *'"),
    (lambda: k.TavikSize(None), ValueError,
     "invalid null reference in method 'new_TavikSize', argument 1 of type 'kel::api::TavikSize const &'"),
    (lambda: k.TavikTimeout(None), ValueError,
     "invalid null reference in method 'new_TavikTimeout', argument 1 of type 'std::string const &'"),
    (lambda: k.TavikSize(1, 2) == None, ValueError,  # noqa: E711
     "invalid null reference in method 'TavikSize___eq__', argument 2 of type 'kel::api::TavikSize const &'"),
    (lambda: k.TavikSize(1, 2) == 5, TypeError,
     "in method 'TavikSize___eq__', argument 2 of type 'kel::api::TavikSize const &'"),
    (lambda: setattr(k.TavikStatus(), "Connected", 1), TypeError,
     "in method 'TavikStatus_Connected_set', argument 2 of type 'bool'"),
    (lambda: setattr(k.TavikDeviceInformation(), "Name", None), ValueError,
     "invalid null reference in method 'TavikDeviceInformation_Name_set', argument 2 of type 'std::string const &'"),
    (lambda: k.TavikDeviceInformationVector().append(None), ValueError,
     "invalid null reference in method 'TavikDeviceInformationVector_append', argument 2 of type "
     "'std::vector< kel::api::TavikDeviceInformation >::value_type const &'"),
    (lambda: k.TavikDeviceInformationVector().reserve(1.0), TypeError,
     "in method 'TavikDeviceInformationVector_reserve', argument 2 of type "
     "'std::vector< kel::api::TavikDeviceInformation >::size_type'"),
    (lambda: k.TavikDeviceInformationVector()[0], IndexError, "index out of range"),
    (lambda: k.TavikDeviceInformationVector().__setslice__("a", "b"), NotImplementedError,
     no_overload("TavikDeviceInformationVector___setslice__",
                 LIST_TYPE + "::__setslice__(" + LIST_INDEX + "," + LIST_INDEX + ",std::vector< kel::api::"
                 "TavikDeviceInformation,std::allocator< kel::api::TavikDeviceInformation > > const &)",
                 LIST_TYPE + "::__setslice__(" + LIST_INDEX + "," + LIST_INDEX + ")")),
    # Two-index slices take their indices as signed 64-bit values.
    (lambda: device_list("a", "b").__getslice__(1.0, 2), TypeError,
     "in method 'TavikDeviceInformationVector___getslice__', argument 2 of type '" + LIST_INDEX + "'"),
    (lambda: device_list("a", "b").__getslice__(0, None), TypeError,
     "in method 'TavikDeviceInformationVector___getslice__', argument 3 of type '" + LIST_INDEX + "'"),
    (lambda: device_list("a", "b").__delslice__("0", 2), TypeError,
     "in method 'TavikDeviceInformationVector___delslice__', argument 2 of type '" + LIST_INDEX + "'"),
    (lambda: device_list("a", "b").__getslice__(2 ** 63, 1), OverflowError,
     "in method 'TavikDeviceInformationVector___getslice__', argument 2 of type '" + LIST_INDEX + "'"),
    (lambda: device_list("a", "b").__getslice__(0, -2 ** 63 - 1), OverflowError,
     "in method 'TavikDeviceInformationVector___getslice__', argument 3 of type '" + LIST_INDEX + "'"),
    (lambda: device_list("a", "b").__delslice__(2 ** 64, 0), OverflowError,
     "in method 'TavikDeviceInformationVector___delslice__', argument 2 of type '" + LIST_INDEX + "'"),
    (lambda: setattr(k.Frame(), "Successful", 1), TypeError, "in method 'Frame_Successful_set', argument 2 of type 'bool'"),
    (lambda: setattr(k.FrameInfo(), "FrameIndex", None), ValueError,
     "invalid null reference in method 'FrameInfo_FrameIndex_set', argument 2 of type 'uint64_t'"),
    (lambda: k.Frame().SaveAsPly(None), ValueError,
     "invalid null reference in method 'Frame_SaveAsPly', argument 2 of type 'std::string const &'"),
    (lambda: k.PointCloud32f(None), ValueError,
     "invalid null reference in method 'new_PointCloud32f', argument 1 of type "
     "'std::vector< int,std::allocator< int > > const &'"),
    (lambda: k.copy_floatP(1e39), OverflowError, "in method 'copy_floatP', argument 1 of type 'float'"),
    (lambda: k.PTavik(None), ValueError,
     "invalid null reference in method 'new_PTavik', argument 1 of type 'std::shared_ptr< kel::api::Tavik > const &'"),
    (lambda: ext.Frame_NormalMap_set(k.Frame(), 5), TypeError,
     "in method 'Frame_NormalMap_set', argument 2 of type 'kel::api::NormalMap32f *'"),
    (lambda: ext.Frame_Texture_set(k.Frame(), 5), TypeError,
     "in method 'Frame_Texture_set', argument 2 of type 'kel::api::Texture32f *'"),
    (lambda: ext.FrameInfo_SensorXAxis_set(k.FrameInfo(), 5), TypeError,
     "in method 'FrameInfo_SensorXAxis_set', argument 2 of type 'kel::api::Point3_64f *'"),
    (lambda: k.PTavik().Disconnect(1), NotImplementedError,
     no_overload("PTavik_Disconnect", "kel::api::Tavik::Disconnect(bool)", "kel::api::Tavik::Disconnect()")),
    (lambda: k.PTavik().GetSpecificFrame(), NotImplementedError,
     no_overload("PTavik_GetSpecificFrame", "kel::api::Tavik::GetSpecificFrame(int,kel::api::TavikTimeout)",
                 "kel::api::Tavik::GetSpecificFrame(int)")),
    (lambda: k.PTavik().TriggerImage(1), NotImplementedError,
     no_overload("PTavik_TriggerImage", "kel::api::TavikInterface::TriggerImage(bool)",
                 "kel::api::TavikInterface::TriggerImage()")),
    (lambda: setattr(k.cvar, "MatTypeFloat32_f_TypeName", "x"), AttributeError,
     "Variable MatTypeFloat32_f_TypeName is read-only."),
    # The map and interface classes are spelled with the element aliases; the ownership mode and the channel-copy
    # output keep their native spelling.
    (lambda: ext.PointCloud32f_Size_get(5), TypeError,
     "in method 'PointCloud32f_Size_get', argument 1 of type 'kel::api::Mat2D< kel::api::Point3_32f > *'"),
    (lambda: ext.delete_DepthMap32f(5), TypeError,
     "in method 'delete_DepthMap32f', argument 1 of type 'kel::api::Mat2D< kel::api::Depth_32f > *'"),
    (lambda: ext.MatInterfacePoint3Float2D_GetDimensions(5), TypeError,
     "in method 'MatInterfacePoint3Float2D_GetDimensions', argument 1 of type "
     "'kel::api::MatInterface< kel::api::Point3_32f,2 > const *'"),
    (lambda: ext.MatInterfaceDepthFloat2D_Clear(5), TypeError,
     "in method 'MatInterfaceDepthFloat2D_Clear', argument 1 of type 'kel::api::MatInterface< kel::api::Depth_32f,2 > *'"),
    (lambda: k.PointCloud32f().GetChannelCopy(k.PointCloud32f(), 0), TypeError,
     "in method 'PointCloud32f_GetChannelCopy', argument 2 of type "
     "'kel::api::Mat2D< kel::api::Scalar< kel::api::Point3< float >::ElementChannelType > > &'"),
    (lambda: k.DepthMap32f().GetChannelCopy(None, 0), ValueError,
     "invalid null reference in method 'DepthMap32f_GetChannelCopy', argument 2 of type "
     "'kel::api::Mat2D< kel::api::Scalar< kel::api::Scalar< float >::ElementChannelType > > &'"),
    (lambda: k.PointCloud32f(1, 2), NotImplementedError,
     no_overload("new_PointCloud32f", *("kel::api::Mat2D< kel::api::Point3_32f >::Mat2D(" + p + ")" for p in (
         "kel::api::Mat2D< kel::api::Point3_32f > const &", "std::vector< int,std::allocator< int > > const &",
         "std::vector< int,std::allocator< int > > const &,kel::api::Point3< float > *," + POINT_OWNERSHIP,
         "kel::api::TavikSize const &", "kel::api::TavikSize const &,kel::api::Point3< float > *," + POINT_OWNERSHIP,
         "")))),
    (lambda: k.DepthMap32f().Assign(k.TavikSize(1, 1), k.Depth_32f(), 1.5), NotImplementedError,
     no_overload("DepthMap32f_Assign",
                 "kel::api::Mat2D< kel::api::Depth_32f >::Assign(kel::api::TavikSize const &,kel::api::Scalar< float > *,"
                 + SCALAR_OWNERSHIP + ")",
                 "kel::api::Mat2D< kel::api::Depth_32f >::Assign(std::vector< int,std::allocator< int > > const &,"
                 "kel::api::Scalar< float > *," + SCALAR_OWNERSHIP + ")")),
    (lambda: k.MatInterfacePoint3Float2D.Assign(k.PointCloud32f(), k.PointCloud32f().GetDimensions(), k.Point3_32f(), "0"),
     TypeError, "in method 'MatInterfacePoint3Float2D_Assign', argument 4 of type '" + POINT_OWNERSHIP + "'"),
    (lambda: ext.MatInterfacePoint3Float2D_GetDataPtr(), NotImplementedError,
     no_overload("MatInterfacePoint3Float2D_GetDataPtr", "kel::api::MatInterface< kel::api::Point3_32f,2 >::GetDataPtr()",
                 "kel::api::MatInterface< kel::api::Point3_32f,2 >::GetDataPtr() const")),
    (lambda: k.DepthMap32f().GetDataPtr(1), NotImplementedError,
     no_overload("MatInterfaceDepthFloat2D_GetDataPtr", "kel::api::MatInterface< kel::api::Depth_32f,2 >::GetDataPtr()",
                 "kel::api::MatInterface< kel::api::Depth_32f,2 >::GetDataPtr() const")),
    # ConfidenceMap32f shares DepthMap32f's native type; its messages name its own functions and the intensity alias.
    (lambda: k.ConfidenceMap32f(None), ValueError,
     "invalid null reference in method 'new_ConfidenceMap32f', argument 1 of type "
     "'std::vector< int,std::allocator< int > > const &'"),
    (lambda: ext.ConfidenceMap32f_Size_get(5), TypeError,
     "in method 'ConfidenceMap32f_Size_get', argument 1 of type 'kel::api::Mat2D< kel::api::Intensity_32f > *'"),
    (lambda: k.ConfidenceMap32f().At(1.0, 2), NotImplementedError,
     no_overload("ConfidenceMap32f_At", "kel::api::Mat2D< kel::api::Intensity_32f >::At(int,int)",
                 "kel::api::Mat2D< kel::api::Intensity_32f >::At(int,int) const")),
    (lambda: k.ConfidenceMap32f().Resize(1), NotImplementedError,
     no_overload("ConfidenceMap32f_Resize",
                 "kel::api::Mat2D< kel::api::Intensity_32f >::Resize(std::vector< int,std::allocator< int > > const &)",
                 "kel::api::Mat2D< kel::api::Intensity_32f >::Resize(kel::api::TavikSize const &)")),
    (lambda: k.PointCloud32f().Reshape(5), NotImplementedError,
     no_overload("PointCloud32f_Reshape",
                 "kel::api::Mat2D< kel::api::Point3_32f >::Reshape(std::vector< int,std::allocator< int > > const &)",
                 "kel::api::Mat2D< kel::api::Point3_32f >::Reshape(kel::api::TavikSize const &)")),
]


@pytest.mark.parametrize("call, error, text", TEXTS, ids=range(len(TEXTS)))
def test_quoted_texts(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == text


def test_timeout_comparison_with_a_wrong_argument_count_gives_not_implemented():
    assert ext.TavikTimeout___eq__(k.TavikTimeout(1)) is NotImplemented
    assert ext.TavikTimeout___eq__(k.TavikTimeout(1), 1, 2) is NotImplemented
    assert (k.TavikTimeout(5) == "5") is False
