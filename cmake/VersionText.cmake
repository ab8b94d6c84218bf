# The banner's version text, made from the project's version: "V " and each
# part of the version in two digits at least, joined by dots, so that 2.0.6
# gives "V 02.00.06".
function(findwerk_version_text version out)
  string(REPLACE "." ";" parts "${version}")
  set(padded)
  foreach(part IN LISTS parts)
    string(LENGTH "${part}" length)
    if(length LESS 2)
      set(part "0${part}")
    endif()
    list(APPEND padded "${part}")
  endforeach()
  list(JOIN padded "." joined)
  set(${out} "V ${joined}" PARENT_SCOPE)
endfunction()

# As a script (cmake -DVERSION=2.0.6 -P VersionText.cmake): prints the text.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  findwerk_version_text("${VERSION}" text)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${text}")
endif()
