/*
 * Joins the feature slots of the base class to the command pairs of the device channel. A read or
 * write of one of the seven features enabled in the constructor can arrive in a Get or Set
 * override generated by the macro below, which picks the matching pair by member pointer and hands
 * it to ForwardGet or ForwardSet. These look the pair up anew on every call, so a setting follows
 * the channel's present state, not the Connected flag.
 */
#include "NewTavikAPI/TavikScanner.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "NewTavikAPI/internal/TavikCommunicationTools.h"

namespace kel {
namespace api {

namespace {

const char* const ChannelCorrupted = "Communication between API and TaviK Control is Corrupted.";

}  // namespace

TavikScanner::TavikScanner() {
    // The second argument is the write permission: false here makes the list read only, while the
    // other six features pass true.
    SupportedCapturingModes.Enable(true, false);
    SupportedCapturingModes.DisableDefaultControl();
    CapturingMode.Enable(true, true);
    CapturingMode.DisableDefaultControl();
    HardwareIdentification.Enable(true, true);
    TriggerMode.Enable(true, true);
    TriggerMode.DisableDefaultControl();
    ProcessingSettings.Enable(true, true);
    ProcessingSettings.DisableDefaultControl();
    CapturingSettings.Enable(true, true);
    CapturingSettings.DisableDefaultControl();
    OutputSettings.Enable(true, true);
    OutputSettings.DisableDefaultControl();
}

TavikScanner::~TavikScanner() {
    // While the object is still a scanner, so the hooks are this class's.
    Disconnect(false);
}

bool TavikScanner::isAcquiring() { return Status.Acquiring; }

// Sets the flag and logs without testing the channel, so a setting can still fail after this
// returned true.
bool TavikScanner::ConnectTavik() {
    Status.Connected = true;
    DefaultKelvaronConsole::GetConsole()->LogWriteLine(GetName() + " Tavik Scanner is Connected", false, false);
    return true;
}

bool TavikScanner::DisconnectTavik(bool) { return true; }

template <class Pair, class T>
T TavikScanner::ForwardGet(Pair TavikCommunicationTools::*pair, TavikFeature<T>& feature) {
    // The pair is held in a local for the whole call. Without one, the caller gets T(), for
    // example an empty string, and only the feature's error message tells it from a real value.
    if (const auto commands = Communication().GetPair(pair)) return commands->Get(feature);
    feature.SetErrorMessage(ChannelCorrupted);
    return T();
}

template <class Pair, class T>
bool TavikScanner::ForwardSet(Pair TavikCommunicationTools::*pair, const T& value, TavikFeature<T>& feature) {
    if (const auto commands = Communication().GetPair(pair)) return commands->Set(value, feature);
    feature.SetErrorMessage(ChannelCorrupted);
    return false;
}

// Name is pasted into three identifiers: CapturingMode gives SetCapturingMode, GetCapturingMode
// and CapturingModeCommands, so all three must keep matching names. T must contain no top-level
// comma, or the preprocessor would split it into two arguments.
#define KEL_TAVIK_SCANNER_SLOTS(Name, T)                                                      \
    bool TavikScanner::Set##Name(const T& value, TavikFeature<T>& feature) {                  \
        return ForwardSet(&TavikCommunicationTools::Name##Commands, value, feature); \
    }                                                                                         \
    T TavikScanner::Get##Name(TavikFeature<T>& feature) {                                     \
        return ForwardGet(&TavikCommunicationTools::Name##Commands, feature);  \
    }

KEL_TAVIK_SCANNER_SLOTS(CapturingMode, TavikCapturingMode)
KEL_TAVIK_SCANNER_SLOTS(CapturingSettings, TavikCapturingSettings)
KEL_TAVIK_SCANNER_SLOTS(TriggerMode, TavikTriggerMode)
KEL_TAVIK_SCANNER_SLOTS(ProcessingSettings, TavikProcessingSettings)
KEL_TAVIK_SCANNER_SLOTS(OutputSettings, FrameOutputSettings)
KEL_TAVIK_SCANNER_SLOTS(SupportedCapturingModes, std::vector<TavikCapturingMode>)
KEL_TAVIK_SCANNER_SLOTS(HardwareIdentification, std::string)

#undef KEL_TAVIK_SCANNER_SLOTS

}  // namespace api
}  // namespace kel
