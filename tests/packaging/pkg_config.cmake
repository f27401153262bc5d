# Builds the consumer's source with nothing but what pkg-config reports for the staged install,
# and runs it.
include(${CMAKE_CURRENT_LIST_DIR}/subbuild.cmake)

find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
# Only the staged package is visible; the machine's own are not.
set(ENV{PKG_CONFIG_LIBDIR} ${STAGE}/${INSTALL_LIBDIR}/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

function(pkg_query out)
  execute_process(COMMAND ${PKG_CONFIG} --print-errors ${ARGN} ovcomm
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} ovcomm failed (${rc})")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

pkg_query(version --modversion)
if(NOT version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "ovcomm.pc says version ${version}, the project is ${PROJECT_VERSION}")
endif()
pkg_query(includedir --variable=includedir)
if(NOT EXISTS ${includedir}/ovcomm/IPort.h)
  message(FATAL_ERROR "ovcomm.pc names ${includedir} for the headers; they are not there")
endif()
pkg_query(cflags --cflags)
pkg_query(libs --libs)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")

ovcomm_run(COMMAND ${CXX_COMPILER} ${cxx_flags} -std=c++11 -pedantic -Wall -Wextra -Werror
  -pthread ${cflags} ${PACKAGING_SRC}/consumer/main.cpp ${PACKAGING_SRC}/consumer/echo_peer.cpp
  -o ${WORK_DIR}/consumer ${link_flags} ${libs})
# The staging folder is no system folder: the Libs line's rpath alone lets the program find the
# library (and not a copy the machine may have installed elsewhere).
pkg_query(libdir --variable=libdir)
if(NOT libs MATCHES "(^|;)-Wl,-rpath,${libdir}(;|$)")
  message(FATAL_ERROR "ovcomm.pc for ${libdir} gives no rpath to it: ${libs}")
endif()
unset(ENV{LD_LIBRARY_PATH})
file(MAKE_DIRECTORY ${WORK_DIR}/run)
ovcomm_run(COMMAND ${WORK_DIR}/consumer WORKING_DIRECTORY ${WORK_DIR}/run)

# Installed under /usr, where the loader looks by itself, the package adds no rpath.
set(system_root ${WORK_DIR}/system-root)
file(REMOVE_RECURSE ${system_root})
set(ENV{DESTDIR} ${system_root})
ovcomm_run(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr --config ${BUILD_TYPE})
unset(ENV{DESTDIR})
set(ENV{PKG_CONFIG_LIBDIR} ${system_root}/usr/${INSTALL_LIBDIR}/pkgconfig)
pkg_query(libs --libs)
if(libs MATCHES "rpath")
  message(FATAL_ERROR "ovcomm.pc installed under /usr gives an rpath: ${libs}")
endif()
