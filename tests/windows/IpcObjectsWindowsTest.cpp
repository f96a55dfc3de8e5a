// Named IPC objects of the Windows build: the security descriptor the file behind each kind of object gets (owner
// only by default, unrestricted when KELVARON_IPC_MODE widens the mode), and which object a name names, so that a
// name is removed only while it still names the object a process knows. Wine stores and returns the security
// descriptors but does not enforce them, so the tests read them back instead of trying another account.
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "Common/InterprocessTools/IpcPermissions.h"
#include "Common/InterprocessTools/internal/ShmObjectIdentity.h"

#include "WindowsTestSupport.h"

#include <boost/interprocess/detail/shared_dir_helpers.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include <aclapi.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bi = boost::interprocess;
using kel::Interprocess::IpcObjectPermissions;
using kel::Interprocess::MemCopy;
using kel::Interprocess::OperationTimeout;
using kel::Interprocess::ShmObjectIdentity;

namespace {

std::string UniqueObjectName(const std::string& kind)
{
    static int counter = 0;
    return "/KelObj" + kind + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter);
}

// One kind of named object: how it is made with the library's permissions, and how its name is removed.
struct ObjectKind {
    const char* kind;
    std::function<std::shared_ptr<void>(const std::string& name)> create;
    std::function<void(const std::string& name)> remove;
    std::function<ShmObjectIdentity(const std::string& name)> identityOfName;
};

const std::vector<ObjectKind>& Kinds()
{
    static const std::vector<ObjectKind> kinds = {
        {"SharedMemory",
         [](const std::string& name) {
             auto object = std::make_shared<bi::shared_memory_object>(bi::create_only, name.c_str(), bi::read_write,
                                                                      IpcObjectPermissions());
             object->truncate(4096);
             return std::shared_ptr<void>(object);
         },
         [](const std::string& name) { bi::shared_memory_object::remove(name.c_str()); },
         [](const std::string& name) { return ShmObjectIdentity::OfSharedMemory(name); }},
        {"MessageQueue",
         [](const std::string& name) {
             return std::shared_ptr<void>(std::make_shared<bi::message_queue>(bi::create_only, name.c_str(), 4, 64,
                                                                              IpcObjectPermissions()));
         },
         [](const std::string& name) { bi::message_queue::remove(name.c_str()); },
         [](const std::string& name) { return ShmObjectIdentity::OfSharedMemory(name); }},
        {"NamedMutex",
         [](const std::string& name) {
             return std::shared_ptr<void>(
                 std::make_shared<bi::named_mutex>(bi::create_only, name.c_str(), IpcObjectPermissions()));
         },
         [](const std::string& name) { bi::named_mutex::remove(name.c_str()); },
         [](const std::string& name) { return ShmObjectIdentity::OfNamedMutex(name); }},
    };
    return kinds;
}

// The file Boost keeps for a name, as Boost builds its path.
std::string FileOf(const std::string& name)
{
    std::string path;
    bi::ipcdetail::shared_filepath(name.c_str(), path);
    return path;
}

using Sid = std::vector<unsigned char>;

Sid SidBytes(const void* sid)
{
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return Sid(bytes, bytes + GetLengthSid(const_cast<void*>(sid)));
}

// The user the process runs as.
Sid ProcessUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<DWORD> user((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    const bool read = size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    return read ? SidBytes(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) : Sid{};
}

Sid WellKnownSid(WELL_KNOWN_SID_TYPE type)
{
    std::vector<DWORD> sid(SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1);
    DWORD size = static_cast<DWORD>(sid.size() * sizeof(DWORD));
    return CreateWellKnownSid(type, nullptr, sid.data(), &size) ? SidBytes(sid.data()) : Sid{};
}

// The access-allowed entries of a file's DACL, as GetNamedSecurityInfo returns it.
struct FileAccess {
    bool read = false;      // the descriptor could be read
    bool nullDacl = false;  // no DACL: every account may do everything
    std::vector<std::pair<Sid, ACCESS_MASK>> allowed;
};

FileAccess AccessOf(const std::string& path)
{
    FileAccess access;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        return access;
    }
    access.read = true;
    access.nullDacl = dacl == nullptr;
    for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (GetAce(dacl, index, &entry) && static_cast<ACE_HEADER*>(entry)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            access.allowed.emplace_back(SidBytes(&allowed->SidStart), allowed->Mask);
        }
    }
    LocalFree(descriptor);
    return access;
}

// Sets or clears KELVARON_IPC_MODE for one scope (null: unset).
class IpcModeSetting {
public:
    explicit IpcModeSetting(const char* value) { _putenv_s("KELVARON_IPC_MODE", value == nullptr ? "" : value); }
    ~IpcModeSetting() { _putenv_s("KELVARON_IPC_MODE", ""); }
};

// Removes the names a test made, also when it fails.
class IpcObjectsTest : public kel::test::TempDirTest {
protected:
    std::string NewName(const ObjectKind& kind)
    {
        made.emplace_back(&kind, UniqueObjectName(kind.kind));
        kind.remove(made.back().second);
        return made.back().second;
    }
    void TearDown() override
    {
        for (const auto& entry : made) entry.first->remove(entry.second);
        kel::test::TempDirTest::TearDown();
    }

private:
    std::vector<std::pair<const ObjectKind*, std::string>> made;
};

// Windows returns the DACL as given: owner-only is one entry for the user, widened is no DACL. Wine keeps no
// DACL: it turns the given one into Unix mode bits (narrowed by the umask) and shows those as entries for the
// owner, LocalSystem (always) and Everyone (read, when others may read). The checks hold for both: owner-only
// grants no one but the user (and LocalSystem, which may open anything on Windows anyway), widened lets Everyone
// read at least. Boost's default (no security attributes) fails the first: under Wine and in the common
// application data folder of Windows every user may read such a file.
TEST_F(IpcObjectsTest, FileOfEachObjectIsOwnerOnlyUnlessTheModeGrantsGroupOrOthers)
{
    const Sid user = ProcessUserSid();
    const Sid system = WellKnownSid(WinLocalSystemSid);
    const Sid everyone = WellKnownSid(WinWorldSid);
    ASSERT_FALSE(user.empty());
    ASSERT_FALSE(everyone.empty());
    struct Case {
        const char* mode;  // null: unset
        bool ownerOnly;
    };
    const Case cases[] = {
        {nullptr, true}, {"0600", true}, {"0700", true}, {"not octal", true},
        {"0640", false}, {"0660", false}, {"0604", false}, {"0666", false},
    };
    for (const Case& c : cases) {
        const IpcModeSetting setting(c.mode);
        for (const ObjectKind& kind : Kinds()) {
            SCOPED_TRACE(std::string(kind.kind) + " KELVARON_IPC_MODE=" + (c.mode == nullptr ? "(unset)" : c.mode));
            const std::string name = NewName(kind);
            const auto object = kind.create(name);
            const FileAccess access = AccessOf(FileOf(name));
            ASSERT_TRUE(access.read);
            bool userReadsAndWrites = false;
            bool othersAllowed = access.nullDacl;
            bool everyoneReads = access.nullDacl;
            for (const auto& entry : access.allowed) {
                const ACCESS_MASK readWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
                if (entry.first == user) userReadsAndWrites |= (entry.second & readWrite) == readWrite;
                if (entry.first != user && entry.first != system) othersAllowed = true;
                if (entry.first == everyone) everyoneReads |= (entry.second & FILE_GENERIC_READ) == FILE_GENERIC_READ;
            }
            if (c.ownerOnly) {
                EXPECT_TRUE(userReadsAndWrites);
                EXPECT_FALSE(othersAllowed) << "only the process's user may use the object";
            } else {
                EXPECT_TRUE(everyoneReads) << "a widened mode opens the object to every account";
            }
        }
    }
}

TEST_F(IpcObjectsTest, IdentityOfANameFollowsTheObjectItNames)
{
    for (const ObjectKind& kind : Kinds()) {
        SCOPED_TRACE(kind.kind);
        const std::string name = NewName(kind);
        EXPECT_FALSE(kind.identityOfName(name).Known()) << "a name that names nothing";

        auto first = kind.create(name);
        const ShmObjectIdentity firstIdentity = kind.identityOfName(name);
        ASSERT_TRUE(firstIdentity.Known());
        EXPECT_EQ(kind.identityOfName(name), firstIdentity) << "the same object each time";

        // Another process removes the name and makes a new object of it while the first is still open.
        kind.remove(name);
        EXPECT_FALSE(kind.identityOfName(name).Known());
        auto second = kind.create(name);
        const ShmObjectIdentity secondIdentity = kind.identityOfName(name);
        ASSERT_TRUE(secondIdentity.Known());
        EXPECT_FALSE(secondIdentity == firstIdentity) << "the name now names another object";

        first.reset();
        EXPECT_EQ(kind.identityOfName(name), secondIdentity) << "closing the first object leaves the second";
    }
}

TEST_F(IpcObjectsTest, OpenSharedMemoryObjectIsWhatItsNameNamed)
{
    const ObjectKind& kind = Kinds().front();
    const std::string name = NewName(kind);
    bi::shared_memory_object created(bi::create_only, name.c_str(), bi::read_write, IpcObjectPermissions());
    const ShmObjectIdentity ofObject = ShmObjectIdentity::Of(created);
    ASSERT_TRUE(ofObject.Known());
    EXPECT_EQ(ShmObjectIdentity::OfSharedMemory(name), ofObject);
    bi::shared_memory_object opened(bi::open_only, name.c_str(), bi::read_write);
    EXPECT_EQ(ShmObjectIdentity::Of(opened), ofObject);
    EXPECT_TRUE(kel::Interprocess::ApplyIpcModeToObject(created)) << "nothing is left to apply after creation";

    // The name is made again: the open object is no longer what the name names.
    bi::shared_memory_object::remove(name.c_str());
    bi::shared_memory_object replacement(bi::create_only, name.c_str(), bi::read_write, IpcObjectPermissions());
    EXPECT_FALSE(ShmObjectIdentity::OfSharedMemory(name) == ofObject);
    EXPECT_EQ(ShmObjectIdentity::OfSharedMemory(name), ShmObjectIdentity::Of(replacement));
}

// The removal itself: a connection's teardown leaves the segment and set-up lock that a newer connection of the
// same name made after the names were removed under it (as a server's sweep of dead clients does).
TEST_F(IpcObjectsTest, TeardownLeavesNamesThatNowNameANewConnectionsObjects)
{
    const std::string name = UniqueObjectName("MemCopy").substr(1);
    struct NamesRemoved {
        std::string name;
        ~NamesRemoved() { MemCopy::RemoveNames(name); }
    } removed{name};
    const std::string segment = "/" + name;
    const std::string lock = segment + "InitMutex";

    auto first = std::make_unique<MemCopy>(name, 2048, OperationTimeout(1000), false);
    ASSERT_TRUE(first->isInitiated());
    const ShmObjectIdentity firstSegment = ShmObjectIdentity::OfSharedMemory(segment);
    ASSERT_TRUE(firstSegment.Known());
    // Wine numbers a file by its Unix inode, which a file made right after the last handle of a deleted one was
    // closed may take over (NTFS file ids carry a sequence number that changes on reuse). The first connection
    // holds its segment open; its set-up lock is held open here, as a peer in the middle of its set-up would.
    bi::named_mutex firstLockHeld(bi::open_only, lock.c_str());
    MemCopy::RemoveNames(name);
    auto second = std::make_unique<MemCopy>(name, 2048, OperationTimeout(1000), false);
    ASSERT_TRUE(second->isInitiated());
    const ShmObjectIdentity secondSegment = ShmObjectIdentity::OfSharedMemory(segment);
    const ShmObjectIdentity secondLock = ShmObjectIdentity::OfNamedMutex(lock);
    ASSERT_TRUE(secondSegment.Known());
    ASSERT_TRUE(secondLock.Known());
    ASSERT_FALSE(secondSegment == firstSegment);

    first.reset();
    EXPECT_EQ(ShmObjectIdentity::OfSharedMemory(segment), secondSegment)
        << "the first connection removed the second one's segment";
    EXPECT_EQ(ShmObjectIdentity::OfNamedMutex(lock), secondLock)
        << "the first connection removed the second one's set-up lock";
    second.reset();
    EXPECT_FALSE(ShmObjectIdentity::OfSharedMemory(segment).Known()) << "the second connection removes its own";
    EXPECT_FALSE(ShmObjectIdentity::OfNamedMutex(lock).Known());
}

}  // namespace
