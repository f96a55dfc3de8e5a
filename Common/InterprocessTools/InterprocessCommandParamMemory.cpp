/*
 * Keeps the parameter block of a call reachable through one local pointer, whichever of three
 * places holds the bytes, and releases it according to a recorded owner. Constructors set pointer,
 * owner and sizes together or leave the memory empty. For the remote kind, the local buffer is
 * filled first and then mirrored to the peer. Adopting an answer releases the request's blocks
 * before pointing at the answer's, so the same object serves both directions.
 */
#include "Common/InterprocessTools/InterprocessCommandParamMemory.h"

#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "Common/InterprocessTools/internal/CommandQueueInternal.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace kel {
namespace Interprocess {
using internal::AddSizes;

// Releases no blocks itself; each derived destructor calls Free while its own part of the object
// still exists.
CommandParamMemory::~CommandParamMemory() = default;

// The flag counts only when the message is created here; an existing message keeps the one it has.
std::shared_ptr<CommandMessage> CommandParamMemory::EnsureMessage(bool paramsInMessage) {
    if (!Message) {
        Message = std::make_shared<CommandMessage>();
        Message->SetParamsInMessage(paramsInMessage);
    }
    return Message;
}

// The in-message constructor always leaves a message behind, so the false flag only takes effect
// for the remote kind.
std::shared_ptr<CommandMessage> CommandParamMemory::GetCommandMessageBody() { return EnsureMessage(false); }

// Overwrites the bytes in place instead of swapping the object, so everyone sharing the message
// sees the new content and pointers into its parameter area stay valid.
bool CommandParamMemory::ActualizeMessageContent(const CommandMessage& message) {
    if (!Message) return false;
    std::memcpy(static_cast<void*>(Message.get()), &message, sizeof(CommandMessage));
    return true;
}

// RemoteMemory is deliberately kept: an answer block adopted afterwards must go back through the
// same service. Clearing the pointers and the owner lets the destructor run safely after an
// explicit Free.
void CommandParamMemory::ReleaseBlocks() {
    if (RemoteData != nullptr && RemoteMemory) {
        try {
            RemoteMemory->Free(RemoteData, OperationTimeout::Default, 0);  // a failure only loses the peer's block
        } catch (...) {
        }
    }
    RemoteData = nullptr;
    if (LocalData != nullptr) {
        switch (Owner) {
            case LocalOwner::OwnBuffer:
                std::free(LocalData);
                break;
            case LocalOwner::RemoteServiceTable:
                if (RemoteMemory) RemoteMemory->FreeExternallyAllocatedMemory(LocalData);
                break;
            case LocalOwner::Message:
            case LocalOwner::None:
                break;
        }
    }
    LocalData = nullptr;
    Owner = LocalOwner::None;
    FixedSize = 0;
    DynamicSize = 0;
}

// With FixedSize 38 and DynamicSize 100, the caller then reads 138 bytes starting at byte 293 of
// the message. An answer of size 0 leaves the local pointer null and the owner None.
void CommandParamMemory::AdoptAnswerInMessage(const CommandMessage& answer) {
    ReleaseBlocks();
    EnsureMessage(true);
    // The copy also replaces ParamsInMessage, so the answer's flag wins over the one passed to
    // EnsureMessage.
    ActualizeMessageContent(answer);
    FixedSize = answer.FixedParamsSize;
    DynamicSize = answer.DynamicParamsSize;
    if (FixedSize + DynamicSize > 0) {
        LocalData = reinterpret_cast<char*>(Message->InMessageParams);
        Owner = LocalOwner::Message;
    }
}

void CommandParamMemory::AdoptAnswerBlock(const CommandMessage& answer, char* block) {
    ReleaseBlocks();
    EnsureMessage(false);
    ActualizeMessageContent(answer);
    LocalData = block;
    // This owner routes the later release to the service's table; std::free would be wrong for a
    // block this class did not allocate.
    Owner = LocalOwner::RemoteServiceTable;
    FixedSize = answer.FixedParamsSize;
    DynamicSize = answer.DynamicParamsSize;
}

// ---- In-message kind ----

CommandParamMemoryInMessage::CommandParamMemoryInMessage(const std::shared_ptr<MemCopy>& remoteMemory,
                                                         const std::uint64_t& fixedSize,
                                                         const std::uint64_t& dynamicSize,
                                                         const std::shared_ptr<CommandMessage>& message) {
    RemoteMemory = remoteMemory;
    if (message) {
        Message = message;
    } else {
        EnsureMessage(true);
    }
    std::uint64_t size = 0;
    // 700 + 39 = 739 bytes is accepted, 700 + 40 leaves the memory empty, though its message
    // exists either way.
    if (!AddSizes(fixedSize, dynamicSize, size) || size == 0 || size > InMessageParamsCapacity) return;
    LocalData = reinterpret_cast<char*>(Message->InMessageParams);
    Owner = LocalOwner::Message;
    FixedSize = fixedSize;
    DynamicSize = dynamicSize;
}

CommandParamMemoryInMessage::~CommandParamMemoryInMessage() { Free(); }

void CommandParamMemoryInMessage::Free() noexcept { ReleaseBlocks(); }

// ---- Remote kind ----

CommandParamMemoryRemote::CommandParamMemoryRemote(const std::shared_ptr<MemCopy>& remoteMemory,
                                                   const std::uint64_t& fixedSize,
                                                   const std::uint64_t& dynamicSize) {
    std::uint64_t size = 0;
    if (!AddSizes(fixedSize, dynamicSize, size) || size == 0 || !remoteMemory) return;
    // Zero-filled, so no stale heap bytes reach the peer even where the caller leaves gaps.
    char* local = static_cast<char*>(std::calloc(1, size));
    void* remote = nullptr;
    try {
        remote = remoteMemory->Allocate(size, OperationTimeout::Default, 0);
    } catch (...) {
        remote = nullptr;
    }
    // Fields are set only once both blocks exist, so a half-made pair never becomes visible;
    // otherwise whichever block was obtained is given back below.
    if (local != nullptr && remote != nullptr) {
        RemoteMemory = remoteMemory;
        LocalData = local;
        Owner = LocalOwner::OwnBuffer;
        RemoteData = remote;
        FixedSize = fixedSize;
        DynamicSize = dynamicSize;
        return;
    }
    if (remote != nullptr) {
        try {
            remoteMemory->Free(remote, OperationTimeout::Default, 0);
        } catch (...) {
        }
    }
    std::free(local);
}

CommandParamMemoryRemote::~CommandParamMemoryRemote() { Free(); }

bool CommandParamMemoryRemote::CopyDataLocalToRemote() const noexcept {
    // An empty memory counts as success, since there is nothing to mirror.
    if (LocalData == nullptr) return RemoteData == nullptr && GetSize() == 0;
    // Also the result after an answer was adopted: the local block is set, but the peer's block
    // has been released.
    if (RemoteData == nullptr || !RemoteMemory) return false;
    try {
        return static_cast<bool>(
            RemoteMemory->CopyTo(LocalData, RemoteData, GetSize(), OperationTimeout::Default, 0));
    } catch (...) {
        return false;
    }
}

bool CommandParamMemoryRemote::CopyDataRemoteToLocal() noexcept {
    if (LocalData == nullptr) return RemoteData == nullptr && GetSize() == 0;
    if (RemoteData == nullptr || !RemoteMemory) return false;
    try {
        return static_cast<bool>(
            RemoteMemory->CopyFrom(RemoteData, LocalData, GetSize(), OperationTimeout::Default, 0));
    } catch (...) {
        return false;
    }
}

void CommandParamMemoryRemote::Free() noexcept { ReleaseBlocks(); }

}  // namespace Interprocess
}  // namespace kel
