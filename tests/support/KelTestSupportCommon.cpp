// The parts of the test support that need no fork, no /proc and no /dev/shm: built for Linux and for Windows
// (tests/windows), where the platform parts live beside them.
#include "KelTestSupport.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace kel {
namespace test {

namespace {

// The map is built at the first call, so a RoleRegistrar constructed during static initialization
// finds it ready whatever the order of the source files.
std::map<std::string, RoleFunction>& Roles() {
    static std::map<std::string, RoleFunction> roles;
    return roles;
}

}  // namespace

// The process id keeps concurrent processes apart, the counter separates calls within one process,
// and the salt covers a later process that gets the same id. A forked child inherits the counter
// and salt, so there only the id differs.
std::string UniqueName(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}() % 100000;
    std::ostringstream name;
    name << prefix << "-" << getpid() << "-" << counter++ << "-" << salt;
    return name.str();
}

void IpcTest::SetUp() {
    TempDirTest::SetUp();
    ipcName_ = UniqueName(prefix_);
    // Constructing the cleanup already removes entries left under this prefix, so it has to
    // precede anything the test creates.
    cleanup_ = std::make_unique<IpcCleanup>(ipcName_);
}

void IpcTest::TearDown() {
    cleanup_.reset();
    TempDirTest::TearDown();
}

IpcCleanup::IpcCleanup(std::string prefix) : prefix_(std::move(prefix)) { RemoveNow(); }

IpcCleanup::~IpcCleanup() { RemoveNow(); }

// Registering a name twice keeps the later function, without a warning.
RoleRegistrar::RoleRegistrar(const char* name, RoleFunction function) { Roles()[name] = function; }

// True means a role was asked for and exitCode is set, even for an unknown role; false leaves
// exitCode untouched. With "--kel-role echo one two", the role receives {"one", "two"}.
bool RunRoleIfRequested(int argc, char** argv, int& exitCode) {
    if (argc < 3 || std::string(argv[1]) != "--kel-role") return false;
    const auto found = Roles().find(argv[2]);
    if (found == Roles().end()) {
        fprintf(stderr, "unknown test role %s\n", argv[2]);
        exitCode = 127;
        return true;
    }
    exitCode = found->second(std::vector<std::string>(argv + 3, argv + argc));
    return true;
}

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        // The condition may have come true since the look above, so it gets one last look at the
        // deadline. A zero timeout therefore still evaluates the predicate.
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(step);
    }
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool PeerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ReadAvailable(5);
        if (output_.find(text) != std::string::npos) return true;
        // The flag records that the end was collected, so neither this loop nor a later Wait waits
        // for the same process again.
        if (!reaped_ && WaitForEnd(0ms)) reaped_ = true;
        if (reaped_) {
            // The peer may have written between the read above and its end, so the rest is read
            // before the answer is final.
            ReadAvailable(0);
            return output_.find(text) != std::string::npos;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

std::string PeerProcess::Output() {
    ReadAvailable(0);
    return output_;
}

// A timeout leaves the peer running and unreaped, so Wait can be called again; that result carries
// no output. Once the peer is reaped, further calls return the stored result at once.
ChildResult PeerProcess::Wait(std::chrono::milliseconds timeout) {
    if (!reaped_) {
        reaped_ = WaitForEnd(timeout);
        if (!reaped_) {
            ChildResult late;
            late.timedOut = true;
            return late;
        }
    }
    ReadAvailable(0);
    ChildResult result = result_;
    result.output = output_;
    return result;
}

}  // namespace test
}  // namespace kel
