# Helpers for the packaging tests, which build small projects of their own with the toolchain
# and flags of the build that registered them.

# ovcomm_run(COMMAND ... [WORKING_DIRECTORY dir]): runs it with its output shown; fails the test
# when it fails.
function(ovcomm_run)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${WORK_DIR})
  endif()
  string(REPLACE ";" " " shown "${ARG_COMMAND}")
  message(STATUS "run: ${shown}")
  execute_process(COMMAND ${ARG_COMMAND} WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${shown}")
  endif()
endfunction()

# ovcomm_subbuild(SOURCE_DIR BINARY_DIR [CACHE_ARGS...]): configures from scratch and builds.
function(ovcomm_subbuild source binary)
  file(REMOVE_RECURSE ${binary})
  set(args -S ${source} -B ${binary} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
  if(MAKE_PROGRAM)
    list(APPEND args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
  if(TOOLCHAIN_FILE)
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
  else()
    list(APPEND args -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
  endif()
  ovcomm_run(COMMAND ${CMAKE_COMMAND} ${args} ${ARGN} --no-warn-unused-cli)
  ovcomm_run(COMMAND ${CMAKE_COMMAND} --build ${binary})
endfunction()

file(MAKE_DIRECTORY ${WORK_DIR})

# ovcomm_run_program(PROGRAM DLL_DIR): runs a program built by a sub-build in a fresh folder, with
# no LD_LIBRARY_PATH: natively it finds the library through its RUNPATH; under Wine (PROGRAM
# without its .exe) DLL_DIR is the one folder it finds DLLs in beside its own.
function(ovcomm_run_program program dll_dir)
  set(run ${WORK_DIR}/run)
  file(REMOVE_RECURSE ${run})
  file(MAKE_DIRECTORY ${run})
  unset(ENV{LD_LIBRARY_PATH})
  if(WIN32_TARGET)
    set(ENV{OVCOMM_WINEPATH} ${dll_dir})
    ovcomm_run(COMMAND ${EMULATOR} ${program}.exe WORKING_DIRECTORY ${run})
    unset(ENV{OVCOMM_WINEPATH})
  else()
    ovcomm_run(COMMAND ${program} WORKING_DIRECTORY ${run})
  endif()
endfunction()
