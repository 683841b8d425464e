# Debian packages of this build tree: `make deb` runs cpack in it, which
# installs each install component below into a staging folder under the
# prefix /usr and packs it. The split is Debian's for such software:
#
#   component    package          holds
#   libport      libzephport0     libzephport.so.0 (the platform layer)
#   libengine    libzephengine0   libzephengine.so.0
#   dev          libzeph-dev      headers, .so links, CMake package, pkg-config
#   tools        zeph             zeph, the plug-ins (<libdir>/zeph), examples,
#                                 the echo user service, man pages, completion
#   nimbrel      nimbrel          the video demo, its menu entry and icon
#   zephtestapp  zephtestapp      the test console, its menu entry and icon
#
# The version of every package is project(Zeph VERSION), the one version of
# the tree. dpkg-shlibdeps computes what the binaries need of other packages;
# the packages of this tree depend on each other at the same version.

set(ZEPH_DEB_MAINTAINER "ZephEngine developers <zeph-devel@lists.zeph-engine.org>")
set(ZEPH_DEB_COMPONENTS libport libengine dev tools)
if(ZEPH_HAVE_QT)
  list(APPEND ZEPH_DEB_COMPONENTS nimbrel zephtestapp)
endif()
set(ZEPH_DEB_PACKAGE_libport libzephport0)
set(ZEPH_DEB_PACKAGE_libengine libzephengine0)
set(ZEPH_DEB_PACKAGE_dev libzeph-dev)
set(ZEPH_DEB_PACKAGE_tools zeph)
set(ZEPH_DEB_PACKAGE_nimbrel nimbrel)
set(ZEPH_DEB_PACKAGE_zephtestapp zephtestapp)

# --- What the packages carry beside the binaries -----------------------------

# Files that name installed paths are written when they are installed, from
# the prefix of that install (cpack installs under /usr, whatever prefix the
# tree was configured with).
function(zeph_install_configured template destination component)
  get_filename_component(name ${template} NAME_WLE)
  set(out ${ZEPH_INSTALL_FILES_DIR}/${component}/${name})
  install(CODE "
    set(ZEPH_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(ZEPH_UNIT_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}\")
    configure_file(\"${template}\" \"${out}\" @ONLY)"
    COMPONENT ${component})
  install(FILES ${out} DESTINATION ${destination} COMPONENT ${component})
endfunction()

set(zeph_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(zeph_examples ${CMAKE_INSTALL_DATADIR}/zeph/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/zeph.xml ${PROJECT_SOURCE_DIR}/examples/live.xml
  DESTINATION ${zeph_examples} COMPONENT tools)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/traces DESTINATION ${zeph_examples} COMPONENT tools)
install(FILES ${zeph_pkg}/zeph.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zeph COMPONENT tools)
# systemd looks for user units in <prefix>/lib/systemd/user, never in a
# multiarch folder.
zeph_install_configured(${zeph_pkg}/zeph-echo.service.in lib/systemd/user tools)
if(ZEPH_HAVE_QT)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/nimbrel/zephRules.xml
    DESTINATION ${zeph_examples}/nimbrel COMPONENT nimbrel)
  foreach(program nimbrel zephtestapp)
    zeph_install_configured(${zeph_pkg}/${program}.desktop.in
      ${CMAKE_INSTALL_DATADIR}/applications ${program})
    install(FILES ${zeph_pkg}/${program}.svg
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT ${program})
  endforeach()
endif()

# Manual pages from the programs' own --help (help2man), compressed. A
# sanitizer build leaves them out: its programs are not the ones shipped.
find_program(ZEPH_HELP2MAN help2man)
if(ZEPH_HELP2MAN AND ZEPH_SANITIZE STREQUAL "")
  set(zeph_man_pages ${PROJECT_BINARY_DIR}/man/zeph/zeph.1.gz)
  file(GLOB zeph_man_extras CONFIGURE_DEPENDS ${zeph_pkg}/man/*.h2m)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/zeph/zeph.1.gz
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${ZEPH_HELP2MAN} -DVERSION=${PROJECT_VERSION}
      -DOUT=${PROJECT_BINARY_DIR}/man/zeph -DPROGRAM=$<TARGET_FILE:zeph> -DCOMMANDS=ON
      -P ${zeph_pkg}/manpages.cmake
    DEPENDS zeph ${zeph_pkg}/manpages.cmake ${zeph_man_extras}
    COMMENT "Manual pages of zeph and its commands")
  install(DIRECTORY ${PROJECT_BINARY_DIR}/man/zeph/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tools FILES_MATCHING PATTERN "*.1.gz")
  if(ZEPH_HAVE_QT)
    set(zeph_man_nimbrel "video demo of the ZephEngine adaptation engine")
    set(zeph_man_zephtestapp "test console of the ZephEngine adaptation engine")
    foreach(program nimbrel zephtestapp)
      set(page ${PROJECT_BINARY_DIR}/man/${program}/${program}.1.gz)
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${ZEPH_HELP2MAN} -DVERSION=${PROJECT_VERSION}
          -DOUT=${PROJECT_BINARY_DIR}/man/${program} -DPROGRAM=$<TARGET_FILE:${program}>
          "-DNAME=${zeph_man_${program}}" -P ${zeph_pkg}/manpages.cmake
        DEPENDS ${program} ${zeph_pkg}/manpages.cmake
        COMMENT "Manual page of ${program}")
      list(APPEND zeph_man_pages ${page})
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${program})
    endforeach()
  endif()
  add_custom_target(zeph_man ALL DEPENDS ${zeph_man_pages})
elseif(ZEPH_SANITIZE STREQUAL "")
  message(STATUS "help2man not found: no manual pages (scripts/install-deps deb installs it)")
endif()

# The completion offers what zeph's help lists, against the zeph just built.
if(ZEPH_BUILD_TESTS)
  add_test(NAME packaging.completion
    COMMAND bash ${zeph_pkg}/tests/completion_test.sh $<TARGET_FILE:zeph> ${zeph_pkg}/zeph.bash-completion)
  set_tests_properties(packaging.completion PROPERTIES LABELS unit TIMEOUT 60 SKIP_RETURN_CODE 77)
endif()

# Each package's copyright file and changelog, in its own doc folder. The
# changelog is a native package's (changelog.gz) with one entry, this version.
string(TIMESTAMP zeph_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${ZEPH_INSTALL_FILES_DIR}/changelog
  "zeph (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Packages of ZephEngine ${PROJECT_VERSION}.\n\n"
  " -- ${ZEPH_DEB_MAINTAINER}  ${zeph_deb_date}\n")
execute_process(COMMAND gzip -9nf ${ZEPH_INSTALL_FILES_DIR}/changelog)
foreach(component ${ZEPH_DEB_COMPONENTS})
  install(FILES ${zeph_pkg}/copyright ${ZEPH_INSTALL_FILES_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ZEPH_DEB_PACKAGE_${component}}
    COMPONENT ${component})
endforeach()

# --- CPack --------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeph)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The ZephEngine developers")
set(CPACK_PACKAGE_CONTACT "${ZEPH_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/deb)
set(CPACK_STRIP_FILES ON)
# Equal to CPack's own default summary, which it then leaves out: each
# package's description below carries its own first line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${ZEPH_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE zeph)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEPH_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tree's own libraries are found in the build tree; the packages that
# hold them are named by the component dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

foreach(component ${ZEPH_DEB_COMPONENTS})
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${ZEPH_DEB_PACKAGE_${component}})
endforeach()

# The dynamic linker's cache is brought up to date by dpkg's trigger.
set(CPACK_DEBIAN_LIBPORT_PACKAGE_CONTROL_EXTRA ${ZEPH_INSTALL_FILES_DIR}/libport/triggers)
set(CPACK_DEBIAN_LIBENGINE_PACKAGE_CONTROL_EXTRA ${ZEPH_INSTALL_FILES_DIR}/libengine/triggers)
foreach(component libport libengine)
  configure_file(${zeph_pkg}/ldconfig.triggers ${ZEPH_INSTALL_FILES_DIR}/${component}/triggers COPYONLY)
endforeach()

set(CPACK_DEBIAN_LIBPORT_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBPORT_DESCRIPTION "platform layer of the ZephEngine adaptation middleware
The platform layer of ZephEngine, a context-aware adaptation middleware for
desktop programs: threads, events and waits, message windows and timers,
shared libraries, message boxes, UDP sockets and XML documents for the engine,
its plug-ins and its hosts.")

set(CPACK_DEBIAN_LIBENGINE_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBENGINE_DEPENDS libport)
set(CPACK_DEBIAN_LIBENGINE_DESCRIPTION "engine library of the ZephEngine adaptation middleware
ZephEngine reads an XML policy of awareness sources (bandwidth, CPU,
application state), components loaded from plug-ins, and rules; worker
threads evaluate every value as it arrives and install the chain of
components of the rule that holds, through which the host passes its data.
.
This package holds the shared library that host programs link.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS libengine libport)
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the ZephEngine adaptation middleware
Headers, the CMake package (find_package(Zeph) gives zeph::component,
zeph::engine and zeph::port) and the pkg-config files zeph-component and
zeph-engine, to build component plug-ins and host programs of ZephEngine.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS libengine libport)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line host and plug-ins of the ZephEngine adaptation middleware
The zeph command runs, checks and watches ZephEngine policies, probes the
bandwidth towards a peer and runs the UDP echo service that answers such
probes (also as the systemd user service zeph-echo). With it come the
plug-ins: Velbin, the bandwidth probe; the video components (capture, JPEG
coder, peer link, display); and example components with example policies.")

if(ZEPH_HAVE_QT)
  set(CPACK_DEBIAN_NIMBREL_PACKAGE_SECTION video)
  set(CPACK_COMPONENT_NIMBREL_DEPENDS tools libengine libport)
  set(CPACK_DEBIAN_NIMBREL_DESCRIPTION "video demo of the ZephEngine adaptation middleware
Nimbrel shows ZephEngine at work on live video: it sends the local camera
picture (or a test pattern) to a peer Nimbrel and shows the peer's, and the
engine switches the picture quality as the measured bandwidth towards the
peer changes.")
  set(CPACK_DEBIAN_ZEPHTESTAPP_PACKAGE_SECTION devel)
  set(CPACK_COMPONENT_ZEPHTESTAPP_DEPENDS tools libengine libport)
  set(CPACK_DEBIAN_ZEPHTESTAPP_DESCRIPTION "test console of the ZephEngine adaptation middleware
ZephTestApp drives a ZephEngine by hand: it starts and stops an engine on a
policy, passes an integer through the current chain of components and logs
every status line the engine announces.")
endif()

include(CPack)
