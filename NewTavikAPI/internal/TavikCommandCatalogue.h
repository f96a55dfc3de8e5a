// The command catalogue: every named command of the factory channel, the device channel, its frame transfer and
// its feature pairs, with its name, signature and own timeout. The library's channel owners and the control
// application's stand-in both build their commands from these descriptors, so a name, signature (and with it the
// fixed parameter size both managers compare on every request) or timeout cannot differ between the two sides.
//
// Usage: auto command = TavikCommandCatalogue::MakeCommand(TavikCommandCatalogue::SoftwareTrigger);
// gives a PCommand<int(SoftwareTriggerCommandParams&)> named "SoftwareTrigger" with its 50000 ms timeout; the
// owner binds its Body if it serves the command and registers it. The tuples list each channel's commands in the
// order the channel registers them.
#pragma once

#include "Common/InterprocessTools/InterprocessCommand.h"
#include "Common/InterprocessTools/OperationStatus.h"
#include "NewTavikAPI/internal/TavikCommandRecords.h"
#include "NewTavikAPI/internal/TavikCommunicationBuffer.h"
#include "NewTavikAPI/internal/TavikFeatureTypesInternal.h"
#include "NewTavikAPI/internal/TavikFrameRing.h"

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kel {
namespace api {

// The plain argument of the five raw device commands. Those commands are registered without a body and never
// sent, so nothing reads or writes these bytes; only the size (16, part of the fixed parameter size) counts.
struct SimpleArrayWrapperString {
    char Bytes[16];
};
static_assert(sizeof(SimpleArrayWrapperString) == 16, "the raw commands' fixed parameter sizes count 16 bytes");
static_assert(std::is_trivially_copyable<SimpleArrayWrapperString>::value,
              "SimpleArrayWrapperString travels as raw bytes of the parameter block");

namespace TavikCommandCatalogue {

// The factory channel's manager name and the device channel's, and their default timeout.
constexpr const char* FactoryChannelName = "TavikFC";
inline std::string DeviceChannelName(const std::string& hardwareIdentification) {
    return "TavikCM(" + hardwareIdentification + ")";
}
constexpr long long ChannelDefaultTimeoutMs = 10000;

// A command's own timeout in milliseconds; UseChannelDefault leaves the manager's default in force.
constexpr long long UseChannelDefault = kel::Interprocess::OperationTimeout::Default;

// One command: its signature (the template argument of Command), its name and its own timeout.
template <class Sig>
struct CommandDescriptor {
    using Signature = Sig;
    const char* Name;
    long long TimeoutMs = UseChannelDefault;
};

// A new command named and timed as described, without a body and not registered.
template <class Sig>
kel::Interprocess::PCommand<Sig> MakeCommand(const CommandDescriptor<Sig>& descriptor) {
    kel::Interprocess::PCommand<Sig> command;
    command->SetName(descriptor.Name);
    if (descriptor.TimeoutMs != UseChannelDefault) command->SetTimeout(descriptor.TimeoutMs);
    return command;
}

// Factory channel, in registration order.
inline constexpr CommandDescriptor<bool(TavikDeviceInformationInternalArray&)> GetDevices{"GetDevices"};
inline constexpr CommandDescriptor<bool(ConnectTavikCommandParams&)> ConnectTavik{"ConnectTavik"};
inline constexpr CommandDescriptor<bool(ConnectTavikCommandIPv4Params&)> ConnectTavikIPv4{"ConnectTavikIPv4", 20000};
inline constexpr CommandDescriptor<bool(GetTavikControlVersionCommandParams&)> GetTavikControlVersion{
    "GetTavikControlVersion"};
inline constexpr CommandDescriptor<bool()> MinimizeTavikControl{"MinimizeTavikControl"};

inline constexpr auto FactoryCommands =
    std::make_tuple(GetDevices, ConnectTavik, ConnectTavikIPv4, GetTavikControlVersion, MinimizeTavikControl);

// Device channel, in registration order: the seven device commands, then the five raw commands (registered
// without a body by the library, never sent).
inline constexpr CommandDescriptor<bool(StartAcquisitionCommandParams&)> StartAcquisition{"StartAcquisition"};
inline constexpr CommandDescriptor<bool(StopAcquisitionCommandParams&)> StopAcquisition{"StopAcquisition"};
inline constexpr CommandDescriptor<int(SoftwareTriggerCommandParams&)> SoftwareTrigger{"SoftwareTrigger", 50000};
inline constexpr CommandDescriptor<bool(LogOutCommandParams&)> LogOut{"LogOut"};
inline constexpr CommandDescriptor<bool(GetHWStatusCommandParams&)> GetHWStatus{"GetHWStatus"};
inline constexpr CommandDescriptor<bool(LockGUICommandParams&)> LockGUI{"LockGUI"};
inline constexpr CommandDescriptor<bool(UnlockGUICommandParams&)> UnlockGUI{"UnlockGUI"};
inline constexpr CommandDescriptor<bool(SimpleArrayWrapperString&, int)> GetRawSettings{"GetRawSettings"};
inline constexpr CommandDescriptor<bool(SimpleArrayWrapperString&, int)> GetRawStructure{"GetRawStructure"};
inline constexpr CommandDescriptor<bool(SimpleArrayWrapperString&, bool, int)> SetRawSettings{"SetRawSettings"};
inline constexpr CommandDescriptor<bool(SimpleArrayWrapperString&, bool, int)> SetRawStructure{"SetRawStructure"};
inline constexpr CommandDescriptor<bool(SimpleArrayWrapperString&, SimpleArrayWrapperString&, int)> GetRawLastData{
    "GetRawLastData"};

inline constexpr auto DeviceCommands =
    std::make_tuple(StartAcquisition, StopAcquisition, SoftwareTrigger, LogOut, GetHWStatus, LockGUI, UnlockGUI);
inline constexpr auto RawCommands =
    std::make_tuple(GetRawSettings, GetRawStructure, SetRawSettings, SetRawStructure, GetRawLastData);

// Frame transfer on the device channel, sent by the control application, served by the frame buffer manager.
inline constexpr CommandDescriptor<void(const FrameCommunicationStruct&)> NewFrame{"CommunicationDataBufferNewFrame"};
inline constexpr CommandDescriptor<void(CommunicationDataBufferManager::CommunicationChannelIndex)> DeInitiateBuffer{
    "CommunicationDataBufferDeInitiateBuffer"};
constexpr const char* DeInitiateBufferName = DeInitiateBuffer.Name;

inline constexpr auto FrameTransferCommands = std::make_tuple(NewFrame, DeInitiateBuffer);

// Feature pairs: "Get" + feature name and "Set" + feature name, both of signature FeatureCommandSignature<I>,
// both at the channel's default timeout; "Get" is registered before "Set".
template <class I>
using FeatureCommandSignature = bool(I& value, I& stored, FeatureErrorCodeInternal& error);

template <class T, class I>
struct FeatureDescriptor {
    using Value = T;
    using Record = I;
    const char* Name;  // the feature's name as the device interface gives it
};

inline std::string GetCommandName(const std::string& featureName) { return "Get" + featureName; }
inline std::string SetCommandName(const std::string& featureName) { return "Set" + featureName; }

// A new feature command of record I named commandName, at the channel's default timeout.
template <class I>
kel::Interprocess::PCommand<FeatureCommandSignature<I>> MakeFeatureCommand(const std::string& commandName) {
    kel::Interprocess::PCommand<FeatureCommandSignature<I>> command;
    command->SetName(commandName);
    return command;
}

// The nine pairs of a device channel, in the order the channel makes them.
inline constexpr auto FeaturePairs = std::make_tuple(
    FeatureDescriptor<TavikSize, TavikSizeInternal>{"Resolution"},
    FeatureDescriptor<TavikCapturingMode, TavikCapturingModeInternal>{"CapturingMode"},
    FeatureDescriptor<TavikCapturingSettings, TavikCapturingSettingsInternal>{"CapturingSettings"},
    FeatureDescriptor<TavikTriggerMode, TavikTriggerModeInternal>{"TriggerMode"},
    FeatureDescriptor<TavikTimeout, TavikTimeoutInternal>{"Timeout"},
    FeatureDescriptor<TavikProcessingSettings, TavikProcessingSettingsInternal>{"ProcessingSettings"},
    FeatureDescriptor<FrameOutputSettings, FrameOutputSettingsInternal>{"OutputSettings"},
    FeatureDescriptor<std::vector<TavikCapturingMode>, TavikSupportedCapturingModesInternal>{
        "SupportedCapturingModes"},
    FeatureDescriptor<std::string, HardwareIdentificationInternal>{"HardwareIdentification"});

// Calls visit(descriptor) for each element of one of the tuples above, in order.
template <class Tuple, class Visitor>
void ForEach(const Tuple& descriptors, Visitor&& visit) {
    std::apply([&visit](const auto&... descriptor) { (visit(descriptor), ...); }, descriptors);
}

// Commands on each channel once connected: what the channel registers plus the framework's three built-ins.
constexpr int BuiltInCommandCount = 3;
constexpr int FactoryChannelCommandCount = std::tuple_size<decltype(FactoryCommands)>::value + BuiltInCommandCount;
constexpr int DeviceChannelCommandCount = std::tuple_size<decltype(DeviceCommands)>::value +
                                          std::tuple_size<decltype(RawCommands)>::value +
                                          std::tuple_size<decltype(FrameTransferCommands)>::value +
                                          2 * std::tuple_size<decltype(FeaturePairs)>::value + BuiltInCommandCount;

}  // namespace TavikCommandCatalogue
}  // namespace api
}  // namespace kel
