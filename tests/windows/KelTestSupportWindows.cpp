// Windows variants of the platform parts of tests/support (KelTestSupport.h): temporary working directories,
// cleanup of Boost.Interprocess's objects (files in its shared folder, not /dev/shm) and peer processes started
// with CreateProcess (a program given by path gets a pipe as its standard input). What needs signals or /proc (RunInChild, Signal, WaitUntilStopped, StopPeerWhen,
// ThreadCount) or the lock of the fixed names (FixedNamesLock) has no variant: a test that uses it does not link here.
#include "KelTestSupport.h"

#include <boost/interprocess/detail/shared_dir_helpers.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kel {
namespace test {

namespace {

// What a peer ended by Kill reports: the signal that ends it on Linux (Windows has no SIGKILL).
constexpr int kKillSignal = 9;

// Removes what it can: a folder the process-wide console still marks stays (with its parents) until the process
// ends. std::filesystem::remove_all does not return on such a tree under Wine.
void RemoveTree(const std::filesystem::path& tree) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(tree, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code ignored;
        if (entry->is_directory(ignored)) RemoveTree(entry->path());
        else std::filesystem::remove(entry->path(), ignored);
    }
    std::filesystem::remove(tree, error);
}

// One argument of a command line, quoted as the C run time's parser reads it back.
std::string Quoted(const std::string& word) {
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

HANDLE InheritableCopy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// Waits at most timeout for the process; true with the exit code filled when it ended.
bool WaitProcess(void* process, std::chrono::milliseconds timeout, ChildResult& result) {
    if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    result.exited = true;
    result.exitCode = static_cast<int>(code);
    return true;
}

}  // namespace

TempWorkingDirectory::TempWorkingDirectory() {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / UniqueName("kel-test");
    if (!std::filesystem::create_directory(folder)) throw std::runtime_error("cannot make " + folder.string());
    path_ = folder.string();
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(folder);
}

TempWorkingDirectory::~TempWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    RemoveTree(path_);
}

std::vector<std::string> IpcCleanup::Entries() const {
    std::vector<std::string> entries;
    if (prefix_.empty()) return entries;  // never match everything
    std::string folder;
    boost::interprocess::ipcdetail::get_shared_dir(folder);
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.compare(0, prefix_.size(), prefix_) == 0) entries.push_back(name);
    }
    return entries;
}

void IpcCleanup::RemoveNow() const {
    // Boost's own removal: a file another process still maps is marked for deletion instead of failing.
    for (const std::string& name : Entries()) boost::interprocess::shared_memory_object::remove(name.c_str());
}

// Windows does not remove a file that is open (the C run time opens files without FILE_SHARE_DELETE), so the
// path still names it.
std::string ReadOpenFile(const std::string& path) { return ReadFile(path); }

PeerProcess::PeerProcess(const std::string& role, const std::vector<std::string>& args)
    : PeerProcess(
          [] {
              char executable[MAX_PATH] = {};
              GetModuleFileNameA(nullptr, executable, MAX_PATH);
              return std::string(executable);
          }(),
          [&] {
              std::vector<std::string> words{"", "--kel-role", role};
              words.insert(words.end(), args.begin(), args.end());
              return words;
          }(),
          false) {}

std::unique_ptr<PeerProcess> PeerProcess::Program(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    return std::unique_ptr<PeerProcess>(new PeerProcess(path, std::move(words), true));
}

PeerProcess::PeerProcess(const std::string& path, std::vector<std::string> words, bool withInput) {
    words.at(0) = path;
    std::string commandLine;
    for (const std::string& word : words) commandLine += (commandLine.empty() ? "" : " ") + Quoted(word);

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE inputRead = nullptr;
    HANDLE inputWrite = nullptr;
    if (withInput) {
        if (!CreatePipe(&inputRead, &inputWrite, &inheritable, 0)) throw std::runtime_error("CreatePipe failed");
        SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
    }
    HANDLE errorCopy = InheritableCopy(GetStdHandle(STD_ERROR_HANDLE));

    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead;
    startup.hStdOutput = writeEnd;
    startup.hStdError = errorCopy ? errorCopy : writeEnd;
    PROCESS_INFORMATION info{};
    std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back('\0');
    fflush(nullptr);
    const BOOL started = CreateProcessA(path.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &info);
    CloseHandle(writeEnd);
    if (errorCopy) CloseHandle(errorCopy);
    if (inputRead) CloseHandle(inputRead);
    if (!started) {
        CloseHandle(readEnd);
        if (inputWrite) CloseHandle(inputWrite);
        throw std::runtime_error("cannot start " + commandLine);
    }
    if (inputWrite) stdinFd_ = _open_osfhandle(reinterpret_cast<intptr_t>(inputWrite), _O_WRONLY | _O_BINARY);
    CloseHandle(info.hThread);
    pid_ = static_cast<pid_t>(info.dwProcessId);
    process_ = info.hProcess;
    stdoutFd_ = _open_osfhandle(reinterpret_cast<intptr_t>(readEnd), _O_RDONLY | _O_BINARY);
}

PeerProcess::~PeerProcess() {
    if (!reaped_) Kill();
    CloseInput();
    if (stdoutFd_ >= 0) _close(stdoutFd_);
    CloseHandle(process_);
}

void PeerProcess::ReadAvailable(int waitMilliseconds) {
    if (stdoutFd_ < 0) return;
    const HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(stdoutFd_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return;  // the peer has ended
        if (available > 0) {
            std::string chunk(available, '\0');
            DWORD read = 0;
            if (!::ReadFile(pipe, &chunk[0], available, &read, nullptr)) return;
            output_.append(chunk, 0, read);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(1ms);
    }
}

bool PeerProcess::WriteInput(const std::string& text) {
    if (stdinFd_ < 0) return false;
    std::size_t written = 0;
    while (written < text.size()) {
        const int count = _write(stdinFd_, text.data() + written, static_cast<unsigned>(text.size() - written));
        if (count <= 0) return false;  // the program has ended
        written += static_cast<std::size_t>(count);
    }
    return true;
}

void PeerProcess::CloseInput() {
    if (stdinFd_ >= 0) _close(stdinFd_);
    stdinFd_ = -1;
}

bool PeerProcess::WaitForEnd(std::chrono::milliseconds timeout) { return WaitProcess(process_, timeout, result_); }

ChildResult PeerProcess::Kill() {
    if (!reaped_ && TerminateProcess(process_, 128 + kKillSignal) &&
        WaitForSingleObject(process_, 10000) == WAIT_OBJECT_0) {
        result_ = ChildResult{};
        result_.signaled = true;
        result_.signal = kKillSignal;
        reaped_ = true;
    }
    return Wait(0ms);
}

}  // namespace test
}  // namespace kel
