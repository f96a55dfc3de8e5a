// Shared-memory channel buffer: one named shared-memory object that carries the bytes of one kind of map (depth
// map, point cloud, texture, confidence map or normal map) from the control application to the library, in a
// small ring of slots, each holding one frame's data tagged with the frame's id.
//
// The control application creates and writes (IsCreator true); the library opens and reads. Both roles live in
// one class so that the format has one home. The byte layout is in TavikCommunicationDataBufferLayout.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kel {
namespace api {

class CommunicationDataBufferTools;

class CommunicationDataBuffer {
public:
    // Creator: removes any object of that name, creates it owner-only (widened by KELVARON_IPC_MODE) with
    // elementCount slots of elementSize bytes, and ends the process with an exception report ("Tavik Control, or
    // Tavik API is running, close all Tavik releated applications and start again! - " + reason) when that fails
    // or a size is 0 or beyond int32.
    // Opener: opens and maps the existing object and takes ElementSize and ElementCount from its header (the two
    // size arguments are not used). When the object is missing, cannot be mapped, or is smaller than its header
    // announces, it writes one warning ("Tavik Control is not running! - " + reason) and stays closed: isOpen()
    // false, no slots, Read false, Write -1.
    CommunicationDataBuffer(const std::string& name, bool isCreator, uint64_t elementSize, uint64_t elementCount,
                            bool debug);
    // Creator: removes the name (mappings elsewhere stay valid). Both: unmaps and closes. Never throws.
    ~CommunicationDataBuffer();
    CommunicationDataBuffer(const CommunicationDataBuffer&) = delete;
    CommunicationDataBuffer& operator=(const CommunicationDataBuffer&) = delete;

    using Clock = std::chrono::steady_clock;
    enum class ReadOutcome {
        Copied,    // destination holds exactly that frame's bytes
        Missing,   // no slot holds that frame with that size, it was rewritten, or the object shrank under us
        TimedOut,  // the slot's lock was not granted in time: the frame may still be read later
    };

    // Copies the data of frame frameId into destination, which must hold length bytes. False, destination
    // untouched or (after a stalled copy) not to be used, when no slot holds that frame, the slot's data size is
    // not length, its lock is not granted within one second, the slot was rewritten while copying, or the peer
    // shrank the object. A true result always means destination holds exactly that frame's bytes. Thread-safe;
    // never throws.
    bool Read(void* destination, uint64_t length, uint64_t frameId);
    // As Read, but waits for the slot's lock until deadline at most (one second at most; one attempt when the
    // deadline has passed) and tells a lock not granted in time from data that is not there. Never throws.
    ReadOutcome ReadUntil(void* destination, uint64_t length, uint64_t frameId, Clock::time_point deadline);
    // Stores length bytes under a frame id and returns the id used, or -1. A negative frameId takes the next id
    // (0 first, then the last id + 1); a given one must exceed the last id. -1 also when source is null, length
    // exceeds ElementSize or there are no slots. A slot lock held for a second (a reader stalled or gone) is
    // taken over, and every shared hold on it voided (see the .cpp). One writer per object; never throws.
    int64_t Write(const void* source, uint64_t length, int64_t frameId);
    // Creator, for a new writer session on the same object: every slot empty, locks free and ids starting over,
    // as just created (whatever a peer left in the header and slot table); the data areas keep their memory, so
    // no page of it is allocated again. Readers still holding the object must have let it go. False, changing
    // nothing, for an opener or a buffer that was not created. Never throws.
    bool StartOver();
    // Creator: makes the memory of one slot's data area exist now, without writing it (contents and slot table
    // unchanged, so it may run beside Write), so that the first write into the slot does not wait for it. False
    // for an opener, a slot out of range, or where the system cannot do it (Linux before 5.14, Windows). Never
    // throws.
    bool PopulateDataArea(uint64_t slot);
    // True when some slot holds data of frameId (no lock taken: a hint, Read decides). Never throws.
    bool isAvailable(uint64_t frameId) const;
    // True when the object is created or opened and mapped, and (opener) the peer has not shrunk it under this
    // mapping: a buffer that shrank stays useless and is to be opened again. Never throws.
    bool isOpen() const;

    uint64_t GetBufferElementSize() const { return ElementSize; }
    uint64_t GetBufferElementCount() const { return ElementCount; }

private:
    std::unique_ptr<CommunicationDataBufferTools> Tools;
    std::string Name;
    bool IsCreator;
    bool Debug;
    uint64_t ElementSize;
    uint64_t ElementCount;
};

}  // namespace api
}  // namespace kel
