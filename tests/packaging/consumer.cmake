# Builds the consumer project against the staged install with find_package and runs it: natively,
# or under Wine with nothing but the installed DLLs beside the program, so a runtime DLL that the
# install forgot makes the test fail.
include(${CMAKE_CURRENT_LIST_DIR}/subbuild.cmake)

if(WIN32_TARGET)
  # A cross toolchain searches packages only below its own root; point at the package directly,
  # as a cross-building host does.
  ovcomm_subbuild(${PACKAGING_SRC}/consumer ${WORK_DIR}/build
    -Dovcomm_DIR=${STAGE}/${INSTALL_LIBDIR}/cmake/ovcomm)
else()
  ovcomm_subbuild(${PACKAGING_SRC}/consumer ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${STAGE})
endif()

set(run ${WORK_DIR}/run)
file(REMOVE_RECURSE ${run})
file(MAKE_DIRECTORY ${run})
if(WIN32_TARGET)
  file(GLOB dlls ${STAGE}/${INSTALL_BINDIR}/*.dll)
  file(COPY ${WORK_DIR}/build/consumer.exe ${dlls} DESTINATION ${run})
  set(ENV{OVCOMM_WINEPATH} ${run})
  ovcomm_run(COMMAND ${EMULATOR} ${run}/consumer.exe WORKING_DIRECTORY ${run})
else()
  ovcomm_run(COMMAND ${WORK_DIR}/build/consumer WORKING_DIRECTORY ${run})
endif()
