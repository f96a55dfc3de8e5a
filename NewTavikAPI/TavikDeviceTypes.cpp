/*
 * Converts device types between number, enumerator and text, and composes the text form by which a
 * device-list entry is handed to the factory. The constructors from a number or a text start at
 * NoValue and pass their argument to the matching assignment, so both routes accept the same
 * values; only the assignment reports whether the value was real. Turning a type into text looks
 * it up in the name table.
 */
#include "NewTavikAPI/TavikDeviceTypes.h"

#include "Common/Diagnostics/KelvaronConsole.h"

namespace kel {
namespace api {

const std::string TavikDeviceTypeName[2] = {"TavikScanner", ""};

namespace {
// With a count of 1 only 0 passes; NoValue, which is 1, is refused although the name table has an
// entry for it.
bool IsRealDeviceType(int value) { return value >= 0 && value < TavikDeviceType::TavikDeviceTypesCount; }
}  // namespace

// --- TavikDeviceType ---

TavikDeviceType::TavikDeviceType() : RawValue(NoValue) {}
TavikDeviceType::TavikDeviceType(const Value& value) : RawValue(value) {}
TavikDeviceType::TavikDeviceType(const int& value) : RawValue(NoValue) { operator=(value); }
TavikDeviceType::TavikDeviceType(const std::string& text) : RawValue(NoValue) { operator=(text); }

bool TavikDeviceType::operator=(const Value& value) {
    RawValue = value;
    return true;
}

bool TavikDeviceType::operator=(const int& value) {
    if (!IsRealDeviceType(value)) {
        RawValue = NoValue;
        return false;
    }
    RawValue = value;
    return true;
}

bool TavikDeviceType::operator=(const std::string& text) {
    // Only indices below the count are compared, so NoValue's own table entry can never be the
    // match.
    for (int index = 0; index < TavikDeviceTypesCount; ++index) {
        if (text == TavikDeviceTypeName[index]) {
            RawValue = index;
            return true;
        }
    }
    RawValue = NoValue;
    return false;
}

TavikDeviceType::operator int() const { return RawValue; }
TavikDeviceType::operator Value() const { return static_cast<Value>(RawValue); }

TavikDeviceType::operator std::string() const {
    // The range test must precede the lookup: assignment from an enumerator is unchecked, so
    // RawValue may lie outside the table.
    if (IsRealDeviceType(RawValue)) return TavikDeviceTypeName[RawValue];
    DefaultKelvaronConsole::GetConsole()->LogWriteLine("Unknown TavikDeviceType.", false, false);
    return std::string();
}

// --- status types ---

bool TavikConnectionStatus::operator=(const TavikConnectionStatus& other) {
    Attached = other.Attached;
    Ready = other.Ready;
    return true;
}

bool TavikStatus::operator=(const TavikStatus& other) {
    Attached = other.Attached;
    Connected = other.Connected;
    Acquiring = other.Acquiring;
    return true;
}

// --- TavikDeviceInformation ---

bool TavikDeviceInformation::ConnectedToTavikControl() const { return Status.Attached; }

std::string TavikDeviceInformation::GetTypeHWIdentification() const {
    return "[" + static_cast<std::string>(Type) + "]-(" + HWIdentification + ")";
}

TavikDeviceInformation::operator std::string() const { return GetTypeHWIdentification(); }

}  // namespace api
}  // namespace kel
