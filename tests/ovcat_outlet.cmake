# ovcat's sending threads, as objects of their own: a thread left hanging in a send at the end
# of a run must not use what the run freed.
if(OVCOMM_TOOLS)
  set(_ovcat_dir ${PROJECT_SOURCE_DIR}/tools/ovcat)
  ovcomm_add_test(ovcat_outlet_test ovcat_outlet_test.cpp ${_ovcat_dir}/outlet.cpp
    ${_ovcat_dir}/links.cpp ${_ovcat_dir}/recording.cpp ${_ovcat_dir}/conversation.cpp
    ${_ovcat_dir}/output.cpp ${_ovcat_dir}/platform.cpp)
  if(WIN32)
    target_sources(ovcat_outlet_test PRIVATE ${_ovcat_dir}/platform_win32.cpp)
    target_link_libraries(ovcat_outlet_test PRIVATE ws2_32)
  else()
    target_sources(ovcat_outlet_test PRIVATE ${_ovcat_dir}/platform_posix.cpp)
  endif()
  target_include_directories(ovcat_outlet_test PRIVATE ${_ovcat_dir})
endif()
