# Test conventions. In a tests/ folder, each file is one test program:
#   *_test.cc   label unit
#   *_itest.cc  label integration
#   *_nettest.cc label net; holds the "udp_ports" resource lock, so tests
#               that bind the fixed ports never run side by side
#   *_slowtest.cc label slow (soak); `make test` leaves it out, CI runs it
# Every test program links GoogleTest's main and the libraries given.
# Test plug-ins: each tests/plugins/NAME.cc becomes build/lib/test/libNAME.so.
# Every test program also gets a runtime directory of its own (see
# testing/private_runtime_dir.cc), so the status text it reads is its own.
#
#   zeph_add_tests(dir LIBS lib ... DEPENDS target ... DEFINITIONS def ...)
# adds every test program of dir; each links LIBS, is built after the
# DEPENDS targets (the plug-ins and programs it runs) and is compiled with
# the DEFINITIONS.
#   zeph_add_qtest(source LIBS lib ... DEPENDS target ...)
# adds a QTest program (one per window), label gui, run offscreen.
set(ZEPH_TEST_PLUGIN_DIR ${PROJECT_BINARY_DIR}/lib/test)
add_library(zeph_test_support OBJECT ${PROJECT_SOURCE_DIR}/testing/private_runtime_dir.cc)

# A test program, target, of the source src, built as every one is: the
# shared helpers, a runtime directory of its own, where the build and its
# own data (data_dir) are; linked with LIBS, built after DEPENDS, compiled
# with DEFINITIONS.
function(zeph_test_executable target src data_dir)
  cmake_parse_arguments(ARG "" "" "LIBS;DEPENDS;DEFINITIONS" ${ARGN})
  add_executable(${target} ${src})
  zeph_warnings(${target})
  target_link_libraries(${target} PRIVATE zeph_test_support ${ARG_LIBS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testing)
  target_compile_definitions(${target} PRIVATE
    ZEPH_TEST_PLUGIN_DIR="${ZEPH_TEST_PLUGIN_DIR}"
    ZEPH_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    ZEPH_LIB_DIR="${PROJECT_BINARY_DIR}/lib"
    ZEPH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZEPH_TEST_DATA_DIR="${data_dir}"
    ${ARG_DEFINITIONS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()
endfunction()

function(zeph_add_test_program src)
  get_filename_component(name ${src} NAME_WE)
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(parent ${dir} DIRECTORY)
  get_filename_component(area ${parent} NAME)
  set(target ${area}_${name})
  zeph_test_executable(${target} ${src} ${dir}/data ${ARGN})
  target_link_libraries(${target} PRIVATE GTest::gtest_main GTest::gmock)
  set(label unit)
  set(props "")
  set(timeout 120)
  if(name MATCHES "_itest$")
    set(label integration)
  elseif(name MATCHES "_nettest$")
    set(label net)
    set(props RESOURCE_LOCK udp_ports)
  elseif(name MATCHES "_slowtest$")
    set(label slow)
    set(timeout 900)
  elseif(name MATCHES "_shapetest$")
    # How well the video adapts to shaped links (make shapes): figures
    # with aims that are not all met yet, so neither make test nor the
    # soak runs them.
    set(label shapes)
    set(timeout 900)
  endif()
  # CTest names are GoogleTest's own: a parameterised case is named by the
  # suite (testing/case_name.h), not by the printed bytes of its value.
  gtest_discover_tests(${target}
    TEST_PREFIX "${area}."
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${timeout} ${props})
endfunction()

function(zeph_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS;DEPENDS;DEFINITIONS" ${ARGN})
  file(GLOB plugins CONFIGURE_DEPENDS ${dir}/plugins/*.cc)
  set(plugin_targets)
  foreach(p ${plugins})
    get_filename_component(pname ${p} NAME_WE)
    zeph_add_plugin(${pname} SOURCES ${p} DIRECTORY ${ZEPH_TEST_PLUGIN_DIR} LIBS zeph::port)
    list(APPEND plugin_targets ${pname})
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc ${dir}/*_itest.cc ${dir}/*_nettest.cc
    ${dir}/*_slowtest.cc ${dir}/*_shapetest.cc)
  foreach(t ${tests})
    zeph_add_test_program(${t} LIBS ${ARG_LIBS} DEPENDS ${plugin_targets} ${ARG_DEPENDS}
      DEFINITIONS ${ARG_DEFINITIONS})
  endforeach()
endfunction()

# The QTest programs are tests/tst_*.cc of their host's folder.
function(zeph_add_qtest src)
  get_filename_component(name ${src} NAME_WE)
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  zeph_test_executable(${name} ${src} ${CMAKE_CURRENT_SOURCE_DIR}/tests/data ${ARGN})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE Qt6::Test)
  add_test(NAME ${area}.${name} COMMAND ${name})
  set_tests_properties(${area}.${name} PROPERTIES
    LABELS gui TIMEOUT 120 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endfunction()
