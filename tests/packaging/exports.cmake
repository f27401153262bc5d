# Checks the library's export table.
#   cmake -DMODE=pe|elf -DTOOL=objdump|nm -DCXXFILT=c++filt -DLIBRARY=path -P exports.cmake
# pe:  TOOL is the toolchain's objdump; reads the DLL's export and import tables.
# elf: TOOL is nm; reads the shared object's dynamic symbol table.
foreach(var MODE TOOL CXXFILT LIBRARY)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "exports.cmake: ${var} is not set")
  endif()
endforeach()

set(names "")
set(imports "")
if(MODE STREQUAL "pe")
  execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} -p ${LIBRARY} failed: ${rc}")
  endif()
  string(REPLACE ";" "\\;" dump "${dump}")
  string(REPLACE "\n" ";" lines "${dump}")
  set(in_names OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_names ON)
    elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(in_names AND line STREQUAL "")
      set(in_names OFF)
    endif()
    if(line MATCHES "^[ \t]*DLL Name: (.+)$")
      string(TOLOWER "${CMAKE_MATCH_1}" dll)
      list(APPEND imports "${dll}")
    endif()
  endforeach()
elseif(MODE STREQUAL "elf")
  execute_process(COMMAND ${TOOL} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE dump
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} -D ${LIBRARY} failed: ${rc}")
  endif()
  string(REPLACE "\n" ";" lines "${dump}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "exports.cmake: MODE must be pe or elf, not ${MODE}")
endif()

list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no exported names found in ${LIBRARY}")
endif()

set(problems "")

# The entry points, by their plain names: no leading underscore, no @n of stdcall.
foreach(fn CreatePortInstance ExitPortInstance SetBaud GetSerialQueued SetSerialDtr SetSerialRts
    SendSerialBreak GetSerialModemStatus SetSerialFlowControl SetSerialBaudRate
    SetSerialLowLatency SetSerialFraming SetSerialBreak PurgeSerial OvCommErrorText)
  list(FIND names ${fn} at)
  if(at EQUAL -1)
    list(APPEND problems "${fn} is not exported by its plain name")
  endif()
  foreach(name IN LISTS names)
    if(name MATCHES "^_*${fn}(@[0-9]+)?$" AND NOT name STREQUAL fn)
      list(APPEND problems "${fn} is also exported decorated, as ${name}")
    endif()
  endforeach()
endforeach()

# The receive queue's list instance, every operation.
string(REPLACE ";" "\n" all "${names}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/exports-mangled.txt "${all}\n")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/exports-mangled.txt
  OUTPUT_VARIABLE demangled RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${CXXFILT} failed: ${rc}")
endif()
set(list_type "CTList<Orvanta::OvComm::MySocket::DataPacket*>")
foreach(member CTList ~CTList operator= Clear ClearData AddHead AddTail RemoveHead RemoveTail
    Remove RemoveData GetHead GetTail GetNext GetPrev IsLast IsFirst IsEmpty GetNumEntries)
  string(FIND "${demangled}" "${list_type}::${member}(" at)
  if(at EQUAL -1)
    list(APPEND problems "${list_type}::${member} is not exported")
  endif()
endforeach()

# Members of MySocket a host calls by name, non-virtual ones added beside the first set included.
foreach(member Create Connect Accept AcceptOn AcceptServiceSocket Disconnect DisconnectAndWait
    Send SendLine Read ReadString GetLastError)
  string(FIND "${demangled}" "Orvanta::OvComm::MySocket::${member}(" at)
  if(at EQUAL -1)
    list(APPEND problems "Orvanta::OvComm::MySocket::${member} is not exported")
  endif()
endforeach()

# The wait across many sockets, every member.
foreach(member ReadySet ~ReadySet Add Remove Wait Wake)
  string(FIND "${demangled}" "Orvanta::OvComm::ReadySet::${member}(" at)
  if(at EQUAL -1)
    list(APPEND problems "Orvanta::OvComm::ReadySet::${member} is not exported")
  endif()
endforeach()

# The GCC runtime as DLLs: with libgcc linked statically each module unwinds on its own and an
# exception thrown in the DLL ends the process instead of reaching the host's handler.
if(MODE STREQUAL "pe")
  foreach(dll libgcc_s_dw2-1.dll libstdc++-6.dll)
    list(FIND imports ${dll} at)
    if(at EQUAL -1)
      list(APPEND problems "the DLL does not import ${dll} (imports: ${imports})")
    endif()
  endforeach()
endif()

if(problems)
  string(REPLACE ";" "\n  " text "${problems}")
  message(FATAL_ERROR "${LIBRARY}:\n  ${text}")
endif()
message(STATUS "${LIBRARY}: ${count} exported names; entry points plain, list instance complete")
