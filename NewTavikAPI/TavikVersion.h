// Version numbers of the software this library is part of.
#pragma once

#include <cstdint>
#include <string>

namespace kel {

namespace sw {
// Tag that names this library when its version is asked for.
struct Tavik {};
}  // namespace sw

struct Version {
    uint32_t Major = 0;
    uint32_t Minor = 0;
    uint32_t Patch = 0;

    // "Major.Minor.Patch", each as an unsigned decimal number.
    std::string toString() const {
        return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
    }

    // The version of the given software; only the tags of kel::sw have one.
    template <class Software>
    static Version getVersion();
};

template <>
inline Version Version::getVersion<sw::Tavik>() {
    return Version{1, 1, 4};
}

}  // namespace kel
