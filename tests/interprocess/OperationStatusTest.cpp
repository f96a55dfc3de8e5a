/*
 * Pins down the value rules of the timeout and status types and the mode that new IPC objects get
 * from the environment. Timeouts and modes run through tables, where a trace of the input names
 * the failing row and the remaining rows still run. The timeout and status tests work on local
 * values only, while the mode test changes a process-wide variable and so must clear it before it
 * ends.
 */
#include "Common/InterprocessTools/IpcPermissions.h"
#include "Common/InterprocessTools/OperationStatus.h"

#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using kel::Interprocess::OperationStatus;
using kel::Interprocess::OperationTimeout;

TEST(OperationTimeoutTest, StoresCountsAndClampsBelowDefault)
{
    struct Case {
        long long given;
        long long stored;
        bool isDefault;
        bool isInfinite;
    };
    // Anything below -2 is stored as -2, so -5 reads back as the default, while -1 stays infinite
    // and 0 stays a real limit of zero. The 1LL << 40 row fails if the count ever passes through
    // 32 bits.
    const Case cases[] = {
        {-1000, -2, true, false}, {-5, -2, true, false},  {-3, -2, true, false},       {-2, -2, true, false},
        {-1, -1, false, true},    {0, 0, false, false},   {250, 250, false, false},
        {1LL << 40, 1LL << 40, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const OperationTimeout constructed(c.given);
        OperationTimeout assigned;
        assigned = c.given;
        // Construction and assignment are separate paths into the type, so both must clamp alike.
        for (const OperationTimeout& timeout : {constructed, assigned}) {
            EXPECT_EQ(static_cast<long long>(timeout), c.stored);
            EXPECT_EQ(timeout == OperationTimeout::Default, c.isDefault);
            EXPECT_EQ(timeout == OperationTimeout::Infinite, c.isInfinite);
        }
    }
}

TEST(OperationTimeoutTest, DefaultAndSpecialValues)
{
    EXPECT_EQ(static_cast<long long>(OperationTimeout()), -2);
    EXPECT_TRUE(OperationTimeout() == OperationTimeout::Default);
    OperationTimeout timeout(100);
    timeout = OperationTimeout::Infinite;
    EXPECT_EQ(static_cast<long long>(timeout), -1);
    timeout = OperationTimeout::Default;
    EXPECT_EQ(static_cast<long long>(timeout), -2);
    EXPECT_EQ(static_cast<long long>(OperationTimeout(OperationTimeout::Infinite)), -1);
}

TEST(OperationStatusTest, CodesDurationsAndComparison)
{
    const OperationStatus unset;
    EXPECT_FALSE(unset);
    EXPECT_EQ(unset.Get(), OperationStatus::Failed);
    EXPECT_EQ(unset.GetDuration(), -1.0);

    const OperationStatus success(OperationStatus::Success);
    EXPECT_TRUE(success);
    EXPECT_EQ(success.GetDuration(), -1.0);
    EXPECT_FALSE(OperationStatus(OperationStatus::TimedOut));

    OperationStatus measured(OperationStatus::Success, 12.5);
    // Assigning a bare code replaces the code only; the 12.5 measured earlier stays.
    measured = OperationStatus::TimedOut;
    EXPECT_EQ(measured.Get(), OperationStatus::TimedOut);
    EXPECT_EQ(measured.GetDuration(), 12.5);
    EXPECT_TRUE(measured == OperationStatus::TimedOut);
    // Equality looks at the code alone: durations 12.5 and 3.0 still match, while equal durations
    // with different codes do not.
    EXPECT_TRUE(measured == OperationStatus(OperationStatus::TimedOut, 3.0));
    EXPECT_FALSE(measured == OperationStatus(OperationStatus::Failed, 12.5));
    measured.SetDuration(0.25);
    EXPECT_EQ(measured.GetDuration(), 0.25);
}

// Runs in a temporary folder: an invalid value makes a warning report, which writes the console log.
using IpcPermissionsTest = kel::test::TempDirTest;

TEST_F(IpcPermissionsTest, ModeFromEnvironment)
{
    struct Case {
        const char* value;  // null: unset
        mode_t mode;
    };
    // Digits are read as octal with or without the leading zero, so "666" gives 0666. "0800" has a
    // non-octal digit and "1777" a bit above 0777, so both end at 0600, as does "0400", which
    // lacks owner write.
    const Case cases[] = {
        {nullptr, 0600}, {"", 0600},     {"0660", 0660}, {"666", 0666},  {"0640", 0640}, {"0", 0600},
        {"0400", 0600},  {"abc", 0600},  {"0800", 0600}, {"1777", 0600}, {"-1", 0600},   {"0x1ff", 0600},
        {"06 60", 0600}, {"0777", 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        if (c.value == nullptr) {
            unsetenv("KELVARON_IPC_MODE");
        } else {
            // The final 1 overwrites the previous row's value; with 0, the empty string set by the
            // second row would stay for all later rows.
            setenv("KELVARON_IPC_MODE", c.value, 1);
        }
        EXPECT_EQ(kel::Interprocess::IpcObjectMode(), c.mode);
    }
    // Otherwise later tests in this process would inherit 0777 from the last row.
    unsetenv("KELVARON_IPC_MODE");
}
