/*
 * Turns command-line arguments into an EmulatorOptions, or into false with an error text, and
 * builds the usage text and the READY line. ParseOptions drives the parsing: a first pass looks
 * for a help request, a second hands values to small parsers, and a closing stage adds default
 * modes and joins addresses to devices, so those two options may come in either order. The command
 * names taken from the library's catalogue feed both the check of a fault and the list in the
 * usage text. A failed parse can leave its output partly filled, so callers must go by the return
 * value.
 */
#include "emulator/EmulatorOptions.h"

#include "NewTavikAPI/TavikDeviceTypes.h"
#include "NewTavikAPI/internal/TavikCommandCatalogue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace kel {
namespace emulator {

namespace {

// Accepts text only when strtol consumes it to the end and the number lies in the inclusive range,
// so "12a" fails at the 'a'. strtol itself skips leading blanks and takes a sign; a caller that
// must refuse those checks the characters first, as IsIPv4Address does. value is overwritten even
// when the result is false.
bool ParseInt(const std::string& text, long minimum, long maximum, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow only through errno and never resets it, so an old error would
    // otherwise make a good number fail.
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0' && value >= minimum && value <= maximum;
}

// "WxH", both 1 .. 8192.
bool ParseMode(const std::string& text, api::TavikCapturingMode& mode) {
    // Splits at the first 'x': "640x480" gives "640" and "480", while "640x480x2" leaves "480x2",
    // which ParseInt refuses.
    const auto x = text.find('x');
    long width = 0;
    long height = 0;
    if (x == std::string::npos || !ParseInt(text.substr(0, x), 1, 8192, width) ||
        !ParseInt(text.substr(x + 1), 1, 8192, height))
        return false;
    // Written only after both numbers passed, so a failed parse leaves mode as it was.
    mode.Resolution.Width = static_cast<int>(width);
    mode.Resolution.Height = static_cast<int>(height);
    return true;
}

// The commands the emulator binds a body to, on the factory and the device channels: the ones a fault can change.
std::vector<std::string> ServedCommandNames() {
    namespace Catalogue = api::TavikCommandCatalogue;
    // The order here, factory, device, then features, is the order in which the usage text lists
    // the names.
    std::vector<std::string> names;
    const auto add = [&names](const auto& descriptor) { names.push_back(descriptor.Name); };
    Catalogue::ForEach(Catalogue::FactoryCommands, add);
    Catalogue::ForEach(Catalogue::DeviceCommands, add);
    // A feature stands for two commands, one that gets and one that sets, and a fault names one of
    // them, not the feature.
    Catalogue::ForEach(Catalogue::FeaturePairs, [&names](const auto& feature) {
        names.push_back(Catalogue::GetCommandName(feature.Name));
        names.push_back(Catalogue::SetCommandName(feature.Name));
    });
    return names;
}

// The names separated by ", ", in lines of at most width characters that begin with indent.
std::string WrappedList(const std::vector<std::string>& names, const std::string& indent, std::size_t width) {
    std::string text;
    std::string line = indent;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The comma belongs to the item before the wrap is decided, so it counts towards the width
        // and never starts a line.
        const std::string item = names[i] + (i + 1 < names.size() ? "," : "");
        if (line.size() > indent.size() && line.size() + 1 + item.size() > width) {
            text += line + "\n";
            line = indent;
        }
        line += (line.size() > indent.size() ? " " : "") + item;
    }
    return text + line + "\n";
}

// Splits COMMAND=KIND at the last '=' and checks the command before the kind, so an unserved
// command is reported even if its kind is bad too.
bool ParseFault(const std::string& text, std::string& command, Fault& fault, std::string& error) {
    const auto equals = text.rfind('=');
    // Set before any check, so the plain failures below need no text of their own. It stays set on
    // success as well: error means something only when the result is false.
    error = "bad fault '" + text + "'";
    if (equals == std::string::npos || equals == 0) return false;
    command = text.substr(0, equals);
    const std::vector<std::string> served = ServedCommandNames();
    if (std::find(served.begin(), served.end(), command) == served.end()) {
        error += ": the emulator serves no command " + command;
        return false;
    }
    const std::string kind = text.substr(equals + 1);
    long delay = 0;
    if (kind == "false") {
        fault.Kind = FaultKind::False;
    } else if (kind == "nobody") {
        fault.Kind = FaultKind::NoBody;
    } else if (kind == "silence") {
        // The prefix "delay:" is 6 characters long, so "delay:250" passes "250" to ParseInt. Zero
        // is allowed; an empty, negative or too large number falls through to the failure below.
        fault.Kind = FaultKind::Silence;
    } else if (kind.rfind("delay:", 0) == 0 && ParseInt(kind.substr(6), 0, 600000, delay)) {
        fault.Kind = FaultKind::Delay;
        fault.DelayMs = static_cast<int>(delay);
    } else {
        return false;
    }
    return true;
}

// Four decimal numbers 0 .. 255 separated by dots, as the control application compares addresses as text.
bool IsIPv4Address(const std::string& text) {
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.', start);
        // The first three parts must end at a dot and the fourth must not, so "1.2.3" fails at its
        // third part and "1.2.3.4.5" at its fourth.
        if ((dot == std::string::npos) != (part == 3)) return false;
        const std::string number = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        long value = 0;
        // The digit test shuts out the blanks and signs that strtol would accept, the length test
        // long runs of leading zeros. An empty part, as in "1..2.3", passes both and is refused by
        // ParseInt.
        if (number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos ||
            !ParseInt(number, 0, 255, value))
            return false;
        start = dot + 1;
    }
    return true;
}

}  // namespace

// A command without an entry gets a default Fault, whose kind is None, so callers need no separate
// test for "no fault".
Fault EmulatorOptions::FaultOf(const std::string& command) const {
    const auto found = Faults.find(command);
    return found == Faults.end() ? Fault() : found->second;
}

// Works on its own copy, and a device without an entry in Addresses keeps the IP it came with.
DeviceConfig EmulatorOptions::WithAddress(DeviceConfig device) const {
    const auto found = Addresses.find(device.HWIdentification);
    if (found != Addresses.end()) device.IP = found->second;
    return device;
}

bool IsSafeHardwareIdentification(const std::string& text) {
    if (text.empty() || text.size() > 128) return false;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters; the cast lets them through, so UTF-8 text is accepted.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

bool ParseDeviceSpec(const std::string& spec, DeviceConfig& device, std::string& error) {
    // Later colons stay in the identification: "TavikScanner:17:11" gives "17:11". An empty
    // identification is refused by the check below.
    const auto colon = spec.find(':');
    if (colon == std::string::npos || colon == 0) {
        error = "a device is TYPE:HWID, got '" + spec + "'";
        return false;
    }
    device.Type = spec.substr(0, colon);
    device.HWIdentification = spec.substr(colon + 1);
    if (!IsSafeHardwareIdentification(device.HWIdentification)) {
        error = "unsafe hardware identification in '" + spec + "'";
        return false;
    }
    // A type the library cannot create would be listed and never connect.
    if (static_cast<int>(api::TavikDeviceType(device.Type)) == api::TavikDeviceType::NoValue) {
        error = "unknown device type in '" + spec + "' (the one type is TavikScanner)";
        return false;
    }
    return true;
}

std::string Usage() {
    return std::string("usage: tavik-control-emulator [options]\n"
           "  --device TYPE:HWID      a plugged device (repeatable), e.g. TavikScanner:1711-0001\n"
           "  --ip HWID=ADDRESS       the IPv4 address under which the device HWID of a --device is reachable\n"
           "  --modes WxH[,WxH...]    supported capturing modes (default 640x480,320x240)\n"
           "  --trigger MODE          initial trigger mode: Freerun (default), Software or Hardware\n"
           "  --fps RATE              freerun frames per second (default 10)\n"
           "  --control-version TEXT  the version text answered to GetTavikControlVersion\n"
           "  --fault COMMAND=KIND    COMMAND misbehaves on purpose (repeatable); KIND is one of\n"
           "                            delay:MS  answers as usual, MS milliseconds late\n"
           "                            false     answers false at once (SoftwareTrigger: -1), does nothing\n"
           "                            nobody    has no body: the caller gets CommandHasNoBody at once\n"
           "                            silence   never answers: the caller waits its whole timeout\n"
           "  --client-wait MS        how long a connected device waits for its client (default 10000)\n"
           "  --version               print the emulator's version and exit\n"
           "  --help, -h              print this text and exit\n"
           "Prints READY once it serves. Standard input: plug TYPE:HWID | unplug HWID | trigger HWID | quit\n"
           "Commands a fault can name:\n") +
           WrappedList(ServedCommandNames(), "  ", 116);
}

bool ParseOptions(const std::vector<std::string>& args, EmulatorOptions& options, std::string& error) {
    // An option needs both an entry here and a branch below: without the entry it is unknown,
    // without the branch its value is read and ignored.
    static const std::vector<std::string> withValue = {"--device", "--ip",    "--modes",           "--trigger",
                                                      "--fps",    "--fault", "--control-version", "--client-wait"};
    // A separate pass, so that help wins over errors elsewhere on the line. It looks at values
    // too: "--control-version -h" asks for help.
    for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h") {
            options.Wanted = EmulatorOptions::Request::Help;
            return true;
        }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--version") {
            // Parsing goes on, so the remaining arguments are still checked.
            options.Wanted = EmulatorOptions::Request::Version;
            continue;
        }
        if (std::find(withValue.begin(), withValue.end(), option) == withValue.end()) {
            error = "unknown option " + option;
            return false;
        }
        if (i + 1 >= args.size()) {
            error = "missing value after " + option;
            return false;
        }
        // Steps past the value, so the loop does not take it for an option; a value may itself
        // begin with dashes.
        const std::string& value = args[++i];
        if (option == "--device") {
            DeviceConfig device;
            if (!ParseDeviceSpec(value, device, error)) return false;
            // Compares the identification alone, whatever the type, because Addresses finds a
            // device by that key.
            for (const DeviceConfig& given : options.Devices)
                if (given.HWIdentification == device.HWIdentification) {
                    error = "device " + device.HWIdentification + " given twice";
                    return false;
                }
            options.Devices.push_back(device);
        } else if (option == "--ip") {
            // The last '=' separates, since an address holds none while an identification may:
            // "a=b=ADDRESS" names the device "a=b".
            const auto equals = value.rfind('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
                error = "--ip takes HWID=ADDRESS";
                return false;
            }
            if (!IsIPv4Address(value.substr(equals + 1))) {
                error = "--ip takes an IPv4 address (four numbers 0 to 255), got '" + value.substr(equals + 1) + "'";
                return false;
            }
            // A repeated --ip for the same device replaces the earlier address.
            options.Addresses[value.substr(0, equals)] = value.substr(equals + 1);
        } else if (option == "--modes") {
            // A second --modes replaces the first list instead of adding to it.
            options.Modes.clear();
            std::size_t start = 0;
            // The test includes the end of the text so that an empty last item is seen: after
            // "640x480," start is 8, equal to the size, and the empty item is refused. An empty
            // value fails the same way.
            while (start <= value.size()) {
                const auto comma = value.find(',', start);
                const std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                api::TavikCapturingMode mode;
                if (!ParseMode(item, mode)) {
                    error = "bad capturing mode '" + item + "'";
                    return false;
                }
                for (const api::TavikCapturingMode& given : options.Modes)
                    if (given.Resolution.Width == mode.Resolution.Width &&
                        given.Resolution.Height == mode.Resolution.Height) {
                        error = "capturing mode " + item + " given twice";
                        return false;
                    }
                options.Modes.push_back(mode);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (option == "--trigger") {
            if (value == "Freerun") {
                options.Trigger = api::TavikTriggerMode::Freerun;
            } else if (value == "Software") {
                options.Trigger = api::TavikTriggerMode::Software;
            } else if (value == "Hardware") {
                options.Trigger = api::TavikTriggerMode::Hardware;
            } else {
                error = "--trigger takes Freerun, Software or Hardware";
                return false;
            }
        } else if (option == "--fps") {
            char* end = nullptr;
            options.FrameRate = std::strtod(value.c_str(), &end);
            // The range test is written as a negation so that NaN, for which both comparisons are
            // false, is refused. An empty value converts to 0 and fails here as well.
            if (end == nullptr || *end != '\0' || !(options.FrameRate > 0.0 && options.FrameRate <= 1000.0)) {
                error = "--fps takes a rate above 0 and at most 1000";
                return false;
            }
        } else if (option == "--control-version") {
            options.ControlVersion = value;
        } else if (option == "--fault") {
            std::string command;
            Fault fault;
            if (!ParseFault(value, command, fault, error)) return false;
            // The last fault given for a command wins.
            options.Faults[command] = fault;
        } else if (option == "--client-wait") {
            long wait = 0;
            if (!ParseInt(value, 1, 600000, wait)) {
                error = "--client-wait takes milliseconds";
                return false;
            }
            options.ClientWaitMs = static_cast<int>(wait);
        }
    }
    // Empty here means that no --modes filled the list. 640x480 goes in first, as the first mode
    // is the initial one.
    if (options.Modes.empty()) {
        api::TavikCapturingMode mode;
        for (const auto& size : {std::make_pair(640, 480), std::make_pair(320, 240)}) {
            mode.Resolution.Width = size.first;
            mode.Resolution.Height = size.second;
            options.Modes.push_back(mode);
        }
    }
    // Checked after the loop because an --ip may stand before the --device it refers to.
    for (const auto& address : options.Addresses) {
        const bool given = std::any_of(options.Devices.begin(), options.Devices.end(), [&](const DeviceConfig& device) {
            return device.HWIdentification == address.first;
        });
        if (!given) {
            error = "--ip names the device " + address.first + ", which no --device gives";
            return false;
        }
    }
    // Must follow the loop, when devices and addresses are both complete; from here on each device
    // carries its own address.
    for (DeviceConfig& device : options.Devices) device = options.WithAddress(device);
    return true;
}

std::string ReadyLine(const EmulatorOptions& options) {
    std::string devices;
    for (const DeviceConfig& device : options.Devices)
        devices += (devices.empty() ? "" : ", ") + device.Type + ":" + device.HWIdentification +
                   (device.IP.empty() ? "" : " at " + device.IP);
    if (devices.empty()) devices = "no device given (--device TYPE:HWID), plug one on standard input";
    std::string modes;
    for (const api::TavikCapturingMode& mode : options.Modes)
        modes += (modes.empty() ? "" : ",") + std::to_string(mode.Resolution.Width) + "x" +
                 std::to_string(mode.Resolution.Height);
    std::string line = "READY: " + devices + "; modes " + modes + "; trigger " +
                       static_cast<std::string>(options.Trigger);
    if (options.Trigger == api::TavikTriggerMode(api::TavikTriggerMode::Freerun)) {
        std::ostringstream rate;
        // The stream drops trailing zeros, so a rate of 10.0 reads "10" and 12.5 reads "12.5",
        // where std::to_string would print six decimals.
        rate << options.FrameRate;
        line += " at " + rate.str() + " frames per second";
    }
    return line;
}

}  // namespace emulator
}  // namespace kel
