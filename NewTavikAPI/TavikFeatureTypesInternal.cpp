/*
 * Carries the public setting values, and a few texts, through archives as wire records. To send, a
 * record is built from the public value and serialized; to receive, a default record is filled by
 * the same serialize template and then read through its base class, its conversion operator or its
 * member. Each serialize deals with the base first and then the fields, and the order of those
 * calls is the order in which the archive meets them, so both ends must agree on it.
 */
#include "NewTavikAPI/internal/TavikFeatureTypesInternal.h"

#include "NewTavikAPI/internal/WireRecordSerialization.h"

#include <cstdint>

namespace kel {
namespace api {

TavikSizeInternal::TavikSizeInternal() : TavikSize() {}
TavikSizeInternal::TavikSizeInternal(const TavikSize& size) : TavikSize(size) {}

template <class Archive>
void TavikSizeInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    KEL_WIRE_FIELD_BY_COPY(archive, int32_t, Width);
    KEL_WIRE_FIELD_BY_COPY(archive, int32_t, Height);
}

TavikCapturingSettingsInternal::TavikCapturingSettingsInternal() : TavikCapturingSettings() {}
TavikCapturingSettingsInternal::TavikCapturingSettingsInternal(const TavikCapturingSettings& settings)
    : TavikCapturingSettings(settings) {}

template <class Archive>
void TavikCapturingSettingsInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    // The multipliers are members of a class packed to one byte, so their alignment is not assured
    // and GCC refuses to bind a plain int32_t reference to them. The type named here must match
    // the member's.
    KEL_WIRE_FIELD_BY_COPY(archive, int32_t, ShutterMultiplier);
    KEL_WIRE_FIELD_BY_COPY(archive, int32_t, ScanMultiplier);
}

TavikTimeoutInternal::TavikTimeoutInternal() : TavikTimeout() {}
TavikTimeoutInternal::TavikTimeoutInternal(const TavikTimeout& timeout) : TavikTimeout(timeout) {}

template <class Archive>
void TavikTimeoutInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    // One local serves both directions: it holds the current number for saving and is overwritten
    // by the archive when loading. Storing it back through the int assignment would turn a
    // received -7 into Default (-3); the enumerator assignment keeps -7.
    int32_t value = static_cast<int>(static_cast<const TavikTimeout&>(*this));
    archive & value;
    // Stored as received, like the value it was written from: the enumerator assignment keeps any int.
    if constexpr (Archive::is_loading::value)
        static_cast<TavikTimeout&>(*this) = static_cast<TavikTimeout::Value>(value);
}

// Differs from the public default of -1.0: a record that has not been loaded yet holds 1.0, while
// one built from settings keeps their value, -1.0 included.
TavikProcessingSettingsInternal::TavikProcessingSettingsInternal() : TavikProcessingSettings() { Confidence = 1.0; }
TavikProcessingSettingsInternal::TavikProcessingSettingsInternal(const TavikProcessingSettings& settings)
    : TavikProcessingSettings(settings) {}

template <class Archive>
void TavikProcessingSettingsInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    KEL_WIRE_FIELD_BY_COPY(archive, double, Confidence);
}

// Starts with all maps off, the reverse of the public class, so a flag is true only if it was
// loaded, set or copied from settings.
FrameOutputSettingsInternal::FrameOutputSettingsInternal() : FrameOutputSettings() {
    SendPointCloud = false;
    SendNormalMap = false;
    SendDepthMap = false;
    SendConfidenceMap = false;
    SendTexture = false;
}
FrameOutputSettingsInternal::FrameOutputSettingsInternal(const FrameOutputSettings& settings)
    : FrameOutputSettings(settings) {}

template <class Archive>
void FrameOutputSettingsInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    // Five separate bools in declaration order; swapping two lines would exchange their meaning
    // for a peer that keeps the old order, without any type error.
    KEL_WIRE_FIELD_BY_COPY(archive, bool, SendPointCloud);
    KEL_WIRE_FIELD_BY_COPY(archive, bool, SendNormalMap);
    KEL_WIRE_FIELD_BY_COPY(archive, bool, SendDepthMap);
    KEL_WIRE_FIELD_BY_COPY(archive, bool, SendConfidenceMap);
    KEL_WIRE_FIELD_BY_COPY(archive, bool, SendTexture);
}

TavikCapturingModeInternal::TavikCapturingModeInternal() : Resolution() {}
// The temporary TavikSize is a copy, so the record's constructor refers to an ordinary object and
// not to a member of a class packed to one byte.
TavikCapturingModeInternal::TavikCapturingModeInternal(const TavikCapturingMode& mode)
    : Resolution(TavikSize(mode.Resolution)) {}

TavikCapturingModeInternal::operator TavikCapturingMode() const {
    TavikCapturingMode mode;
    // Only the TavikSize part is taken; the wire record around it stays behind.
    mode.Resolution = static_cast<const TavikSize&>(Resolution);
    return mode;
}

template <class Archive>
void TavikCapturingModeInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    // Handed over whole as a nested object, so the layout of width and height is decided in one
    // place, TavikSizeInternal.
    archive & Resolution;
}

TavikTriggerModeInternal::TavikTriggerModeInternal() : TriggerMode() {}
// The mode travels as its name, not its number. NoValue and unnamed numbers both become the empty
// text, so a mode of 7 arrives as NoValue.
TavikTriggerModeInternal::TavikTriggerModeInternal(const TavikTriggerMode& mode)
    : TriggerMode(static_cast<std::string>(mode)) {}

TavikTriggerModeInternal::operator TavikTriggerMode() const {
    // Built first and assigned after, because TavikTriggerMode takes text by assignment but has no
    // constructor from it. The assignment's bool is dropped, so an unknown name cannot be told
    // from a sent NoValue.
    TavikTriggerMode mode;
    mode = TriggerMode;  // not a name (the empty text included): NoValue
    return mode;
}

template <class Archive>
void TavikTriggerModeInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    wire::SerializeText(archive, TriggerMode);
}

HardwareIdentificationInternal::HardwareIdentificationInternal() : HardwareIdentification() {}
// Any text is accepted, the empty one included.
HardwareIdentificationInternal::HardwareIdentificationInternal(const std::string& hardwareIdentification)
    : HardwareIdentification(hardwareIdentification) {}

template <class Archive>
void HardwareIdentificationInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    wire::SerializeText(archive, HardwareIdentification);
}

FeatureErrorCodeInternal::FeatureErrorCodeInternal() : Message() {}
FeatureErrorCodeInternal::FeatureErrorCodeInternal(const std::string& message) : Message(message) {}

template <class Archive>
void FeatureErrorCodeInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    wire::SerializeText(archive, Message);
}

TavikSupportedCapturingModesInternal::TavikSupportedCapturingModesInternal() : SupportedCapturingModes() {}
TavikSupportedCapturingModesInternal::TavikSupportedCapturingModesInternal(
    const std::vector<TavikCapturingMode>& modes) {
    // Room is made once, then each record is built in place from its mode. Order and duplicates
    // are kept, and an empty list gives an empty record.
    SupportedCapturingModes.reserve(modes.size());
    for (const TavikCapturingMode& mode : modes) SupportedCapturingModes.emplace_back(mode);
}

TavikSupportedCapturingModesInternal::operator std::vector<TavikCapturingMode>() const {
    std::vector<TavikCapturingMode> modes;
    modes.reserve(SupportedCapturingModes.size());
    // Undoes the constructor element by element, so the position of a mode in the list is the same
    // on both sides.
    for (const TavikCapturingModeInternal& mode : SupportedCapturingModes)
        modes.push_back(static_cast<TavikCapturingMode>(mode));
    return modes;
}

template <class Archive>
void TavikSupportedCapturingModesInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    wire::SerializeRecordList(archive, SupportedCapturingModes);
}

// The serialize templates are defined in this source file, so other translation units can use them
// only through instantiations made here. A new record needs its own line, placed after its
// serialize definition; without it, code that archives the record would fail to link.
KEL_INSTANTIATE_WIRE_RECORD(TavikSizeInternal);
KEL_INSTANTIATE_WIRE_RECORD(TavikCapturingSettingsInternal);
KEL_INSTANTIATE_WIRE_RECORD(TavikTimeoutInternal);
KEL_INSTANTIATE_WIRE_RECORD(TavikProcessingSettingsInternal);
KEL_INSTANTIATE_WIRE_RECORD(FrameOutputSettingsInternal);
KEL_INSTANTIATE_WIRE_RECORD(TavikCapturingModeInternal);
KEL_INSTANTIATE_WIRE_RECORD(TavikTriggerModeInternal);
KEL_INSTANTIATE_WIRE_RECORD(HardwareIdentificationInternal);
KEL_INSTANTIATE_WIRE_RECORD(FeatureErrorCodeInternal);
KEL_INSTANTIATE_WIRE_RECORD(TavikSupportedCapturingModesInternal);

}  // namespace api
}  // namespace kel
