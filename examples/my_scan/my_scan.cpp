// my_scan.cpp
#include <NewTavikAPI/TavikFactory.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

using namespace kel::api;

// The library reports a failure by its result; its own error lines go to the console log in the working folder.
int Fail(const std::string& step, const std::string& reason) {
    std::cerr << "my_scan: " << step << ": " << reason << "\n";
    return 1;
}

int main() {
    const std::string id = "1711-0001";
    TavikFactory factory;
    if (!factory.isTavikControlRunning())
        return Fail("reaching Tavik Control", "no answer (is it, or tavik-control-emulator, running?)");
    const std::vector<TavikDeviceInformation> devices = factory.GetDeviceList();
    if (std::none_of(devices.begin(), devices.end(), [&](const auto& device) { return device.HWIdentification == id; }))
        return Fail("connecting " + id, "not in Tavik Control's device list");
    PTavik scanner = factory.CreateAndConnect(id, TavikTimeout(5000));
    if (!scanner) return Fail("connecting " + id, "refused (another program may hold it)");
    if (!(scanner->TriggerMode = TavikTriggerMode(TavikTriggerMode::Software)))
        return Fail("setting the software trigger", scanner->TriggerMode.GetLastErrorMessage());
    if (!scanner->StartAcquisition()) return Fail("starting the acquisition", "refused");
    const int frameId = scanner->TriggerFrame();
    if (frameId < 0) return Fail("triggering a frame", "refused");
    PFrame frame = scanner->GetSpecificFrame(frameId, TavikTimeout(5000));
    if (!frame) return Fail("fetching frame " + std::to_string(frameId), "none came within 5 s");
    std::cout << frame->GetResolution().Width << " x " << frame->GetResolution().Height << "\n";
    if (!frame->SaveAsPly("my_scan.ply", true)) return Fail("saving my_scan.ply", "cannot write it");
    scanner->Disconnect();
    return 0;
}
