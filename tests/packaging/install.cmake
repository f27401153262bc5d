# Installs the build into a staging folder, from scratch, and checks what arrived. The consumer
# tests build against this folder only.
include(${CMAKE_CURRENT_LIST_DIR}/subbuild.cmake)

file(REMOVE_RECURSE ${STAGE})
ovcomm_run(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE} --config ${BUILD_TYPE})

set(expected
  ${INSTALL_INCLUDEDIR}/ovcomm/IPort.h ${INSTALL_INCLUDEDIR}/ovcomm/MySocket.h
  ${INSTALL_INCLUDEDIR}/ovcomm/ReadySet.h
  ${INSTALL_INCLUDEDIR}/ovcomm/containers ${INSTALL_INCLUDEDIR}/ovcomm/export.h
  ${INSTALL_LIBDIR}/cmake/ovcomm/ovcomm-config.cmake
  ${INSTALL_LIBDIR}/cmake/ovcomm/ovcomm-config-version.cmake
  ${INSTALL_LIBDIR}/cmake/ovcomm/ovcomm-targets.cmake
  ${INSTALL_LIBDIR}/pkgconfig/ovcomm.pc)
if(WIN32_TARGET)
  # The DLL with the GCC runtime it was linked against, so that a host finds all of them beside
  # it; and the import library.
  list(APPEND expected ${INSTALL_BINDIR}/ovcomm.dll ${INSTALL_BINDIR}/libgcc_s_dw2-1.dll
    ${INSTALL_BINDIR}/libstdc++-6.dll ${INSTALL_BINDIR}/libwinpthread-1.dll
    ${INSTALL_LIBDIR}/ovcomm.dll.a)
else()
  list(APPEND expected ${INSTALL_LIBDIR}/libovcomm.so)
endif()
set(missing "")
foreach(f IN LISTS expected)
  if(NOT EXISTS ${STAGE}/${f})
    list(APPEND missing ${f})
  endif()
endforeach()
if(missing)
  string(REPLACE ";" "\n  " text "${missing}")
  message(FATAL_ERROR "not installed under ${STAGE}:\n  ${text}")
endif()
message(STATUS "installed into ${STAGE}")
