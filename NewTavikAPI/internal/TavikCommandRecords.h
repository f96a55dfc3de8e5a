// Wire records of the factory channel ("GetDevices", "ConnectTavik", "ConnectTavikIPv4", "GetTavikControlVersion")
// and of the device channel ("StartAcquisition", "StopAcquisition", "SoftwareTrigger", "LogOut", "GetHWStatus",
// "LockGUI", "UnlockGUI"), and the status and device-list records that travel inside them.
//
// Each record derives from kel::Interprocess::BoostSerializable (first base) and travels as one object of a Boost
// binary archive, never through a pointer. Class version 0 for every record except SoftwareTriggerCommandParams
// (version 1). Body after Boost's class preambles (1-byte tracking flag, 4-byte class version, once per class and
// archive), little-endian, texts as uint64 length + characters, vectors as their class preamble, uint64 count,
// uint32 item version (0) and the nested objects:
//
//   Start/StopAcquisition-, LogOut-, LockGUI-, UnlockGUICommandParams   nothing
//   SoftwareTriggerCommandParams         bool WaitForAccept | bool WaitForGrabbingEnd (read only from version >= 1)
//   GetTavikControlVersionCommandParams  text ControlVersion
//   ConnectTavikCommandParams            text Type | text HWIdentification
//   ConnectTavikCommandIPv4Params        text Type | text HWIdentification | text IP
//   TavikStatusInternal                  bool Attached | bool Connected | bool Acquiring
//   GetHWStatusCommandParams             TavikStatusInternal object | TavikTriggerModeInternal object
//   TavikConnectionStatusInternal        bool Attached | bool Ready
//   TavikDeviceInformationInternal       text Name | text of Type | text HWIdentification
//                                        | TavikConnectionStatusInternal object | text FirmwareVersion
//   TavikDeviceInformationInternalArray  vector DeviceList | bool RefreshDeviceDiscovery
//
// Reading checks no value but trusts no length: a truncated or malformed archive makes the loader throw Boost's
// archive_exception (which the command framework turns into a status); a text or list is read as its bytes
// arrive, so a length the archive does not hold never becomes an allocation; a flag byte other than 0 reads as
// true. Constructors, copies and conversions throw nothing but std::bad_alloc.
#pragma once

#include "Common/InterprocessTools/BoostSerializable.h"
#include "NewTavikAPI/TavikDeviceTypes.h"
#include "NewTavikAPI/internal/TavikFeatureTypesInternal.h"

#include <string>
#include <vector>

#include <boost/serialization/version.hpp>

namespace kel {
namespace api {

// Records that only name their request: the archive holds nothing but Boost's preambles.
#define KEL_TAVIK_EMPTY_COMMAND_RECORD(Name)                          \
    class Name : public kel::Interprocess::BoostSerializable {        \
    public:                                                           \
        Name();                                                       \
        Name(const Name& other) = default;                            \
        Name& operator=(const Name& other) = default;                 \
        template <class Archive>                                      \
        void serialize(Archive& archive, const unsigned int version); \
    }

KEL_TAVIK_EMPTY_COMMAND_RECORD(StartAcquisitionCommandParams);
KEL_TAVIK_EMPTY_COMMAND_RECORD(StopAcquisitionCommandParams);
KEL_TAVIK_EMPTY_COMMAND_RECORD(LogOutCommandParams);
KEL_TAVIK_EMPTY_COMMAND_RECORD(LockGUICommandParams);
KEL_TAVIK_EMPTY_COMMAND_RECORD(UnlockGUICommandParams);

#undef KEL_TAVIK_EMPTY_COMMAND_RECORD

// "SoftwareTrigger": the parameters of TriggerFrame. Class version 1 added WaitForGrabbingEnd; a version-0 archive
// holds only WaitForAccept and leaves WaitForGrabbingEnd as it was (false in a default-built record).
class SoftwareTriggerCommandParams : public kel::Interprocess::BoostSerializable {
public:
    SoftwareTriggerCommandParams();  // WaitForAccept true, WaitForGrabbingEnd false
    SoftwareTriggerCommandParams(const SoftwareTriggerCommandParams& other) = default;
    SoftwareTriggerCommandParams& operator=(const SoftwareTriggerCommandParams& other) = default;

    bool WaitForAccept;
    bool WaitForGrabbingEnd;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// "GetTavikControlVersion": sent empty, answered with the control application's version text.
class GetTavikControlVersionCommandParams : public kel::Interprocess::BoostSerializable {
public:
    GetTavikControlVersionCommandParams();
    GetTavikControlVersionCommandParams(const GetTavikControlVersionCommandParams& other) = default;
    GetTavikControlVersionCommandParams& operator=(const GetTavikControlVersionCommandParams& other) = default;

    std::string ControlVersion;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// "ConnectTavik": the device type's text and the hardware identification of the device to connect.
class ConnectTavikCommandParams : public kel::Interprocess::BoostSerializable {
public:
    ConnectTavikCommandParams();
    ConnectTavikCommandParams(const ConnectTavikCommandParams& other) = default;
    ConnectTavikCommandParams& operator=(const ConnectTavikCommandParams& other) = default;

    std::string Type;
    std::string HWIdentification;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// "ConnectTavikIPv4": as ConnectTavikCommandParams plus the device's IPv4 address text (not derived from it).
class ConnectTavikCommandIPv4Params : public kel::Interprocess::BoostSerializable {
public:
    // The int is accepted for the callers' sake and not kept; it changes nothing on the wire.
    ConnectTavikCommandIPv4Params(const std::string& Type = std::string(),
                                  const std::string& HWIdentification = std::string(),
                                  const std::string& IP = std::string(), int unused = 0);
    ConnectTavikCommandIPv4Params(const ConnectTavikCommandIPv4Params& other) = default;
    ConnectTavikCommandIPv4Params& operator=(const ConnectTavikCommandIPv4Params& other) = default;

    std::string Type;
    std::string HWIdentification;
    std::string IP;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// The status of a device object on the wire; the value part is the TavikStatus base.
class TavikStatusInternal : public kel::Interprocess::BoostSerializable, public TavikStatus {
public:
    TavikStatusInternal();  // all false
    TavikStatusInternal(const TavikStatus& status);
    TavikStatusInternal(const TavikStatusInternal& other);
    TavikStatusInternal& operator=(const TavikStatusInternal& other);

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// "GetHWStatus": sent with a default status and trigger mode, answered with the device's.
class GetHWStatusCommandParams : public kel::Interprocess::BoostSerializable {
public:
    GetHWStatusCommandParams();  // three false flags, the empty trigger-mode text
    GetHWStatusCommandParams(const GetHWStatusCommandParams& other) = default;
    GetHWStatusCommandParams& operator=(const GetHWStatusCommandParams& other) = default;

    TavikStatusInternal Status;
    TavikTriggerModeInternal TriggerMode;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// The connection status of a listed device on the wire (not derived from TavikConnectionStatus).
class TavikConnectionStatusInternal : public kel::Interprocess::BoostSerializable {
public:
    TavikConnectionStatusInternal();  // both false
    TavikConnectionStatusInternal(const TavikConnectionStatusInternal& other) = default;
    TavikConnectionStatusInternal& operator=(const TavikConnectionStatusInternal& other) = default;

    bool Attached;
    bool Ready;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// One device of the "GetDevices" answer. Type travels as its text: writing a type without a name writes the
// console line "Unknown TavikDeviceType." and the empty text; reading any text but "TavikScanner" gives NoValue,
// silently. Unlike the other records, writing leaves ClassVersion as it was (reading sets it).
class TavikDeviceInformationInternal : public kel::Interprocess::BoostSerializable {
public:
    TavikDeviceInformationInternal();  // empty texts, Type NoValue, Status both false
    TavikDeviceInformationInternal(const TavikDeviceInformationInternal& other);
    TavikDeviceInformationInternal& operator=(const TavikDeviceInformationInternal& other) = default;

    std::string Name;
    TavikDeviceType Type;
    std::string HWIdentification;
    TavikConnectionStatusInternal Status;
    std::string FirmwareVersion;

    template <class Archive>
    void save(Archive& archive, const unsigned int version) const;
    template <class Archive>
    void load(Archive& archive, const unsigned int version);
    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// Writing a default-built entry would convert its unnamed type to text, which writes a console line: a list's
// reader that only measures the smallest entry (wire::RecordList) writes one of a named type instead.
inline void PrepareRecordForMeasure(TavikDeviceInformationInternal& entry) {
    entry.Type = TavikDeviceType::TavikScanner;
}

// "GetDevices": sent with an empty list and the caller's RefreshDeviceDiscovery, answered with one entry per device.
class TavikDeviceInformationInternalArray : public kel::Interprocess::BoostSerializable {
public:
    TavikDeviceInformationInternalArray();  // empty list, RefreshDeviceDiscovery false
    TavikDeviceInformationInternalArray(const TavikDeviceInformationInternalArray& other) = default;
    TavikDeviceInformationInternalArray& operator=(const TavikDeviceInformationInternalArray& other) = default;

    std::vector<TavikDeviceInformationInternal> DeviceList;
    bool RefreshDeviceDiscovery;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

}  // namespace api
}  // namespace kel

BOOST_CLASS_VERSION(kel::api::SoftwareTriggerCommandParams, 1)
