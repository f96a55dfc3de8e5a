// The abstract base of every device: its nine features, the list of them, the device status and name, and
// every device operation as a virtual operation. The frame operations are pure; every other default either
// keeps a feature's value locally (the Get<Name>/Set<Name> pairs) or writes the device's error line with
// "Function is not implemented" and fails.
//
// The Python module calls the public virtual operations through the virtual table: the declaration order of
// the virtual operations below is part of the interface and must not change.
//
// A device shares one mutex with its features (see TavikFeature.h), which also guards its name. Status is
// written by the device classes and read on any thread (request threads included): each flag is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NewTavikAPI/TavikDataTypes.h"
#include "NewTavikAPI/TavikDeviceTypes.h"
#include "NewTavikAPI/TavikFeature.h"
#include "NewTavikAPI/TavikFeatureTypes.h"

namespace kel {
namespace api {

// The status flags of a device object, each safe to read and write from any thread.
struct TavikStatusFlags {
    std::atomic<bool> Attached{false};
    std::atomic<bool> Connected{false};
    std::atomic<bool> Acquiring{false};

    TavikStatus Load() const;  // a copy of the three flags (each read on its own)
};

class TavikInterface {
public:
    // The list of a device's features, in the order they were added; holds plain pointers to the features of
    // the same device. Copies hold the same pointers.
    class FeatureDatabase {
    public:
        // Current names of the implemented features, in the order they were added.
        std::vector<std::string> GetSupportedFeatures() const;
        // An implemented feature has exactly this name (case matters).
        bool isFeatureSupported(const std::string& name) const;
        // Every name is supported (true for an empty list).
        bool areFeaturesSupported(const std::vector<std::string>& names) const;

    private:
        void Add(TavikFeatureInterface& feature);  // no check for duplicates
        // The first implemented feature with exactly this name; null when there is none.
        TavikFeatureInterface* GetFeatureInterface(const std::string& name);

        std::vector<std::string> FeatureNames;  // names as they were when added; nothing reads them back
        std::vector<TavikFeatureInterface*> FeatureInterfaces;

        friend class TavikInterface;
        friend class Tavik;
        friend class TavikScanner;
        friend class TavikFeatureTestAccess;
    };

    // Names, types and binds the nine features and names the device "Tavik Device"; enables nothing.
    TavikInterface();

    bool isConnected() const;  // Status.Connected
    std::string GetName() const;
    // The name appears in the device's error line and in the read messages of its features.
    void SetName(const std::string& Name);

    // ---- virtual operations, in table order ----
    virtual ~TavikInterface();
    virtual bool isAcquiring();  // Status.Acquiring
    // Frame retrieval; a failure gives an empty PFrame. LastStored uses the Timeout feature.
    virtual PFrame GetFrame(TavikTimeout Timeout = TavikTimeout::LastStored) = 0;
    virtual PFrame GetFrame(TavikTimeout Timeout, double& RealDuration, bool PrintError = true) = 0;
    virtual PFrame GetSpecificFrame(int FrameID, TavikTimeout Timeout = TavikTimeout::LastStored) = 0;
    // TriggerFrame(WaitForAccept, false), called virtually.
    virtual int TriggerImage(bool WaitForAccept = true);
    // Not implemented here: error line, 0.
    virtual int TriggerFrame(bool WaitForAccept = true, bool WaitForGrabbingEnd = false);
    // Not connected: error line, false. Already acquiring: true. Else StartTavikAcquisition decides.
    virtual bool StartAcquisition();
    // Not connected: error line, false. Not acquiring: true. Else StopTavikAcquisition decides; a failure
    // leaves the device acquiring.
    virtual bool StopAcquisition();

protected:
    // Not implemented here: error line, false or 0.
    virtual bool StartTavikAcquisition();
    virtual bool StopTavikAcquisition();
    virtual bool LogOut();
    virtual int TriggerDeviceFrame(bool WaitForAccept, bool WaitForGrabbingEnd);

    // Feature slots, bound by the constructor as virtual calls. The defaults keep the value in the feature:
    // a setter stores it (true), a getter returns the stored value; on a feature that is not implemented they
    // leave "Feature is not implemented" and fail (false, or the type's default).
    virtual bool SetResolution(const TavikSize& value, TavikFeature<TavikSize>& feature);
    virtual TavikSize GetResolution(TavikFeature<TavikSize>& feature);
    virtual bool SetCapturingMode(const TavikCapturingMode& value, TavikFeature<TavikCapturingMode>& feature);
    virtual TavikCapturingMode GetCapturingMode(TavikFeature<TavikCapturingMode>& feature);
    virtual bool SetCapturingSettings(const TavikCapturingSettings& value,
                                      TavikFeature<TavikCapturingSettings>& feature);
    virtual TavikCapturingSettings GetCapturingSettings(TavikFeature<TavikCapturingSettings>& feature);
    virtual bool SetTriggerMode(const TavikTriggerMode& value, TavikFeature<TavikTriggerMode>& feature);
    virtual TavikTriggerMode GetTriggerMode(TavikFeature<TavikTriggerMode>& feature);
    virtual bool SetTimeout(const TavikTimeout& value, TavikFeature<TavikTimeout>& feature);
    virtual TavikTimeout GetTimeout(TavikFeature<TavikTimeout>& feature);
    virtual bool SetProcessingSettings(const TavikProcessingSettings& value,
                                       TavikFeature<TavikProcessingSettings>& feature);
    virtual TavikProcessingSettings GetProcessingSettings(TavikFeature<TavikProcessingSettings>& feature);
    virtual bool SetOutputSettings(const FrameOutputSettings& value, TavikFeature<FrameOutputSettings>& feature);
    virtual FrameOutputSettings GetOutputSettings(TavikFeature<FrameOutputSettings>& feature);
    virtual bool SetSupportedCapturingModes(const std::vector<TavikCapturingMode>& value,
                                            TavikFeature<std::vector<TavikCapturingMode>>& feature);
    virtual std::vector<TavikCapturingMode> GetSupportedCapturingModes(
        TavikFeature<std::vector<TavikCapturingMode>>& feature);
    virtual bool SetHardwareIdentification(const std::string& value, TavikFeature<std::string>& feature);
    virtual std::string GetHardwareIdentification(TavikFeature<std::string>& feature);
    // ---- end of the virtual operations ----

    // Writes the console line "[rgbi1001]Error in " + GetName() + ": " + text. Not a warning report.
    void ErrorMessage(const std::string& text) const;
    // Resolves the special timeouts: Default counts as LastStored; LastStored takes the Timeout feature's value,
    // and a stored Default or LastStored becomes Infinity. Milliseconds, ZeroTimeout and Infinity pass
    // unchanged. False, with timeout left at LastStored, when the Timeout feature cannot be read.
    bool EvaluateTimeout(TavikTimeout& timeout);

public:
    TavikFeature<TavikSize> Resolution;
    TavikFeature<TavikCapturingMode> CapturingMode;
    TavikFeature<TavikCapturingSettings> CapturingSettings;
    TavikFeature<TavikTriggerMode> TriggerMode;
    TavikFeature<TavikTimeout> Timeout;  // used when a frame operation is given LastStored
    TavikFeature<TavikProcessingSettings> ProcessingSettings;
    TavikFeature<FrameOutputSettings> OutputSettings;
    TavikFeature<std::vector<TavikCapturingMode>> SupportedCapturingModes;
    TavikFeature<std::string> HardwareIdentification;
    FeatureDatabase Features;  // the nine features above, in this order

protected:
    TavikStatusFlags Status;

private:
    TavikInterface(const TavikInterface&) = delete;  // a device is never copied
    TavikInterface& operator=(const TavikInterface&) = delete;

    // The default feature slots.
    template <class T>
    static bool StoreInFeature(const T& value, TavikFeature<T>& feature);
    template <class T>
    static T ReadFromFeature(TavikFeature<T>& feature);

    friend class Tavik;
    friend class TavikScanner;
    friend class TavikFeatureTestAccess;

    std::string Name;
    // Guards the values of the nine features and Name; shared with the features.
    std::shared_ptr<std::mutex> FeatureGuard;
};

}  // namespace api
}  // namespace kel
