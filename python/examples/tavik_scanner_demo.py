"""Python demo of the Tavik scanner interface: list the devices, connect one, acquire and trigger a frame,
read its maps as NumPy arrays, save it as PLY, disconnect.

    python3 tavik_scanner_demo.py HARDWARE_ID PLY_PATH

Needs a running Tavik Control (or its emulator) whose device is software-triggered, and kelPython3Linux on
the module path."""
import sys

import numpy as np

import kelPython3Linux as k


def step(text):
    print("-- " + text, flush=True)


def map_array(tavik_map, size, channels):
    """A copy of one map of the frame as a float32 array of shape (rows, columns[, channels])."""
    shape = (size.Height, size.Width) + ((channels,) if channels > 1 else ())
    array = np.empty(shape, np.float32)
    if channels > 1:
        tavik_map.ConvertTo3DArray(array)
    else:
        tavik_map.ConvertTo2DArray(array)
    return array


def main(hardware_id, ply_path):
    factory = k.TavikFactory()
    step("control application: %s; API %s" % (factory.GetTavikControlVersion(), factory.GetAPIVersion()))
    devices = factory.GetDeviceList()
    step("%d device(s) listed" % len(devices))
    for entry in devices:
        print("   %s %s" % (entry.Name, entry.HWIdentification))

    step("connecting " + hardware_id)
    device = factory.CreateAndConnect(hardware_id, k.TavikTimeout(10000))
    if not device.__nonzero__():
        print("could not connect " + hardware_id)
        return 1
    try:
        step("starting acquisition")
        if not device.StartAcquisition():
            print("acquisition did not start")
            return 1
        frame_id = device.TriggerFrame()
        step("triggered frame %d" % frame_id)
        if frame_id < 0:
            return 1
        frame = device.GetFrame(k.TavikTimeout(10000))
        if frame is None:
            print("no frame arrived within 10 s")
            return 1
        size = frame.GetResolution()
        step("fetched a %d x %d frame" % (size.Width, size.Height))
        for name, channels in (("PointCloud", 3), ("NormalMap", 3), ("DepthMap", 1), ("ConfidenceMap", 1),
                               ("Texture", 1)):
            array = map_array(getattr(frame, name), size, channels)
            print("   %-13s shape %-13s %s  min %10.3f  max %10.3f  mean %10.3f" % (
                name, array.shape, array.dtype, array.min(), array.max(), array.mean()))

        step("saving " + ply_path)
        if not frame.SaveAsPly(ply_path):
            print("saving failed")
            return 1
        device.StopAcquisition()
    finally:
        step("disconnecting")
        device.Disconnect()
    step("done")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
