# The Debian package (CPack): `cpack -G DEB` in a built tree, or
# packaging/make-package. Included before the project's folders, because the
# install prefix must be settled before anything compiles a path in.

# The unit's ExecStart, ulmik-helperctl's path to the installed client and
# the maintainer scripts' statoverride all carry the prefix, so the package
# can only be built for the prefix the build was configured with. Debian
# installs under /usr; CMake's own default (/usr/local) would make a package
# whose programs look for each other in the wrong place.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix (the package installs here too)" FORCE)
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "The Debian package installs under ${CMAKE_INSTALL_PREFIX}; only a build for /usr makes one "
                 "whose socket unit deb-systemd-helper can enable (-DCMAKE_INSTALL_PREFIX=/usr)")
endif()

set(ULMIK_PACKAGE_MAINTAINER "ulmik-helper maintainers <ulmik-helper@example.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ulmik-helper")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ULMIK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "root helper that runs a fixed set of admin tools for a signed client")
set(CPACK_PACKAGE_DESCRIPTION
    "A root daemon that lets an unprivileged desktop client run diskutil, cpuctl and chains of cpuctl \
commands. Every request is checked against a strict built-in grammar, and only the signed, setgid \
ulmik-helper-client (and programs installed the same way) is served. Includes libulmik-client, its \
headers and pkg-config file, for client applications.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Library dependencies come from dpkg-shlibdeps (dpkg-dev); groupadd, which
# postinst runs, is not a library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
# The authority every allowed request is then put to (ULMIK_AUTHORIZATION).
if(ULMIK_AUTHORIZATION STREQUAL "polkit")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", polkitd")
endif()
# A shared library in the package gets its shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Strips what install(TARGETS) installs. The signed client is installed as a
# plain file (packaging/CMakeLists.txt) and so is never touched: stripping
# drops its appended signature.
set(CPACK_STRIP_FILES ON)
# Our own postinst and postrm replace the ones CPack would write for a
# shared library, so ldconfig runs through the trigger instead.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/packaging/debian/postinst;${CMAKE_BINARY_DIR}/packaging/debian/prerm"
    "${CMAKE_BINARY_DIR}/packaging/debian/postrm;${PROJECT_SOURCE_DIR}/packaging/debian/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Some install steps belong to a hand installation only (finishing the
# client's group, units under the prefix); packaging/CMakeLists.txt names
# them in the global property ulmik_components_not_packaged. The package
# takes every other component, in one .deb.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

# CPack reads the component list when it is included, so that happens once
# every folder has added its install rules: at the end of the top directory.
function(ulmik_include_cpack)
  get_cmake_property(components COMPONENTS)
  get_property(not_packaged GLOBAL PROPERTY ulmik_components_not_packaged)
  if(not_packaged)
    list(REMOVE_ITEM components ${not_packaged})
  endif()
  set(CPACK_COMPONENTS_ALL ${components})
  include(CPack)
endfunction()
cmake_language(DEFER CALL ulmik_include_cpack)
