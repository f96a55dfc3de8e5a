// The main job of the library in one program: list the scanners the control application knows, connect one by
// its hardware identification, choose capturing mode and trigger mode, acquire, trigger, fetch a frame, print a
// few of its values, save it as binary PLY and disconnect.
//
// Usage: TavikScannerDemo [hardware identification] [PLY path]   (defaults: the first listed device, frame.ply)
//
// Each step's result is checked; a failed step is named with what the demo can tell of its reason.
#include "NewTavikAPI/TavikFactory.h"
#include "ExampleCommandLine.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

using namespace kel::api;

namespace {

// Long enough for a loaded machine: the control application may still be closing an earlier session, and a
// full-resolution frame takes a while to make.
const TavikTimeout ConnectWait(10000);
const TavikTimeout FrameWait(10000);

const char* const Usage =
    "usage: TavikScannerDemo [HWID [PLY]]\n"
    "  Lists the devices the control application (or tavik-control-emulator) knows, connects HWID (default: the\n"
    "  first listed), takes one software-triggered frame, prints a few of its values, saves it as binary PLY to\n"
    "  PLY (default frame.ply) and disconnects.\n"
    "  --version  print the program's version and exit\n"
    "  --help     print this text and exit\n";

// Why a step failed, as far as the program can tell: the library reports a failure by its result, and writes
// its own error line only to the console log (KelvaronLogFiles/ConsoleOutput/) unless it is in debug mode.
int Fail(TavikFactory& factory, const std::string& step, const std::string& reason = "") {
    std::cerr << "TavikScannerDemo: " << step;
    if (!reason.empty()) std::cerr << ": " << reason;
    else if (!factory.isTavikControlRunning()) std::cerr << ": the control application does not answer (stopped?)";
    std::cerr << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const kel::examples::CommandLine line = kel::examples::ReadCommandLine(argc, argv, "TavikScannerDemo", Usage, 2);
    if (line.ExitStatus >= 0) return line.ExitStatus;
    const std::string plyPath = line.Operands.size() > 1 ? line.Operands[1] : "frame.ply";
    TavikFactory factory;
    std::cout << "libTavikApi " << factory.GetAPIVersion() << std::endl;

    const std::vector<TavikDeviceInformation> devices = factory.GetDeviceList();
    if (devices.empty()) {
        const bool running = factory.isTavikControlRunning();
        return Fail(factory, "no device listed",
                    running ? "the control application knows none"
                            : "is the control application (or tavik-control-emulator) running?");
    }
    for (const TavikDeviceInformation& device : devices)
        std::cout << "found " << device.GetTypeHWIdentification() << " \"" << device.Name << "\" firmware "
                  << device.FirmwareVersion << std::endl;
    const std::string hwid = line.Operands.empty() ? devices.front().HWIdentification : line.Operands[0];
    const auto listed = std::find_if(devices.begin(), devices.end(), [&hwid](const TavikDeviceInformation& device) {
        return device.HWIdentification == hwid;
    });
    // CreateAndConnect would retry for its whole timeout and say nothing.
    if (listed == devices.end()) return Fail(factory, "connecting " + hwid, "it is not in the list above");

    std::cout << "connecting to " << hwid << std::endl;
    PTavik scanner = factory.CreateAndConnect(hwid, ConnectWait);
    if (!scanner) {
        return Fail(factory, "connecting " + hwid,
                    listed->Status.Ready ? "" : "it is not ready (another client may hold it)");
    }

    const std::vector<TavikCapturingMode> modes = scanner->SupportedCapturingModes;
    if (modes.empty()) return Fail(factory, "reading the capturing modes", "the scanner lists none");
    const TavikCapturingMode mode = modes.front();
    if (!(scanner->CapturingMode = mode))
        return Fail(factory, "setting the capturing mode", scanner->CapturingMode.GetLastErrorMessage());
    if (!(scanner->TriggerMode = TavikTriggerMode(TavikTriggerMode::Software)))
        return Fail(factory, "setting the software trigger mode", scanner->TriggerMode.GetLastErrorMessage());
    std::cout << "capturing mode " << mode.Resolution.Width << " x " << mode.Resolution.Height
              << ", software trigger" << std::endl;

    if (!scanner->StartAcquisition()) return Fail(factory, "starting the acquisition");
    const int frameId = scanner->TriggerFrame();
    if (frameId < 0) {
        const TavikTriggerMode trigger = scanner->TriggerMode;
        return Fail(factory, "the software trigger was refused",
                    trigger == TavikTriggerMode(TavikTriggerMode::Software)
                        ? ""
                        : "the trigger mode is " + static_cast<std::string>(trigger) + ", not Software");
    }
    std::cout << "triggered frame " << frameId << std::endl;
    const PFrame frame = scanner->GetSpecificFrame(frameId, FrameWait);
    if (!frame) return Fail(factory, "fetching frame " + std::to_string(frameId) + " within 10 s");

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

    if (!frame->SaveAsPly(plyPath, true)) return Fail(factory, "saving " + plyPath, "the file cannot be written");
    if (!scanner->StopAcquisition()) return Fail(factory, "stopping the acquisition");
    if (!scanner->Disconnect()) return Fail(factory, "disconnecting");
    std::cout << "disconnected; PLY written to " << plyPath << std::endl;
    return 0;
}
