// Wire records of the setting values: what a feature's "Get"/"Set" command carries across the process boundary.
//
// Each record derives from kel::Interprocess::BoostSerializable (first base) and is written by Boost.Serialization
// as one object of a binary archive. The peer must declare the same classes, bases, field order and class versions;
// that is the whole contract of the wire form. Every class here has class version 0, Boost's default serialisation
// traits, and is never written through a pointer (so no object ids appear). Body of each record, after Boost's class
// preamble (1-byte tracking flag, 4-byte class version, written once per class and archive) and the base object's
// preamble, little-endian:
//
//   TavikSizeInternal                    int32 Width | int32 Height
//   TavikCapturingSettingsInternal       int32 ShutterMultiplier | int32 ScanMultiplier
//   TavikTimeoutInternal                 int32 timeout value (stored as received)
//   TavikProcessingSettingsInternal      float64 Confidence
//   FrameOutputSettingsInternal          5 x 1-byte flags (point cloud, normal map, depth map, confidence, texture)
//   TavikCapturingModeInternal           nested TavikSizeInternal object (Resolution)
//   TavikTriggerModeInternal             uint64 length | text of the mode (empty for NoValue)
//   HardwareIdentificationInternal       uint64 length | text
//   FeatureErrorCodeInternal             uint64 length | text
//   TavikSupportedCapturingModesInternal list of nested capturing-mode objects
//
// Default-built records are what the framework makes before it reads a received record over them, and what a
// "Get" call sends out; two of them differ from their public value's defaults on purpose:
// TavikProcessingSettingsInternal holds Confidence 1.0 and FrameOutputSettingsInternal holds five false flags.
//
// A list (std::vector of records) is what Boost writes for the vector: its own class preamble, uint64 count,
// uint32 item version (0), then the elements as nested objects.
//
// Reading checks no value but trusts no length: a truncated or malformed archive makes the loader throw Boost's
// archive_exception (which the command framework turns into a status); a text or list is read as its bytes
// arrive, so a length the archive does not hold never becomes an allocation; a flag byte other than 0 reads as
// true. Constructors, copies and conversions throw nothing but std::bad_alloc.
#pragma once

#include "Common/InterprocessTools/BoostSerializable.h"
#include "NewTavikAPI/TavikDataTypes.h"
#include "NewTavikAPI/TavikFeatureTypes.h"

#include <string>
#include <vector>

namespace kel {
namespace api {

class TavikSizeInternal : public kel::Interprocess::BoostSerializable, public TavikSize {
public:
    TavikSizeInternal();  // 0 x 0
    TavikSizeInternal(const TavikSize& size);
    TavikSizeInternal(const TavikSizeInternal& other) = default;
    TavikSizeInternal& operator=(const TavikSizeInternal& other) = default;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

class TavikCapturingSettingsInternal : public kel::Interprocess::BoostSerializable, public TavikCapturingSettings {
public:
    TavikCapturingSettingsInternal();  // 1, 1
    TavikCapturingSettingsInternal(const TavikCapturingSettings& settings);
    TavikCapturingSettingsInternal(const TavikCapturingSettingsInternal& other) = default;
    TavikCapturingSettingsInternal& operator=(const TavikCapturingSettingsInternal& other) = default;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

class TavikTimeoutInternal : public kel::Interprocess::BoostSerializable, public TavikTimeout {
public:
    TavikTimeoutInternal();  // Default (-3)
    TavikTimeoutInternal(const TavikTimeout& timeout);
    TavikTimeoutInternal(const TavikTimeoutInternal& other) = default;
    TavikTimeoutInternal& operator=(const TavikTimeoutInternal& other) = default;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

class TavikProcessingSettingsInternal : public kel::Interprocess::BoostSerializable, public TavikProcessingSettings {
public:
    TavikProcessingSettingsInternal();  // Confidence 1.0, unlike TavikProcessingSettings() (-1.0)
    TavikProcessingSettingsInternal(const TavikProcessingSettings& settings);
    TavikProcessingSettingsInternal(const TavikProcessingSettingsInternal& other) = default;
    TavikProcessingSettingsInternal& operator=(const TavikProcessingSettingsInternal& other) = default;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

class FrameOutputSettingsInternal : public kel::Interprocess::BoostSerializable, public FrameOutputSettings {
public:
    FrameOutputSettingsInternal();  // all five flags false, unlike FrameOutputSettings() (all true)
    FrameOutputSettingsInternal(const FrameOutputSettings& settings);
    FrameOutputSettingsInternal(const FrameOutputSettingsInternal& other) = default;
    FrameOutputSettingsInternal& operator=(const FrameOutputSettingsInternal& other) = default;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

class TavikCapturingModeInternal : public kel::Interprocess::BoostSerializable {
public:
    TavikCapturingModeInternal();  // 0 x 0
    TavikCapturingModeInternal(const TavikCapturingMode& mode);
    TavikCapturingModeInternal(const TavikCapturingModeInternal& other) = default;
    TavikCapturingModeInternal& operator=(const TavikCapturingModeInternal& other) = default;
    // A default capturing mode with the size part of Resolution.
    operator TavikCapturingMode() const;

    TavikSizeInternal Resolution;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// A trigger mode travels as its text, so both sides agree on names rather than numbers.
class TavikTriggerModeInternal : public kel::Interprocess::BoostSerializable {
public:
    TavikTriggerModeInternal();  // the empty text
    // The mode's text; NoValue and values without a name give the empty text.
    TavikTriggerModeInternal(const TavikTriggerMode& mode);
    TavikTriggerModeInternal(const TavikTriggerModeInternal& other) = default;
    TavikTriggerModeInternal& operator=(const TavikTriggerModeInternal& other) = default;
    // The mode named by TriggerMode (exact, case-sensitive); any other text, the empty one included, gives NoValue.
    operator TavikTriggerMode() const;

    std::string TriggerMode;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

class HardwareIdentificationInternal : public kel::Interprocess::BoostSerializable {
public:
    HardwareIdentificationInternal();
    HardwareIdentificationInternal(const std::string& hardwareIdentification);
    HardwareIdentificationInternal(const HardwareIdentificationInternal& other) = default;
    HardwareIdentificationInternal& operator=(const HardwareIdentificationInternal& other) = default;
    operator std::string() const { return HardwareIdentification; }

    std::string HardwareIdentification;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// A feature's last error message; the third argument of every feature command.
class FeatureErrorCodeInternal : public kel::Interprocess::BoostSerializable {
public:
    FeatureErrorCodeInternal();
    FeatureErrorCodeInternal(const std::string& message);
    FeatureErrorCodeInternal(const FeatureErrorCodeInternal& other) = default;
    FeatureErrorCodeInternal& operator=(const FeatureErrorCodeInternal& other) = default;
    operator std::string() const { return Message; }

    std::string Message;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

class TavikSupportedCapturingModesInternal : public kel::Interprocess::BoostSerializable {
public:
    TavikSupportedCapturingModesInternal();  // empty list
    TavikSupportedCapturingModesInternal(const std::vector<TavikCapturingMode>& modes);
    TavikSupportedCapturingModesInternal(const TavikSupportedCapturingModesInternal& other) = default;
    TavikSupportedCapturingModesInternal& operator=(const TavikSupportedCapturingModesInternal& other) = default;
    // One mode per element, in the same order.
    operator std::vector<TavikCapturingMode>() const;

    std::vector<TavikCapturingModeInternal> SupportedCapturingModes;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

}  // namespace api
}  // namespace kel
