# Adds a folder when it has a CMakeLists.txt (optional parts such as bench/ and examples/).
macro(kel_add_subdirectory_if_present dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endmacro()

# The folders whose static libraries make up libTavikApi.so: every STATIC library defined in them (or in their
# subfolders) is a component, so a new component only needs its add_library.
set(KEL_LIBRARY_FOLDERS Common NewTavikAPI)

# The project's source root, also when a tree of its own (cmake/windows) builds some of the components.
get_filename_component(KEL_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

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
    file(RELATIVE_PATH relative "${KEL_SOURCE_ROOT}" "${header}")
  endif()
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

# Layers: a component sees its own headers and those of the components it links (directly or through them), no
# others. Every #include names a header by its path from the source root ("NewTavikAPI/TavikDataTypes.h"), but
# no component has the source root on its include path: each has two folders of links to its own headers, at
# those same paths, and gets them through its usage requirements:
#   include-views/<component>/offered   the headers it offers: include folder of the component and, through
#                                       target_link_libraries, of everything that links it
#   include-views/<component>/private   the headers only it uses: its own include folder, and that of the white-box
#                                       tests and benchmarks that ask for it (kel_use_private_headers)
# A component that includes a header of one it does not link so fails to compile ("No such file").
#   kel_component_headers(<component>)  offers every *.h of the calling folder; internal/*.h are private
#   kel_component_headers(<component> [HEADERS <header or glob>...] [PRIVATE_HEADERS <header or glob>...])
#                                       (where several components share a folder) exactly these; paths relative
#                                       to the calling folder, or absolute (generated headers)
# A header is offered by one component only; the install rules (kel_add_public_headers) are separate.
set(KEL_INCLUDE_VIEWS_DIR "${PROJECT_BINARY_DIR}/include-views")
function(kel_component_headers component)
  cmake_parse_arguments(ARG "" "" "HEADERS;PRIVATE_HEADERS" ${ARGN})
  if(NOT "HEADERS" IN_LIST ARGN AND NOT "PRIVATE_HEADERS" IN_LIST ARGN)
    set(ARG_HEADERS "*.h")
    set(ARG_PRIVATE_HEADERS "internal/*.h")
  endif()
  kel_expand_headers(offered ${ARG_HEADERS})
  kel_expand_headers(private ${ARG_PRIVATE_HEADERS})
  if(offered AND private)
    list(REMOVE_ITEM private ${offered})
  endif()

  set(view "${KEL_INCLUDE_VIEWS_DIR}/${component}")
  file(REMOVE_RECURSE "${view}")
  file(MAKE_DIRECTORY "${view}/offered" "${view}/private")
  kel_link_headers("${view}/offered" ${offered})
  kel_link_headers("${view}/private" ${private})
  # Source positions in reports name the header by its path from the source root, as for sources.
  target_include_directories(${component} PUBLIC "${view}/offered" PRIVATE "${view}/private")
  target_compile_options(${component}
    PUBLIC "-fmacro-prefix-map=${view}/offered/="
    PRIVATE "-fmacro-prefix-map=${view}/private/=")
  set_property(TARGET ${component} PROPERTY KEL_OWN_HEADERS ${offered} ${private})
  set_property(GLOBAL APPEND PROPERTY KEL_COMPONENTS ${component})
endfunction()

# White-box tests and benchmarks: <target> also sees the private headers of each <component>.
function(kel_use_private_headers target)
  foreach(component IN LISTS ARGN)
    set(private "${KEL_INCLUDE_VIEWS_DIR}/${component}/private")
    target_include_directories(${target} PRIVATE "${private}")
    target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${private}/=")
  endforeach()
endfunction()

# Absolute paths of the headers named (globs expanded; a new header matching a glob reconfigures the tree).
function(kel_expand_headers out)
  set(headers)
  foreach(entry IN LISTS ARGN)
    get_filename_component(entry "${entry}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(entry MATCHES "[*?]")
      file(GLOB matches CONFIGURE_DEPENDS "${entry}")
      list(APPEND headers ${matches})
    elseif(EXISTS "${entry}")
      list(APPEND headers "${entry}")
    else()
      message(FATAL_ERROR "kel_component_headers: ${entry} does not exist")
    endif()
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# Links in <view>, at their paths from the source root (or from the generated folder), to the headers given.
function(kel_link_headers view)
  foreach(header IN LISTS ARGN)
    kel_public_header_relative_path("${header}" relative)
    get_filename_component(folder "${view}/${relative}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK "${header}" "${view}/${relative}" SYMBOLIC)
  endforeach()
endfunction()

# What keeps the layers closed: every library component declares its headers and has no folder of the source tree
# on its include path, and every header in a component folder (and its internal/) belongs to a component.
function(kel_check_component_headers)
  get_property(declaring GLOBAL PROPERTY KEL_COMPONENTS)
  foreach(component IN LISTS ARGN)
    if(NOT component IN_LIST declaring)
      message(FATAL_ERROR "${component} declares no headers: add kel_component_headers(${component} ...) "
                          "next to its add_library (see cmake/KelComponents.cmake)")
    endif()
    get_target_property(folders ${component} INCLUDE_DIRECTORIES)
    foreach(folder IN LISTS folders)
      file(RELATIVE_PATH in_source "${KEL_SOURCE_ROOT}" "${folder}")
      file(RELATIVE_PATH in_build "${PROJECT_BINARY_DIR}" "${folder}")
      if(NOT in_source MATCHES "^\\.\\." AND in_build MATCHES "^\\.\\.")
        message(FATAL_ERROR "${component} has ${folder} on its include path, which would let it include headers "
                            "of components it does not link: declare its headers with kel_component_headers")
      endif()
    endforeach()
  endforeach()
  set(declared)
  set(folders)
  foreach(component IN LISTS declaring)
    get_target_property(headers ${component} KEL_OWN_HEADERS)
    get_target_property(folder ${component} SOURCE_DIR)
    list(APPEND declared ${headers})
    list(APPEND folders "${folder}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(unclaimed)
  foreach(folder IN LISTS folders)
    file(GLOB headers CONFIGURE_DEPENDS "${folder}/*.h" "${folder}/internal/*.h")
    foreach(header IN LISTS headers)
      if(NOT header IN_LIST declared)
        file(RELATIVE_PATH relative "${KEL_SOURCE_ROOT}" "${header}")
        list(APPEND unclaimed "${relative}")
      endif()
    endforeach()
  endforeach()
  if(unclaimed)
    list(JOIN unclaimed ", " unclaimed)
    message(FATAL_ERROR "Headers of no component: ${unclaimed}. Name each in the kel_component_headers(...) of "
                        "the component it belongs to (HEADERS if components that link it include it, else "
                        "PRIVATE_HEADERS).")
  endif()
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
    file(RELATIVE_PATH relative "${KEL_SOURCE_ROOT}" "${folder}")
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
  kel_check_component_headers(${components})
  if(WIN32)
    # TavikApi.dll and its import library libTavikApi.dll.a; the DLL exports what carries TAVIK_API (dllexport).
    set_target_properties(TavikApi PROPERTIES PREFIX "" VERSION ${PROJECT_VERSION})
    target_link_options(TavikApi PRIVATE -Wl,--no-undefined)
  else()
    set(version_script "${KEL_SOURCE_ROOT}/cmake/TavikApi.map")
    target_link_options(TavikApi PRIVATE -Wl,--no-undefined "-Wl,--version-script=${version_script}")
    set_property(TARGET TavikApi APPEND PROPERTY LINK_DEPENDS "${version_script}")
    set_target_properties(TavikApi PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
endfunction()
