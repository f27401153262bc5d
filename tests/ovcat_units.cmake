# ovcat's parts tested from their own sources, without a process: its sending threads, as
# objects of their own (a thread left hanging in a send at the end of a run must not use what
# the run freed), and the parts that need no channel or clock (the channel names, the faults,
# turns, recordings and conversations, and the hex dump).
if(OVCOMM_TOOLS)
  set(_ovcat_dir ${PROJECT_SOURCE_DIR}/tools/ovcat)
  # ovcat's folders: a source is named by its file name alone, wherever it is.
  set(_ovcat_folders)
  file(GLOB _entries RELATIVE ${_ovcat_dir} ${_ovcat_dir}/*)
  foreach(_entry ${_entries})
    if(IS_DIRECTORY ${_ovcat_dir}/${_entry})
      list(APPEND _ovcat_folders ${_entry})
    endif()
  endforeach()
  # A test program built from ovcat's sources named after it, with ovcat's platform half.
  function(ovcat_unit_test name)
    set(_sources)
    foreach(_source ${ARGN})
      if(_source MATCHES "^ovcat_|^support/")
        list(APPEND _sources ${_source})
      else()
        # An ovcat source by its file name, in whichever of ovcat's folders holds it.
        set(_found)
        foreach(_folder ${_ovcat_folders})
          if(EXISTS ${_ovcat_dir}/${_folder}/${_source})
            set(_found ${_ovcat_dir}/${_folder}/${_source})
          endif()
        endforeach()
        if(NOT _found)
          message(FATAL_ERROR "ovcat_unit_test(${name}): no ovcat source ${_source}")
        endif()
        list(APPEND _sources ${_found})
      endif()
    endforeach()
    ovcomm_add_test(${name} ${_sources} ${_ovcat_dir}/platform/platform.cpp)
    if(WIN32)
      target_sources(${name} PRIVATE ${_ovcat_dir}/platform/platform_win32.cpp
        ${_ovcat_dir}/platform/pty_win32.cpp
        ${_ovcat_dir}/platform/raw_terminal_win32.cpp)
      target_link_libraries(${name} PRIVATE ws2_32)
    else()
      target_sources(${name} PRIVATE ${_ovcat_dir}/platform/platform_posix.cpp
        ${_ovcat_dir}/platform/pty_posix.cpp
        ${_ovcat_dir}/platform/raw_terminal_posix.cpp)
    endif()
    foreach(_folder ${_ovcat_folders})
      target_include_directories(${name} PRIVATE ${_ovcat_dir}/${_folder})
    endforeach()
  endfunction()
  ovcat_unit_test(ovcat_outlet_test ovcat_outlet_test.cpp outlet.cpp hub.cpp socket_link.cpp recording.cpp
    conversation.cpp output.cpp)
  ovcat_unit_test(ovcat_units_test ovcat_channel_test.cpp ovcat_faults_test.cpp
    ovcat_turns_test.cpp ovcat_recording_test.cpp ovcat_lines_test.cpp ovcat_options_test.cpp ovcat_observer_test.cpp
    ovcat_stamps_test.cpp
    channel.cpp faults.cpp turns.cpp recording.cpp conversation.cpp output.cpp options.cpp
    help.cpp checks.cpp option_table.cpp)
  # The options are read by CLI11, as ovcat's own are.
  target_link_libraries(ovcat_units_test PRIVATE ovcat_cli11)
  target_compile_definitions(ovcat_units_test PRIVATE OVCAT_VERSION="${PROJECT_VERSION}")
  # Telnet and its com-port requests, as the remote serial port's server reads and writes them.
  ovcat_unit_test(ovcat_telnet_test ovcat_telnet_test.cpp telnet.cpp)
  # The socket endpoints against plain loopback peers.
  ovcat_unit_test(ovcat_socket_endpoint_test ovcat_socket_endpoint_test.cpp endpoint_client.cpp
    endpoint_udp_server.cpp socket_peer.cpp hub.cpp socket_link.cpp outlet.cpp output.cpp errors.cpp
    channel.cpp recording.cpp conversation.cpp)
  if(WIN32)
    target_sources(ovcat_socket_endpoint_test PRIVATE support/socket_peer.cpp
      support/socket_peer_win32.cpp)
  else()
    target_sources(ovcat_socket_endpoint_test PRIVATE support/socket_peer.cpp
      support/socket_peer_posix.cpp)
  endif()
  # The endpoints of the kinds that need no peer, polled as the modes poll them.
  ovcat_unit_test(ovcat_endpoint_test ovcat_endpoint_test.cpp endpoint_file.cpp channel.cpp
    conversation.cpp errors.cpp hub.cpp socket_link.cpp output.cpp recording.cpp serial_open.cpp ports.cpp)
  if(WIN32)
    target_sources(ovcat_endpoint_test PRIVATE ${_ovcat_dir}/platform/ports_win32.cpp)
    target_link_libraries(ovcat_endpoint_test PRIVATE setupapi)
  else()
    target_sources(ovcat_endpoint_test PRIVATE ${_ovcat_dir}/platform/ports_posix.cpp)
  endif()
  # The TCP server endpoint against real loopback clients.
  ovcat_unit_test(ovcat_tcp_server_test ovcat_tcp_server_test.cpp endpoint_tcp_server.cpp
    socket_peer.cpp hub.cpp socket_link.cpp outlet.cpp output.cpp errors.cpp channel.cpp recording.cpp
    conversation.cpp)
  target_sources(ovcat_tcp_server_test PRIVATE support/socket_peer.cpp)
  if(WIN32)
    target_sources(ovcat_tcp_server_test PRIVATE support/socket_peer_win32.cpp)
  else()
    target_sources(ovcat_tcp_server_test PRIVATE support/socket_peer_posix.cpp)
  endif()
  # The monitor's rows and its browsers' bounded queues, without its HTTP server.
  ovcat_unit_test(ovcat_monitor_state_test ovcat_monitor_state_test.cpp monitor_state.cpp)
endif()
