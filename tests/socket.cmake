# MySocket against real loopback peers, linked to the shared library as a host links it.
if(WIN32)
  set(OVCOMM_SOCKET_SUPPORT support/socket_peer.cpp support/socket_peer_win32.cpp)
else()
  set(OVCOMM_SOCKET_SUPPORT support/socket_peer.cpp support/socket_peer_posix.cpp)
endif()
foreach(name lifecycle readers tcp udp limit wait queue accept_on ready_set recycle)
  ovcomm_add_test(socket_${name}_test socket_${name}_test.cpp ${OVCOMM_SOCKET_SUPPORT})
  if(WIN32)
    target_link_libraries(socket_${name}_test PRIVATE ws2_32)
  endif()
endforeach()
# Counts the read thread's receive calls by standing in for the C library's recv.
if(NOT WIN32)
  ovcomm_add_test(socket_receive_calls_test socket_receive_calls_posix_test.cpp
    ${OVCOMM_SOCKET_SUPPORT})
  target_link_libraries(socket_receive_calls_test PRIVATE ${CMAKE_DL_LIBS})
endif()
