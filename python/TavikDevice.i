// Not part of the build yet: included from kelPython3Linux.i once the device API is built into the library.
// The factory and the devices: TavikFactory, the handle PTavik, the device Tavik over TavikInterface, and the
// untyped feature base. Every call that talks to the control application releases the interpreter lock while
// it waits, so other Python threads run (a Ctrl-C is seen once the call returns). The device's typed settings
// are not wrapped.
%{
#include "NewTavikAPI/Tavik.h"
#include "NewTavikAPI/TavikFactory.h"
#include "NewTavikAPI/TavikFeature.h"
#include "NewTavikAPI/TavikInterface.h"
%}

%thread kel::api::TavikFactory;
%thread kel::api::Tavik;
%thread kel::api::TavikInterface;
%thread kel::api::PTavik;

%kel_view_of_self(kel::api::Tavik *__deref__)
%kel_view_of_self(kel::api::TavikInterface::FeatureDatabase *Features)

%header %{
// A device member used through an empty handle is refused rather than followed.
static kel::api::Tavik* KelDevice(const kel::api::PTavik& handle)
{
    if (!handle) throw KelValueError("the PTavik handle holds no device");
    return handle.operator->();
}
%}

namespace kel {
namespace api {

class TavikFeatureInterface {
public:
    bool isImplemented() const;
    bool isEnabled() const;
    std::string GetLastErrorMessage() const;
    bool isLastOperationSuccessful() const;
    bool isInitiated() const;
    std::string GetName() const;
    virtual bool CanGet() const;
    virtual bool CanSet() const;
private:
    TavikFeatureInterface();
    ~TavikFeatureInterface();
};

class TavikInterface {
public:
    class FeatureDatabase;
    virtual ~TavikInterface();
    bool isConnected() const;
    virtual bool isAcquiring();
    void SetName(const std::string& Name);
    std::string GetName() const;
    virtual PFrame GetFrame(TavikTimeout Timeout = TavikTimeout::LastStored) = 0;
    virtual PFrame GetFrame(TavikTimeout Timeout, double& RealDuration, bool PrintError = true) = 0;
    virtual PFrame GetSpecificFrame(int FrameID, TavikTimeout Timeout = TavikTimeout::LastStored) = 0;
    virtual int TriggerImage(bool WaitForAccept = true);
    virtual int TriggerFrame(bool WaitForAccept = true, bool WaitForGrabbingEnd = false);
    virtual bool StartAcquisition();
    virtual bool StopAcquisition();
    // A view of the feature table; it cannot be assigned from Python (its entries point at one device's
    // features, which another device must not keep).
    %immutable;
    FeatureDatabase Features;
    %mutable;
};

class Tavik : public TavikInterface {
public:
    Tavik();
    TavikDeviceType GetType() const;
    bool CanConnect();
    virtual bool Connect();
    virtual bool Disconnect(bool LogOutDevice = false);
    PFrame GetFrame(TavikTimeout Timeout = TavikTimeout::LastStored);
    PFrame GetFrame(TavikTimeout Timeout, double& RealDuration, bool PrintError = true);
    PFrame GetSpecificFrame(int FrameID, TavikTimeout Timeout = TavikTimeout::LastStored);
    int ClearBuffer();
    bool StartAcquisition();
    bool StopAcquisition();
    int TriggerFrame(bool WaitForAccept = true, bool WaitForGrabbingEnd = false);
    bool LockGUI();
    bool UnlockGUI();
};

class PTavik {
public:
    PTavik(const PTavik& Other);
    PTavik();
    void Reset();
};

class TavikFactory {
public:
    TavikFactory();
    PTavik Create(TavikDeviceType Type);
    PTavik Create(const std::string& Type);
    PTavik Create(int Type);
    PTavik CreateAndConnect(const std::string& HWIdentification, TavikTimeout Timeout = TavikTimeout::Infinity);
    PTavik CreateAndConnect(const std::string& HWIdentification, TavikDeviceType Type, const std::string& IP4);
    PTavik CreateAndConnectFirstAttached();
    bool CanConnect(std::string HardwareIdentification);
    std::vector<TavikDeviceInformation> GetDeviceList(bool RefreshDeviceDiscovery = false);
    std::string GetTavikControlVersion();
    std::string GetAPIVersion();
    bool isTavikControlRunning();
    bool MinimizeTavikControl();
    bool RemoveTavik(const std::string& HWIdentification);
    void StartConsoleOutput(const std::string& Type);
    bool isInDebugMode();
};

}  // namespace api
}  // namespace kel

// The handle's device members forward to the device it holds.
%extend kel::api::PTavik {
    kel::api::Tavik* __deref__() const { return *$self ? $self->operator->() : nullptr; }
    bool __nonzero__() const { return static_cast<bool>(*$self); }
    bool __bool__() const { return static_cast<bool>(*$self); }
    kel::api::TavikDeviceType GetType() const { return KelDevice(*$self)->GetType(); }
    bool CanConnect() { return KelDevice(*$self)->CanConnect(); }
    bool Connect() { return KelDevice(*$self)->Connect(); }
    bool Disconnect(bool LogOutDevice = false) { return KelDevice(*$self)->Disconnect(LogOutDevice); }
    kel::api::PFrame GetFrame(kel::api::TavikTimeout Timeout = kel::api::TavikTimeout::LastStored)
    {
        return KelDevice(*$self)->GetFrame(Timeout);
    }
    kel::api::PFrame GetFrame(kel::api::TavikTimeout Timeout, double& RealDuration, bool PrintError = true)
    {
        return KelDevice(*$self)->GetFrame(Timeout, RealDuration, PrintError);
    }
    kel::api::PFrame GetSpecificFrame(int FrameID, kel::api::TavikTimeout Timeout = kel::api::TavikTimeout::LastStored)
    {
        return KelDevice(*$self)->GetSpecificFrame(FrameID, Timeout);
    }
    int ClearBuffer() { return KelDevice(*$self)->ClearBuffer(); }
    bool StartAcquisition() { return KelDevice(*$self)->StartAcquisition(); }
    bool StopAcquisition() { return KelDevice(*$self)->StopAcquisition(); }
    int TriggerFrame(bool WaitForAccept = true, bool WaitForGrabbingEnd = false)
    {
        return KelDevice(*$self)->TriggerFrame(WaitForAccept, WaitForGrabbingEnd);
    }
    bool LockGUI() { return KelDevice(*$self)->LockGUI(); }
    bool UnlockGUI() { return KelDevice(*$self)->UnlockGUI(); }
    bool isConnected() const { return KelDevice(*$self)->isConnected(); }
    bool isAcquiring() { return KelDevice(*$self)->isAcquiring(); }
    void SetName(const std::string& Name) { KelDevice(*$self)->SetName(Name); }
    std::string GetName() const { return KelDevice(*$self)->GetName(); }
    int TriggerImage(bool WaitForAccept = true) { return KelDevice(*$self)->TriggerImage(WaitForAccept); }
}
