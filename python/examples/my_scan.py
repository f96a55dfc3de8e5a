# my_scan.py, run as: PYTHONPATH=PREFIX/lib /usr/bin/python3 my_scan.py
import sys

import kelPython3Linux as k


def fail(step, reason):
    sys.exit("my_scan.py: %s: %s" % (step, reason))


hwid = "1711-0001"
factory = k.TavikFactory()
if not factory.isTavikControlRunning():
    fail("reaching Tavik Control", "no answer (is it, or tavik-control-emulator, running?)")
# An empty list is also what a list that did not come within 10 s gives.
devices = factory.GetDeviceList()
if len(devices) == 0:
    fail("listing the devices", "no device listed, or no list within 10 s")
if hwid not in [entry.HWIdentification for entry in devices]:
    fail("connecting " + hwid, "not in Tavik Control's device list")
device = factory.CreateAndConnect(hwid, k.TavikTimeout(5000))
if not device:
    fail("connecting " + hwid, "not connected within 5 s (another program may hold it)")
if not device.StartAcquisition():
    fail("starting the acquisition", "refused, or no answer within 10 s")
frame_id = device.TriggerFrame()
if frame_id < 0:
    # Python cannot change the trigger mode: the device must be in Software mode already.
    fail("triggering a frame",
         "refused, or no answer within 50 s: is the device in Software trigger mode (emulator: --trigger Software)?")
frame = device.GetSpecificFrame(frame_id, k.TavikTimeout(5000))
if frame is None:
    fail("fetching frame %d" % frame_id, "none came within 5 s")
print(frame.GetResolution().Width, "x", frame.GetResolution().Height)
if not frame.SaveAsPly("my_scan.ply"):
    fail("saving my_scan.ply", "cannot write it")
device.Disconnect()
