/*
 * Converts trigger modes and timeouts between stored ints, enumerators and text, and compares the
 * plain settings field by field. Text goes in through tables of names or, for timeouts, a decimal
 * parser as well; text that is not understood leaves NoValue or Default behind. Enumerators are
 * stored unchecked, so the conversions back to text have to cope with numbers that no enumerator
 * names.
 */
#include "NewTavikAPI/TavikFeatureTypes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kel {
namespace api {

namespace {

// Reads a decimal int the way std::stoi does, without exceptions: false when no digit can be read or the
// number lies outside the 32-bit range.
bool ParseDecimalInt(const std::string& text, int32_t& result) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
    // number.
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    if (end == begin) return false;
    // Both tests are needed because long differs by platform: "3000000000" fits a 64-bit long and
    // fails the comparison, while a 32-bit long saturates and reports ERANGE. On failure result is
    // left untouched.
    if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    result = static_cast<int32_t>(parsed);
    return true;
}

// Indexed by enumerator, so the order must follow Value from 0; NoValue (3) has no entry.
const char* const TriggerModeNames[] = {"Freerun", "Software", "Hardware"};
const char* const TriggerSignalModeNames[] = {"Rising", "Falling"};

}  // namespace

// --- TavikCapturingMode ---

bool TavikCapturingMode::operator==(const TavikCapturingMode& other) const {
    return Resolution.Width == other.Resolution.Width && Resolution.Height == other.Resolution.Height;
}

// --- TavikCapturingSettings ---

bool TavikCapturingSettings::operator==(const TavikCapturingSettings& other) const {
    return ShutterMultiplier == other.ShutterMultiplier && ScanMultiplier == other.ScanMultiplier;
}

// --- TavikProcessingSettings ---

bool TavikProcessingSettings::operator==(const TavikProcessingSettings& other) const {
    // Exact, without a tolerance: 0.1 + 0.2 does not equal 0.3.
    return Confidence == other.Confidence;
}

// --- FrameOutputSettings ---

bool FrameOutputSettings::operator==(const FrameOutputSettings& other) const {
    return SendPointCloud == other.SendPointCloud && SendNormalMap == other.SendNormalMap &&
           SendDepthMap == other.SendDepthMap && SendConfidenceMap == other.SendConfidenceMap &&
           SendTexture == other.SendTexture;
}

// --- TavikTriggerMode ---

TavikTriggerMode::TavikTriggerMode() : RawValue(NoValue) {}
TavikTriggerMode::TavikTriggerMode(const Value& value) : RawValue(value) {}
TavikTriggerMode::TavikTriggerMode(const int& value) : RawValue(value) {}
// Being user-provided, this copy constructor makes the class not trivially copyable, unlike
// TavikTimeout.
TavikTriggerMode::TavikTriggerMode(const TavikTriggerMode& other) : RawValue(other.RawValue) {}

bool TavikTriggerMode::operator=(const Value& value) {
    RawValue = value;
    return true;
}

bool TavikTriggerMode::operator=(const int& value) {
    RawValue = value;
    return true;
}

// The result is a bool, not a reference, so assignments do not chain: in a = b = c, a would
// receive true as the int 1, Software.
bool TavikTriggerMode::operator=(const TavikTriggerMode& other) {
    RawValue = other.RawValue;
    return true;
}

bool TavikTriggerMode::operator=(const std::string& text) {
    for (int index = Freerun; index <= Hardware; ++index) {
        if (text == TriggerModeNames[index]) {
            RawValue = index;
            return true;
        }
    }
    // "software" ends here as NoValue with false, and "NoValue" as the same value with true; only
    // the result tells them apart.
    RawValue = NoValue;
    return text == "NoValue";
}

TavikTriggerMode::operator Value() const { return static_cast<Value>(RawValue); }

TavikTriggerMode::operator std::string() const {
    // The range test guards the table: NoValue is already one past its end.
    if (RawValue >= Freerun && RawValue <= Hardware) return TriggerModeNames[RawValue];
    return std::string();
}

// --- TavikTriggerSignalMode ---

TavikTriggerSignalMode::TavikTriggerSignalMode() : RawValue(NoValue) {}
TavikTriggerSignalMode::TavikTriggerSignalMode(const Value& value) : RawValue(value) {}

bool TavikTriggerSignalMode::operator=(const Value& value) {
    RawValue = value;
    return true;
}

bool TavikTriggerSignalMode::operator=(const std::string& text) {
    for (int index = Rising; index <= Falling; ++index) {
        if (text == TriggerSignalModeNames[index]) {
            RawValue = index;
            return true;
        }
    }
    RawValue = NoValue;
    return text == "NoValue";
}

TavikTriggerSignalMode::operator Value() const { return static_cast<Value>(RawValue); }

TavikTriggerSignalMode::operator std::string() const {
    // NoValue is 2 here, again just past the last name.
    if (RawValue >= Rising && RawValue <= Falling) return TriggerSignalModeNames[RawValue];
    return std::string();
}

// --- TavikTimeout ---

TavikTimeout::TavikTimeout() : RawValue(Default) {}
TavikTimeout::TavikTimeout(const Value& value) : RawValue(value) {}
// The refusal is not reported from a constructor: -7 silently becomes Default.
TavikTimeout::TavikTimeout(const int& value) : RawValue(Default) { operator=(value); }
TavikTimeout::TavikTimeout(const std::string& text) : RawValue(Default) { operator=(text); }

bool TavikTimeout::operator=(const Value& value) {
    // No lower bound here, unlike the int overload; TavikTimeoutInternal relies on that to keep a
    // received number unchanged.
    RawValue = value;
    return true;
}

bool TavikTimeout::operator=(const int& value) {
    // Default (-3) is the lowest special value, so one comparison admits all of them along with
    // the counts: -2 is kept as LastStored, -4 is refused.
    if (value < Default) {
        RawValue = Default;
        return false;
    }
    RawValue = value;
    return true;
}

bool TavikTimeout::operator=(const std::string& text) {
    static const struct {
        const char* name;
        Value value;
    } specials[] = {{"ZeroTimeout", ZeroTimeout}, {"Infinity", Infinity}, {"LastStored", LastStored}, {"Default", Default}};
    for (const auto& special : specials) {
        if (text == special.name) {
            RawValue = special.value;
            return true;
        }
    }
    int32_t number = 0;
    if (!ParseDecimalInt(text, number)) {
        RawValue = Default;
        return false;
    }
    // The parsed number still has to pass the lower bound: "-1" becomes Infinity, "-4" is refused.
    return operator=(static_cast<int>(number));
}

// Compares stored numbers only: Default is -3 and does not equal TAVIK_OPERATION_TIMEOUT_DEFAULT.
bool TavikTimeout::operator==(const int& value) const { return RawValue == value; }
bool TavikTimeout::operator==(const TavikTimeout& other) const { return RawValue == other.RawValue; }
bool TavikTimeout::operator==(const Value& value) const { return RawValue == value; }

TavikTimeout::operator int() const { return RawValue; }

bool TavikTimeout::isNum() const { return RawValue >= 0; }

TavikTimeout::operator std::string() const {
    switch (RawValue) {
        case ZeroTimeout: return "ZeroTimeout";
        case Infinity: return "Infinity";
        case LastStored: return "LastStored";
        default: break;
    }
    // Zero was named above, so what remains is a positive count, Default, or a number below -3
    // stored through Value. The last does not survive a trip through text: -7 is written "Default"
    // and read back as -3.
    if (RawValue > 0) return std::to_string(RawValue);
    return "Default";
}

}  // namespace api
}  // namespace kel
