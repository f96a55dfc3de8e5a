// Archives from a peer announce lengths and counts. Reading one must never take memory out of proportion to the
// archive: a small archive announcing a 256 MiB signature, text or list fails before anything of that size is
// allocated. Allocations are counted by this binary's own operator new, on the reading thread only.
#include "Common/InterprocessTools/BoostSerializable.h"
#include "Common/InterprocessTools/InterprocessArchive.h"
#include "Common/InterprocessTools/InterprocessCommandTestRecords.h"
#include "NewTavikAPI/internal/TavikCommandRecords.h"
#include "NewTavikAPI/internal/TavikFeatureTypesInternal.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

thread_local bool countingAllocations = false;
thread_local std::size_t largestAllocation = 0;

}  // namespace

// GCC 12 pairs the malloc inside the replaced operator new with the free inside the replaced operator delete and
// warns (-Wmismatched-new-delete), although the replaced operators match each other.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (countingAllocations && size > largestAllocation) largestAllocation = size;
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace {

using kel::Interprocess::BoostSerializable;
using kel::Interprocess::HelperFunctions::LoadArchive;
using kel::Interprocess::HelperFunctions::SaveArchive;

constexpr std::uint64_t kClaim = 256ull * 1024 * 1024;
// Generous for a reader's own bookkeeping, far below what any of the claims would take.
constexpr std::size_t kLargestAllowedAllocation = 64 * 1024;

// A record with Boost's own forms of a text, a list of numbers and a list of records.
struct Item : BoostSerializable {
    std::int32_t Value = 0;
    template <class Archive>
    void serialize(Archive& archive, const unsigned int) {
        archive & boost::serialization::base_object<BoostSerializable>(*this);
        archive & Value;
    }
};

struct PlainRecord : BoostSerializable {
    std::string Text;
    std::vector<double> Numbers;
    std::vector<Item> Items;
    template <class Archive>
    void serialize(Archive& archive, const unsigned int) {
        archive & boost::serialization::base_object<BoostSerializable>(*this);
        archive & Text & Numbers & Items;
    }
};

template <class T>
std::vector<unsigned char> Save(const T& record) {
    std::uint64_t count = 0;
    unsigned char* bytes = SaveArchive(record, count);
    std::vector<unsigned char> archive(bytes, bytes + count);
    delete[] bytes;
    return archive;
}

// Replaces the uint64 count that stands right before the bytes of marker (or, with skip, skip bytes before them).
void ClaimBefore(std::vector<unsigned char>& archive, const std::vector<unsigned char>& marker, std::size_t skip,
                 std::uint64_t original) {
    const auto found = std::search(archive.begin(), archive.end(), marker.begin(), marker.end());
    ASSERT_NE(found, archive.end());
    const std::size_t at = static_cast<std::size_t>(found - archive.begin()) - skip - 8;
    std::uint64_t stored = 0;
    std::memcpy(&stored, &archive[at], 8);
    ASSERT_EQ(stored, original) << "the count is not where the test expects it";
    std::memcpy(&archive[at], &kClaim, 8);
}

std::vector<unsigned char> Bytes(const void* data, std::size_t size) {
    const unsigned char* begin = static_cast<const unsigned char*>(data);
    return std::vector<unsigned char>(begin, begin + size);
}

// Loads archive into a fresh T; the load must fail with archive_exception and allocate nothing large.
template <class T>
void ExpectRefusedWithoutLargeAllocation(const std::vector<unsigned char>& archive) {
    T record;
    bool refused = false;
    largestAllocation = 0;
    countingAllocations = true;
    try {
        LoadArchive(archive.data(), archive.size(), record);
    } catch (const boost::archive::archive_exception&) {
        refused = true;
    }
    countingAllocations = false;
    EXPECT_TRUE(refused);
    EXPECT_LE(largestAllocation, kLargestAllowedAllocation) << "archive of " << archive.size() << " bytes";
}

PlainRecord SmallPlainRecord() {
    PlainRecord record;
    record.Text = "MARKTEXT";
    record.Numbers = {1.5, 2.5};
    record.Items.resize(2);
    record.Items[0].Value = 0x5A5A5A5A;
    return record;
}

TEST(ArchiveClaims, SmallArchivesRoundTripAndStaySmall) {
    const std::vector<unsigned char> archive = Save(SmallPlainRecord());
    EXPECT_LT(archive.size(), 200u);
    PlainRecord loaded;
    LoadArchive(archive.data(), archive.size(), loaded);
    EXPECT_EQ(loaded.Text, "MARKTEXT");
    EXPECT_EQ(loaded.Numbers, (std::vector<double>{1.5, 2.5}));
    ASSERT_EQ(loaded.Items.size(), 2u);
    EXPECT_EQ(loaded.Items[0].Value, 0x5A5A5A5A);
}

TEST(ArchiveClaims, SignatureLongerThanTheArchiveIsRefused) {
    std::vector<unsigned char> archive = Save(SmallPlainRecord());
    std::memcpy(&archive[0], &kClaim, 8);  // the signature's length opens the header
    ExpectRefusedWithoutLargeAllocation<PlainRecord>(archive);
}

TEST(ArchiveClaims, TextLongerThanTheArchiveIsRefused) {
    std::vector<unsigned char> archive = Save(SmallPlainRecord());
    ClaimBefore(archive, Bytes("MARKTEXT", 8), 0, 8);
    ExpectRefusedWithoutLargeAllocation<PlainRecord>(archive);
}

TEST(ArchiveClaims, ListsLongerThanTheArchiveAreRefused) {
    // A list of numbers: count, then the doubles.
    std::vector<unsigned char> numbers = Save(SmallPlainRecord());
    const double first = 1.5;
    ClaimBefore(numbers, Bytes(&first, sizeof first), 0, 2);
    ExpectRefusedWithoutLargeAllocation<PlainRecord>(numbers);

    // A list of records: count, item version, then the first record's class preamble and value.
    std::vector<unsigned char> items = Save(SmallPlainRecord());
    const std::int32_t value = 0x5A5A5A5A;
    const auto found = std::search(items.begin(), items.end(), reinterpret_cast<const unsigned char*>(&value),
                                   reinterpret_cast<const unsigned char*>(&value) + 4);
    ASSERT_NE(found, items.end());
    // Walk back to the count: the only uint64 2 within the preamble's reach.
    bool patched = false;
    for (std::size_t at = static_cast<std::size_t>(found - items.begin()); at >= 8 && !patched; --at) {
        std::uint64_t stored = 0;
        std::memcpy(&stored, &items[at - 8], 8);
        if (stored == 2) {
            std::memcpy(&items[at - 8], &kClaim, 8);
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    ExpectRefusedWithoutLargeAllocation<PlainRecord>(items);
}

TEST(ArchiveClaims, FrameworkRecordsRefuseClaimsBeyondTheArchive) {
    // The self-test's record, a list of doubles as Boost writes it.
    kel::Interprocess::TestSerializationFunctionNEW selfTest;
    selfTest.Values = {1.5, 2.5};
    std::vector<unsigned char> selfTestArchive = Save(selfTest);
    const double first = 1.5;
    ClaimBefore(selfTestArchive, Bytes(&first, sizeof first), 0, 2);
    ExpectRefusedWithoutLargeAllocation<kel::Interprocess::TestSerializationFunctionNEW>(selfTestArchive);

    // The device list, a list of records, and a text inside one of them.
    kel::api::TavikDeviceInformationInternalArray devices;
    devices.DeviceList.resize(1);
    devices.DeviceList[0].Name = "MARKNAME";
    std::vector<unsigned char> text = Save(devices);
    ClaimBefore(text, Bytes("MARKNAME", 8), 0, 8);
    ExpectRefusedWithoutLargeAllocation<kel::api::TavikDeviceInformationInternalArray>(text);
}

// The archive of withOne, its list's count claiming every byte after it, followed by zeros: read as records,
// zeros are the smallest records there are (empty texts and lists, zero numbers).
template <class T>
std::vector<unsigned char> ListClaimingTheRest(const T& withNone, const T& withOne, std::size_t zeros) {
    const std::vector<unsigned char> none = Save(withNone);
    std::vector<unsigned char> forged = Save(withOne);
    // The two archives first differ in the low byte of the count (0, 1).
    const std::size_t countAt =
        static_cast<std::size_t>(std::mismatch(none.begin(), none.end(), forged.begin()).first - none.begin());
    forged.resize(forged.size() + zeros, 0);
    const std::uint64_t claim = forged.size() - countAt - 8;
    std::memcpy(&forged[countAt], &claim, 8);
    return forged;
}

// Lists of records whose count the rest of the archive could hold only at a byte a record are refused before any
// record is read: read one by one, 4 MiB of the smallest records would take many times that.
TEST(ArchiveClaims, ListsOfRecordsLongerThanTheRestCanHoldAreRefusedAtOnce) {
    constexpr std::size_t zeros = 4 << 20;
    kel::api::TavikDeviceInformationInternalArray noDevice, oneDevice;
    oneDevice.DeviceList.resize(1);
    ExpectRefusedWithoutLargeAllocation<kel::api::TavikDeviceInformationInternalArray>(
        ListClaimingTheRest(noDevice, oneDevice, zeros));

    kel::api::TavikSupportedCapturingModesInternal noMode, oneMode;
    oneMode.SupportedCapturingModes.resize(1);
    ExpectRefusedWithoutLargeAllocation<kel::api::TavikSupportedCapturingModesInternal>(
        ListClaimingTheRest(noMode, oneMode, zeros));
}

// The bound takes the smallest records there are: a list of them that the archive holds is read whole.
TEST(ArchiveClaims, ListsOfTheSmallestRecordsAreRead) {
    kel::api::TavikDeviceInformationInternalArray devices;
    devices.DeviceList.resize(3);
    devices.DeviceList[0].Name = "first";
    const std::vector<unsigned char> deviceArchive = Save(devices);
    kel::api::TavikDeviceInformationInternalArray loadedDevices;
    LoadArchive(deviceArchive.data(), deviceArchive.size(), loadedDevices);
    ASSERT_EQ(loadedDevices.DeviceList.size(), 3u);
    EXPECT_EQ(loadedDevices.DeviceList[0].Name, "first");
    EXPECT_EQ(loadedDevices.DeviceList[2].Name, "");

    kel::api::TavikSupportedCapturingModesInternal modes;
    modes.SupportedCapturingModes.resize(3);
    const std::vector<unsigned char> modeArchive = Save(modes);
    kel::api::TavikSupportedCapturingModesInternal loadedModes;
    LoadArchive(modeArchive.data(), modeArchive.size(), loadedModes);
    EXPECT_EQ(loadedModes.SupportedCapturingModes.size(), 3u);
}

}  // namespace
