/*
 * Creates device objects, enters them in the shared registry and connects them, by device-list
 * entry or by address. The connecting calls fetch the list, pick entries by identification, turn
 * an entry into its text form and let the text overload of Create parse it back; ConnectOrDrop
 * then keeps the handle or empties it, so success travels in the handle itself. Requests to the
 * control application pass straight to the shared tools, which do the locking and the channel
 * work. The registry is used directly here, under RegistryMutex.
 */
#include "NewTavikAPI/TavikFactory.h"

#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/internal/TavikFactoryTools.h"
#include "NewTavikAPI/TavikScanner.h"
#include "NewTavikAPI/TavikVersion.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace kel {
namespace api {

namespace {

constexpr auto AttemptPeriod = std::chrono::milliseconds(500);

// The identification of a device-list entry before its last "(" (the prefix pass); false without "(".
bool PrefixMatches(const std::string& entryIdentification, const std::string& HWIdentification) {
    // The last parenthesis counts. For "1711-0123(2)" open is 9, and those nine characters are
    // compared with the whole of HWIdentification: "1711-0123" matches, "1711" does not.
    const std::size_t open = entryIdentification.rfind('(');
    return open != std::string::npos && entryIdentification.compare(0, open, HWIdentification) == 0 &&
           open == HWIdentification.size();
}

}  // namespace

TavikFactory::TavikFactory() : Tools(FactoryToolsManager.Share()) {}

// The channel is checked before the type, so even a valid type gives an empty handle while the
// channel cannot be opened. The device is built before RegistryMutex is taken, which keeps its
// constructor outside the lock.
PTavik TavikFactory::Create(TavikDeviceType Type) {
    TraceScope("");
    PTavik device;
    if (!Tools->MaintainServices()) return device;
    if (static_cast<int>(Type) != TavikDeviceType::TavikScanner) return device;
    std::shared_ptr<Tavik> scanner = std::make_shared<TavikScanner>();
    device = scanner;
    std::lock_guard<std::mutex> lock(Tools->RegistryMutex);
    // The registry holds weak references and so keeps no device alive. A slot whose device is gone
    // is reused before the list grows.
    for (std::weak_ptr<Tavik>& slot : Tools->Devices) {
        if (slot.expired()) {
            slot = scanner;
            return device;
        }
    }
    Tools->Devices.push_back(scanner);
    return device;
}

PTavik TavikFactory::Create(const std::string& Type) {
    TraceScope("");
    // Text without a leading "[" is taken as a bare type name; an unknown name becomes NoValue,
    // which the type overload refuses.
    if (Type.empty() || Type.front() != '[') return Create(TavikDeviceType(Type));
    const std::size_t separator = Type.find("]-(");
    if (separator == std::string::npos) return PTavik();
    // For "[TavikScanner]-(1711-0123)" separator is 13, so the type is the 12 characters from
    // index 1. The identification starts at 16 and has 26 - 16 - 1 = 9 characters, the last one of
    // the text being left out. Parentheses inside an identification therefore survive.
    const std::string typeText = Type.substr(1, separator - 1);
    const std::size_t idStart = separator + 3;
    const std::string hwid = idStart < Type.size() ? Type.substr(idStart, Type.size() - idStart - 1) : "";
    PTavik device = Create(typeText);
    if (!device) return device;
    device->HardwareIdentification = hwid;
    return device;
}

PTavik TavikFactory::Create(int Type) { return Create(TavikDeviceType(Type)); }

bool TavikFactory::ConnectOrDrop(PTavik& device) {
    // A successful Connect is not enough; the device must also report itself connected. The handle
    // is the caller's own, so Reset below shows the failure there too.
    if (device->Connect() && device->isConnected()) return true;
    device->Disconnect(false);
    device.Reset();
    return false;
}

PTavik TavikFactory::CreateAndConnectEntry(const TavikDeviceInformation& entry) {
    PTavik device = Create(static_cast<std::string>(entry));
    // The result can be ignored: after a failure device is already empty, and that is what the
    // caller gets.
    if (device) ConnectOrDrop(device);
    return device;
}

PTavik TavikFactory::ConnectFirstPrefixMatch(const std::vector<TavikDeviceInformation>& list,
                                             const std::string& HWIdentification) {
    for (const TavikDeviceInformation& entry : list) {
        if (!PrefixMatches(entry.HWIdentification, HWIdentification)) continue;
        // A matching entry that fails to connect does not end the search; the next match is tried.
        if (PTavik device = CreateAndConnectEntry(entry)) return device;
    }
    return PTavik();
}

PTavik TavikFactory::CreateAndConnect(const std::string& HWIdentification, TavikTimeout Timeout) {
    const auto start = std::chrono::steady_clock::now();
    const int limit = Timeout;
    // A positive timeout bounds the whole call: every command of every attempt ends by it. Zero and the special
    // values make one attempt whose commands keep their own limits.
    std::unique_ptr<kel::Interprocess::CallDeadlineScope> bound;
    if (limit > 0)
        bound = std::make_unique<kel::Interprocess::CallDeadlineScope>(start + std::chrono::milliseconds(limit));
    // Each round fetches a new list, so a device that appears later is still found. Exact entries
    // are tried in turn until one connects, and the prefix pass runs only when none did.
    for (bool first = true;; first = false) {
        // An attempt that starts after the bound could not send a single command in time.
        if (!first && bound && kel::Interprocess::CallDeadlineScope::Remaining() == 0) return PTavik();
        const std::vector<TavikDeviceInformation> list = GetDeviceList(false);
        PTavik device;
        for (const TavikDeviceInformation& entry : list) {
            if (entry.HWIdentification != HWIdentification) continue;
            device = CreateAndConnectEntry(entry);
            if (device) break;
        }
        if (!device && !list.empty()) device = ConnectFirstPrefixMatch(list, HWIdentification);
        if (device) return device;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Tested only after the attempt, so a device that has connected is returned whatever time
        // it took.
        if (limit != TavikTimeout::Infinity && elapsed > limit) return PTavik();
        // With a positive limit, elapsed is at most limit here, so the pause is at least 1 ms. For
        // limit 1200 and elapsed 900 it is 301 ms: the extra millisecond carries the wait past the
        // limit, which the strict comparison above needs.
        const auto pause = limit > 0 ? std::min<std::chrono::milliseconds>(
                                           AttemptPeriod, std::chrono::milliseconds(limit - elapsed + 1))
                                     : AttemptPeriod;
        std::this_thread::sleep_for(pause);
    }
}

PTavik TavikFactory::CreateAndConnect(const std::string& HWIdentification, TavikDeviceType Type,
                                      const std::string& IP4) {
    const std::vector<TavikDeviceInformation> list = GetDeviceList(false);
    for (const TavikDeviceInformation& entry : list) {
        // Unlike in the overload with a timeout, the first exact entry settles the call: if it
        // does not connect, neither the prefix pass nor the address is tried.
        if (entry.HWIdentification == HWIdentification) return CreateAndConnectEntry(entry);
    }
    if (PTavik device = ConnectFirstPrefixMatch(list, HWIdentification)) return device;
    // Reached when no entry matched exactly and no prefix match connected. No list entry supplies
    // the identification here, so it is set by hand before connecting.
    PTavik device = Create(Type);
    if (!device) return device;
    device->HardwareIdentification = HWIdentification;
    if (!device->ConnectIPv4(IP4) || !device->isConnected()) device.Reset();
    return device;
}

PTavik TavikFactory::CreateAndConnectFirstAttached() {
    for (const TavikDeviceInformation& entry : GetDeviceList(false)) {
        if (!entry.Status.Attached) continue;
        if (PTavik device = CreateAndConnectEntry(entry)) return device;
    }
    return PTavik();
}

bool TavikFactory::CanConnect(std::string HardwareIdentification) {
    TraceScope("");
    if (!Tools->MaintainServices()) return false;
    // The live devices are taken under the lock; their identifications (which may ask the control application)
    // are read outside it.
    std::vector<std::shared_ptr<Tavik>> devices;
    {
        std::lock_guard<std::mutex> lock(Tools->RegistryMutex);
        for (const std::weak_ptr<Tavik>& slot : Tools->Devices) {
            // The owning pointer keeps the device alive until it has been examined, even if the
            // application drops its handle meanwhile.
            if (std::shared_ptr<Tavik> device = slot.lock()) devices.push_back(std::move(device));
        }
    }
    for (const std::shared_ptr<Tavik>& device : devices) {
        // The connection is tested first, so an unconnected device is not asked for its
        // identification.
        if (device->isConnected() && device->HardwareIdentification.GetValue() == HardwareIdentification)
            return false;
    }
    // True means only that no connected device in the registry has this identification; the device
    // list is not consulted.
    return true;
}

std::vector<TavikDeviceInformation> TavikFactory::GetDeviceList(bool RefreshDeviceDiscovery) {
    TraceScope("");
    return Tools->GetDeviceList(RefreshDeviceDiscovery);
}

std::string TavikFactory::GetTavikControlVersion() {
    TraceScope("");
    return Tools->GetTavikControlVersion();
}

std::string TavikFactory::GetAPIVersion() { return kel::Version::getVersion<kel::sw::Tavik>().toString(); }

bool TavikFactory::isTavikControlRunning() {
    TraceScope("");
    return Tools->isTavikControlRunning();
}

bool TavikFactory::MinimizeTavikControl() {
    TraceScope("");
    return Tools->MinimizeTavikControl();
}

bool TavikFactory::RemoveTavik(const std::string& HWIdentification) {
    TraceScope("");
    return Tools->RemoveTavik(HWIdentification);
}

void TavikFactory::StartConsoleOutput(const std::string& Type) {
    TraceScope("");
    Tools->StartConsoleOutput(Type);
}

bool TavikFactory::isInDebugMode() {
    TraceScope("");
    return Tools->isInDebugMode();
}

bool TavikFactory::ConnectTavik(const std::string& Type, const std::string& HWIdentification) {
    TraceScope("");
    // The empty address makes the tools choose the connect command that carries no address.
    return Tools->ConnectTavik(Type, HWIdentification, "");
}

bool TavikFactory::ConnectTavik(const std::string& Type, const std::string& HWIdentification,
                                const std::string& IP) {
    TraceScope("");
    return Tools->ConnectTavik(Type, HWIdentification, IP);
}

}  // namespace api
}  // namespace kel
