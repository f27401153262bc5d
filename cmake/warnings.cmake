# Warnings, and with OVCOMM_WERROR warnings as errors, for the targets this project defines and
# for no other: not for googletest, which is built from the distribution's sources with its own
# flags, and not for a project that adds this one with add_subdirectory.
#   ovcomm_project_warnings(DIR)   every target defined in DIR and the folders below it that
#                                  belong to this source tree
function(ovcomm_project_warnings dir)
  set(options -Wall -Wextra)
  if(OVCOMM_WERROR)
    list(APPEND options -Werror)
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${options})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${subdir}" NORMALIZE inside)
    if(inside)
      ovcomm_project_warnings(${subdir})
    endif()
  endforeach()
endfunction()
