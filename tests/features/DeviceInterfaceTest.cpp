// The device interface: feature wiring, the feature database, the not-implemented defaults, acquisition,
// timeout resolution, and concurrent use of a device's features.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FeatureTestSupport.h"

namespace kel {
namespace api {
namespace {

using Access = test::FeatureAccess;

// A device that overrides the capturing-settings pair and the acquisition hooks, and counts the calls.
class CountingDevice : public test::MinimalDevice {
public:
    // Raised by the overrides below, so a test can tell a call that reached the device from one
    // the feature answered itself.
    int settingsGets = 0;
    int settingsSets = 0;
    // Plays the value held by the hardware. It is separate from the value stored in the feature,
    // which the overrides leave untouched.
    TavikCapturingSettings onDevice;
    int startCalls = 0;
    int stopCalls = 0;
    // What the acquisition hooks report. A test sets one to false to play a device that refuses to
    // start or stop.
    bool startResult = true;
    bool stopResult = true;
    // One entry per call, in call order: WaitForAccept first, WaitForGrabbingEnd second.
    std::vector<std::pair<bool, bool>> triggerCalls;

    int TriggerFrame(bool WaitForAccept, bool WaitForGrabbingEnd) override {
        triggerCalls.emplace_back(WaitForAccept, WaitForGrabbingEnd);
        // Differs from the 0 that a device without this override returns, so the result alone
        // shows which version ran.
        return 42;
    }

protected:
    bool StartTavikAcquisition() override {
        ++startCalls;
        return startResult;
    }
    bool StopTavikAcquisition() override {
        ++stopCalls;
        return stopResult;
    }
    // The feature parameter has no name because it is not used: nothing is stored in the feature,
    // which therefore stays uninitiated after a successful set.
    bool SetCapturingSettings(const TavikCapturingSettings& value, TavikFeature<TavikCapturingSettings>&) override {
        ++settingsSets;
        onDevice = value;
        return true;
    }
    TavikCapturingSettings GetCapturingSettings(TavikFeature<TavikCapturingSettings>&) override {
        ++settingsGets;
        return onDevice;
    }
};

class DeviceInterfaceTest : public test::ConsoleLogTest {};

TEST_F(DeviceInterfaceTest, FeatureCallsTheDevicesOverride) {
    CountingDevice device;
    Access::Enable(device.CapturingSettings, true, true);
    // With default control off, setting and getting go through the device's virtual slots. With it
    // on, the feature would handle the value locally and the counters would stay at 0.
    Access::SetDefaultControl(device.CapturingSettings, false);

    TavikCapturingSettings value;
    value.ShutterMultiplier = 5;
    EXPECT_TRUE(device.CapturingSettings = value);
    EXPECT_EQ(device.settingsSets, 1);
    EXPECT_EQ(device.onDevice.ShutterMultiplier, 5);
    EXPECT_FALSE(device.CapturingSettings.isInitiated()) << "the override decides what is stored";

    // The conversion is a read through GetCapturingSettings. The 5 can only come from onDevice, as
    // the feature itself stored nothing.
    EXPECT_EQ(static_cast<TavikCapturingSettings>(device.CapturingSettings).ShutterMultiplier, 5);
    EXPECT_EQ(device.settingsGets, 1);
}

TEST_F(DeviceInterfaceTest, ConstructorWiresNineFeatures) {
    test::MinimalDevice device;
    EXPECT_EQ(device.GetName(), "Tavik Device");
    EXPECT_FALSE(device.isConnected());
    EXPECT_FALSE(device.isAcquiring());

    // This list, features and typeNames are read with one index, so a new feature needs an entry
    // at the same position in each of them. The order also matters on its own:
    // GetSupportedFeatures must return it unchanged.
    const std::vector<std::string> expected = {"Resolution",         "CapturingMode",  "CapturingSettings",
                                               "TriggerMode",        "Timeout",        "ProcessingSettings",
                                               "OutputSettings",     "SupportedCapturingModes",
                                               "HardwareIdentification"};
    const TavikFeatureInterface* features[] = {
        &device.Resolution,         &device.CapturingMode,  &device.CapturingSettings,
        &device.TriggerMode,        &device.Timeout,        &device.ProcessingSettings,
        &device.OutputSettings,     &device.SupportedCapturingModes, &device.HardwareIdentification};
    const std::vector<std::string> typeNames = {"TavikSize",          "TavikCapturingMode", "TavikCapturingSettings",
                                                "TavikTriggerMode",   "TavikTimeout",       "TavikProcessingSettings",
                                                "FrameOutputSettings", "std::vector<TavikCapturingMode>",
                                                "std::string"};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(features[i]->GetName(), expected[i]);
        EXPECT_EQ(Access::TypeName(*features[i]), typeNames[i]);
        EXPECT_FALSE(features[i]->isImplemented()) << "the constructor enables nothing";
        EXPECT_FALSE(features[i]->CanGet());
    }
    EXPECT_TRUE(device.Features.GetSupportedFeatures().empty());
    EXPECT_FALSE(device.Features.isFeatureSupported("Resolution"));
    // An empty request names nothing that could be missing, so it succeeds even with no feature
    // supported.
    EXPECT_TRUE(device.Features.areFeaturesSupported({}));

    // Casting const away is allowed here because device itself is not const; only the pointers in
    // the array are to const.
    for (auto* feature : features) Access::Enable(*const_cast<TavikFeatureInterface*>(feature), true, true);
    EXPECT_EQ(device.Features.GetSupportedFeatures(), expected);
    EXPECT_TRUE(device.Features.areFeaturesSupported(expected));
}

TEST_F(DeviceInterfaceTest, SupportedFeaturesKeepTheirOrderAndSkipOthers) {
    test::MinimalDevice device;
    // Enabled out of order: the list keeps the order of the device's features.
    Access::Enable(device.HardwareIdentification, true, true);
    Access::Enable(device.Timeout, true, true);
    Access::SetAccessibility(device.CapturingMode, true, false);  // implemented only: still supported

    EXPECT_EQ(device.Features.GetSupportedFeatures(),
              (std::vector<std::string>{"CapturingMode", "Timeout", "HardwareIdentification"}));
    EXPECT_TRUE(device.Features.isFeatureSupported("Timeout"));
    EXPECT_FALSE(device.Features.isFeatureSupported("timeout")) << "case matters";
    EXPECT_FALSE(device.Features.isFeatureSupported("Resolution"));
    // One unsupported name is enough to fail the whole request, although Timeout alone would pass.
    EXPECT_FALSE(device.Features.areFeaturesSupported({"Timeout", "Resolution"}));
    EXPECT_TRUE(device.Features.areFeaturesSupported({"Timeout", "HardwareIdentification"}));
    EXPECT_EQ(Access::FindFeature(device, "Timeout"), &device.Timeout);
    // The device has a Resolution member, but it is not implemented, and the lookup treats it like
    // an unknown name.
    EXPECT_EQ(Access::FindFeature(device, "Resolution"), nullptr);
}

TEST_F(DeviceInterfaceTest, UnimplementedOperationsWriteTheErrorLineAndFail) {
    test::MinimalDevice device;
    device.SetName("Bench Scanner");
    EXPECT_EQ(device.TriggerFrame(), 0);
    EXPECT_EQ(device.TriggerImage(), 0);
    EXPECT_FALSE(Access::LogOut(device));
    EXPECT_EQ(Access::TriggerDeviceFrame(device), 0);
    // Without a connection StartAcquisition would stop earlier with "Tavik is not connected", and
    // the hook's own error line would be missing from the count below.
    Access::SetConnected(device, true);
    EXPECT_FALSE(device.StartAcquisition()) << "StartTavikAcquisition is not implemented";
    EXPECT_FALSE(device.isAcquiring());

    const std::string log = NewConsoleText();
    // One line for each of the five failing calls. TriggerImage passes its call on to
    // TriggerFrame, so it must add one line and not two.
    EXPECT_EQ(CountOccurrences(log, "] [rgbi1001]Error in Bench Scanner: Function is not implemented\n"), 5u) << log;
    EXPECT_EQ(CountOccurrences(log, "Warning"), 0u) << "the error line is not a warning report";
}

TEST_F(DeviceInterfaceTest, AcquisitionFollowsTheHooks) {
    CountingDevice device;
    EXPECT_FALSE(device.StartAcquisition());
    EXPECT_FALSE(device.StopAcquisition());
    EXPECT_EQ(CountOccurrences(NewConsoleText(), "[rgbi1001]Error in Tavik Device: Tavik is not connected\n"), 2u);
    // The connection is checked before the hook, so a refused start does not reach the device.
    EXPECT_EQ(device.startCalls, 0);

    Access::SetConnected(device, true);
    EXPECT_TRUE(device.StopAcquisition()) << "not acquiring: nothing to stop";
    EXPECT_EQ(device.stopCalls, 0);

    EXPECT_TRUE(device.StartAcquisition());
    EXPECT_TRUE(device.isAcquiring());
    EXPECT_TRUE(device.StartAcquisition()) << "already acquiring";
    // Still 1 after two successful starts: the second finds the device acquiring and returns true
    // without calling the hook.
    EXPECT_EQ(device.startCalls, 1);

    // The acquiring state changes only when the hook reports success. After the refused stop the
    // device still counts as acquiring, which is why the next stop calls the hook again instead of
    // returning early.
    device.stopResult = false;
    EXPECT_FALSE(device.StopAcquisition());
    EXPECT_TRUE(device.isAcquiring()) << "a failed stop leaves the device acquiring";
    device.stopResult = true;
    EXPECT_TRUE(device.StopAcquisition());
    EXPECT_FALSE(device.isAcquiring());

    // The device is stopped at this point, so the start does reach the hook, and its false must
    // leave isAcquiring false.
    device.startResult = false;
    EXPECT_FALSE(device.StartAcquisition());
    EXPECT_FALSE(device.isAcquiring());
}

TEST_F(DeviceInterfaceTest, TriggerImageCallsTriggerFrameVirtually) {
    CountingDevice device;
    EXPECT_EQ(device.TriggerImage(), 42);
    EXPECT_EQ(device.TriggerImage(false), 42);
    ASSERT_EQ(device.triggerCalls.size(), 2u);
    // Without arguments TriggerImage waits for acceptance but not for the end of grabbing. Its
    // first argument is handed on as WaitForAccept, so the second call changes just that half of
    // the pair.
    EXPECT_EQ(device.triggerCalls[0], std::make_pair(true, false));
    EXPECT_EQ(device.triggerCalls[1], std::make_pair(false, false));
}

TEST_F(DeviceInterfaceTest, DefaultSlotsKeepTheValueLocally) {
    test::MinimalDevice device;
    Access::Enable(device.HardwareIdentification, true, true);
    // This sends the assignment to the device's own slot, here the one inherited from the base,
    // which stores the value in the feature. That is why isInitiated becomes true, unlike with the
    // override of CountingDevice.
    Access::SetDefaultControl(device.HardwareIdentification, false);
    EXPECT_TRUE(device.HardwareIdentification = std::string("1711-0123"));
    EXPECT_TRUE(device.HardwareIdentification.isInitiated());
    EXPECT_EQ(device.HardwareIdentification.GetValue(), "1711-0123");

    // The default slots themselves, on a feature that is not implemented (lower-case "i", unlike the
    // feature's own check).
    EXPECT_FALSE(Access::DefaultSetTimeout(device, TavikTimeout(5)));
    EXPECT_EQ(device.Timeout.GetLastErrorMessage(), "Feature is not implemented");
    // Clears the text left by the failed set. Otherwise the check after the read would pass even
    // if the read wrote no message.
    Access::SetErrorMessage(device.Timeout, "");
    EXPECT_EQ(static_cast<int>(Access::DefaultGetTimeout(device)), TavikTimeout::Default);
    EXPECT_EQ(device.Timeout.GetLastErrorMessage(), "Feature is not implemented");
    // A refused set stores nothing, so the feature still counts as never having had a value.
    EXPECT_FALSE(device.Timeout.isInitiated());
}

TEST_F(DeviceInterfaceTest, ErrorLineCarriesTheCurrentName) {
    test::MinimalDevice device;
    Access::ErrorMessage(device, "first");
    // The name is looked up when a line is written: the first line keeps the old name and only the
    // second shows the new one.
    device.SetName("Renamed");
    Access::ErrorMessage(device, "second");
    const std::string log = NewConsoleText();
    EXPECT_EQ(CountOccurrences(log, "[rgbi1001]Error in Tavik Device: first\n"), 1u) << log;
    EXPECT_EQ(CountOccurrences(log, "[rgbi1001]Error in Renamed: second\n"), 1u) << log;
}

// One row of the timeout table: the state of the Timeout feature, the argument passed in, and what
// the call must return and leave in that argument.
struct TimeoutCase {
    const char* name;
    // False leaves the feature unimplemented, so a row that needs its stored value must fail.
    bool timeoutReadable;
    TavikTimeout stored;
    TavikTimeout given;
    bool result;
    // The argument's value as an int after the call. It is checked for failing rows too.
    int resolved;
};

TEST_F(DeviceInterfaceTest, EvaluateTimeoutTable) {
    // A given value of -1 or above is used as it is. Default, LastStored and lower values are
    // replaced by the stored one: LastStored with 2000 stored gives 2000. If the stored value is
    // itself Default or LastStored there is nothing left to look up, and the result is Infinity,
    // -1.
    const TimeoutCase cases[] = {
        {"milliseconds pass", true, TavikTimeout(2000), TavikTimeout(250), true, 250},
        {"zero passes", true, TavikTimeout(2000), TavikTimeout(TavikTimeout::ZeroTimeout), true, 0},
        {"infinity passes", true, TavikTimeout(2000), TavikTimeout(TavikTimeout::Infinity), true, -1},
        {"Default takes the stored value", true, TavikTimeout(2000), TavikTimeout(TavikTimeout::Default), true, 2000},
        {"LastStored takes the stored value", true, TavikTimeout(2000), TavikTimeout(TavikTimeout::LastStored), true,
         2000},
        {"stored zero", true, TavikTimeout(0), TavikTimeout(TavikTimeout::LastStored), true, 0},
        {"stored Default gives Infinity", true, TavikTimeout(TavikTimeout::Default),
         TavikTimeout(TavikTimeout::LastStored), true, -1},
        {"stored LastStored gives Infinity", true, TavikTimeout(TavikTimeout::LastStored),
         TavikTimeout(TavikTimeout::Default), true, -1},
        {"below Default counts as Default", true, TavikTimeout(2000), TavikTimeout(TavikTimeout::Value(-9)), true,
         2000},
        {"unreadable Timeout feature", false, TavikTimeout(2000), TavikTimeout(TavikTimeout::Default), false, -2},
        {"unreadable but not needed", false, TavikTimeout(2000), TavikTimeout(250), true, 250},
    };
    for (const TimeoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each row, because a Timeout enabled for one row would stay readable in
        // the next.
        test::MinimalDevice device;
        if (c.timeoutReadable) Access::Enable(device.Timeout, true, true);
        // Done for the unreadable rows as well: 2000 is present there, yet it must not be used.
        Access::SetStoredValue(device.Timeout, c.stored);
        // EvaluateTimeout changes its argument in place, and the table is const, so it works on a
        // copy.
        TavikTimeout timeout = c.given;
        EXPECT_EQ(Access::EvaluateTimeout(device, timeout), c.result);
        EXPECT_EQ(static_cast<int>(timeout), c.resolved);
    }
    // Counted over all rows. Only the unreadable row that needs the stored value may report; the
    // row with 250 must not touch the feature, or the count would be 2.
    EXPECT_EQ(CountOccurrences(NewConsoleText(), "Error in Tavik Device.Timeout.GetValue(): Feature is not Implemented"),
              1u);
}

// ---------------------------------------------------------------------------------------------------------
// Concurrency: request threads and application threads use the same device's features at once. Readers must
// never see a torn list or text; run under AddressSanitizer this also catches use of freed buffers.

std::vector<TavikCapturingMode> UniformList(int size) {
    // Each mode carries the length of its list: size 3 gives three modes of 3 x 3. A reader can
    // thus check a list without knowing which writer made it.
    TavikCapturingMode mode;
    mode.Resolution = TavikSize(size, size);
    return std::vector<TavikCapturingMode>(static_cast<size_t>(size), mode);
}

// Width and height must equal the list's length, so 40 modes of 41 x 41 fail, as does a list mixed
// from two writes. An empty list passes.
bool IsUniform(const std::vector<TavikCapturingMode>& list) {
    for (const auto& mode : list) {
        if (mode.Resolution.Width != static_cast<int>(list.size()) ||
            mode.Resolution.Height != static_cast<int>(list.size()))
            return false;
    }
    return true;
}

// A text passes if it repeats one character: "bbbd" fails at its last position. An empty text
// passes, since there is nothing to find.
bool IsUniform(const std::string& text) {
    return text.find_first_not_of(text.empty() ? 'x' : text[0]) == std::string::npos;
}

TEST_F(DeviceInterfaceTest, ConcurrentReadsAndWritesNeverTearValues) {
    test::MinimalDevice device;
    for (TavikFeatureInterface* feature :
         {static_cast<TavikFeatureInterface*>(&device.SupportedCapturingModes),
          static_cast<TavikFeatureInterface*>(&device.HardwareIdentification)}) {
        Access::Enable(*feature, true, true);
    }
    // One through the device's slots, one through the local path of default control.
    Access::SetDefaultControl(device.SupportedCapturingModes, false);

    constexpr int kIterations = 3000;
    // The worker threads only record what they see in these two atomics; the test's expectations
    // run after the join.
    std::atomic<int> tornValues{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < 2; ++writer) {
        // writer is captured by value, as the loop changes it and ends its life while the threads
        // still run. The rest is captured by reference and must outlive the join.
        threads.emplace_back([&, writer] {
            // Writer 0 uses lists of 1 and 40 and the letters b and d, writer 1 lists of 2 and 41
            // and the letters a and c, so a mixture of two writes shows. Switching between short
            // and long values makes the buffers change size while others read them.
            const auto shortList = UniformList(1 + writer);
            const auto longList = UniformList(40 + writer);
            const std::string shortText(3, writer ? 'a' : 'b');
            const std::string longText(200, writer ? 'c' : 'd');
            for (int i = 0; i < kIterations; ++i) {
                if (!device.SupportedCapturingModes.SetValue(i % 2 ? shortList : longList)) failed = true;
                if (!device.HardwareIdentification.SetValue(i % 2 ? longText : shortText)) failed = true;
                (device.SupportedCapturingModes)->push_back(TavikCapturingMode());  // read, edit, write back
            }
        });
    }
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIterations; ++i) {
                const auto list = device.SupportedCapturingModes.GetValue();
                // Read only to run this second access path against the writers. Its content is not
                // checked.
                const auto stored = device.SupportedCapturingModes.GetStoredValue();
                // The proxy appends a 0 x 0 mode: drop trailing ones before checking.
                auto trimmed = list;
                while (!trimmed.empty() && trimmed.back().Resolution.Width == 0) trimmed.pop_back();
                // Trimming must come first: 40 modes of 40 x 40 plus an appended 0 x 0 would have
                // length 41 and look torn although the write was whole.
                if (!IsUniform(trimmed)) ++tornValues;
                (void)stored;
                if (!IsUniform(static_cast<std::string>(device.HardwareIdentification))) ++tornValues;
                // Resolution is not enabled, so these reads take the failing path. Doing it every
                // 25th round gives 120 reports per reader instead of 3000.
                if (i % 25 == 0) {
                    (void)device.Resolution.GetValue();  // fails, rewrites its message and reports
                    (void)device.Resolution.GetLastErrorMessage();
                }
            }
        });
    }
    // Error reports contain the device's name, so renaming competes with the readers' failing
    // Resolution reads. The lengths 5 and 100 make the name's buffer change as well.
    threads.emplace_back([&] {
        for (int i = 0; i < kIterations; ++i) device.SetName(i % 2 ? "Short" : std::string(100, 'N'));
    });
    // Joining comes before the results are read and before device and the atomics go out of scope,
    // since the threads hold references to them.
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(tornValues, 0);
}

}  // namespace
}  // namespace api
}  // namespace kel
