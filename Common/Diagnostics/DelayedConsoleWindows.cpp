// Windows part of the delayed console: colours through the console text attribute.
#ifdef _WIN32

#include "Common/Diagnostics/internal/ConsoleTextAttributeWindows.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"

#include <windows.h>

#include <atomic>

namespace kel {
namespace internal {
namespace {

// Null means the real console; atomic because a writing thread may race with a change of sink.
std::atomic<void (*)(unsigned short)> textAttributeSink{nullptr};

}  // namespace

// A single load serves both the test and the call, so clearing the sink in between cannot cause a
// call through null.
void WriteTextAttribute(unsigned short attribute) {
    if (auto* const sink = textAttributeSink.load()) sink(attribute);
    else SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE), attribute);
}

void SetTextAttributeSinkForTesting(void (*sink)(unsigned short attribute)) { textAttributeSink.store(sink); }

ConsoleMessage::Color SharedQueueColor() { return 7; }

void AnnounceConsole() {}

// Only the low 16 bits reach the attribute: 0x1000A is written as 0x000A.
void SetTextColor(ConsoleMessage::Color color) { WriteTextAttribute(static_cast<unsigned short>(color & 0xFFFF)); }

bool UsesTextColor() { return true; }

}  // namespace internal
}  // namespace kel

#endif  // _WIN32
