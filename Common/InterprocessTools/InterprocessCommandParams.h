// Parameter block of a typed command: argument kinds, record slots and the record wrapper.
//
// Block layout (request and answer alike; native little-endian numbers, no padding):
//   0              sizeof(R)  the result (void: none). Written only in answers; request bytes are not set.
//   sizeof(R)      slots      one slot per argument, in argument order, back to back (sizes below)
//   fixed          dynamic    the archives of the record arguments and the pointees of the shared-pointer
//                             arguments, in argument order, back to back; their sizes add up to the dynamic size
//
// Argument kinds and their slots:
//   record T& / const T& (T derived from BoostSerializable)  38-byte record slot; its archive in the dynamic part
//   plain value, const plain&, plain& (trivially copyable)   the value's bytes
//   std::shared_ptr<T> / const std::shared_ptr<T>&, T plain   8 bytes (cursor, see below); sizeof(T) pointee bytes
//   raw pointer T*                                             8 bytes: the pointer value (same process only)
//
// Record slot (38 bytes, the image of SerializableObjectWrapperInterface):
//   0-7    not written (the place of the wrapper's vtable pointer)
//   8-15   OwnedObject  0
//   16-23  SourceObject 0
//   24-31  Bytes        request: the archive's address in the receiver's memory, or, when the block travels in
//                       the message, fixed size + the archive's offset in the dynamic part;
//                       answer: the archive's offset from the start of the answer's dynamic part
//   32-35  ByteCount    uint32, the archive's length; the only field a receiver reads
//   36     OwnsObject   0
//   37     OwnsBytes    0
// A shared-pointer slot holds the same cursor as Bytes; receivers ignore it and count instead.
#pragma once

#include "Common/InterprocessTools/BoostSerializable.h"
#include "Common/InterprocessTools/InterprocessArchive.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace kel {
namespace Interprocess {
namespace HelperFunctions {

constexpr std::uint64_t RecordSlotSize = 38;
constexpr std::uint64_t RecordSlotBytesOffset = 24;
constexpr std::uint64_t RecordSlotByteCountOffset = 32;
constexpr std::uint64_t PointerSlotSize = 8;

// Deleter of the shared pointers that point into memory someone else owns.
template <class T>
void NoDeleteAction(T* /*object*/) {}

#pragma pack(push, 1)
// Holder of one record argument and its archive. Its 38-byte image is the record slot of the parameter block.
class SerializableObjectWrapperInterface {
public:
    SerializableObjectWrapperInterface() = default;
    SerializableObjectWrapperInterface(const SerializableObjectWrapperInterface&) = delete;
    SerializableObjectWrapperInterface& operator=(const SerializableObjectWrapperInterface&) = delete;
    virtual ~SerializableObjectWrapperInterface() { Free(); }

    // Deletes the owned object and the owned archive; the ownership flags keep their values, so a second call
    // does nothing. Never throws.
    void Free() {
        if (OwnsObject && OwnedObject != nullptr) {
            delete OwnedObject;
            OwnedObject = nullptr;
        }
        if (OwnsBytes && Bytes != nullptr) {
            delete[] Bytes;
            Bytes = nullptr;
        }
    }

    BoostSerializable* OwnedObject = nullptr;          // made by Deserialize
    const BoostSerializable* SourceObject = nullptr;   // borrowed; Serialize reads it when nothing is owned
    unsigned char* Bytes = nullptr;                    // the archive
    std::uint32_t ByteCount = 0;                       // its length
    bool OwnsObject = false;
    bool OwnsBytes = false;
};
#pragma pack(pop)
static_assert(sizeof(SerializableObjectWrapperInterface) == 38,
              "the wrapper's image is the 38-byte record slot of the parameter block");

// The wrapper of one record type T.
template <class T>
class SerializableObjectWrapper : public SerializableObjectWrapperInterface {
    static_assert(std::is_base_of<BoostSerializable, T>::value, "records derive from BoostSerializable");

public:
    // Writes the held object (OwnedObject, else SourceObject) into a new archive that the wrapper owns.
    // False when there is no object, it is not a T, or the archive would not fit the 32-bit ByteCount.
    // Throws what the archive writer throws; the wrapper then holds no archive.
    bool Serialize() {
        const BoostSerializable* object = OwnedObject != nullptr ? OwnedObject : SourceObject;
        const T* record = dynamic_cast<const T*>(object);
        if (record == nullptr) return false;
        if (Bytes != nullptr && OwnsBytes) {
            delete[] Bytes;
            OwnsBytes = false;
            ByteCount = 0;
            Bytes = nullptr;
        }
        std::uint64_t count = 0;
        unsigned char* bytes = SaveArchive(*record, count);
        if (count > UINT32_MAX) {
            delete[] bytes;
            return false;
        }
        Bytes = bytes;
        ByteCount = static_cast<std::uint32_t>(count);
        OwnsBytes = true;
        return true;
    }

    // Reads Bytes/ByteCount into the held object, making a new T when none is held. False without bytes or
    // when the held object is not a T. Throws what the archive reader throws (truncated or malformed archive,
    // newer archive library version); the object made is then still owned and freed by Free.
    bool Deserialize() {
        if (Bytes == nullptr || ByteCount == 0) return false;
        if (OwnedObject == nullptr) {
            OwnedObject = new T;
            OwnsObject = true;
        }
        T* record = dynamic_cast<T*>(OwnedObject);
        if (record == nullptr) return false;
        LoadArchive(Bytes, ByteCount, *record);
        return true;
    }

    // The held object as a T; meaningful only while one is held.
    operator T&() { return *static_cast<T*>(OwnedObject); }
};

// The record wrappers of one call, in argument order.
using WrapperList = std::vector<std::unique_ptr<SerializableObjectWrapperInterface>>;

template <class T>
struct IsSharedPointer : std::false_type {};
template <class T>
struct IsSharedPointer<std::shared_ptr<T>> : std::true_type {};

enum class ArgumentKind { Record, ConstRecord, Value, ConstReference, Reference, SharedPointer, RawPointer };

// How one declared argument type A travels.
template <class A>
struct ArgumentTraits {
    using Decayed = std::remove_cv_t<std::remove_reference_t<A>>;
    static constexpr bool IsReference = std::is_lvalue_reference<A>::value;
    static constexpr bool IsConst = std::is_const<std::remove_reference_t<A>>::value;
    static constexpr bool IsRecord = std::is_base_of<BoostSerializable, Decayed>::value;

    static_assert(!std::is_rvalue_reference<A>::value, "rvalue reference arguments are not supported");
    static_assert(!IsRecord || IsReference, "records are passed by reference");

    static constexpr ArgumentKind Kind =
        IsRecord ? (IsConst ? ArgumentKind::ConstRecord : ArgumentKind::Record)
        : IsSharedPointer<Decayed>::value ? ArgumentKind::SharedPointer
        : std::is_pointer<Decayed>::value ? ArgumentKind::RawPointer
        : !IsReference ? ArgumentKind::Value
        : IsConst ? ArgumentKind::ConstReference
                  : ArgumentKind::Reference;

    static_assert(Kind != ArgumentKind::SharedPointer || !IsReference || IsConst,
                  "shared pointers are passed by value or by const reference");
    static_assert(Kind == ArgumentKind::Record || Kind == ArgumentKind::ConstRecord ||
                      Kind == ArgumentKind::SharedPointer || std::is_trivially_copyable<Decayed>::value,
                  "plain arguments are copied byte for byte");

    static constexpr std::uint64_t SlotSize =
        (Kind == ArgumentKind::Record || Kind == ArgumentKind::ConstRecord) ? RecordSlotSize
        : (Kind == ArgumentKind::SharedPointer || Kind == ArgumentKind::RawPointer) ? PointerSlotSize
                                                                                       : sizeof(Decayed);
};

template <class T>
struct PointeeOf {
    using Type = void;
};
template <class T>
struct PointeeOf<std::shared_ptr<T>> {
    using Type = T;
    static_assert(std::is_trivially_copyable<T>::value, "a shared pointer's pointee is copied byte for byte");
};

template <class A>
using PointeeType = typename PointeeOf<typename ArgumentTraits<A>::Decayed>::Type;

inline void WriteUint64(unsigned char* at, std::uint64_t value) { std::memcpy(at, &value, sizeof(value)); }
inline std::uint32_t ReadUint32(const unsigned char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// Writes a record slot: bytes 8-23 zero, Bytes = cursor, ByteCount = count, flags zero; bytes 0-7 untouched.
inline void WriteRecordSlot(unsigned char* slot, std::uint64_t cursor, std::uint32_t count) {
    std::memset(slot + 8, 0, 16);
    WriteUint64(slot + RecordSlotBytesOffset, cursor);
    std::memcpy(slot + RecordSlotByteCountOffset, &count, sizeof(count));
    slot[36] = 0;
    slot[37] = 0;
}

// Dynamic size of one argument of a request. A record is serialised here, once: its wrapper is appended to the
// list and holds the archive until the fill takes it. False when a record cannot be serialised (its writer threw,
// or the archive would not fit 32 bits) or a shared pointer is empty; nothing is appended then.
template <class A, bool IsRecord = ArgumentTraits<A>::IsRecord>
struct GetSizeOfParamsDynamicIndividual {
    using Decayed = typename ArgumentTraits<A>::Decayed;
    static bool GetSize(WrapperList& list, const Decayed& arg, std::uint64_t& size) {
        if constexpr (IsRecord) {
            auto wrapper = std::make_unique<SerializableObjectWrapper<Decayed>>();
            wrapper->SourceObject = &arg;
            try {
                if (!wrapper->Serialize()) return false;
            } catch (...) {
                return false;
            }
            size = wrapper->ByteCount;
            list.push_back(std::move(wrapper));
            return true;
        } else if constexpr (ArgumentTraits<A>::Kind == ArgumentKind::SharedPointer) {
            if (!arg) return false;
            size = sizeof(PointeeType<A>);
            return true;
        } else {
            size = 0;
            return true;
        }
    }
};

// Writes one argument into a request or answer block: the slot at slot, dynamic contents at data; address is the
// receiver cursor written into record and shared-pointer slots. A record takes the front wrapper of the list (the
// one made for it) and drops it. With noCopy set a record's archive is not copied to data.
template <class A, bool IsRecord = ArgumentTraits<A>::IsRecord>
struct FillArgumentStructureIndividual {
    using Decayed = typename ArgumentTraits<A>::Decayed;
    static void FillArgumentStructure(WrapperList& list, unsigned char*& slot, unsigned char*& data,
                                      std::uint64_t& address, bool noCopy, const Decayed& arg) {
        constexpr ArgumentKind kind = ArgumentTraits<A>::Kind;
        if constexpr (IsRecord) {
            std::unique_ptr<SerializableObjectWrapperInterface> wrapper = std::move(list.front());
            list.erase(list.begin());
            WriteRecordSlot(slot, address, wrapper->ByteCount);
            if (!noCopy && wrapper->ByteCount > 0) std::memcpy(data, wrapper->Bytes, wrapper->ByteCount);
            slot += RecordSlotSize;
            data += wrapper->ByteCount;
            address += wrapper->ByteCount;
        } else if constexpr (kind == ArgumentKind::SharedPointer) {
            constexpr std::uint64_t size = sizeof(PointeeType<A>);
            WriteUint64(slot, address);
            std::memcpy(data, arg.get(), size);
            slot += PointerSlotSize;
            data += size;
            address += size;
        } else if constexpr (kind == ArgumentKind::RawPointer) {
            const std::uint64_t value = reinterpret_cast<std::uintptr_t>(arg);
            WriteUint64(slot, value);
            slot += PointerSlotSize;
        } else {
            std::memcpy(slot, &arg, sizeof(Decayed));
            slot += sizeof(Decayed);
        }
    }
};

// Takes one argument back from an answer, in two steps so that a bad answer changes no argument: Read checks the
// slot and its dynamic contents against the answer's end and stages what the caller will receive (a new record
// read from its archive, the bytes of a plain reference or of a pointee); Commit hands the staged value to the
// caller's object once every argument has been read. Read is false, and throws nothing, when the answer is bad:
// an empty or over-long archive, an archive the reader rejects, or a pointee past the end.
template <class A, bool IsRecord = ArgumentTraits<A>::IsRecord>
struct DecomposeArgumentStructureIndividual {
    using Decayed = typename ArgumentTraits<A>::Decayed;
    static constexpr ArgumentKind Kind = ArgumentTraits<A>::Kind;
    struct Nothing {};
    using Staged = std::conditional_t<
        Kind == ArgumentKind::Record, std::unique_ptr<Decayed>,
        std::conditional_t<Kind == ArgumentKind::Reference, Decayed,
                           std::conditional_t<Kind == ArgumentKind::SharedPointer, std::unique_ptr<PointeeType<A>>,
                                              Nothing>>>;

    static bool Read(const unsigned char*& slot, const unsigned char*& data, const unsigned char* end,
                     Staged& staged) {
        if constexpr (IsRecord) {
            const std::uint32_t count = ReadUint32(slot + RecordSlotByteCountOffset);
            if (count == 0 || static_cast<std::uint64_t>(end - data) < count) return false;
            if constexpr (Kind == ArgumentKind::Record) {
                try {
                    auto record = std::make_unique<Decayed>();
                    LoadArchive(data, count, *record);
                    staged = std::move(record);
                } catch (...) {
                    return false;
                }
            }
            slot += RecordSlotSize;
            data += count;
            return true;
        } else if constexpr (Kind == ArgumentKind::SharedPointer) {
            using Pointee = PointeeType<A>;
            if (static_cast<std::uint64_t>(end - data) < sizeof(Pointee)) return false;
            staged = std::make_unique<Pointee>();
            std::memcpy(staged.get(), data, sizeof(Pointee));
            slot += PointerSlotSize;
            data += sizeof(Pointee);
            return true;
        } else if constexpr (Kind == ArgumentKind::RawPointer) {
            slot += PointerSlotSize;
            return true;
        } else {
            if constexpr (Kind == ArgumentKind::Reference) std::memcpy(&staged, slot, sizeof(Decayed));
            slot += sizeof(Decayed);
            return true;
        }
    }

    template <class Argument>
    static void Commit(Staged& staged, Argument&& arg) {
        if constexpr (Kind == ArgumentKind::Record) {
            arg = *staged;
        } else if constexpr (Kind == ArgumentKind::Reference) {
            std::memcpy(&arg, &staged, sizeof(Decayed));
        } else if constexpr (Kind == ArgumentKind::SharedPointer) {
            std::memcpy(arg.get(), staged.get(), sizeof(PointeeType<A>));
        }
    }
};

}  // namespace HelperFunctions
}  // namespace Interprocess
}  // namespace kel
