"""Converting 2064 x 1544 maps into preallocated NumPy arrays, against numpy.copyto of the same bytes into a
preallocated array of the same shape. The two take turns, several times each; minimum, median and their ratios
are printed. Goal: at most 1.2 times.

Run with the module on PYTHONPATH, e.g. PYTHONPATH=build/python /usr/bin/python3 bench/bench_python_arrays.py
"""
import statistics
import time

import numpy as np

import kelPython3Linux as k

WIDTH, HEIGHT, RUNS = 2064, 1544, 21


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def compare(name, convert, shape):
    target = np.empty(shape, np.float32)
    copy_target = np.empty(shape, np.float32)
    source = np.ones(shape, np.float32)
    # Every array touched once before timing, so neither side pays for first-touch page faults.
    convert(target)
    np.copyto(copy_target, source)
    converts, copies = [], []
    for _ in range(RUNS):
        converts.append(seconds(lambda: convert(target)))
        copies.append(seconds(lambda: np.copyto(copy_target, source)))
    convert_min, convert_median = min(converts), statistics.median(converts)
    copy_min, copy_median = min(copies), statistics.median(copies)
    print(f"{name}: min {convert_min * 1e3:.2f} ms, median {convert_median * 1e3:.2f} ms; "
          f"numpy.copyto: min {copy_min * 1e3:.2f} ms, median {copy_median * 1e3:.2f} ms "
          f"({RUNS} runs each, alternating)")
    print(f"  ratio: {convert_min / copy_min:.2f}x of minima, {convert_median / copy_median:.2f}x of medians "
          f"(goal at most 1.20x)")


cloud = k.PointCloud32f(k.TavikSize(WIDTH, HEIGHT))
depth = k.DepthMap32f(k.TavikSize(WIDTH, HEIGHT))
compare("PointCloud32f.ConvertTo3DArray", cloud.ConvertTo3DArray, (HEIGHT, WIDTH, 3))
compare("DepthMap32f.ConvertTo2DArray", depth.ConvertTo2DArray, (HEIGHT, WIDTH))
