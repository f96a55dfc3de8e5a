// Byte layouts of what lives in shared memory next to Boost.Interprocess's synchronisation objects: the remote
// memory control block and the channel buffers. Boost builds those objects from
// pthread types on Linux and from its own spin emulation on Windows (Boost 1.74 forces the emulation there), so
// a peer built for the same platform with the same Boost has them at the same fields, in the same order, with
// its platform's sizes. Each platform's table holds the offsets; the structs that use them assert against it.
#pragma once

#if defined(_WIN32)
#include "Common/InterprocessTools/internal/SharedLayoutWindows.h"
#else
#include "Common/InterprocessTools/internal/SharedLayoutPosix.h"
#endif
