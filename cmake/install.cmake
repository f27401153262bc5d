install(TARGETS ovcomm EXPORT ovcomm-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/ovcomm DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  install(FILES ${OVCOMM_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The config files package.cmake wrote for the build tree serve the install as they are.
install(EXPORT ovcomm-targets NAMESPACE ovcomm:: DESTINATION ${OVCOMM_CMAKE_DIR})
install(FILES ${PROJECT_BINARY_DIR}/ovcomm-config.cmake
  ${PROJECT_BINARY_DIR}/ovcomm-config-version.cmake DESTINATION ${OVCOMM_CMAKE_DIR})

# ovcomm.pc names the prefix the files are installed under, which `cmake --install --prefix`
# may change after configuring: the file is written at install time.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(OVCOMM_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(OVCOMM_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(OVCOMM_PC_PREFIX "@OVCOMM_PC_PREFIX@")
set(OVCOMM_PC_RPATH "@OVCOMM_PC_RPATH@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ovcomm.pc.in ${PROJECT_BINARY_DIR}/ovcomm.pc.in @ONLY)

# A program linked with `pkg-config --libs ovcomm` must find the library when it runs. In the
# folders the toolchain links from by default (/usr/lib and the like, the dynamic loader's own)
# it does without help, and an rpath there would only shadow what the system installs. Anywhere
# else (/opt/ovcomm, a staging folder, /usr/local before ldconfig has run) the Libs line carries
# -Wl,-rpath,${libdir}, so the program's RUNPATH names the folder, as CMake hosts get from
# CMake in their build tree. Windows finds a DLL beside the program instead.
set(_ovcomm_pc_system_libdirs "")
if(NOT WIN32)
  foreach(dir IN LISTS CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    cmake_path(NORMAL_PATH dir)
    string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
    list(APPEND _ovcomm_pc_system_libdirs "${dir}")
  endforeach()
endif()
install(CODE "
  set(_ovcomm_pc_in [==[${PROJECT_BINARY_DIR}/ovcomm.pc.in]==])
  set(_ovcomm_pc_out [==[${PROJECT_BINARY_DIR}/ovcomm.pc]==])
  set(_ovcomm_pc_libdir [==[${CMAKE_INSTALL_LIBDIR}]==])
  set(_ovcomm_pc_windows [==[${WIN32}]==])
  set(_ovcomm_pc_system_libdirs [==[${_ovcomm_pc_system_libdirs}]==])
")
install(CODE [==[
  set(OVCOMM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(OVCOMM_PC_RPATH "")
  if(NOT _ovcomm_pc_windows)
    set(_libdir "${_ovcomm_pc_libdir}")
    if(NOT IS_ABSOLUTE "${_libdir}")
      set(_libdir "${CMAKE_INSTALL_PREFIX}/${_libdir}")
    endif()
    cmake_path(NORMAL_PATH _libdir)
    string(REGEX REPLACE "(.)/$" "\\1" _libdir "${_libdir}")
    list(FIND _ovcomm_pc_system_libdirs "${_libdir}" _at)
    if(_at EQUAL -1)
      set(OVCOMM_PC_RPATH " -Wl,-rpath,\${libdir}")
    endif()
  endif()
  configure_file("${_ovcomm_pc_in}" "${_ovcomm_pc_out}" @ONLY)
]==])
install(FILES ${PROJECT_BINARY_DIR}/ovcomm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
