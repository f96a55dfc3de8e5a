// Windows seam: boost::lexical_cast to text, as the value writes itself to a stream.
#pragma once

#include <sstream>
#include <string>
#include <type_traits>

namespace boost {

template <class Target, class Source>
Target lexical_cast(const Source& value) {
    static_assert(std::is_same<Target, std::string>::value, "the Windows seam converts to text only");
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

}  // namespace boost
