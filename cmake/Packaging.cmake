# What is installed, and the packages built from it: a Debian package for
# Linux (built from debian/), a zip and an MSI for Windows. The files
# themselves live in packaging/.
include(GNUInstallDirs)

set(packaging "${PROJECT_SOURCE_DIR}/packaging")

# Where users find help and whom they write to: the Windows installer's
# Add/Remove Programs entry and the packages' contact. A site that
# repackages the programs names its own.
set(FINDWERK_HOMEPAGE "https://findwerk.example/" CACHE STRING "the project's page, for help and about links")
set(FINDWERK_CONTACT "Findwerk authors <maintainers@findwerk.example>" CACHE STRING "whom users write to")

if(WIN32)
  # Version resource and manifest in each program.
  foreach(program findwerk findwerk-responder)
    set(FINDWERK_RC_NAME ${program})
    set(FINDWERK_RC_FILE ${program}.exe)
    set(FINDWERK_MANIFEST "${packaging}/windows/findwerk.manifest")
    if(program STREQUAL "findwerk")
      set(FINDWERK_RC_DESCRIPTION "Findwerk: finds the QEL Morv devices on the local network")
    else()
      set(FINDWERK_RC_DESCRIPTION "Findwerk responder: answers discovery requests like a device")
    endif()
    configure_file("${packaging}/windows/version.rc.in" "${PROJECT_BINARY_DIR}/${program}.rc" @ONLY)
    target_sources(${program} PRIVATE "${PROJECT_BINARY_DIR}/${program}.rc")
  endforeach()

  # The responder's message table for the Application event log, where its
  # messages go when it runs as a service.
  find_program(WINDMC NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-windmc x86_64-w64-mingw32-windmc windmc REQUIRED)
  add_custom_command(OUTPUT messages.rc MSG00409.bin
    COMMAND "${WINDMC}" -r "${PROJECT_BINARY_DIR}" -h "${PROJECT_BINARY_DIR}" "${packaging}/windows/messages.mc"
    DEPENDS "${packaging}/windows/messages.mc"
    COMMENT "Message table of the responder")
  target_sources(findwerk-responder PRIVATE "${PROJECT_BINARY_DIR}/messages.rc")
  target_include_directories(findwerk-responder PRIVATE "${PROJECT_BINARY_DIR}")

  install(TARGETS findwerk findwerk-responder RUNTIME DESTINATION .)
  # The product code follows from the version; README.txt names it.
  string(UUID FINDWERK_MSI_PRODUCT_CODE NAMESPACE 3F6A2B1C-4D5E-4F60-8A7B-9C0D1E2F3A4B
         NAME "product ${PROJECT_VERSION}" TYPE SHA1 UPPER)
  # Texts for Windows users, with Windows line ends, opened by a double-click.
  configure_file("${packaging}/windows/README.txt.in" "${PROJECT_BINARY_DIR}/README.txt" @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE "${PROJECT_BINARY_DIR}/LICENSE.txt" @ONLY NEWLINE_STYLE CRLF)
  install(FILES "${PROJECT_BINARY_DIR}/README.txt" "${PROJECT_BINARY_DIR}/LICENSE.txt" DESTINATION .)

  # The installer's custom actions, which keep the service's start type and
  # state across an upgrade: in the MSI alone, never installed.
  add_library(findwerk-installer-actions MODULE packaging/windows/installer_actions.cpp)
  set_target_properties(findwerk-installer-actions PROPERTIES
    PREFIX "" LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
  target_link_libraries(findwerk-installer-actions PRIVATE msi advapi32)
  target_link_options(findwerk-installer-actions PRIVATE -static -static-libgcc -static-libstdc++)
  findwerk_sign(findwerk-installer-actions)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "findwerk-${PROJECT_VERSION}-win64")

  # The MSI beside the zip, from the same files (cmake/Msi.cmake). Its
  # product code follows from the version: a new version is a new product,
  # which replaces the old one in place (the upgrade code in the WiX source
  # never changes). Its package code follows from what it holds (Msi.cmake).
  # The contact as XML text: its <...> would end the attribute.
  string(REPLACE "&" "&amp;" FINDWERK_CONTACT_XML "${FINDWERK_CONTACT}")
  string(REPLACE "<" "&lt;" FINDWERK_CONTACT_XML "${FINDWERK_CONTACT_XML}")
  string(REPLACE ">" "&gt;" FINDWERK_CONTACT_XML "${FINDWERK_CONTACT_XML}")
  string(REPLACE "\"" "&quot;" FINDWERK_CONTACT_XML "${FINDWERK_CONTACT_XML}")
  configure_file("${packaging}/windows/findwerk.wxs.in" "${PROJECT_BINARY_DIR}/findwerk.wxs" @ONLY)
  set(CPACK_FINDWERK_WXS "${PROJECT_BINARY_DIR}/findwerk.wxs")
  set(CPACK_FINDWERK_ACTIONS "${PROJECT_BINARY_DIR}/findwerk-installer-actions.dll")
  # The MSI is signed last, where a certificate is given (cmake/Signing.cmake).
  set(CPACK_FINDWERK_SIGN_COMMAND "${FINDWERK_SIGN_COMMAND}")
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/Msi.cmake")
else()
  # ufw reads its profiles from /etc/ufw/applications.d alone, and firewalld
  # reads the package's services from /usr/lib and an administrator's from
  # /etc: an install under /usr/local puts them in /etc, where they work.
  # An install elsewhere (a staging folder) keeps them under its prefix.
  if(FINDWERK_DEBIAN_PACKAGE)
    set(ufw_profiles /etc/ufw/applications.d)
    set(firewalld_services ${CMAKE_INSTALL_PREFIX}/lib/firewalld/services)
  elseif(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
    set(ufw_profiles /etc/ufw/applications.d)
    set(firewalld_services /etc/firewalld/services)
  else()
    set(ufw_profiles ${CMAKE_INSTALL_SYSCONFDIR}/ufw/applications.d)
    set(firewalld_services ${CMAKE_INSTALL_SYSCONFDIR}/firewalld/services)
  endif()

  # The folders this install is about to make, recorded before it makes
  # them (deepest first, in install_folders.txt beside install_manifest.txt),
  # so that an uninstall can remove exactly those once they are empty, and
  # no folder that was there before. A second install finds them made and
  # adds to the record rather than replacing it.
  # Relative ones are under the prefix given at install time.
  set(install_folders ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_SBINDIR} ${CMAKE_INSTALL_MANDIR}/man1
      ${CMAKE_INSTALL_MANDIR}/man8 lib/systemd/system lib/systemd/system-generators ${CMAKE_INSTALL_DOCDIR}
      ${CMAKE_INSTALL_DOCDIR}/docs ${ufw_profiles} ${firewalld_services})
  install(CODE "
    set(made)
    foreach(folder ${install_folders})
      if(NOT IS_ABSOLUTE \"\${folder}\")
        set(folder \"\${CMAKE_INSTALL_PREFIX}/\${folder}\")
      endif()
      # Named without DESTDIR, as install_manifest.txt names the files.
      set(path \"\${folder}\")
      while(NOT EXISTS \"\$ENV{DESTDIR}\${path}\" AND NOT path STREQUAL \"/\" AND NOT path STREQUAL \"\")
        list(APPEND made \"\${path}\")
        get_filename_component(path \"\${path}\" DIRECTORY)
      endwhile()
    endforeach()
    if(EXISTS \"${PROJECT_BINARY_DIR}/install_folders.txt\")
      file(STRINGS \"${PROJECT_BINARY_DIR}/install_folders.txt\" recorded)
      list(APPEND made \${recorded})
    endif()
    list(REMOVE_DUPLICATES made)
    list(SORT made)
    list(REVERSE made)
    list(JOIN made \"\\n\" made)
    file(WRITE \"${PROJECT_BINARY_DIR}/install_folders.txt\" \"\${made}\")
  ")
  install(TARGETS findwerk findwerk-responder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The relay for routers: it changes the system's firewall, so it is an
  # administrator's command.
  install(PROGRAMS "${packaging}/findwerk-relay" DESTINATION ${CMAKE_INSTALL_SBINDIR})

  # Manual pages, made from their scdoc sources, and compressed for an
  # install; the Debian package installs the pages themselves
  # (debian/findwerk.manpages), and debhelper compresses them.
  find_program(SCDOC scdoc)
  find_program(GZIP gzip)
  if(SCDOC AND GZIP)
    set(pages)
    foreach(page findwerk.1 findwerk-responder.8 findwerk-relay.8)
      string(REGEX REPLACE ".*\\." "" section ${page})
      add_custom_command(OUTPUT ${page} ${page}.gz
        COMMAND ${FINDWERK_WITH_EPOCH} "${SCDOC}" < "${packaging}/${page}.scd" | sed -f "${packaging}/man-unbroken.sed" > ${page}
        COMMAND "${GZIP}" -9n -c ${page} > ${page}.gz
        DEPENDS "${packaging}/${page}.scd" "${packaging}/man-unbroken.sed"
        COMMENT "Manual page ${page}")
      if(NOT FINDWERK_DEBIAN_PACKAGE)
        install(FILES "${PROJECT_BINARY_DIR}/${page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
      endif()
      list(APPEND pages ${page}.gz)
    endforeach()
    add_custom_target(manpages ALL DEPENDS ${pages})
  elseif(FINDWERK_DEBIAN_PACKAGE)
    message(FATAL_ERROR "the Debian package needs scdoc and gzip for its manual pages")
  else()
    message(STATUS "scdoc not found: the manual pages are not built")
  endif()

  configure_file("${packaging}/findwerk-responder.service.in"
                 "${PROJECT_BINARY_DIR}/findwerk-responder.service" @ONLY)
  configure_file("${packaging}/findwerk-relay@.service.in"
                 "${PROJECT_BINARY_DIR}/findwerk-relay@.service" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/findwerk-responder.service" "${PROJECT_BINARY_DIR}/findwerk-relay@.service"
          DESTINATION lib/systemd/system)
  # Binds each enabled relay unit to its links' device units.
  set(FINDWERK_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  configure_file("${packaging}/findwerk-relay-generator.in"
                 "${PROJECT_BINARY_DIR}/findwerk-relay-generator" @ONLY)
  install(PROGRAMS "${PROJECT_BINARY_DIR}/findwerk-relay-generator" DESTINATION lib/systemd/system-generators)
  install(FILES "${packaging}/firewall/ufw-findwerk" RENAME findwerk DESTINATION ${ufw_profiles})
  install(FILES "${packaging}/firewall/findwerk.xml" DESTINATION ${firewalld_services})

  # CONTRIBUTING.md too: the README links to it.
  install(FILES README.md CONTRIBUTING.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES docs/windows.md docs/networks.md docs/performance.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  if(FINDWERK_DEBIAN_PACKAGE)
    # The version is written in CMakeLists.txt; the package's changelog,
    # written by hand, must name it in its newest entry. debhelper installs
    # the changelog and the copyright.
    file(STRINGS "${PROJECT_SOURCE_DIR}/debian/changelog" newest LIMIT_COUNT 1)
    if(NOT newest MATCHES "^findwerk \\(${PROJECT_VERSION}\\) ")
      message(FATAL_ERROR "debian/changelog: the newest entry is not version ${PROJECT_VERSION}: ${newest}")
    endif()
  else()
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endif()

# CPack packs the Windows zip and, after it, the MSI; the Debian package is
# built from debian/ by dpkg-buildpackage.
if(WIN32)
  set(CPACK_PACKAGE_NAME findwerk)
  set(CPACK_PACKAGE_VENDOR "the Findwerk authors")
  set(CPACK_PACKAGE_CONTACT "${FINDWERK_CONTACT}")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find the QEL Morv devices on the local network by UDP broadcast")
  set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
  # Stripped as they are packed; signed programs are stripped before they
  # are signed (cmake/Signing.cmake), as stripping would break the signature.
  if(NOT FINDWERK_SIGN_COMMAND)
    set(CPACK_STRIP_FILES ON)
  endif()
  set(CPACK_PACKAGE_CHECKSUM SHA256)
  include(CPack)
endif()
