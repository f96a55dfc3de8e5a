/*
 * Runs tests in isolation on Linux, in a temporary working directory, with /dev/shm names cleaned
 * or locked, and with child processes bounded by deadlines. RunInChild and RunProgram follow a
 * child to its end and return everything it printed, while a PeerProcess runs beside the test and
 * is read, signalled and fed on demand. Both kinds share WaitPid, which looks for the end without
 * blocking, and ReadAll, which needs a non-blocking pipe end. A reaped PeerProcess is never
 * signalled again.
 */
#include "KelTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>

namespace kel {
namespace test {

namespace {

// An exit status keeps only the low 8 bits of the child's value, so a function returning 256 shows
// up as exitCode 0.
void FillResult(int status, ChildResult& result) {
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.signal = WTERMSIG(status);
    }
}

// Waits for pid for at most timeout; true with the status filled when it ended.
bool WaitPid(pid_t pid, std::chrono::milliseconds timeout, ChildResult& result) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG gives 0 while the child runs. The look comes before the deadline test, so a
        // timeout of 0 still checks once, which RunInChild relies on.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            FillResult(status, result);
            return true;
        }
        if (done < 0 && errno != EINTR) return true;  // not our child any more: nothing to wait for
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

// Appends until the pipe is empty, closed or failing. On a blocking descriptor it would wait until
// every writer had closed, so callers set O_NONBLOCK first.
void ReadAll(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace

TempWorkingDirectory::TempWorkingDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kel-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer ending in a null
    // character.
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    path_ = buffer.data();
    // The working directory belongs to the whole process, so nested objects must be destroyed in
    // reverse order for each to restore the right one.
    previous_ = boost::filesystem::current_path().string();
    boost::filesystem::current_path(path_);
}

TempWorkingDirectory::~TempWorkingDirectory() {
    boost::system::error_code ignored;
    boost::filesystem::current_path(previous_, ignored);
    // Tests may leave folders without write permission behind; give them back before removing.
    boost::filesystem::recursive_directory_iterator it(path_, ignored), end;
    // A folder gets its permissions before increment descends into it, since the descent needs
    // read and search rights. Errors end the walk quietly because a destructor must not throw.
    for (; !ignored && it != end; it.increment(ignored)) {
        boost::filesystem::permissions(it->path(), boost::filesystem::owner_all | boost::filesystem::add_perms,
                                       ignored);
    }
    boost::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> IpcCleanup::Entries() const {
    std::vector<std::string> entries;
    if (prefix_.empty()) return entries;  // never match everything
    DIR* dir = opendir("/dev/shm");
    if (!dir) return entries;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The 4 is the length of "sem.". With prefix "ab-1" both "ab-1x" and "sem.ab-1x" match,
        // and so does "ab-12"; a name shorter than the prefix compares unequal.
        if (name.compare(0, prefix_.size(), prefix_) == 0 ||
            name.compare(0, 4 + prefix_.size(), "sem." + prefix_) == 0) {
            entries.push_back(name);
        }
    }
    closedir(dir);
    return entries;
}

void IpcCleanup::RemoveNow() const {
    for (const std::string& name : Entries()) unlink(("/dev/shm/" + name).c_str());
}

FixedNamesLock::FixedNamesLock() {
    const char* const folder = "/dev/shm";
    // Close-on-exec: a peer program must not keep the lock after the test.
    fd_ = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot open ") + folder);
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // The destructor does not run when a constructor throws, so the descriptor is closed
            // here.
            close(fd_);
            throw std::runtime_error(std::string("cannot lock ") + folder);
        }
    }
}

// Closing releases the lock once no copy is left; a forked child that has not called exec shares
// it until it ends.
FixedNamesLock::~FixedNamesLock() { close(fd_); }

ChildResult RunInChild(const std::function<int()>& fn, std::chrono::milliseconds timeout) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Text still buffered at the fork would be copied into the child and printed twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        setvbuf(stdout, nullptr, _IONBF, 0);  // keep stdout and stderr in the order they were written
        int code = 1;
        // An exception must not unwind into the test code copied by the fork, so it becomes exit
        // code 99.
        try {
            code = fn();
        } catch (...) {
            code = 99;
        }
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the test process. It
        // does not flush stdio either, hence the fflush before it.
        _exit(code);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    // Each round waits up to 5 ms for output, drains it, then looks for the end. Draining all
    // along keeps a talkative child from blocking on a full pipe.
    while (!ended) {
        pollfd pfd{fds[0], POLLIN, 0};
        poll(&pfd, 1, 5);
        ReadAll(fds[0], result.output);
        ended = WaitPid(pid, 0ms, result);
        if (!ended && std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            WaitPid(pid, 10s, result);
            std::string output = std::move(result.output);
            // Resetting drops the SIGKILL sent here, so a timeout reports timedOut with signaled
            // false; the output is moved out first to survive.
            result = ChildResult{};
            result.output = std::move(output);
            result.timedOut = true;
            ended = true;
        }
    }
    // Picks up what the child wrote between the last drain and its end.
    ReadAll(fds[0], result.output);
    close(fds[0]);
    return result;
}

ChildResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
    return RunInChild(
        [&] {
            // execv takes non-const pointers but does not change the strings. It returns only on
            // failure, and the child then exits with 127.
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            return 127;
        },
        timeout);
}

// Role "server" with args {"x"} becomes the command line: /proc/self/exe --kel-role server x.
PeerProcess::PeerProcess(const std::string& role, const std::vector<std::string>& args)
    : PeerProcess("/proc/self/exe", [&] {
          std::vector<std::string> words{"/proc/self/exe", "--kel-role", role};
          words.insert(words.end(), args.begin(), args.end());
          return words;
      }(), false) {}

std::unique_ptr<PeerProcess> PeerProcess::Program(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    return std::unique_ptr<PeerProcess>(new PeerProcess(path, std::move(words), true));
}

PeerProcess::PeerProcess(const std::string& path, std::vector<std::string> words, bool withInput) {
    int fds[2];
    int input[2] = {-1, -1};
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    if (withInput && pipe(input) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    // The pointers refer into words, which must stay unchanged until execv. Building them before
    // the fork leaves the child only system calls to make, with no allocation.
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        if (withInput) {
            // If the child kept this write end, it would never see the end of its own input after
            // CloseInput.
            close(input[1]);
            dup2(input[0], STDIN_FILENO);
            close(input[0]);
        }
        execv(path.c_str(), argv.data());
        _exit(126);
    }
    close(fds[1]);
    stdoutFd_ = fds[0];
    fcntl(stdoutFd_, F_SETFL, O_NONBLOCK);
    if (withInput) {
        close(input[0]);
        stdinFd_ = input[1];
    }
}

PeerProcess::~PeerProcess() {
    if (!reaped_) Kill();
    if (stdoutFd_ >= 0) close(stdoutFd_);
    if (stdinFd_ >= 0) close(stdinFd_);
}

void PeerProcess::ReadAvailable(int waitMilliseconds) {
    if (stdoutFd_ < 0) return;
    pollfd pfd{stdoutFd_, POLLIN, 0};
    poll(&pfd, 1, waitMilliseconds);
    ReadAll(stdoutFd_, output_);
}

// Once reaped, the pid may belong to another process, so nothing is sent.
void PeerProcess::Signal(int signal) const {
    if (!reaped_) kill(pid_, signal);
}

// A pipe may take only part of the text, so the loop goes on from written; it blocks while the
// pipe is full. SIGPIPE stays ignored in this process afterwards.
bool PeerProcess::WriteInput(const std::string& text) {
    if (stdinFd_ < 0) return false;
    signal(SIGPIPE, SIG_IGN);  // a program that has ended makes write fail instead of ending the test
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = write(stdinFd_, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

void PeerProcess::CloseInput() {
    if (stdinFd_ >= 0) close(stdinFd_);
    // With -1, a second call does nothing, WriteInput returns false and the destructor skips the
    // close.
    stdinFd_ = -1;
}

bool PeerProcess::WaitForEnd(std::chrono::milliseconds timeout) { return WaitPid(pid_, timeout, result_); }

ChildResult PeerProcess::Kill() {
    if (!reaped_) {
        // A peer that has already ended but is not yet reaped keeps its real exit status, as
        // SIGKILL no longer affects it.
        kill(pid_, SIGKILL);
        reaped_ = WaitPid(pid_, 10s, result_);
    }
    return Wait(0ms);
}

bool WaitUntilStopped(pid_t pid, std::chrono::milliseconds timeout) {
    const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
    return WaitUntil(
        [&] {
            // The state follows the command name, which is in parentheses and may itself hold ") ".
            const std::string stat = ReadFile(statPath);
            // For "7 (a) b) T 1" the last ')' is at index 7, and the state 'T' is at index 9, past
            // one space. An empty text gives false.
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size()) return false;
            const char state = stat[close + 2];
            return state == 'T' || state == 't';
        },
        timeout, 1ms);
}

// ready() is evaluated while the peer is stopped, so the peer cannot change the answer meanwhile.
// On true the peer stays stopped, and the caller sends SIGCONT to let it go on.
bool StopPeerWhen(PeerProcess& peer, const std::function<bool()>& ready) {
    for (int look = 0; look < 100; ++look) {
        peer.Signal(SIGSTOP);
        if (!WaitUntilStopped(peer.Pid())) return false;
        if (ready()) return true;
        peer.Signal(SIGCONT);
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string ReadOpenFile(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) return ReadFile(path);
    std::string text;
    if (DIR* descriptors = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(descriptors)) {
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            char target[4096];
            const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
            if (length <= 0) continue;
            // The link of a removed file reads as its old path followed by " (deleted)", so the
            // path is searched for within the target. readlink adds no terminating null, hence the
            // explicit length.
            if (std::string(target, static_cast<size_t>(length)).find(path) != std::string::npos) {
                text = ReadFile(link);
                break;
            }
        }
        closedir(descriptors);
    }
    return text;
}

std::size_t ThreadCount() {
    std::size_t count = 0;
    std::error_code error;
    // The error_code forms end the loop instead of throwing; if the folder cannot be opened the
    // count is 0.
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

}  // namespace test
}  // namespace kel
