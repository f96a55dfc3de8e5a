// Windows seam: Boost.System's error types are the standard ones.
#pragma once

#include <system_error>

namespace boost {
namespace system {
using error_code = std::error_code;
using system_error = std::system_error;
}  // namespace system
}  // namespace boost
