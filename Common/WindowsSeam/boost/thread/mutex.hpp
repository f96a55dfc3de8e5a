// Windows seam: boost::mutex is std::mutex.
#pragma once
#include <boost/thread/locks.hpp>

#include <mutex>

namespace boost {
using mutex = std::mutex;
}  // namespace boost
