// Windows platform helpers: process ids and liveness (exit code 259 reads as running), thread keys, naming a
// thread for a debugger, the executable's folder and environment variables.
#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/Diagnostics/internal/ThreadNamingWindows.h"

#include "WindowsTestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace {

using kel::test::ChildProcess;

TEST(PlatformHelpersWindowsTest, ProcessIdIsWidenedWithoutSign) {
    const long long pid = GetPIDCrossPlatform();
    // The cast through an unsigned type zero-extends the DWORD: an id of 0x80000000 must come out
    // as 2147483648, not as a negative number.
    EXPECT_EQ(pid, static_cast<long long>(static_cast<unsigned long long>(GetCurrentProcessId())));
    EXPECT_GT(pid, 0);
}

TEST(PlatformHelpersWindowsTest, IdsOutsideThirtyTwoBitsNameNoProcess) {
    const long long own = GetPIDCrossPlatform();
    struct Row {
        long long pid;
        bool running;
    };
    // With an own id of 1000, the last two rows are 4294968296 and -4294966296. Both keep 1000 in
    // their low 32 bits, so the range has to be checked before the id is narrowed, on both sides.
    const Row rows[] = {
        {own, true},
        {0, false},
        {-1, false},
        {own + (1LL << 32), false},  // would name this process once cut to 32 bits
        {own - (1LL << 32), false},
    };
    for (const Row& row : rows) EXPECT_EQ(IsPIDRunning(row.pid), row.running) << row.pid;
}

TEST(PlatformHelpersWindowsTest, EndedProcessReadsRunningOnlyWithExitCode259) {
    struct Row {
        int exitCode;
        bool running;
    };
    // 259 is STILL_ACTIVE, which GetExitCodeProcess also gives for a live process, so the two
    // cannot be told apart by exit code. 258 checks that its neighbour is not caught too.
    const Row rows[] = {{259, true}, {0, false}, {1, false}, {258, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.exitCode);
        const ChildProcess child("--exit-with " + std::to_string(row.exitCode));  // its handle keeps the id
        // The end has to be awaited first: a child still running would also show 259, and that row
        // would pass without testing an ended process.
        ASSERT_TRUE(child.WaitForEnd(30000));
        ASSERT_EQ(child.ExitCode(), static_cast<DWORD>(row.exitCode));
        EXPECT_EQ(IsPIDRunning(child.Pid()), row.running);
    }
}

TEST(PlatformHelpersWindowsTest, LiveChildReadsRunning) {
    // The child sleeps until the destructor ends it, so the zero timeout below only polls.
    const ChildProcess child("--stay");
    EXPECT_FALSE(child.WaitForEnd(0));
    EXPECT_TRUE(IsPIDRunning(child.Pid()));
}

TEST(PlatformHelpersWindowsTest, ThreadKeyIsTheWin32ThreadId) {
    EXPECT_EQ(getThreadId(boost::this_thread::get_id()), GetCurrentThreadId());
    DWORD inside = 0;
    boost::thread worker([&inside] { inside = GetCurrentThreadId(); });
    // The key is taken before join, since a joined boost::thread has the id of no thread, which
    // getThreadId rejects. The variable inside is read only after join, when the worker has surely
    // written it.
    const unsigned int key = getThreadId(worker.get_id());
    worker.join();
    EXPECT_EQ(key, inside);
    EXPECT_NE(key, GetCurrentThreadId());
    EXPECT_THROW(getThreadId(boost::thread::id()), std::invalid_argument);
}

// What the last thread-naming exception carried, seen by a handler that lets it go on.
struct SeenNaming {
    bool seen = false;
    // Starts at 1 so that the 0 expected later can only come from the handler.
    DWORD flags = 1;
    std::vector<ULONG_PTR> arguments;
} seenNaming;

LONG CALLBACK RecordNaming(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.ExceptionCode != 0x406D1388) return EXCEPTION_CONTINUE_SEARCH;
    seenNaming.seen = true;
    seenNaming.flags = record.ExceptionFlags;
    // Copied out, as the exception record is valid only while the exception is being handled.
    seenNaming.arguments.assign(record.ExceptionInformation, record.ExceptionInformation + record.NumberParameters);
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(PlatformHelpersWindowsTest, NamingRecordIsRaisedAndSwallowedWithoutADebugger) {
    // A debugger would get the exception ahead of the vectored handler and could consume it.
    ASSERT_FALSE(IsDebuggerPresent());
    void* const recorder = AddVectoredExceptionHandler(1, &RecordNaming);
    ASSERT_NE(recorder, nullptr);
    const char* const name = "FastDelayedConsole";
    kel::internal::RaiseThreadNameRecord(0x12345678u, name);  // returns: nothing ends the process
    // Removed before the assertions, because a failing ASSERT leaves the test at once and would
    // keep the handler registered.
    RemoveVectoredExceptionHandler(recorder);
    ASSERT_TRUE(seenNaming.seen);
    EXPECT_EQ(seenNaming.flags, 0u);
    // type 0x1000 (padded to a word), the name's address, then thread id and flags 0 sharing the third word
    ASSERT_EQ(seenNaming.arguments.size(), 3u);
    EXPECT_EQ(seenNaming.arguments[0], 0x1000u);
    EXPECT_EQ(seenNaming.arguments[1], reinterpret_cast<ULONG_PTR>(name));
    EXPECT_EQ(seenNaming.arguments[2], 0x12345678u);
}

TEST(PlatformHelpersWindowsTest, SetThreadNameWithoutADebuggerReturns) {
    SetThreadName(boost::this_thread::get_id(), "main");
    // getThreadId throws for this id, so the test passes only if that exception does not escape
    // SetThreadName.
    SetThreadName(boost::thread::id(), "no thread");  // no key: still no failure
}

TEST(PlatformHelpersWindowsTest, ExecutableFolderHasNoTrailingBackslash) {
    char module[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, module, MAX_PATH), 0u);
    const std::string executable = module;
    const std::string folder = getFullPathToCurrentExecutable();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '\\');
    // Ties the test to the binary's file name: renaming the executable breaks this line.
    EXPECT_EQ(folder + "\\windows_platform_test.exe", executable);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(PlatformHelpersWindowsTest, EnvironmentVariables) {
    EXPECT_NE(setEnvironmentVariable("KEL_WINDOWS_TEST_VARIABLE", "value 1"), 0);
    char value[64] = {};
    // Reads the Win32 environment block directly; a result of 0 would mean the variable never
    // reached it.
    ASSERT_GT(GetEnvironmentVariableA("KEL_WINDOWS_TEST_VARIABLE", value, sizeof(value)), 0u);
    EXPECT_STREQ(value, "value 1");
    EXPECT_EQ(getEnvironmentVariable("KEL_WINDOWS_TEST_VARIABLE"), "value 1");  // the C runtime's copy too
    EXPECT_EQ(getEnvironmentVariable("KEL_WINDOWS_TEST_UNSET_VARIABLE"), "");
}

}  // namespace
