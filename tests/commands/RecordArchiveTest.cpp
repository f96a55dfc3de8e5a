// Record archives and the record slot: exact bytes, archive versions, class versions, bad archives.
#include "ArchiveNativeSizes.h"
#include "CommandTestRecords.h"
#include "Common/InterprocessTools/InterprocessCommandParams.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kel::Interprocess::HelperFunctions;
using kel::test::EmptyRecord;
using kel::test::RecordV0;
using kel::test::RecordV1;

using Bytes = std::vector<unsigned char>;

// The archive header as the peer writes it, spelled out here byte by byte rather than taken from the library.
Bytes ExpectedHeader() {
    // The signature's length as a 64-bit count, low byte first: 22 is 13 letters of
    // "serialization", two colons and 7 letters of "archive", so the text fills offsets 8 to 29.
    Bytes header = {22, 0, 0, 0, 0, 0, 0, 0};
    const std::string signature = "serialization::archive";
    header.insert(header.end(), signature.begin(), signature.end());
    // Offsets 30 and 31 hold library version 14, low byte first; 32 to 35 the sizes of int, long,
    // float and double; 36 to 39 the int 1, whose low byte comes first on a little-endian machine.
    // That makes 8 + 22 + 10 = 40 bytes.
    header.insert(header.end(), {0x0E, 0x00, 4, kel::test::kArchiveLongSize, 4, 8, 1, 0, 0, 0});
    return header;
}

// Copies the archive into a vector so the tests can compare, cut and patch it freely. The const
// parameter does not mean the record stays as it was: saving updates its ClassVersion.
template <class T>
Bytes Save(const T& record) {
    std::uint64_t count = 0;
    unsigned char* bytes = SaveArchive(record, count);
    Bytes result(bytes, bytes + count);
    // SaveArchive hands over an array allocated with new[], so it has to be released here once its
    // bytes are copied.
    delete[] bytes;
    return result;
}

// Starts from a default-constructed T, so a field the archive lacks keeps its default. Archive
// exceptions pass through to the calling test.
template <class T>
T Load(const Bytes& bytes) {
    T record;
    LoadArchive(bytes.data(), bytes.size(), record);
    return record;
}

TEST(RecordArchive, EmptyRecordIsHeaderThenTwoClassPreambles) {
    Bytes expected = ExpectedHeader();
    // The offsets used in the tests below (30 for the version, 33 for long, 40 for the body) hold
    // only while the header is 40 bytes.
    ASSERT_EQ(expected.size(), 40u);
    // record: tracking flag 0, class version 0 (uint32); then its BoostSerializable base the same way
    expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Save(EmptyRecord()), expected);
}

TEST(RecordArchive, HeaderCarriesLibraryVersion14AndFieldsFollowTheBase) {
    RecordV1 record;
    record.First = 7;
    record.Second = -2;
    record.Values = {1.5};
    record.Added = 2.0;
    const Bytes bytes = Save(record);
    // Guards the iterator arithmetic below: begin() + 40 is undefined on a shorter vector, so the
    // test has to stop here.
    ASSERT_GE(bytes.size(), 40u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 40), ExpectedHeader());
    EXPECT_EQ(bytes[30], 0x0E);
    EXPECT_EQ(bytes[31], 0x00);
    // The 42 bytes after the header, numbers low byte first: -2 becomes FE FF FF FF, and 1.5
    // (0x3FF8000000000000) ends in F8 3F. Added comes last, which lets a reader of class version 0
    // stop in front of it.
    const Bytes body = {0, 1, 0, 0, 0,                      // record: tracking 0, class version 1
                        0, 0, 0, 0, 0,                      // base: tracking 0, class version 0
                        7, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,  // First, Second
                        1, 0, 0, 0, 0, 0, 0, 0,             // vector count (64 bits)
                        0, 0, 0, 0, 0, 0, 0xF8, 0x3F,       // 1.5
                        0, 0, 0, 0, 0, 0, 0, 0x40};         // Added 2.0
    EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.end()), body);
    EXPECT_EQ(record.ClassVersion, 1) << "saving stores the written class version";
}

// A peer on the same platform reads records with Boost's own binary archive, which refuses a header announcing
// other native sizes than its own (long is 8 bytes on Linux, 4 on Windows): apart from the library version, the
// header is the one Boost writes here, and Boost's reader takes the record.
TEST(RecordArchive, HeaderAnnouncesTheNativeSizesBoostsOwnReaderChecks) {
    // Boost writes the header in the archive's constructor, so an archive that saves nothing
    // yields the bare header. The inner scope ends the archive before the stream's text is taken.
    std::ostringstream boostStream;
    { boost::archive::binary_oarchive headerOnly(boostStream); }
    const std::string boostHeader = boostStream.str();
    ASSERT_EQ(boostHeader.size(), 40u);
    RecordV0 record;
    record.First = 11;
    const Bytes ours = Save(record);
    ASSERT_GE(ours.size(), 40u);
    for (std::size_t index = 0; index < 40; ++index) {
        if (index == 30 || index == 31) continue;  // the library version: 14 here, this Boost's own there
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise compare as
        // a negative number.
        EXPECT_EQ(ours[index], static_cast<unsigned char>(boostHeader[index])) << "header byte " << index;
    }
    EXPECT_EQ(ours[33], sizeof(long));
    std::istringstream peerStream(std::string(ours.begin(), ours.end()));
    // Constructing the reader already reads and checks the header; a mismatch in the native sizes
    // would throw here, before any record is read.
    boost::archive::binary_iarchive peer(peerStream);
    RecordV0 read;
    peer >> read;
    EXPECT_EQ(read.First, 11);
}

TEST(RecordArchive, ReadsLibraryVersionsUpToThisBoostsOwn) {
    struct Case {
        std::uint16_t version;
        bool readable;
    };
    // 18 is the newest version accepted and 19 the first refused. 0xFFFF covers the top of the
    // 16-bit range.
    const Case cases[] = {{14, true}, {16, true}, {18, true}, {19, false}, {0xFFFF, false}};
    RecordV0 record;
    record.First = 11;
    record.Values = {3.0, 4.0};
    const Bytes original = Save(record);
    for (const Case& c : cases) {
        Bytes bytes = original;
        // Only the version changes, so the body written under 14 has to read the same under 16 and
        // 18. For 16 the bytes at 30 and 31 become 10 00.
        std::memcpy(&bytes[30], &c.version, 2);
        // A fresh record for each version, so values left by an earlier load cannot satisfy the
        // checks.
        RecordV0 loaded;
        if (c.readable) {
            ASSERT_NO_THROW(LoadArchive(bytes.data(), bytes.size(), loaded)) << c.version;
            EXPECT_EQ(loaded.First, 11);
            EXPECT_EQ(loaded.Values, record.Values);
        } else {
            EXPECT_THROW(LoadArchive(bytes.data(), bytes.size(), loaded), boost::archive::archive_exception)
                << c.version;
        }
    }
}

TEST(RecordArchive, ClassVersionsOldToNewAndNewToOld) {
    RecordV0 old;
    old.First = 1;
    old.Second = 2;
    old.Values = {0.5};
    // The archive ends after Values. The newer type has to go by the class version stored in the
    // archive, 0, and not try to read Added; ClassVersion then reports that stored version, not
    // the type's own.
    const RecordV1 fromOld = Load<RecordV1>(Save(old));
    EXPECT_EQ(fromOld.ClassVersion, 0);
    EXPECT_EQ(fromOld.First, 1);
    EXPECT_EQ(fromOld.Second, 2);
    EXPECT_EQ(fromOld.Values, old.Values);
    EXPECT_EQ(fromOld.Added, 0.0) << "a field of a newer version keeps its default";

    RecordV1 newer;
    newer.First = 3;
    newer.Values = {9.0};
    newer.Added = 50.0;
    // The opposite direction leaves the 8 bytes of Added unread at the end, so loading must not
    // treat leftover bytes as an error.
    const RecordV0 fromNew = Load<RecordV0>(Save(newer));
    EXPECT_EQ(fromNew.ClassVersion, 1) << "a newer class version is read, not refused";
    EXPECT_EQ(fromNew.First, 3);
    EXPECT_EQ(fromNew.Values, newer.Values);
}

TEST(RecordArchive, MalformedArchivesThrowArchiveErrors) {
    RecordV0 record;
    record.Values = {1.0, 2.0, 3.0};
    const Bytes good = Save(record);
    // 20 bytes end inside the signature, which runs to offset 29.
    const Bytes truncatedHeader(good.begin(), good.begin() + 20);
    // Removes half of the last double, so the header and the vector count are intact and the
    // failure comes while the values are read.
    const Bytes truncatedBody(good.begin(), good.end() - 4);
    Bytes badSignature = good;
    badSignature[8] = 'X';
    Bytes badSizes = good;
    badSizes[33] = kel::test::kOtherPlatformArchiveLongSize;  // claims the other platform's long
    for (const Bytes* bytes : std::vector<const Bytes*>{&truncatedHeader, &truncatedBody, &badSignature, &badSizes}) {
        RecordV0 loaded;
        EXPECT_THROW(LoadArchive(bytes->data(), bytes->size(), loaded), boost::archive::archive_exception);
    }
}

// Headers a peer could forge: each is refused with the archive error that names the fault, before Boost's own
// header reader sees it (in a Debug build that reader asserts on a missing library version byte).
TEST(RecordArchive, ForgedHeadersAreRefusedWithTheirStatus) {
    using Code = boost::archive::archive_exception::exception_code;
    RecordV0 record;
    record.First = 3;
    const Bytes good = Save(record);
    // Keeps the first size bytes; size must not exceed the length of the good archive.
    const auto cut = [&](std::size_t size) { return Bytes(good.begin(), good.begin() + size); };
    // The archive with the bytes at offset replaced by values (the library version: two bytes at 30, low first).
    const auto patched = [&](std::size_t offset, std::initializer_list<unsigned char> values) {
        // Works on a copy, so the patches do not add up from case to case. std::copy checks no
        // bounds: offset plus the number of values has to stay within the archive.
        Bytes bytes = good;
        std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        Code code;
    };
    // The cuts below 40 bytes are stream errors, whichever field is missing. Setting byte 5 to 1
    // makes the signature length 2^40 + 22, which a 32-bit reading would mistake for 22. Likewise
    // {14, 1} is 1 * 256 + 14 = 270, which a look at the low byte alone would accept as 14.
    const Case cases[] = {
        {"empty", Bytes{}, Code::input_stream_error},
        {"signature only, no library version", cut(30), Code::input_stream_error},
        {"one byte of the library version", cut(31), Code::input_stream_error},
        {"header without byte order", cut(36), Code::input_stream_error},
        {"one byte short of the header", cut(39), Code::input_stream_error},
        {"signature length 23", patched(0, {23}), Code::invalid_signature},
        {"signature length above 4 GiB", patched(5, {1}), Code::invalid_signature},
        {"wrong signature", patched(29, {'X'}), Code::invalid_signature},
        {"library version 0", patched(30, {0, 0}), Code::unsupported_version},
        {"library version 5, one byte long", patched(30, {5, 0}), Code::unsupported_version},
        {"library version 19, newer than this Boost", patched(30, {19, 0}), Code::unsupported_version},
        {"library version 270 (14 in the low byte)", patched(30, {14, 1}), Code::unsupported_version},
        {"library version 65535", patched(30, {0xFF, 0xFF}), Code::unsupported_version},
        {"long of the other platform", patched(33, {kel::test::kOtherPlatformArchiveLongSize}),
         Code::incompatible_native_format},
        {"8-byte float", patched(34, {8}), Code::incompatible_native_format},
        {"big-endian byte order", patched(36, {0}), Code::incompatible_native_format},
    };
    for (const Case& c : cases) {
        RecordV0 loaded;
        try {
            LoadArchive(c.bytes.data(), c.bytes.size(), loaded);
            // Reached only when nothing was thrown; the failure is recorded and the remaining
            // cases still run.
            ADD_FAILURE() << c.what << ": read";
        } catch (const boost::archive::archive_exception& error) {
            // Comparing the code as well as the type catches a header that is refused for the
            // wrong reason.
            EXPECT_EQ(error.code, c.code) << c.what << ": " << error.what();
        }
    }
    // The counterpart to the refusals: a check that rejected every header would pass the loop
    // above.
    EXPECT_EQ(Load<RecordV0>(good).First, 3) << "the header this library writes is read";
}

TEST(RecordWrapper, SerializeDeserializeAndFree) {
    // Missing input is reported by a false return, not by an exception, and leaves the wrapper
    // without an object.
    SerializableObjectWrapper<RecordV0> empty;
    EXPECT_FALSE(empty.Serialize()) << "no object";
    EXPECT_FALSE(empty.Deserialize()) << "no bytes";
    EXPECT_EQ(empty.OwnedObject, nullptr) << "no object is made without bytes";

    SerializableObjectWrapper<RecordV1> wrongType;
    RecordV0 old;
    // SourceObject accepts records of other types, so the mismatch shows up at run time, when
    // Serialize finds that the source is not a RecordV1.
    wrongType.SourceObject = &old;
    EXPECT_FALSE(wrongType.Serialize()) << "the source is not a T";

    RecordV0 source;
    source.Second = 5;
    SerializableObjectWrapper<RecordV0> writer;
    writer.SourceObject = &source;
    ASSERT_TRUE(writer.Serialize());
    ASSERT_TRUE(writer.Serialize()) << "serialising again replaces the archive";
    EXPECT_TRUE(writer.OwnsBytes);
    EXPECT_EQ(writer.Bytes[30], 0x0E);

    SerializableObjectWrapper<RecordV0> reader;
    // The reader borrows the writer's archive: pointer and count are copied but OwnsBytes is not
    // set, so the writer has to outlive this use.
    reader.Bytes = writer.Bytes;
    reader.ByteCount = writer.ByteCount;
    ASSERT_TRUE(reader.Deserialize());
    EXPECT_TRUE(reader.OwnsObject);
    EXPECT_EQ(static_cast<RecordV0&>(reader).Second, 5);
    reader.Free();
    EXPECT_EQ(reader.OwnedObject, nullptr);
    EXPECT_EQ(reader.Bytes, writer.Bytes) << "borrowed bytes are not freed";
    // A second Free with no object left has to be harmless.
    reader.Free();
    // Drops the borrowed pointer, so the reader no longer refers to the writer's archive when it
    // is destroyed.
    reader.Bytes = nullptr;
}

// A bool(RecordV0&, const RecordV0&) request laid out by the fill, checked with the slot's own offsets.
// GCC 12 assumes the block may be empty where the fill writes a slot into it and warns (-Warray-bounds,
// -Wstringop-overflow); the block is sized from the two records above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
TEST(RecordSlot, RequestSlotsAndArchivesBackToBack) {
    RecordV0 first;
    first.Values = {1.0};
    RecordV0 second;
    second.First = 42;
    WrapperList list;
    std::uint64_t size1 = 0;
    std::uint64_t size2 = 0;
    // The sizing pass adds one wrapper to the list per record and reports its archive size. The
    // fill below uses these wrappers up, so both passes must take the arguments in the same order.
    ASSERT_TRUE((GetSizeOfParamsDynamicIndividual<RecordV0&>::GetSize(list, first, size1)));
    ASSERT_TRUE((GetSizeOfParamsDynamicIndividual<const RecordV0&>::GetSize(list, second, size2)));
    ASSERT_EQ(list.size(), 2u);
    // One result byte and two record slots of 38 bytes, so the first archive starts at offset 77.
    const std::uint64_t fixed = 1 + 38 + 38;
    // 0xAA marks bytes the fill leaves alone, which tells them apart from bytes it sets to zero.
    Bytes block(fixed + size1 + size2, 0xAA);
    unsigned char* slot = block.data() + 1;
    unsigned char* data = block.data() + fixed;
    std::uint64_t address = fixed;  // the block travels in the message
    // slot, data and address are moved on by the call, so the second record continues where the
    // first one ended.
    FillArgumentStructureIndividual<RecordV0&>::FillArgumentStructure(list, slot, data, address, false, first);
    FillArgumentStructureIndividual<const RecordV0&>::FillArgumentStructure(list, slot, data, address, false,
                                                                           second);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(block[0], 0xAA) << "the result byte of a request is not set";
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(block[i], 0xAA) << "vtable place left as it was, byte " << i;
    for (int i = 9; i <= 24; ++i) EXPECT_EQ(block[i], 0) << i;
    std::uint64_t cursor = 0;
    // Offset 24 of the slot, which starts at block byte 1. It holds the archive's offset from the
    // start of the block; memcpy is used because byte 25 is not aligned for a 64-bit read.
    std::memcpy(&cursor, &block[25], 8);
    EXPECT_EQ(cursor, 77u);
    std::uint32_t count = 0;
    std::memcpy(&count, &block[33], 4);
    EXPECT_EQ(count, size1);
    EXPECT_EQ(block[37], 0);
    EXPECT_EQ(block[38], 0);
    // The second slot starts at 1 + 38 = 39, and its archive follows the first without a gap.
    std::memcpy(&cursor, &block[39 + 24], 8);
    EXPECT_EQ(cursor, 77u + size1);
    // The version byte lies 30 bytes into an archive, so finding 0x0E here and on the next line
    // confirms where both archives begin.
    EXPECT_EQ(block[77 + 30], 0x0E);
    EXPECT_EQ(block[77 + size1 + 30], 0x0E);
    EXPECT_EQ(Load<RecordV0>(Bytes(block.begin() + 77 + size1, block.end())).First, 42);
}
#pragma GCC diagnostic pop

// Taking back an answer: a bad record slot anywhere leaves every argument untouched.
TEST(RecordSlot, AnswerIsReadCompletelyBeforeAnyArgumentChanges) {
    using First = DecomposeArgumentStructureIndividual<RecordV0&>;
    using Second = DecomposeArgumentStructureIndividual<int&>;
    using Third = DecomposeArgumentStructureIndividual<RecordV0&>;
    RecordV0 answered;
    answered.First = 99;
    const Bytes archive = Save(answered);
    // Record slot, 4-byte int, record slot: 80 bytes with no result byte in front, so the int lies
    // at 38 and the second slot at 42.
    const std::uint64_t fixed = 38 + 4 + 38;

    // secondCount is what the last slot claims and archiveBytes is what really follows, so the two
    // can disagree. The first record and the int stay valid, which puts the fault in the last
    // argument.
    auto makeAnswer = [&](std::uint32_t secondCount, std::size_t archiveBytes) {
        Bytes block(fixed, 0);
        WriteRecordSlot(block.data(), 0, static_cast<std::uint32_t>(archive.size()));
        const int value = 5;
        std::memcpy(&block[38], &value, 4);
        // The offsets written here count from the start of the archives, not from the start of the
        // block as in the request above.
        WriteRecordSlot(block.data() + 42, archive.size(), secondCount);
        block.insert(block.end(), archive.begin(), archive.end());
        block.insert(block.end(), archive.begin(), archive.begin() + archiveBytes);
        return block;
    };
    struct Case {
        const char* what;
        std::uint32_t secondCount;
        std::size_t archiveBytes;
        bool good;
    };
    // With size + 1 the claim exceeds the bytes present by one. In the truncated case claim and
    // bytes agree, so a length check passes and the failure has to come from loading the archive.
    const Case cases[] = {
        {"well formed", static_cast<std::uint32_t>(archive.size()), archive.size(), true},
        {"empty archive", 0, 0, false},
        {"count runs past the end", static_cast<std::uint32_t>(archive.size() + 1), archive.size(), false},
        {"truncated archive", static_cast<std::uint32_t>(archive.size() - 3), archive.size() - 3, false},
    };
    for (const Case& c : cases) {
        const Bytes block = makeAnswer(c.secondCount, c.archiveBytes);
        const unsigned char* slot = block.data();
        const unsigned char* data = block.data() + fixed;
        const unsigned char* end = block.data() + block.size();
        First::Staged s1;
        Second::Staged s2;
        Third::Staged s3;
        // The reads run left to right, each moving slot and data on, and && stops at the first
        // failure. data == end also rejects an answer with bytes left over.
        const bool read = First::Read(slot, data, end, s1) && Second::Read(slot, data, end, s2) &&
                          Third::Read(slot, data, end, s3) && data == end;
        EXPECT_EQ(read, c.good) << c.what;
        // Read puts its results into the Staged values and Commit moves them to the arguments, so
        // no argument is touched until the last slot has been read.
        if (read) {
            RecordV0 a;
            int b = 0;
            RecordV0 d;
            First::Commit(s1, a);
            Second::Commit(s2, b);
            Third::Commit(s3, d);
            EXPECT_EQ(a.First, 99);
            EXPECT_EQ(b, 5);
            EXPECT_EQ(d.First, 99);
            EXPECT_EQ(d.ClassVersion, 0);
        }
    }
}

}  // namespace
