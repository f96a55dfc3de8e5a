// The access mode of new interprocess objects, as the environment sets it; applying it is the platform's part
// (IpcPermissionsLinux.cpp, IpcPermissionsWindows.cpp).
#include "Common/InterprocessTools/IpcPermissions.h"

#include "Common/Diagnostics/KelvaronReports.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace kel {
namespace Interprocess {

namespace {

constexpr mode_t OwnerOnlyMode = 0600;
constexpr const char* ModeVariable = "KELVARON_IPC_MODE";

}  // namespace

mode_t IpcObjectMode()
{
    const char* text = std::getenv(ModeVariable);
    if (text == nullptr || *text == '\0') {
        return OwnerOnlyMode;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 8);
    const bool onlyOctalDigits = std::string(text).find_first_not_of("01234567") == std::string::npos;
    if (!onlyOctalDigits || errno != 0 || *end != '\0' || value > 0777) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            ReportWarning(std::string("KELVARON_IPC_MODE is not an octal mode from 0 to 0777 (\"") + text +
                          "\"); shared objects are created owner-only (0600)");
        }
        return OwnerOnlyMode;
    }
    // The creating process itself must keep reading and writing what it made.
    return static_cast<mode_t>(value) | OwnerOnlyMode;
}

std::string NameHolderNote(const std::string& path)
{
    try {
        const std::string account = ForeignAccountOf(path);
        return account.empty() ? "" : " (the name is held by account " + account + ")";
    } catch (...) {
        return "";
    }
}

}  // namespace Interprocess
}  // namespace kel
