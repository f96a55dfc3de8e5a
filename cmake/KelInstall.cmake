# What `cmake --install` puts under the prefix (the Linux tree; the Windows tree, cmake/windows, includes this too):
#   lib/libTavikApi.so.<version> with its soname link libTavikApi.so.<major> and the link libTavikApi.so
#                                      (Windows: bin/TavikApi.dll and its import library lib/libTavikApi.dll.a)
#   include/NewTavikAPI/...            the public headers (kel_add_public_headers), in their source folders
#   lib/cmake/TavikApi/                the package: find_package(TavikApi) gives the target TavikApi::TavikApi
#   lib/pkgconfig/TavikApi.pc          for pkg-config --cflags --libs TavikApi (Linux)
#   bin/                               the example programs (and other programs that install themselves there)
include(CMakePackageConfigHelpers)

set(KEL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/TavikApi")

install(TARGETS TavikApi EXPORT TavikApiTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT TavikApi NAMELINK_COMPONENT TavikApi
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT TavikApi
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT TavikApi)

get_property(kel_public_headers GLOBAL PROPERTY KEL_PUBLIC_HEADERS)
foreach(header IN LISTS kel_public_headers)
  kel_public_header_relative_path("${header}" relative)
  get_filename_component(folder "${relative}" DIRECTORY)
  install(FILES "${header}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/${folder}" COMPONENT TavikApi)
endforeach()

install(EXPORT TavikApiTargets NAMESPACE TavikApi:: DESTINATION "${KEL_INSTALL_CMAKEDIR}" COMPONENT TavikApi)
configure_package_config_file("${KEL_SOURCE_ROOT}/cmake/TavikApiConfig.cmake.in" "${PROJECT_BINARY_DIR}/TavikApiConfig.cmake"
  INSTALL_DESTINATION "${KEL_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/TavikApiConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/TavikApiConfig.cmake" "${PROJECT_BINARY_DIR}/TavikApiConfigVersion.cmake"
  DESTINATION "${KEL_INSTALL_CMAKEDIR}" COMPONENT TavikApi)

if(NOT WIN32)
  file(RELATIVE_PATH KEL_PC_PREFIX_FROM_PCFILEDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" KEL_PC_PREFIX_FROM_PCFILEDIR "${KEL_PC_PREFIX_FROM_PCFILEDIR}")
  configure_file("${KEL_SOURCE_ROOT}/cmake/TavikApi.pc.in" "${PROJECT_BINARY_DIR}/TavikApi.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/TavikApi.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    COMPONENT TavikApi)
endif()
