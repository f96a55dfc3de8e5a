// One record argument as a Boost binary archive, in the form the control application reads and writes.
#pragma once

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>

namespace kel {
namespace Interprocess {
namespace HelperFunctions {

// Archive header of a Boost binary archive as the peer's Boost 1.61 writes it (40 bytes, little-endian):
//   0-7    uint64  22, the length of the signature
//   8-29   chars   "serialization::archive"
//   30-31  uint16  archive library version: 14 (this Boost would write its own, newer number)
//   32-35  uint8   sizeof(int), sizeof(long), sizeof(float), sizeof(double): 4, 8, 4, 8 on Linux; 4, 4, 4, 8 on
//                  Windows, whose peer's Boost refuses an archive announcing another long
//   36-39  int32   1, the byte-order check
// The body that follows is encoded the same way by both Boost versions. Reading accepts library versions 6 (the
// first whose number takes two bytes, so that this layout holds) up to this Boost's own; every other byte must
// be as above.
constexpr std::size_t ArchiveHeaderSize = 40;
constexpr std::size_t ArchiveLibraryVersionOffset = 30;
constexpr std::uint16_t ArchiveLibraryVersion = 14;
constexpr std::uint16_t OldestReadableLibraryVersion = 6;
extern const unsigned char ArchiveHeader[ArchiveHeaderSize];

// Output stream buffer that grows one array from new[]; the array is handed over with Release.
class ArchiveOutputBuffer : public std::streambuf {
public:
    ArchiveOutputBuffer();
    ~ArchiveOutputBuffer() override;
    ArchiveOutputBuffer(const ArchiveOutputBuffer&) = delete;
    ArchiveOutputBuffer& operator=(const ArchiveOutputBuffer&) = delete;

    std::uint64_t Size() const;
    // Hands the array (free with delete[]) to the caller; the buffer is empty afterwards.
    unsigned char* Release();

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;

private:
    bool Reserve(std::uint64_t capacity);
    char* Data = nullptr;
    std::uint64_t Capacity = 0;
};

// Read-only stream buffer over bytes owned by someone else; reading never passes their end.
class ArchiveInputBuffer : public std::streambuf {
public:
    ArchiveInputBuffer(const unsigned char* bytes, std::uint64_t count);
};

// The binary input archive every record is read with: byte for byte boost::archive::binary_iarchive, except that
// what the peer sends is checked before Boost's types see it. The header is read and checked here in full (a
// missing version byte would otherwise become a library version that Boost's version type asserts on). A text
// or a collection that announces more elements than bytes remain in the archive fails with
// boost::archive::archive_exception (input_stream_error); every element takes at least one byte.
class BoundedBinaryIArchive
    : public boost::archive::binary_iarchive_impl<BoundedBinaryIArchive, char, std::char_traits<char>> {
    using Base = boost::archive::binary_iarchive_impl<BoundedBinaryIArchive, char, std::char_traits<char>>;
    friend class boost::archive::detail::interface_iarchive<BoundedBinaryIArchive>;
    friend class boost::archive::basic_binary_iarchive<BoundedBinaryIArchive>;
    friend class boost::archive::basic_binary_iprimitive<BoundedBinaryIArchive, char, std::char_traits<char>>;
    friend class boost::archive::load_access;

public:
    // Reads the archive header from bytes unless flags hold no_header; throws what LoadHeader throws.
    explicit BoundedBinaryIArchive(std::streambuf& bytes, unsigned int flags = 0) : Base(bytes, flags) {
        if ((flags & boost::archive::no_header) == 0) LoadHeader();
    }

    // Bytes not yet read.
    std::uint64_t RemainingBytes();
    // Throws input_stream_error when count elements of at least elementBytes each cannot be in the rest.
    void CheckClaim(std::uint64_t count, std::uint64_t elementBytes);

protected:
    using Base::load;
    using Base::load_override;
    void load(std::string& text);
    void load_override(boost::serialization::collection_size_type& count);

private:
    // Reads the 40-byte header, checks it against the layout above and takes its library version. Throws
    // boost::archive::archive_exception: input_stream_error (fewer than 40 bytes), invalid_signature,
    // unsupported_version (outside 6 up to this Boost's own) or incompatible_native_format (sizes, byte order).
    void LoadHeader();
};

// Writes object as one archive: the 40-byte header above, then Boost's body. Returns the new[] array and its
// length in count. Throws what the archive writer throws (boost::archive::archive_exception, std::bad_alloc or
// the record's own serialize).
template <class T>
unsigned char* SaveArchive(const T& object, std::uint64_t& count) {
    ArchiveOutputBuffer buffer;
    buffer.sputn(reinterpret_cast<const char*>(ArchiveHeader), ArchiveHeaderSize);
    {
        boost::archive::binary_oarchive archive(buffer, boost::archive::no_header);
        archive << object;
    }
    count = buffer.Size();
    return buffer.Release();
}

// Reads object from the archive of count bytes at bytes. The header must be there; archives of any library
// version up to this Boost's own are read. Throws boost::archive::archive_exception for a truncated or malformed
// archive, a count larger than the bytes that follow it, or a newer library version, or what the record's own
// serialize throws. Memory taken while reading stays in proportion to count.
template <class T>
void LoadArchive(const unsigned char* bytes, std::uint64_t count, T& object) {
    ArchiveInputBuffer buffer(bytes, count);
    BoundedBinaryIArchive archive(buffer);
    archive >> object;
}

}  // namespace HelperFunctions
}  // namespace Interprocess
}  // namespace kel

BOOST_SERIALIZATION_REGISTER_ARCHIVE(kel::Interprocess::HelperFunctions::BoundedBinaryIArchive)
BOOST_SERIALIZATION_USE_ARRAY_OPTIMIZATION(kel::Interprocess::HelperFunctions::BoundedBinaryIArchive)
