# Boost is pinned to Debian's 1.74: later releases (1.78 and on) make process-shared mutexes robust,
# which changes how a mutex held by a dead peer behaves, and the transport relies on the 1.74 behaviour.
set(KEL_BOOST_COMPONENTS serialization thread filesystem system date_time chrono)
find_package(Boost 1.74 CONFIG COMPONENTS ${KEL_BOOST_COMPONENTS})
if(NOT Boost_FOUND)
  message(FATAL_ERROR "Boost 1.74 was not found. Install Debian's libboost-dev and the "
                      "libboost-{serialization,thread,filesystem,system,date-time,chrono}-dev packages "
                      "(make deps does this).")
endif()
if(NOT Boost_VERSION_MAJOR EQUAL 1 OR NOT Boost_VERSION_MINOR EQUAL 74)
  message(FATAL_ERROR "Boost ${Boost_VERSION} found, but this project is pinned to Boost 1.74: "
                      "Boost 1.78 and later make process-shared mutexes robust, which changes the "
                      "behaviour the command transport relies on.")
endif()
find_package(Threads REQUIRED)

if(KEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KEL_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
endif()

# One target that carries Boost and the platform libraries for every component.
add_library(kel_boost INTERFACE)
target_link_libraries(kel_boost INTERFACE
  Boost::headers Boost::serialization Boost::thread Boost::filesystem Boost::system
  Boost::date_time Boost::chrono Threads::Threads rt)
target_compile_definitions(kel_boost INTERFACE BOOST_BIND_GLOBAL_PLACEHOLDERS)
