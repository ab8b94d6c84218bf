# The Windows programs' tests, run under Wine. Each run has a Wine prefix of
# its own whose wineserver starts inside the run's private network
# namespace; the prefixes are copies of one template made first.
set(FINDWERK_WINE_RUN "${CMAKE_CURRENT_SOURCE_DIR}/wine/run")
set(FINDWERK_WINE_TEMPLATE "${CMAKE_BINARY_DIR}/wine-template")

add_executable(keys wine/keys.cpp)

add_test(NAME wine.template
  COMMAND "${FINDWERK_NETNS_RUN}" "${CMAKE_CURRENT_SOURCE_DIR}/wine/make-template" "${FINDWERK_WINE_TEMPLATE}")
set_tests_properties(wine.template PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)

add_test(NAME unit.windows
  COMMAND "${FINDWERK_NETNS_RUN}" "${FINDWERK_WINE_RUN}" "$<TARGET_FILE:unit_tests>")
set_tests_properties(unit.windows PROPERTIES
  ENVIRONMENT "WINE_TEMPLATE=${FINDWERK_WINE_TEMPLATE};WINE_RUN_BACKGROUND=1"
  FIXTURES_REQUIRED wine
  TIMEOUT 600)

add_test(NAME e2e.windows
  COMMAND "${FINDWERK_NETNS_RUN}" "${PYTHON3}" -m unittest -v test_windows
  WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/e2e")
set_tests_properties(e2e.windows PROPERTIES
  ENVIRONMENT "FINDWERK=$<TARGET_FILE:findwerk>;FINDWERK_RESPONDER=$<TARGET_FILE:findwerk-responder>;FINDWERK_KEYS=$<TARGET_FILE:keys>;WINE_RUN=${FINDWERK_WINE_RUN};WINE_TEMPLATE=${FINDWERK_WINE_TEMPLATE};WINE_RUN_BACKGROUND=1"
  FIXTURES_REQUIRED wine
  TIMEOUT 900)

# The installer's whole life under Wine: install, the service, an upgrade,
# removal. The Linux findwerk searches from another host.
find_program(WIXL wixl)
if(WIXL)
  add_test(NAME e2e.windows_install
    COMMAND "${FINDWERK_NETNS_RUN}" "${PYTHON3}" -m unittest -v test_windows_install
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/e2e")
  set_tests_properties(e2e.windows_install PROPERTIES
    ENVIRONMENT "FINDWERK=$<TARGET_FILE:findwerk>;FINDWERK_LINUX=${PROJECT_SOURCE_DIR}/build/default/findwerk;WINE_TEMPLATE=${FINDWERK_WINE_TEMPLATE}"
    FIXTURES_REQUIRED wine
    TIMEOUT 900)
endif()
