// The scanner device the factory creates: a Tavik whose settings are features passed to the control application
// through the device channel's feature command pairs, with the connection hooks a plain Tavik lacks. While the
// device channel is not open every setting but the hardware identification and the timeout fails with
// "Communication between API and TaviK Control is Corrupted.".
#pragma once

#include "NewTavikAPI/Tavik.h"

namespace kel {
namespace api {

class TavikCommunicationTools;

class TavikScanner : public Tavik {
public:
    // Enables SupportedCapturingModes (read only), CapturingMode, HardwareIdentification (default control kept
    // on: stored locally until connected), TriggerMode, ProcessingSettings, CapturingSettings, OutputSettings.
    TavikScanner();
    // Disconnects (without log-out) when still connected.
    ~TavikScanner() override;

    bool isAcquiring() override;

protected:
    bool SetCapturingMode(const TavikCapturingMode& value, TavikFeature<TavikCapturingMode>& feature) override;
    TavikCapturingMode GetCapturingMode(TavikFeature<TavikCapturingMode>& feature) override;
    bool SetCapturingSettings(const TavikCapturingSettings& value,
                              TavikFeature<TavikCapturingSettings>& feature) override;
    TavikCapturingSettings GetCapturingSettings(TavikFeature<TavikCapturingSettings>& feature) override;
    bool SetTriggerMode(const TavikTriggerMode& value, TavikFeature<TavikTriggerMode>& feature) override;
    TavikTriggerMode GetTriggerMode(TavikFeature<TavikTriggerMode>& feature) override;
    bool SetProcessingSettings(const TavikProcessingSettings& value,
                               TavikFeature<TavikProcessingSettings>& feature) override;
    TavikProcessingSettings GetProcessingSettings(TavikFeature<TavikProcessingSettings>& feature) override;
    bool SetOutputSettings(const FrameOutputSettings& value, TavikFeature<FrameOutputSettings>& feature) override;
    FrameOutputSettings GetOutputSettings(TavikFeature<FrameOutputSettings>& feature) override;
    bool SetSupportedCapturingModes(const std::vector<TavikCapturingMode>& value,
                                    TavikFeature<std::vector<TavikCapturingMode>>& feature) override;
    std::vector<TavikCapturingMode> GetSupportedCapturingModes(
        TavikFeature<std::vector<TavikCapturingMode>>& feature) override;
    bool SetHardwareIdentification(const std::string& value, TavikFeature<std::string>& feature) override;
    std::string GetHardwareIdentification(TavikFeature<std::string>& feature) override;

    // Marks the device connected and writes "<name> Tavik Scanner is Connected".
    bool ConnectTavik() override;
    bool DisconnectTavik(bool LogOutDevice) override;  // true

private:
    // A setting slot: the feature's pair while the device channel is open, else the corrupted-channel message.
    template <class Pair, class T>
    T ForwardGet(Pair TavikCommunicationTools::*pair, TavikFeature<T>& feature);
    template <class Pair, class T>
    bool ForwardSet(Pair TavikCommunicationTools::*pair, const T& value, TavikFeature<T>& feature);
};

}  // namespace api
}  // namespace kel
