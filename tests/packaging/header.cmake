# Compiles one public header on its own, as a host would include it.
#   cmake -DCOMPILER=c++ -DINCLUDE_DIR=include -DHEADER=IPort.h -DWORK_DIR=dir -P header.cmake
# The header may include only the C++ standard library and other public headers, must compile
# alone (twice over, for its include guard) as C++11, 14, 17 and 20 with warnings as errors, and
# must not bring a platform header in through anything it includes.
foreach(var COMPILER INCLUDE_DIR HEADER WORK_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "header.cmake: ${var} is not set")
  endif()
endforeach()

set(standard_headers
  algorithm any array atomic bitset cassert cctype cerrno cfloat chrono cinttypes climits
  clocale cmath complex condition_variable csetjmp csignal cstdarg cstddef cstdint cstdio
  cstdlib cstring ctime cwchar cwctype deque exception forward_list fstream functional
  initializer_list iomanip ios iosfwd iostream istream iterator limits list locale map memory
  mutex new numeric optional ostream queue random ratio regex set sstream stack stdexcept
  streambuf string string_view system_error thread tuple type_traits typeindex typeinfo
  unordered_map unordered_set utility valarray variant vector
  # The C library's names, for the headers a C host includes too.
  stdbool.h stddef.h stdint.h)

file(STRINGS ${INCLUDE_DIR}/ovcomm/${HEADER} include_lines REGEX "^[ \t]*#[ \t]*include")
foreach(line IN LISTS include_lines)
  if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
    message(FATAL_ERROR "${HEADER}: cannot read the include line: ${line}")
  endif()
  set(included ${CMAKE_MATCH_1})
  list(FIND standard_headers ${included} at)
  if(NOT included MATCHES "^ovcomm/" AND at EQUAL -1)
    message(FATAL_ERROR
      "${HEADER} includes <${included}>, which is neither a public header nor standard C++")
  endif()
endforeach()

# Include guards of the platform headers a port or socket implementation would want.
set(leaks
  _WINDOWS_ _INC_WINDOWS _WINDEF_ _MINWINDEF_ _WINBASE_ _WINNT_ _WINSOCKAPI_ _WINSOCK2API_
  _WS2TCPIP_H_ _INC_IO _UNISTD_H _FCNTL_H _TERMIOS_H _SYS_SOCKET_H _SYS_IOCTL_H
  _NETINET_IN_H _ARPA_INET_H _NETDB_H _POLL_H _DLFCN_H)
set(checks "")
foreach(guard IN LISTS leaks)
  string(APPEND checks "#ifdef ${guard}\n#error \"a platform header came in (${guard})\"\n#endif\n")
endforeach()

string(MAKE_C_IDENTIFIER ${HEADER} id)
file(MAKE_DIRECTORY ${WORK_DIR})
set(source ${WORK_DIR}/${id}.cpp)
file(WRITE ${source}
  "#include <ovcomm/${HEADER}>\n#include <ovcomm/${HEADER}>\n${checks}int main() { return 0; }\n")

foreach(std 11 14 17 20)
  execute_process(
    COMMAND ${COMPILER} -std=c++${std} -pedantic -Wall -Wextra -Werror -fsyntax-only
      -I${INCLUDE_DIR} ${source}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "<ovcomm/${HEADER}> does not compile alone as C++${std}:\n${out}")
  endif()
endforeach()
# Headers a C host includes too: compiled alone as C by the same driver.
set(c_headers SerialControl.h IPortC.h ErrorText.h)
list(FIND c_headers ${HEADER} at)
if(NOT at EQUAL -1)
  foreach(std 99 11)
    execute_process(
      COMMAND ${COMPILER} -x c -std=c${std} -pedantic -Wall -Wextra -Werror -fsyntax-only
        -I${INCLUDE_DIR} ${source}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "<ovcomm/${HEADER}> does not compile alone as C${std}:\n${out}")
    endif()
  endforeach()
  message(STATUS "<ovcomm/${HEADER}> stands alone as C99 and C11 too")
endif()
message(STATUS "<ovcomm/${HEADER}> stands alone as C++11, 14, 17 and 20")
