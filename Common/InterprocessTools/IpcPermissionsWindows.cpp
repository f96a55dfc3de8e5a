// Windows: Boost.Interprocess keeps shared memory, message queues and named mutexes as files in its shared folder
// (under the machine's common application data folder), created with the SECURITY_ATTRIBUTES that the
// permissions carry. No creation mask narrows them afterwards, so nothing is applied after creation.
#include "Common/InterprocessTools/IpcPermissions.h"

#include "Common/Diagnostics/KelvaronReports.h"

#include <windows.h>

#include <atomic>
#include <vector>

namespace kel {
namespace Interprocess {

namespace {

// A security descriptor whose DACL has one entry: full access for the user the process runs as. Protected, so
// that a new file does not also take the entries its folder passes on: in the common application data folder
// those let every user of the machine read new files. Built once; lives as long as the process, since Boost
// only keeps a pointer to it.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity()
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user.resize((size + sizeof(DWORD) - 1) / sizeof(DWORD));
        const bool haveUser = size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
        CloseHandle(token);
        if (!haveUser) {
            return;
        }
        const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
        acl.resize((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD));
        ACL* const list = reinterpret_cast<ACL*>(acl.data());
        ready = InitializeAcl(list, aclSize, ACL_REVISION) &&
                AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
                InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) &&
                SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        attributes.nLength = sizeof(attributes);
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
    }

    // The attributes for a create call, or null when they could not be built.
    SECURITY_ATTRIBUTES* Attributes() { return ready ? &attributes : nullptr; }

private:
    std::vector<DWORD> user;  // TOKEN_USER, DWORD-aligned
    std::vector<DWORD> acl;   // the DACL, DWORD-aligned
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    bool ready = false;
};

SECURITY_ATTRIBUTES* OwnerOnlyAttributes() noexcept
{
    try {
        static OwnerOnlySecurity* const security = new OwnerOnlySecurity();
        return security->Attributes();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

boost::interprocess::permissions IpcObjectPermissions()
{
    boost::interprocess::permissions permissions;
    if ((IpcObjectMode() & 077) != 0) {
        permissions.set_unrestricted();
        return permissions;
    }
    if (SECURITY_ATTRIBUTES* const attributes = OwnerOnlyAttributes()) {
        permissions.set_permissions(attributes);
        return permissions;
    }
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        ReportWarning("The owner-only security descriptor could not be built; shared objects take the access their "
                      "folder passes on");
    }
    return permissions;
}

bool ApplyIpcModeToObject(const boost::interprocess::shared_memory_object&) { return true; }

bool ApplyIpcMode(const std::string&) { return true; }

bool ApplyIpcModeToSemaphore(const std::string&) { return true; }

std::string ForeignAccountOf(const std::string&) { return ""; }

std::string SharedMemoryEntry(const std::string&) { return ""; }

std::string SemaphoreEntry(const std::string&) { return ""; }

}  // namespace Interprocess
}  // namespace kel
