// Windows seam: see thread_only.hpp.
#pragma once
#include <boost/thread/thread_only.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
