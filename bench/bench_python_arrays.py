"""Python at camera size (2064 x 1544).

1. The five maps of a frame converted into preallocated NumPy arrays, against numpy.copyto of the same bytes into
   arrays of the same shapes. The frame comes from the emulator when one is given (a frame of the device API, its
   maps in the library's frame storage), else it is made here. The two take turns, several times each; minimum,
   median and their ratios are printed. Goal: at most 1.2 times.
2. With the emulator: frames fetched per second at the emulator's maximum rate by Python, each frame's maps
   converted, on one thread and on two threads (one fetching, one converting); and at 30 frames per second with
   conversion on two threads, with the frames dropped. The first window of each is a warm-up (fresh pages of the
   channel buffers, the library's map storage and the arrays) and is left out, as bench_device_frames leaves out its
   own. The baseline from the same run: bench_device_frames (C++) at the maximum rate, when its path is given.
   Goal: two threads within 0.9 times the C++ rate, 0 dropped at 30.

Run with the module on PYTHONPATH, e.g.
  PYTHONPATH=build/python /usr/bin/python3 bench/bench_python_arrays.py \
      [build/emulator/tavik-control-emulator [build/bench/bench_device_frames]]
"""
import queue
import re
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import kelPython3Linux as k

WIDTH, HEIGHT, RUNS = 2064, 1544, 21
DEVICE = "BENCH-PY"
MAPS = ("PointCloud", "NormalMap", "DepthMap", "ConfidenceMap", "Texture")
WARM_UP_WINDOWS, WINDOWS, FRAMES_PER_WINDOW = 1, 4, 60


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def print_ratio(name, measured, baseline_name, baseline, goal):
    m_min, m_median = min(measured), statistics.median(measured)
    b_min, b_median = min(baseline), statistics.median(baseline)
    print(f"{name}: min {m_min * 1e3:.2f} ms, median {m_median * 1e3:.2f} ms; "
          f"{baseline_name}: min {b_min * 1e3:.2f} ms, median {b_median * 1e3:.2f} ms "
          f"({len(measured)} runs each, alternating)")
    print(f"  ratio: {m_min / b_min:.2f}x of minima, {m_median / b_median:.2f}x of medians "
          f"(goal at most {goal:.2f}x)")


def arrays_for(frame):
    """Preallocated arrays for the frame's maps, by name."""
    shapes = {name: (HEIGHT, WIDTH, 3) if name in ("PointCloud", "NormalMap") else (HEIGHT, WIDTH) for name in MAPS}
    return {name: np.empty(shape, np.float32) for name, shape in shapes.items()}


def convert_frame(frame, arrays):
    for name in MAPS:
        target = arrays[name]
        view = getattr(frame, name)
        (view.ConvertTo3DArray if target.ndim == 3 else view.ConvertTo2DArray)(target)


def made_frame():
    frame = k.Frame()
    size = k.TavikSize(WIDTH, HEIGHT)
    frame.PointCloud, frame.NormalMap = k.PointCloud32f(size), k.NormalMap32f(size)
    frame.DepthMap, frame.ConfidenceMap, frame.Texture = k.DepthMap32f(size), k.DepthMap32f(size), k.DepthMap32f(size)
    return frame


def compare_conversion(frame, where):
    targets = arrays_for(frame)
    sources = {name: np.ones_like(array) for name, array in arrays_for(frame).items()}
    copies = arrays_for(frame)
    # Every array touched once before timing, so neither side pays for first-touch page faults.
    convert_frame(frame, targets)
    for name in MAPS:
        np.copyto(copies[name], sources[name])
    converts, copied = [], []
    for _ in range(RUNS):
        converts.append(seconds(lambda: convert_frame(frame, targets)))
        copied.append(seconds(lambda: [np.copyto(copies[name], sources[name]) for name in MAPS]))
    print_ratio(f"ConvertTo*Array of a frame's five maps ({where})", converts, "numpy.copyto of the same bytes",
                copied, 1.2)


class Emulator:
    def __init__(self, path, fps):
        self.process = subprocess.Popen(
            [path, "--device", "TavikScanner:" + DEVICE, "--modes", f"{WIDTH}x{HEIGHT}", "--fps", str(fps)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.process.stdout:
            if line.startswith("READY"):
                break
        # What it prints later is read and dropped, so that it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True).start()

    def stop(self):
        self.process.terminate()
        self.process.wait(30)


def connect(emulator_path, fps):
    emulator = Emulator(emulator_path, fps)
    factory = k.TavikFactory()
    device = factory.CreateAndConnect(DEVICE, k.TavikTimeout(20000))
    if not device:
        emulator.stop()
        raise RuntimeError("no device from the emulator")
    device.TriggerMode = k.TavikTriggerMode(k.TavikTriggerMode.Freerun)
    device.StartAcquisition()
    return emulator, factory, device


def windows(device, two_threads, fps=None):
    """(fetched per second, dropped) of each window; the frames' maps are converted. Frames dropped are told by
    the emulator's time stamps at a known rate (fps), else not counted."""
    results = []
    arrays = [None, None]
    frames = queue.Queue(maxsize=2)

    def converter():
        while True:
            frame = frames.get()
            if frame is None:
                return
            if arrays[1] is None:
                arrays[1] = arrays_for(frame)
            convert_frame(frame, arrays[1])

    thread = threading.Thread(target=converter) if two_threads else None
    if thread:
        thread.start()
    try:
        last = device.GetFrame(k.TavikTimeout(10000)).Info.FrameTimestamp
        for _ in range(WARM_UP_WINDOWS + WINDOWS):
            fetched, dropped, start = 0, 0, time.perf_counter()
            for _ in range(FRAMES_PER_WINDOW):
                frame = device.GetFrame(k.TavikTimeout(10000))
                if not frame:
                    break
                fetched += 1
                stamp = frame.Info.FrameTimestamp
                if fps:
                    dropped += max(0, round((stamp - last) * fps) - 1)
                last = stamp
                if thread:
                    frames.put(frame)
                else:
                    if arrays[0] is None:
                        arrays[0] = arrays_for(frame)
                    convert_frame(frame, arrays[0])
                del frame
            elapsed = time.perf_counter() - start
            results.append((fetched / elapsed, dropped))
    finally:
        if thread:
            frames.put(None)
            thread.join()
    return results


def print_windows(what, results, counts_dropped=False):
    warm_up, results = results[:WARM_UP_WINDOWS], results[WARM_UP_WINDOWS:]
    rates = [rate for rate, _ in results]
    dropped = f"; {sum(d for _, d in results)} dropped" if counts_dropped else ""
    warm_up_dropped = f", {sum(d for _, d in warm_up)} dropped" if counts_dropped else ""
    print(f"{what}: fetched frames/s min {min(rates):.1f} median {statistics.median(rates):.1f} in "
          f"{len(results)} windows of {FRAMES_PER_WINDOW}{dropped} (warm-up window left out: "
          f"{', '.join(f'{rate:.1f}' for rate, _ in warm_up)} frames/s{warm_up_dropped})")
    return statistics.median(rates)


def cplusplus_rate(bench_device_frames):
    output = subprocess.run([bench_device_frames, "--benchmark_filter=DeviceFrames/fps:1000"],
                            capture_output=True, text=True, timeout=600).stdout
    found = re.search(r"fetched frames/s min ([0-9.]+) median ([0-9.]+)", output)
    return float(found.group(2)) if found else None


def main():
    emulator_path = sys.argv[1] if len(sys.argv) > 1 else None
    if not emulator_path:
        compare_conversion(made_frame(), "a frame made in Python")
        return
    emulator, factory, device = connect(emulator_path, 1000)
    try:
        compare_conversion(device.GetFrame(k.TavikTimeout(10000)), "a frame of the device API")
        one = print_windows("Python at the maximum rate, conversion on the fetching thread", windows(device, False))
        two = print_windows("Python at the maximum rate, conversion on a second thread", windows(device, True))
    finally:
        device.Disconnect()
        del device, factory
        emulator.stop()
    emulator, factory, device = connect(emulator_path, 30)
    try:
        print_windows("Python at 30 frames/s, conversion on a second thread", windows(device, True, 30), True)
    finally:
        device.Disconnect()
        del device, factory
        emulator.stop()
    if len(sys.argv) > 2:
        rate = cplusplus_rate(sys.argv[2])
        if rate:
            print(f"baseline, C++ at the maximum rate (bench_device_frames, same run): median {rate:.1f} frames/s; "
                  f"Python two threads {two / rate:.2f}x, one thread {one / rate:.2f}x (goal at least 0.90x)")


if __name__ == "__main__":
    main()
