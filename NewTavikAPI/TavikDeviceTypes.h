// Small public types of the device API: the device type, the connection status of a listed device, the status
// of a device object and one entry of the device list. Plain values, copied freely; nothing here locks or
// throws. The only side effect is the console line written for a device type that has no name.
#pragma once

#include <string>

#include "NewTavikAPI/TavikApiExport.h"

// Build constants of the device-type set.
#define TAVIK_SCANNER_ON 1
#define TAVIK_CAMERA_ON 0
#define TAVIK_DEVICE_TYPES_COUNT 1

namespace kel {
namespace api {

// The kind of a device. Real types are 0 .. TavikDeviceTypesCount - 1; NoValue is the default.
class TAVIK_API TavikDeviceType {
public:
    enum Value : int { TavikScanner = 0, NoValue = 1 };
    static constexpr int TavikDeviceTypesCount = TAVIK_DEVICE_TYPES_COUNT;

    TavikDeviceType();  // NoValue
    TavikDeviceType(const Value& Type);
    TavikDeviceType(const int& Type);
    TavikDeviceType(const std::string& Type);

    bool operator=(const Value& value);  // stores the enumerator unchecked; true
    // A real device type is stored and gives true; any other int stores NoValue and gives false.
    bool operator=(const int& value);
    // Exact, case-sensitive name of a real type ("TavikScanner"); anything else, the empty text included,
    // stores NoValue and gives false.
    bool operator=(const std::string& text);

    operator int() const;
    operator Value() const;
    // The type's name; any other value (NoValue included) writes "Unknown TavikDeviceType." to the console and
    // gives the empty text.
    operator std::string() const;

protected:
    int RawValue;
};

// Names of the device types, indexed by TavikDeviceType::Value ("TavikScanner", then "" for NoValue).
TAVIK_API extern const std::string TavikDeviceTypeName[2];

// Status of a listed device as the control application reports it.
class TAVIK_API TavikConnectionStatus {
public:
    TavikConnectionStatus() = default;
    TavikConnectionStatus(const TavikConnectionStatus& other) = default;
    bool operator=(const TavikConnectionStatus& other);  // copies both fields; true

    bool Attached = false;
    bool Ready = false;
};

// Status of a device object.
class TAVIK_API TavikStatus {
public:
    TavikStatus() = default;
    TavikStatus(const TavikStatus& other) = default;
    bool operator=(const TavikStatus& other);  // copies the three fields; true

    bool Attached = false;
    bool Connected = false;
    bool Acquiring = false;
};

// One entry of the device list; a device is created and connected by its HWIdentification.
class TAVIK_API TavikDeviceInformation {
public:
    bool ConnectedToTavikControl() const;  // Status.Attached
    // "[" + type text + "]-(" + HWIdentification + ")", e.g. "[TavikScanner]-(1711-0123)". The factory reads
    // this form back.
    std::string GetTypeHWIdentification() const;
    operator std::string() const;  // GetTypeHWIdentification()

    std::string Name;
    TavikDeviceType Type;
    std::string HWIdentification;
    TavikConnectionStatus Status;
    std::string FirmwareVersion;
};

}  // namespace api
}  // namespace kel
