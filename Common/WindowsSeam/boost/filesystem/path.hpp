// Windows seam: see boost/filesystem.hpp.
#pragma once
#include <boost/filesystem.hpp>
