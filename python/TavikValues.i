// Setting and status values: the resolution, the setting values of a device, the device type, the status
// values and one entry of the device list. Thin shells around the library's value types; class-typed members
// read as views that keep their owner alive.
%{
#include "NewTavikAPI/TavikDataTypes.h"
#include "NewTavikAPI/TavikDeviceTypes.h"
#include "NewTavikAPI/TavikFeatureTypes.h"
%}

%include <std_string.i>
// Text members read and write as str (copies), not as views of a native string.
%naturalvar std::string;

// Python has no enum type of its own: a Value is an int, so the Value and int overloads of these take the same
// arguments; SWIG keeps one of each pair (warning 509 for the other), and the one kept serves both.
%warnfilter(SWIGWARN_LANG_OVERLOAD_SHADOW) kel::api::TavikTriggerMode::TavikTriggerMode;
%warnfilter(SWIGWARN_LANG_OVERLOAD_SHADOW) kel::api::TavikTimeout::TavikTimeout;
%warnfilter(SWIGWARN_LANG_OVERLOAD_SHADOW) kel::api::TavikTimeout::operator==;
%warnfilter(SWIGWARN_LANG_OVERLOAD_SHADOW) kel::api::TavikDeviceType::TavikDeviceType;

#define TAVIK_SCANNER_ON 1
#define TAVIK_CAMERA_ON 0
#define TAVIK_DEVICE_TYPES_COUNT 1

%kel_view_of_self(kel::api::TavikSize *Resolution)
%kel_view_of_self(kel::api::TavikDeviceType *Type)
%kel_view_of_self(kel::api::TavikConnectionStatus *Status)

// Class-typed members are written from a pointer argument; None is refused instead of read through.
%typemap(check) kel::api::TavikSize *Resolution, kel::api::TavikDeviceType *Type,
                kel::api::TavikConnectionStatus *Status {
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
}

// TavikTimeout's == gives NotImplemented for an operand it does not take; None it refuses (null reference) instead.
%typemap(in, noblock=1) const kel::api::TavikTimeout &Other (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, 0);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) {
    PyErr_SetString(PyExc_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$type'");
    return nullptr;
  }
  $1 = %reinterpret_cast(argp, $ltype);
}

namespace kel {
namespace api {

struct TavikSize {
    int Width;
    int Height;
    TavikSize();
    TavikSize(int _Width, int _Height);
    TavikSize(const TavikSize& Other);
    bool operator==(const TavikSize& Other) const;
    int Area() const;
};

class TavikConnectionStatus {
public:
    TavikConnectionStatus();
    bool Attached;
    bool Ready;
};

class TavikCapturingMode {
public:
    TavikCapturingMode();
    TavikCapturingMode(const TavikCapturingMode& Other);
    bool operator==(const TavikCapturingMode& Other) const;
    TavikSize Resolution;
};

class TavikCapturingSettings {
public:
    TavikCapturingSettings();
    TavikCapturingSettings(const TavikCapturingSettings& Other);
    bool operator==(const TavikCapturingSettings& Other) const;
    int ShutterMultiplier;
    int ScanMultiplier;
};

class TavikStatus {
public:
    TavikStatus();
    bool Attached;
    bool Connected;
    bool Acquiring;
};

class TavikTriggerMode {
public:
    enum Value { Freerun = 0, Software = 1, Hardware = 2, NoValue = 3 };
    TavikTriggerMode(const Value& TriggerMode);
    TavikTriggerMode(const TavikTriggerMode& Other);
    TavikTriggerMode(const int& Other);
    TavikTriggerMode();
};

class TavikTriggerSignalMode {
public:
    enum Value { Rising = 0, Falling = 1, NoValue = 2 };
    TavikTriggerSignalMode(const Value& TriggerSignalMode);
    TavikTriggerSignalMode();
};

class TavikTimeout {
public:
    enum Value { ZeroTimeout = 0, Infinity = -1, LastStored = -2, Default = -3 };
    TavikTimeout(const Value& Timeout);
    TavikTimeout(const int& Timeout);
    TavikTimeout(const std::string& Timeout);
    TavikTimeout();
    bool operator==(const int& Other) const;
    bool operator==(const TavikTimeout& Other) const;
    bool operator==(const Value& Other) const;
    bool isNum() const;
};

}  // namespace api
}  // namespace kel

#define TAVIK_OPERATION_TIMEOUT_DEFAULT 10000

namespace kel {
namespace api {

class TavikProcessingSettings {
public:
    TavikProcessingSettings();
    bool operator==(const TavikProcessingSettings& Other) const;
    double Confidence;
};

class FrameOutputSettings {
public:
    FrameOutputSettings();
    FrameOutputSettings(const FrameOutputSettings& Other);
    bool operator==(const FrameOutputSettings& Other) const;
    bool SendPointCloud;
    bool SendNormalMap;
    bool SendDepthMap;
    bool SendConfidenceMap;
    bool SendTexture;
};

class TavikDeviceType {
public:
    enum Value { TavikScanner = 0, NoValue = 1 };
    static const int TavikDeviceTypesCount = 1;
    TavikDeviceType(const int& Type);
    TavikDeviceType(const Value& Type);
    TavikDeviceType(const std::string& Type);
    TavikDeviceType();
};

class TavikDeviceInformation {
public:
    TavikDeviceInformation();
    bool ConnectedToTavikControl() const;
    std::string GetTypeHWIdentification() const;
    std::string Name;
    TavikDeviceType Type;
    std::string HWIdentification;
    TavikConnectionStatus Status;
    std::string FirmwareVersion;
};

}  // namespace api
}  // namespace kel
