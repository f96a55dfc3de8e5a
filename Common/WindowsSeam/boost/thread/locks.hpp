// Windows seam: Boost's lock guards over the standard ones. An upgrade lock is taken exclusively at once, so its
// upgrade to a unique lock has nothing left to do (fewer readers run beside it; the exclusion is the same).
#pragma once

#include <mutex>
#include <shared_mutex>

namespace boost {

template <class Mutex>
using lock_guard = std::lock_guard<Mutex>;
template <class Mutex>
using unique_lock = std::unique_lock<Mutex>;
template <class Mutex>
using shared_lock = std::shared_lock<Mutex>;

template <class Mutex>
class upgrade_lock {
public:
    explicit upgrade_lock(Mutex& mutex) : held(mutex) {}

private:
    std::unique_lock<Mutex> held;
};

template <class Mutex>
class upgrade_to_unique_lock {
public:
    explicit upgrade_to_unique_lock(upgrade_lock<Mutex>&) {}
};

}  // namespace boost
