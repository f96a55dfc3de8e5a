// Wire records used by the command tests: one without fields, and an old and a new form of one record.
#pragma once

#include "Common/InterprocessTools/BoostSerializable.h"

#include <boost/serialization/base_object.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kel {
namespace test {

// A record without fields of its own (like the log-out command's record).
struct EmptyRecord : Interprocess::BoostSerializable {
    template <class Archive>
    void serialize(Archive& archive, const unsigned int version) {
        archive& boost::serialization::base_object<Interprocess::BoostSerializable>(*this);
        ClassVersion = static_cast<std::int32_t>(version);
    }
};

// Old form (class version 0): two int32 and a vector of doubles.
struct RecordV0 : Interprocess::BoostSerializable {
    std::int32_t First = 0;
    std::int32_t Second = 0;
    std::vector<double> Values;
    template <class Archive>
    void serialize(Archive& archive, const unsigned int version) {
        archive& boost::serialization::base_object<Interprocess::BoostSerializable>(*this);
        ClassVersion = static_cast<std::int32_t>(version);
        archive& First& Second& Values;
    }
};

// New form (class version 1): the old fields, then a double added in version 1.
struct RecordV1 : Interprocess::BoostSerializable {
    std::int32_t First = 0;
    std::int32_t Second = 0;
    std::vector<double> Values;
    double Added = 0.0;
    template <class Archive>
    void serialize(Archive& archive, const unsigned int version) {
        archive& boost::serialization::base_object<Interprocess::BoostSerializable>(*this);
        ClassVersion = static_cast<std::int32_t>(version);
        archive& First& Second& Values;
        if (version >= 1) archive& Added;
    }
};

// A record with a text (used for messages between the processes of a test).
struct TextRecord : Interprocess::BoostSerializable {
    std::string Text;
    template <class Archive>
    void serialize(Archive& archive, const unsigned int version) {
        archive& boost::serialization::base_object<Interprocess::BoostSerializable>(*this);
        ClassVersion = static_cast<std::int32_t>(version);
        archive& Text;
    }
};

// A record whose serialisation fails while Explode is set.
struct FragileRecord : Interprocess::BoostSerializable {
    bool Explode = false;
    template <class Archive>
    void serialize(Archive& archive, const unsigned int version) {
        archive& boost::serialization::base_object<Interprocess::BoostSerializable>(*this);
        ClassVersion = static_cast<std::int32_t>(version);
        if (Explode) throw std::runtime_error("this record cannot be serialised");
        archive& Explode;
    }
};

}  // namespace test
}  // namespace kel

BOOST_CLASS_VERSION(kel::test::RecordV1, 1)
