"""Array conversions let the interpreter lock go while they copy: another Python thread runs meanwhile (it sees the
array half filled), and a call that replaces the map's buffer from that thread waits until the copy is done, so
the copy never reads a released buffer. Each case converts again and again until the other thread caught a copy
in progress (on a loaded machine it may be scheduled only after a copy ended), for at most half a minute."""
import threading
import time

import numpy as np

import kelPython3Linux as k

# Four times a camera frame: a copy long enough for the other thread to be scheduled within it on a busy machine.
WIDTH, HEIGHT = 4128, 3088
# Seconds of conversions, each watched by the other thread, before a case gives up on seeing one in progress.
WATCH_SECONDS = 30
FILL = 7.0


def point_map():
    """A map of zeros: a new map's elements are zero."""
    cloud = k.PointCloud32f(k.TavikSize(WIDTH, HEIGHT))
    probe = np.full((1, WIDTH, 3), FILL, np.float32)
    cloud.ConvertTo3DArray(probe)
    assert not probe.any()
    return cloud


def half_filled(array):
    """The conversion has copied the first element and not yet the last: both read in one call, so that no fill
    or copy can run between the two reads."""
    first, last = array.flat[[0, -1]]
    return first == 0.0 and last == FILL


def watch_conversions(cloud, on_half_filled):
    """Converts cloud into a filled array again and again until a watching thread saw it half filled (and ran on_half_filled then);
    returns (seen, the array that was being filled, what on_half_filled returned)."""
    current = [None]
    stop, triggered = threading.Event(), threading.Event()
    seen = []

    def watcher():
        while not stop.is_set():
            array = current[0]
            if array is not None and half_filled(array):
                triggered.set()
                seen.append((array, on_half_filled()))
                return

    thread = threading.Thread(target=watcher)
    thread.start()
    try:
        deadline = time.monotonic() + WATCH_SECONDS
        array = np.empty((HEIGHT, WIDTH, 3), np.float32)
        while time.monotonic() < deadline and not triggered.is_set():
            array.fill(FILL)
            current[0] = array
            try:
                cloud.ConvertTo3DArray(array)
            except ValueError:
                # on_half_filled changed the map after this conversion began: it is no longer of this size.
                if not triggered.is_set():
                    raise
    finally:
        stop.set()
        thread.join()
    return (True,) + seen[0] if seen else (False, None, None)


def test_another_thread_runs_while_a_conversion_copies():
    cloud = point_map()
    seen, array, _ = watch_conversions(cloud, lambda: None)
    assert seen, "no other thread ran while a conversion copied"
    assert not array.any(), "the conversion did not finish its copy"


def test_replacing_the_buffer_waits_for_the_copy():
    cloud = point_map()
    results = {}

    def resize_during_copy():
        results["resized"] = cloud.Resize(k.TavikSize(1, 1))

    seen, array, _ = watch_conversions(cloud, resize_during_copy)
    assert seen, "no other thread ran while a conversion copied"
    assert results["resized"]
    # The whole copy came from the buffer as it was: every element of the zero map, none left at FILL.
    assert not array.any()
    assert (cloud.GetDimension(0), cloud.GetDimension(1)) == (1, 1)


def test_a_frames_map_converts_while_another_thread_drops_the_frame():
    frame = k.Frame()
    frame.PointCloud = point_map()
    view = frame.PointCloud
    dropped = []

    def drop_frame():
        frame.PointCloud = k.PointCloud32f()
        dropped.append(True)

    seen, array, _ = watch_conversions(view, drop_frame)
    assert seen, "no other thread ran while a conversion copied"
    assert dropped and not array.any()
    assert frame.PointCloud.Empty()
