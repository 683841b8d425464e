# Component libraries: the plug-ins the engine loads with LoadLibraryA.
#
#   zeph_add_plugin(target SOURCES a.cc ... [OUTPUT_NAME name]
#                   [DIRECTORY dir] [LIBS lib ...])
#
# makes lib<OUTPUT_NAME or target>.so, a MODULE in DIRECTORY (build/lib when
# not given) with the project's warnings, linked with zeph::component and
# LIBS. Symbols are hidden: a library shows what ZEPH_COMPONENT_EXPORT (or
# ZEPH_EXPORT) marks and nothing else, so two libraries loaded at once never
# bind to each other's inline functions, and a freed library can unload.
function(zeph_add_plugin target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;DIRECTORY" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  zeph_warnings(${target})
  target_link_libraries(${target} PRIVATE zeph::component ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES
    PREFIX "lib" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  if(ARG_DIRECTORY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_DIRECTORY})
  endif()
endfunction()
