// Features: the flag checks of reads and writes with their exact messages and warning reports, default
// control, the write-back proxy and copying.
#include <string>
#include <vector>

#include "FeatureTestSupport.h"

namespace kel {
namespace api {
namespace {

using Access = test::FeatureAccess;

// A feature named "Probe" owned by a device named "ProbeDevice", with counting getter and setter.
class FeatureFlagsTest : public test::ConsoleLogTest {
protected:
    // Leaves the feature neither implemented nor enabled and with nothing bound, so each test
    // switches on just what it is about.
    void SetUp() override {
        ConsoleLogTest::SetUp();
        device.SetName("ProbeDevice");
        feature = Access::MakeFeature<std::string>("Probe");
        Access::SetOwner(*feature, &device);
    }
    // A step of its own because some tests need a feature without bound functions. The lambdas
    // read the fixture's fields at call time, so a test can change messages and results after
    // binding.
    void BindCounting() {
        Access::Bind<std::string>(
            *feature,
            [this](TavikFeature<std::string>& self) {
                ++getterCalls;
                // The message is set while the value is still returned, which lets a test show
                // that a message overrules a value.
                if (!getterMessage.empty()) Access::SetErrorMessage(self, getterMessage);
                return std::string("from getter");
            },
            [this](const std::string& value, TavikFeature<std::string>& self) {
                // Counts the call and leaves the stored value untouched, so a stored value that
                // changes in these tests was changed by the feature itself.
                ++setterCalls;
                lastSet = value;
                if (!setterMessage.empty()) Access::SetErrorMessage(self, setterMessage);
                return setterResult;
            });
    }

    // Declared before the feature that points to it as its owner, so it is destroyed after it.
    test::MinimalDevice device;
    std::unique_ptr<TavikFeature<std::string>> feature;
    int getterCalls = 0;
    int setterCalls = 0;
    std::string lastSet;
    std::string getterMessage;
    std::string setterMessage;
    bool setterResult = true;
};

// One row of the flag table: how the feature is prepared, then what a read gives, then what a
// write gives after that read. An empty message stands for a successful operation.
struct FlagCase {
    const char* name;
    // set-up
    bool bind;
    bool enable;
    bool implementedOnly;  // SetAccessibility without Enable: implemented, not enabled
    bool get;
    bool set;
    // With default control on and the owner not connected, reads and writes go to the stored value
    // and the bound functions are bypassed.
    bool defaultControl;
    bool ownerConnected;
    // read
    std::string readResult;
    std::string readMessage;
    int getterCalls;
    // write of "written"
    bool writeResult;
    std::string writeMessage;
    int setterCalls;
    std::string storedAfterWrite;
    // True in the single row where the write lands in the stored value; a write through the setter
    // does not make the feature initiated.
    bool initiatedAfterWrite;
};

TEST_F(FeatureFlagsTest, FlagTableGivesResultStoredValueAndMessage) {
    // The rows show the order of the checks: implemented, then enabled, then access. A missing
    // function gives the same message as missing access. "enabled, no read access" writes
    // successfully with one setter call, yet the stored value stays empty because the counting
    // setter stores nothing. "default control, owner not connected" makes no calls: it reads the
    // empty stored value, then stores "written". Connecting the owner, or switching default
    // control off, brings the calls back.
    const FlagCase cases[] = {
        {"not implemented", true, false, false, false, false, false, true,  //
         "", "Feature is not Implemented", 0, false, "Feature is not Implemented", 0, "", false},
        {"implemented, not enabled", true, false, true, true, true, false, true,  //
         "", "Feature is not Enabled", 0, false, "Feature is not Enabled", 0, "", false},
        {"enabled, no read access", true, true, false, false, true, false, true,  //
         "", "Feature can not be read", 0, true, "", 1, "", false},
        {"enabled, no write access", true, true, false, true, false, false, true,  //
         "from getter", "", 1, false, "Feature can not be set", 0, "", false},
        {"enabled, nothing bound", false, true, false, true, true, false, true,  //
         "", "Feature can not be read", 0, false, "Feature can not be set", 0, "", false},
        {"default control, owner not connected", true, true, false, true, true, true, false,  //
         "", "", 0, true, "", 0, "written", true},
        {"default control, owner connected", true, true, false, true, true, true, true,  //
         "from getter", "", 1, true, "", 1, "", false},
        {"no default control, owner not connected", true, true, false, true, true, false, false,  //
         "from getter", "", 1, true, "", 1, "", false},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new feature for each row, because the implemented flag cannot be cleared once set and
        // would leak into the next row.
        feature = Access::MakeFeature<std::string>("Probe");
        Access::SetOwner(*feature, &device);
        // The counters belong to the fixture and not to the feature, so they have to be reset by
        // hand.
        getterCalls = setterCalls = 0;
        if (c.bind) BindCounting();
        if (c.enable) Access::Enable(*feature, c.get, c.set);
        if (c.implementedOnly) Access::SetAccessibility(*feature, c.get, c.set);
        // Set in every row, so no row depends on the default of a new feature.
        Access::SetDefaultControl(*feature, c.defaultControl);
        Access::SetConnected(device, c.ownerConnected);

        EXPECT_EQ(feature->GetValue(), c.readResult);
        EXPECT_EQ(feature->GetLastErrorMessage(), c.readMessage);
        // Success of the last operation is the same as an empty message, also for a read that
        // returns an empty string.
        EXPECT_EQ(feature->isLastOperationSuccessful(), c.readMessage.empty());
        EXPECT_EQ(getterCalls, c.getterCalls);

        // Runs after the read on the same feature, so a message left by the read must be gone when
        // the write succeeds, as in the row without read access.
        EXPECT_EQ(feature->SetValue("written"), c.writeResult);
        EXPECT_EQ(feature->GetLastErrorMessage(), c.writeMessage);
        EXPECT_EQ(setterCalls, c.setterCalls);
        EXPECT_EQ(feature->GetStoredValue(), c.storedAfterWrite);
        EXPECT_EQ(feature->isInitiated(), c.initiatedAfterWrite);
    }
}

TEST_F(FeatureFlagsTest, FailuresWriteExactWarningBlocks) {
    // Both functions are bound and accessible, which leaves the missing enabled flag as the one
    // reason for the failures.
    BindCounting();
    Access::SetAccessibility(*feature, true, true);  // implemented, not enabled
    EXPECT_EQ(feature->GetValue(), "");
    EXPECT_FALSE(feature->SetValue("x"));

    // Taken once after both failures, so the counts below cover the read and the write together.
    const std::string log = NewConsoleText();
    // The read message names the owner, the write message only the feature.
    const std::string readBlock =
        "[rgbi1001]Warning: [rgbi1001]Error in ProbeDevice.Probe.GetValue(): Feature is not Enabled\nFile: ";
    const std::string writeBlock = "[rgbi1001]Warning: [rgbi1001]Error in Probe.SetValue(): Feature is not Enabled\nFile: ";
    EXPECT_EQ(CountOccurrences(log, readBlock), 1u) << log;
    EXPECT_EQ(CountOccurrences(log, writeBlock), 1u) << log;
    // Both reports come from the same function. The number after "Line: " is left out of the
    // comparison so that edits to the source do not break the test.
    EXPECT_EQ(CountOccurrences(log, "\nFunction: ErrorMessage\nLine: "), 2u) << log;
    // Compares just the end of the path, since the directory depends on where the build ran.
    EXPECT_NE(log.find("TavikFeature.cpp\n"), std::string::npos) << log;
}

TEST_F(FeatureFlagsTest, SlotMessagesDecideTheOutcome) {
    BindCounting();
    Access::Enable(*feature, true, true);
    // The owner is not connected in this test, so default control would answer from the stored
    // value and the functions under test would not run.
    Access::SetDefaultControl(*feature, false);

    getterMessage = "getter says no";
    EXPECT_EQ(feature->GetValue(), "") << "the getter's value is dropped when it leaves a message";
    EXPECT_EQ(feature->GetLastErrorMessage(), "getter says no");

    setterMessage = "setter complains";
    setterResult = true;
    EXPECT_FALSE(feature->SetValue("a")) << "a message makes a write fail even when the setter returns true";
    EXPECT_EQ(feature->GetLastErrorMessage(), "setter complains");

    // The empty message expected below also shows that a new write clears the text of the previous
    // failure.
    setterMessage.clear();
    setterResult = false;
    EXPECT_FALSE(feature->SetValue("b"));
    EXPECT_EQ(feature->GetLastErrorMessage(), "") << "a setter may refuse without a message";

    const std::string log = NewConsoleText();
    EXPECT_EQ(CountOccurrences(log, "Error in ProbeDevice.Probe.GetValue(): getter says no\n"), 1u) << log;
    EXPECT_EQ(CountOccurrences(log, "Error in Probe.SetValue(): setter complains\n"), 1u) << log;
    // A refusal without a message is still reported, with nothing after the colon.
    EXPECT_EQ(CountOccurrences(log, "Error in Probe.SetValue(): \n"), 1u) << log;

    // The setter's message is already empty, so both functions now succeed and the failures before
    // must leave no trace on the feature.
    getterMessage.clear();
    setterResult = true;
    EXPECT_TRUE(feature->SetValue("c"));
    EXPECT_EQ(feature->GetValue(), "from getter");
    EXPECT_TRUE(feature->isLastOperationSuccessful());
}

TEST_F(FeatureFlagsTest, FeatureWithoutOwnerHasEmptyOwnerName) {
    Access::SetOwner(*feature, nullptr);
    EXPECT_EQ(feature->GetValue(), "");
    // The dot stays when the owner's name is empty, which gives ".Probe".
    EXPECT_EQ(CountOccurrences(NewConsoleText(), "Error in .Probe.GetValue(): Feature is not Implemented\n"), 1u);
}

TEST_F(FeatureFlagsTest, OperatorsGoThroughTheChecks) {
    BindCounting();
    // Readable but not writable, so the comparisons and the conversion succeed and the assignment
    // fails on the same feature.
    Access::Enable(*feature, true, false);
    Access::SetDefaultControl(*feature, false);

    EXPECT_TRUE(*feature == std::string("from getter"));
    EXPECT_FALSE(*feature != std::string("from getter"));
    EXPECT_EQ(static_cast<std::string>(*feature), "from getter");
    // One getter call for each of the two comparisons and one for the conversion: the operators
    // fetch afresh and keep no value between them.
    EXPECT_EQ(getterCalls, 3);
    // The assignment hands back the result of the write, here false, rather than a reference to
    // the feature.
    EXPECT_FALSE(*feature = std::string("refused"));
    EXPECT_EQ(feature->GetLastErrorMessage(), "Feature can not be set");

    // A read that fails compares T() with the value, and reports.
    Access::Disable(*feature);
    // The comparison alone cannot tell a failed read from an empty value, since both are equal to
    // std::string(); the message has to be checked too.
    EXPECT_TRUE(*feature == std::string());
    EXPECT_EQ(feature->GetLastErrorMessage(), "Feature is not Enabled");
    EXPECT_EQ(CountOccurrences(NewConsoleText(), "Error in ProbeDevice.Probe.GetValue(): Feature is not Enabled\n"), 1u);
}

TEST_F(FeatureFlagsTest, FlagOperationsKeepImplementedOnceSet) {
    EXPECT_FALSE(feature->isImplemented());
    EXPECT_FALSE(feature->isEnabled());
    Access::SetAccessibility(*feature, false, false);
    EXPECT_FALSE(feature->isImplemented()) << "no access does not make a feature implemented";
    // Read access alone is enough to make the feature implemented, but it does not enable it.
    Access::SetAccessibility(*feature, true, false);
    EXPECT_TRUE(feature->isImplemented());
    EXPECT_FALSE(feature->isEnabled());
    Access::SetAccessibility(*feature, false, false);
    EXPECT_TRUE(feature->isImplemented()) << "never cleared";
    Access::Enable(*feature, true, true);
    EXPECT_TRUE(feature->isEnabled());
    // Takes back enabled and leaves implemented as it was.
    Access::Disable(*feature);
    EXPECT_FALSE(feature->isEnabled());
    EXPECT_TRUE(feature->isImplemented());
}

// ---------------------------------------------------------------------------------------------------------
// Write-back proxy

class ProxyTest : public test::ConsoleLogTest {
protected:
    // Connects a settings feature to a plain struct that plays the device, starting with shutter 3
    // and scan 4. The tests edit through operator-> and then look at what reached the struct.
    void SetUp() override {
        ConsoleLogTest::SetUp();
        settings = Access::MakeFeature<TavikCapturingSettings>("Settings");
        Access::Enable(*settings, true, true);
        // With default control off the bound functions are used whatever the state of an owner,
        // and this feature is given none.
        Access::SetDefaultControl(*settings, false);
        device.ShutterMultiplier = 3;
        device.ScanMultiplier = 4;
        Access::Bind<TavikCapturingSettings>(
            *settings,
            [this](TavikFeature<TavikCapturingSettings>& self) {
                if (failRead) {
                    Access::SetErrorMessage(self, "device not reachable");
                    // The failed read hands out defaults, which is what a write-back after it
                    // would send to the device.
                    return TavikCapturingSettings();
                }
                return device;
            },
            [this](const TavikCapturingSettings& value, TavikFeature<TavikCapturingSettings>& self) {
                // Counts attempts, so a refused write is included.
                ++writes;
                if (failWrite) {
                    Access::SetErrorMessage(self, "write refused");
                    return false;
                }
                device = value;
                return true;
            });
    }

    std::unique_ptr<TavikFeature<TavikCapturingSettings>> settings;
    TavikCapturingSettings device;  // what the "device" holds
    int writes = 0;
    bool failRead = false;
    bool failWrite = false;
};

// Traces one edit: operator-> reads 3 and 4 into a temporary proxy, the assignment makes it 7 and
// 4, and the proxy writes that back when it is destroyed at the end of the statement. The write
// has therefore happened before the first check runs.
TEST_F(ProxyTest, EditIsWrittenBackOnceKeepingOtherFields) {
    (*settings)->ShutterMultiplier = 7;
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(device.ShutterMultiplier, 7);
    EXPECT_EQ(device.ScanMultiplier, 4) << "the other field keeps the device's value";
}

// The field is assigned its present value 3, so the proxy ends with what it read and skips the
// write.
TEST_F(ProxyTest, UnchangedValueIsNotWritten) {
    (*settings)->ShutterMultiplier = 3;
    EXPECT_EQ(writes, 0);
}

TEST_F(ProxyTest, FailedReadWritesNothingBack) {
    failRead = true;
    (*settings)->ShutterMultiplier = 7;
    EXPECT_EQ(writes, 0) << "writing back would replace ScanMultiplier with its default on the device";
    EXPECT_EQ(device.ScanMultiplier, 4);
    EXPECT_EQ(device.ShutterMultiplier, 3);
    // The message of the read survives, because no write follows that would replace it.
    EXPECT_EQ(settings->GetLastErrorMessage(), "device not reachable");
}

TEST_F(ProxyTest, EditWithoutWriteAccessIsDropped) {
    // Reading stays allowed, so the proxy gets its value and the edit compiles and runs, but there
    // is no permission to send it back.
    Access::Enable(*settings, true, false);
    (*settings)->ShutterMultiplier = 7;
    EXPECT_EQ(writes, 0);
    // The last operation is the read, which succeeded; no write was tried, so the caller gets no
    // message about the lost edit.
    EXPECT_TRUE(settings->isLastOperationSuccessful()) << "silently dropped";
}

// An edit through the proxy has no return value, so the message on the feature and the warning
// report are how a caller learns of the refusal. It is tried once and not repeated.
TEST_F(ProxyTest, FailedWriteLeavesItsMessage) {
    failWrite = true;
    (*settings)->ShutterMultiplier = 7;
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(settings->GetLastErrorMessage(), "write refused");
    EXPECT_EQ(CountOccurrences(NewConsoleText(), "Error in Settings.SetValue(): write refused\n"), 1u);
}

// A list is handled like a struct: the proxy holds the complete vector and compares it as a whole,
// so one added element sends the others along with it.
TEST_F(ProxyTest, ListIsWrittenBackWholeOnlyWhenChanged) {
    auto modes = Access::MakeFeature<std::vector<TavikCapturingMode>>("Modes");
    Access::Enable(*modes, true, true);
    Access::SetDefaultControl(*modes, false);
    // The first mode keeps its defaults and the second gets a known size, so the check after the
    // edit can tell that existing entries came through unchanged.
    std::vector<TavikCapturingMode> stored(2);
    stored[1].Resolution = TavikSize(640, 480);
    int listWrites = 0;
    Access::Bind<std::vector<TavikCapturingMode>>(
        *modes, [&](TavikFeature<std::vector<TavikCapturingMode>>&) { return stored; },
        [&](const std::vector<TavikCapturingMode>& value, TavikFeature<std::vector<TavikCapturingMode>>&) {
            ++listWrites;
            stored = value;
            return true;
        });

    // Even a read through operator-> creates a proxy, which finds nothing changed when it goes and
    // does not call the setter.
    EXPECT_EQ((*modes)->size(), 2u);
    EXPECT_EQ(listWrites, 0);

    TavikCapturingMode added;
    added.Resolution = TavikSize(1280, 960);
    (*modes)->push_back(added);
    EXPECT_EQ(listWrites, 1);
    ASSERT_EQ(stored.size(), 3u);
    // The old entry is still at index 1 and the new one follows at index 2, so the order is kept.
    EXPECT_EQ(stored[1].Resolution.Width, 640);
    EXPECT_EQ(stored[2].Resolution.Height, 960);
}

TEST_F(ProxyTest, ScalarProxyReadsAndWritesNothing) {
    auto number = Access::MakeFeature<double>("Number");
    Access::Enable(*number, true, true);
    // A counter local to this test, which hides the fixture's field of the same name.
    int writes = 0;
    Access::Bind<double>(*number, [](TavikFeature<double>&) { return 2.5; },
                         [&](const double&, TavikFeature<double>&) { return ++writes > 0; });
    Access::SetStoredValue(*number, 2.5);
    // Called by name because a double has no members to reach with an arrow, and kept in a
    // variable so that the moment of its destruction is under control.
    auto proxy = number->operator->();
    EXPECT_NE(proxy, nullptr);
    EXPECT_TRUE(number->isLastOperationSuccessful());
    // Destroying the proxy is the point where a changed struct would be written back; for a number
    // nothing is sent and the stored value stays at 2.5.
    proxy.reset();
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(number->GetStoredValue(), 2.5);
}

// ---------------------------------------------------------------------------------------------------------
// Copying and binding

TEST(FeatureCopyTest, CopyAssignmentCopiesValueMessageEnabledAndInitiatedOnly) {
    test::TempWorkingDirectory workDir;
    auto source = Access::MakeFeature<std::string>("Source");
    Access::Enable(*source, true, true);
    Access::SetStoredValue(*source, std::string("value"));
    // Gives the source a message as well, so that the copy can be seen to carry over the outcome
    // of the last operation and not just the value.
    Access::SetErrorMessage(*source, "old failure");
    Access::Bind<std::string>(*source, [](TavikFeature<std::string>&) { return std::string("g"); },
                              [](const std::string&, TavikFeature<std::string>&) { return true; });

    auto target = Access::MakeFeature<std::string>("Target");
    *target = *source;
    EXPECT_EQ(target->GetStoredValue(), "value");
    EXPECT_EQ(target->GetLastErrorMessage(), "old failure");
    // The target was never given a value of its own; the flag comes from the source, where
    // SetStoredValue set it.
    EXPECT_TRUE(target->isInitiated());
    EXPECT_EQ(target->GetName(), "Target");
    EXPECT_FALSE(target->isImplemented()) << "implemented is not copied";
    // The source was enabled, yet the target does not answer as enabled, so a copy cannot stand in
    // for the original as a working feature.
    EXPECT_FALSE(target->isEnabled());
    EXPECT_FALSE(target->CanGet()) << "access and bound functions are not copied";

    // Copy construction has no earlier name to keep, so the new feature has an empty one, while
    // the assignment above left "Target" in place.
    auto copy = Access::CopyFeature(*source);
    EXPECT_EQ(copy->GetStoredValue(), "value");
    EXPECT_EQ(copy->GetName(), "");
    EXPECT_FALSE(copy->CanGet());
}

TEST(FeatureBindTest, NullMemberPointerKeepsTheBoundFunction) {
    test::TempWorkingDirectory workDir;
    test::MinimalDevice device;
    auto size = Access::MakeFeature<TavikSize>("Size");
    Access::Enable(*size, true, true);
    Access::SetDefaultControl(*size, false);
    // The setter increments this and returns true, so it counts the calls that still reach the
    // lambda.
    int lambdaSets = 0;
    Access::Bind<TavikSize>(*size, [](TavikFeature<TavikSize>&) { return TavikSize(1, 1); },
                            [&](const TavikSize&, TavikFeature<TavikSize>&) { return ++lambdaSets > 0; });

    // Three distinct sizes mark their origin: 1 by 1 comes from the lambda, 3 by 3 from the stored
    // value and 2 by 2 from the write below.
    Access::SetStoredValue(*size, TavikSize(3, 3));
    // Replaces the getter and passes null for the setter, so one half of the binding changes and
    // the other half must be left alone.
    Access::BindMembers<TavikSize>(*size, Access::ResolutionGetter(), nullptr, &device);
    // The device's default getter now answers with the stored value instead of the lambda's 1 x 1.
    EXPECT_EQ(size->GetValue(), TavikSize(3, 3));
    EXPECT_TRUE(size->SetValue(TavikSize(2, 2)));
    EXPECT_EQ(lambdaSets, 1) << "the setter bound before stays";
}

}  // namespace
}  // namespace api
}  // namespace kel
