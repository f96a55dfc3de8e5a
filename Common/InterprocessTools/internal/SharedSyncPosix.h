// Linux: Boost's process-shared mutex and condition are pthread objects. The peer can overwrite them, so these
// call pthread directly and return its errors as failures, where Boost's wrappers assert (debug builds) or throw.
// Included through SharedSync.h only.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/posix/ptime_to_timespec.hpp>

#include <pthread.h>

namespace kel {
namespace Interprocess {

// Boost's process-shared mutex and condition are a pthread_mutex_t and a pthread_cond_t and nothing else.
inline pthread_mutex_t* NativeMutex(boost::interprocess::interprocess_mutex& mutex)
{
    return reinterpret_cast<pthread_mutex_t*>(&mutex);
}
inline pthread_cond_t* NativeCondition(boost::interprocess::interprocess_condition& condition)
{
    return reinterpret_cast<pthread_cond_t*>(&condition);
}

// A lock on one shared mutex, released when it goes out of scope if it was obtained.
class SharedLock {
public:
    explicit SharedLock(boost::interprocess::interprocess_mutex& mutex) : native(NativeMutex(mutex)) {}
    ~SharedLock() { Unlock(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

    // False when the deadline passed first or the mutex is unusable.
    bool LockUntil(const boost::posix_time::ptime& deadline)
    {
        if (deadline.is_pos_infinity()) {
            owned = pthread_mutex_lock(native) == 0;
        } else {
            const timespec limit = boost::interprocess::ipcdetail::ptime_to_timespec(deadline);
            owned = pthread_mutex_timedlock(native, &limit) == 0;
        }
        return owned;
    }
    void Unlock()
    {
        if (owned) {
            pthread_mutex_unlock(native);
            owned = false;
        }
    }
    bool Owns() const { return owned; }
    pthread_mutex_t* Native() const { return native; }

private:
    pthread_mutex_t* native;
    bool owned = false;
};

// Waits on the condition with the lock held (and released meanwhile). True when woken, possibly spuriously; false
// when the deadline passed or the condition is unusable.
inline bool WaitUntil(boost::interprocess::interprocess_condition& condition, SharedLock& lock,
                      const boost::posix_time::ptime& deadline)
{
    if (!lock.Owns()) {
        return false;
    }
    if (deadline.is_pos_infinity()) {
        return pthread_cond_wait(NativeCondition(condition), lock.Native()) == 0;
    }
    const timespec limit = boost::interprocess::ipcdetail::ptime_to_timespec(deadline);
    return pthread_cond_timedwait(NativeCondition(condition), lock.Native(), &limit) == 0;
}

inline void WakeAll(boost::interprocess::interprocess_condition& condition)
{
    pthread_cond_broadcast(NativeCondition(condition));
}

}  // namespace Interprocess
}  // namespace kel
