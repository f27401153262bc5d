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

configure_file(${CMAKE_CURRENT_LIST_DIR}/ovcomm.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ovcomm.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ovcomm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
