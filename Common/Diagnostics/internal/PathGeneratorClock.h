// Clock seam of the path generator, for tests that need names of chosen instants.
#pragma once

#include <ctime>

namespace kel {
namespace internal {

// Replaces the clock read by PathGenerator (nullptr restores time()). Not for concurrent use with name building.
void SetTimeSourceForTesting(std::time_t (*source)());

}  // namespace internal
}  // namespace kel
