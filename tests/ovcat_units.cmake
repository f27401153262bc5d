# ovcat's parts that need no channel, process or clock: the channel names, the faults, turns,
# recordings and conversations, and the hex dump, tested from their own sources.
if(OVCOMM_TOOLS)
  set(_ovcat_dir ${PROJECT_SOURCE_DIR}/tools/ovcat)
  ovcomm_add_test(ovcat_units_test ovcat_channel_test.cpp ovcat_faults_test.cpp
    ovcat_turns_test.cpp ovcat_recording_test.cpp
    ${_ovcat_dir}/channel.cpp ${_ovcat_dir}/faults.cpp ${_ovcat_dir}/turns.cpp
    ${_ovcat_dir}/recording.cpp ${_ovcat_dir}/conversation.cpp ${_ovcat_dir}/output.cpp
    ${_ovcat_dir}/platform.cpp)
  if(WIN32)
    target_sources(ovcat_units_test PRIVATE ${_ovcat_dir}/platform_win32.cpp)
    target_link_libraries(ovcat_units_test PRIVATE ws2_32)
  else()
    target_sources(ovcat_units_test PRIVATE ${_ovcat_dir}/platform_posix.cpp)
  endif()
  target_include_directories(ovcat_units_test PRIVATE ${_ovcat_dir})
endif()
