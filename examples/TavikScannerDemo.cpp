// The main job of the library in one program: list the scanners the control application knows, connect one by
// its hardware identification, choose capturing mode and trigger mode, acquire, trigger, fetch a frame, print a
// few of its values, save it as binary PLY and disconnect.
//
// Usage: TavikScannerDemo [hardware identification] [PLY path]   (defaults: the first listed device, frame.ply)
#include "NewTavikAPI/TavikFactory.h"

#include <cstdio>
#include <iostream>
#include <string>

using namespace kel::api;

namespace {

// Long enough for a loaded machine: the control application may still be closing an earlier session, and a
// full-resolution frame takes a while to make.
const TavikTimeout ConnectWait(10000);
const TavikTimeout FrameWait(10000);

int Fail(const std::string& text) {
    std::cerr << "demo: " << text << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string plyPath = argc > 2 ? argv[2] : "frame.ply";
    TavikFactory factory;
    std::cout << "libTavikApi " << factory.GetAPIVersion() << std::endl;

    const std::vector<TavikDeviceInformation> devices = factory.GetDeviceList();
    if (devices.empty()) return Fail("no device listed (is the control application running?)");
    for (const TavikDeviceInformation& device : devices)
        std::cout << "found " << device.GetTypeHWIdentification() << " \"" << device.Name << "\" firmware "
                  << device.FirmwareVersion << std::endl;
    const std::string hwid = argc > 1 ? argv[1] : devices.front().HWIdentification;

    std::cout << "connecting to " << hwid << std::endl;
    PTavik scanner = factory.CreateAndConnect(hwid, ConnectWait);
    if (!scanner) return Fail("could not connect to " + hwid);

    const std::vector<TavikCapturingMode> modes = scanner->SupportedCapturingModes;
    if (modes.empty()) return Fail("the scanner lists no capturing mode");
    const TavikCapturingMode mode = modes.front();
    if (!(scanner->CapturingMode = mode)) return Fail("capturing mode: " + scanner->CapturingMode.GetLastErrorMessage());
    if (!(scanner->TriggerMode = TavikTriggerMode(TavikTriggerMode::Software)))
        return Fail("trigger mode: " + scanner->TriggerMode.GetLastErrorMessage());
    std::cout << "capturing mode " << mode.Resolution.Width << " x " << mode.Resolution.Height
              << ", software trigger" << std::endl;

    if (!scanner->StartAcquisition()) return Fail("acquisition did not start");
    const int frameId = scanner->TriggerFrame();
    if (frameId < 0) return Fail("trigger failed");
    std::cout << "triggered frame " << frameId << std::endl;
    const PFrame frame = scanner->GetSpecificFrame(frameId, FrameWait);
    if (!frame) return Fail("no frame arrived");

    const TavikSize resolution = frame->GetResolution();
    std::cout << "frame " << frame->Info.FrameIndex << ": " << resolution.Width << " x " << resolution.Height
              << std::endl;
    const int row = resolution.Height / 2;
    const int column = resolution.Width / 2;
    const Point3_32f& point = *frame->PointCloud.At(row, column);
    std::printf("  centre point  (%.2f, %.2f, %.2f) mm\n", static_cast<float>(point.x), static_cast<float>(point.y),
                static_cast<float>(point.z));
    std::printf("  centre depth  %.2f mm, confidence %.3f, texture %.1f\n",
                static_cast<float>(*frame->DepthMap.At(row, column)),
                static_cast<float>(*frame->ConfidenceMap.At(row, column)),
                static_cast<float>(*frame->Texture.At(row, column)));

    if (!frame->SaveAsPly(plyPath, true)) return Fail("could not save " + plyPath);
    scanner->StopAcquisition();
    if (!scanner->Disconnect()) return Fail("disconnect failed");
    std::cout << "disconnected; PLY written to " << plyPath << std::endl;
    return 0;
}
