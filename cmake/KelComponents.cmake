# Adds a folder when it has a CMakeLists.txt (optional parts such as bench/ and examples/).
macro(kel_add_subdirectory_if_present dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endmacro()

# The folders whose static libraries make up libTavikApi.so: every STATIC library defined in them (or in their
# subfolders) is a component, so a new component only needs its add_library.
set(KEL_LIBRARY_FOLDERS Common NewTavikAPI)

# Public headers: the headers of the library's exported interface, installed in the folder they have in the
# source (NewTavikAPI/TavikFeature.h goes to include/NewTavikAPI/TavikFeature.h).
#   kel_add_public_headers(Header.h ...)   paths relative to the calling folder, or absolute paths inside the
#                                          source tree or inside ${KEL_GENERATED_INCLUDE_DIR}
# A public header may include only other public headers and the standard library; NewTavikAPI/TavikEvent.h
# alone also includes Boost.Thread's future (tests/packaging/check-public-headers.sh holds every header to this).
set(KEL_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/generated")
function(kel_add_public_headers)
  foreach(header IN LISTS ARGN)
    get_filename_component(header "${header}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(GLOBAL APPEND PROPERTY KEL_PUBLIC_HEADERS "${header}")
  endforeach()
endfunction()

# Path of a public header relative to its include root (the source root or the generated folder).
function(kel_public_header_relative_path header out)
  file(RELATIVE_PATH relative "${KEL_GENERATED_INCLUDE_DIR}" "${header}")
  if(relative MATCHES "^\\.\\.")
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${header}")
  endif()
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

function(kel_collect_static_libraries dir out)
  set(found)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(kind ${target} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kel_collect_static_libraries("${subdir}" more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# libTavikApi.so: made of the object files of every component (so each object is in the library exactly once
# however the components link each other). Only what carries TAVIK_API is exported (compiled with hidden
# visibility), and the version script keeps every symbol outside kel::api local, the instances of Boost's and
# the standard library's templates among them.
function(kel_add_shared_library)
  set(components)
  get_property(folders DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${folder}")
    string(REGEX REPLACE "/.*" "" top "${relative}")
    if(top IN_LIST KEL_LIBRARY_FOLDERS)
      kel_collect_static_libraries("${folder}" found)
      list(APPEND components ${found})
    endif()
  endforeach()
  set(objects)
  foreach(component IN LISTS components)
    list(APPEND objects "$<TARGET_OBJECTS:${component}>")
  endforeach()

  file(WRITE "${PROJECT_BINARY_DIR}/TavikApiEmpty.cpp" "// libTavikApi is made of its component libraries.\n")
  add_library(TavikApi SHARED "${PROJECT_BINARY_DIR}/TavikApiEmpty.cpp" ${objects})
  add_library(TavikApi::TavikApi ALIAS TavikApi)

  # Users of the library see the public headers only: in the build tree through a folder of links to them, once
  # installed through include/.
  set(public_include "${PROJECT_BINARY_DIR}/public-include")
  file(REMOVE_RECURSE "${public_include}")
  get_property(headers GLOBAL PROPERTY KEL_PUBLIC_HEADERS)
  foreach(header IN LISTS headers)
    kel_public_header_relative_path("${header}" relative)
    get_filename_component(folder "${public_include}/${relative}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK "${header}" "${public_include}/${relative}" SYMBOLIC)
  endforeach()
  target_include_directories(TavikApi PUBLIC
    "$<BUILD_INTERFACE:${public_include}>"
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  target_compile_features(TavikApi PUBLIC cxx_std_17)
  # NewTavikAPI/TavikEvent.h hands out Boost.Thread's futures: its users compile and link against Boost.Thread.
  target_link_libraries(TavikApi PUBLIC Boost::thread)

  # Linked privately as well, only for what they need themselves (their objects are all in already, so the
  # archives add nothing): Boost and the platform libraries.
  target_link_libraries(TavikApi PRIVATE ${components})
  set(version_script "${PROJECT_SOURCE_DIR}/cmake/TavikApi.map")
  target_link_options(TavikApi PRIVATE -Wl,--no-undefined "-Wl,--version-script=${version_script}")
  set_property(TARGET TavikApi APPEND PROPERTY LINK_DEPENDS "${version_script}")
  set_target_properties(TavikApi PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()
