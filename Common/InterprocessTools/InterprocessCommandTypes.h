// The command framework's vocabulary: the outcome of one remote command (CommandReturnType) and the untyped base
// of every named remote command (CommandInterface). Plain in-process types; neither locks anything itself.
#pragma once

#include "Common/InterprocessTools/OperationStatus.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace kel {
namespace Interprocess {

class CommandManager;

// Outcome of one remote command. One int32 on the wire (the ReturnType field of every answer); every value but
// NoValue is a single bit, but values are never combined. Numbers outside the table (a peer's) are carried as
// they are: they convert to false and to "".
class CommandReturnType {
public:
    enum Value : std::int32_t {
        NoValue = 0,                          // nothing has happened yet
        Success = 1,                          // the peer ran the command; its outputs are available
        Timeout = 2,                          // no answer in time, or the request could not be sent
        UploadChannelFull = 4,                // all ten waiting slots of the queue are taken
        UnknownCommand = 8,                   // the peer has no command of that name
        CommandHasNoBody = 16,                // the peer's command has no bound body
        CommandManagerNotRegistered = 32,     // the calling command has no live, registered manager
        UncompatibleParamSize = 64,           // the request's fixed part differs from the peer command's
        ParamsNotAllocated = 128,             // no parameter block could be obtained or located
        ParamsCopyFailed = 256,               // a parameter block could not be copied to or from the peer
        UnsupportedVersion = 512,             // defined, produced by no operation
        CommandExecutionFailed = 1024,        // defined, produced by no operation
        NoOutputChannel = 2048,               // a typed call found no output connection
        MultipleOutputChannels = 4096,        // a typed call found more than one output connection
        BroadcastError = 8192,                // a broadcast failed on at least one output
        CommandIgnored = 16384,               // the peer ignores all external requests
        ProcessingPipeFull = 32768,           // the peer already runs its maximum of request threads
        ReceiverProcessNotExisting = 65536,   // the receiving process has ended or its channel broke
        UnknownError = 131072,                // the waiter woke without a stored answer
    };

    CommandReturnType() = default;                          // NoValue
    CommandReturnType(const Value& value) : value(value) {}  // NOLINT: statuses are built from codes
    // Stores the value; always returns true.
    bool operator=(const Value& value);

    // True only for Success; every other number, also an unknown one, is false. Implicit, so that a status
    // given where a bool is expected (`bool ok = status;`, `return status;`) reads as this and not as its
    // number, which is non-zero for every failure.
    operator bool() const { return value == Success; }  // NOLINT
    // The stored number.
    operator Value() const { return static_cast<Value>(value); }  // NOLINT
    // The enumerator's name ("Success", ...); "" for a number not in the table.
    operator std::string() const;  // NOLINT
    std::string ToString() const { return static_cast<std::string>(*this); }

private:
    std::int32_t value = NoValue;
};

static_assert(sizeof(CommandReturnType) == 4, "CommandReturnType is one int32 of the command message");
static_assert(std::is_trivially_copyable<CommandReturnType>::value,
              "CommandReturnType is copied byte for byte inside the command message");

// Untyped base of every named remote command. The command manager stores and dispatches commands only through
// it; the typed template Command<R(Args...)> implements the two abstract operations.
class CommandInterface {
public:
    // Name "", timeout OperationTimeout::Default (-2), last status NoValue, no manager.
    CommandInterface();
    virtual ~CommandInterface();
    CommandInterface(const CommandInterface&) = delete;
    CommandInterface& operator=(const CommandInterface&) = delete;

    // Size in bytes of the fixed part of this command's parameter block; the serving manager refuses a request
    // whose fixed size differs (UncompatibleParamSize).
    virtual std::uint64_t GetInternalOperatingParamsSize() const = 0;

    // Runs the command's body on a request's parameter block: fixedParams is the writable start of the fixed
    // part, dynamicParams the address just behind it. False when the command has no body; otherwise true, with
    // out set to a new answer block of outSize bytes from malloc, which the caller sends and releases with free.
    virtual bool CallFromPtr(void* fixedParams, void* dynamicParams, char*& out, int& outSize) = 0;

    // Keeps the first 128 characters of name (a longer name is cut without a message).
    void SetName(const std::string& name);
    std::string GetName() const;
    // Stored as given; Default (-2) is replaced by the queue's default timeout when a call is sent, and a
    // negative value after that means waiting without limit.
    void SetTimeout(OperationTimeout timeout);
    OperationTimeout GetTimeout() const;
    // Outcome of the latest call made through this command object.
    CommandReturnType GetLastStatus() const;

    // The manager this command is registered with; set by CommandManager::RegisterCommand. Empty until then.
    std::weak_ptr<CommandManager> GetManager() const;
    void SetManager(const std::weak_ptr<CommandManager>& manager);

    // Longest name a command can carry: the capacity of the message's command-name field.
    static constexpr std::size_t MaxNameLength = 128;

protected:
    // Written by the thread that made a call; atomic so that concurrent calls of one command stay well defined.
    void SetLastStatus(CommandReturnType status);

    std::string Name;
    OperationTimeout Timeout;
    std::atomic<CommandReturnType> LastStatus;
    std::weak_ptr<CommandManager> Manager;
};

}  // namespace Interprocess
}  // namespace kel
