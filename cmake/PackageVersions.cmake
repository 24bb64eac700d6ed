# Read by cpack (CPACK_PROJECT_CONFIG_FILE): each component's package gets its
# own version, CPACK_DEBIAN_<COMPONENT>_PACKAGE_VERSION, where CPack's DEB
# generator knows only one for all (CPACK_DEBIAN_PACKAGE_VERSION).
#
# The generator reads CPACK_DEBIAN_PACKAGE_VERSION inside its per-package
# function, where CPACK_DEB_PACKAGE_COMPONENT names the package being made.
# A watch on that first read (unset: UNKNOWN_READ_ACCESS) sets the
# component's version in that function's scope, for that package only.
# tests/packaging checks the versions of the packages made.
function(kelo_component_package_version variable access)
  if(NOT access STREQUAL "UNKNOWN_READ_ACCESS" OR NOT CPACK_DEB_PACKAGE_COMPONENT)
    return()
  endif()
  string(TOUPPER "${CPACK_DEB_PACKAGE_COMPONENT}" component)
  if(CPACK_DEBIAN_${component}_PACKAGE_VERSION)
    set(${variable} "${CPACK_DEBIAN_${component}_PACKAGE_VERSION}" PARENT_SCOPE)
  endif()
endfunction()

if(NOT DEFINED CPACK_DEBIAN_PACKAGE_VERSION)
  variable_watch(CPACK_DEBIAN_PACKAGE_VERSION kelo_component_package_version)
endif()
