// The size of long that an archive header announces, written down per platform rather than taken from the
// library: 8 on x86-64 Linux (LP64), 4 on x64 Windows (LLP64). A peer's Boost refuses a header that announces
// another size than its own, so an archive written on the other platform is refused.
#pragma once

namespace kel {
namespace test {

#if defined(_WIN32)
constexpr unsigned char kArchiveLongSize = 4;
constexpr unsigned char kOtherPlatformArchiveLongSize = 8;
#else
constexpr unsigned char kArchiveLongSize = 8;
constexpr unsigned char kOtherPlatformArchiveLongSize = 4;
#endif

}  // namespace test
}  // namespace kel
