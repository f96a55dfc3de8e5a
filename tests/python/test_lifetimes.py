"""Lifetimes: views keep their owners alive, results are made without constructors, and native objects
without a Python class are freed without notices."""
import gc
import os
import subprocess
import sys
import textwrap
import weakref

import numpy as np

import kelPython3Linux as k


def owner_outlives_view(make_owner, read_view, use_view):
    """A view holds its owner's native pointer object (which owns the native object), not the Python object
    around it: the owner's native object lives as long as the view, and nothing else is kept."""
    owner = make_owner()
    native = owner.this
    with_owner = sys.getrefcount(native)
    view = read_view(owner)
    del owner
    gc.collect()
    assert sys.getrefcount(native) == with_owner, "the view must keep its owner's native object alive"
    use_view(view)
    del view
    gc.collect()
    assert sys.getrefcount(native) == with_owner - 1, "the owner must go with its last view"


def test_member_and_element_views_keep_their_owner_alive():
    owner_outlives_view(k.TavikCapturingMode, lambda m: m.Resolution, lambda v: setattr(v, "Width", 7))
    owner_outlives_view(lambda: k.PointCloud32f(k.TavikSize(2, 2)), lambda m: m.At(1, 1),
                        lambda p: k.floatP_assign(p.z.floatref(), 1.0))
    owner_outlives_view(lambda: k.PointCloud32f(k.TavikSize(2, 2)), lambda m: m.At(1, 1).y.floatref(),
                        lambda f: k.floatP_assign(f, 2.0))
    owner_outlives_view(lambda: k.DepthMap32f(k.TavikSize(2, 2)), lambda m: m.Size, lambda s: s.Width)
    owner_outlives_view(lambda: k.TavikDeviceInformationVector(2), lambda v: v[1], lambda e: setattr(e, "Name", "x"))
    owner_outlives_view(lambda: k.TavikDeviceInformationVector(2), lambda v: v.front().Status,
                        lambda s: setattr(s, "Ready", True))
    owner_outlives_view(k.FrameInfo, lambda i: i.SensorXAxis, lambda p: k.FrameInfo().__setattr__("SensorXAxis", p))


def test_frame_maps_outlive_the_frame_object():
    frame = k.Frame()
    frame.DepthMap = k.DepthMap32f(k.TavikSize(3, 2))
    native = frame.this
    with_frame = sys.getrefcount(native)
    depth = frame.DepthMap
    info = frame.Info
    del frame
    gc.collect()
    assert sys.getrefcount(native) == with_frame + 1  # the two views, less the frame object's own reference
    out = np.ones((2, 3), np.float32)
    depth.ConvertTo2DArray(out)
    assert not out.any()
    info.FrameTimestamp = 1.5
    del depth, info
    gc.collect()
    assert sys.getrefcount(native) == with_frame - 1


def test_results_skip_the_constructor_and_views_do_not_destroy():
    calls = []
    original = k.TavikSize.__init__
    k.TavikSize.__init__ = lambda self, *a: calls.append(a) or original(self, *a)
    try:
        mode = k.TavikCapturingMode()
        view = mode.Resolution
        assert calls == [] and not view.this.own()
        del view
        gc.collect()
        mode.Resolution.Width = 3
        assert mode.Resolution.Width == 3
    finally:
        k.TavikSize.__init__ = original


def test_frame_index_objects_copy_and_free_silently():
    script = textwrap.dedent("""
        import gc
        import kelPython3Linux as k
        source, target = k.FrameInfo(), k.FrameInfo()
        first, second = source.FrameIndex, source.FrameIndex
        assert first != second
        target.FrameIndex = first
        dims = [k.PointCloud32f(k.TavikSize(4, 3)).GetDimensions() for _ in range(3)]
        assert k.PointCloud32f(dims[0]).GetDimension(0) == 3
        del first, second, dims
        gc.collect()
        print("done")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n" and "leak" not in result.stderr


def test_destroy_functions_refuse_nothing_and_never_delete_views():
    cloud = k.PointCloud32f(k.TavikSize(2, 2))
    k._kelPython3Linux.delete_TavikSize(None)
    size_view = cloud.Size
    size_view.this.disown()
    del size_view
    gc.collect()
    assert cloud.Size.Width == 2


def test_a_refused_list_argument_leaves_nothing_behind():
    # A sequence holding None is copied item by item until the None is refused; the copy made so far must be freed.
    # Measured in a child interpreter by its resident size; the sanitizer's quarantine of freed blocks is turned off
    # there so that it does not count as growth.
    script = textwrap.dedent("""
        import kelPython3Linux as k

        def resident_bytes():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * 4096

        item = k.TavikDeviceInformation()
        item.Name = "a name too long for the short string buffer"
        target = k.TavikDeviceInformationVector(3)
        refused_lists = (lambda: k.TavikDeviceInformationVector([item, None]),
                         lambda: target.__setitem__(slice(0, 1), [item, None]),
                         lambda: target.__setslice__(0, 1, [item, None]))

        def run(rounds):
            for _ in range(rounds):
                for call in refused_lists:
                    try:
                        call()
                    except TypeError:
                        pass
                    else:
                        raise AssertionError("a list holding None was taken")

        run(2000)
        before = resident_bytes()
        run(20000)
        print(resident_bytes() - before, len(target))
    """)
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=240,
                            env=dict(os.environ, ASAN_OPTIONS=options))
    assert result.returncode == 0, result.stderr[-3000:]
    growth, length = map(int, result.stdout.split())
    assert length == 3
    assert growth < 3 * 2 ** 20, f"{growth} bytes more after 60000 refused lists"
