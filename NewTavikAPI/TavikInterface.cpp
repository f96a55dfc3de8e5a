/*
 * Provides the common base behaviour of a device: named features with a getter and setter each, a
 * name, status flags, and the start and stop of acquisition. The constructor binds each feature to
 * its pair of slot functions and lists it in the feature database, which finds features by name.
 * The slots here keep values in the feature itself, and the device operations only report that
 * they are not implemented, so a real device has to supply its own. StartAcquisition and
 * StopAcquisition wrap the device steps with the connection check and keep the Acquiring flag in
 * line with their results. One mutex, FeatureGuard, is shared by the features and the device name.
 */
#include "NewTavikAPI/TavikInterface.h"

#include "Common/Diagnostics/KelvaronConsole.h"

namespace kel {
namespace api {

namespace {

// This text and NotConnected go to the console through ErrorMessage; FeatureNotImplemented is
// handed to the feature concerned instead.
const char* const NotImplementedFunction = "Function is not implemented";
const char* const NotConnected = "Tavik is not connected";
const char* const FeatureNotImplemented = "Feature is not implemented";

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// FeatureDatabase

std::vector<std::string> TavikInterface::FeatureDatabase::GetSupportedFeatures() const {
    std::vector<std::string> names;
    for (const TavikFeatureInterface* feature : FeatureInterfaces) {
        // Asked anew on each call, so the list follows a feature whose implemented state changes
        // after it was added.
        if (feature->isImplemented()) names.push_back(feature->GetName());
    }
    return names;
}

bool TavikInterface::FeatureDatabase::isFeatureSupported(const std::string& name) const {
    for (const TavikFeatureInterface* feature : FeatureInterfaces) {
        if (feature->isImplemented() && feature->GetName() == name) return true;
    }
    return false;
}

// True for an empty list; otherwise the first unsupported name decides.
bool TavikInterface::FeatureDatabase::areFeaturesSupported(const std::vector<std::string>& names) const {
    for (const std::string& name : names) {
        if (!isFeatureSupported(name)) return false;
    }
    return true;
}

// Keeps the feature's address, not a copy, so the feature must live as long as the database. The
// name is copied now and must be set before; the lookups ask the feature itself and would follow a
// later rename, while FeatureNames would not.
void TavikInterface::FeatureDatabase::Add(TavikFeatureInterface& feature) {
    FeatureNames.push_back(feature.GetName());
    FeatureInterfaces.push_back(&feature);
}

// Null means unknown or not implemented, without telling which. If two implemented features had
// the same name, the one added first would be returned.
TavikFeatureInterface* TavikInterface::FeatureDatabase::GetFeatureInterface(const std::string& name) {
    for (TavikFeatureInterface* feature : FeatureInterfaces) {
        if (feature->isImplemented() && feature->GetName() == name) return feature;
    }
    return nullptr;
}

TavikStatus TavikStatusFlags::Load() const {
    TavikStatus status;
    // The flags are read one after another and no lock is taken here, so a change between two
    // reads can show up in one flag and not in another.
    status.Attached = Attached;
    status.Connected = Connected;
    status.Acquiring = Acquiring;
    return status;
}

// ---------------------------------------------------------------------------------------------------------
// TavikInterface

TavikInterface::TavikInterface() : FeatureGuard(std::make_shared<std::mutex>()) {
    // Each feature: bound to its slot pair (virtual calls), named, owned, typed, listed, and guarded by the
    // device's mutex.
    auto wire = [this](auto& feature, auto getter, auto setter, const char* name, const char* typeName) {
        feature.ShareValueGuard(FeatureGuard);
        feature.BindFunctions(getter, setter, this);
        feature.SetName(name);
        feature.SetOwner(this);
        feature.SetTypeName(typeName);
        Features.Add(feature);
    };
    // The order of these calls is the order in which GetSupportedFeatures lists the names. A new
    // feature needs a slot pair and a line here, or the database will not find it; the type name
    // is plain text that the compiler does not compare with the feature's type.
    wire(Resolution, &TavikInterface::GetResolution, &TavikInterface::SetResolution, "Resolution", "TavikSize");
    wire(CapturingMode, &TavikInterface::GetCapturingMode, &TavikInterface::SetCapturingMode, "CapturingMode",
         "TavikCapturingMode");
    wire(CapturingSettings, &TavikInterface::GetCapturingSettings, &TavikInterface::SetCapturingSettings,
         "CapturingSettings", "TavikCapturingSettings");
    wire(TriggerMode, &TavikInterface::GetTriggerMode, &TavikInterface::SetTriggerMode, "TriggerMode",
         "TavikTriggerMode");
    wire(Timeout, &TavikInterface::GetTimeout, &TavikInterface::SetTimeout, "Timeout", "TavikTimeout");
    wire(ProcessingSettings, &TavikInterface::GetProcessingSettings, &TavikInterface::SetProcessingSettings,
         "ProcessingSettings", "TavikProcessingSettings");
    wire(OutputSettings, &TavikInterface::GetOutputSettings, &TavikInterface::SetOutputSettings, "OutputSettings",
         "FrameOutputSettings");
    wire(SupportedCapturingModes, &TavikInterface::GetSupportedCapturingModes,
         &TavikInterface::SetSupportedCapturingModes, "SupportedCapturingModes", "std::vector<TavikCapturingMode>");
    wire(HardwareIdentification, &TavikInterface::GetHardwareIdentification,
         &TavikInterface::SetHardwareIdentification, "HardwareIdentification", "std::string");
    SetName("Tavik Device");
}

TavikInterface::~TavikInterface() = default;

bool TavikInterface::isConnected() const { return Status.Connected; }

// Returns a copy made under FeatureGuard. A std::mutex is not recursive, so neither this nor
// SetName may be called while the same thread holds that guard.
std::string TavikInterface::GetName() const {
    std::lock_guard<std::mutex> lock(*FeatureGuard);
    return Name;
}

void TavikInterface::SetName(const std::string& name) {
    std::lock_guard<std::mutex> lock(*FeatureGuard);
    Name = name;
}

// Calls GetName and so locks FeatureGuard for a moment; code that already holds the guard must
// release it before reporting an error.
void TavikInterface::ErrorMessage(const std::string& text) const {
    DefaultKelvaronConsole::GetConsole()->LogWriteLine("[rgbi1001]Error in " + GetName() + ": " + text, false, false);
}

bool TavikInterface::isAcquiring() { return Status.Acquiring; }

int TavikInterface::TriggerImage(bool WaitForAccept) { return TriggerFrame(WaitForAccept, false); }

// Ignores both arguments, reports and returns 0. TriggerImage ends up here too unless a device
// supplies its own version.
int TavikInterface::TriggerFrame(bool, bool) {
    ErrorMessage(NotImplementedFunction);
    return 0;
}

bool TavikInterface::StartAcquisition() {
    if (!isConnected()) {
        ErrorMessage(NotConnected);
        return false;
    }
    // A repeated start succeeds without calling the device step again.
    if (isAcquiring()) return true;
    // The flag takes the device's answer, so a failed start leaves it false and the next call
    // tries again.
    Status.Acquiring = StartTavikAcquisition();
    return Status.Acquiring;
}

// Needs a connection even when nothing is running: on a disconnected device it returns false and
// leaves Acquiring as it was.
bool TavikInterface::StopAcquisition() {
    if (!isConnected()) {
        ErrorMessage(NotConnected);
        return false;
    }
    if (!isAcquiring()) return true;
    // If the device step fails, Acquiring stays true, so a later call tries to stop again instead
    // of taking the early return above.
    if (!StopTavikAcquisition()) return false;
    Status.Acquiring = false;
    return true;
}

// With this default StartAcquisition returns false on a connected device and Acquiring remains
// false.
bool TavikInterface::StartTavikAcquisition() {
    ErrorMessage(NotImplementedFunction);
    return false;
}

bool TavikInterface::StopTavikAcquisition() {
    ErrorMessage(NotImplementedFunction);
    return false;
}

bool TavikInterface::LogOut() {
    ErrorMessage(NotImplementedFunction);
    return false;
}

int TavikInterface::TriggerDeviceFrame(bool, bool) {
    ErrorMessage(NotImplementedFunction);
    return 0;
}

// Turns the timeout passed by a caller into the one to use. Values above LastStored are kept;
// LastStored and anything below it are replaced by the value in the Timeout feature. With 500
// stored, for example, LastStored becomes 500.
bool TavikInterface::EvaluateTimeout(TavikTimeout& timeout) {
    if (static_cast<int>(timeout) < TavikTimeout::LastStored) timeout = TavikTimeout::LastStored;
    if (!(timeout == TavikTimeout::LastStored)) return true;
    TavikTimeout stored;
    // On failure the argument has already been set to LastStored, so the caller must not use it as
    // a waiting time.
    if (!Timeout.ReadValue(stored)) return false;
    // These two stored values name no duration of their own, so they end as Infinity; returning
    // LastStored would leave the request unresolved.
    if (stored == TavikTimeout::Default || stored == TavikTimeout::LastStored) {
        timeout = TavikTimeout::Infinity;
    } else {
        timeout = stored;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Default feature slots: the value is kept in the feature itself.

template <class T>
bool TavikInterface::StoreInFeature(const T& value, TavikFeature<T>& feature) {
    // A refused write leaves the stored value as it was and puts the reason in the feature, not on
    // the console.
    if (!feature.isImplemented()) {
        feature.SetErrorMessage(FeatureNotImplemented);
        return false;
    }
    feature.SetStoredValue(value);
    return true;
}

template <class T>
T TavikInterface::ReadFromFeature(TavikFeature<T>& feature) {
    if (!feature.isImplemented()) {
        feature.SetErrorMessage(FeatureNotImplemented);
        // The default value alone does not show a failure, since a feature may really hold it; the
        // error message set above is the sign.
        return T();
    }
    return feature.GetStoredValue();
}

// This pair and those below share one pattern: the setter returns whether the value was stored,
// the getter returns the stored value or a default one. Nothing is sent to a device, so a device
// that must act on a change has to replace the slot.
bool TavikInterface::SetResolution(const TavikSize& value, TavikFeature<TavikSize>& feature) {
    return StoreInFeature(value, feature);
}
TavikSize TavikInterface::GetResolution(TavikFeature<TavikSize>& feature) { return ReadFromFeature(feature); }

// The mode is stored without comparing it with SupportedCapturingModes.
bool TavikInterface::SetCapturingMode(const TavikCapturingMode& value, TavikFeature<TavikCapturingMode>& feature) {
    return StoreInFeature(value, feature);
}
TavikCapturingMode TavikInterface::GetCapturingMode(TavikFeature<TavikCapturingMode>& feature) {
    return ReadFromFeature(feature);
}

// Replaces the whole structure and checks none of its members. To change one setting, a caller has
// to read the structure, alter it and write it back.
bool TavikInterface::SetCapturingSettings(const TavikCapturingSettings& value,
                                          TavikFeature<TavikCapturingSettings>& feature) {
    return StoreInFeature(value, feature);
}
TavikCapturingSettings TavikInterface::GetCapturingSettings(TavikFeature<TavikCapturingSettings>& feature) {
    return ReadFromFeature(feature);
}

bool TavikInterface::SetTriggerMode(const TavikTriggerMode& value, TavikFeature<TavikTriggerMode>& feature) {
    return StoreInFeature(value, feature);
}
TavikTriggerMode TavikInterface::GetTriggerMode(TavikFeature<TavikTriggerMode>& feature) {
    return ReadFromFeature(feature);
}

// Special values such as LastStored are stored unchanged; EvaluateTimeout gives them their meaning
// when a timeout is needed.
bool TavikInterface::SetTimeout(const TavikTimeout& value, TavikFeature<TavikTimeout>& feature) {
    return StoreInFeature(value, feature);
}
TavikTimeout TavikInterface::GetTimeout(TavikFeature<TavikTimeout>& feature) { return ReadFromFeature(feature); }

bool TavikInterface::SetProcessingSettings(const TavikProcessingSettings& value,
                                           TavikFeature<TavikProcessingSettings>& feature) {
    return StoreInFeature(value, feature);
}
TavikProcessingSettings TavikInterface::GetProcessingSettings(TavikFeature<TavikProcessingSettings>& feature) {
    return ReadFromFeature(feature);
}

bool TavikInterface::SetOutputSettings(const FrameOutputSettings& value, TavikFeature<FrameOutputSettings>& feature) {
    return StoreInFeature(value, feature);
}
FrameOutputSettings TavikInterface::GetOutputSettings(TavikFeature<FrameOutputSettings>& feature) {
    return ReadFromFeature(feature);
}

// Replaces the complete list; modes are not added to the former one.
bool TavikInterface::SetSupportedCapturingModes(const std::vector<TavikCapturingMode>& value,
                                                TavikFeature<std::vector<TavikCapturingMode>>& feature) {
    return StoreInFeature(value, feature);
}
// Returns the list by value, so changing the result does not change the feature. An unimplemented
// feature gives an empty list.
std::vector<TavikCapturingMode> TavikInterface::GetSupportedCapturingModes(
    TavikFeature<std::vector<TavikCapturingMode>>& feature) {
    return ReadFromFeature(feature);
}

// Stores the text like any other value; this slot does not make the identification read-only.
bool TavikInterface::SetHardwareIdentification(const std::string& value, TavikFeature<std::string>& feature) {
    return StoreInFeature(value, feature);
}
std::string TavikInterface::GetHardwareIdentification(TavikFeature<std::string>& feature) {
    return ReadFromFeature(feature);
}

}  // namespace api
}  // namespace kel
