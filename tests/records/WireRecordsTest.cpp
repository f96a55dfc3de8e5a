// Wire records through the framework's archive: round trips, golden bytes, class versions, damaged archives.
#include "Common/InterprocessTools/InterprocessArchive.h"
#include "NewTavikAPI/internal/TavikCommandRecords.h"
#include "NewTavikAPI/internal/TavikCommunicationBuffer.h"
#include "NewTavikAPI/internal/TavikFeatureTypesInternal.h"
#include "Common/Diagnostics/KelvaronConsole.h"
#include "ArchiveNativeSizes.h"
#include "KelTestSupport.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace kel::api;
namespace ipc = kel::Interprocess::HelperFunctions;

// Test-only old form of SoftwareTriggerCommandParams: the same class layout before WaitForGrabbingEnd existed.
struct SoftwareTriggerVersion0 : kel::Interprocess::BoostSerializable {
    // Starts out true, like the field of the same name in a default-built
    // SoftwareTriggerCommandParams, so a test has to set it to false before a value read back
    // proves anything.
    bool WaitForAccept = true;
    template <class Archive>
    void serialize(Archive& archive, const unsigned int version) {
        // The base class goes first and adds its own class preamble to the archive. Without this
        // call the bytes would lack the second preamble that the hand-written bodies in this file
        // expect.
        archive & boost::serialization::base_object<kel::Interprocess::BoostSerializable>(*this);
        // On loading, version is the number found in the archive, not the one declared for this
        // struct: reading a version-1 archive leaves ClassVersion at 1. On saving it is the
        // declared version, so writing a record changes its ClassVersion as well.
        ClassVersion = static_cast<int32_t>(version);
        // Read and written whatever the version is. A version-1 archive holds one more flag after
        // this one, and that byte simply stays in the buffer.
        archive & WaitForAccept;
    }
};
// The macro specializes a template inside boost::serialization, so it must stand at global scope.
// That is why this struct lives outside the unnamed namespace below.
BOOST_CLASS_VERSION(SoftwareTriggerVersion0, 0)

// Test-only twins of the two list records that let Boost's own std::vector code write the list.
template <class Element, class Tail>
struct BoostOwnVectorRecord : kel::Interprocess::BoostSerializable {
    std::vector<Element> List;
    // Value-initialized, so a bool tail starts as false instead of holding an undefined value.
    Tail After{};
    // Steers the writing but is not itself archived. It lets one template stand in both for a list
    // record without a further field and for one with a field behind the list.
    bool WriteTail = false;
    template <class Archive>
    void serialize(Archive& archive, const unsigned int) {
        archive & boost::serialization::base_object<kel::Interprocess::BoostSerializable>(*this);
        // Boost writes the vector's class preamble, the element count, the element class version
        // and then the elements. The tail has to follow it to match the field order of the device
        // list record.
        archive & List;
        if (WriteTail) archive & After;
    }
};

namespace {

using Bytes = std::vector<unsigned char>;

// Returns the complete archive, header included; Body strips the header where only the record
// matters. The record is taken as const, yet its ClassVersion can differ afterwards, which the
// round-trip test checks.
template <class T>
Bytes Save(const T& record) {
    std::uint64_t count = 0;
    unsigned char* data = ipc::SaveArchive(record, count);
    Bytes bytes(data, data + count);
    // SaveArchive hands over an array that the caller must release, so it is freed once its bytes
    // have been copied into the vector.
    delete[] data;
    return bytes;
}

// Loads bytes into record and reports how many bytes the reader left unread.
template <class T>
std::streamsize Load(const Bytes& bytes, T& record) {
    ipc::ArchiveInputBuffer buffer(bytes.data(), bytes.size());
    // Building the archive already reads and checks the header, so a buffer cut off inside the
    // header throws here, before the record is touched.
    boost::archive::binary_iarchive archive(buffer);
    archive >> record;
    // Zero means the reader stopped exactly at the end of the archive. A positive number means it
    // knows fewer fields than the writer wrote.
    return buffer.in_avail();
}

// Drops the archive header, so that expected bodies need to spell out just the record. The header
// depends on the platform, for example on the size of long.
Bytes Body(const Bytes& archive) {
    EXPECT_GE(archive.size(), ipc::ArchiveHeaderSize);
    return Bytes(archive.begin() + ipc::ArchiveHeaderSize, archive.end());
}

// Little builders for hand-written archive bodies (little-endian, as the peers write them).
struct ByteWriter {
    // The bytes of the body so far. Each writing method appends here and returns the builder, so a
    // body reads as one chain in wire order.
    Bytes bytes;
    ByteWriter& U8(unsigned v) { bytes.push_back(static_cast<unsigned char>(v)); return *this; }
    // Shifting takes the lowest byte first whatever the host's byte order is: 640 is 0x280 and
    // becomes 80 02 00 00.
    ByteWriter& U32(uint32_t v) { for (int i = 0; i < 4; ++i) U8((v >> (8 * i)) & 0xFF); return *this; }
    ByteWriter& U64(uint64_t v) { for (int i = 0; i < 8; ++i) U8((v >> (8 * i)) & 0xFF); return *this; }
    // The cast keeps the two's complement bits, so -3 becomes FD FF FF FF.
    ByteWriter& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
    ByteWriter& I64(int64_t v) { return U64(static_cast<uint64_t>(v)); }
    // Copies the bit pattern of the double instead of converting its value, then writes it low
    // byte first: 0.5 is 0x3FE0000000000000 and ends in E0 3F.
    ByteWriter& F64(double v) {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof(bits));
        return U64(bits);
    }
    // A text is an 8-byte length followed by its characters without a terminator. "Software" takes
    // 8 + 8 = 16 bytes, and the empty text is eight zero bytes.
    ByteWriter& Text(const std::string& s) { U64(s.size()); for (char c : s) U8(static_cast<unsigned char>(c)); return *this; }
    // Class preamble: tracking flag 0 (never tracked: records are never written through pointers), class version.
    ByteWriter& Preamble(uint32_t classVersion = 0) { return U8(0).U32(classVersion); }
    // Puts the library's own header in front, which makes a hand-written body loadable. Golden
    // comparisons use the bare bytes instead.
    Bytes WithHeader() const {
        Bytes all(ipc::ArchiveHeader, ipc::ArchiveHeader + ipc::ArchiveHeaderSize);
        all.insert(all.end(), bytes.begin(), bytes.end());
        return all;
    }
};

// Comparing the hex text instead of the vectors makes a failed expectation print both byte
// sequences in readable form.
std::string Hex(const Bytes& bytes) {
    std::string text;
    // Two digits, a blank and the terminating zero fill the four characters exactly. An unsigned
    // char cannot need more than two hex digits.
    char part[4];
    for (unsigned char b : bytes) {
        std::snprintf(part, sizeof(part), "%02X ", b);
        text += part;
    }
    return text;
}

// Seventeen significant digits tell any two different finite doubles apart, so equal texts mean
// equal values. It also keeps the sign of zero, which a comparison with == would miss: -0.0 prints
// as "-0".
std::string Num(double v) {
    // The longest finite value needs 24 characters (sign, 17 digits, point and an exponent such as
    // e-308), so 40 leave room for the terminator.
    char text[40];
    std::snprintf(text, sizeof(text), "%.17g", v);
    return text;
}

// Field-by-field descriptions: comparing them compares every field and shows which one differs.
std::string Describe(const TavikSize& v) { return std::to_string(v.Width) + "x" + std::to_string(v.Height); }
std::string Describe(const Point3_64f& p) { return "(" + Num(p.x) + "," + Num(p.y) + "," + Num(p.z) + ")"; }
// FrameInfoInternal has no overload of its own and is described through this one. The same holds
// for other Internal records whose public type has an overload here.
std::string Describe(const FrameInfo& v) {
    return std::to_string(v.FrameIndex) + ";" + Num(v.FrameTimestamp) + ";" + Num(v.FrameDuration) + ";" +
           Describe(v.SensorPosition) + Describe(v.SensorXAxis) + Describe(v.SensorYAxis) + Describe(v.SensorZAxis);
}
// An empty float map of a frame, for example, gives "{0x0;1;float32C1;0}": size, empty flag,
// element name, byte count.
std::string Describe(const Mat2DCommunicationInfo& v) {
    return "{" + Describe(v.Size) + ";" + std::to_string(v.IsEmpty) + ";" + v.ElementName + ";" +
           std::to_string(v.DataSize) + "}";
}
std::string Describe(const FrameCommunicationStruct& v) {
    return Describe(v.Info) + Describe(v.PointCloud) + Describe(v.NormalMap) + Describe(v.DepthMap) +
           Describe(v.ConfidenceMap) + Describe(v.Texture) + std::to_string(v.FrameId);
}
std::string Describe(const TavikCapturingSettings& v) {
    return std::to_string(v.ShutterMultiplier) + "," + std::to_string(v.ScanMultiplier);
}
std::string Describe(const TavikTimeout& v) { return std::to_string(static_cast<int>(v)); }
std::string Describe(const TavikProcessingSettings& v) { return Num(v.Confidence); }
// One digit per flag in wire order: point cloud, normal map, depth map, confidence map, texture.
// Normal map and texture switched off give "10110".
std::string Describe(const FrameOutputSettings& v) {
    return std::to_string(v.SendPointCloud) + std::to_string(v.SendNormalMap) + std::to_string(v.SendDepthMap) +
           std::to_string(v.SendConfidenceMap) + std::to_string(v.SendTexture);
}
std::string Describe(const TavikCapturingModeInternal& v) { return Describe(v.Resolution); }
std::string Describe(const TavikTriggerModeInternal& v) { return v.TriggerMode; }
std::string Describe(const HardwareIdentificationInternal& v) { return v.HardwareIdentification; }
std::string Describe(const FeatureErrorCodeInternal& v) { return v.Message; }
// The modes appear in list order, so a reordered list gives a different text. An empty list gives
// the empty text.
std::string Describe(const TavikSupportedCapturingModesInternal& v) {
    std::string text;
    for (const auto& mode : v.SupportedCapturingModes) text += Describe(mode) + ";";
    return text;
}
// Records without fields.
std::string Describe(const StartAcquisitionCommandParams&) { return "-"; }
std::string Describe(const StopAcquisitionCommandParams&) { return "-"; }
std::string Describe(const LogOutCommandParams&) { return "-"; }
std::string Describe(const LockGUICommandParams&) { return "-"; }
std::string Describe(const UnlockGUICommandParams&) { return "-"; }
std::string Describe(const SoftwareTriggerCommandParams& v) {
    return std::to_string(v.WaitForAccept) + std::to_string(v.WaitForGrabbingEnd);
}
std::string Describe(const GetTavikControlVersionCommandParams& v) { return v.ControlVersion; }
std::string Describe(const ConnectTavikCommandParams& v) { return v.Type + "|" + v.HWIdentification; }
std::string Describe(const ConnectTavikCommandIPv4Params& v) {
    return v.Type + "|" + v.HWIdentification + "|" + v.IP;
}
// The digits stand for attached, connected and acquiring, in that order. A device that is attached
// and acquiring gives "101".
std::string Describe(const TavikStatus& v) {
    return std::to_string(v.Attached) + std::to_string(v.Connected) + std::to_string(v.Acquiring);
}
std::string Describe(const GetHWStatusCommandParams& v) { return Describe(v.Status) + "|" + v.TriggerMode.TriggerMode; }
std::string Describe(const TavikConnectionStatusInternal& v) {
    return std::to_string(v.Attached) + std::to_string(v.Ready);
}
// The type is shown as its number, so two types stay distinct here even where both go over the
// wire as the same text.
std::string Describe(const TavikDeviceInformationInternal& v) {
    return v.Name + "|" + std::to_string(static_cast<int>(v.Type)) + "|" + v.HWIdentification + "|" +
           Describe(v.Status) + "|" + v.FirmwareVersion;
}
// The brackets mark where an entry ends, so a lost or an additional entry shows up even when its
// fields are empty.
std::string Describe(const TavikDeviceInformationInternalArray& v) {
    std::string text;
    for (const auto& entry : v.DeviceList) text += "[" + Describe(entry) + "]";
    return text + std::to_string(v.RefreshDeviceDiscovery);
}

// The eight bytes of the index all differ, so a swapped or shortened integer cannot pass. Among
// the axes are the smallest denormal, a very large value and a negative zero, which survive just
// when the bits of each double travel unchanged.
FrameInfo SampleFrameInfo() {
    FrameInfo info;
    info.FrameIndex = 0x1122334455667788ULL;
    info.FrameTimestamp = 1234.5;
    info.FrameDuration = -0.25;
    info.SensorPosition = Point3_64f(1.5, -2.5, 3.25);
    info.SensorXAxis = Point3_64f(0.0, 0.0, -1.0);
    info.SensorYAxis = Point3_64f(std::numeric_limits<double>::denorm_min(), 1e300, -0.0);
    info.SensorZAxis = Point3_64f(0.5, 0.25, 0.125);
    return info;
}

// Name and firmware text are built from hw, so entries with different hw values differ in three
// texts. The type is a named one; tests that need the unnamed type set it afterwards.
TavikDeviceInformationInternal SampleDevice(const std::string& hw, bool attached, bool ready) {
    TavikDeviceInformationInternal entry;
    entry.Name = "Tavik " + hw;
    entry.Type = TavikDeviceType::TavikScanner;
    entry.HWIdentification = hw;
    entry.Status.Attached = attached;
    entry.Status.Ready = ready;
    entry.FirmwareVersion = "2.0." + hw;
    return entry;
}

// One case of the record table: a record of each class with non-default values, written and read back.
struct RoundTrip {
    std::string written;       // the fields of the record written
    std::string read;          // the fields of the record read back
    int versionBefore = 0;     // ClassVersion of the record before it was written
    int versionAfterSave = 0;  // ... after it was written
    int versionAfterLoad = 0;  // ClassVersion of the record read back
    // Starts at -1, so a case that failed to fill it in could not pass for a completely read
    // archive.
    std::streamsize unread = -1;  // bytes of the archive the reader left
};

// The class of the record is hidden behind function objects, which lets one table and one set of
// tests serve many unrelated record classes.
struct RecordCase {
    std::string name;
    // The version expected after loading. It is stated by hand in the table instead of being asked
    // from Boost, so an accidental change of a class version fails the test.
    int classVersion;
    std::function<RoundTrip()> roundTrip;
    std::function<Bytes()> archive;          // the archive of the same record
    std::function<void(const Bytes&)> load;  // reads an archive into a default-built record of the class
};

// GoogleTest finds this by argument-dependent lookup and prints the name. Without it a failing
// case would be shown as a dump of the raw bytes of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// T must be named by the caller, because it cannot be deduced from a lambda passed for a
// std::function. The three functions copy make, since they are called long after this function has
// returned.
template <class T>
RecordCase MakeCase(const std::string& name, int classVersion, std::function<T()> make) {
    RecordCase c;
    c.name = name;
    c.classVersion = classVersion;
    c.roundTrip = [make] {
        RoundTrip result;
        T original = make();
        // Must be read before Save, which can change ClassVersion of the record it writes.
        result.versionBefore = original.ClassVersion;
        const Bytes bytes = Save(original);
        result.versionAfterSave = original.ClassVersion;
        // Default-built, so a field that the reader skipped keeps its default and differs from the
        // sample, provided the sample uses another value there.
        T copy;
        result.unread = Load(bytes, copy);
        result.written = Describe(original);
        result.read = Describe(copy);
        result.versionAfterLoad = copy.ClassVersion;
        return result;
    };
    c.archive = [make]() { return Save(make()); };
    // Exceptions pass through to the caller. The tests with cut and changed archives rely on
    // seeing them.
    c.load = [](const Bytes& bytes) {
        T record;
        Load(bytes, record);
    };
    return c;
}

// The table is built while the tests are registered, before any fixture has set up its directory.
// The cases therefore hold functions, and nothing is saved or loaded until a test calls them. A
// new record class needs an entry here and a Describe that covers all its fields.
std::vector<RecordCase> AllRecords() {
    std::vector<RecordCase> cases;
    cases.push_back(MakeCase<TavikSizeInternal>("TavikSizeInternal", 0, [] {
        // The negative height would expose a reader that treats the value as unsigned.
        return TavikSizeInternal(TavikSize(2064, -1544));
    }));
    cases.push_back(MakeCase<TavikCapturingSettingsInternal>("TavikCapturingSettingsInternal", 0, [] {
        TavikCapturingSettings s;
        s.ShutterMultiplier = 7;
        // The smallest 32-bit integer, written as a subtraction because 2147483648 does not fit an
        // int literal.
        s.ScanMultiplier = -2147483647 - 1;
        return TavikCapturingSettingsInternal(s);
    }));
    cases.push_back(MakeCase<TavikTimeoutInternal>("TavikTimeoutInternal", 0, [] {
        return TavikTimeoutInternal(TavikTimeout(250));
    }));
    cases.push_back(MakeCase<TavikProcessingSettingsInternal>("TavikProcessingSettingsInternal", 0, [] {
        TavikProcessingSettings s;
        // The sum is 0.30000000000000004, not 0.3, so a loss in the last digits would show.
        s.Confidence = 0.1 + 0.2;
        return TavikProcessingSettingsInternal(s);
    }));
    cases.push_back(MakeCase<FrameOutputSettingsInternal>("FrameOutputSettingsInternal", 0, [] {
        FrameOutputSettings s;
        s.SendNormalMap = false;
        s.SendTexture = false;
        return FrameOutputSettingsInternal(s);
    }));
    cases.push_back(MakeCase<TavikCapturingModeInternal>("TavikCapturingModeInternal", 0, [] {
        TavikCapturingMode m;
        m.Resolution = TavikSize(640, 480);
        return TavikCapturingModeInternal(m);
    }));
    cases.push_back(MakeCase<TavikTriggerModeInternal>("TavikTriggerModeInternal", 0, [] {
        return TavikTriggerModeInternal(TavikTriggerMode(TavikTriggerMode::Hardware));
    }));
    cases.push_back(MakeCase<HardwareIdentificationInternal>("HardwareIdentificationInternal", 0, [] {
        return HardwareIdentificationInternal("1711-0123");
    }));
    cases.push_back(MakeCase<FeatureErrorCodeInternal>("FeatureErrorCodeInternal", 0, [] {
        // The length is given because a plain C string would end at the embedded zero, after 22
        // characters. All 34 must arrive, which shows that the length on the wire decides and not
        // a terminator.
        return FeatureErrorCodeInternal(std::string("Feature can not be set\0with a zero", 34));
    }));
    cases.push_back(MakeCase<TavikSupportedCapturingModesInternal>("TavikSupportedCapturingModesInternal", 0, [] {
        // Three different sizes: the first mode in an archive carries class preambles and the
        // later ones do not, so both forms are read back.
        TavikCapturingMode a, b, c;
        a.Resolution = TavikSize(640, 480);
        b.Resolution = TavikSize(1280, 960);
        c.Resolution = TavikSize(2064, 1544);
        return TavikSupportedCapturingModesInternal({a, b, c});
    }));
    cases.push_back(MakeCase<Mat2DCommunicationInfo>("Mat2DCommunicationInfo", 0, [] {
        Mat2DCommunicationInfo m;
        m.Size = TavikSize(640, 480);
        m.IsEmpty = false;
        m.ElementName = "float32C3";
        // 640 * 480 elements of 12 bytes give 3686400 bytes. The unsigned 64-bit literals keep the
        // multiplication in the width of the field.
        m.DataSize = 640ULL * 480ULL * 12ULL;
        return m;
    }));
    cases.push_back(MakeCase<FrameInfoInternal>("FrameInfoInternal", 0, [] {
        return FrameInfoInternal(SampleFrameInfo());
    }));
    cases.push_back(MakeCase<FrameCommunicationStruct>("FrameCommunicationStruct", 0, [] {
        FrameCommunicationStruct d;
        d.Info = SampleFrameInfo();
        d.PointCloud.Size = TavikSize(4, 3);
        d.PointCloud.IsEmpty = false;
        d.PointCloud.ElementName = "float32C3";
        d.PointCloud.DataSize = 144;
        d.Texture.Size = TavikSize(4, 3);
        d.Texture.IsEmpty = false;
        d.Texture.ElementName = "float32C1";
        d.Texture.DataSize = 48;
        // Just the element name is set on this map, so a descriptor that is marked empty must
        // still carry its name.
        d.DepthMap.ElementName = "float32C1";
        // Close to the largest signed 64-bit value, so an id cut to 32 bits would not compare
        // equal.
        d.FrameId = 0x7FFFFFFFFFFFFFF0LL;
        return d;
    }));
    cases.push_back(MakeCase<StartAcquisitionCommandParams>("StartAcquisitionCommandParams", 0, [] {
        return StartAcquisitionCommandParams();
    }));
    cases.push_back(MakeCase<StopAcquisitionCommandParams>("StopAcquisitionCommandParams", 0, [] {
        return StopAcquisitionCommandParams();
    }));
    cases.push_back(MakeCase<LogOutCommandParams>("LogOutCommandParams", 0, [] { return LogOutCommandParams(); }));
    cases.push_back(MakeCase<LockGUICommandParams>("LockGUICommandParams", 0, [] { return LockGUICommandParams(); }));
    cases.push_back(MakeCase<UnlockGUICommandParams>("UnlockGUICommandParams", 0, [] {
        return UnlockGUICommandParams();
    }));
    // The one class in this table with version 1. Both flags are the opposite of their defaults,
    // so neither can pass by being left unread.
    cases.push_back(MakeCase<SoftwareTriggerCommandParams>("SoftwareTriggerCommandParams", 1, [] {
        SoftwareTriggerCommandParams p;
        p.WaitForAccept = false;
        p.WaitForGrabbingEnd = true;
        return p;
    }));
    cases.push_back(MakeCase<GetTavikControlVersionCommandParams>("GetTavikControlVersionCommandParams", 0, [] {
        GetTavikControlVersionCommandParams p;
        p.ControlVersion = "Tavik Control 3.2.1";
        return p;
    }));
    cases.push_back(MakeCase<ConnectTavikCommandParams>("ConnectTavikCommandParams", 0, [] {
        ConnectTavikCommandParams p;
        p.Type = "TavikScanner";
        p.HWIdentification = "1711-0123";
        return p;
    }));
    cases.push_back(MakeCase<ConnectTavikCommandIPv4Params>("ConnectTavikCommandIPv4Params", 0, [] {
        return ConnectTavikCommandIPv4Params("TavikScanner", "1711-0123", "192.168.10.7", 0);
    }));
    cases.push_back(MakeCase<TavikStatusInternal>("TavikStatusInternal", 0, [] {
        TavikStatus s;
        s.Attached = true;
        s.Acquiring = true;
        return TavikStatusInternal(s);
    }));
    cases.push_back(MakeCase<GetHWStatusCommandParams>("GetHWStatusCommandParams", 0, [] {
        GetHWStatusCommandParams p;
        TavikStatus s;
        s.Connected = true;
        p.Status = TavikStatusInternal(s);
        p.TriggerMode = TavikTriggerModeInternal(TavikTriggerMode(TavikTriggerMode::Software));
        return p;
    }));
    cases.push_back(MakeCase<TavikConnectionStatusInternal>("TavikConnectionStatusInternal", 0, [] {
        TavikConnectionStatusInternal s;
        s.Ready = true;
        return s;
    }));
    cases.push_back(MakeCase<TavikDeviceInformationInternal>("TavikDeviceInformationInternal", 0, [] {
        return SampleDevice("1711-0123", true, false);
    }));
    cases.push_back(MakeCase<TavikDeviceInformationInternalArray>("TavikDeviceInformationInternalArray", 0, [] {
        TavikDeviceInformationInternalArray a;
        // Two entries with different status flags, because the second is written without the class
        // preambles of the first.
        a.DeviceList = {SampleDevice("1711-0123", true, true), SampleDevice("1711-0456", false, false)};
        a.RefreshDeviceDiscovery = true;
        return a;
    }));
    return cases;
}

class RecordTable : public kel::test::TempDirTest, public ::testing::WithParamInterface<RecordCase> {};

// Compares the two descriptions, then the versions. ClassVersion is -1 in a record that has not
// been through an archive and takes the archive's version on loading.
TEST_P(RecordTable, RoundTripKeepsEveryFieldAndReadsTheWholeArchive) {
    const RoundTrip result = GetParam().roundTrip();
    EXPECT_EQ(result.read, result.written);
    EXPECT_EQ(result.versionBefore, -1);
    EXPECT_EQ(result.versionAfterLoad, GetParam().classVersion);
    EXPECT_EQ(result.unread, 0) << "the reader left bytes of the archive unread";
    // The device entry is written by a const routine that leaves ClassVersion alone; all others record the
    // version they were written with.
    EXPECT_EQ(result.versionAfterSave,
              GetParam().name == "TavikDeviceInformationInternal" ? -1 : GetParam().classVersion);
}

// Tries each length from zero up to one byte short of the whole. Short cuts fail while the header
// is read, longer ones inside the record, and both must give the same exception type. A
// std::bad_alloc or std::length_error would fail the test.
TEST_P(RecordTable, EveryTruncatedArchiveIsRefusedWithAnArchiveException) {
    const Bytes whole = GetParam().archive();
    ASSERT_GT(whole.size(), ipc::ArchiveHeaderSize);
    for (std::size_t length = 0; length < whole.size(); ++length) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_THROW(GetParam().load(cut), boost::archive::archive_exception)
            << "archive cut to " << length << " of " << whole.size() << " bytes";
    }
}

// A peer's archive may hold anything: every single changed byte is either read or refused with an exception,
// never a crash, an assertion or undefined behaviour (the sanitizer build watches).
TEST_P(RecordTable, EveryChangedByteIsReadOrRefusedWithoutACrash) {
    const Bytes whole = GetParam().archive();
    // Starts behind the header, so the damage hits the class preambles, lengths and fields of the
    // record itself.
    for (std::size_t at = ipc::ArchiveHeaderSize; at < whole.size(); ++at) {
        // Zero and one are the regular flag values, 0x02 is the first irregular one, 0x7F and 0x80
        // lie on both sides of the sign bit, and 0xFF sets all bits. In the top byte of a length
        // the larger ones announce enormous sizes.
        for (unsigned char value : {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF}) {
            // A new copy for each value, so exactly one position is altered at a time.
            Bytes changed = whole;
            changed[at] = value;
            try {
                GetParam().load(changed);
            } catch (const std::exception&) {
                // refused: as good as read
            }
        }
    }
}

// The record name becomes part of the test name. GoogleTest demands that such names are unique and
// consist of letters, digits and underscores, so names in the table must keep to that.
INSTANTIATE_TEST_SUITE_P(AllWireRecords, RecordTable, ::testing::ValuesIn(AllRecords()),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

// Every test runs in a temporary working directory: the console writes its log there.
using WireRecordGolden = kel::test::TempDirTest;
using SoftwareTriggerVersions = kel::test::TempDirTest;
using DamagedArchives = kel::test::TempDirTest;
using WireRecordValues = kel::test::TempDirTest;
using FrameDescriptor = kel::test::TempDirTest;

// ---- Golden bytes: hand-written from the wire format, independent of the records' code. ----

TEST_F(WireRecordGolden, ArchiveHeaderAnnouncesLibraryVersion14) {
    // A record without fields is enough, because the header comes before the record and does not
    // depend on it.
    const Bytes archive = Save(LogOutCommandParams());
    ByteWriter header;
    // The signature takes 8 length bytes and 22 characters, 30 bytes in all, so the two version
    // bytes land at positions 30 and 31.
    header.Text("serialization::archive").U8(0x0E).U8(0x00);
    // The sizes of int, long, float and double, then the integer 1 by which a reader recognizes
    // the byte order. With these eight bytes the header reaches 40 bytes. The size of long differs
    // between platforms and comes from the test support.
    header.U8(4).U8(kel::test::kArchiveLongSize).U8(4).U8(8).I32(1);
    // Must stop the test when it fails, since the lines below index into the first 40 bytes.
    ASSERT_GE(archive.size(), 40u);
    EXPECT_EQ(Hex(Bytes(archive.begin(), archive.begin() + 40)), Hex(header.bytes));
    // Checked again by position, so a change of the library version is reported as such and not
    // just as a difference in a long hex text.
    EXPECT_EQ(archive[30], 0x0E);
    EXPECT_EQ(archive[31], 0x00);
}

struct GoldenCase {
    std::string name;
    std::function<Bytes()> save;
    // The expected bytes behind the header, built without help from the record classes.
    Bytes body;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// A class writes its 5-byte preamble just once per archive, at its first appearance; later objects
// of the class are data only. A record thus starts with its own and its base's preamble, and a
// nested record adds one for its class but none for the base. Integers, flags and texts have none.
// The first case has 3 * 5 + 8 = 23 bytes.
std::vector<GoldenCase> GoldenCases() {
    std::vector<GoldenCase> cases;
    {
        TavikCapturingMode mode;
        mode.Resolution = TavikSize(640, 480);
        // record, its BoostSerializable base, the nested TavikSizeInternal (whose base class is already known)
        cases.push_back({"CapturingMode640x480", [mode] { return Save(TavikCapturingModeInternal(mode)); },
                         ByteWriter().Preamble().Preamble().Preamble().I32(640).I32(480).bytes});
    }
    cases.push_back({"CapturingSettings1And1", [] { return Save(TavikCapturingSettingsInternal()); },
                     ByteWriter().Preamble().Preamble().I32(1).I32(1).bytes});
    {
        FrameOutputSettings onlyDepth;
        // The depth map flag is left out of the chain and keeps its default of true, so the single
        // 1 sits in the middle of the five bytes.
        onlyDepth.SendPointCloud = onlyDepth.SendNormalMap = onlyDepth.SendConfidenceMap = onlyDepth.SendTexture = false;
        cases.push_back({"OutputSettingsOnlyDepth", [onlyDepth] { return Save(FrameOutputSettingsInternal(onlyDepth)); },
                         ByteWriter().Preamble().Preamble().U8(0).U8(0).U8(1).U8(0).U8(0).bytes});
    }
    cases.push_back({"TriggerModeSoftware",
                     [] { return Save(TavikTriggerModeInternal(TavikTriggerMode(TavikTriggerMode::Software))); },
                     ByteWriter().Preamble().Preamble().Text("Software").bytes});
    // A default-built timeout holds -3, which goes out as FD FF FF FF.
    cases.push_back({"TimeoutDefault", [] { return Save(TavikTimeoutInternal()); },
                     ByteWriter().Preamble().Preamble().I32(-3).bytes});
    // Even an empty list writes the vector's preamble, its count and the element version, 15 + 12
    // = 27 bytes in all. No element class appears, because no element was written.
    cases.push_back({"EmptySupportedModes", [] { return Save(TavikSupportedCapturingModesInternal()); },
                     ByteWriter().Preamble().Preamble().Preamble().U64(0).U32(0).bytes});  // record, base, vector
    {
        TavikCapturingMode a, b;
        a.Resolution = TavikSize(640, 480);
        b.Resolution = TavikSize(320, 240);
        cases.push_back({"TwoSupportedModes", [a, b] { return Save(TavikSupportedCapturingModesInternal({a, b})); },
                         ByteWriter()
                             .Preamble().Preamble().Preamble().U64(2).U32(0)  // record, base, vector
                             .Preamble().Preamble().I32(640).I32(480)  // first mode: mode and size classes
                             .I32(320).I32(240)                        // second mode: data only
                             .bytes});
    }
    cases.push_back({"SoftwareTriggerVersion1",
                     [] {
                         // The version number 1 stands in the preamble of the record, while the
                         // base class keeps version 0.
                         SoftwareTriggerCommandParams p;
                         p.WaitForAccept = false;
                         p.WaitForGrabbingEnd = true;
                         return Save(p);
                     },
                     ByteWriter().Preamble(1).Preamble().U8(0).U8(1).bytes});
    // A record without fields is still 10 bytes long: its own preamble and the one of its base.
    cases.push_back({"EmptyCommandRecord", [] { return Save(StartAcquisitionCommandParams()); },
                     ByteWriter().Preamble().Preamble().bytes});
    cases.push_back({"EmptyDeviceList",
                     [] {
                         TavikDeviceInformationInternalArray list;
                         // The flag is written behind the list, so it is the last byte even when
                         // there are no entries.
                         list.RefreshDeviceDiscovery = true;
                         return Save(list);
                     },
                     ByteWriter().Preamble().Preamble().Preamble().U64(0).U32(0).U8(1).bytes});
    cases.push_back({"TwoEntryDeviceList",
                     [] {
                         TavikDeviceInformationInternalArray list;
                         list.DeviceList.push_back(SampleDevice("1711-0123", true, false));
                         // The second entry repeats both classes, entry and connection status, so
                         // in the expected bytes it has no preamble in front and none before its
                         // two flags.
                         TavikDeviceInformationInternal unnamed = SampleDevice("9", false, true);
                         unnamed.Type = TavikDeviceType::NoValue;  // goes out as the empty text
                         list.DeviceList.push_back(unnamed);
                         return Save(list);
                     },
                     ByteWriter()
                         .Preamble().Preamble().Preamble().U64(2).U32(0)  // record, base, vector
                         .Preamble().Text("Tavik 1711-0123").Text("TavikScanner").Text("1711-0123")
                         .Preamble().U8(1).U8(0).Text("2.0.1711-0123")
                         .Text("Tavik 9").Text("").Text("9").U8(0).U8(1).Text("2.0.9")
                         .U8(0)
                         .bytes});
    // The nested status and trigger mode bring one preamble each. Their base is already known from
    // the outer record, so it adds none.
    cases.push_back({"HWStatusDefault", [] { return Save(GetHWStatusCommandParams()); },
                     ByteWriter().Preamble().Preamble().Preamble().U8(0).U8(0).U8(0).Preamble().Text("").bytes});
    // The number 12345 appears nowhere in the expected body: the fourth constructor argument is
    // not sent.
    cases.push_back({"ConnectIPv4",
                     [] { return Save(ConnectTavikCommandIPv4Params("TavikScanner", "A-1", "10.0.0.2", 12345)); },
                     ByteWriter().Preamble().Preamble().Text("TavikScanner").Text("A-1").Text("10.0.0.2").bytes});
    {
        ByteWriter d;
        d.Preamble().Preamble();                                  // FrameCommunicationStruct, base
        d.Preamble().U64(0).F64(0).F64(0);                        // FrameInfoInternal: index, timestamp, duration
        d.Preamble().F64(0).F64(0).F64(0);                        // SensorPosition (Point3<double> class)
        d.F64(1).F64(0).F64(0).F64(0).F64(1).F64(0).F64(0).F64(0).F64(1);  // the three unit axes
        d.Preamble().Preamble().I32(0).I32(0).U8(1).Text("").U64(0);      // PointCloud: map and size classes
        // The remaining four maps are data only, 4 + 4 + 1 + 8 + 8 = 25 bytes each, because the
        // point cloud has already introduced both classes.
        for (int map = 0; map < 4; ++map) d.I32(0).I32(0).U8(1).Text("").U64(0);
        // A default descriptor has frame id -1, the value that marks it as empty.
        d.I64(-1);
        cases.push_back({"DefaultFrameDescriptor", [] { return Save(FrameCommunicationStruct()); }, d.bytes});
    }
    // Values that differ field by field, so that no two fields of a record could swap unnoticed.
    {
        ByteWriter d;
        d.Preamble().Preamble();                                    // FrameCommunicationStruct, base
        d.Preamble().U64(7).F64(1.5).F64(0.25);                     // FrameInfoInternal: index, timestamp, duration
        d.Preamble().F64(1).F64(2).F64(3);                          // SensorPosition (Point3<double> class)
        d.F64(0).F64(1).F64(0).F64(-1).F64(0).F64(0).F64(0).F64(0.5).F64(1);  // X, Y and Z axes
        d.Preamble().Preamble().I32(4).I32(3).U8(0).Text("float32C3").U64(144);  // PointCloud: map and size classes
        d.I32(0).I32(0).U8(1).Text("float32C3").U64(0);            // NormalMap: empty, element name still given
        d.I32(4).I32(3).U8(0).Text("float32C1").U64(48);           // DepthMap
        d.I32(0).I32(0).U8(1).Text("float32C1").U64(0);            // ConfidenceMap
        d.I32(0).I32(0).U8(1).Text("float32C1").U64(0);            // Texture
        d.I64(9);
        cases.push_back({"FrameDescriptorOfAFrame",
                         [] {
                             // Just two of the five maps get a size. This shows that sizes, empty
                             // flags and byte counts are taken from each map separately: 4 * 3 *
                             // 12 = 144 for the point cloud and 4 * 3 * 4 = 48 for the depth map.
                             Frame frame;
                             frame.Info.FrameIndex = 7;
                             frame.Info.FrameTimestamp = 1.5;
                             frame.Info.FrameDuration = 0.25;
                             frame.Info.SensorPosition = Point3_64f(1, 2, 3);
                             frame.Info.SensorXAxis = Point3_64f(0, 1, 0);
                             frame.Info.SensorYAxis = Point3_64f(-1, 0, 0);
                             frame.Info.SensorZAxis = Point3_64f(0, 0.5, 1);
                             frame.PointCloud.Resize(TavikSize(4, 3));
                             frame.DepthMap.Resize(TavikSize(4, 3));
                             return Save(FrameCommunicationStruct(frame, 9));
                         },
                         d.bytes});
    }
    {
        TavikProcessingSettings settings;
        settings.Confidence = 0.5;
        cases.push_back({"ProcessingSettingsHalf", [settings] { return Save(TavikProcessingSettingsInternal(settings)); },
                         ByteWriter().Preamble().Preamble().F64(0.5).bytes});
    }
    cases.push_back({"HardwareIdentification", [] { return Save(HardwareIdentificationInternal("1711-0123")); },
                     ByteWriter().Preamble().Preamble().Text("1711-0123").bytes});
    cases.push_back({"FeatureErrorCode",
                     [] { return Save(FeatureErrorCodeInternal("Feature is not Enabled")); },
                     ByteWriter().Preamble().Preamble().Text("Feature is not Enabled").bytes});
    cases.push_back({"ControlVersion",
                     [] {
                         GetTavikControlVersionCommandParams p;
                         p.ControlVersion = "3.2.1";
                         return Save(p);
                     },
                     ByteWriter().Preamble().Preamble().Text("3.2.1").bytes});
    // The same layout as the IPv4 variant without the address text at the end.
    cases.push_back({"ConnectTavik",
                     [] {
                         ConnectTavikCommandParams p;
                         p.Type = "TavikScanner";
                         p.HWIdentification = "1711-0123";
                         return Save(p);
                     },
                     ByteWriter().Preamble().Preamble().Text("TavikScanner").Text("1711-0123").bytes});
    cases.push_back({"StatusAttachedOnly",
                     [] {
                         TavikStatus status;
                         status.Attached = true;
                         return Save(TavikStatusInternal(status));
                     },
                     ByteWriter().Preamble().Preamble().U8(1).U8(0).U8(0).bytes});
    cases.push_back({"HWStatusConnectedSoftware",
                     [] {
                         // The connected flag is the middle one of three, so a swap with either
                         // neighbour would show.
                         GetHWStatusCommandParams p;
                         TavikStatus status;
                         status.Connected = true;
                         p.Status = TavikStatusInternal(status);
                         p.TriggerMode = TavikTriggerModeInternal(TavikTriggerMode(TavikTriggerMode::Software));
                         return Save(p);
                     },
                     ByteWriter().Preamble().Preamble().Preamble().U8(0).U8(1).U8(0).Preamble().Text("Software").bytes});
    return cases;
}

class WireRecordGoldenBody : public kel::test::TempDirTest, public ::testing::WithParamInterface<GoldenCase> {};

// Checks just the writing side. Reading is covered by the record table, where an error made alike
// in writing and reading would cancel out; these fixed bytes close that gap.
TEST_P(WireRecordGoldenBody, BodyAfterHeaderIsExact) {
    EXPECT_EQ(Hex(Body(GetParam().save())), Hex(GetParam().body));
}

INSTANTIATE_TEST_SUITE_P(Records, WireRecordGoldenBody, ::testing::ValuesIn(GoldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

// The list records must stay byte-compatible with a plain std::vector. Each list is therefore
// written twice, by the record and by a twin using Boost's vector code, and the bodies are
// compared.
TEST_F(WireRecordGolden, ListsAreWrittenExactlyAsBoostWritesAVector) {
    TavikCapturingMode a, b;
    a.Resolution = TavikSize(640, 480);
    b.Resolution = TavikSize(320, 240);
    // WriteTail stays false, since the record of supported modes has no field behind its list.
    BoostOwnVectorRecord<TavikCapturingModeInternal, bool> modes;
    modes.List = {TavikCapturingModeInternal(a), TavikCapturingModeInternal(b)};
    EXPECT_EQ(Hex(Body(Save(TavikSupportedCapturingModesInternal({a, b})))), Hex(Body(Save(modes))));

    TavikDeviceInformationInternalArray devices;
    devices.DeviceList = {SampleDevice("1", true, false), SampleDevice("22", false, true)};
    devices.RefreshDeviceDiscovery = true;
    BoostOwnVectorRecord<TavikDeviceInformationInternal, bool> boostDevices;
    boostDevices.List = devices.DeviceList;
    boostDevices.After = true;
    // Without this the twin would lack the flag behind the list and be one byte short.
    boostDevices.WriteTail = true;
    EXPECT_EQ(Hex(Body(Save(devices))), Hex(Body(Save(boostDevices))));
}

// ---- Class versions: SoftwareTriggerCommandParams gained WaitForGrabbingEnd in class version 1. ----

TEST_F(SoftwareTriggerVersions, HandMadeVersion0ArchiveLeavesWaitForGrabbingEndAsItWas) {
    // Two preambles and one flag, 11 bytes: the complete version-0 body. The flag is 0 because the
    // default is true, so the expectation below proves that it was read.
    const Bytes version0 = ByteWriter().Preamble(0).Preamble().U8(0).WithHeader();

    SoftwareTriggerCommandParams fresh;
    EXPECT_EQ(Load(version0, fresh), 0);
    EXPECT_FALSE(fresh.WaitForAccept);
    EXPECT_FALSE(fresh.WaitForGrabbingEnd);
    EXPECT_EQ(fresh.ClassVersion, 0);

    // The fresh record cannot tell a field left alone from one reset to false. Starting from true
    // separates the two cases.
    SoftwareTriggerCommandParams preset;
    preset.WaitForGrabbingEnd = true;
    EXPECT_EQ(Load(version0, preset), 0);
    EXPECT_TRUE(preset.WaitForGrabbingEnd) << "a version-0 archive holds no WaitForGrabbingEnd to read";
}

// An older reader meets a newer writer. This works because new fields are appended at the end: the
// old reader takes the first flag and stops. A field inserted before it would be misread instead.
TEST_F(SoftwareTriggerVersions, Version0ReaderReadsVersion1ArchiveAndLeavesTheNewFieldUnread) {
    SoftwareTriggerCommandParams current;
    current.WaitForAccept = false;
    current.WaitForGrabbingEnd = true;
    SoftwareTriggerVersion0 old;
    EXPECT_EQ(Load(Save(current), old), 1) << "exactly the one byte of WaitForGrabbingEnd stays unread";
    EXPECT_FALSE(old.WaitForAccept);
    // Takes the version of the archive, although the struct itself is declared with version 0.
    EXPECT_EQ(old.ClassVersion, 1);
}

TEST_F(SoftwareTriggerVersions, Version1ReaderReadsVersion0Archive) {
    SoftwareTriggerVersion0 old;
    old.WaitForAccept = false;
    const Bytes archive = Save(old);
    EXPECT_EQ(old.ClassVersion, 0);
    EXPECT_EQ(Hex(Body(archive)), Hex(ByteWriter().Preamble(0).Preamble().U8(0).bytes));

    SoftwareTriggerCommandParams current;
    EXPECT_EQ(Load(archive, current), 0);
    EXPECT_FALSE(current.WaitForAccept);
    EXPECT_FALSE(current.WaitForGrabbingEnd);
    // Stays at 0 after loading, which lets a caller see that the missing flag was not sent.
    EXPECT_EQ(current.ClassVersion, 0);
}

// ---- Damaged archives beyond truncation: announced lengths the archive does not back up. ----

TEST_F(DamagedArchives, HugeAnnouncedLengthsAreRefusedWithoutAllocatingThem) {
    const uint64_t huge = 1ULL << 40;  // far beyond memory: reading must fail on the missing bytes instead
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"text length",
         [&] {
             TavikTriggerModeInternal record;
             // The huge number is taken as the length. What follows is just 11 bytes, the regular
             // length and letters of "abc", so the reader must notice the shortage.
             Load(ByteWriter().Preamble().Preamble().U64(huge).Text("abc").WithHeader(), record);
         }},
        {"list count",
         [&] {
             TavikSupportedCapturingModesInternal record;
             // One complete mode follows the count, so the reader gets through the first element's
             // preambles and data before the archive runs out.
             Load(ByteWriter().Preamble().Preamble().Preamble().U64(huge).U32(0).Preamble().Preamble().I32(1).I32(2).WithHeader(),
                  record);
         }},
        {"device list count",
         [&] {
             TavikDeviceInformationInternalArray record;
             Load(ByteWriter().Preamble().Preamble().Preamble().U64(huge).U32(0).WithHeader(), record);
         }},
        {"element name length",
         [&] {
             Mat2DCommunicationInfo record;
             // The largest 64-bit number: adding anything to it wraps around to a small one, so a
             // length check based on a sum would be fooled.
             Load(ByteWriter().Preamble().Preamble().Preamble().I32(1).I32(1).U8(0).U64(~0ULL).WithHeader(), record);
         }},
    };
    // Only an archive_exception passes. An attempt to reserve the announced size would end in
    // std::bad_alloc or std::length_error and fail here.
    for (const auto& c : cases) EXPECT_THROW(c.second(), boost::archive::archive_exception) << c.first;
}

TEST_F(DamagedArchives, FlagBytesOtherThanZeroAndOneReadAsTrue) {
    SoftwareTriggerCommandParams trigger;
    // Both fields are tested with bytes that a bool cannot hold as they are, and the result 0
    // shows that each flag still takes exactly one byte.
    EXPECT_EQ(Load(ByteWriter().Preamble(1).Preamble().U8(0x02).U8(0xFF).WithHeader(), trigger), 0);
    EXPECT_TRUE(trigger.WaitForAccept);
    EXPECT_TRUE(trigger.WaitForGrabbingEnd);
    TavikStatusInternal status;
    EXPECT_EQ(Load(ByteWriter().Preamble().Preamble().U8(0).U8(0x80).U8(1).WithHeader(), status), 0);
    // The text is built from the numeric value of each flag, so 0x80 must have become a proper
    // true that prints as 1.
    EXPECT_EQ(Describe(status), "011");
}

// ---- Values and conversions of the records. ----

TEST_F(WireRecordValues, DefaultBuiltRecordsDifferFromThePublicDefaultsWhereIntended) {
    EXPECT_EQ(static_cast<double>(TavikProcessingSettingsInternal().Confidence), 1.0);  // a packed field: by value
    // A default-built record and one converted from the public default differ here: 1 against -1.
    // Replacing one way of construction by the other would change what is sent.
    EXPECT_EQ(static_cast<double>(TavikProcessingSettingsInternal(TavikProcessingSettings()).Confidence), -1.0);
    EXPECT_EQ(Describe(FrameOutputSettingsInternal()), "00000");
    // The same trap with the output flags: the record alone starts with everything off, the public
    // settings with everything on.
    EXPECT_EQ(Describe(FrameOutputSettingsInternal(FrameOutputSettings())), "11111");
    EXPECT_EQ(Describe(TavikCapturingSettingsInternal()), "1,1");
    EXPECT_EQ(static_cast<int>(TavikTimeoutInternal()), -3);
    EXPECT_EQ(Describe(GetHWStatusCommandParams()), "000|");
    const SoftwareTriggerCommandParams trigger;
    EXPECT_TRUE(trigger.WaitForAccept);
    EXPECT_FALSE(trigger.WaitForGrabbingEnd);
    EXPECT_EQ(Describe(FrameInfoInternal()), "0;0;0;(0,0,0)(0,0,0)(0,0,0)(0,0,0)");
    // The descriptor's frame info follows the public default, which has unit axes, while a
    // FrameInfoInternal built on its own is all zero.
    EXPECT_EQ(Describe(FrameCommunicationStruct().Info), Describe(FrameInfo()));
    EXPECT_EQ(TavikDeviceInformationInternal().Type, TavikDeviceType::NoValue);
    // The value -1 means that the record has not been written or loaded yet. Conversion from a
    // public type leaves it so.
    EXPECT_EQ(TavikSizeInternal().ClassVersion, -1);
    EXPECT_EQ(TavikCapturingModeInternal(TavikCapturingMode()).ClassVersion, -1);
}

TEST_F(WireRecordValues, TriggerModeTravelsAsItsExactName) {
    struct Case {
        TavikTriggerMode mode;
        std::string text;
        // The mode expected after the trip. It can differ from the one sent, because a mode
        // without a name travels as the empty text.
        TavikTriggerMode::Value back;
    };
    // The last two rows send no name: the default mode and the number 7, which matches no named
    // mode, both come back as NoValue.
    const std::vector<Case> cases = {
        {TavikTriggerMode(TavikTriggerMode::Freerun), "Freerun", TavikTriggerMode::Freerun},
        {TavikTriggerMode(TavikTriggerMode::Software), "Software", TavikTriggerMode::Software},
        {TavikTriggerMode(TavikTriggerMode::Hardware), "Hardware", TavikTriggerMode::Hardware},
        {TavikTriggerMode(), "", TavikTriggerMode::NoValue},
        {TavikTriggerMode(7), "", TavikTriggerMode::NoValue},
    };
    for (const Case& c : cases) {
        TavikTriggerModeInternal copy;
        Load(Save(TavikTriggerModeInternal(c.mode)), copy);
        EXPECT_EQ(copy.TriggerMode, c.text);
        // Two casts, because the record converts to the public class and that class in turn to its
        // enumeration.
        EXPECT_EQ(static_cast<TavikTriggerMode::Value>(static_cast<TavikTriggerMode>(copy)), c.back) << c.text;
    }
    TavikTriggerModeInternal received;
    // Near misses in case, trailing blank, shortened name and leading blank. The comparison
    // neither trims nor ignores case, and an unknown text becomes NoValue instead of an error.
    for (const std::string other : {"hardware", "NoValue ", "Soft", " Freerun"}) {
        received.TriggerMode = other;
        EXPECT_EQ(static_cast<TavikTriggerMode::Value>(static_cast<TavikTriggerMode>(received)),
                  TavikTriggerMode::NoValue)
            << other;
    }
}

TEST_F(WireRecordValues, SupportedModesConvertBothWaysInOrder) {
    TavikCapturingMode a, b;
    a.Resolution = TavikSize(640, 480);
    b.Resolution = TavikSize(1, 2);
    // Uses the record's implicit conversion to a vector of public modes.
    const std::vector<TavikCapturingMode> back = TavikSupportedCapturingModesInternal({a, b});
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0] == a);
    EXPECT_TRUE(back[1] == b);

    TavikSupportedCapturingModesInternal empty;
    Load(Save(TavikSupportedCapturingModesInternal()), empty);
    EXPECT_TRUE(static_cast<std::vector<TavikCapturingMode>>(empty).empty());
}

// The text of the type is compared exactly and anything else becomes NoValue, so an unknown device
// type does not make the archive unreadable.
TEST_F(WireRecordValues, ReceivedDeviceTypeTextIsReadExactly) {
    const std::vector<std::pair<std::string, TavikDeviceType::Value>> cases = {
        {"TavikScanner", TavikDeviceType::TavikScanner}, {"", TavikDeviceType::NoValue},
        {"tavikscanner", TavikDeviceType::NoValue},      {"NoValue", TavikDeviceType::NoValue},
        {"TavikScanner ", TavikDeviceType::NoValue},
    };
    for (const auto& c : cases) {
        // Written by hand because the record's own writer could not send texts such as
        // "tavikscanner". The entry stands alone here, so its base preamble is present, unlike in
        // a device list.
        const Bytes archive =
            ByteWriter().Preamble().Preamble().Text("n").Text(c.first).Text("hw").Preamble().U8(1).U8(1).Text("fw").WithHeader();
        TavikDeviceInformationInternal entry;
        EXPECT_EQ(Load(archive, entry), 0);
        EXPECT_EQ(static_cast<TavikDeviceType::Value>(entry.Type), c.second) << "'" << c.first << "'";
        // Loading does set the version of a device entry, while saving one leaves it at -1.
        EXPECT_EQ(entry.ClassVersion, 0);
        EXPECT_EQ(Describe(entry.Status), "11");
    }
}

// Counts the occurrences of text in the whole log so far. The number only has meaning as a
// difference, so callers take one count before the step they watch and one after.
std::size_t ConsoleLinesWith(const std::string& text) {
    kel::KelvaronConsole* console = kel::DefaultKelvaronConsole::GetConsole();
    // Lines still held back by the console would be missed by reading the file, so the log is
    // flushed first.
    console->FlushLogFile(false);
    const std::string log = kel::test::ReadFile(console->GetLogFilePath());
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

TEST_F(WireRecordValues, UnnamedDeviceTypeIsReportedOnceWhenWrittenAndNeverWhenRead) {
    const std::size_t before = ConsoleLinesWith("Unknown TavikDeviceType.");
    TavikDeviceInformationInternal entry = SampleDevice("1", true, true);
    entry.Type = TavikDeviceType::NoValue;
    const Bytes archive = Save(entry);
    // Exactly one more line: the writer reports the unnamed type once for one entry.
    EXPECT_EQ(ConsoleLinesWith("Unknown TavikDeviceType."), before + 1);
    TavikDeviceInformationInternal read;
    Load(archive, read);
    EXPECT_EQ(static_cast<TavikDeviceType::Value>(read.Type), TavikDeviceType::NoValue);
    // Still the same count after loading, although the empty text was turned into NoValue again.
    EXPECT_EQ(ConsoleLinesWith("Unknown TavikDeviceType."), before + 1);
}

// A device list read as the library reads an answer (the bounded reader, which measures the smallest entry first)
// writes no console line: its entries all have a named type.
TEST_F(WireRecordValues, ReadingADeviceListWritesNoConsoleLine) {
    TavikDeviceInformationInternalArray list;
    list.DeviceList = {SampleDevice("1", true, true), SampleDevice("2", false, false)};
    const Bytes archive = Save(list);
    // Taken after the list has been saved, so the comparison below covers the reading alone.
    const std::size_t before = ConsoleLinesWith("Unknown TavikDeviceType.");
    TavikDeviceInformationInternalArray read;
    // Calls the library's loading function instead of the Load helper of this file, which drives
    // the Boost archive directly.
    ipc::LoadArchive(archive.data(), archive.size(), read);
    // Makes sure that entries were really read; otherwise the missing console line would prove
    // nothing.
    ASSERT_EQ(read.DeviceList.size(), 2u);
    EXPECT_EQ(ConsoleLinesWith("Unknown TavikDeviceType."), before);
}

TEST_F(WireRecordValues, ConnectIPv4IgnoresItsIntArgument) {
    // Equal archives for 0 and -77 show that the number influences neither the fields nor the
    // bytes.
    EXPECT_EQ(Save(ConnectTavikCommandIPv4Params("T", "H", "1.2.3.4", 0)),
              Save(ConnectTavikCommandIPv4Params("T", "H", "1.2.3.4", -77)));
}

TEST_F(WireRecordValues, CopiesCarryClassVersion) {
    SoftwareTriggerCommandParams loaded;
    // Loading is what gives the record version 1, so the copies below have something other than
    // the initial -1 to carry over.
    Load(Save(SoftwareTriggerCommandParams()), loaded);
    SoftwareTriggerCommandParams assigned;
    assigned = loaded;
    EXPECT_EQ(SoftwareTriggerCommandParams(loaded).ClassVersion, 1);
    EXPECT_EQ(assigned.ClassVersion, 1);
    TavikDeviceInformationInternal entry;
    // Set by hand to a value other than -1, so that a copy constructor which forgot the field
    // would be caught.
    entry.ClassVersion = 0;
    EXPECT_EQ(TavikDeviceInformationInternal(entry).ClassVersion, 0);
    TavikStatusInternal status;
    status.ClassVersion = 0;
    status.Acquiring = true;
    TavikStatusInternal other;
    // Assignment is tested apart from copy construction, since a class can define the two
    // independently.
    other = status;
    EXPECT_EQ(other.ClassVersion, 0);
    EXPECT_TRUE(other.Acquiring);
}

// ---- Frame descriptors. ----

TEST_F(FrameDescriptor, EmptyAndClear) {
    FrameCommunicationStruct descriptor;
    EXPECT_TRUE(descriptor.Empty());
    // Zero is a valid frame id. Setting it is enough to make the descriptor count as filled, even
    // though its maps are still empty.
    descriptor.FrameId = 0;
    EXPECT_FALSE(descriptor.Empty());

    // Changes the frame info and parts of two maps, so Clear has to reset more than the id.
    // Comparing with a default-built descriptor then covers all fields.
    descriptor.Info = SampleFrameInfo();
    descriptor.Texture.IsEmpty = false;
    descriptor.Texture.ElementName = "float32C1";
    descriptor.Texture.DataSize = 4;
    descriptor.PointCloud.Size = TavikSize(1, 1);
    descriptor.Clear();
    EXPECT_EQ(Describe(descriptor), Describe(FrameCommunicationStruct()));
    EXPECT_TRUE(descriptor.Empty());
}

TEST_F(FrameDescriptor, DescribesAFrame) {
    Frame frame;
    // Built from a frame without any data. The id comes from the argument, and each map still
    // names its element type, three channels for points and normals and one for the others.
    const FrameCommunicationStruct empty(frame, 7);
    EXPECT_EQ(empty.FrameId, 7);
    for (const Mat2DCommunicationInfo* map : {&empty.PointCloud, &empty.NormalMap})
        EXPECT_EQ(Describe(*map), "{0x0;1;float32C3;0}");
    for (const Mat2DCommunicationInfo* map : {&empty.DepthMap, &empty.ConfidenceMap, &empty.Texture})
        EXPECT_EQ(Describe(*map), "{0x0;1;float32C1;0}");

    frame.Info = SampleFrameInfo();
    // Stops the test if the map cannot be sized, because the byte counts below depend on it.
    ASSERT_TRUE(frame.DepthMap.Resize(TavikSize(640, 480)));
    ASSERT_TRUE(frame.PointCloud.Resize(TavikSize(3, 2)));
    const FrameCommunicationStruct filled(frame, 8);
    // 640 * 480 elements of 4 bytes make 1228800; the point cloud below has 3 * 2 * 12 = 72.
    EXPECT_EQ(Describe(filled.DepthMap), "{640x480;0;float32C1;1228800}");
    EXPECT_EQ(Describe(filled.PointCloud), "{3x2;0;float32C3;72}");
    EXPECT_EQ(Describe(filled.Info), Describe(SampleFrameInfo()));

    FrameCommunicationStruct copy;
    // Sends the descriptor of a real frame through the archive, where the record table uses one
    // filled in by hand.
    Load(Save(filled), copy);
    EXPECT_EQ(Describe(copy), Describe(filled));
}

}  // namespace
