# ovcat as a real process against real peers on 127.0.0.1, driven by a Python script that runs
# on the build machine; in a cross build it starts ovcat.exe under Wine.
if(OVCOMM_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/ovcat/CMakeLists.txt)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    message(WARNING "python3 not found: the ovcat tests are not built")
  else()
    set(_ovcat_args --ovcat $<TARGET_FILE:ovcat>
      --recordings ${PROJECT_SOURCE_DIR}/examples/recordings)
    if(CMAKE_CROSSCOMPILING)
      list(APPEND _ovcat_args --wine ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${CMAKE_BINARY_DIR})
    endif()
    # Each group is a test class of a script, run as a ctest entry of its own; a script that
    # skips (exit 77) shows as skipped.
    function(ovcat_test_groups script)
      foreach(_group ${ARGN})
        add_test(NAME ovcat.${_group}
          COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ovcat/${script}
            ${_ovcat_args} -- -v ${_group}Test)
        set_tests_properties(ovcat.${_group} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
      endforeach()
    endfunction()
    ovcat_test_groups(test_ovcat.py Replay RecordTcp ServeTcp ServeUdp Lines Serial Interrupt
      Idle Errors Help Terminal Listen SerialPath PortList Reconnect)
    # Conversations, with test_ovcat.py's helpers and command line.
    ovcat_test_groups(test_conversation.py Conversation Show Turns)
    # Devices to an MQTT broker: a mosquitto of each test's own; the Windows build (and one
    # without libmosquitto) only says that it has no MQTT.
    ovcat_test_groups(test_mqtt.py Mqtt MqttSpool MqttAuth MqttTls MqttBuild)
    # Bridges and faults, with the same helpers.
    ovcat_test_groups(test_bridge.py Bridge BridgeSerial Fault)
  endif()
endif()
