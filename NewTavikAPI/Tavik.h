// The device class behind every handle the factory gives out, and the handle itself. A Tavik talks to the
// control application: it connects through the factory channel and its own device channel, starts and stops
// acquisition, triggers frames, reads the hardware status, locks the GUI and collects frames by polling the frame
// ring. TavikScanner (the only type the factory creates) supplies the connection hooks a plain Tavik lacks.
//
// Failures are reported, not thrown: false, 0, -1 or an empty frame, with the device's error line
// "[rgbi1001]Error in <name>: <text>". Operations run on the caller's thread and block in the command calls (up to
// their timeouts) or, while waiting for a frame, in 5 ms sleeps. Connect, ConnectIPv4 and Disconnect of one device
// are serialised; every other operation may run on any thread at any time.
#pragma once

#include "NewTavikAPI/TavikInterface.h"

#include <memory>
#include <mutex>
#include <string>

namespace kel {
namespace api {

class TavikCommunicationTools;

class TAVIK_API Tavik : public TavikInterface {
public:
    // Named "Tavik Device"; Resolution readable and Timeout readable and writable (both always through this
    // class), Timeout set to Infinity.
    Tavik();
    // Disconnects (without log-out) when still connected.
    ~Tavik() override;

    TavikDeviceType GetType() const;  // TavikScanner for a scanner, else NoValue
    // False when the factory channel cannot be opened or another connected device of this process has the same
    // hardware identification.
    bool CanConnect();
    int ClearBuffer();  // frames dropped from the ring that still had all their data; 0 when not connected
    bool LockGUI();
    bool UnlockGUI();
    // Asks the control application for the status and trigger mode (both read and written). False when not
    // connected or the command fails.
    bool GetHWStatus(TavikStatus& status, TavikTriggerMode& triggerMode);
    // Refreshes Attached, Acquiring and the stored trigger mode from the control application.
    bool SyncHWStatus();

    // ---- virtual operations, after those of TavikInterface ----
    PFrame GetFrame(TavikTimeout Timeout = TavikTimeout::LastStored) override;
    PFrame GetFrame(TavikTimeout Timeout, double& RealDuration, bool PrintError = true) override;
    // A frame whose index (low 32 bits, signed) is FrameID; other frames read meanwhile are dropped.
    PFrame GetSpecificFrame(int FrameID, TavikTimeout Timeout = TavikTimeout::LastStored) override;
    // The id of the triggered frame; -1 when not connected, not acquiring or the command fails.
    int TriggerFrame(bool WaitForAccept = true, bool WaitForGrabbingEnd = false) override;
    bool StartAcquisition() override;
    bool StopAcquisition() override;

protected:
    bool StartTavikAcquisition() override;  // server role: marks the device acquiring
    bool StopTavikAcquisition() override;
    bool LogOut() override;  // false
    int TriggerDeviceFrame(bool WaitForAccept, bool WaitForGrabbingEnd) override;  // -1
    bool SetResolution(const TavikSize& value, TavikFeature<TavikSize>& feature) override;
    TavikSize GetResolution(TavikFeature<TavikSize>& feature) override;
    bool SetTimeout(const TavikTimeout& value, TavikFeature<TavikTimeout>& feature) override;
    TavikTimeout GetTimeout(TavikFeature<TavikTimeout>& feature) override;

public:
    // Connects through the factory ("ConnectTavik"), opens the device channel and runs the ConnectTavik hook.
    // True at once when already connected. The hardware identification must be usable in shared-object names.
    virtual bool Connect();
    // Stops acquisition, runs the DisconnectTavik hook and closes the device channel (sending "LogOut" first when
    // LogOutDevice and the control application is still reachable). A failed hook returns false and leaves the
    // device connected with its channel open. Otherwise the channel is released, also after the control
    // application went away, so the same object, or a new one, can connect again.
    virtual bool Disconnect(bool LogOutDevice = false);

protected:
    virtual bool ConnectTavik();                       // not implemented here: error line, false
    virtual bool DisconnectTavik(bool LogOutDevice);  // not implemented here: error line, false

public:
    // As Connect, through "ConnectTavikIPv4" with the device's IPv4 address.
    virtual bool ConnectIPv4(const std::string& IP);
    // ---- end of the virtual operations ----

protected:
    TavikCommunicationTools& Communication() const { return *CommunicationTools; }

private:
    friend class TavikCommunicationTools;

    bool ConnectWith(const std::string& IP);
    // Polls the frame ring every 5 ms until accept takes a frame or Timeout (already evaluated) is exceeded.
    template <class Accept>
    PFrame PollFrames(TavikTimeout Timeout, Accept&& accept);

    TavikCommunicationTools* CommunicationTools;
    std::mutex ConnectionMutex;  // serialises Connect, ConnectIPv4 and Disconnect
};

// The application's handle to a device: shares the device; the device is destroyed (and disconnected) with its
// last handle.
class TAVIK_API PTavik {
public:
    PTavik() = default;
    PTavik(std::nullptr_t) {}
    PTavik(const std::shared_ptr<Tavik>& device) : Device(device) {}
    PTavik(const PTavik& other) = default;
    PTavik& operator=(const std::shared_ptr<Tavik>& device);
    PTavik& operator=(const PTavik& other);

    operator std::shared_ptr<Tavik>() const { return Device; }
    operator std::weak_ptr<Tavik>() const { return Device; }
    operator bool() const { return static_cast<bool>(Device); }
    // The held device. Throws std::logic_error on an empty handle.
    Tavik* operator->() const;
    void Reset();

private:
    std::shared_ptr<Tavik> Device;
};

}  // namespace api
}  // namespace kel
