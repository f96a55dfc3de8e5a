// Value classes, the first of them: the resolution and the connection status, with what every value class shares
// (text members, views of class-typed members). The setting values follow in TavikSettings.i, the device type
// and the device list entry in TavikDevice.i, each where the module's class order puts it. Thin shells around
// the library's value types; class-typed members read as views that keep their owner alive.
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

}  // namespace api
}  // namespace kel
