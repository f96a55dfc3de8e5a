/*
 * Lists the shared-memory files in Boost.Interprocess's folder that start with a prefix and belong
 * to the current user, and explains a missing registry value that the folder's name depends on.
 * Ownership is decided by comparing each file's owner SID with the user SID from the process
 * token. Both entry points are noexcept: failures end in an empty or shorter result.
 */
#include "Common/InterprocessTools/internal/SharedObjectFolder.h"

#include <boost/interprocess/detail/shared_dir_helpers.hpp>

#include <windows.h>
#include <aclapi.h>

#include <vector>

namespace kel {
namespace Interprocess {

namespace {

// Relative to HKEY_LOCAL_MACHINE; the lookup and the advice text share it, so they name the same
// key.
constexpr const char* BootIdKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters";

// The user of this process's token; empty when it cannot be read.
std::vector<DWORD> TokenUserBuffer() {
    std::vector<DWORD> buffer;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buffer;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The call above only asks for the size, which is rounded up to whole DWORDs: 44 bytes need 11
    // elements, 45 need 12.
    buffer.resize((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) buffer.clear();
    CloseHandle(token);
    return buffer;
}

bool OwnedBy(const std::string& path, PSID user) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    // The owner SID points into the descriptor, so it is compared before the descriptor is freed.
    const bool owned = owner != nullptr && EqualSid(owner, user);
    LocalFree(descriptor);
    return owned;
}

}  // namespace

std::string SharedObjectFolderProblem() noexcept {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, BootIdKey, "BootId", RRF_RT_REG_DWORD, nullptr, &value, &size) ==
        ERROR_SUCCESS)
        return std::string();
    try {
        // The text starts with a semicolon so that it can be appended to another error message.
        return std::string("; the registry value BootId is missing (HKEY_LOCAL_MACHINE\\") + BootIdKey +
               "), which Boost.Interprocess names its folder of shared objects after: Windows writes it at boot, a "
               "new Wine prefix lacks it. Add it (reg add \"HKLM\\" + BootIdKey +
               "\" /v BootId /t REG_DWORD /d 1 /f, under Wine: wine reg add ...) or use the Wine prefix that "
               "make test-windows prepared";
    } catch (...) {
        return std::string();
    }
}

std::vector<std::string> OwnSharedObjectNames(const std::string& prefix) noexcept {
    std::vector<std::string> names;
    try {
        const std::vector<DWORD> user = TokenUserBuffer();
        // Without a user no file can be shown to be ours, so none is listed.
        if (user.empty()) return names;
        // The SID lies inside the token buffer, which therefore has to stay alive through the
        // whole search.
        const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
        std::string folder;
        boost::interprocess::ipcdetail::get_shared_dir(folder);
        WIN32_FIND_DATAA found{};
        const HANDLE search = FindFirstFileA((folder + "\\" + prefix + "*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return names;
        do {
            const std::string name = found.cFileName;
            // The prefix is compared again because the Windows search ignores case and can also
            // match short 8.3 names. The owner lookup comes last, so it is made just for files
            // that passed the cheaper tests.
            if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                name.compare(0, prefix.size(), prefix) == 0 && OwnedBy(folder + "\\" + name, sid))
                names.push_back(name);
        } while (FindNextFileA(search, &found));
        FindClose(search);
    } catch (...) {
        // Out of memory, or no shared folder: the names found so far.
    }
    return names;
}

}  // namespace Interprocess
}  // namespace kel
