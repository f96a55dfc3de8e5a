"""Maps: element placement in both array conversions, refused arrays, partial fills, channel copies, ownership
modes and element access bounds."""
import numpy as np
import pytest

import kelPython3Linux as k

ROWS, COLUMNS = 3, 4


def numbered_point_map():
    """A 3 x 4 point map whose channel k of element (r, c) holds 100 r + 10 c + k."""
    cloud = k.PointCloud32f(k.TavikSize(COLUMNS, ROWS))
    for r in range(ROWS):
        for c in range(COLUMNS):
            point = cloud.At(r, c)
            for channel, coordinate in enumerate((point.x, point.y, point.z)):
                k.floatP_assign(coordinate.floatref(), 100 * r + 10 * c + channel)
    return cloud


def expected_points():
    r, c, channel = np.meshgrid(np.arange(ROWS), np.arange(COLUMNS), np.arange(3), indexing="ij")
    return (100 * r + 10 * c + channel).astype(np.float32)


def test_element_channel_lands_at_r_3c_plus_k_and_at_r_c_k():
    cloud = numbered_point_map()
    flat = np.full((ROWS, COLUMNS * 3), -1, np.float32)
    assert cloud.ConvertTo2DArray(flat) is None
    np.testing.assert_array_equal(flat, expected_points().reshape(ROWS, COLUMNS * 3))
    cube = np.full((ROWS, COLUMNS, 3), -1, np.float32)
    cloud.ConvertTo3DArray(cube)
    np.testing.assert_array_equal(cube, expected_points())


def test_scalar_map_converts_row_by_row():
    depth = k.DepthMap32f(k.TavikSize(COLUMNS, ROWS))
    for r in range(ROWS):
        for c in range(COLUMNS):
            k.floatP_assign(depth.At(r, c).floatref(), r * COLUMNS + c)
    out = np.zeros((ROWS, COLUMNS), np.float32)
    depth.ConvertTo2DArray(out)
    np.testing.assert_array_equal(out, np.arange(ROWS * COLUMNS, dtype=np.float32).reshape(ROWS, COLUMNS))


def test_partial_fills_keep_what_lies_outside_the_map():
    cloud = numbered_point_map()
    two_rows = np.full((2, 12), -1, np.float32)
    cloud.ConvertTo2DArray(two_rows)
    np.testing.assert_array_equal(two_rows, expected_points()[:2].reshape(2, 12))
    wide = np.full((ROWS, 14), -1, np.float32)
    cloud.ConvertTo2DArray(wide)
    np.testing.assert_array_equal(wide[:, :12], expected_points().reshape(ROWS, 12))
    np.testing.assert_array_equal(wide[:, 12:], -1)
    cloud.ConvertTo2DArray(np.zeros((0, 12), np.float32))  # nothing to copy


def read_only():
    array = np.zeros((ROWS, COLUMNS * 3), np.float32)
    array.flags.writeable = False
    return array


# (array, exception type, part of the message); every refusal leaves the array as it was.
REFUSED = [
    ([[0.0] * 12] * 3, TypeError, "numpy.ndarray of float32"),
    (np.zeros((ROWS, 12), np.float64), TypeError, "float32"),
    (np.zeros((ROWS, 12), np.dtype(">f4")), TypeError, "native-order"),
    (np.zeros((ROWS, 12, 1), np.float32), TypeError, "Array must have 2 dimensions.  Given array has 3 dimensions"),
    (np.zeros((ROWS, 24), np.float32)[:, ::2], ValueError, "C-contiguous"),
    (read_only(), ValueError, "writeable"),
    (np.zeros((ROWS + 1, 12), np.float32), ValueError, "rows"),
    (np.zeros((ROWS, 11), np.float32), ValueError, "a map row needs 12"),
]


@pytest.mark.parametrize("array, error, text", REFUSED)
def test_refused_arrays_raise_and_stay_unchanged(array, error, text):
    before = np.array(array, copy=True)
    with pytest.raises(error, match=text.replace(".", r"\.")):
        numbered_point_map().ConvertTo2DArray(array)
    np.testing.assert_array_equal(np.asarray(array), before)


def test_three_dimensional_conversion_refuses_a_two_dimensional_array():
    with pytest.raises(TypeError, match="Array must have 3 dimensions.  Given array has 2 dimensions"):
        numbered_point_map().ConvertTo3DArray(np.zeros((ROWS, 12), np.float32))


def test_channel_copy_into_another_map_into_itself_and_after_clear():
    cloud = numbered_point_map()
    out = k.DepthMap32f()
    assert cloud.GetChannelCopy(out, 2)
    z = np.zeros((ROWS, COLUMNS), np.float32)
    out.ConvertTo2DArray(z)
    np.testing.assert_array_equal(z, expected_points()[:, :, 2])
    for refused in (3, -1):
        assert not cloud.GetChannelCopy(out, refused)
    out.ConvertTo2DArray(z)
    np.testing.assert_array_equal(z, expected_points()[:, :, 2])

    depth = k.ConfidenceMap32f(out)
    assert depth.GetChannelCopy(depth, 0)  # into itself: the map ends zero-filled, nothing is read after free
    depth.ConvertTo2DArray(z)
    np.testing.assert_array_equal(z, 0)
    assert not depth.GetChannelCopy(out, 1)
    with pytest.raises(TypeError, match="argument 2"):
        depth.GetChannelCopy(cloud, 0)

    depth.Clear()
    assert depth.Empty() and (depth.Size.Width, depth.Size.Height) == (COLUMNS, ROWS)
    assert not depth.GetChannelCopy(depth, 0)
    assert not depth.GetChannelCopy(out, 0)


def test_frame_map_assignment_copies_and_self_assignment_changes_nothing():
    frame = k.Frame()
    cloud = numbered_point_map()
    view = frame.PointCloud
    frame.PointCloud = cloud
    k.floatP_assign(cloud.At(0, 0).x.floatref(), 999)
    out = np.zeros((ROWS, 12), np.float32)
    view.ConvertTo2DArray(out)  # a view read before the write shows the new content
    np.testing.assert_array_equal(out, expected_points().reshape(ROWS, 12))
    frame.PointCloud = frame.PointCloud
    out[:] = 0
    frame.PointCloud.ConvertTo2DArray(out)
    np.testing.assert_array_equal(out, expected_points().reshape(ROWS, 12))
    frame.DepthMap = k.DepthMap32f()
    assert frame.DepthMap.Empty()
    assert type(frame.DepthMap) is k.ConfidenceMap32f and type(frame.NormalMap) is k.PointCloud32f


def test_ownership_modes_adopt_and_unknown_are_refused():
    source = numbered_point_map()
    target = k.PointCloud32f()
    for mode, text in ((2, "NoCopyFullOwnership"), (7, "unknown ownership mode 7"), (-1, "unknown")):
        with pytest.raises(ValueError, match=text):
            target.Assign(k.TavikSize(COLUMNS, ROWS), source.At(0, 0), mode)
        with pytest.raises(ValueError, match=text):
            k.PointCloud32f(k.TavikSize(COLUMNS, ROWS), source.At(0, 0), mode)
        with pytest.raises(ValueError, match=text):
            k.MatInterfacePoint3Float2D.Assign(target, source.GetDimensions(), source.At(0, 0), mode)
    assert target.Empty()
    assert target.Assign(k.TavikSize(COLUMNS, ROWS), source.At(0, 0), k.MatInterfacePoint3Float2D_CopyData)
    out = np.zeros((ROWS, 12), np.float32)
    target.ConvertTo2DArray(out)
    np.testing.assert_array_equal(out, expected_points().reshape(ROWS, 12))


def test_element_access_stays_inside_the_map():
    cloud = numbered_point_map()
    assert k.PointCloud32f().At(0, 0) is None
    assert k.PointCloud32f().GetDataPtr() is None
    for y, x in ((ROWS, 0), (0, COLUMNS), (-1, 0), (0, -1)):
        with pytest.raises(IndexError):
            cloud.At(y, x)
    with pytest.raises(IndexError):
        k.MatInterfacePoint3Float2D.At(cloud, k.PointCloud32f(k.TavikSize(COLUMNS + 1, ROWS)).GetDimensions())


def test_shape_operations():
    cloud = numbered_point_map()
    assert cloud.GetDataSize() == 144 and cloud.GetDimension(1) == COLUMNS
    assert k.MatInterfacePoint3Float2D.GetElementName() == "float32C3"
    assert k.MatInterfaceDepthFloat2D.GetElementSize() == 4
    assert cloud.Reshape(k.TavikSize(6, 2)) and (cloud.Size.Width, cloud.Size.Height) == (6, 2)
    assert not cloud.Reshape(k.TavikSize(5, 2))
    copy = k.PointCloud32f(cloud)
    k.floatP_assign(copy.At(0, 0).x.floatref(), 5)
    assert k.floatP_value(cloud.At(0, 0).x.floatref()) == 0
    dims = k.PointCloud32f(k.TavikSize(COLUMNS, ROWS)).GetDimensions()
    assert cloud.Reshape(dims) and cloud.GetDimension(0) == ROWS


def test_the_numpy_road_of_the_readme():
    frame = k.Frame()
    frame.PointCloud = k.PointCloud32f(k.TavikSize(4, 3))
    frame.DepthMap = k.DepthMap32f(k.TavikSize(4, 3))
    assert type(frame.PointCloud) is k.PointCloud32f and type(frame.NormalMap) is k.PointCloud32f
    assert type(frame.DepthMap) is k.ConfidenceMap32f and type(frame.Texture) is k.ConfidenceMap32f
    assert np.array(frame.DepthMap).shape == (), "a map is not array-like"
    arrays = [np.ones(shape, np.float32) for shape in ((3, 12), (3, 4, 3), (3, 4), (3, 4, 1))]
    for _ in range(2):  # the same arrays for each frame
        frame.PointCloud.ConvertTo2DArray(arrays[0])
        frame.PointCloud.ConvertTo3DArray(arrays[1])
        frame.DepthMap.ConvertTo2DArray(arrays[2])
        frame.DepthMap.ConvertTo3DArray(arrays[3])
        assert not any(array.any() for array in arrays)
    strided = np.ones((3, 8), np.float32)
    for refused, error in (([[1.0] * 4] * 3, TypeError), (np.ones((3, 4)), TypeError),
                           (strided[:, ::2], ValueError)):
        before = np.array(refused, copy=True)
        with pytest.raises(error):
            frame.DepthMap.ConvertTo2DArray(refused)
        assert np.array_equal(np.array(refused), before)
