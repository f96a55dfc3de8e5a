// Platform helpers that are the same on Linux and Windows.
#include "Common/Diagnostics/PlatformHelpers.h"

#include <boost/lexical_cast.hpp>

#include <cstdlib>

unsigned int getThreadId(const boost::thread::id& id) {
    // The id prints as its value in hexadecimal digits ("{Not-any-thread}" for no thread: invalid_argument).
    const std::string text = boost::lexical_cast<std::string>(id);
    return static_cast<unsigned int>(std::stoul(text, nullptr, 16) & 0xFFFFFFFFUL);
}

std::string getEnvironmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}
