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
set(ZEPH_TEST_PLUGIN_DIR ${PROJECT_BINARY_DIR}/lib/test)
add_library(zeph_test_support OBJECT ${PROJECT_SOURCE_DIR}/testing/private_runtime_dir.cc)

function(zeph_add_test_program src)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(name ${src} NAME_WE)
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(parent ${dir} DIRECTORY)
  get_filename_component(area ${parent} NAME)
  set(target ${area}_${name})
  add_executable(${target} ${src})
  zeph_warnings(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest_main GTest::gmock zeph_test_support
    ${ARG_LIBS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testing)
  target_compile_definitions(${target} PRIVATE
    ZEPH_TEST_PLUGIN_DIR="${ZEPH_TEST_PLUGIN_DIR}"
    ZEPH_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    ZEPH_LIB_DIR="${PROJECT_BINARY_DIR}/lib"
    ZEPH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZEPH_TEST_DATA_DIR="${dir}/data")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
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
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB plugins CONFIGURE_DEPENDS ${dir}/plugins/*.cc)
  foreach(p ${plugins})
    get_filename_component(pname ${p} NAME_WE)
    add_library(${pname} MODULE ${p})
    zeph_warnings(${pname})
    target_link_libraries(${pname} PRIVATE zeph::component zeph::port)
    set_target_properties(${pname} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ZEPH_TEST_PLUGIN_DIR})
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc ${dir}/*_itest.cc ${dir}/*_nettest.cc
    ${dir}/*_slowtest.cc)
  foreach(t ${tests})
    zeph_add_test_program(${t} LIBS ${ARG_LIBS})
    get_filename_component(name ${t} NAME_WE)
    get_filename_component(area ${dir} DIRECTORY)
    get_filename_component(area ${area} NAME)
    foreach(p ${plugins})
      get_filename_component(pname ${p} NAME_WE)
      add_dependencies(${area}_${name} ${pname})
    endforeach()
  endforeach()
endfunction()
