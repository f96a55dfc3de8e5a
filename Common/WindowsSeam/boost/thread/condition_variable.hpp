// Windows seam: boost::condition_variable and the clocks it waits on are the standard ones.
#pragma once
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <chrono>
#include <condition_variable>

namespace boost {
namespace chrono = std::chrono;
using condition_variable = std::condition_variable;
using cv_status = std::cv_status;
}  // namespace boost
