// The Python module calls the device's and the features' virtual operations through their virtual tables by
// slot, so the slot order is part of the interface. Each slot of a device's table is called directly (Itanium
// C++ ABI: `this` first, after the result pointer of a class returned in memory) and must reach the operation
// declared at that place.
#include <functional>
#include <string>
#include <vector>

#include "FeatureTestSupport.h"

namespace kel {
namespace api {
namespace {

// Every virtual operation overridden to record its own name.
class SlotProbe : public test::MinimalDevice {
public:
    // Name of the last operation reached. It is empty in a new probe, so a call that ends up in a
    // function without Record shows as a mismatch and not as a stale name.
    std::string called;

    bool isAcquiring() override { return Record("isAcquiring", true); }
    // Both overloads are called GetFrame, so the recorded text adds the parameters. Without that,
    // slots 3 and 4 could be swapped unnoticed.
    PFrame GetFrame(TavikTimeout) override { return Record("GetFrame(Timeout)", PFrame()); }
    PFrame GetFrame(TavikTimeout, double&, bool) override { return Record("GetFrame(Timeout, Duration)", PFrame()); }
    PFrame GetSpecificFrame(int, TavikTimeout) override { return Record("GetSpecificFrame", PFrame()); }
    int TriggerImage(bool) override { return Record("TriggerImage", 1); }
    int TriggerFrame(bool, bool) override { return Record("TriggerFrame", 1); }
    bool StartAcquisition() override { return Record("StartAcquisition", true); }
    bool StopAcquisition() override { return Record("StopAcquisition", true); }
    bool StartTavikAcquisition() override { return Record("StartTavikAcquisition", true); }
    bool StopTavikAcquisition() override { return Record("StopTavikAcquisition", true); }
    bool LogOut() override { return Record("LogOut", true); }
    // Overrides the two-argument virtual of TavikInterface, although MinimalDevice has a
    // non-virtual function of the same name without arguments in between.
    int TriggerDeviceFrame(bool, bool) override { return Record("TriggerDeviceFrame", 1); }
    // The feature operations from here on leave their value and feature arguments untouched; what
    // counts is which override was entered.
    bool SetResolution(const TavikSize&, TavikFeature<TavikSize>&) override { return Record("SetResolution", true); }
    TavikSize GetResolution(TavikFeature<TavikSize>&) override { return Record("GetResolution", TavikSize()); }
    bool SetCapturingMode(const TavikCapturingMode&, TavikFeature<TavikCapturingMode>&) override {
        return Record("SetCapturingMode", true);
    }
    TavikCapturingMode GetCapturingMode(TavikFeature<TavikCapturingMode>&) override {
        return Record("GetCapturingMode", TavikCapturingMode());
    }
    bool SetCapturingSettings(const TavikCapturingSettings&, TavikFeature<TavikCapturingSettings>&) override {
        return Record("SetCapturingSettings", true);
    }
    TavikCapturingSettings GetCapturingSettings(TavikFeature<TavikCapturingSettings>&) override {
        return Record("GetCapturingSettings", TavikCapturingSettings());
    }
    bool SetTriggerMode(const TavikTriggerMode&, TavikFeature<TavikTriggerMode>&) override {
        return Record("SetTriggerMode", true);
    }
    TavikTriggerMode GetTriggerMode(TavikFeature<TavikTriggerMode>&) override {
        return Record("GetTriggerMode", TavikTriggerMode());
    }
    bool SetTimeout(const TavikTimeout&, TavikFeature<TavikTimeout>&) override { return Record("SetTimeout", true); }
    TavikTimeout GetTimeout(TavikFeature<TavikTimeout>&) override { return Record("GetTimeout", TavikTimeout()); }
    bool SetProcessingSettings(const TavikProcessingSettings&, TavikFeature<TavikProcessingSettings>&) override {
        return Record("SetProcessingSettings", true);
    }
    TavikProcessingSettings GetProcessingSettings(TavikFeature<TavikProcessingSettings>&) override {
        return Record("GetProcessingSettings", TavikProcessingSettings());
    }
    bool SetOutputSettings(const FrameOutputSettings&, TavikFeature<FrameOutputSettings>&) override {
        return Record("SetOutputSettings", true);
    }
    FrameOutputSettings GetOutputSettings(TavikFeature<FrameOutputSettings>&) override {
        return Record("GetOutputSettings", FrameOutputSettings());
    }
    bool SetSupportedCapturingModes(const std::vector<TavikCapturingMode>&,
                                    TavikFeature<std::vector<TavikCapturingMode>>&) override {
        return Record("SetSupportedCapturingModes", true);
    }
    std::vector<TavikCapturingMode> GetSupportedCapturingModes(
        TavikFeature<std::vector<TavikCapturingMode>>&) override {
        return Record("GetSupportedCapturingModes", std::vector<TavikCapturingMode>());
    }
    bool SetHardwareIdentification(const std::string&, TavikFeature<std::string>&) override {
        return Record("SetHardwareIdentification", true);
    }
    std::string GetHardwareIdentification(TavikFeature<std::string>&) override {
        return Record("GetHardwareIdentification", std::string());
    }

private:
    // R is deduced from the dummy result, so that result must have the type the override returns:
    // 1 for int, true for bool, an empty object for a class.
    template <class R>
    R Record(const char* name, R result) {
        called = name;
        return result;
    }
};

// Calls slot `slot` of object's virtual table as a function of the given signature.
template <class R, class Object, class... A>
R CallSlot(Object& object, int slot, A... args) {
    // The first word of a polymorphic object is the pointer to its table, and that pointer already
    // aims at slot 0. Object must therefore be a type whose table pointer lies at offset zero.
    void* const* table = *reinterpret_cast<void* const* const*>(&object);
    // Nothing checks the cast: R and A must repeat the declared signature exactly. Reference
    // parameters have to be spelled out by the caller, because deduction would turn double& into
    // double and pass the value where the operation expects an address.
    return reinterpret_cast<R (*)(Object*, A...)>(table[slot])(&object, args...);
}

// The slot number here serves the failure message; the lambda in call carries its own copy of the
// number. Change both together.
struct SlotCase {
    int slot;
    const char* operation;
    std::function<void(SlotProbe&)> call;
};

TEST(InterfaceSlots, DeviceOperationsFollowTheDeclarationOrder) {
    // Because of these two slots the table below starts at 2. Without a virtual destructor each
    // number in this file's device tests would move down by two.
    static_assert(std::has_virtual_destructor<TavikInterface>::value,
                  "the destructor takes the first two slots (complete and deleting)");
    // The lambdas capture duration and timeout by reference, so both must outlive the loop over
    // the cases.
    double duration = 0;
    const TavikTimeout timeout(5);
    const std::vector<SlotCase> cases = {
        {2, "isAcquiring", [](SlotProbe& d) { CallSlot<bool>(d, 2); }},
        {3, "GetFrame(Timeout)", [&](SlotProbe& d) { CallSlot<PFrame, SlotProbe, TavikTimeout>(d, 3, timeout); }},
        {4, "GetFrame(Timeout, Duration)",
         [&](SlotProbe& d) { CallSlot<PFrame, SlotProbe, TavikTimeout, double&, bool>(d, 4, timeout, duration, true); }},
        {5, "GetSpecificFrame", [&](SlotProbe& d) { CallSlot<PFrame, SlotProbe, int, TavikTimeout>(d, 5, 7, timeout); }},
        {6, "TriggerImage", [](SlotProbe& d) { CallSlot<int, SlotProbe, bool>(d, 6, true); }},
        {7, "TriggerFrame", [](SlotProbe& d) { CallSlot<int, SlotProbe, bool, bool>(d, 7, true, false); }},
        {8, "StartAcquisition", [](SlotProbe& d) { CallSlot<bool>(d, 8); }},
        {9, "StopAcquisition", [](SlotProbe& d) { CallSlot<bool>(d, 9); }},
        {10, "StartTavikAcquisition", [](SlotProbe& d) { CallSlot<bool>(d, 10); }},
        {11, "StopTavikAcquisition", [](SlotProbe& d) { CallSlot<bool>(d, 11); }},
        {12, "LogOut", [](SlotProbe& d) { CallSlot<bool>(d, 12); }},
        {13, "TriggerDeviceFrame", [](SlotProbe& d) { CallSlot<int, SlotProbe, bool, bool>(d, 13, true, false); }},
    };
    for (const SlotCase& c : cases) {
        // A new probe for each case keeps the name recorded by the previous one from satisfying
        // this one.
        SlotProbe device;
        c.call(device);
        EXPECT_EQ(device.called, c.operation) << "slot " << c.slot;
    }
}

// The feature slots: each Set<Name> directly followed by its Get<Name>, in the order of the features.
template <class T>
void ExpectFeaturePair(SlotProbe& device, int slot, TavikFeature<T>& feature, const std::string& name) {
    // Cleared before each of the two calls, as the probe is shared by all pairs and still holds
    // the name of the last getter.
    device.called.clear();
    // T() is a temporary that lives until the call has returned, long enough for the const T&
    // parameter. T itself comes from the feature passed in, which ties the slot to that feature's
    // value type.
    CallSlot<bool, SlotProbe, const T&, TavikFeature<T>&>(device, slot, T(), feature);
    EXPECT_EQ(device.called, "Set" + name) << "slot " << slot;
    device.called.clear();
    // R is T by value, so for strings and vectors the compiler supplies the hidden result pointer
    // that the getter expects.
    CallSlot<T, SlotProbe, TavikFeature<T>&>(device, slot + 1, feature);
    EXPECT_EQ(device.called, "Get" + name) << "slot " << slot + 1;
}

// The pairs continue right after TriggerDeviceFrame in slot 13 and advance by two: Resolution
// takes 14 and 15, HardwareIdentification 30 and 31. A virtual operation inserted before a pair
// shifts that pair and those after it.
TEST(InterfaceSlots, FeatureSlotsFollowTheDeclarationOrder) {
    SlotProbe d;
    ExpectFeaturePair(d, 14, d.Resolution, "Resolution");
    ExpectFeaturePair(d, 16, d.CapturingMode, "CapturingMode");
    ExpectFeaturePair(d, 18, d.CapturingSettings, "CapturingSettings");
    ExpectFeaturePair(d, 20, d.TriggerMode, "TriggerMode");
    ExpectFeaturePair(d, 22, d.Timeout, "Timeout");
    ExpectFeaturePair(d, 24, d.ProcessingSettings, "ProcessingSettings");
    ExpectFeaturePair(d, 26, d.OutputSettings, "OutputSettings");
    ExpectFeaturePair(d, 28, d.SupportedCapturingModes, "SupportedCapturingModes");
    ExpectFeaturePair(d, 30, d.HardwareIdentification, "HardwareIdentification");
}

// CanGet and CanSet are slots 0 and 1 of a feature's table: a feature that may be read but not written tells
// them apart.
TEST(InterfaceSlots, FeatureCanGetAndCanSetAreTheFirstTwoSlots) {
    static_assert(!std::has_virtual_destructor<TavikFeatureInterface>::value, "no destructor slot in front");
    test::MinimalDevice device;
    // Reading on and writing off gives the two slots different answers; with equal settings an
    // exchanged order would go unnoticed.
    test::FeatureAccess::Enable(device.Timeout, true, false);
    // The base reference makes CallSlot read the table pointer at the address of the
    // TavikFeatureInterface part, which is also the `this` the two operations expect.
    TavikFeatureInterface& feature = device.Timeout;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_TRUE((CallSlot<bool, TavikFeatureInterface>(feature, 0)));
    EXPECT_FALSE((CallSlot<bool, TavikFeatureInterface>(feature, 1)));
}

}  // namespace
}  // namespace api
}  // namespace kel
