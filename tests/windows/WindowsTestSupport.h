// Test support of the Windows build (the Linux support in tests/support forks and uses POSIX objects): a fixture
// that runs each test in a fresh temporary working directory, and the test binary re-launched as a child process.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

namespace kel {
namespace test {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous = std::filesystem::current_path();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = std::filesystem::temp_directory_path() /
                 ("kel-" + std::to_string(GetCurrentProcessId()) + "-" + info->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::filesystem::current_path(folder);
    }
    void TearDown() override {
        std::filesystem::current_path(previous);
        RemoveTree(folder);
    }
    std::string WorkDir() const { return folder.string(); }

private:
    // Removes what it can: a folder the process-wide console still marks stays (with its parents) until the
    // process ends. std::filesystem::remove_all does not return on such a tree under Wine.
    static void RemoveTree(const std::filesystem::path& tree) {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(tree, error), end; !error && entry != end;
             entry.increment(error)) {
            std::error_code ignored;
            if (entry->is_directory(ignored)) RemoveTree(entry->path());
            else std::filesystem::remove(entry->path(), ignored);
        }
        std::filesystem::remove(tree, error);
    }

    std::filesystem::path previous;
    std::filesystem::path folder;
};

// The test binary started again with one role argument (see WindowsTestMain.cpp); the process handle is closed
// (and a still running child ended) on destruction.
class ChildProcess {
public:
    explicit ChildProcess(const std::string& role);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    long long Pid() const { return static_cast<long long>(info.dwProcessId); }
    // Waits at most timeoutMs for the end; true when it ended.
    bool WaitForEnd(DWORD timeoutMs) const { return WaitForSingleObject(info.hProcess, timeoutMs) == WAIT_OBJECT_0; }
    DWORD ExitCode() const;

private:
    PROCESS_INFORMATION info{};
};

}  // namespace test
}  // namespace kel
