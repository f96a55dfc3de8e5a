// Windows: naming a thread for a debugger (the debugger's thread-naming exception).
#pragma once

namespace kel {
namespace internal {

// Raises the thread-naming exception 0x406D1388 with its record (type 0x1000, name, threadKey, flags 0) as
// three pointer-sized arguments, and swallows it after every other handler has seen it, so the call returns
// with or without a debugger. Never throws.
void RaiseThreadNameRecord(unsigned int threadKey, const char* name);

}  // namespace internal
}  // namespace kel
