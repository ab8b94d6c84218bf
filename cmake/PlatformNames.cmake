# Writes OUTPUT, a header for the contract test, from the platform layer's
# interface HEADER: for every operation it declares at namespace scope, a
# preprocessor check that the system's headers, included before it, do not
# make that name a macro (glibc makes htons one at -O2, and a call of
# plat::htons then means something else). With NM and LIBRARY instead,
# checks that those names are exactly the operations the layer's library
# defines, so that no declaration the reading above misses goes unchecked.
#
#   cmake -DHEADER=platform.h -DOUTPUT=platform_names.h -P PlatformNames.cmake
#   cmake -DHEADER=platform.h -DNM=nm -DLIBRARY=libplatform.a -P PlatformNames.cmake
file(STRINGS "${HEADER}" lines)
set(names "")
foreach(line IN LISTS lines)
  # Declarations start a line; members and continuations are indented.
  if(line MATCHES "^(constexpr|enum|struct|using|static_assert|namespace|#|//|})")
    continue()
  endif()
  if(line MATCHES "^[A-Za-z_][^(]*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)\\(")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
if(NOT names)
  message(FATAL_ERROR "${HEADER}: no operation found")
endif()

if(LIBRARY)
  execute_process(COMMAND "${NM}" -C --defined-only "${LIBRARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
  endif()
  string(REGEX MATCHALL " [TW] plat::[A-Za-z_][A-Za-z0-9_]*\\(" defined "${symbols}")
  list(TRANSFORM defined REPLACE " [TW] plat::(.*)\\(" "\\1")
  list(REMOVE_DUPLICATES defined)
  set(unread ${defined})
  list(REMOVE_ITEM unread ${names})
  set(undefined ${names})
  list(REMOVE_ITEM undefined ${defined})
  if(unread OR undefined)
    message(FATAL_ERROR "defined but not read from ${HEADER}: ${unread}; read but not defined: ${undefined}")
  endif()
  list(LENGTH names count)
  message("${count} operations, each read from the header and defined")
  return()
endif()

set(text "// Made by cmake/PlatformNames.cmake from platform.h; not to be edited.\n#pragma once\n\n")
foreach(name IN LISTS names)
  string(APPEND text "#ifdef ${name}\n#error \"the system's headers make ${name} a macro: plat::${name} cannot keep that name\"\n#endif\n")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
