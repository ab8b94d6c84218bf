# Run by cpack after it has written the Windows zip: the MSI installer from
# the same staged files, by wixl, then its SHA-256 sum beside it. wixl
# stamps the time of the build and a fresh package code into the summary
# information: it runs under faketime at SOURCE_DATE_EPOCH, and msibuild
# then sets a package code derived from the package's content (the staged
# files, the custom actions, the WiX source and this script), so that the same source
# gives the same bytes and two different builds of one version are never
# two packages under one code, which Windows would take for the same.
#
# wixl also leaves out what Windows Installer decides by, which msibuild
# then writes into the File table: each program's own version and language
# (with no hash, which only unversioned files carry), without which an
# upgrade keeps the installed program and then removes it with the old
# product; a short name beside every long one; and the in-script bit of the
# rollback actions.
find_program(WIXL wixl REQUIRED)
find_program(MSIBUILD msibuild REQUIRED)
find_program(MSIINFO msiinfo REQUIRED)
find_program(FAKETIME faketime REQUIRED)

# The little-endian number of `bytes` bytes at byte `at` of the hex text.
function(number_at hex at bytes out)
  set(value "")
  math(EXPR last "${bytes} - 1")
  foreach(i RANGE ${last})
    math(EXPR digit "(${at} + ${i}) * 2")
    string(SUBSTRING "${hex}" ${digit} 2 byte)
    set(value "${byte}${value}")
  endforeach()
  math(EXPR value "0x${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The file version ("2.0.6.0") and language (1033) of the Windows program
# `file`, from its version resource; both empty where it has none.
function(program_version file out_version out_language)
  set(${out_version} "" PARENT_SCOPE)
  set(${out_language} "" PARENT_SCOPE)
  file(READ "${file}" hex HEX)
  # VS_FIXEDFILEINFO: its signature, then the structure's version, then
  # the file version as two double words.
  string(FIND "${hex}" "bd04effe" at)
  if(at EQUAL -1)
    return()
  endif()
  math(EXPR odd "${at} % 8")
  if(NOT odd EQUAL 0)
    message(FATAL_ERROR "${file}: a version resource out of its alignment")
  endif()
  math(EXPR at "${at} / 2")
  math(EXPR high "${at} + 8")
  math(EXPR low "${at} + 12")
  number_at("${hex}" ${high} 4 high)
  number_at("${hex}" ${low} 4 low)
  math(EXPR major "${high} >> 16")
  math(EXPR minor "${high} & 65535")
  math(EXPR patch "${low} >> 16")
  math(EXPR build "${low} & 65535")
  set(${out_version} "${major}.${minor}.${patch}.${build}" PARENT_SCOPE)
  # The first language of its "Translation" value (UTF-16), which follows
  # the key and its end, aligned to a double word.
  string(FIND "${hex}" "5400720061006e0073006c006100740069006f006e000000" key)
  if(key EQUAL -1)
    message(FATAL_ERROR "${file}: a version resource without its language")
  endif()
  math(EXPR value "(${key} / 2 + 24 + 3) / 4 * 4")
  number_at("${hex}" ${value} 2 language)
  set(${out_language} "${language}" PARENT_SCOPE)
endfunction()

# Whether `name` is a short name (8.3) as it stands.
function(is_short_name name out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT name MATCHES "^([A-Za-z0-9_]+)(\\.([A-Za-z0-9_]+))?$")
    return()
  endif()
  string(LENGTH "${CMAKE_MATCH_1}" stem)
  string(LENGTH "${CMAKE_MATCH_3}" extension)
  if(stem LESS_EQUAL 8 AND extension LESS_EQUAL 3)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# A short name (8.3) for the long file name `name`, not among `taken`.
function(short_name name taken out)
  string(TOUPPER "${name}" upper)
  string(REGEX MATCH "\\.[^.]*$" extension "${upper}")
  string(REGEX REPLACE "\\.[^.]*$" "" stem "${upper}")
  string(REGEX REPLACE "[^A-Z0-9_]" "" stem "${stem}")
  string(REGEX REPLACE "[^.A-Z0-9_]" "" extension "${extension}")
  string(SUBSTRING "${stem}" 0 6 stem)
  string(SUBSTRING "${extension}" 0 4 extension)
  foreach(n RANGE 1 9)
    if(NOT "${stem}~${n}${extension}" IN_LIST taken)
      set(${out} "${stem}~${n}${extension}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no short name is left for ${name}")
endfunction()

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
file(GLOB_RECURSE contents RELATIVE "${staged}" "${staged}/*")
list(SORT contents)
set(content_sums "")
foreach(name IN LISTS contents)
  file(SHA256 "${staged}/${name}" sum)
  string(APPEND content_sums "${name} ${sum}\n")
endforeach()
file(SHA256 "${CPACK_FINDWERK_WXS}" sum)
string(APPEND content_sums "wxs ${sum}\n")
# And this script, which changes the tables after wixl.
file(SHA256 "${CMAKE_CURRENT_LIST_FILE}" sum)
string(APPEND content_sums "post-processing ${sum}\n")
string(UUID package_code NAMESPACE 3F6A2B1C-4D5E-4F60-8A7B-9C0D1E2F3A4B NAME "${content_sums}" TYPE SHA1 UPPER)
# SOURCE_DATE_EPOCH, where set, is the time string(TIMESTAMP) gives; the
# clock stands still there while wixl runs, and the files' times, which
# the cabinet keeps, are set to it.
string(TIMESTAMP frozen "%Y-%m-%d %H:%M:%S" UTC)
string(TIMESTAMP epoch "%s" UTC)
file(GLOB_RECURSE files "${staged}/*")
execute_process(COMMAND touch -d "@${epoch}" ${files})

# -f: the time as given, standing still; without it faketime only starts
# the clock there, and a slow run stamps a later second.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${FAKETIME}" -f "${frozen}"
                        "${WIXL}" -a x64 -o "${msi}" "${CPACK_FINDWERK_WXS}"
                WORKING_DIRECTORY "${staged}" RESULT_VARIABLE failed ERROR_VARIABLE errors)
file(REMOVE "${staged}/${actions}")
if(failed OR NOT EXISTS "${msi}")
  message(FATAL_ERROR "wixl could not build ${msi_name}: ${errors}")
endif()
# The rows of `table`, as msiinfo gives it after its three header lines:
# a row a list element, fields by tabs.
function(table_rows table out)
  execute_process(COMMAND "${MSIINFO}" export "${msi}" ${table} OUTPUT_VARIABLE rows RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "msiinfo could not read the ${table} table of ${msi_name}")
  endif()
  string(REPLACE "\r" "" rows "${rows}")
  string(REPLACE ";" "\\;" rows "${rows}")
  string(REPLACE "\n" ";" rows "${rows}")
  list(SUBLIST rows 3 -1 rows)
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()

# The File table: File, Component_, FileName, FileSize, ...
table_rows(File rows)
set(queries "")
set(short_names "")
set(long_names "")
foreach(row IN LISTS rows)
  if(row STREQUAL "")
    continue()
  endif()
  string(REPLACE "\t" ";" fields "${row}")
  list(GET fields 0 key)
  list(GET fields 2 name)
  is_short_name("${name}" short)
  if(short)
    list(APPEND short_names "${name}")
  else()
    list(APPEND long_names "${key}=${name}")
  endif()
  if(EXISTS "${staged}/${name}")
    program_version("${staged}/${name}" version language)
    if(version)
      list(APPEND queries -q "UPDATE `File` SET `Version` = '${version}', `Language` = '${language}' WHERE `File` = '${key}'"
                          -q "DELETE FROM `MsiFileHash` WHERE `File_` = '${key}'")
    endif()
  endif()
endforeach()
foreach(entry IN LISTS long_names)
  string(REGEX MATCH "^[^=]*" key "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" name "${entry}")
  short_name("${name}" "${short_names}" short)
  list(APPEND short_names "${short}")
  list(APPEND queries -q "UPDATE `File` SET `FileName` = '${short}|${name}' WHERE `File` = '${key}'")
endforeach()
# wixl writes a rollback action (Execute="rollback") without the in-script
# bit, which Windows would run at once, as the user, in the installation
# rather than when it fails: each action named Undo... is made an in-script
# rollback action (msidbCustomActionTypeInScript and ...Rollback).
table_rows(CustomAction actions_rows)
foreach(row IN LISTS actions_rows)
  if(NOT row MATCHES "^(Undo[A-Za-z]+)\t([0-9]+)\t")
    continue()
  endif()
  set(action "${CMAKE_MATCH_1}")
  math(EXPR type "${CMAKE_MATCH_2} | 0x500" OUTPUT_FORMAT DECIMAL)
  list(APPEND queries -q "UPDATE `CustomAction` SET `Type` = ${type} WHERE `Action` = '${action}'")
endforeach()
# The public properties an install line may set (README.txt) reach the
# installation's server side only where they are secure; wixl lists only
# its own.
execute_process(COMMAND "${MSIINFO}" export "${msi}" Property OUTPUT_VARIABLE properties RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "msiinfo could not read the Property table of ${msi_name}")
endif()
string(REGEX MATCH "(^|\n)SecureCustomProperties\t([^\r\n]*)" secure "${properties}")
set(secure "${CMAKE_MATCH_2}")
string(REPLACE ";" "\\;" secure "${secure}")
list(APPEND queries -q "DELETE FROM `Property` WHERE `Property` = 'SecureCustomProperties'"
                    -q "INSERT INTO `Property` (`Property`, `Value`) VALUES ('SecureCustomProperties', '${secure}\;FIREWALLRULES\;RESPONDERSTARTTYPE')")
if(queries)
  execute_process(COMMAND "${MSIBUILD}" "${msi}" ${queries} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "msibuild could not complete the File, CustomAction and Property tables of ${msi_name}")
  endif()
endif()
# A responder that fails (crashes, or stops with an error) is started again
# by Windows after 60 s, twice, the count reset after a day: Windows'
# default is to do nothing. wixl has no element for it; Windows Installer
# 5.0 (which the package declares) sets it from these two tables, by
# MsiConfigureServices between InstallServices and StartServices. The flag
# (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, 4) makes a stop with an error count
# as a failure, as the responder's stop when it cannot listen is.
set(tables "${CPACK_TEMPORARY_DIRECTORY}/service-tables")
file(REMOVE_RECURSE "${tables}")
file(MAKE_DIRECTORY "${tables}")
string(JOIN "\t" failure_columns MsiServiceConfigFailureActions Name Event ResetPeriod RebootMessage Command
       Actions DelayActions Component_)
string(JOIN "\t" failure_types s72 l255 i2 I4 L255 L255 S255 S255 s72)
string(JOIN "\t" failure_row ResponderRestarts findwerk-responder 5 86400 "" "" "1[~]1[~]0"
       "60000[~]60000[~]0" Responder)
file(WRITE "${tables}/MsiServiceConfigFailureActions.idt"
     "${failure_columns}\r\n${failure_types}\r\nMsiServiceConfigFailureActions\tMsiServiceConfigFailureActions\r\n${failure_row}\r\n")
string(JOIN "\t" config_columns MsiServiceConfig Name Event ConfigType Argument Component_)
string(JOIN "\t" config_types s72 l255 i2 i4 S255 s72)
string(JOIN "\t" config_row ResponderFailureFlag findwerk-responder 5 4 1 Responder)
file(WRITE "${tables}/MsiServiceConfig.idt"
     "${config_columns}\r\n${config_types}\r\nMsiServiceConfig\tMsiServiceConfig\r\n${config_row}\r\n")
execute_process(COMMAND "${MSIBUILD}" "${msi}" -i MsiServiceConfigFailureActions.idt MsiServiceConfig.idt
                        -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('MsiConfigureServices', 'VersionMsi >= \"5.00\"', 5850)"
                WORKING_DIRECTORY "${tables}" RESULT_VARIABLE failed)
file(REMOVE_RECURSE "${tables}")
if(failed)
  message(FATAL_ERROR "msibuild could not add the responder's failure actions to ${msi_name}")
endif()
execute_process(COMMAND "${MSIBUILD}" "${msi}" -s "Findwerk ${CPACK_PACKAGE_VERSION}" "the Findwerk authors"
                        "x64;1033" "{${package_code}}"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "msibuild could not set the summary of ${msi_name}")
endif()
# Signed last: a signature covers the tables as they are.
if(CPACK_FINDWERK_SIGN_COMMAND)
  execute_process(COMMAND ${CPACK_FINDWERK_SIGN_COMMAND} -in "${msi}" -out "${msi}.signed"
                  RESULT_VARIABLE failed OUTPUT_QUIET)
  if(failed)
    message(FATAL_ERROR "osslsigncode could not sign ${msi_name}")
  endif()
  file(RENAME "${msi}.signed" "${msi}")
endif()
file(SHA256 "${msi}" sum)
file(WRITE "${msi}.sha256" "${sum}  ${msi_name}\n")
message(STATUS "Package ${msi} generated.")
