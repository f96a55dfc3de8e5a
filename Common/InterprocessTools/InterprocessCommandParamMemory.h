// The parameter block and command message of one remote call. The block lies either inside the message (at
// most 739 bytes) or in a local buffer mirrored by a block of the same size in the peer's memory. After the
// answer the queue points the memory at the answer's block, so the caller reads its outputs from the same
// object. Belongs to one call: the calling thread fills and reads it, the manager's worker thread relocates it
// while the caller waits in its waiting slot (the slot's lock orders the two). Takes no lock of its own.
#pragma once

#include "Common/InterprocessTools/InterprocessCommandMessage.h"

#include <cstdint>
#include <memory>

namespace kel {
namespace Interprocess {

class MemCopy;

class CommandParamMemory {
public:
    CommandParamMemory(const CommandParamMemory&) = delete;
    CommandParamMemory& operator=(const CommandParamMemory&) = delete;
    virtual ~CommandParamMemory();

    // Copies the local block into the peer's block. True when there is nothing to copy or the copy succeeded;
    // false when a block or the service is missing or the copy failed. Never throws.
    virtual bool CopyDataLocalToRemote() const noexcept = 0;
    // Copies the peer's block into the local block; same results. Never throws.
    virtual bool CopyDataRemoteToLocal() noexcept = 0;
    // The call's command message, created on first use with the message defaults.
    virtual std::shared_ptr<CommandMessage> GetCommandMessageBody();
    // The block as this process sees it; null when there is none.
    virtual char* GetLocalDataPtr() const = 0;
    // The block's address in the peer (remote kind before the answer); null otherwise.
    virtual void* GetRemoteDataPtr() const = 0;
    // FixedSize + DynamicSize; 0 for an empty memory (a remote memory whose allocation failed is empty).
    virtual std::uint64_t GetSize() const = 0;
    // Gives every block back to whoever allocated it: the peer's block to the peer (its failure is ignored),
    // a block the peer allocated in this process to the remote memory service's table, the own buffer to the
    // C allocator; a block inside the message is only forgotten. Sizes become 0. A second call does nothing.
    // Never throws.
    virtual void Free() noexcept = 0;

    // Replaces the content of the message by message; false (nothing copied) when there is no message yet.
    bool ActualizeMessageContent(const CommandMessage& message);

    std::uint64_t GetFixedSize() const { return FixedSize; }
    std::uint64_t GetDynamicSize() const { return DynamicSize; }
    std::shared_ptr<MemCopy> GetRemoteMemory() const { return RemoteMemory; }

    // Answer handling (the queue's worker thread, under the waiting slot's lock). Both release the request's
    // blocks (Free), then point the memory at the answer's outputs and make the message a copy of answer.
    // The caller has checked the answer: sizes add up without overflow and, for the in-message form, fit in
    // 739 bytes; for the peer-block form, block is a block of this memory's remote memory service table of
    // exactly fixed + dynamic bytes, which this memory then owns and hands back to that table on Free.
    void AdoptAnswerInMessage(const CommandMessage& answer);
    void AdoptAnswerBlock(const CommandMessage& answer, char* block);

protected:
    CommandParamMemory() = default;

    // Who owns the bytes at LocalData, so that Free gives them back to the right place exactly once.
    enum class LocalOwner { None, Message, OwnBuffer, RemoteServiceTable };

    void ReleaseBlocks();
    std::shared_ptr<CommandMessage> EnsureMessage(bool paramsInMessage);

    char* LocalData = nullptr;
    void* RemoteData = nullptr;
    std::uint64_t FixedSize = 0;
    std::uint64_t DynamicSize = 0;
    std::shared_ptr<CommandMessage> Message;
    std::shared_ptr<MemCopy> RemoteMemory;
    LocalOwner Owner = LocalOwner::None;
};

// The block lies in the command message from byte 293: nothing is copied to the peer.
class CommandParamMemoryInMessage : public CommandParamMemory {
public:
    // An in-message memory of fixedSize + dynamicSize bytes (at most 739; a larger or overflowing size gives an
    // empty memory). message may be empty: a new message with ParamsInMessage set is made. Never throws except
    // std::bad_alloc.
    CommandParamMemoryInMessage(const std::shared_ptr<MemCopy>& remoteMemory, const std::uint64_t& fixedSize,
                                const std::uint64_t& dynamicSize,
                                const std::shared_ptr<CommandMessage>& message);
    ~CommandParamMemoryInMessage() override;

    bool CopyDataLocalToRemote() const noexcept override { return true; }
    bool CopyDataRemoteToLocal() noexcept override { return true; }
    char* GetLocalDataPtr() const override { return LocalData; }
    void* GetRemoteDataPtr() const override { return RemoteData; }
    std::uint64_t GetSize() const override { return FixedSize + DynamicSize; }
    void Free() noexcept override;
};

// The block lies in a zero-filled local buffer and in a block of the same size allocated in the peer through
// the remote memory service; CopyDataLocalToRemote mirrors it before the request is sent.
class CommandParamMemoryRemote : public CommandParamMemory {
public:
    // Allocates both blocks (the peer's with the service's own timeout). When either fails, or the size is 0 or
    // overflows, or remoteMemory is empty, the memory is empty (GetSize() 0) and nothing stays allocated.
    // Never throws.
    CommandParamMemoryRemote(const std::shared_ptr<MemCopy>& remoteMemory, const std::uint64_t& fixedSize,
                             const std::uint64_t& dynamicSize);
    ~CommandParamMemoryRemote() override;

    bool CopyDataLocalToRemote() const noexcept override;
    bool CopyDataRemoteToLocal() noexcept override;
    char* GetLocalDataPtr() const override { return LocalData; }
    void* GetRemoteDataPtr() const override { return RemoteData; }
    std::uint64_t GetSize() const override { return FixedSize + DynamicSize; }
    void Free() noexcept override;
};

}  // namespace Interprocess
}  // namespace kel
