# ovcat's manual page: installed under MANDIR/man1 by `cmake --install`, and shown by man (or,
# without man-db, formatted by groff) with its name, its options and the channels' help.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DMANDIR=share/man -DBUILD_TYPE=... -P man_page.cmake
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}
  --config ${BUILD_TYPE} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${err}")
endif()
set(page ${WORK_DIR}/${MANDIR}/man1/ovcat.1)
if(NOT EXISTS ${page})
  message(FATAL_ERROR "no manual page at ${page}")
endif()

find_program(MAN man)
find_program(GROFF groff)
if(MAN)
  # Looked up by name in the installed tree, as `man ovcat` finds it through MANPATH.
  set(show ${CMAKE_COMMAND} -E env MANPATH=${WORK_DIR}/${MANDIR} MANPAGER=cat PAGER=cat
    MANWIDTH=100 LC_ALL=C ${MAN} ovcat)
elseif(GROFF)
  set(show ${GROFF} -man -Tascii ${page})
else()
  message(STATUS "neither man nor groff is installed: the page is there, not shown")
  return()
endif()
execute_process(COMMAND ${show} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${show} failed (${rc}): ${err}")
endif()
# Bold and underlined text come as character, backspace, character; justified lines have
# spaces of their own.
string(ASCII 8 backspace)
string(REGEX REPLACE ".${backspace}" "" text "${text}")
string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
foreach(expected "ovcat - monitor, record, replay and simulate a device" "--record FILE"
    "--fault-log FILE" "tcp-listen:[ADDR:]PORT" "Exit codes:")
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the manual page does not show '${expected}':\n${text}")
  endif()
endforeach()
message(STATUS "man ovcat shows ${page}")
