# Run by cpack after it has written the Windows zip: the MSI installer from
# the same staged files, by wixl, then its SHA-256 sum beside it. wixl
# stamps the time of the build and a fresh package code into the summary
# information: it runs under faketime at SOURCE_DATE_EPOCH, and msibuild
# then sets the package code derived from the version, so that the same
# source gives the same bytes.
find_program(WIXL wixl REQUIRED)
find_program(MSIBUILD msibuild REQUIRED)
find_program(FAKETIME faketime REQUIRED)

set(msi_name "findwerk-${CPACK_PACKAGE_VERSION}-win64.msi")
set(msi "${CPACK_PACKAGE_DIRECTORY}/${msi_name}")
file(GLOB staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
if(EXISTS "${CPACK_TEMPORARY_DIRECTORY}/findwerk.exe")
  set(staged "${CPACK_TEMPORARY_DIRECTORY}")
endif()
# The custom actions' DLL goes into the MSI alone, not into the zip, which
# is written by now: wixl takes it from its own working folder (it stops on
# an absolute path), where it stays only while wixl runs.
if(NOT EXISTS "${CPACK_FINDWERK_ACTIONS}")
  message(FATAL_ERROR "the installer's custom actions are not built: ${CPACK_FINDWERK_ACTIONS}")
endif()
file(COPY "${CPACK_FINDWERK_ACTIONS}" DESTINATION "${staged}")
get_filename_component(actions "${CPACK_FINDWERK_ACTIONS}" NAME)
# SOURCE_DATE_EPOCH, where set, is the time string(TIMESTAMP) gives; the
# clock stands still there while wixl runs, and the files' times, which
# the cabinet keeps, are set to it.
string(TIMESTAMP frozen "%Y-%m-%d %H:%M:%S" UTC)
string(TIMESTAMP epoch "%s" UTC)
file(GLOB_RECURSE files "${staged}/*")
execute_process(COMMAND touch -d "@${epoch}" ${files})

execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${FAKETIME}" "${frozen}"
                        "${WIXL}" -a x64 -o "${msi}" "${CPACK_FINDWERK_WXS}"
                WORKING_DIRECTORY "${staged}" RESULT_VARIABLE failed ERROR_VARIABLE errors)
file(REMOVE "${staged}/${actions}")
if(failed OR NOT EXISTS "${msi}")
  message(FATAL_ERROR "wixl could not build ${msi_name}: ${errors}")
endif()
execute_process(COMMAND "${MSIBUILD}" "${msi}" -s "Findwerk ${CPACK_PACKAGE_VERSION}" "the Findwerk authors"
                        "x64;1033" "{${CPACK_FINDWERK_MSI_PACKAGE_CODE}}"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "msibuild could not set the summary of ${msi_name}")
endif()
file(SHA256 "${msi}" sum)
file(WRITE "${msi}.sha256" "${sum}  ${msi_name}\n")
message(STATUS "Package ${msi} generated.")
