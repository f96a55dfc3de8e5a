// Helpers shared by the frame transfer tests.
#pragma once

#include "Common/Diagnostics/KelvaronConsole.h"
#include "KelTestSupport.h"

#include <string>

namespace kel {
namespace test {

// Everything this process wrote to its console log so far (warning reports land there).
inline std::string ConsoleLog()
{
    auto* console = kel::DefaultKelvaronConsole::GetConsole();
    console->FlushLogFile(false);
    return ReadFile(console->GetLogFilePath());
}

// How often text occurs in haystack.
inline std::size_t CountOf(const std::string& haystack, const std::string& text)
{
    std::size_t count = 0;
    for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++count;
    return count;
}

}  // namespace test
}  // namespace kel
