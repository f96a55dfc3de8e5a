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
    // Main returns this value as it is, so a step that calls Fail ends the program with exit
    // status 1.
    return 1;
}

int main() {
    const std::string id = "1711-0001";
    TavikFactory factory;
    // Asked first, so that a control application that is not running is not reported as an empty
    // device list.
    if (!factory.isTavikControlRunning())
        return Fail("reaching Tavik Control", "no answer (is it, or tavik-control-emulator, running?)");
    // An empty list is also what a list that did not come within 10 s gives.
    const std::vector<TavikDeviceInformation> devices = factory.GetDeviceList();
    if (devices.empty()) return Fail("listing the devices", "no device listed, or no list within 10 s");
    // CreateAndConnect would retry an unlisted identification for its whole 5 s and give no
    // reason, so it is refused here at once. The match is exact, character for character.
    if (std::none_of(devices.begin(), devices.end(), [&](const auto& device) { return device.HWIdentification == id; }))
        return Fail("connecting " + id, "not in Tavik Control's device list");
    PTavik scanner = factory.CreateAndConnect(id, TavikTimeout(5000));
    if (!scanner) return Fail("connecting " + id, "not connected within 5 s (another program may hold it)");
    // The single = is intended: the assignment sets the mode, and its result tests false when that
    // failed.
    if (!(scanner->TriggerMode = TavikTriggerMode(TavikTriggerMode::Software))) {
        const std::string reason = scanner->TriggerMode.GetLastErrorMessage();
        return Fail("setting the software trigger",
                    reason.empty() ? "refused without a reason, or no answer within 10 s" : reason);
    }
    if (!scanner->StartAcquisition()) return Fail("starting the acquisition", "refused, or no answer within 10 s");
    const int frameId = scanner->TriggerFrame();
    // Zero is a valid id; only negative values mean failure. The id then asks for the frame of
    // this very trigger.
    if (frameId < 0) return Fail("triggering a frame", "refused, or no answer within 50 s");
    PFrame frame = scanner->GetSpecificFrame(frameId, TavikTimeout(5000));
    if (!frame) return Fail("fetching frame " + std::to_string(frameId), "none came within 5 s");
    std::cout << frame->GetResolution().Width << " x " << frame->GetResolution().Height << "\n";
    // The true selects binary PLY; the relative name puts the file in the working folder.
    if (!frame->SaveAsPly("my_scan.ply", true)) return Fail("saving my_scan.ply", "cannot write it");
    scanner->Disconnect();
    return 0;
}
