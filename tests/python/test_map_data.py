"""Data handed to a map through a constructor or Assign (an element object as the first of rows x columns
elements): never more elements than the object covers, in any form and mode, and a map that borrows (mode 1)
keeps its source alive and is refused once the source no longer covers what it uses. Every case runs in a child
interpreter (misuse_support), so that a crash or a sanitizer report fails only its own case."""
import textwrap

import pytest

from misuse_support import run_snippets

SETUP = textwrap.dedent("""
    import weakref

    CLASSES = {"PointCloud32f": (k.PointCloud32f, k.Point3_32f, 3, k.MatInterfacePoint3Float2D),
               "DepthMap32f": (k.DepthMap32f, k.Depth_32f, 1, k.MatInterfaceDepthFloat2D),
               "ConfidenceMap32f": (k.ConfidenceMap32f, k.Depth_32f, 1, k.MatInterfaceDepthFloat2D)}

    def handles(element):
        coordinates = (element.x, element.y, element.z) if hasattr(element, "x") else (element,)
        return [coordinate.floatref() for coordinate in coordinates]

    def numbered_map(name, width, height):
        # channel c of element i holds 100 + 10 * i + c
        m = CLASSES[name][0](k.TavikSize(width, height))
        for row in range(height):
            for column in range(width):
                for channel, handle in enumerate(handles(m.At(row, column))):
                    k.floatP_assign(handle, 100 + 10 * (row * width + column) + channel)
        return m

    def contents(m):
        channels = CLASSES[type(m).__name__][2]
        array = np.zeros((m.GetDimension(0), m.GetDimension(1) * channels), np.float32)
        m.ConvertTo2DArray(array)
        return [int(v) for v in array.ravel()]

    def source_of(name, kind):
        # (the object that keeps the data, the element object handed in)
        if kind == "element":
            element = CLASSES[name][1](*([100, 101, 102][:CLASSES[name][2]]))
            return element, element
        if kind == "view near the end":
            source = numbered_map(name, 3, 2)
            return source, source.At(1, 1)
        source = numbered_map(name, 4, 3)
        return source, source.GetDataPtr()

    def hand(name, form, width, height, data, mode):
        cls, _, _, interface = CLASSES[name]
        size = k.TavikSize(width, height)
        dims = cls(size).GetDimensions()
        if form == "constructor(Size)":
            return cls(size, data, mode), True
        if form == "constructor(SizeND)":
            return cls(dims, data, mode), True
        m = cls()
        if form == "Assign(Size)":
            return m, m.Assign(size, data, mode)
        if form == "Assign(SizeND)":
            return m, m.Assign(dims, data, mode)
        return m, interface.Assign(m, dims, data, mode)

    def first_channel(element):
        return int(k.floatP_value(handles(element)[0]))
""")

CLASSES = {"PointCloud32f": 3, "DepthMap32f": 1, "ConfidenceMap32f": 1}
FORMS = ["constructor(Size)", "constructor(SizeND)", "Assign(Size)", "Assign(SizeND)", "interface Assign"]
# kind of element object: (elements it covers, index of its element in the numbering, sizes asked that fit it)
SOURCES = {"element": (1, 0, (1, 1)), "view near the end": (2, 4, (2, 1)), "whole buffer": (12, 0, (4, 3))}
MODES = [0, 1, 2, 7]


def case_code(name, form, kind, width, height, mode, first):
    last = first + width * height - 1  # the source's element that the map's last element is
    return textwrap.dedent(f"""
        source, data = source_of({name!r}, {kind!r})
        m, returned = hand({name!r}, {form!r}, {width}, {height}, data, {mode})
        before = contents(m)
        k.floatP_assign(handles(m.At({height - 1}, {width - 1}))[0], -1)
        last = source if {kind!r} == "element" else source.At(*divmod({last}, source.GetDimension(1)))
        written_through = first_channel(last) == -1
        del source, data, last
        gc.collect()
        result = (returned, before, written_through, contents(m))
    """)


def table():
    cases = []
    for name, channels in CLASSES.items():
        for form in FORMS:
            for kind, (covered, first, (width, height)) in SOURCES.items():
                values = [100 + 10 * (first + i) + c for i in range(covered) for c in range(channels)]
                if kind == "element":
                    values = [100 + c for c in range(channels)]
                for mode in MODES:
                    for asked_width, fits in ((width, True), (covered + 1, False)):
                        asked_height = height if fits else 1
                        if mode not in (0, 1):
                            expected = ("ValueError", "ownership mode 2" if mode == 2 else "unknown ownership mode 7")
                        elif not fits:
                            expected = ("ValueError", f"covers {covered} element(s) from its address, the size asks "
                                                      f"for {covered + 1}")
                        else:
                            written = values[:]
                            written[-channels] = -1
                            expected = repr((True, values, mode == 1, written))
                        cases.append((f"{name}-{form}-{kind}-mode{mode}-{'fits' if fits else 'one more'}",
                                      case_code(name, form, kind, asked_width, asked_height, mode, first), expected))
    return cases


TABLE = table()


@pytest.fixture(scope="module")
def table_run():
    return run_snippets(SETUP, [code for _, code, _ in TABLE])


def assert_outcome(outcome, expected):
    assert outcome is not None and outcome["kind"] != "crash", outcome
    if isinstance(expected, tuple):
        assert outcome["kind"] == "raise" and outcome["type"] == expected[0] and expected[1] in outcome["text"], outcome
    else:
        assert outcome == {"kind": "return", "value": expected}


@pytest.mark.parametrize("index", range(len(TABLE)), ids=[case[0] for case in TABLE])
def test_every_form_and_mode_takes_at_most_what_the_element_object_covers(table_run, index):
    """Fitting data is copied (mode 0) or borrowed (mode 1: writes reach the source, which the map keeps alive
    after the program drops it); one element more is refused; modes 2 and 7 stay refused."""
    assert_outcome(table_run[0][index], TABLE[index][2])


def test_the_table_leaves_no_corrupted_heap_behind(table_run):
    assert not table_run[1]


COVERS = "the element object covers %d element(s) from its address, the size asks for %d"
OUTLIVED = ("ReferenceError", "the view outlived the storage it showed (its element moved or its owner is gone)")

# The cases of the issue, then what a borrowing map does when its source changes: (id, code, expected)
CASES = [
    ("one point copied as 4 x 3", "result = k.PointCloud32f().Assign(k.TavikSize(4, 3), k.Point3_32f(1, 2, 3), 0)",
     ("ValueError", "in method 'PointCloud32f_Assign', argument 3: " + COVERS % (1, 12))),
    ("last element of a 2 x 2 map copied as 4 x 3",
     "s = k.PointCloud32f(k.TavikSize(2, 2))\nresult = k.PointCloud32f().Assign(k.TavikSize(4, 3), s.At(1, 1), 0)",
     ("ValueError", COVERS % (1, 12))),
    ("one depth copied as 2048 x 2048", "result = k.DepthMap32f(k.TavikSize(2048, 2048), k.Depth_32f(1), 0)",
     ("ValueError", "in method 'new_DepthMap32f', argument 2: " + COVERS % (1, 2048 * 2048))),
    ("one point borrowed as 1000 x 1000",
     "m = k.PointCloud32f(k.TavikSize(1000, 1000), k.Point3_32f(), 1)\nm.At(999, 999).x = k.MatTypeFloat32_f(1)",
     ("ValueError", COVERS % (1, 1000 * 1000))),
    ("a 2 x 2 depth map borrowed as 4 x 3",
     "s = k.DepthMap32f(k.TavikSize(2, 2))\nm = k.DepthMap32f(k.TavikSize(4, 3), s.At(0, 0), 1)\n"
     "m.ConvertTo2DArray(np.zeros((3, 4), np.float32))",
     ("ValueError", "in method 'new_DepthMap32f', argument 2: " + COVERS % (4, 12))),
    ("a confidence map names its own function",
     "result = k.ConfidenceMap32f().Assign(k.TavikSize(3, 3), k.Depth_32f(), 1)",
     ("ValueError", "in method 'ConfidenceMap32f_Assign', argument 3: " + COVERS % (1, 9))),
    ("borrowing map refused once its source map is resized, still destroyed",
     "s = numbered_map('PointCloud32f', 2, 2)\nm = k.PointCloud32f(k.TavikSize(2, 2), s.At(0, 0), 1)\n"
     "view = m.At(1, 1)\ns.Resize(k.TavikSize(3, 3))\n"
     "result = [str(refused(use)) for use in (lambda: contents(m), lambda: view.x, lambda: m.Size.Width)]\n"
     "ext.delete_PointCloud32f(m)",
     repr([str(OUTLIVED)] * 3)),
    ("borrowing map refused once its source element is destroyed",
     "p = k.Point3_32f(1, 2, 3)\nm = k.PointCloud32f(k.TavikSize(1, 1), p, 1)\next.delete_Point3_32f(p)\n"
     "result = refused(lambda: m.At(0, 0))", repr(OUTLIVED)),
    ("a borrow of a borrow is refused once the first source is cleared",
     "s = numbered_map('DepthMap32f', 3, 1)\nm = k.DepthMap32f(k.TavikSize(3, 1), s.At(0, 0), 1)\n"
     "n = k.DepthMap32f(k.TavikSize(2, 1), m.At(0, 1), 1)\nbefore = contents(n)\n"
     "k.MatInterfaceDepthFloat2D.Clear(s)\nresult = (before, refused(lambda: contents(n)), refused(lambda: m.Empty()))",
     repr(([110, 120], OUTLIVED, OUTLIVED))),
    ("a frame's map does not borrow, it copies",
     "f = k.Frame()\nf.Texture = k.DepthMap32f(k.TavikSize(2, 2))\ns = numbered_map('DepthMap32f', 2, 2)\n"
     "result = (refused(lambda: f.Texture.Assign(k.TavikSize(2, 2), s.At(0, 0), 1)),\n"
     "          f.Texture.Assign(k.TavikSize(2, 2), s.At(0, 0), 0), contents(f.Texture))",
     repr((("ValueError", "in method 'ConfidenceMap32f_Assign', argument 3: a map that the module does not own (a "
            "frame's map) cannot borrow data, nothing would keep the data alive for it; copy it (mode 0)"),
           True, [100, 110, 120, 130]))),
    ("a map borrowing its own elements keeps its buffer and is freed",
     "m = numbered_map('PointCloud32f', 2, 2)\nresult = m.Assign(k.TavikSize(1, 2), m.At(0, 0), 1), contents(m)\n"
     "gone = weakref.ref(m)\ndel m\ngc.collect()\nresult += (gone() is None,)",
     repr((True, [100, 101, 102, 110, 111, 112], True))),
    ("a map lets go of its source when it stops borrowing",
     "s = numbered_map('PointCloud32f', 2, 2)\nnative = s.this\nalone = sys.getrefcount(native) - 1\n"
     "m = k.PointCloud32f(k.TavikSize(2, 2), s.At(0, 0), 1)\ndel s\ngc.collect()\n"
     "kept = sys.getrefcount(native) == alone + 1\n"
     "m.Assign(k.TavikSize(1, 1), k.Point3_32f(), 0)\ngc.collect()\nresult = (kept, sys.getrefcount(native) == alone)",
     repr((True, True))),
    ("no data fits only an empty size",
     "result = (k.PointCloud32f(k.TavikSize(0, 0), None, 1).Empty(),\n"
     "          k.DepthMap32f().Assign(k.TavikSize(2, 2), None, 0))",
     repr((True, False))),
]


@pytest.fixture(scope="module")
def case_run():
    return run_snippets(SETUP, [code for _, code, _ in CASES])


@pytest.mark.parametrize("index", range(len(CASES)), ids=[case[0] for case in CASES])
def test_data_beyond_the_element_object_and_borrows_whose_source_changed_are_refused(case_run, index):
    assert_outcome(case_run[0][index], CASES[index][2])


def test_the_cases_leave_no_corrupted_heap_behind(case_run):
    assert not case_run[1]
