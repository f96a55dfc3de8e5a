/*
 * Gives command outcomes their text form and implements the state that named commands have in
 * common. The setters prepare a command, and the last status is then replaced as calls are made
 * through it.
 */
#include "Common/InterprocessTools/InterprocessCommandTypes.h"

namespace kel {
namespace Interprocess {

// Returns true even when a failure code is stored, so the result says nothing about the outcome.
// Assigning another CommandReturnType uses the implicit copy assignment instead.
bool CommandReturnType::operator=(const Value& newValue) {
    value = newValue;
    return true;
}

CommandReturnType::operator std::string() const {
    // Matches whole numbers, not bits: 3 yields "" although 1 and 2 are both known. A new
    // enumerator needs its own case here.
    switch (value) {
        case NoValue: return "NoValue";
        case Success: return "Success";
        case Timeout: return "Timeout";
        case UploadChannelFull: return "UploadChannelFull";
        case UnknownCommand: return "UnknownCommand";
        case CommandHasNoBody: return "CommandHasNoBody";
        case CommandManagerNotRegistered: return "CommandManagerNotRegistered";
        case UncompatibleParamSize: return "UncompatibleParamSize";
        case ParamsNotAllocated: return "ParamsNotAllocated";
        case ParamsCopyFailed: return "ParamsCopyFailed";
        case UnsupportedVersion: return "UnsupportedVersion";
        case CommandExecutionFailed: return "CommandExecutionFailed";
        case NoOutputChannel: return "NoOutputChannel";
        case MultipleOutputChannels: return "MultipleOutputChannels";
        case BroadcastError: return "BroadcastError";
        case CommandIgnored: return "CommandIgnored";
        case ProcessingPipeFull: return "ProcessingPipeFull";
        case ReceiverProcessNotExisting: return "ReceiverProcessNotExisting";
        case UnknownError: return "UnknownError";
        default: return "";
    }
}

CommandInterface::CommandInterface() : Timeout(OperationTimeout::Default), LastStatus(CommandReturnType()) {}

CommandInterface::~CommandInterface() = default;

// Names that share their first 128 characters become the same name; an empty name is stored as it
// is.
void CommandInterface::SetName(const std::string& name) { Name = name.substr(0, MaxNameLength); }

std::string CommandInterface::GetName() const { return Name; }

void CommandInterface::SetTimeout(OperationTimeout timeout) { Timeout = timeout; }

OperationTimeout CommandInterface::GetTimeout() const { return Timeout; }

CommandReturnType CommandInterface::GetLastStatus() const { return LastStatus.load(); }

// Only the status is atomic. Name, timeout and manager are plain members, so set them before
// threads share the command.
void CommandInterface::SetLastStatus(CommandReturnType status) { LastStatus.store(status); }

// The manager may be gone already, so callers must lock the result and check it for null.
std::weak_ptr<CommandManager> CommandInterface::GetManager() const { return Manager; }

void CommandInterface::SetManager(const std::weak_ptr<CommandManager>& manager) { Manager = manager; }

}  // namespace Interprocess
}  // namespace kel
