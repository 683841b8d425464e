# Warnings for our own targets; third-party headers come in as SYSTEM.
#
# With clang, the lock contracts (ZEPH_GUARDED_BY, ZEPH_REQUIRES, ... in
# zeph/port/types.h) are checked too: -Wthread-safety, an error like every
# other warning. ZEPH_THREAD_SAFETY asks for that check and refuses a compiler
# that cannot make it (`make tsa` builds with it in build-tsa/).
option(ZEPH_THREAD_SAFETY "Check the lock annotations (clang -Wthread-safety)" OFF)
if(ZEPH_THREAD_SAFETY AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ZEPH_THREAD_SAFETY needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++), "
    "not ${CMAKE_CXX_COMPILER_ID}")
endif()

function(zeph_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
endfunction()
