# The Windows programs' tests, run under Wine. Each run has a Wine prefix of
# its own whose wineserver starts inside the run's private network
# namespace; the prefixes are copies of one template made first.
set(FINDWERK_WINE_RUN "${CMAKE_CURRENT_SOURCE_DIR}/wine/run")
set(FINDWERK_WINE_TEMPLATE "${CMAKE_BINARY_DIR}/wine-template")
# Every Wine run has HOME set to the folder that holds this clone, as a
# clone under $HOME has it: a prefix's user folders link to $HOME, and no
# test may walk through them into the clone.
get_filename_component(FINDWERK_CLONE_HOLDER "${PROJECT_SOURCE_DIR}" DIRECTORY)
# The runs' own Wine prefixes and work folders are made here, not in the
# system's temporary folder: a run ended by force (a time-out) cannot clean
# up after itself, and what it leaves is cleared when the next test run
# makes the template.
set(FINDWERK_WINE_RUNS "${CMAKE_BINARY_DIR}/wine-runs")

add_executable(keys wine/keys.cpp)
add_executable(netsh-standin wine/netsh.cpp)
set_target_properties(netsh-standin PROPERTIES OUTPUT_NAME netsh)
add_executable(service-config wine/service-config.cpp)

add_test(NAME wine.template
  COMMAND sh -c "rm -rf \"$0\" && mkdir -p \"$0\" && exec \"$@\"" "${FINDWERK_WINE_RUNS}"
          "${FINDWERK_NETNS_RUN}" "${CMAKE_CURRENT_SOURCE_DIR}/wine/make-template" "${FINDWERK_WINE_TEMPLATE}")
set_tests_properties(wine.template PROPERTIES FIXTURES_SETUP wine TIMEOUT 300 DEPENDS wine.home_before
  ENVIRONMENT "HOME=${FINDWERK_CLONE_HOLDER};TMPDIR=${FINDWERK_WINE_RUNS}")

# HOME (the folder that holds the clone) as the Windows tests found it.
add_test(NAME wine.home_before
  COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/wine/home-snapshot" "${FINDWERK_CLONE_HOLDER}"
          "${CMAKE_BINARY_DIR}/home-before.txt")
set_tests_properties(wine.home_before PROPERTIES FIXTURES_SETUP wine)
add_test(NAME wine.home_untouched
  COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/wine/home-snapshot" --compare "${FINDWERK_CLONE_HOLDER}"
          "${CMAKE_BINARY_DIR}/home-before.txt")
set_tests_properties(wine.home_untouched PROPERTIES FIXTURES_CLEANUP wine)

# A run by hand leaves nothing in the temporary folder it was given, the
# wineserver's own folder included.
add_test(NAME wine.run_leaves_nothing
  COMMAND "${FINDWERK_NETNS_RUN}" sh -c "d=$(mktemp -d -p \"$0\") && printf x | TMPDIR=$d \"$1\" \"$2\" >/dev/null 2>&1; left=$(ls -A \"$d\"); rm -rf \"$d\"; [ -z \"$left\" ] || { echo \"left behind: $left\"; exit 1; }"
          "${FINDWERK_WINE_RUNS}" "${FINDWERK_WINE_RUN}" "$<TARGET_FILE:findwerk>")
set_tests_properties(wine.run_leaves_nothing PROPERTIES
  ENVIRONMENT "HOME=${FINDWERK_CLONE_HOLDER};WINE_TEMPLATE=${FINDWERK_WINE_TEMPLATE}"
  FIXTURES_REQUIRED wine
  TIMEOUT 120)

add_test(NAME unit.windows
  COMMAND "${FINDWERK_NETNS_RUN}" "${FINDWERK_WINE_RUN}" "$<TARGET_FILE:unit_tests>")
set_tests_properties(unit.windows PROPERTIES
  ENVIRONMENT "HOME=${FINDWERK_CLONE_HOLDER};TMPDIR=${FINDWERK_WINE_RUNS};WINE_TEMPLATE=${FINDWERK_WINE_TEMPLATE};WINE_RUN_BACKGROUND=1"
  FIXTURES_REQUIRED wine
  TIMEOUT 600)

add_test(NAME e2e.windows
  COMMAND "${FINDWERK_NETNS_RUN}" "${PYTHON3}" -m unittest -v test_windows
  WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/e2e")
set_tests_properties(e2e.windows PROPERTIES
  ENVIRONMENT "FINDWERK_TEST_BOUND=600;HOME=${FINDWERK_CLONE_HOLDER};TMPDIR=${FINDWERK_WINE_RUNS};FINDWERK=$<TARGET_FILE:findwerk>;FINDWERK_RESPONDER=$<TARGET_FILE:findwerk-responder>;FINDWERK_KEYS=$<TARGET_FILE:keys>;WINE_RUN=${FINDWERK_WINE_RUN};WINE_TEMPLATE=${FINDWERK_WINE_TEMPLATE};WINE_RUN_BACKGROUND=1"
  FIXTURES_REQUIRED wine
  TIMEOUT 900)

# The installer's whole life under Wine: install, the service, an upgrade,
# removal. The Linux findwerk searches from another host.
find_program(WIXL wixl)
find_program(MSIINFO msiinfo)
if(WIXL AND MSIINFO)
  # The MSI keeps Windows Installer's own rules (ICE27, ICE63, ICE77, ICE82),
  # which Wine does not check; a table broken on purpose fails the check.
  add_test(NAME package.msi_rules
    COMMAND "${PROJECT_SOURCE_DIR}/tests/package/msi-rules-test" "${CMAKE_BINARY_DIR}")
  set_tests_properties(package.msi_rules PROPERTIES TIMEOUT 300)
  # The same MSI bytes twice, with every core busy: no time in it follows
  # the clock.
  add_test(NAME package.msi_same_bytes
    COMMAND "${PROJECT_SOURCE_DIR}/tests/package/msi-twice" "${CMAKE_BINARY_DIR}")
  set_tests_properties(package.msi_same_bytes PROPERTIES TIMEOUT 300)
  # The next five versions' packages, each built from a tree at its version,
  # for the upgrades: Windows Installer replaces a program only by a higher
  # version of it.
  set(FINDWERK_NEXT_VERSIONS "${CMAKE_BINARY_DIR}/next-versions")
  add_test(NAME package.next_versions
    COMMAND sh -c "rm -rf \"$1\" && exec \"$0\" \"$2\" \"$1\" 5"
            "${PROJECT_SOURCE_DIR}/tests/package/build-next-versions" "${FINDWERK_NEXT_VERSIONS}" "${PROJECT_SOURCE_DIR}")
  set_tests_properties(package.next_versions PROPERTIES FIXTURES_SETUP next_versions TIMEOUT 900)
  # The upgrade to the next version replaces every installed file under
  # the file versioning rules; packages that would keep one fail the check.
  add_test(NAME package.upgrade_rules
    COMMAND "${PROJECT_SOURCE_DIR}/tests/package/upgrade-rules-test" "${CMAKE_BINARY_DIR}" "${FINDWERK_NEXT_VERSIONS}")
  set_tests_properties(package.upgrade_rules PROPERTIES FIXTURES_REQUIRED next_versions TIMEOUT 300)
  # A build signed with a throwaway certificate (cmake/Signing.cmake).
  add_test(NAME package.signing
    COMMAND "${PROJECT_SOURCE_DIR}/tests/package/signing-test" "${PROJECT_SOURCE_DIR}"
            "${CMAKE_BINARY_DIR}/signed" "$<TARGET_FILE:findwerk>")
  set_tests_properties(package.signing PROPERTIES TIMEOUT 600)
endif()
if(WIXL)
  add_test(NAME e2e.windows_install
    COMMAND "${FINDWERK_NETNS_RUN}" "${PYTHON3}" -m unittest -v test_windows_install
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/e2e")
  set_tests_properties(e2e.windows_install PROPERTIES
    ENVIRONMENT "FINDWERK_TEST_BOUND=600;HOME=${FINDWERK_CLONE_HOLDER};TMPDIR=${FINDWERK_WINE_RUNS};FINDWERK=$<TARGET_FILE:findwerk>;FINDWERK_LINUX=${PROJECT_SOURCE_DIR}/build/default/findwerk;FINDWERK_NETSH=$<TARGET_FILE:netsh-standin>;FINDWERK_SERVICE_CONFIG=$<TARGET_FILE:service-config>;FINDWERK_NEXT_PACKAGES=${FINDWERK_NEXT_VERSIONS};WINE_TEMPLATE=${FINDWERK_WINE_TEMPLATE}"
    FIXTURES_REQUIRED "wine;next_versions"
    TIMEOUT 900)
endif()
