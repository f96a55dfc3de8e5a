"""Misuse that once ended the interpreter or read freed memory: objects destroyed while later arguments are
converted, chains of 'this' attributes and of native pointer objects, views reached through another object or
through a long chain, borrowing maps copied into their own source, and inputs that cannot name what they say.
Each case runs in a child interpreter (misuse_support), so that a crash fails only its own case."""
import os
import subprocess
import sys
import textwrap

import pytest

from misuse_support import run_snippets

SETUP = textwrap.dedent("""
    import os, sys, tempfile, weakref

    class Resolving:
        # Its 'this' runs Python code: it destroys the victim, then leads to the real object.
        def __init__(self, victim, destroy, real):
            self.victim, self.destroy, self.real = victim, destroy, real
        @property
        def this(self):
            self.destroy(self.victim)
            return self.real.this

    class DestroyingSequence:
        # A sequence of device entries whose second reading (the copy that follows the overload check) destroys
        # the list it is assigned to.
        def __init__(self, victim, items):
            self.victim, self.items, self.reads = victim, items, 0
        def __len__(self):
            return len(self.items)
        def __getitem__(self, index):
            self.reads += 1
            if self.reads > len(self.items):
                ext.delete_TavikDeviceInformationVector(self.victim)
            return self.items[index]

    def depth_map(values, width=2):
        m = k.DepthMap32f(k.TavikSize(width, len(values) // width))
        for i, value in enumerate(values):
            k.floatP_assign(m.At(i // width, i % width).floatref(), value)
        return m

    def values(m):
        return [k.floatP_value(m.At(y, x).floatref()) for y in range(m.Size.Height) for x in range(m.Size.Width)]

    def rss():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
""")

GONE = "ReferenceError"
NULL_FRAME = ("ValueError", "invalid null reference in method 'Frame_Empty', argument 1 of type 'kel::api::Frame const *'")

# (name, code leaving `result`, expected repr of result)
CASES = [
    # A destroy function leaves its argument without ownership and address: dropping it destroys nothing twice.
    ("delete_Frame disowns",
     "f = k.Frame()\nd = f.DepthMap\next.delete_Frame(f)\n"
     "result = (f.this.own(), refused(f.Empty), refused(d.GetElementsCount)[0])\ndel f, d",
     repr((False, NULL_FRAME, GONE))),
    # A view appended behind an object of another type is checked when the conversion finds it there.
    ("a view behind another object",
     "m = k.PointCloud32f(k.TavikSize(2, 2))\nholder = k.TavikSize(1, 1)\nholder.this.append(m.At(0, 0).this)\n"
     "m.Resize(k.TavikSize(40, 40))\nresult = refused(lambda: ext.Point3_32f_x_get(holder))[0]",
     repr(GONE)),
    ("a view set up behind another object",
     "m = k.PointCloud32f(k.TavikSize(2, 2))\nholder = k.TavikSize(1, 1)\n"
     "ext.TavikSize_swiginit(holder, m.At(0, 0).this)\next.delete_PointCloud32f(m)\n"
     "result = refused(lambda: ext.Point3_32f_x_get(holder))[0]",
     repr(GONE)),
    ("a borrowing map behind another object",
     "src = depth_map([1, 2, 3, 4])\nm = k.DepthMap32f(k.TavikSize(2, 2), src.At(0, 0), 1)\n"
     "holder = k.TavikSize(1, 1)\nholder.this.append(m.this)\nsrc.Resize(k.TavikSize(40, 40))\n"
     "result = refused(lambda: ext.DepthMap32f_GetChannelCopy(holder, k.DepthMap32f(), 0))[0]",
     repr(GONE)),
    # Each view of a position is owned by the one before: the check follows all of them.
    ("position views 17 deep",
     "p = k.TavikDeviceInformationVector(2).begin()\nq = p\nfor _ in range(17):\n    q = q.incr(0)\n"
     "ext.delete_TavikDeviceInformationIterator(p)\nresult = refused(q.value)[0]",
     repr(GONE)),
    ("a borrowing map copied into its source",
     "src = depth_map([1, 2, 3, 4])\nm = k.DepthMap32f(k.TavikSize(2, 2), src.At(0, 0), 1)\n"
     "result = (m.GetChannelCopy(src, 0), values(src))",
     repr((True, [1.0, 2.0, 3.0, 4.0]))),
    ("a borrowing map written into the frame map it borrows",
     "f = k.Frame()\nf.DepthMap = depth_map([5, 6, 7, 8, 9, 10], 3)\n"
     "m = k.DepthMap32f(k.TavikSize(3, 2), f.DepthMap.At(0, 0), 1)\nf.DepthMap = m\nresult = values(f.DepthMap)",
     repr([5.0, 6.0, 7.0, 8.0, 9.0, 10.0])),
    # Python code run by the lookup of a later argument's 'this' destroys an earlier argument: it runs before any
    # argument is converted, so the destroyed one is refused (or, for a setter, nothing is written).
    ("an earlier argument destroyed: map write into a frame",
     "f = k.Frame()\nresult = ext.Frame_DepthMap_set(f, Resolving(f, ext.delete_Frame, k.DepthMap32f()))",
     repr(None)),
    ("an earlier argument destroyed: channel copy",
     "m = k.PointCloud32f(k.TavikSize(2, 2))\n"
     "result = refused(lambda: ext.PointCloud32f_GetChannelCopy(m, Resolving(m, ext.delete_PointCloud32f, "
     "k.DepthMap32f()), 0))[0]",
     repr("ValueError")),
    ("an earlier argument destroyed: comparison",
     "a = k.TavikSize(1, 2)\nresult = refused(lambda: ext.TavikSize___eq__(a, Resolving(a, ext.delete_TavikSize, "
     "k.TavikSize(1, 2))))[0]",
     repr("ValueError")),
    ("the target list destroyed while a slice is assigned",
     "v = k.TavikDeviceInformationVector(3)\n"
     "result = refused(lambda: ext.TavikDeviceInformationVector___setitem__(v, slice(0, 1), "
     "DestroyingSequence(v, [k.TavikDeviceInformation()])))[0]",
     repr(GONE)),
    ("the target list destroyed while a two-index slice is assigned",
     "v = k.TavikDeviceInformationVector(3)\n"
     "result = refused(lambda: ext.TavikDeviceInformationVector___setslice__(v, 0, 1, "
     "DestroyingSequence(v, [k.TavikDeviceInformation()])))[0]",
     repr(GONE)),
    # A long chain of 'this' attributes without a cycle is followed to its end.
    ("a long chain of 'this' attributes",
     "class Link:\n    pass\nhead = tail = Link()\nfor _ in range(200000):\n    tail.this = Link()\n    tail = tail.this\n"
     "tail.this = k.TavikSize(3, 4).this\nresult = ext.TavikSize_Area(head)",
     repr(12)),
    ("a destroy hook that takes ownership of its temporary",
     "calls = []\nclass Sub(k.TavikSize):\n    def __swig_destroy__(temporary):\n"
     "        calls.append(refused(temporary.acquire))\next.TavikSize_swigregister(Sub)\n"
     "x = ext.new_TavikSize(1, 1)\ndel x\next.TavikSize_swigregister(k.TavikSize)\nresult = calls",
     repr([("ValueError", "the native object is being destroyed: it cannot be owned again")])),
    ("a path with a zero byte",
     "d = tempfile.mkdtemp()\nresult = (refused(lambda: k.Frame().SaveAsPly(d + '/victim\\x00.ply')), "
     "sorted(os.listdir(d)))",
     repr((("ValueError", "embedded null byte"), []))),
    ("slice indices beyond 64 bits",
     "v = k.TavikDeviceInformationVector(3)\ng = ext.TavikDeviceInformationVector___getitem__(v, slice(2**70))\n"
     "ext.TavikDeviceInformationVector___delitem__(v, slice(None, None, 2**70))\n"
     "result = (len(g), len(v), refused(lambda: ext.TavikDeviceInformationVector___getitem__(v, slice('a')))[0])",
     repr((3, 2, "TypeError"))),
    # Maps that borrow from maps that borrow in turn, longer than any fixed limit.
    ("a borrow chain of 60 links",
     "maps = [depth_map([1, 2])]\nfor _ in range(60):\n"
     "    maps.append(k.DepthMap32f(k.TavikSize(2, 1), maps[-1].At(0, 0), 1))\n"
     "before = values(maps[-1])\nmaps[0].Resize(k.TavikSize(40, 40))\n"
     "result = (before, refused(maps[-1].GetElementsCount)[0])",
     repr(([1.0, 2.0], GONE))),
    ("cvar names with a zero byte",
     "name = 'MatTypeFloat32_f_TypeName\\x00x'\n"
     "result = (refused(lambda: getattr(k.cvar, name)), refused(lambda: setattr(k.cvar, name, 'x')))",
     repr((("AttributeError", "Unknown C global variable 'MatTypeFloat32_f_TypeName\x00x'"),) * 2)),
    ("a view's chain shows no private record",
     "p = k.PointCloud32f(k.TavikSize(1, 1)).At(0, 0)\nresult = (p.this.next(), repr(p.this).count('<Swig Object'))",
     repr((None, 1))),
]


@pytest.fixture(scope="module")
def outcomes():
    return run_snippets(SETUP, [code for _, code, _ in CASES])


@pytest.mark.parametrize("index", range(len(CASES)), ids=[name for name, _, _ in CASES])
def test_case(outcomes, index):
    outcome = outcomes[0][index]
    assert outcome == {"kind": "return", "value": CASES[index][2]}, outcome


def test_children_end_cleanly(outcomes):
    assert outcomes[1] == []


# Cases that took for ever before, each in a child of its own with a bound.
LONG_CASES = [
    # Before, the lookup followed the cycle for ever, holding the interpreter lock.
    ("a cycle of 'this' attributes",
     "class Loop:\n    pass\na, b = Loop(), Loop()\na.this, b.this = b, a\n"
     "result = refused(lambda: ext.TavikSize_Area(a))",
     repr(("ValueError", "the object's attribute 'this' leads back to itself"))),
    # A chain of native pointer objects this long is dropped, and shown, without a recursion per link (and the
    # text without copying it once per link).
    ("a long append chain dropped and shown",
     "first = last = ext.new_TavikSize(1, 1)\nfor _ in range(100000):\n    n = ext.new_TavikSize(1, 1)\n"
     "    last.append(n)\n    last = n\ntext = repr(first)\ndel first, last, n\n"
     "result = text.count('<Swig Object')",
     repr(100001)),
]


@pytest.mark.parametrize("name, code, expected", LONG_CASES, ids=[case[0] for case in LONG_CASES])
def test_long_case(name, code, expected):
    outcome = run_snippets(SETUP, [code], timeout=60)[0][0]
    assert outcome == {"kind": "return", "value": expected}, outcome


# View cycles: an object holding a view of itself, its element or its map. The view holds the owner's native
# pointer object, not the owner, so no cycle forms and each goes with its last reference.
LEAK_LOOP = SETUP + textwrap.dedent("""
    import gc
    import kelPython3Linux as k
    import _kelPython3Linux as ext

    def cycles():
        m = k.DepthMap32f(k.TavikSize(640, 480))
        m.first = m.At(0, 0)
        f = k.Frame()
        f.DepthMap = k.DepthMap32f(k.TavikSize(640, 480))
        f.depth = f.DepthMap
        v = k.TavikDeviceInformationVector(2)
        v.first = v[0]
        return [weakref.ref(m), weakref.ref(f), weakref.ref(v)]

    for _ in range(5):
        cycles()
    gc.collect()
    start = rss()
    for _ in range(100):
        gone = cycles()
        assert all(ref() is None for ref in gone), "freed without the collector"
    gc.collect()
    print((rss() - start) // (1 << 20))
""")


def test_view_cycles_leave_memory_flat():
    # 100 rounds would keep 360 MB if the maps stayed; freed memory goes straight back (no ASan quarantine).
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
    child = subprocess.run([sys.executable, "-c", LEAK_LOOP], capture_output=True, text=True, timeout=240, env=env)
    assert child.returncode == 0, child.stderr[-3000:]
    assert int(child.stdout.strip()) < 40
