# What a host outside this tree relies on: the export table, the slot order seen from C, the
# installed CMake package and pkg-config file, the build tree's package and the source tree as a
# subproject, and public headers that stand on their own.
# These tests drive the toolchain themselves (cmake -P), so they run on the build machine even in
# a cross build; the programs they build run natively or under Wine.
set(OVCOMM_PACKAGING_SRC ${CMAKE_CURRENT_LIST_DIR}/packaging)
set(OVCOMM_PACKAGING_BIN ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(OVCOMM_STAGE ${OVCOMM_PACKAGING_BIN}/stage)

# Everything the sub-builds need to use the same compilers and flags as this build; a sanitized
# library can only be loaded by a sanitized program.
string(CONCAT _ovcomm_packaging_settings
  "set(GENERATOR [==[${CMAKE_GENERATOR}]==])\n"
  "set(MAKE_PROGRAM [==[${CMAKE_MAKE_PROGRAM}]==])\n"
  "set(TOOLCHAIN_FILE [==[${CMAKE_TOOLCHAIN_FILE}]==])\n"
  "set(C_COMPILER [==[${CMAKE_C_COMPILER}]==])\n"
  "set(CXX_COMPILER [==[${CMAKE_CXX_COMPILER}]==])\n"
  "set(BUILD_TYPE [==[${CMAKE_BUILD_TYPE}]==])\n"
  "set(C_FLAGS [==[${CMAKE_C_FLAGS}]==])\n"
  "set(CXX_FLAGS [==[${CMAKE_CXX_FLAGS}]==])\n"
  "set(EXE_LINKER_FLAGS [==[${CMAKE_EXE_LINKER_FLAGS}]==])\n"
  "set(EMULATOR [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])\n"
  "set(WIN32_TARGET [==[${WIN32}]==])\n"
  "set(BUILD_DIR [==[${PROJECT_BINARY_DIR}]==])\n"
  "set(SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==])\n"
  "set(LIBRARY [==[$<TARGET_FILE:ovcomm>]==])\n"
  "set(STAGE [==[${OVCOMM_STAGE}]==])\n"
  "set(PACKAGING_SRC [==[${OVCOMM_PACKAGING_SRC}]==])\n"
  "set(PACKAGING_BIN [==[${OVCOMM_PACKAGING_BIN}]==])\n"
  "set(PROJECT_VERSION [==[${PROJECT_VERSION}]==])\n"
  "set(INSTALL_BINDIR [==[${CMAKE_INSTALL_BINDIR}]==])\n"
  "set(INSTALL_LIBDIR [==[${CMAKE_INSTALL_LIBDIR}]==])\n"
  "set(INSTALL_INCLUDEDIR [==[${CMAKE_INSTALL_INCLUDEDIR}]==])\n")

# ovcomm_packaging_test(NAME SCRIPT [FIXTURE_SETUP f] [FIXTURE_REQUIRED f])
function(ovcomm_packaging_test name script)
  cmake_parse_arguments(ARG "" "FIXTURE_SETUP;FIXTURE_REQUIRED" "" ${ARGN})
  set(stub ${OVCOMM_PACKAGING_BIN}/${name}.cmake)
  file(GENERATE OUTPUT ${stub} CONTENT
    "${_ovcomm_packaging_settings}set(WORK_DIR [==[${OVCOMM_PACKAGING_BIN}/${name}]==])\ninclude([==[${OVCOMM_PACKAGING_SRC}/${script}]==])\n")
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -P ${stub})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(ARG_FIXTURE_SETUP)
    set_tests_properties(${name} PROPERTIES FIXTURES_SETUP ${ARG_FIXTURE_SETUP})
  endif()
  if(ARG_FIXTURE_REQUIRED)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${ARG_FIXTURE_REQUIRED})
  endif()
endfunction()

# Export table: read with the toolchain's objdump for the DLL, nm for the shared object.
# The mangling is the same on both targets, so the build machine's c++filt reads either.
find_program(OVCOMM_CXXFILT NAMES c++filt REQUIRED)
if(WIN32)
  set(_ovcomm_symbol_tool ${CMAKE_OBJDUMP})
  set(_ovcomm_symbol_mode pe)
else()
  set(_ovcomm_symbol_tool ${CMAKE_NM})
  set(_ovcomm_symbol_mode elf)
endif()
add_test(NAME packaging_exports
  COMMAND ${CMAKE_COMMAND} -DMODE=${_ovcomm_symbol_mode} -DTOOL=${_ovcomm_symbol_tool}
    -DCXXFILT=${OVCOMM_CXXFILT} -DLIBRARY=$<TARGET_FILE:ovcomm>
    -P ${OVCOMM_PACKAGING_SRC}/exports.cmake)

# Each public header compiles alone, as C++11 and later, and brings no platform header with it.
file(GLOB _ovcomm_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/ovcomm/*)
foreach(header ${_ovcomm_public_headers})
  get_filename_component(header_name ${header} NAME)
  string(MAKE_C_IDENTIFIER ${header_name} header_id)
  add_test(NAME packaging_header_${header_id}
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER}
      -DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/include -DHEADER=${header_name}
      -DWORK_DIR=${OVCOMM_PACKAGING_BIN}/headers -P ${OVCOMM_PACKAGING_SRC}/header.cmake)
endforeach()

ovcomm_packaging_test(packaging_c_host c_host.cmake)
ovcomm_packaging_test(packaging_install install.cmake FIXTURE_SETUP ovcomm_stage)
ovcomm_packaging_test(packaging_find_package consumer.cmake FIXTURE_REQUIRED ovcomm_stage)
if(NOT WIN32)
  ovcomm_packaging_test(packaging_pkg_config pkg_config.cmake FIXTURE_REQUIRED ovcomm_stage)
endif()
# The two ways to build with the library without installing it: against this build folder
# through its export(), and with the source tree added by add_subdirectory.
ovcomm_packaging_test(packaging_build_tree build_tree.cmake)
ovcomm_packaging_test(packaging_add_subdirectory subproject.cmake)
