// Deadline arithmetic of the remote memory service and the command transport, in one place.
//
// Boost.Interprocess 1.74 waits on absolute wall-clock times (boost::posix_time::ptime, UTC). Every limit is first
// capped at LongestLimitMs: anything longer is as good as no limit, and the cap keeps every deadline and every
// supervision period derived from a limit (up to ten times the limit, in nanoseconds) within 64 bits.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>

namespace kel {
namespace Interprocess {
// Ten years: the longest limit taken literally.
constexpr long long LongestLimitMs = 10LL * 365 * 24 * 3600 * 1000;

// A limit in milliseconds capped at LongestLimitMs (negative values are kept: callers give them their meaning).
constexpr long long CappedLimit(long long milliseconds) noexcept { return std::min(milliseconds, LongestLimitMs); }

// The absolute wall-clock time milliseconds (capped) from now.
inline boost::posix_time::ptime DeadlineAfter(long long milliseconds)
{
    return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(CappedLimit(milliseconds));
}

}  // namespace Interprocess
}  // namespace kel
