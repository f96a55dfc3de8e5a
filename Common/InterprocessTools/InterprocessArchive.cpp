/*
 * Supplies the byte buffers and the checked reader beneath SaveArchive and LoadArchive. When
 * writing, the fixed header and Boost's body go into one growing array, which Release then
 * detaches for the caller. When reading, the header is verified before the body, and its library
 * version is handed to Boost. Text lengths and collection counts are then compared with the unread
 * bytes before anything is sized from them. Refusals leave as Boost archive exceptions, while
 * allocation failures in the output buffer appear as short writes.
 */
#include "Common/InterprocessTools/InterprocessArchive.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iarchive.ipp>
#include <boost/archive/impl/basic_binary_iprimitive.ipp>

#include <climits>
#include <cstring>
#include <limits>
#include <new>

namespace kel {
namespace Interprocess {
namespace HelperFunctions {

// The header announces the native sizes, as Boost's binary archives do and check: a peer on the same platform
// refuses any other. long is 8 bytes on x86-64 Linux and 4 on x64 Windows (LLP64); no record writes a long, so
// the archive bodies are the same on both.
static_assert(sizeof(int) == 4 && (sizeof(long) == 8 || sizeof(long) == 4) && sizeof(float) == 4 &&
                  sizeof(double) == 8,
              "the archive header announces the native sizes of the x86-64 Linux and x64 Windows peers");

const unsigned char ArchiveHeader[ArchiveHeaderSize] = {
    22, 0, 0, 0, 0, 0, 0, 0,                                                          // signature length
    's', 'e', 'r', 'i', 'a', 'l', 'i', 'z', 'a', 't', 'i', 'o', 'n', ':', ':',           // signature
    'a', 'r', 'c', 'h', 'i', 'v', 'e',
    ArchiveLibraryVersion & 0xFF, ArchiveLibraryVersion >> 8,                           // library version 14
    sizeof(int), sizeof(long), sizeof(float), sizeof(double),                           // native sizes
    1, 0, 0, 0};                                                                        // byte order

ArchiveOutputBuffer::ArchiveOutputBuffer() = default;

// Frees the array only if Release has not taken it, for instance when serialising throws midway
// through SaveArchive.
ArchiveOutputBuffer::~ArchiveOutputBuffer() { delete[] Data; }

std::uint64_t ArchiveOutputBuffer::Size() const { return static_cast<std::uint64_t>(pptr() - pbase()); }

// Clearing Data leaves the destructor nothing to delete, and resetting the put area makes Size
// return 0 and the next write allocate afresh.
unsigned char* ArchiveOutputBuffer::Release() {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(Data);
    Data = nullptr;
    Capacity = 0;
    setp(nullptr, nullptr);
    return bytes;
}

// Doubles the array, starting at 256 bytes, unless the request is larger: with 250 of 256 bytes
// used, writing 300 more needs 550, which exceeds 512, so 550 are allocated. On failure the old
// array and its contents stay intact.
bool ArchiveOutputBuffer::Reserve(std::uint64_t capacity) {
    if (capacity <= Capacity) return true;
    std::uint64_t grown = Capacity < 256 ? 256 : Capacity * 2;
    if (grown < capacity) grown = capacity;
    // Must be read before setp, which moves the write position back to the start.
    const std::uint64_t used = Size();
    char* bigger = new (std::nothrow) char[grown];
    if (bigger == nullptr) return false;
    if (used > 0) std::memcpy(bigger, Data, used);
    delete[] Data;
    Data = bigger;
    Capacity = grown;
    // setp takes the end pointer; pbump takes an int, so advance in steps that fit one.
    setp(Data, Data + Capacity);
    // For 3221225472 used bytes the steps are 2147483647 and 1073741825.
    std::uint64_t left = used;
    while (left > 0) {
        const int step = left > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        pbump(step);
        left -= static_cast<std::uint64_t>(step);
    }
    return true;
}

ArchiveOutputBuffer::int_type ArchiveOutputBuffer::overflow(int_type ch) {
    // An eof argument carries no character to store, so success is reported without growing the
    // array.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    if (!Reserve(Size() + 1)) return traits_type::eof();
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
}

// Stores all of the bytes or none: 0 tells the stream's user that the array could not grow.
std::streamsize ArchiveOutputBuffer::xsputn(const char* data, std::streamsize count) {
    if (count <= 0) return 0;
    if (!Reserve(Size() + static_cast<std::uint64_t>(count))) return 0;
    std::memcpy(pptr(), data, static_cast<std::size_t>(count));
    std::streamsize left = count;
    while (left > 0) {
        const int step = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        pbump(step);
        left -= step;
    }
    return count;
}

ArchiveInputBuffer::ArchiveInputBuffer(const unsigned char* bytes, std::uint64_t count) {
    // The get area takes non-const pointers; this class itself never writes through them.
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    setg(begin, begin, begin + count);
}

std::uint64_t BoundedBinaryIArchive::RemainingBytes() {
    const std::streamsize available = this->m_sb.in_avail();
    // in_avail may return -1, which would become a huge count if cast to unsigned.
    return available > 0 ? static_cast<std::uint64_t>(available) : 0;
}

namespace {

[[noreturn]] void Refuse(boost::archive::archive_exception::exception_code code) {
    boost::serialization::throw_exception(boost::archive::archive_exception(code));
}

}  // namespace

void BoundedBinaryIArchive::LoadHeader() {
    using boost::archive::archive_exception;
    unsigned char header[ArchiveHeaderSize];
    if (this->m_sb.sgetn(reinterpret_cast<char*>(header), ArchiveHeaderSize) !=
        static_cast<std::streamsize>(ArchiveHeaderSize)) {
        Refuse(archive_exception::input_stream_error);
    }
    // Covers the first 30 bytes, so the length field and the signature are checked together.
    if (std::memcmp(header, ArchiveHeader, ArchiveLibraryVersionOffset) != 0) {
        Refuse(archive_exception::invalid_signature);
    }
    const unsigned int version =
        header[ArchiveLibraryVersionOffset] | (header[ArchiveLibraryVersionOffset + 1] << 8);
    if (version < OldestReadableLibraryVersion ||
        version > static_cast<unsigned int>(boost::archive::BOOST_ARCHIVE_VERSION())) {
        Refuse(archive_exception::unsupported_version);
    }
    const std::size_t sizesOffset = ArchiveLibraryVersionOffset + 2;
    if (std::memcmp(header + sizesOffset, ArchiveHeader + sizesOffset, ArchiveHeaderSize - sizesOffset) != 0) {
        Refuse(archive_exception::incompatible_native_format);
    }
    // Set only once every check has passed, because Boost's readers choose the encoding of some
    // body fields by this version.
    set_library_version(boost::serialization::library_version_type(version));
}

void BoundedBinaryIArchive::CheckClaim(std::uint64_t count, std::uint64_t elementBytes) {
    const std::uint64_t remaining = RemainingBytes();
    // Dividing avoids the overflow that count * elementBytes could cause. With 10 bytes left and
    // 4-byte elements, 2 fit and 3 are refused. elementBytes must not be zero.
    if (count > remaining / elementBytes) Refuse(boost::archive::archive_exception::input_stream_error);
}

void BoundedBinaryIArchive::load(std::string& text) {
    // Boost's own reader sizes the text from the length alone; the length is checked first here.
    std::size_t length = 0;
    Base::load(length);
    CheckClaim(length, 1);
    text.resize(length);
    if (length > 0) load_binary(&text[0], length);
}

void BoundedBinaryIArchive::load_override(boost::serialization::collection_size_type& count) {
    Base::load_override(count);
    // The element type is unknown here, so one byte each is the minimum assumed; a count equal to
    // the remaining bytes still passes.
    CheckClaim(static_cast<std::uint64_t>(static_cast<std::size_t>(count)), 1);
}

}  // namespace HelperFunctions
}  // namespace Interprocess
}  // namespace kel

namespace boost {
namespace archive {

using kel::Interprocess::HelperFunctions::BoundedBinaryIArchive;
// Boost's compiled library instantiates these templates only for its own archive types, so this
// class needs them here, from the .ipp files included above.
template class detail::archive_serializer_map<BoundedBinaryIArchive>;
template class basic_binary_iprimitive<BoundedBinaryIArchive, char, std::char_traits<char>>;
template class basic_binary_iarchive<BoundedBinaryIArchive>;
template class binary_iarchive_impl<BoundedBinaryIArchive, char, std::char_traits<char>>;

}  // namespace archive
}  // namespace boost
