// Windows seam: the POSIX functions shared code calls, under their POSIX names (the reverse of what
// PlatformHelpers.h does for Linux). Included first in every source of the Windows build.
#pragma once

#include <time.h>

#ifdef __cplusplus
// Text of *time as ctime() gives it, into buffer (at least 26 bytes); buffer, or null on failure.
inline char* ctime_r(const time_t* time, char* buffer) {
    return ctime_s(buffer, 26, time) == 0 ? buffer : nullptr;
}
#endif
