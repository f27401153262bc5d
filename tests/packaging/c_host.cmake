# Builds the plain C host apart from the library and runs it against the built library: natively
# by path, under Wine by the DLL's name (found with its runtime DLLs in the build's bin folder).
include(${CMAKE_CURRENT_LIST_DIR}/subbuild.cmake)

ovcomm_subbuild(${PACKAGING_SRC}/c_host ${WORK_DIR}/build -DOVCOMM_INCLUDE_DIR=${SOURCE_DIR}/include)
set(run ${WORK_DIR}/run)
file(REMOVE_RECURSE ${run})
file(MAKE_DIRECTORY ${run})
if(WIN32_TARGET)
  get_filename_component(dll ${LIBRARY} NAME)
  ovcomm_run(COMMAND ${EMULATOR} ${WORK_DIR}/build/c_host.exe ${dll} WORKING_DIRECTORY ${run})
else()
  ovcomm_run(COMMAND ${WORK_DIR}/build/c_host ${LIBRARY} WORKING_DIRECTORY ${run})
endif()
