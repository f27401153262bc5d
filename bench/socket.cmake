# Socket receive benchmarks: plain programs that print the library's throughput as a ratio of a
# raw-socket baseline run beside it. They drive POSIX sockets directly for the peers and the
# baselines, so they are built for native POSIX hosts only.
if(NOT WIN32)
  find_package(Threads REQUIRED)
  file(GLOB _socket_bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/socket_*.cpp)
  foreach(_source ${_socket_bench_sources})
    get_filename_component(_name ${_source} NAME_WE)
    ovcomm_add_bench(${_name}_bench ${_source})
    target_link_libraries(${_name}_bench PRIVATE Threads::Threads)
  endforeach()
endif()
