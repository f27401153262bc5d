# The CMake package: ovcomm-config.cmake and its version file, and the build tree's own export of
# ovcomm::ovcomm beside them, so that a host can build against this build folder as it builds
# against an install (-Dovcomm_DIR=<build folder>). install.cmake installs the same config files
# with the installed export.
include(CMakePackageConfigHelpers)

set(OVCOMM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ovcomm)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ovcomm-config.cmake.in
  ${PROJECT_BINARY_DIR}/ovcomm-config.cmake INSTALL_DESTINATION ${OVCOMM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ovcomm-config-version.cmake
  COMPATIBILITY SameMajorVersion)
export(TARGETS ovcomm NAMESPACE ovcomm:: FILE ${PROJECT_BINARY_DIR}/ovcomm-targets.cmake)
