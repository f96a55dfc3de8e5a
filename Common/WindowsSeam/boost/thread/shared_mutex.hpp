// Windows seam: boost::shared_mutex is std::shared_mutex.
#pragma once
#include <boost/thread/locks.hpp>

#include <shared_mutex>

namespace boost {
using shared_mutex = std::shared_mutex;
}  // namespace boost
