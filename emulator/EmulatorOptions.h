// What the emulator is told on its command line: the devices it knows (type, hardware identification, IPv4
// address), the capturing modes they support, the initial trigger mode, the freerun frame rate, the control version
// text it reports, and per command a fault.
#pragma once

#include "NewTavikAPI/TavikFeatureTypes.h"

#include <map>
#include <string>
#include <vector>

namespace kel {
namespace emulator {

struct DeviceConfig {
    std::string Type;              // device type text, e.g. "TavikScanner"
    std::string HWIdentification;  // safe (IsSafeHardwareIdentification)
    std::string IP;                // the address "ConnectTavikIPv4" must name; empty: not reachable by address
};

// How a command misbehaves on purpose.
enum class FaultKind {
    None,
    Delay,    // answers normally after DelayMs
    False,    // answers at once with false (-1 for "SoftwareTrigger") without doing anything
    NoBody,   // registered without a body: the framework answers "CommandHasNoBody"
    Silence,  // never answers (until the emulator ends)
};

struct Fault {
    FaultKind Kind = FaultKind::None;
    int DelayMs = 0;
};

struct EmulatorOptions {
    // What the command line asks for: serving, or only the usage text or the emulator's own version.
    enum class Request { Serve, Help, Version };
    Request Wanted = Request::Serve;
    std::vector<DeviceConfig> Devices;
    std::vector<api::TavikCapturingMode> Modes;  // supported capturing modes; the first is the initial one
    double FrameRate = 10.0;                     // freerun frames per second
    // The devices' initial trigger mode; a client that cannot set it (the Python module) picks it here.
    api::TavikTriggerMode Trigger = api::TavikTriggerMode::Freerun;
    std::string ControlVersion = "Tavik Control Emulator 1.0";  // answered to "GetTavikControlVersion"
    std::map<std::string, Fault> Faults;         // by command name
    std::map<std::string, std::string> Addresses;  // IPv4 address by hardware identification
    int ClientWaitMs = 10000;                    // how long a connected device waits for its client's channel

    Fault FaultOf(const std::string& command) const;
    // The device with its address, if one was given.
    DeviceConfig WithAddress(DeviceConfig device) const;
};

// True when text can be part of a shared-object name: 1 to 128 characters, none of them '/', '\\' or a control
// character.
bool IsSafeHardwareIdentification(const std::string& text);

// "TYPE:HWID" (the type is the text before the first ':'). False, with error set, when malformed, unsafe or of a
// type the library does not know.
bool ParseDeviceSpec(const std::string& spec, DeviceConfig& device, std::string& error);

// Reads the command line. --help (or -h) anywhere asks for the usage text, --version for the emulator's version,
// whatever else is given. False, with error set, on an unknown option ("unknown option X"), a missing value
// ("missing value after X") or a bad value: a device or a capturing mode given twice, an address that is not IPv4
// or of a device no --device gives, a fault on a command the emulator does not serve. Usage() lists the options,
// the fault kinds and the commands a fault can name.
bool ParseOptions(const std::vector<std::string>& args, EmulatorOptions& options, std::string& error);
std::string Usage();

// The line that says the emulator serves: "READY: " and the devices (or that there is none), the capturing modes,
// the trigger mode, and the rate when that mode is free run. One line, so that a reader waiting for READY finds
// it first.
std::string ReadyLine(const EmulatorOptions& options);

}  // namespace emulator
}  // namespace kel
