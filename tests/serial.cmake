# The serial port: against pty pairs natively and socat pty pairs as COM ports under Wine.
if(WIN32)
  set(OVCOMM_SERIAL_LINE support/serial_line.cpp support/serial_line_win32.cpp)
  set(OVCOMM_SERIAL_INTERNAL_LINE ${OVCOMM_SERIAL_LINE})
  set(OVCOMM_SERIAL_PLATFORM_TEST serial_win32_test.cpp)
else()
  set(OVCOMM_SERIAL_LINE support/serial_line.cpp support/serial_line_posix.cpp
    support/serial_line_posix_rate.cpp)
  set(OVCOMM_SERIAL_INTERNAL_LINE ${OVCOMM_SERIAL_LINE} support/serial_line_posix_internal.cpp)
  set(OVCOMM_SERIAL_PLATFORM_TEST serial_posix_test.cpp)
endif()

ovcomm_add_test(serial_test serial_test.cpp ${OVCOMM_SERIAL_PLATFORM_TEST}
  ${OVCOMM_SERIAL_INTERNAL_LINE} INTERNAL)
# Through the shared library, as a host: the configuration error must cross its boundary.
ovcomm_add_test(serial_host_test serial_host_test.cpp ${OVCOMM_SERIAL_LINE})
# The serial control calls, as a host (C or C++) reaches them.
ovcomm_add_test(serial_control_test serial_control_test.cpp ${OVCOMM_SERIAL_LINE})
# Why an open failed, as a host reads it.
ovcomm_add_test(port_open_error_test port_open_error_test.cpp ${OVCOMM_SERIAL_LINE})
if(NOT WIN32)
  ovcomm_add_test(serial_host_posix_test serial_host_posix_test.cpp ${OVCOMM_SERIAL_LINE})
  # The same calls as the far end of a pty sees them.
  ovcomm_add_test(serial_control_posix_test serial_control_posix_test.cpp ${OVCOMM_SERIAL_LINE})
endif()

if(WIN32 AND CMAKE_CROSSCOMPILING)
  add_test(NAME serial_com_setup COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/wine-com.sh
    start ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh)
  add_test(NAME serial_com_cleanup COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/wine-com.sh
    stop ${PROJECT_BINARY_DIR})
  set_tests_properties(serial_com_setup PROPERTIES FIXTURES_SETUP serial_com TIMEOUT 300)
  set_tests_properties(serial_com_cleanup PROPERTIES FIXTURES_CLEANUP serial_com TIMEOUT 60)
  set_tests_properties(serial_test serial_host_test serial_control_test port_open_error_test PROPERTIES
    FIXTURES_REQUIRED serial_com TIMEOUT 300)
endif()
