// The factory and the devices: the untyped feature base, TavikInterface, the device type, the handle PTavik, the
// device Tavik over TavikInterface, the device list entry and TavikFactory, in the module's class order. Every call of the factory and the devices releases the interpreter lock while the
// library runs (they talk to the control application and wait), so other Python threads run; a Ctrl-C is seen
// by the interpreter once the call returns. The device's typed settings are not wrapped.
%{
#include "NewTavikAPI/Tavik.h"
#include "NewTavikAPI/TavikFactory.h"
#include "NewTavikAPI/TavikFeature.h"
#include "NewTavikAPI/TavikInterface.h"
%}

// The handle's members copy the device's share under the lock first (KelWithHeldDevice), so a Reset from another
// thread cannot destroy the device under a waiting call; they release the lock themselves.
%thread kel::api::TavikFactory;
%thread kel::api::Tavik;
%thread kel::api::TavikInterface;

// The device views of a handle (__deref__, Features) hold a share of the device: a Reset of the handle, or its
// death, leaves them usable.
%header %{
static void KelShareDevice(KelViewAnchor* anchor, const kel::api::PTavik* handle)
{
    if (anchor && handle && *handle && !anchor->share) anchor->share = std::shared_ptr<kel::api::Tavik>(*handle);
}
static void KelShareDevice(KelViewAnchor*, const void*) {}
%}
%typemap(ret, noblock=1) kel::api::Tavik *__deref__, kel::api::TavikInterface::FeatureDatabase *Features {
  KelShareDevice(KelKeepOwner($result, swig_obj[0], arg1), arg1);
}

// None passes the dispatch check of a timeout or device type taken by value, so that the conversion refuses it
// with the null-reference ValueError naming the argument (as for reference parameters).
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER, noblock=1) kel::api::TavikTimeout Timeout,
                                                                  kel::api::TavikDeviceType Type {
  void *vptr = 0;
  $1 = SWIG_CheckState(SWIG_ConvertPtr($input, &vptr, $&descriptor, 0));
}

// The device list comes back as a new owned TavikDeviceInformationVector, not as a tuple.
%typemap(out, noblock=1) std::vector<kel::api::TavikDeviceInformation> GetDeviceList {
  $result = SWIG_NewPointerObj(new std::vector<kel::api::TavikDeviceInformation>(std::move($1)),
                               $descriptor(std::vector<kel::api::TavikDeviceInformation> *), SWIG_POINTER_OWN);
}

%header %{
// A device member used through an empty handle is refused rather than followed.
static kel::api::Tavik* KelDevice(const kel::api::PTavik& handle)
{
    if (!handle) throw KelValueError("the PTavik handle holds no device");
    return handle.operator->();
}

// Runs a device operation on a share of the handle's device taken while the interpreter lock is held, with the
// lock released during the operation. The share outlives the re-taken lock, so a device whose last share it was
// is destroyed with the lock held.
template <typename Operation>
static auto KelWithHeldDevice(const kel::api::PTavik& handle, Operation operation)
{
    KelDevice(handle);
    const std::shared_ptr<kel::api::Tavik> device = handle;
    SWIG_Python_Thread_Allow released;
    return operation(*device);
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
    ~TavikFeatureInterface();
protected:
    TavikFeatureInterface();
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

class TavikDeviceType {
public:
    enum Value { TavikScanner = 0, NoValue = 1 };
    static const int TavikDeviceTypesCount = 1;
    TavikDeviceType(const int& Type);
    TavikDeviceType(const Value& Type);
    TavikDeviceType(const std::string& Type);
    TavikDeviceType();
};

class Tavik;

class PTavik {
public:
    PTavik(const PTavik& Other);
    PTavik(const std::shared_ptr<Tavik>& device);
    PTavik(std::nullptr_t);
    PTavik();
    void Reset();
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

class TavikDeviceInformation {
public:
    TavikDeviceInformation();
    bool ConnectedToTavikControl() const;
    std::string GetTypeHWIdentification() const;
    std::string Name;
    TavikDeviceType Type;
    std::string HWIdentification;
    TavikConnectionStatus Status;
    std::string FirmwareVersion;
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

// The type table also knows the device's typed features, the eleven instances of the feature template, though no
// function takes or gives one: a feature is reached through the device's operations only.
%types(kel::api::TavikFeature< double > *, kel::api::TavikFeature< bool > *,
       kel::api::TavikFeature< kel::api::TavikSize > *, kel::api::TavikFeature< std::string > *,
       kel::api::TavikFeature< kel::api::TavikTriggerMode > *, kel::api::TavikFeature< kel::api::TavikTimeout > *,
       kel::api::TavikFeature< kel::api::TavikCapturingMode > *,
       kel::api::TavikFeature< kel::api::TavikCapturingSettings > *,
       kel::api::TavikFeature< kel::api::TavikProcessingSettings > *,
       kel::api::TavikFeature< kel::api::FrameOutputSettings > *,
       kel::api::TavikFeature< std::vector< kel::api::TavikCapturingMode > > *);

// The handle's device members forward to the device it holds.
%define %kel_forward(RESULT, NAME, PARAMS, CALL)
RESULT NAME PARAMS { return KelWithHeldDevice(*$self, [&](kel::api::Tavik& device) { return device.CALL; }); }
%enddef

%extend kel::api::PTavik {
    kel::api::Tavik* __deref__() const { return *$self ? $self->operator->() : nullptr; }
    bool __nonzero__() const { return static_cast<bool>(*$self); }
    bool __bool__() const { return static_cast<bool>(*$self); }
    %kel_forward(kel::api::TavikDeviceType, GetType, () const, GetType())
    %kel_forward(bool, CanConnect, (), CanConnect())
    %kel_forward(bool, Connect, (), Connect())
    %kel_forward(bool, Disconnect, (bool LogOutDevice = false), Disconnect(LogOutDevice))
    %kel_forward(kel::api::PFrame, GetFrame, (kel::api::TavikTimeout Timeout = kel::api::TavikTimeout::LastStored),
                 GetFrame(Timeout))
    %kel_forward(kel::api::PFrame, GetFrame, (kel::api::TavikTimeout Timeout, double& RealDuration, bool PrintError = true),
                 GetFrame(Timeout, RealDuration, PrintError))
    %kel_forward(kel::api::PFrame, GetSpecificFrame,
                 (int FrameID, kel::api::TavikTimeout Timeout = kel::api::TavikTimeout::LastStored),
                 GetSpecificFrame(FrameID, Timeout))
    %kel_forward(int, ClearBuffer, (), ClearBuffer())
    %kel_forward(bool, StartAcquisition, (), StartAcquisition())
    %kel_forward(bool, StopAcquisition, (), StopAcquisition())
    %kel_forward(int, TriggerFrame, (bool WaitForAccept = true, bool WaitForGrabbingEnd = false),
                 TriggerFrame(WaitForAccept, WaitForGrabbingEnd))
    %kel_forward(bool, LockGUI, (), LockGUI())
    %kel_forward(bool, UnlockGUI, (), UnlockGUI())
    %kel_forward(bool, isConnected, () const, isConnected())
    %kel_forward(bool, isAcquiring, (), isAcquiring())
    %kel_forward(void, SetName, (const std::string& Name), SetName(Name))
    %kel_forward(std::string, GetName, () const, GetName())
    %kel_forward(int, TriggerImage, (bool WaitForAccept = true), TriggerImage(WaitForAccept))
}

// The device's feature table, read through the handle; like the device's own attribute it cannot be assigned.
%extend kel::api::PTavik {
    %immutable;
    kel::api::TavikInterface::FeatureDatabase Features;
    %mutable;
}
%{
static kel::api::TavikInterface::FeatureDatabase* kel_api_PTavik_Features_get(kel::api::PTavik* handle)
{
    return &KelDevice(*handle)->Features;
}
%}
