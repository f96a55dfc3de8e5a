// Fixed-capacity text record that is copied byte for byte into shared memory and command messages.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace kel {
namespace detail {
// Ends the process with the fatal report "String lenght exceeds " + capacity. Never returns.
[[noreturn]] void ReportSimpleStringOverflow(int capacity);
}  // namespace detail

// Byte image (little-endian), no padding inside, size rounded up to a multiple of 4:
//   0      int32      Length  number of characters held
//   4      char[N+1]  Text    the characters, then a 0 byte; the remaining bytes are zero when written here
//   5+N    0..3       padding (136 bytes in all for N = 128, 72 for N = 64)
// A record received from a peer is read only through CString(), which never reads past the record.
template <int N>
struct SimpleString {
    static_assert(N > 0, "a SimpleString holds at least one character");

    std::int32_t Length;
    char Text[N + 1];

    // Empty text; every byte of the record, padding included, is zero.
    SimpleString() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

    // Stores the bytes of text as they are (a 0 byte inside is copied and counted) and clears the rest of Text.
    // A text longer than N characters is fatal: the exception report "String lenght exceeds " + N ends the
    // process.
    SimpleString& operator=(const std::string& text) {
        if (text.size() > static_cast<std::size_t>(N)) detail::ReportSimpleStringOverflow(N);
        Length = static_cast<std::int32_t>(text.size());
        std::memset(Text, 0, sizeof(Text));
        if (!text.empty()) std::memcpy(Text, text.data(), text.size());
        return *this;
    }

    // The characters up to the first 0 byte, at most N + 1 of them: safe on any bytes a peer sent.
    std::string CString() const { return std::string(Text, ::strnlen(Text, sizeof(Text))); }
};

static_assert(sizeof(SimpleString<128>) == 136, "SimpleString<128> is 136 bytes inside the command message");
static_assert(sizeof(SimpleString<64>) == 72, "SimpleString<64> is 72 bytes inside the command message");
static_assert(alignof(SimpleString<128>) == 4, "SimpleString records sit at 4-byte offsets of the message");
static_assert(std::is_trivially_copyable<SimpleString<128>>::value,
              "SimpleString is copied byte for byte into shared memory");
static_assert(std::is_standard_layout<SimpleString<128>>::value, "SimpleString has a fixed byte layout");

}  // namespace kel
