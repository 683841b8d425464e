# The installed form of the project for plug-in and host authors: the CMake
# package (find_package(Zeph) gives zeph::component, zeph::port and
# zeph::engine) and the pkg-config files zeph-component and zeph-engine.
# Each folder installs its own targets into the export set ZephTargets and
# its own public headers; this file installs the set once, the package and
# pkg-config files beside it, and the test that builds a consumer against an
# installed copy of this build. Every install rule names its component (the
# Debian package it goes to, see ZephPackage.cmake, included at the end).
#
# Neither package form records the configured prefix: the CMake files find
# it from their own location, the .pc files from ${pcfiledir}, so
# `cmake --install build --prefix DIR` gives a working tree for any DIR.
include(CMakePackageConfigHelpers)

# The files made here for an install wait in a folder whose name says that
# it is none: the build tree is never a prefix to build against.
set(ZEPH_INSTALL_FILES_DIR ${PROJECT_BINARY_DIR}/install-files)
set(ZEPH_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zeph)
set(ZEPH_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT ZephTargets COMPONENT dev
  NAMESPACE zeph::
  FILE ZephTargets.cmake
  DESTINATION ${ZEPH_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZephConfig.cmake.in
  ${ZEPH_INSTALL_FILES_DIR}/ZephConfig.cmake
  INSTALL_DESTINATION ${ZEPH_INSTALL_CMAKEDIR}
  NO_SET_AND_CHECK_MACRO NO_CHECK_REQUIRED_COMPONENTS_MACRO)
# The shared libraries carry SOVERSION = major version, so any release of the
# same major version is a compatible one.
write_basic_package_version_file(${ZEPH_INSTALL_FILES_DIR}/ZephConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${ZEPH_INSTALL_FILES_DIR}/ZephConfig.cmake
  ${ZEPH_INSTALL_FILES_DIR}/ZephConfigVersion.cmake
  DESTINATION ${ZEPH_INSTALL_CMAKEDIR} COMPONENT dev)

# pkg-config paths relative to the .pc file's own folder. An absolute
# CMAKE_INSTALL_INCLUDEDIR is kept as given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the install prefix "
    "(the package files find the prefix from it), not '${CMAKE_INSTALL_LIBDIR}'")
endif()
file(RELATIVE_PATH ZEPH_PC_PREFIX_FROM_PCDIR
  "/zeph-prefix/${ZEPH_INSTALL_PKGCONFIGDIR}" "/zeph-prefix")
string(REGEX REPLACE "/$" "" ZEPH_PC_PREFIX_FROM_PCDIR "${ZEPH_PC_PREFIX_FROM_PCDIR}")
set(ZEPH_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZEPH_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZEPH_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(pc zeph-component zeph-engine)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${ZEPH_INSTALL_FILES_DIR}/${pc}.pc @ONLY)
  install(FILES ${ZEPH_INSTALL_FILES_DIR}/${pc}.pc DESTINATION ${ZEPH_INSTALL_PKGCONFIGDIR} COMPONENT dev)
endforeach()

# Installs this build into a scratch prefix inside the build tree (never the
# configured CMAKE_INSTALL_PREFIX), then builds sdk-consumer against it with
# find_package and with pkg-config and loads the result with the installed
# engine. It reads the build tree, so it runs after the build like every
# other test. A sanitizer build hands its flags (those of ZephSanitize.cmake)
# on: the consumer's programs load the instrumented engine and must carry the
# same runtime. An absolute install folder would be written outside the
# scratch prefix, so the test is left out then.
set(zeph_install_dirs_relative ON)
foreach(dir BINDIR LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(zeph_install_dirs_relative OFF)
  endif()
endforeach()
if(ZEPH_BUILD_TESTS AND NOT zeph_install_dirs_relative)
  message(STATUS "install.consumer test left out: an install folder is absolute")
endif()
if(ZEPH_BUILD_TESTS AND zeph_install_dirs_relative)
  set(zeph_consumer_flags "")
  if(ZEPH_SANITIZE STREQUAL "address")
    set(zeph_consumer_flags "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined")
  elseif(ZEPH_SANITIZE STREQUAL "thread")
    set(zeph_consumer_flags "-fsanitize=thread -fno-omit-frame-pointer")
  endif()
  add_test(NAME install.consumer
    COMMAND ${CMAKE_COMMAND}
      -DZEPH_BUILD_DIR=${PROJECT_BINARY_DIR}
      -DZEPH_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DZEPH_WORK_DIR=${PROJECT_BINARY_DIR}/install-test
      -DZEPH_CXX=${CMAKE_CXX_COMPILER}
      -DZEPH_GENERATOR=${CMAKE_GENERATOR}
      -DZEPH_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
      -DZEPH_CONSUMER_FLAGS=${zeph_consumer_flags}
      -DZEPH_LIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DZEPH_BINDIR=${CMAKE_INSTALL_BINDIR}
      -DZEPH_INCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
      -DZEPH_HAVE_QT=${ZEPH_HAVE_QT}
      -DZEPH_VERSION=${PROJECT_VERSION}
      -P ${PROJECT_SOURCE_DIR}/sdk-consumer/install_test.cmake)
  set_tests_properties(install.consumer PROPERTIES LABELS integration TIMEOUT 180)
endif()
# Plug-ins are installed one folder below the libraries (<libdir>/zeph) and find
# the port layer one folder up.
foreach(plugin velbin video_grab video_jpegcoder video_link video_display clamp offset scale)
  set_target_properties(${plugin} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
endforeach()

include(${PROJECT_SOURCE_DIR}/cmake/ZephPackage.cmake)
