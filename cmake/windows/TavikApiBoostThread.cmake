# Boost.Thread 1.74 for MinGW-w64, as installed beside TavikApi.dll (cmake/windows/CMakeLists.txt): the static
# library, with Boost.Chrono's that it uses, in lib/, and the Boost headers NewTavikAPI/TavikEvent.h includes in
# include/boost/. Included by TavikApiConfig.cmake on Windows; a project that brought its own Boost::thread first
# keeps it.
if(NOT TARGET Boost::thread)
  add_library(Boost::thread STATIC IMPORTED)
  set_target_properties(Boost::thread PROPERTIES
    IMPORTED_LOCATION "${PACKAGE_PREFIX_DIR}/lib/libboost_thread.a"
    IMPORTED_LINK_INTERFACE_LANGUAGES CXX
    INTERFACE_INCLUDE_DIRECTORIES "${PACKAGE_PREFIX_DIR}/include"
    INTERFACE_COMPILE_DEFINITIONS BOOST_ALL_NO_LIB
    INTERFACE_LINK_LIBRARIES "${PACKAGE_PREFIX_DIR}/lib/libboost_chrono.a")
endif()
