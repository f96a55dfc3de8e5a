// Key of the calling thread, widened to 64 bits without sign: the key of its log handler and console queue.
#pragma once

#include "Common/Diagnostics/PlatformHelpers.h"

#include <boost/thread/thread_only.hpp>

namespace kel {
namespace internal {

inline long long CallingThreadKey() {
    return static_cast<long long>(getThreadId(boost::this_thread::get_id()));
}

}  // namespace internal
}  // namespace kel
