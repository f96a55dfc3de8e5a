"""The device list against Python's list semantics."""
import pytest

import kelPython3Linux as k
from device_lists import device_list, entry, names


SLICES = [slice(1, None), slice(None, None, -1), slice(None, None, 2), slice(2, 1), slice(5, None),
          slice(-10, 2), slice(None, None, -2), slice(3, 0, -1), slice(-1, -4, -1)]


@pytest.mark.parametrize("index", SLICES, ids=str)
def test_slices_read_like_python_lists(index):
    reference = ["a", "b", "c", "d"]
    assert names(device_list(*reference)[index]) == reference[index]


@pytest.mark.parametrize("index", SLICES, ids=str)
def test_slice_deletion_like_python_lists(index):
    reference = ["a", "b", "c", "d", "e"]
    v = device_list(*reference)
    del v[index]
    del reference[index]
    assert names(v) == reference


def test_indexing_views_and_copies():
    v = device_list("a", "b", "c")
    assert v[-1].Name == "c" and v[True].Name == "b"
    for bad in (3, -4):
        with pytest.raises(IndexError, match="^index out of range$"):
            v[bad]
    v[0].Name = "x"
    assert v[0].Name == "x"
    v[0:1][0].Name = "y"
    assert v[0].Name == "x"
    for item in v:
        item.Name = "changed"
    assert names(v) == ["x", "b", "c"]
    with pytest.raises(ValueError, match="^slice step cannot be zero$"):
        v[::0]


def test_assignment_and_its_errors():
    v = device_list("a", "b", "c")
    v[0:1] = [entry("p"), entry("q")]
    assert names(v) == ["p", "q", "b", "c"]
    with pytest.raises(ValueError, match="^attempt to assign sequence of size 1 to extended slice of size 2$"):
        v[::2] = [entry("z")]
    v = device_list("a", "b", "c")
    v[1:3:-1] = []
    with pytest.raises(ValueError, match="^attempt to assign sequence of size 1 to extended slice of size 0$"):
        v[1:3:-1] = [entry("z")]
    v[10:] = [entry("d")]
    assert names(v) == ["a", "b", "c", "d"]
    v[0:1] = v  # as if the right side were copied first
    assert names(v) == ["a", "b", "c", "d", "b", "c", "d"]
    with pytest.raises(TypeError):
        v[0:1] = [entry("a"), None]
    assert len(v) == 7


def test_two_index_slices_clamp():
    v = device_list("a", "b", "c")
    assert names(v.__getslice__(-5, 2)) == ["a", "b"]
    assert names(v.__getslice__(2, 1)) == [] and names(v.__getslice__(5, 7)) == []
    assert names(v.__getslice__(True, 3)) == ["b", "c"] and names(v.__getslice__(3, 9)) == []
    v.__delslice__(5, 7)
    assert names(v) == ["a", "b", "c"]
    v.__delslice__(-3, 1)
    assert names(v) == ["b", "c"]
    v.__setslice__(1, 5, [entry("x"), entry("y")])
    assert names(v) == ["b", "x", "y"]
    v.__setslice__(-1, 2)  # without a list: the range is deleted
    assert names(v) == ["y"]


@pytest.mark.parametrize("i, j, expected", [(0, 1, "abcbc"), (1, 2, "aabcc"), (0, 3, "abc"), (3, 3, "abcabc")])
def test_two_index_slice_assigned_from_the_list_itself_reads_a_copy(i, j, expected):
    v = device_list("a", "b", "c")
    v.__setslice__(i, j, v)
    assert names(v) == list(expected)


def test_vector_operations():
    v = k.TavikDeviceInformationVector()
    assert len(v) == 0 and not v and v.empty()
    with pytest.raises(IndexError, match="^pop from empty container$"):
        v.pop()
    assert len(k.TavikDeviceInformationVector(3)) == 3
    assert names(k.TavikDeviceInformationVector(2, entry("a"))) == ["a", "a"]
    with pytest.raises(NotImplementedError):
        k.TavikDeviceInformationVector(-1)
    v = device_list("a", "b")
    position = v.insert(v.begin(), entry("z"))
    assert position.value().Name == "z" and names(v) == ["z", "a", "b"]
    v.erase(v.begin())
    assert names(v) == ["a", "b"]
    with pytest.raises(NotImplementedError):
        v.erase(v.rbegin())
    v.reserve(100)
    assert v.capacity() >= 100 and len(v) == 2
    w = device_list("w")
    v.swap(w)
    assert names(v) == ["w"] and names(w) == ["a", "b"]
    with pytest.raises(TypeError):
        v.swap([entry("a")])
    assert v.pop().Name == "w" and len(v) == 0


def test_position_comparisons_between_directions_raise():
    v = device_list("a", "b")
    with pytest.raises(RuntimeError):
        v.begin() == v.rbegin()
    with pytest.raises(RuntimeError):
        v.begin().distance(v.rbegin())
    assert v.end() - v.begin() == 2
