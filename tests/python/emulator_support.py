"""The control-application emulator as a separate process, and its synthetic scene computed independently with
NumPy in single precision, operation by operation, so a test can compare the maps it receives byte for byte."""
import os
import selectors
import subprocess
import time

import numpy as np

DEVICE_ID = "PY-0001"
WIDTH, HEIGHT = 64, 48


class Emulator:
    """tavik-control-emulator serving one software-triggered scanner (path from KEL_EMULATOR)."""

    def __init__(self, *extra):
        self.output = []
        self.process = subprocess.Popen(
            [os.environ["KEL_EMULATOR"], "--device", "TavikScanner:" + DEVICE_ID, "--modes", "%dx%d" % (WIDTH, HEIGHT),
             "--trigger", "Software", *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if not self.wait_for("READY", 30):
            self.stop()
            raise RuntimeError("the emulator did not start:\n" + "".join(self.output))

    def wait_for(self, text, seconds):
        """Reads the emulator's output until a line holds text; False after seconds or at its end."""
        deadline = time.monotonic() + seconds
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while time.monotonic() < deadline:
                if not selector.select(deadline - time.monotonic()):
                    continue
                line = self.process.stdout.readline()
                if not line:
                    return False
                self.output.append(line)
                if text in line:
                    return True
        return False

    def stop(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(30)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


F = np.float32


def scene(width, height, frame_id):
    """The emulator's maps of frame frame_id: points and normals (h, w, 3), depth, confidence, texture (h, w)."""
    focal = F(width)
    column = np.arange(width, dtype=F)[None, :].repeat(height, 0)
    row = np.arange(height, dtype=F)[:, None].repeat(width, 1)
    dx = (column - F(0.5) * F(width) + F(0.5)) / focal
    dy = (row - F(0.5) * F(height) + F(0.5)) / focal
    shade = F(frame_id % 32)
    a = dx * dx + dy * dy + F(1)
    b, radius = F(750), F(200)
    c = b * b - radius * radius
    discriminant = b * b - a * c
    hit = discriminant >= F(0)
    t = (b - np.sqrt(np.where(hit, discriminant, F(0)))) / a
    sphere = np.stack([t * dx, t * dy, t], axis=-1)
    plane = np.stack([F(1000) * dx, F(1000) * dy, np.full_like(dx, F(1000))], axis=-1)
    points = np.where(hit[..., None], sphere, plane)
    sphere_normal = np.stack([sphere[..., 0] / radius, sphere[..., 1] / radius, (sphere[..., 2] - b) / radius], -1)
    plane_normal = np.zeros_like(plane)
    plane_normal[..., 2] = F(-1)
    normals = np.where(hit[..., None], sphere_normal, plane_normal)
    confidence = np.where(hit, -sphere_normal[..., 2], F(1))
    square = (np.floor(plane[..., 0] / F(100)).astype(np.int64) + np.floor(plane[..., 1] / F(100)).astype(np.int64))
    plane_texture = np.where(square & 1 != 0, F(200), F(40)) + shade
    texture = np.where(hit, F(60) + F(180) * confidence + shade * F(0.25), plane_texture)
    return {"PointCloud": points.astype(F), "NormalMap": normals.astype(F), "DepthMap": points[..., 2].astype(F),
            "ConfidenceMap": confidence.astype(F), "Texture": texture.astype(F)}


def frame_arrays(frame):
    """The frame's five maps copied into NumPy arrays."""
    size = frame.GetResolution()
    arrays = {}
    for name in ("PointCloud", "NormalMap"):
        arrays[name] = np.empty((size.Height, size.Width, 3), F)
        getattr(frame, name).ConvertTo3DArray(arrays[name])
    for name in ("DepthMap", "ConfidenceMap", "Texture"):
        arrays[name] = np.empty((size.Height, size.Width), F)
        getattr(frame, name).ConvertTo2DArray(arrays[name])
    return arrays


PLY_TYPES = {"char": "i1", "uchar": "u1", "short": "i2", "ushort": "u2", "int": "i4", "uint": "u4",
             "float": "f4", "double": "f8", "int8": "i1", "uint8": "u1", "int16": "i2", "uint16": "u2",
             "int32": "i4", "uint32": "u4", "float32": "f4", "float64": "f8"}


def read_ply_vertices(path):
    """The vertex element (the first) of a binary PLY file as a NumPy structured array (header parsed, body read as is)."""
    with open(path, "rb") as file:
        data = file.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii").splitlines()
    assert header[0] == "ply"
    fields, count, order, in_vertex, elements = [], 0, "<", False, 0
    for line in header[1:]:
        words = line.split()
        if words[0] == "format":
            assert words[1] in ("binary_little_endian", "binary_big_endian"), line
            order = "<" if words[1] == "binary_little_endian" else ">"
        elif words[0] == "element":
            in_vertex = words[1] == "vertex"
            elements += 1
            assert not in_vertex or elements == 1, "the vertices come first"
            if in_vertex:
                count = int(words[2])
        elif words[0] == "property" and in_vertex:
            fields.append((words[2], order + PLY_TYPES[words[1]]))
    vertices = np.frombuffer(data, dtype=np.dtype(fields), count=count, offset=end)
    assert end + vertices.nbytes <= len(data)
    return vertices
