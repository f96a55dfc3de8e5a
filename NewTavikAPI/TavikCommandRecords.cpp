/*
 * Builds the parameter and reply records of the device and factory commands and turns them into
 * Boost archive data and back. A record puts its base part first and then its fields in a fixed
 * order; as an archive is read sequentially, that order is the format, and both processes must
 * agree on it. One serialize function normally serves both directions, so writing and reading
 * cannot drift apart; the device information record is the exception, with separate save and load.
 * The template bodies live in this source, so the instantiations made here are what other sources
 * link against.
 */
#include "NewTavikAPI/internal/TavikCommandRecords.h"

#include "NewTavikAPI/internal/WireRecordSerialization.h"

namespace kel {
namespace api {

// Even a record without fields archives its base part, so it follows the same layout rule as the
// others. The last line carries no semicolon: each use supplies it.
#define KEL_TAVIK_EMPTY_COMMAND_RECORD_BODY(Name)                          \
    Name::Name() : kel::Interprocess::BoostSerializable() {}               \
    template <class Archive>                                               \
    void Name::serialize(Archive& archive, const unsigned int version) {   \
        wire::SerializeBase(archive, *this, version);                      \
    }                                                                      \
    KEL_INSTANTIATE_WIRE_RECORD(Name)

KEL_TAVIK_EMPTY_COMMAND_RECORD_BODY(StartAcquisitionCommandParams);
KEL_TAVIK_EMPTY_COMMAND_RECORD_BODY(StopAcquisitionCommandParams);
KEL_TAVIK_EMPTY_COMMAND_RECORD_BODY(LogOutCommandParams);
KEL_TAVIK_EMPTY_COMMAND_RECORD_BODY(LockGUICommandParams);
KEL_TAVIK_EMPTY_COMMAND_RECORD_BODY(UnlockGUICommandParams);

#undef KEL_TAVIK_EMPTY_COMMAND_RECORD_BODY

// The defaults match those of Tavik::TriggerFrame, which overwrites both flags before sending.
SoftwareTriggerCommandParams::SoftwareTriggerCommandParams() : WaitForAccept(true), WaitForGrabbingEnd(false) {}

// Reading a version-0 archive sets WaitForAccept alone. WaitForGrabbingEnd then keeps what the
// record held before, which is false for a freshly constructed one.
template <class Archive>
void SoftwareTriggerCommandParams::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    wire::SerializeFlag(archive, WaitForAccept);
    // Added in class version 1: always written (as version 1), read only from a version-1 or later archive.
    if (version != 0) wire::SerializeFlag(archive, WaitForGrabbingEnd);
}

GetTavikControlVersionCommandParams::GetTavikControlVersionCommandParams() : ControlVersion() {}

template <class Archive>
void GetTavikControlVersionCommandParams::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    wire::SerializeText(archive, ControlVersion);
}

ConnectTavikCommandParams::ConnectTavikCommandParams() : Type(), HWIdentification() {}

template <class Archive>
void ConnectTavikCommandParams::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    wire::SerializeText(archive, Type);
    wire::SerializeText(archive, HWIdentification);
}

// The parameters hide the members of the same name, so in Type(Type) the outer name is the member
// and the inner one the argument. The trailing int is ignored.
ConnectTavikCommandIPv4Params::ConnectTavikCommandIPv4Params(const std::string& Type,
                                                             const std::string& HWIdentification,
                                                             const std::string& IP, int /*unused*/)
    : Type(Type), HWIdentification(HWIdentification), IP(IP) {}

// The first two texts come in the same order as in ConnectTavikCommandParams; the address follows
// them.
template <class Archive>
void ConnectTavikCommandIPv4Params::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    wire::SerializeText(archive, Type);
    wire::SerializeText(archive, HWIdentification);
    wire::SerializeText(archive, IP);
}

TavikStatusInternal::TavikStatusInternal() : kel::Interprocess::BoostSerializable(), TavikStatus() {}
// Lets Tavik::GetHWStatus wrap the caller's plain status for the command; the result goes back
// through a cast to the TavikStatus base.
TavikStatusInternal::TavikStatusInternal(const TavikStatus& status)
    : kel::Interprocess::BoostSerializable(), TavikStatus(status) {}
TavikStatusInternal::TavikStatusInternal(const TavikStatusInternal& other)
    : kel::Interprocess::BoostSerializable(other), TavikStatus(other) {}

TavikStatusInternal& TavikStatusInternal::operator=(const TavikStatusInternal& other) {
    kel::Interprocess::BoostSerializable::operator=(other);
    TavikStatus::operator=(other);  // TavikStatus's assignment reports true; nothing to check
    return *this;
}

// These three flags are all that is archived of a status. On a successful query Tavik::GetHWStatus
// replaces the received Connected with the device's own.
template <class Archive>
void TavikStatusInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    KEL_WIRE_FIELD_BY_COPY(archive, bool, Attached);
    KEL_WIRE_FIELD_BY_COPY(archive, bool, Connected);
    KEL_WIRE_FIELD_BY_COPY(archive, bool, Acquiring);
}

GetHWStatusCommandParams::GetHWStatusCommandParams() : Status(), TriggerMode(TavikTriggerMode()) {}

// Both fields travel as nested records with their own serialization. The same record carries the
// caller's values out and holds the answer afterwards.
template <class Archive>
void GetHWStatusCommandParams::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    archive & Status;
    archive & TriggerMode;
}

TavikConnectionStatusInternal::TavikConnectionStatusInternal() : Attached(false), Ready(false) {}

template <class Archive>
void TavikConnectionStatusInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    wire::SerializeFlag(archive, Attached);
    wire::SerializeFlag(archive, Ready);
}

TavikDeviceInformationInternal::TavikDeviceInformationInternal()
    : Name(), Type(TavikDeviceType::NoValue), HWIdentification(), Status(), FirmwareVersion() {}

// Written by hand, so a member added to the class must be added here as well, or copies would hold
// its default instead of the source's value.
TavikDeviceInformationInternal::TavikDeviceInformationInternal(const TavikDeviceInformationInternal& other)
    : kel::Interprocess::BoostSerializable(other),
      Name(other.Name),
      Type(other.Type),
      HWIdentification(other.HWIdentification),
      Status(other.Status),
      FirmwareVersion(other.FirmwareVersion) {}

// Must write the same sequence that load reads: base, name, type text, identification, status,
// firmware version. A field added to one has to go to the same place in the other.
template <class Archive>
void TavikDeviceInformationInternal::save(Archive& archive, const unsigned int version) const {
    archive & boost::serialization::base_object<kel::Interprocess::BoostSerializable>(*this);
    // A type without a name writes its console line and goes out as the empty text.
    const std::string typeText = static_cast<std::string>(Type);
    archive & Name;
    archive & typeText;
    archive & HWIdentification;
    archive & Status;
    archive & FirmwareVersion;
}

template <class Archive>
void TavikDeviceInformationInternal::load(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    // Receives the type as text, since that is how save writes it; Type is assigned from it once
    // it has been read.
    std::string typeText;
    wire::SerializeText(archive, Name);
    wire::SerializeText(archive, typeText);
    Type = typeText;  // "TavikScanner" or NoValue, silently
    wire::SerializeText(archive, HWIdentification);
    archive & Status;
    wire::SerializeText(archive, FirmwareVersion);
}

// Calls save for a writing archive and load for a reading one. The split is needed because Type is
// converted to text in one direction and from text in the other.
template <class Archive>
void TavikDeviceInformationInternal::serialize(Archive& archive, const unsigned int version) {
    boost::serialization::split_member(archive, *this, version);
}

TavikDeviceInformationInternalArray::TavikDeviceInformationInternalArray()
    : DeviceList(), RefreshDeviceDiscovery(false) {}

// The list precedes the flag in the archive, so the flag can be reached only after the whole list
// has been read.
template <class Archive>
void TavikDeviceInformationInternalArray::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    wire::SerializeRecordList(archive, DeviceList);
    wire::SerializeFlag(archive, RefreshDeviceDiscovery);
}

// These stand below the template bodies because an instantiation needs the definition in view. A
// new record with fields needs its own line here; the empty ones get theirs from the macro above.
KEL_INSTANTIATE_WIRE_RECORD(SoftwareTriggerCommandParams);
KEL_INSTANTIATE_WIRE_RECORD(GetTavikControlVersionCommandParams);
KEL_INSTANTIATE_WIRE_RECORD(ConnectTavikCommandParams);
KEL_INSTANTIATE_WIRE_RECORD(ConnectTavikCommandIPv4Params);
KEL_INSTANTIATE_WIRE_RECORD(TavikStatusInternal);
KEL_INSTANTIATE_WIRE_RECORD(GetHWStatusCommandParams);
KEL_INSTANTIATE_WIRE_RECORD(TavikConnectionStatusInternal);
KEL_INSTANTIATE_WIRE_RECORD(TavikDeviceInformationInternal);
KEL_INSTANTIATE_WIRE_RECORD(TavikDeviceInformationInternalArray);

}  // namespace api
}  // namespace kel
