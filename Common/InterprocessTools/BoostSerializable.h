// Base class of every record that crosses the process boundary as a command argument.
#pragma once

#include <boost/serialization/access.hpp>
#include <boost/serialization/version.hpp>

#include <cstdint>

namespace kel {
namespace Interprocess {

// Every wire record derives publicly from this class as its first base and serialises, in this order:
//   ar & boost::serialization::base_object<BoostSerializable>(*this);
//   ClassVersion = version;          // writing: the record's own class version; reading: the writer's
//   ar & field1 & field2 ...;        // a field added in class version n only when version >= n
// so that a peer with an older or newer form of the record reads the fields it knows. The base itself writes
// and reads nothing but Boost's class preamble (tracking flag and class version 0).
class BoostSerializable {
public:
    BoostSerializable() = default;
    BoostSerializable(const BoostSerializable&) = default;
    BoostSerializable& operator=(const BoostSerializable&) = default;
    virtual ~BoostSerializable() = default;

    // Class version of the form that last wrote or read this object; -1 for an object built here.
    std::int32_t ClassVersion = -1;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& /*archive*/, const unsigned int /*version*/) {}
};

}  // namespace Interprocess
}  // namespace kel

BOOST_CLASS_VERSION(kel::Interprocess::BoostSerializable, 0)
