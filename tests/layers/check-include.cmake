# cmake -DCOMPILER=... -DFLAGS=<target>.cmake -DTARGET=... -DEXPECTS=sees|blind -DHEADER=...
#       -DPROBE=<file.cpp> -P check-include.cmake
# Compiles #include "HEADER" with the include folders and definitions of TARGET (read from FLAGS, which CMake
# generates) and fails unless the header is found (sees) or is not found (blind), naming what went wrong.
cmake_minimum_required(VERSION 3.22)
include("${FLAGS}")
set(arguments -std=c++17 -fsyntax-only)
foreach(folder IN LISTS include_folders)
  # The compiler's own folders are left to it, as CMake does (an -I/usr/include breaks #include_next).
  if(folder AND NOT folder IN_LIST implicit_folders)
    list(APPEND arguments "-I${folder}")
  endif()
endforeach()
foreach(definition IN LISTS definitions)
  list(APPEND arguments "-D${definition}")
endforeach()

file(WRITE "${PROBE}" "#include \"${HEADER}\"\n")
execute_process(COMMAND "${COMPILER}" ${arguments} "${PROBE}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(FIND "${output}" "${HEADER}: No such file" not_found)

if(EXPECTS STREQUAL "sees")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET} should be able to include ${HEADER}, but:\n${output}")
  endif()
elseif(EXPECTS STREQUAL "blind")
  if(result EQUAL 0)
    message(FATAL_ERROR "${TARGET} can include ${HEADER}, a header of a component it does not link (or one "
                        "that component keeps private): the layers are open. Its include folders:\n"
                        "${include_folders}")
  elseif(not_found EQUAL -1)
    message(FATAL_ERROR "Including ${HEADER} in ${TARGET} failed, but not because the header is out of sight:\n"
                        "${output}")
  endif()
else()
  message(FATAL_ERROR "EXPECTS must be sees or blind, not '${EXPECTS}'")
endif()
