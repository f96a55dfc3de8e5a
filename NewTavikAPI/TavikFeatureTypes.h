// Typed values of a device's settings: capturing mode and settings, trigger mode, trigger signal mode,
// timeout, processing settings and frame output settings.
//
// Plain values, copied freely. None of them allocates (beyond the texts it returns), locks, logs or throws;
// a conversion that cannot be made returns false and leaves a defined value behind. All seven are packed to
// one byte so that a record placed inside another starts right after what precedes it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "NewTavikAPI/TavikApiExport.h"
#include "NewTavikAPI/TavikDataTypes.h"

// Default operation timeout of the device and factory channels, in milliseconds.
#define TAVIK_OPERATION_TIMEOUT_DEFAULT 10000

namespace kel {
namespace api {

#pragma pack(push, 1)

// The capturing resolution of a device.
class TAVIK_API TavikCapturingMode {
public:
    TavikCapturingMode() = default;  // 0 x 0
    TavikCapturingMode(const TavikCapturingMode& other) = default;
    TavikCapturingMode& operator=(const TavikCapturingMode& other) = default;
    // Both resolutions have equal width and height.
    bool operator==(const TavikCapturingMode& Other) const;

    TavikSize Resolution;
};

// Shutter and scan multipliers; 1 and 1 by default.
class TAVIK_API TavikCapturingSettings {
public:
    TavikCapturingSettings() = default;
    TavikCapturingSettings(const TavikCapturingSettings& other) = default;
    TavikCapturingSettings& operator=(const TavikCapturingSettings& other) = default;
    bool operator==(const TavikCapturingSettings& Other) const;

    int32_t ShutterMultiplier = 1;
    int32_t ScanMultiplier = 1;
};

// The confidence setting of the processing; -1.0 by default.
class TAVIK_API TavikProcessingSettings {
public:
    TavikProcessingSettings() = default;
    // Floating-point comparison: a NaN confidence equals nothing, itself included.
    bool operator==(const TavikProcessingSettings& Other) const;

    double Confidence = -1.0;
};

// Which frame maps the control application sends with each frame; all true by default.
class TAVIK_API FrameOutputSettings {
public:
    FrameOutputSettings() = default;
    FrameOutputSettings(const FrameOutputSettings& other) = default;
    FrameOutputSettings& operator=(const FrameOutputSettings& other) = default;
    bool operator==(const FrameOutputSettings& Other) const;

    bool SendPointCloud = true;
    bool SendNormalMap = true;
    bool SendDepthMap = true;
    bool SendConfidenceMap = true;
    bool SendTexture = true;
};

// How frames are triggered. Texts: "Freerun", "Software", "Hardware"; NoValue is written as the empty text but
// read from "NoValue". The assignments return whether the value was accepted.
class TAVIK_API TavikTriggerMode {
public:
    enum Value : int { Freerun = 0, Software = 1, Hardware = 2, NoValue = 3 };

    TavikTriggerMode();  // NoValue
    TavikTriggerMode(const Value& TriggerMode);
    // Any int is kept as it is (Value has int as its underlying type, so every int is a defined Value); an
    // unnamed one converts to the empty text.
    TavikTriggerMode(const int& Other);
    TavikTriggerMode(const TavikTriggerMode& Other);

    bool operator=(const Value& value);             // true
    bool operator=(const int& value);               // stores the int unchecked; true
    bool operator=(const TavikTriggerMode& other);  // true
    // Exact, case-sensitive name; any other text (the empty text too) stores NoValue and gives false.
    bool operator=(const std::string& text);

    operator Value() const;
    operator std::string() const;  // the enumerator's name; NoValue and unnamed values give ""

protected:
    int32_t RawValue;
};

// Edge of a hardware trigger signal. Texts: "Rising", "Falling"; NoValue as in TavikTriggerMode.
class TAVIK_API TavikTriggerSignalMode {
public:
    enum Value : int { Rising = 0, Falling = 1, NoValue = 2 };

    TavikTriggerSignalMode();  // NoValue
    TavikTriggerSignalMode(const Value& TriggerSignalMode);

    bool operator=(const Value& value);  // true
    // Exact, case-sensitive name; any other text stores NoValue and gives false.
    bool operator=(const std::string& text);

    operator Value() const;
    operator std::string() const;  // the enumerator's name; NoValue and unnamed values give ""

protected:
    int32_t RawValue;
};

// A millisecond count (>= 0; 0 is ZeroTimeout) or one of the special values Infinity (-1), LastStored (-2: use
// the device's stored timeout) and Default (-3, the default-constructed value). The int and text conversions
// never produce a value below -3; a refused value leaves Default and gives false. Nothing here throws.
class TAVIK_API TavikTimeout {
public:
    enum Value : int { ZeroTimeout = 0, Infinity = -1, LastStored = -2, Default = -3 };

    TavikTimeout();  // Default
    TavikTimeout(const Value& Timeout);
    TavikTimeout(const int& Timeout);
    TavikTimeout(const std::string& Timeout);

    bool operator=(const Value& value);  // stores the enumerator; true
    bool operator=(const int& value);    // below -3: Default and false
    // A special value's name, or a decimal int read the way strtol/stoi read it (leading white space, sign,
    // digits, the rest ignored). No digits, a number outside 32 bits or one below -3: Default and false.
    bool operator=(const std::string& text);

    bool operator==(const int& Other) const;
    bool operator==(const TavikTimeout& Other) const;
    bool operator==(const Value& Other) const;

    operator int() const;
    bool isNum() const;            // a millisecond count (>= 0)
    operator std::string() const;  // digits above 0; "ZeroTimeout", "Infinity", "LastStored", else "Default"

protected:
    int32_t RawValue;
};

#pragma pack(pop)

// The values are copied as raw bytes into command parameters and placed inside wire records: no gaps, and the
// sizes the control application expects.
static_assert(sizeof(TavikCapturingMode) == 8, "the capturing mode is its resolution: two int32");
static_assert(sizeof(TavikCapturingSettings) == 8, "two packed int32 multipliers");
static_assert(sizeof(TavikProcessingSettings) == 8, "one packed double");
static_assert(sizeof(FrameOutputSettings) == 5, "five packed one-byte flags");
static_assert(sizeof(TavikTriggerMode) == 4 && sizeof(TavikTriggerSignalMode) == 4 && sizeof(TavikTimeout) == 4,
              "the enumeration-like values hold one int32");
static_assert(std::is_trivially_copyable<TavikTimeout>::value && std::is_trivially_copyable<TavikCapturingMode>::value &&
                  std::is_trivially_copyable<TavikCapturingSettings>::value &&
                  std::is_trivially_copyable<TavikProcessingSettings>::value &&
                  std::is_trivially_copyable<FrameOutputSettings>::value,
              "plain values travel as raw bytes");

}  // namespace api
}  // namespace kel
