"""End to end against the control-application emulator started as a separate process: list, connect, trigger,
fetch, maps equal to the emulator's scene, PLY export read back, disconnect; frames outliving their device and
factory; other Python threads running while a call waits."""
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest

import kelPython3Linux as k
from emulator_support import DEVICE_ID, HEIGHT, WIDTH, Emulator, frame_arrays, read_ply_vertices, scene


@pytest.fixture
def emulator():
    running = Emulator()
    yield running
    running.stop()


def connected(factory):
    device = factory.CreateAndConnect(DEVICE_ID, k.TavikTimeout(10000))
    assert device.__nonzero__(), "the emulator's device connects"
    return device


def assert_same_bits(actual, expected, name):
    assert actual.shape == expected.shape, name
    mismatch = actual.view(np.uint32) != expected.view(np.uint32)
    assert not mismatch.any(), "%s differs at %s" % (name, np.argwhere(mismatch)[:5].tolist())


def assert_scene(frame, frame_id):
    size = frame.GetResolution()
    assert (size.Width, size.Height) == (WIDTH, HEIGHT)
    expected = scene(WIDTH, HEIGHT, frame_id)
    for name, array in frame_arrays(frame).items():
        assert_same_bits(array, expected[name], name)


def test_list_connect_trigger_fetch_save_and_disconnect(emulator, tmp_path):
    factory = k.TavikFactory()
    assert factory.isTavikControlRunning()
    listed = factory.GetDeviceList()
    assert [entry.HWIdentification for entry in listed] == [DEVICE_ID]

    device = connected(factory)
    assert device.isConnected()
    assert device.TriggerFrame() == -1, "not acquiring yet"
    assert device.StartAcquisition() and device.isAcquiring()
    first = device.TriggerFrame()
    assert first >= 0
    frame = device.GetFrame(k.TavikTimeout(10000))
    assert isinstance(frame, k.Frame)
    assert_scene(frame, first)

    second, third = device.TriggerFrame(), device.TriggerFrame()
    assert third > second
    frame = device.GetSpecificFrame(third, k.TavikTimeout(10000))
    assert frame is not None
    assert_scene(frame, third)
    assert device.GetFrame(k.TavikTimeout(0)) is None, "no frame waiting"

    path = tmp_path / "frame.ply"
    assert frame.SaveAsPly(str(path))
    vertices = read_ply_vertices(path)
    expected = scene(WIDTH, HEIGHT, third)
    assert len(vertices) == WIDTH * HEIGHT
    points = np.stack([vertices["x"], vertices["y"], vertices["z"]], -1).astype(np.float32)
    assert_same_bits(points, expected["PointCloud"].reshape(-1, 3), "PLY points")
    if "nx" in vertices.dtype.names:
        normals = np.stack([vertices["nx"], vertices["ny"], vertices["nz"]], -1).astype(np.float32)
        assert_same_bits(normals, expected["NormalMap"].reshape(-1, 3), "PLY normals")

    assert device.StopAcquisition() and not device.isAcquiring()
    assert device.Disconnect()
    assert not device.isConnected()


def test_frame_outlives_its_device_and_factory(emulator):
    factory = k.TavikFactory()
    device = connected(factory)
    assert device.StartAcquisition()
    frame_id = device.TriggerFrame()
    frame = device.GetFrame(k.TavikTimeout(10000))
    assert frame is not None
    view = device.__deref__()
    gone = [weakref.ref(device), weakref.ref(factory), weakref.ref(view)]
    device.Disconnect()
    del device, factory, view
    gc.collect()
    assert all(ref() is None for ref in gone)
    assert_scene(frame, frame_id)


@pytest.mark.parametrize("later_frames", [3, 0])
def test_a_borrowing_map_keeps_the_frame_it_borrows_from(emulator, later_frames):
    """Maps that borrow (mode 1) a frame's map buffers, by Assign and by the constructor: dropping the frame, fetching
    later frames (the device reuses released map buffers) and disconnecting (which frees the released buffers)
    leave them showing their own frame."""
    factory = k.TavikFactory()
    device = connected(factory)
    assert device.StartAcquisition()
    frame_id = device.TriggerFrame()
    frame = device.GetFrame(k.TavikTimeout(10000))
    size = frame.GetResolution()
    texture = k.DepthMap32f()
    assert texture.Assign(size, frame.Texture.GetDataPtr(), k.MatInterfaceDepthFloat2D_NoCopyNoOwnership)
    confidence = k.ConfidenceMap32f(frame.ConfidenceMap.GetDimensions(),
                                    frame.ConfidenceMap.GetDataPtr(), k.MatInterfaceDepthFloat2D_NoCopyNoOwnership)
    points = k.PointCloud32f(size, frame.PointCloud.At(0, 0), k.MatInterfacePoint3Float2D_NoCopyNoOwnership)
    expected = scene(WIDTH, HEIGHT, frame_id)
    del frame
    gc.collect()

    def assert_borrowed_frame():
        shown = {"Texture": np.empty((HEIGHT, WIDTH), np.float32),
                 "ConfidenceMap": np.empty((HEIGHT, WIDTH), np.float32),
                 "PointCloud": np.empty((HEIGHT, WIDTH, 3), np.float32)}
        texture.ConvertTo2DArray(shown["Texture"])
        confidence.ConvertTo2DArray(shown["ConfidenceMap"])
        points.ConvertTo3DArray(shown["PointCloud"])
        for name, array in shown.items():
            assert_same_bits(array, expected[name], name)

    for _ in range(later_frames):
        later = device.TriggerFrame()
        assert later > frame_id
        assert device.GetFrame(k.TavikTimeout(10000)) is not None
        assert_borrowed_frame()
    assert device.StopAcquisition() and device.Disconnect()
    assert_borrowed_frame()
    del device, factory
    gc.collect()
    assert_borrowed_frame()


def test_other_threads_run_while_a_call_waits(emulator):
    """A wait of a second for a frame that never comes: a second thread must make progress in its middle."""
    factory = k.TavikFactory()
    device = connected(factory)
    assert device.StartAcquisition()
    progress, stop = [], threading.Event()

    def count():
        while not stop.is_set():
            progress.append(time.monotonic())

    worker = threading.Thread(target=count)
    worker.start()
    try:
        start = time.monotonic()
        assert device.GetFrame(k.TavikTimeout(1000)) is None
        end = time.monotonic()
    finally:
        stop.set()
        worker.join()
    assert end - start >= 0.9
    middle = [t for t in progress if start + 0.3 * (end - start) <= t <= end - 0.3 * (end - start)]
    assert middle, "the interpreter lock must be released while the call waits"
    device.Disconnect()



def wait_for_frame(device, timeout):
    return device.GetFrame(timeout)


def test_ctrl_c_during_a_wait_is_raised_once_the_wait_returns(emulator):
    """SIGINT arrives while the main thread waits for a frame: the wait runs its course, then KeyboardInterrupt."""
    factory = k.TavikFactory()
    device = connected(factory)
    assert device.StartAcquisition()
    main = threading.main_thread().ident

    def interrupt_once_main_waits():
        # Once the main thread runs wait_for_frame, the next point where it handles a signal is after the call.
        while sys._current_frames()[main].f_code is not wait_for_frame.__code__:
            pass
        os.kill(os.getpid(), signal.SIGINT)

    worker = threading.Thread(target=interrupt_once_main_waits)
    worker.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        wait_for_frame(device, k.TavikTimeout(1500))
    elapsed = time.monotonic() - start
    worker.join()
    assert elapsed >= 1.4, "the wait is not cut short"
    device.Disconnect()


def test_device_views_of_a_handle_keep_the_device(emulator):
    # A device view of a handle holds a share of the device: it outlives Reset(), which dropped the handle's (the
    # last) share. In a child interpreter: before, the view read the freed device.
    code = textwrap.dedent("""
        import kelPython3Linux as k
        handle = k.TavikFactory().CreateAndConnect(%r, k.TavikTimeout(10000))
        assert handle.__nonzero__()
        handle.SetName('kept')
        device, features = handle.__deref__(), handle.Features
        handle.Reset()
        print('result', device.GetName(), device.isConnected())
        del device, features
    """ % DEVICE_ID)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    assert "result kept True" in child.stdout.splitlines()
