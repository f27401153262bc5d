# MySocket against real loopback peers, linked to the shared library as a host links it.
set(OVCOMM_SOCKET_SUPPORT support/socket_peer.cpp)
foreach(name lifecycle readers tcp udp limit)
  ovcomm_add_test(socket_${name}_test socket_${name}_test.cpp ${OVCOMM_SOCKET_SUPPORT})
  if(WIN32)
    target_link_libraries(socket_${name}_test PRIVATE ws2_32)
  endif()
endforeach()
