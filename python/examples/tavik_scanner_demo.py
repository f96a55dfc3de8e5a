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


def failed(factory, what, reason=None):
    """Names the step that failed and why, as far as the program can tell; 1, the exit status."""
    if reason is None and not factory.isTavikControlRunning():
        reason = "the control application does not answer (stopped?)"
    print("tavik_scanner_demo.py: %s%s" % (what, ": " + reason if reason else ""), file=sys.stderr, flush=True)
    return 1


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
    # CreateAndConnect would retry for its whole timeout and say nothing.
    if hardware_id not in [entry.HWIdentification for entry in devices]:
        return failed(factory, "connecting " + hardware_id, "it is not in the list above")

    step("connecting " + hardware_id)
    device = factory.CreateAndConnect(hardware_id, k.TavikTimeout(10000))
    if not device.__nonzero__():
        return failed(factory, "connecting " + hardware_id)
    try:
        step("starting acquisition")
        if not device.StartAcquisition():
            return failed(factory, "starting the acquisition")
        frame_id = device.TriggerFrame()
        if frame_id < 0:
            # The Python module cannot change the trigger mode.
            return failed(factory, "the software trigger was refused",
                          "is the device in Software trigger mode (emulator: --trigger Software)?")
        step("triggered frame %d" % frame_id)
        frame = device.GetFrame(k.TavikTimeout(10000))
        if frame is None:
            return failed(factory, "fetching frame %d within 10 s" % frame_id)
        size = frame.GetResolution()
        step("fetched a %d x %d frame" % (size.Width, size.Height))
        for name, channels in (("PointCloud", 3), ("NormalMap", 3), ("DepthMap", 1), ("ConfidenceMap", 1),
                               ("Texture", 1)):
            array = map_array(getattr(frame, name), size, channels)
            print("   %-13s shape %-13s %s  min %10.3f  max %10.3f  mean %10.3f" % (
                name, array.shape, array.dtype, array.min(), array.max(), array.mean()))

        step("saving " + ply_path)
        if not frame.SaveAsPly(ply_path):
            return failed(factory, "saving " + ply_path, "the file cannot be written")
        if not device.StopAcquisition():
            return failed(factory, "stopping the acquisition")
    finally:
        step("disconnecting")
        device.Disconnect()
    step("done")
    return 0


if __name__ == "__main__":
    if "--help" in sys.argv[1:] or "-h" in sys.argv[1:]:
        print(__doc__)
        sys.exit(0)
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
