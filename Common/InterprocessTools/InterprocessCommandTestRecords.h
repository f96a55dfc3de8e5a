// The two forms of the record that the command framework's self-test (InterprocessCommandTest.h) exchanges
// across its channel, so that an old and a new reader meet.
#pragma once

#include "Common/InterprocessTools/BoostSerializable.h"

#include <boost/serialization/version.hpp>

#include <cstdint>
#include <vector>

namespace kel {
namespace Interprocess {

// The old form of the exchanged record (class version 0): three int32, then a list of doubles.
class TestSerializationFunctionOLD : public BoostSerializable {
public:
    TestSerializationFunctionOLD();

    std::int32_t First;
    std::int32_t Second;
    std::int32_t Third;
    std::vector<double> Values;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// The new form (class version 1): the old fields, then one double written and read only from version 1 on.
class TestSerializationFunctionNEW : public BoostSerializable {
public:
    TestSerializationFunctionNEW();

    std::int32_t First;
    std::int32_t Second;
    std::int32_t Third;
    std::vector<double> Values;
    double Scale;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

}  // namespace Interprocess
}  // namespace kel

BOOST_CLASS_VERSION(kel::Interprocess::TestSerializationFunctionOLD, 0)
BOOST_CLASS_VERSION(kel::Interprocess::TestSerializationFunctionNEW, 1)
