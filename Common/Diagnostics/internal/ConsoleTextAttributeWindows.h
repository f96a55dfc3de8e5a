// Windows: where the consoles set the text attribute (colour bits as kel::ConsoleMessage::Color).
#pragma once

namespace kel {
namespace internal {

// Sets the text attribute of the console of standard output, or hands it to the sink a test installed.
void WriteTextAttribute(unsigned short attribute);
// Replaces where WriteTextAttribute goes; null restores the console of standard output.
void SetTextAttributeSinkForTesting(void (*sink)(unsigned short attribute));

}  // namespace internal
}  // namespace kel
