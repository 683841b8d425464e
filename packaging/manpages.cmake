# cmake -P: writes compressed manual pages from the programs' own --help text
# with help2man, so a page never says other than the program does.
#   -DHELP2MAN=... -DVERSION=... -DOUT=folder -DPROGRAM=path
#   -DCOMMANDS=ON   zeph(1) and one page zeph-COMMAND(1) for each command
#                   `zeph --help` lists
#   -DNAME=text     otherwise: the one page of PROGRAM, with this summary
cmake_minimum_required(VERSION 3.25)
foreach(var HELP2MAN VERSION OUT PROGRAM)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "manpages.cmake: -D${var}=... is missing")
  endif()
endforeach()

# Qt programs answer --help before they open a window, but create their
# application object first.
set(ENV{QT_QPA_PLATFORM} offscreen)
set(work ${OUT}/work)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${work})

# help2man runs a program by its name and takes its SYNOPSIS from a
# "Usage:" paragraph of one line: a script named as the page stands for the
# program (and its command), and gives it the help text with the usage
# lines joined and "Usage:" capitalised.
set(usage_filter [=[awk 'NR == 1 { sub(/^usage:/, "Usage:"); u = $0; next }
  !done && /^ +\[/ { sub(/^ +/, ""); u = u " " $0; next }
  !done { print u; done = 1 }
  { print }
  END { if (!done) print u }']=])

# page(NAME SUMMARY "PROGRAM [COMMAND]" SEE_ALSO): OUT/NAME.1.gz.
function(page name summary invocation see_also)
  file(WRITE ${work}/${name} "#!/bin/sh\n${invocation} \"$@\" | ${usage_filter}\n")
  file(CHMOD ${work}/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE ${work}/${name}.h2m "[SEE ALSO]\n${see_also}\n")
  # What a page says beyond --help (packaging/man/NAME.h2m), such as the
  # echo service's systemd unit.
  set(extra ${CMAKE_CURRENT_LIST_DIR}/man/${name}.h2m)
  if(EXISTS ${extra})
    file(READ ${extra} text)
    file(APPEND ${work}/${name}.h2m "${text}")
  endif()
  execute_process(
    COMMAND ${HELP2MAN} --no-info --section=1 --version-string=${VERSION}
      --name=${summary} --include=${work}/${name}.h2m --output=${work}/${name}.1 ${work}/${name}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man ${name}: ${err}")
  endif()
  # -n: no name or time stamp in the archive, so the page is reproducible.
  execute_process(COMMAND gzip -9nf ${work}/${name}.1 RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${name}.1 failed")
  endif()
  file(RENAME ${work}/${name}.1.gz ${OUT}/${name}.1.gz)
endfunction()

if(NOT COMMANDS)
  get_filename_component(program ${PROGRAM} NAME)
  page(${program} "${NAME}" "'${PROGRAM}'" ".BR zeph (1)")
  file(REMOVE_RECURSE ${work})
  return()
endif()

execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc})")
endif()
string(REGEX MATCHALL "\n  zeph [a-z][a-z-]*" lines "${help}")
set(commands "")
foreach(line ${lines})
  string(REGEX REPLACE "\n  zeph " "" command "${line}")
  list(APPEND commands ${command})
endforeach()
list(REMOVE_DUPLICATES commands)
if(commands STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help lists no command:\n${help}")
endif()

set(see_commands "")
foreach(command ${commands})
  # The summary is the description's first clause, as the command's own
  # --help gives it (the paragraph after the usage lines).
  execute_process(COMMAND ${PROGRAM} ${command} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${command} --help failed (${rc})")
  endif()
  string(REGEX MATCH "\n\n([^\n]+(\n[^\n]+)*)" paragraph "${text}")
  string(REGEX REPLACE "[\n ]+" " " summary "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "[;:(].*" "" summary "${summary}")
  string(STRIP "${summary}" summary)
  page(zeph-${command} "${summary}" "'${PROGRAM}' ${command}" ".BR zeph (1)")
  string(APPEND see_commands ".BR zeph-${command} (1)\n")
endforeach()
page(zeph "the command-line host of the ZephEngine adaptation engine" "'${PROGRAM}'"
  "${see_commands}.BR zephtestapp (1),\n.BR nimbrel (1)")
file(REMOVE_RECURSE ${work})
