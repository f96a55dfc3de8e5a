"""Converting a 2064 x 1544 point cloud into a NumPy array, next to numpy.copy of an array of the same bytes.

Run with the module on PYTHONPATH, e.g. PYTHONPATH=build/python /usr/bin/python3 bench/bench_python_arrays.py
"""
import timeit

import numpy as np

import kelPython3Linux as k

WIDTH, HEIGHT, REPEATS = 2064, 1544, 30

cloud = k.PointCloud32f(k.TavikSize(WIDTH, HEIGHT))
target = np.empty((HEIGHT, WIDTH, 3), np.float32)
source = np.ones((HEIGHT, WIDTH, 3), np.float32)


def best(statement):
    return min(timeit.repeat(statement, number=1, repeat=REPEATS))


convert = best(lambda: cloud.ConvertTo3DArray(target))
copy = best(lambda: np.copy(source))
copy_into = best(lambda: np.copyto(target, source))
print(f"ConvertTo3DArray      {convert * 1e3:8.2f} ms")
print(f"numpy.copy            {copy * 1e3:8.2f} ms")
print(f"numpy.copyto          {copy_into * 1e3:8.2f} ms")
print(f"ratio convert / numpy.copy   {convert / copy:5.2f}  (goal <= 1.5)")
print(f"ratio convert / numpy.copyto {convert / copy_into:5.2f}")
