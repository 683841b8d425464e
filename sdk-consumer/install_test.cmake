# ctest install.consumer (cmake -P): installs the build tree into a scratch
# prefix, checks what landed there, builds this folder's consumer against it
# with find_package and with pkg-config, and runs the results with the
# installed engine. Every step that fails stops the test with its output.
#
# Inputs (-D): ZEPH_BUILD_DIR ZEPH_SOURCE_DIR ZEPH_WORK_DIR ZEPH_CXX
# ZEPH_GENERATOR ZEPH_MAKE_PROGRAM ZEPH_CONSUMER_FLAGS ZEPH_LIBDIR ZEPH_BINDIR
# ZEPH_INCLUDEDIR ZEPH_HAVE_QT ZEPH_VERSION.
cmake_minimum_required(VERSION 3.25)

foreach(var ZEPH_BUILD_DIR ZEPH_SOURCE_DIR ZEPH_WORK_DIR ZEPH_CXX ZEPH_GENERATOR ZEPH_LIBDIR
            ZEPH_BINDIR ZEPH_INCLUDEDIR ZEPH_VERSION)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "install_test.cmake: -D${var}=... is missing")
  endif()
endforeach()

set(prefix ${ZEPH_WORK_DIR}/prefix)
set(consumer_src ${ZEPH_SOURCE_DIR}/sdk-consumer)
file(REMOVE_RECURSE ${ZEPH_WORK_DIR})
file(MAKE_DIRECTORY ${ZEPH_WORK_DIR}/pkg-build)

# Nothing from the build tree or the caller's search paths may stand in for
# the installed files.
set(ENV{LD_LIBRARY_PATH} "")
set(ENV{PKG_CONFIG_PATH} "${prefix}/${ZEPH_LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${ZEPH_LIBDIR}/pkgconfig")
unset(ENV{CMAKE_PREFIX_PATH})

# run(NAME OUT_VAR COMMAND...): runs the command, fails the test with its
# output unless it exits 0; OUT_VAR gets stdout.
function(run name out_var)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "${name} failed (${rc}):\n  ${ARGN}\n--- stdout\n${out}\n--- stderr\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# A macro, so the caller sees CMAKE_MATCH_<n>.
macro(expect_match name text regex)
  if(NOT "${text}" MATCHES "${regex}")
    message(FATAL_ERROR "${name}: expected output matching\n  ${regex}\ngot\n${text}")
  endif()
endmacro()

# 1. Install.
run("cmake --install" out ${CMAKE_COMMAND} --install ${ZEPH_BUILD_DIR} --prefix ${prefix})

# 2. Layout: the programs, libraries, plug-ins and package files are there,
# and include/zeph holds the public headers and nothing else.
set(expected
  ${ZEPH_BINDIR}/zeph
  ${ZEPH_LIBDIR}/libzephport.so
  ${ZEPH_LIBDIR}/libzephport.so.${ZEPH_VERSION}
  ${ZEPH_LIBDIR}/libzephengine.so
  ${ZEPH_LIBDIR}/libzephengine.so.${ZEPH_VERSION}
  ${ZEPH_LIBDIR}/zeph/libvelbin.so
  ${ZEPH_LIBDIR}/zeph/libscale.so
  ${ZEPH_LIBDIR}/zeph/liboffset.so
  ${ZEPH_LIBDIR}/zeph/libclamp.so
  ${ZEPH_LIBDIR}/zeph/libgrab.so
  ${ZEPH_LIBDIR}/zeph/libjpegcoder.so
  ${ZEPH_LIBDIR}/zeph/liblink.so
  ${ZEPH_LIBDIR}/zeph/libdisplay.so
  ${ZEPH_LIBDIR}/cmake/Zeph/ZephConfig.cmake
  ${ZEPH_LIBDIR}/cmake/Zeph/ZephConfigVersion.cmake
  ${ZEPH_LIBDIR}/cmake/Zeph/ZephTargets.cmake
  ${ZEPH_LIBDIR}/pkgconfig/zeph-component.pc
  ${ZEPH_LIBDIR}/pkgconfig/zeph-engine.pc)
if(ZEPH_HAVE_QT)
  list(APPEND expected ${ZEPH_BINDIR}/zephtestapp)
endif()
foreach(f ${expected})
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
set(public_headers
  zeph/AwareTool.h zeph/Component.h zeph/ComponentDescriptor.h zeph/ComponentLoader.h
  zeph/EngineObserver.h zeph/MetaObject.h zeph/Numbers.h zeph/Version.h
  zeph/VideoFrame.h zeph/ZephEngine.h zeph/ZephFormat.h
  zeph/port/carray.h zeph/port/module.h zeph/port/msgbox.h zeph/port/picture.h zeph/port/sync.h
  zeph/port/types.h zeph/port/window.h zeph/port/xml.h)
file(GLOB_RECURSE installed_headers LIST_DIRECTORIES false
  RELATIVE ${prefix}/${ZEPH_INCLUDEDIR} ${prefix}/${ZEPH_INCLUDEDIR}/*)
list(SORT installed_headers)
list(SORT public_headers)
if(NOT installed_headers STREQUAL public_headers)
  message(FATAL_ERROR "installed headers differ from the public set:\n"
    "  installed: ${installed_headers}\n  expected:  ${public_headers}")
endif()
# The installed programs and libraries find each other through the prefix,
# never through the build tree.
foreach(f ${ZEPH_BINDIR}/zeph ${ZEPH_LIBDIR}/libzephengine.so ${ZEPH_LIBDIR}/zeph/libvelbin.so
    ${ZEPH_LIBDIR}/zeph/libdisplay.so)
  file(READ_ELF ${prefix}/${f} RUNPATH runpath RPATH rpath)
  if("${runpath}${rpath}" MATCHES "${ZEPH_BUILD_DIR}" OR NOT "${runpath}${rpath}" MATCHES "ORIGIN")
    message(FATAL_ERROR "${f}: run path '${runpath}${rpath}' does not stay inside the prefix")
  endif()
endforeach()

# 3. The installed host runs and finds the installed example plug-ins in the
# plug-in folder beside its engine (the example policy names them by bare
# file name).
run("installed zeph check" out ${prefix}/${ZEPH_BINDIR}/zeph check
  ${ZEPH_SOURCE_DIR}/examples/zeph.xml)
expect_match("installed zeph check" "${out}" ": 2 sources, 3 components, 3 rules\n$")

get_filename_component(engine_dir ${prefix}/${ZEPH_LIBDIR} REALPATH)

# 4. find_package(Zeph) with CMAKE_PREFIX_PATH.
set(cmake_build ${ZEPH_WORK_DIR}/cmake-build)
set(generator_args -G ${ZEPH_GENERATOR})
if(ZEPH_MAKE_PROGRAM)
  list(APPEND generator_args -DCMAKE_MAKE_PROGRAM=${ZEPH_MAKE_PROGRAM})
endif()
run("consumer configure" out ${CMAKE_COMMAND} -S ${consumer_src} -B ${cmake_build}
  ${generator_args}
  -DCMAKE_CXX_COMPILER=${ZEPH_CXX}
  "-DCMAKE_CXX_FLAGS=${ZEPH_CONSUMER_FLAGS}"
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
file(STRINGS ${cmake_build}/CMakeCache.txt zeph_dir REGEX "^Zeph_DIR:")
string(REGEX REPLACE "^[^=]*=" "" zeph_dir "${zeph_dir}")
get_filename_component(zeph_dir "${zeph_dir}" REALPATH)
if(NOT zeph_dir STREQUAL "${engine_dir}/cmake/Zeph")
  message(FATAL_ERROR "find_package(Zeph) took ${zeph_dir}, not the installed ${engine_dir}/cmake/Zeph")
endif()
run("consumer build" out ${CMAKE_COMMAND} --build ${cmake_build})

run("CMake-built consumer" out ${cmake_build}/load_component
  ${cmake_build}/libconsumer_negate.so 7 bias=10)
expect_match("CMake-built consumer" "${out}" "^negate: 7 -> 3\nengine: ([^\n]*)\n$")
get_filename_component(used_dir "${CMAKE_MATCH_1}" REALPATH)
if(NOT used_dir STREQUAL engine_dir)
  message(FATAL_ERROR "the CMake-built loader ran with the engine in ${used_dir}, not ${engine_dir}")
endif()

# 5. pkg-config with PKG_CONFIG_PATH.
find_program(make_program NAMES make gmake REQUIRED)
run("pkg-config consumer build" out ${make_program} -C ${consumer_src}
  OUT=${ZEPH_WORK_DIR}/pkg-build CXX=${ZEPH_CXX} "CXXFLAGS=${ZEPH_CONSUMER_FLAGS}")
run("pkg-config-built consumer" out ${ZEPH_WORK_DIR}/pkg-build/load_component
  ${ZEPH_WORK_DIR}/pkg-build/libconsumer_negate.so -5 bias=-2)
expect_match("pkg-config-built consumer" "${out}" "^negate: -5 -> 3\nengine: ([^\n]*)\n$")
get_filename_component(used_dir "${CMAKE_MATCH_1}" REALPATH)
if(NOT used_dir STREQUAL engine_dir)
  message(FATAL_ERROR "the pkg-config-built loader ran with the engine in ${used_dir}, not ${engine_dir}")
endif()

# A plug-in from one build loads in the other's loader: both follow the one
# contract of the installed header.
run("cross load" out ${cmake_build}/load_component
  ${ZEPH_WORK_DIR}/pkg-build/libconsumer_negate.so 0 bias=42)
expect_match("cross load" "${out}" "^negate: 0 -> 42\n")

message(STATUS "install.consumer: installed into ${prefix}; both consumer builds load and run")
