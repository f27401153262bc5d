# Builds the consumer project against the library's build folder, found through the build tree's
# own export (-Dovcomm_DIR=<build folder>), and runs it: natively through the RUNPATH CMake gives
# it, under Wine with the build's DLL folder as its only one.
include(${CMAKE_CURRENT_LIST_DIR}/subbuild.cmake)

ovcomm_subbuild(${PACKAGING_SRC}/consumer ${WORK_DIR}/build -Dovcomm_DIR=${BUILD_DIR})
ovcomm_run_program(${WORK_DIR}/build/consumer ${BUILD_DIR}/bin)
