include(CMakePackageConfigHelpers)

install(TARGETS ovcomm EXPORT ovcomm-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/ovcomm DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  install(FILES ${OVCOMM_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(OVCOMM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ovcomm)
install(EXPORT ovcomm-targets NAMESPACE ovcomm:: DESTINATION ${OVCOMM_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ovcomm-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ovcomm-config.cmake INSTALL_DESTINATION ${OVCOMM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ovcomm-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ovcomm-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ovcomm-config-version.cmake DESTINATION ${OVCOMM_CMAKE_DIR})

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
configure_file(${CMAKE_CURRENT_LIST_DIR}/ovcomm.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ovcomm.pc.in @ONLY)
install(CODE "
  set(OVCOMM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/ovcomm.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/ovcomm.pc\" @ONLY)
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ovcomm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
