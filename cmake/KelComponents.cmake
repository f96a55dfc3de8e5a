# Adds a component folder once its CMakeLists.txt exists (components are written step by step).
macro(kel_add_subdirectory_if_present dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endmacro()

# The component libraries that make up libTavikApi, in link order (users before what they use).
set(KEL_COMPONENT_TARGETS
  tavik_device_api tavik_async tavik_frame_transfer tavik_wire_records tavik_device_interface tavik_data_types
  kel_interprocess kel_safe_file kel_diagnostics kel_file_manager kel_ply_writer kel_common_types)

# libTavikApi.so: made of the object files of every static component (so applications see all exported classes,
# and each object is in the library exactly once however the components link each other).
function(kel_add_shared_library)
  set(objects)
  set(components)
  foreach(component IN LISTS KEL_COMPONENT_TARGETS)
    if(TARGET ${component})
      list(APPEND components ${component})
      get_target_property(kind ${component} TYPE)
      if(kind STREQUAL "STATIC_LIBRARY")
        list(APPEND objects "$<TARGET_OBJECTS:${component}>")
      endif()
    endif()
  endforeach()
  file(WRITE "${CMAKE_BINARY_DIR}/TavikApiEmpty.cpp" "// libTavikApi is made of its component libraries.\n")
  add_library(TavikApi SHARED "${CMAKE_BINARY_DIR}/TavikApiEmpty.cpp" ${objects})
  target_include_directories(TavikApi PUBLIC ${PROJECT_SOURCE_DIR})
  # Linked privately as well, only for what they need themselves (their objects are all in already, so the
  # archives add nothing); applications see the library, its headers and Boost.
  target_link_libraries(TavikApi PRIVATE ${components} PUBLIC kel_boost)
  target_link_options(TavikApi PRIVATE -Wl,--no-undefined)
  set_target_properties(TavikApi PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1)
endfunction()
