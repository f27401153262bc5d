# Builds a host project that adds the library's source tree with add_subdirectory (see
# subproject/CMakeLists.txt for what it checks of the library as a subproject), and runs its
# consumer program: natively through its RUNPATH, under Wine with the subproject's DLL folder.
include(${CMAKE_CURRENT_LIST_DIR}/subbuild.cmake)

ovcomm_subbuild(${PACKAGING_SRC}/subproject ${WORK_DIR}/build -DOVCOMM_SOURCE_DIR=${SOURCE_DIR})
ovcomm_run_program(${WORK_DIR}/build/consumer ${WORK_DIR}/build/ovcomm/bin)
