// Shared by the sources of the wire records: the Boost headers their serialize functions need, the archive types
// they are compiled for, and the steps that every record takes.
//
// Writing is Boost's own encoding throughout. Records are read with the framework's BoundedBinaryIArchive, which
// refuses a collection count larger than the bytes left before anything is allocated, and a list of records whose
// count the bytes left could not hold even with the smallest records; texts and lists are moreover read as their
// bytes arrive, so a length that the archive does not back up ends in Boost's archive_exception
// (input_stream_error) after at most the archive's own bytes, never in a huge allocation.
#pragma once

#include "Common/InterprocessTools/BoostSerializable.h"
#include "Common/InterprocessTools/InterprocessArchive.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/version.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace kel {
namespace api {
namespace wire {

// The base object first, then the class version the archive gives (read or written) kept in ClassVersion.
template <class Archive, class Record>
void SerializeBase(Archive& archive, Record& record, const unsigned int version) {
    archive & boost::serialization::base_object<kel::Interprocess::BoostSerializable>(record);
    record.ClassVersion = static_cast<int32_t>(version);
}

// A bool as Boost writes it, one byte 0 or 1. Read as a byte: any value but 0 is true (Boost's own reader asserts
// on other values and would hand back a bool that is neither).
template <class Archive>
void SerializeFlag(Archive& archive, bool& flag) {
    if constexpr (Archive::is_saving::value) {
        archive & flag;
    } else {
        unsigned char byte = 0;
        archive.load_binary(&byte, 1);
        flag = byte != 0;
    }
}

// A std::string as Boost writes it: uint64 length, then the characters.
template <class Archive>
void SerializeText(Archive& archive, std::string& text) {
    if constexpr (Archive::is_saving::value) {
        archive & text;
    } else {
        std::size_t length = 0;
        archive & length;
        text.clear();
        char chunk[4096];
        while (length > 0) {
            const std::size_t part = std::min(length, sizeof(chunk));
            archive.load_binary(chunk, part);  // throws archive_exception when the archive ends first
            text.append(chunk, part);
            length -= part;
        }
    }
}

// Makes a default-built record fit to be written while measuring the smallest element (RecordList): nothing for
// most records; an overload for a record whose default cannot be written without a side effect does what is needed.
template <class Record>
void PrepareRecordForMeasure(Record& /*record*/) {}

// The wire form of a std::vector of records, byte for byte what Boost writes for the vector itself: the class
// preamble of the vector class (written by Boost for this wrapper class: same tracking flag 0 and class version
// 0), uint64 count, uint32 item version, then the elements as nested objects. Reading takes elements one by one
// into a default-built record and appends them, so memory follows the bytes that actually arrive.
template <class Record>
class RecordList {
public:
    explicit RecordList(std::vector<Record>& list) : List(list) {}

    template <class Archive>
    void save(Archive& archive, const unsigned int /*version*/) const {
        const boost::serialization::collection_size_type count(List.size());
        const boost::serialization::item_version_type itemVersion(boost::serialization::version<Record>::value);
        archive << BOOST_SERIALIZATION_NVP(count);
        archive << BOOST_SERIALIZATION_NVP(itemVersion);
        for (const Record& item : List) archive << boost::serialization::make_nvp("item", item);
    }

    template <class Archive>
    void load(Archive& archive, const unsigned int /*version*/) {
        boost::serialization::collection_size_type count(0);
        archive >> BOOST_SERIALIZATION_NVP(count);
        // A count that the rest cannot hold is refused before any element is read: elements are appended as they
        // arrive, so loading one of records that take few bytes each would cost many times the archive first.
        if constexpr (std::is_same<Archive, kel::Interprocess::HelperFunctions::BoundedBinaryIArchive>::value)
            archive.CheckClaim(static_cast<std::uint64_t>(static_cast<std::size_t>(count)), SmallestElementBytes());
        boost::serialization::item_version_type itemVersion(0);
        if (boost::serialization::library_version_type(3) < archive.get_library_version())
            archive >> BOOST_SERIALIZATION_NVP(itemVersion);
        List.clear();
        for (std::size_t index = 0; index < static_cast<std::size_t>(count); ++index) {
            Record item;
            archive >> boost::serialization::make_nvp("item", item);
            List.push_back(item);
        }
    }

    BOOST_SERIALIZATION_SPLIT_MEMBER()

    // The fewest bytes an element takes after the list's first (which alone carries the class preambles): one
    // whose texts and lists are empty and whose numbers are zero. Measured once, by reading such an element from
    // zeros behind a first one; 1 when that cannot be done. The elements written to get there are only cut off
    // (PrepareRecordForMeasure), so their values do not change the measure.
    static std::uint64_t SmallestElementBytes() {
        static const std::uint64_t smallest = [] {
            try {
                const auto saved = [](std::size_t elements) {
                    std::vector<Record> list(elements);
                    for (Record& record : list) PrepareRecordForMeasure(record);
                    const RecordList wire(list);
                    kel::Interprocess::HelperFunctions::ArchiveOutputBuffer buffer;
                    {
                        boost::archive::binary_oarchive archive(buffer, boost::archive::no_header);
                        archive << wire;
                    }
                    const std::uint64_t size = buffer.Size();
                    const std::unique_ptr<unsigned char[]> bytes(buffer.Release());
                    return std::vector<unsigned char>(bytes.get(), bytes.get() + size);
                };
                const std::vector<unsigned char> one = saved(1);
                const std::vector<unsigned char> two = saved(2);
                if (two.size() <= one.size()) return std::uint64_t(1);
                // The second element closes the archive: it is replaced by zeros, more than one element takes.
                constexpr std::size_t Zeros = 4096;
                std::vector<unsigned char> probe(two.begin(), two.end() - (two.size() - one.size()));
                probe.resize(probe.size() + Zeros, 0);
                kel::Interprocess::HelperFunctions::ArchiveInputBuffer input(probe.data(), probe.size());
                std::vector<Record> list;
                RecordList wire(list);
                {
                    // Boost's own reader: the bounded one would ask for this measure while taking it.
                    boost::archive::binary_iarchive archive(input, boost::archive::no_header);
                    archive >> wire;
                }
                const std::uint64_t used = Zeros - static_cast<std::uint64_t>(std::max<std::streamsize>(0, input.in_avail()));
                return list.size() == 2 && used > 0 ? used : std::uint64_t(1);
            } catch (...) {
                return std::uint64_t(1);
            }
        }();
        return smallest;
    }

private:
    std::vector<Record>& List;
};

template <class Archive, class Record>
void SerializeRecordList(Archive& archive, std::vector<Record>& list) {
    RecordList<Record> wireList(list);
    archive & wireList;
}

}  // namespace wire
}  // namespace api
}  // namespace kel

namespace kel {
namespace api {
namespace wire {

// One field in its wire form: flags and texts as above, numbers and nested records as Boost writes them.
template <class Archive, class T>
void Field(Archive& archive, T& value) {
    if constexpr (std::is_same<T, bool>::value) {
        SerializeFlag(archive, value);
    } else if constexpr (std::is_same<T, std::string>::value) {
        SerializeText(archive, value);
    } else {
        archive & value;
    }
}

}  // namespace wire
}  // namespace api
}  // namespace kel

// The public value types are declared with 1-byte packing, so no reference to one of their fields may be formed:
// such a field goes through a local copy, which is written, or read and then stored back.
#define KEL_WIRE_FIELD_BY_COPY(archive, Type, field)                                          \
    do {                                                                                      \
        Type wireCopy = (field);                                                              \
        ::kel::api::wire::Field((archive), wireCopy);                                         \
        if constexpr (std::decay_t<decltype(archive)>::is_loading::value) (field) = wireCopy; \
    } while (false)

// The serialize functions are defined in the records' sources and compiled for the framework's binary archives
// (and Boost's plain input archive, which tools and tests read with).
#define KEL_INSTANTIATE_WIRE_RECORD(Record)                                                             \
    template void Record::serialize<boost::archive::binary_oarchive>(boost::archive::binary_oarchive&, \
                                                                      const unsigned int);             \
    template void Record::serialize<boost::archive::binary_iarchive>(boost::archive::binary_iarchive&, \
                                                                      const unsigned int);             \
    template void Record::serialize<::kel::Interprocess::HelperFunctions::BoundedBinaryIArchive>(      \
        ::kel::Interprocess::HelperFunctions::BoundedBinaryIArchive&, const unsigned int)
