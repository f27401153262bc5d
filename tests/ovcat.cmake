# ovcat as a real process against real peers on 127.0.0.1, driven by a Python script that runs
# on the build machine; in a cross build it starts ovcat.exe under Wine.
if(OVCOMM_TOOLS)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    message(WARNING "python3 not found: the ovcat tests are not built")
  else()
    set(_ovcat_args --ovcat $<TARGET_FILE:ovcat>
      --recordings ${PROJECT_SOURCE_DIR}/examples/recordings)
    if(CMAKE_CROSSCOMPILING)
      list(APPEND _ovcat_args --wine ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${PROJECT_BINARY_DIR})
    endif()
    # Each test class of a script (a class whose name ends in Test) runs as a ctest entry of its
    # own, named without that ending; the classes are read from the script, which is watched so
    # that a new class is picked up. A script that skips (exit 77) shows as skipped.
    # A second argument names the Python to run it with (Debian's, for its modules).
    function(ovcat_test_script script)
      set(_python ${Python3_EXECUTABLE})
      if(ARGC GREATER 1)
        set(_python ${ARGV1})
      endif()
      set(_path ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ovcat/${script})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
      file(STRINGS ${_path} _classes REGEX "^class [A-Za-z0-9_]+Test\\(")
      if(NOT _classes)
        message(FATAL_ERROR "${script} has no test class")
      endif()
      foreach(_class ${_classes})
        string(REGEX REPLACE "^class ([A-Za-z0-9_]+)Test\\(.*" "\\1" _group "${_class}")
        add_test(NAME ovcat.${_group}
          COMMAND ${_python} ${_path} ${_ovcat_args} -- -v ${_group}Test)
        set_tests_properties(ovcat.${_group} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
      endforeach()
    endfunction()
    ovcat_test_script(test_ovcat.py)
    # Conversations, with test_ovcat.py's helpers and command line.
    ovcat_test_script(test_conversation.py)
    # Devices to an MQTT broker: a mosquitto of each test's own; the Windows build (and one
    # without libmosquitto) only says that it has no MQTT.
    ovcat_test_script(test_mqtt.py)
    # Bridges and faults, with the same helpers.
    ovcat_test_script(test_bridge.py)
    # The fault log, checked against what the peers received.
    ovcat_test_script(test_faults.py)
    # Slow and stalled destinations, interrupts, and who sent what.
    ovcat_test_script(test_flow.py)
    # pty:, opened by pyserial (Debian's python3-serial) and stty.
    ovcat_test_script(test_pty.py /usr/bin/python3)
    # ovcat as a terminal, in a tmux pane of each test's own, a pty as the device.
    ovcat_test_script(test_terminal.py)
    # rfc2217-listen: against pyserial's client (Debian's python3-serial).
    ovcat_test_script(test_rfc2217.py /usr/bin/python3)
    # rfc2217:, the client, against ser2net on a pty, against rfc2217-listen: and against servers
    # of the script's own.
    ovcat_test_script(test_rfc2217_client.py /usr/bin/python3)
    # The monitor page over HTTP: its stream, its commands and what it refuses.
    ovcat_test_script(test_monitor.py)
  endif()
endif()
