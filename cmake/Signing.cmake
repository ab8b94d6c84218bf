# Code signing of the Windows programs, the installer's custom actions and
# the MSI, where a certificate is given: plants that run application
# control (AppLocker, WDAC publisher rules) allow a publisher, not an
# unsigned file. With osslsigncode (a Debian package), SHA-256, and a time
# stamp where a server is named. Without a certificate nothing is signed
# and the build stays reproducible; a signature carries the time of
# signing.
#
#   cmake --preset windows -DFINDWERK_SIGN_PKCS12=signer.p12 -DFINDWERK_SIGN_PASSWORD_FILE=password.txt
set(FINDWERK_SIGN_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file with the code-signing certificate and its key; empty: nothing is signed")
set(FINDWERK_SIGN_PASSWORD_FILE "" CACHE FILEPATH "a file holding the PKCS#12 file's password")
set(FINDWERK_SIGN_TIMESTAMP_URL "" CACHE STRING "an RFC 3161 time-stamp server's URL; empty: no time stamp")
set(FINDWERK_SIGN_COMMAND "")
if(FINDWERK_SIGN_PKCS12)
  find_program(OSSLSIGNCODE osslsigncode)
  if(NOT OSSLSIGNCODE)
    message(FATAL_ERROR "signing needs osslsigncode (the Debian package osslsigncode)")
  endif()
  if(NOT EXISTS "${FINDWERK_SIGN_PKCS12}")
    message(FATAL_ERROR "FINDWERK_SIGN_PKCS12: no such file: ${FINDWERK_SIGN_PKCS12}")
  endif()
  if(NOT FINDWERK_SIGN_PASSWORD_FILE OR NOT EXISTS "${FINDWERK_SIGN_PASSWORD_FILE}")
    message(FATAL_ERROR "FINDWERK_SIGN_PASSWORD_FILE must name the file that holds the PKCS#12 file's password")
  endif()
  set(FINDWERK_SIGN_COMMAND "${OSSLSIGNCODE}" sign -pkcs12 "${FINDWERK_SIGN_PKCS12}"
      -readpass "${FINDWERK_SIGN_PASSWORD_FILE}" -h sha256 -n Findwerk)
  if(FINDWERK_SIGN_TIMESTAMP_URL)
    list(APPEND FINDWERK_SIGN_COMMAND -ts "${FINDWERK_SIGN_TIMESTAMP_URL}")
  endif()
endif()

# Strips and signs what `target` builds, in place, as soon as it is built
# (and so before it is packed, which then strips nothing); nothing where no
# certificate is given.
function(findwerk_sign target)
  if(NOT FINDWERK_SIGN_COMMAND)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_STRIP}" "$<TARGET_FILE:${target}>"
    COMMAND ${FINDWERK_SIGN_COMMAND} -in "$<TARGET_FILE:${target}>" -out "$<TARGET_FILE:${target}>.signed"
    COMMAND "${CMAKE_COMMAND}" -E rename "$<TARGET_FILE:${target}>.signed" "$<TARGET_FILE:${target}>"
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()
