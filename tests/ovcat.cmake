# ovcat as a real process against real peers on 127.0.0.1, driven by a Python script that runs
# on the build machine; in a cross build it starts ovcat.exe under Wine.
if(OVCOMM_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/ovcat/CMakeLists.txt)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    message(WARNING "python3 not found: the ovcat tests are not built")
  else()
    set(_ovcat_driver ${CMAKE_CURRENT_LIST_DIR}/ovcat/test_ovcat.py)
    set(_ovcat_args --ovcat $<TARGET_FILE:ovcat>
      --recordings ${PROJECT_SOURCE_DIR}/examples/recordings)
    if(CMAKE_CROSSCOMPILING)
      list(APPEND _ovcat_args --wine ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${CMAKE_BINARY_DIR})
    endif()
    foreach(_group Replay RecordTcp ServeTcp ServeUdp Lines Serial Interrupt Idle Errors Help
        Terminal Listen SerialPath PortList Reconnect)
      add_test(NAME ovcat.${_group}
        COMMAND ${Python3_EXECUTABLE} ${_ovcat_driver} ${_ovcat_args} -- -v ${_group}Test)
      set_tests_properties(ovcat.${_group} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
    endforeach()
    # Conversations, with test_ovcat.py's helpers and command line.
    foreach(_group Conversation Show Turns)
      add_test(NAME ovcat.${_group}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ovcat/test_conversation.py
          ${_ovcat_args} -- -v ${_group}Test)
      set_tests_properties(ovcat.${_group} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
    endforeach()
    # Devices to an MQTT broker: a mosquitto of each test's own; the Windows build (and one
    # without libmosquitto) only says that it has no MQTT.
    foreach(_group Mqtt MqttSpool MqttAuth MqttTls MqttBuild)
      add_test(NAME ovcat.${_group}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ovcat/test_mqtt.py
          ${_ovcat_args} -- -v ${_group}Test)
      set_tests_properties(ovcat.${_group} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
    endforeach()
    # Bridges and faults, with the same helpers.
    foreach(_group Bridge BridgeSerial Fault)
      add_test(NAME ovcat.${_group}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ovcat/test_bridge.py
          ${_ovcat_args} -- -v ${_group}Test)
      set_tests_properties(ovcat.${_group} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
    endforeach()
  endif()
endif()
