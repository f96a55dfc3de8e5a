// Typed remote commands: Command<R(Args...)> turns a call made in one process into one request and answer with
// a peer through a CommandManager, and serves the peer's requests for it; PCommand<R(Args...)> is the handle
// through which owners keep a command and callers invoke it. Parameter block layout: InterprocessCommandParams.h.
#pragma once

#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/InterprocessTools/InterprocessCommandParamMemory.h"
#include "Common/InterprocessTools/InterprocessCommandParams.h"
#include "Common/InterprocessTools/InterprocessCommandTypes.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kel {
namespace Interprocess {

class CommandManager;

// A command the manager can serve with the request's full extent known. The manager hands every request to
// ServeRequest; CallFromPtr remains for callers that hold only the block's start.
class ServableCommand : public CommandInterface {
public:
    struct RequestBlock {
        void* FixedParams = nullptr;      // writable start of the fixed part
        void* DynamicParams = nullptr;    // FixedParams + the fixed size
        std::uint64_t DynamicSize = 0;    // the request's DynamicParamsSize
        bool DynamicSizeKnown = true;     // false only for CallFromPtr, which is not told the size
        bool FromThisProcess = false;     // the requester lives in this process (raw pointers are honoured)
    };

    // Runs the body on the request and builds the answer block. Success: out is a new block of outSize bytes
    // from malloc that the caller releases with free. Otherwise out and outSize are untouched and the body did
    // not run (or threw): CommandHasNoBody without a body; ParamsCopyFailed when the slots and archives do not
    // add up to the dynamic size or an archive cannot be read; UnsupportedVersion for an archive of a newer
    // archive library; CommandExecutionFailed for a raw pointer from another process or a body that threw.
    // Never throws.
    virtual CommandReturnType ServeRequest(const RequestBlock& request, char*& out, int& outSize) = 0;
};

// The manager operations the typed call path uses (defined with the manager).
namespace CommandCallPath {
std::vector<int> GetOutputConnectionIDs(const CommandManager& manager);
std::shared_ptr<CommandParamMemory> RequestParamMemory(const CommandManager& manager, std::uint64_t fixed,
                                                       std::uint64_t dynamic, int outputId);
CommandReturnType SendCommand(CommandManager& manager, const std::string& name,
                              const std::shared_ptr<CommandParamMemory>& memory, OperationTimeout timeout);
void WriteBroadcastLine(const std::string& name, std::size_t outputs);
}  // namespace CommandCallPath

namespace HelperFunctions {

template <class R>
struct ResultSizeOf : std::integral_constant<std::uint64_t, sizeof(R)> {};
template <>
struct ResultSizeOf<void> : std::integral_constant<std::uint64_t, 0> {};

// Reads a result from its bytes; a bool from a peer is any byte, so it is read as one.
template <class R>
R ReadResult(const unsigned char* bytes) {
    if constexpr (std::is_same<R, bool>::value) {
        return bytes[0] != 0;
    } else {
        R result;
        std::memcpy(&result, bytes, sizeof(R));
        return result;
    }
}

// One argument of a request on the serving side: bound from the request block into an object of this process
// (a record read from its archive, a properly aligned copy of a plain value or pointee), handed to the body, then
// written into the answer as the body left it.
template <class A>
class ServedArgument {
public:
    using Traits = ArgumentTraits<A>;
    using Decayed = typename Traits::Decayed;
    static constexpr ArgumentKind Kind = Traits::Kind;
    static constexpr bool IsRecord = Traits::IsRecord;

    ServedArgument() = default;
    ServedArgument(const ServedArgument&) = delete;
    ServedArgument& operator=(const ServedArgument&) = delete;

    // Reads the slot at slot and its dynamic contents at data (never past end when end is set). False, with
    // status set, when the argument cannot be formed.
    bool Bind(const unsigned char*& slot, const unsigned char*& data, const unsigned char* end,
              bool fromThisProcess, CommandReturnType& status) {
        if constexpr (IsRecord) {
            const std::uint32_t count = ReadUint32(slot + RecordSlotByteCountOffset);
            if (count == 0 || (end != nullptr && static_cast<std::uint64_t>(end - data) < count)) {
                status = CommandReturnType::ParamsCopyFailed;
                return false;
            }
            try {
                Record = std::make_unique<Decayed>();
                LoadArchive(data, count, *Record);
            } catch (const boost::archive::archive_exception& error) {
                status = error.code == boost::archive::archive_exception::unsupported_version
                             ? CommandReturnType::UnsupportedVersion
                             : CommandReturnType::ParamsCopyFailed;
                return false;
            } catch (...) {
                status = CommandReturnType::ParamsCopyFailed;
                return false;
            }
            slot += RecordSlotSize;
            data += count;
        } else if constexpr (Kind == ArgumentKind::SharedPointer) {
            using Pointee = PointeeType<A>;
            if (end != nullptr && static_cast<std::uint64_t>(end - data) < sizeof(Pointee)) {
                status = CommandReturnType::ParamsCopyFailed;
                return false;
            }
            std::memcpy(&Value, data, sizeof(Pointee));
            Pointer = std::shared_ptr<Pointee>(&Value, NoDeleteAction<Pointee>);
            slot += PointerSlotSize;
            data += sizeof(Pointee);
        } else if constexpr (Kind == ArgumentKind::RawPointer) {
            if (!fromThisProcess) {
                status = CommandReturnType::CommandExecutionFailed;
                return false;
            }
            std::uint64_t value = 0;
            std::memcpy(&value, slot, sizeof(value));
            Value = reinterpret_cast<Decayed>(static_cast<std::uintptr_t>(value));
            slot += PointerSlotSize;
        } else {
            std::memcpy(&Value, slot, sizeof(Decayed));
            slot += sizeof(Decayed);
        }
        return true;
    }

    // What the body receives.
    auto& Get() {
        if constexpr (IsRecord) {
            return *Record;
        } else if constexpr (Kind == ArgumentKind::SharedPointer) {
            return Pointer;
        } else {
            return Value;
        }
    }

    // Serialises a record again as the body left it (appending its wrapper) and adds its dynamic size to size.
    // False when the record cannot be serialised.
    bool AddAnswerSize(WrapperList& list, std::uint64_t& size) {
        if constexpr (IsRecord) {
            std::uint64_t count = 0;
            if (!GetSizeOfParamsDynamicIndividual<A>::GetSize(list, *Record, count)) return false;
            size += count;
        } else if constexpr (Kind == ArgumentKind::SharedPointer) {
            size += sizeof(PointeeType<A>);
        }
        return true;
    }

    // Writes the answer's slot and dynamic contents; address counts from the answer's dynamic part.
    void Fill(WrapperList& list, unsigned char*& slot, unsigned char*& data, std::uint64_t& address) {
        if constexpr (IsRecord) {
            FillArgumentStructureIndividual<A>::FillArgumentStructure(list, slot, data, address, false, *Record);
        } else if constexpr (Kind == ArgumentKind::SharedPointer) {
            FillArgumentStructureIndividual<A>::FillArgumentStructure(list, slot, data, address, false, Pointer);
        } else {
            FillArgumentStructureIndividual<A>::FillArgumentStructure(list, slot, data, address, false, Value);
        }
    }

private:
    struct Nothing {};
    using ValueType = std::conditional_t<
        IsRecord, Nothing, std::conditional_t<Kind == ArgumentKind::SharedPointer, PointeeType<A>, Decayed>>;
    std::unique_ptr<Decayed> Record;            // records only
    ValueType Value{};                          // plain values and pointees, properly aligned
    std::shared_ptr<PointeeType<A>> Pointer;    // shared pointers only: to Value, never deleting it
};

}  // namespace HelperFunctions

template <class Signature>
class Command;

// One named remote command of signature R(Args...). Results and plain arguments travel as raw bytes, records
// derived from BoostSerializable as archives (see InterprocessCommandParams.h for the argument kinds).
template <class R, class... Args>
class Command<R(Args...)> : public ServableCommand {
    static_assert(std::is_void<R>::value || std::is_trivially_copyable<R>::value, "results travel as raw bytes");

public:
    static constexpr std::uint64_t ResultSize = HelperFunctions::ResultSizeOf<R>::value;
    static constexpr std::uint64_t FixedSize =
        ResultSize + (std::uint64_t{0} + ... + HelperFunctions::ArgumentTraits<Args>::SlotSize);

    Command() = default;
    ~Command() override = default;

    // Runs when a peer calls this command in this process (on a request thread of the manager, possibly on
    // several at once). Empty: requests are answered CommandHasNoBody.
    std::function<R(Args...)> Body;

    std::uint64_t GetInternalOperatingParamsSize() const override { return FixedSize; }

    // Calls the command on the manager's single output connection. The result, and the caller's reference
    // arguments, are the peer's only when GetLastStatus() is Success; otherwise R() is returned and no argument
    // is written (CommandManagerNotRegistered, NoOutputChannel, MultipleOutputChannels, or the outcome of the
    // exchange). Never throws; waits at most the command's timeout (-2: the manager's default).
    R Call(Args... args) {
        std::shared_ptr<CommandManager> manager = Manager.lock();
        if (!manager) return Fail(CommandReturnType::CommandManagerNotRegistered);
        const std::vector<int> outputs = CommandCallPath::GetOutputConnectionIDs(*manager);
        if (outputs.empty()) return Fail(CommandReturnType::NoOutputChannel);
        if (outputs.size() > 1) return Fail(CommandReturnType::MultipleOutputChannels);
        return CallToSpecificOutput(outputs.front(), std::forward<Args>(args)...);
    }

    // Calls the command on the output connection OutputID; contract as Call. A record that cannot be
    // serialised, or an empty shared pointer, ends the call with ParamsCopyFailed before anything is sent; an
    // answer whose block does not add up or whose archives cannot be read ends it with ParamsCopyFailed.
    R CallToSpecificOutput(int OutputID, Args... args) {
        std::shared_ptr<CommandManager> manager = Manager.lock();
        if (!manager) return Fail(CommandReturnType::CommandManagerNotRegistered);
        return CallToSpecificOutputOn(*manager, OutputID, std::forward<Args>(args)...);
    }

    // CallToSpecificOutput through manager, which the caller keeps alive: the manager's own teardown uses it so
    // that it never holds a reference to itself.
    R CallToSpecificOutputOn(CommandManager& manager, int OutputID, Args... args) {
        const std::uint64_t fixed = GetInternalOperatingParamsSize();
        std::uint64_t dynamic = 0;
        HelperFunctions::WrapperList list;
        if constexpr (sizeof...(Args) == 0) {
            if (fixed > ResultSize)
                ReportExceptionAt("Parameters are not supported", "Common/InterprocessTools/InterprocessCommand",
                                  "CallToSpecificOutput", 72);
        } else {
            list.reserve(sizeof...(Args));
            bool packed = true;
            ((packed = packed && AddRequestSize<Args>(list, args, dynamic)), ...);
            if (!packed) return Fail(CommandReturnType::ParamsCopyFailed);
        }
        std::shared_ptr<CommandParamMemory> memory =
            CommandCallPath::RequestParamMemory(manager, fixed, dynamic, OutputID);
        if (!memory || memory->GetSize() != fixed + dynamic) return Fail(CommandReturnType::ParamsNotAllocated);
        if constexpr (sizeof...(Args) > 0) {
            unsigned char* block = reinterpret_cast<unsigned char*>(memory->GetLocalDataPtr());
            unsigned char* slot = block + ResultSize;
            unsigned char* data = block + fixed;
            std::uint64_t address = reinterpret_cast<std::uintptr_t>(memory->GetRemoteDataPtr()) + fixed;
            (HelperFunctions::FillArgumentStructureIndividual<Args>::FillArgumentStructure(list, slot, data, address,
                                                                                         false, args),
             ...);
        }
        const CommandReturnType status = CommandCallPath::SendCommand(manager, GetName(), memory, GetTimeout());
        if (!status) return Fail(status);
        return TakeAnswer(*memory, std::index_sequence_for<Args...>{}, args...);
    }

    // Calls the command on every output connection in turn; the last status is Success when every call
    // succeeded, else BroadcastError (CommandManagerNotRegistered without a manager). Results are discarded.
    void Broadcast_Sync(Args... args) {
        std::shared_ptr<CommandManager> manager = Manager.lock();
        if (!manager) {
            SetLastStatus(CommandReturnType::CommandManagerNotRegistered);
            return;
        }
        BroadcastOn(*manager, args...);
    }

    // Broadcast_Sync through manager, which the caller keeps alive (see CallToSpecificOutputOn).
    void BroadcastOn(CommandManager& manager, Args... args) {
        const std::vector<int> outputs = CommandCallPath::GetOutputConnectionIDs(manager);
        CommandReturnType broadcast = CommandReturnType::Success;
        CommandCallPath::WriteBroadcastLine(GetName(), outputs.size());
        for (int output : outputs) {
            CallToSpecificOutputOn(manager, output, args...);
            if (!GetLastStatus()) broadcast = CommandReturnType::BroadcastError;
        }
        SetLastStatus(broadcast);
    }

    // Serves a request whose block starts at fixedParams: false without a body (nothing touched); otherwise true,
    // with out a new answer block from malloc, or null (outSize 0) when the request was refused as ServeRequest
    // describes. The dynamic part's size is not known here, so the slots are trusted for it; the manager serves
    // through ServeRequest, which checks them. Never throws.
    bool CallFromPtr(void* fixedParams, void* dynamicParams, char*& out, int& outSize) override {
        if (!Body) return false;
        RequestBlock request;
        request.FixedParams = fixedParams;
        request.DynamicParams = dynamicParams;
        request.DynamicSizeKnown = false;
        request.FromThisProcess = true;
        if (!ServeRequest(request, out, outSize)) {
            out = nullptr;
            outSize = 0;
        }
        return true;
    }

    CommandReturnType ServeRequest(const RequestBlock& request, char*& out, int& outSize) override {
        if (!Body) return CommandReturnType::CommandHasNoBody;
        try {
            return Serve(request, out, outSize, std::index_sequence_for<Args...>{});
        } catch (...) {
            return CommandReturnType::CommandExecutionFailed;
        }
    }

private:
    R Fail(CommandReturnType status) {
        SetLastStatus(status);
        if constexpr (!std::is_void<R>::value) return R();
    }

    template <class A>
    static bool AddRequestSize(HelperFunctions::WrapperList& list,
                               const typename HelperFunctions::ArgumentTraits<A>::Decayed& arg,
                               std::uint64_t& dynamic) {
        std::uint64_t size = 0;
        if (!HelperFunctions::GetSizeOfParamsDynamicIndividual<A>::GetSize(list, arg, size)) return false;
        dynamic += size;
        return true;
    }

    // Reads the whole answer first; only when every argument could be read are the caller's arguments written.
    template <std::size_t... I, class... Given>
    R TakeAnswer(const CommandParamMemory& memory, std::index_sequence<I...>, Given&... args) {
        const unsigned char* answer = reinterpret_cast<const unsigned char*>(memory.GetLocalDataPtr());
        const std::uint64_t size = memory.GetSize();
        // The queue has already located the answer's block (inside the message, or a block of exactly this size
        // that the peer allocated here); what remains is that its contents add up.
        const bool located = size >= FixedSize && (size == 0 || answer != nullptr);
        if (!located) return Fail(CommandReturnType::ParamsCopyFailed);
        std::tuple<typename HelperFunctions::DecomposeArgumentStructureIndividual<Args>::Staged...> staged;
        if constexpr (sizeof...(Args) > 0) {
            const unsigned char* slot = answer + ResultSize;
            const unsigned char* data = answer + FixedSize;
            const unsigned char* end = answer + size;
            bool read = true;
            ((read = read && HelperFunctions::DecomposeArgumentStructureIndividual<Args>::Read(slot, data, end,
                                                                                             std::get<I>(staged))),
             ...);
            if (!read || data != end) return Fail(CommandReturnType::ParamsCopyFailed);
            (HelperFunctions::DecomposeArgumentStructureIndividual<Args>::Commit(std::get<I>(staged), args), ...);
        }
        SetLastStatus(CommandReturnType::Success);
        if constexpr (!std::is_void<R>::value) return HelperFunctions::ReadResult<R>(answer);
    }

    template <std::size_t... I>
    CommandReturnType Serve(const RequestBlock& request, char*& out, int& outSize, std::index_sequence<I...>) {
        std::tuple<HelperFunctions::ServedArgument<Args>...> arguments;
        CommandReturnType status = CommandReturnType::Success;
        const unsigned char* slot = static_cast<const unsigned char*>(request.FixedParams) + ResultSize;
        const unsigned char* data = static_cast<const unsigned char*>(request.DynamicParams);
        const unsigned char* end = request.DynamicSizeKnown ? data + request.DynamicSize : nullptr;
        if (request.DynamicSizeKnown && request.DynamicSize > 0 && data == nullptr)
            return CommandReturnType::ParamsCopyFailed;
        bool bound = true;
        (void)slot;
        ((bound = bound && std::get<I>(arguments).Bind(slot, data, end, request.FromThisProcess, status)), ...);
        if (!bound) return status;
        if (end != nullptr && data != end) return CommandReturnType::ParamsCopyFailed;

        std::conditional_t<std::is_void<R>::value, char, R> result{};
        try {
            if constexpr (std::is_void<R>::value) {
                Body(std::get<I>(arguments).Get()...);
            } else {
                result = Body(std::get<I>(arguments).Get()...);
            }
        } catch (...) {
            return CommandReturnType::CommandExecutionFailed;
        }

        HelperFunctions::WrapperList list;
        list.reserve(sizeof...(Args));
        std::uint64_t dynamic = 0;
        bool packed = true;
        ((packed = packed && std::get<I>(arguments).AddAnswerSize(list, dynamic)), ...);
        if (!packed) return CommandReturnType::ParamsCopyFailed;
        // A signature without arguments answers one more byte: the empty argument structure.
        const std::uint64_t total = FixedSize + (sizeof...(Args) == 0 ? 1 : 0) + dynamic;
        if (total > static_cast<std::uint64_t>(INT_MAX)) return CommandReturnType::ParamsCopyFailed;
        unsigned char* answer = static_cast<unsigned char*>(std::malloc(total));
        if (answer == nullptr) return CommandReturnType::ParamsCopyFailed;
        // The slot bytes nobody writes go to the peer as zeros, not as whatever the allocator left there.
        std::memset(answer, 0, FixedSize + (sizeof...(Args) == 0 ? 1 : 0));
        if constexpr (!std::is_void<R>::value) std::memcpy(answer, &result, sizeof(R));
        if constexpr (sizeof...(Args) > 0) {
            unsigned char* outSlot = answer + ResultSize;
            unsigned char* outData = answer + FixedSize;
            std::uint64_t address = 0;
            (std::get<I>(arguments).Fill(list, outSlot, outData, address), ...);
        }
        out = reinterpret_cast<char*>(answer);
        outSize = static_cast<int>(total);
        return CommandReturnType::Success;
    }
};

// Handle of a command: a shared pointer to a Command<R(Args...)>. A default-constructed handle holds a new
// command (unnamed, without body, unregistered); copies share it; it converts to the shared pointer that
// CommandManager::RegisterCommand takes.
template <class Signature>
class PCommand;

template <class R, class... Args>
class PCommand<R(Args...)> : public std::shared_ptr<Command<R(Args...)>> {
public:
    PCommand() : std::shared_ptr<Command<R(Args...)>>(std::make_shared<Command<R(Args...)>>()) {}

    // Call() of the held command. A handle without a command is fatal: "Not Initialized!!!", the process ends.
    R operator()(Args... args) const {
        if (!*this)
            ReportExceptionAt("Not Initialized!!!", "Common/InterprocessTools/InterprocessCommand", "operator()",
                              std::is_void<R>::value ? 271 : 222);
        return this->get()->Call(std::forward<Args>(args)...);
    }
};

}  // namespace Interprocess
}  // namespace kel
