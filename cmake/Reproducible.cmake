# The same bytes from any checkout, any path, any day: paths in what the
# compiler writes are made relative to the source, and every tool that
# stamps a time (the linker's PE header, scdoc, CPack's archives) takes
# SOURCE_DATE_EPOCH: as set in the environment, else the last commit's time
# in a git checkout. From a source archive without history, set it by hand.
set(FINDWERK_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(FINDWERK_SOURCE_DATE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE FINDWERK_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_failed ERROR_QUIET)
    if(git_failed)
      set(FINDWERK_SOURCE_DATE_EPOCH "")
    elseif(EXISTS "${PROJECT_SOURCE_DIR}/.git/logs/HEAD")
      # A new commit configures again, so that its time is the one used.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/.git/logs/HEAD")
    endif()
  endif()
endif()

if(FINDWERK_SOURCE_DATE_EPOCH STREQUAL "")
  message(WARNING "No SOURCE_DATE_EPOCH and no git history: the packages carry the time of the build. "
                  "Set SOURCE_DATE_EPOCH (seconds since 1970) to build the same bytes again.")
  set(FINDWERK_WITH_EPOCH)
else()
  message(STATUS "SOURCE_DATE_EPOCH: ${FINDWERK_SOURCE_DATE_EPOCH}")
  set(FINDWERK_WITH_EPOCH "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${FINDWERK_SOURCE_DATE_EPOCH}")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${FINDWERK_WITH_EPOCH})
  set(CMAKE_CXX_LINKER_LAUNCHER ${FINDWERK_WITH_EPOCH})
  # Read by cpack before it writes a package.
  file(WRITE "${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake"
       "if(\"\$ENV{SOURCE_DATE_EPOCH}\" STREQUAL \"\")\n"
       "  set(ENV{SOURCE_DATE_EPOCH} \"${FINDWERK_SOURCE_DATE_EPOCH}\")\n"
       "endif()\n")
  set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake")
endif()

add_compile_options("-ffile-prefix-map=${PROJECT_BINARY_DIR}=build" "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
