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

set(ULMIK_PACKAGE_REVISION "1" CACHE STRING "Debian revision of the packages (the part after the version's dash)")

# Four packages, as Debian splits a daemon with a library (CPack
# components, one package each):
#   helper       ulmik-helper          the daemon, the setgid client, the tools, units, pages, completion
#   runtime      libulmik-client1      the shared library, named by its SONAME libulmik-client.so.1
#   development  libulmik-client-dev   headers, the .so link, pkg-config file, static archive
#   cpuctl       ulmik-cpuctl          /usr/bin/cpuctl
# An install() rule without COMPONENT lands in ulmik-helper: that is where a
# new file of the service (a policy, a catalog, a page) belongs. Only files
# of the other three packages name their component.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME helper)
set(CPACK_COMPONENTS_ALL helper runtime development cpuctl)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ulmik-helper")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ULMIK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${ULMIK_PACKAGE_REVISION}")
set(ULMIK_DEBIAN_VERSION "${PROJECT_VERSION}-${ULMIK_PACKAGE_REVISION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
# Library dependencies of every package come from dpkg-shlibdeps
# (dpkg-dev); the runtime package gets its shlibs file from the SONAME.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Strips what install(TARGETS) installs. The signed client is installed as a
# plain file (packaging/client/) and so is never touched: stripping drops
# its appended signature. The static archive is stripped of its debug
# information at build time (src/client/).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each description: a synopsis line, then lines of at most 80 columns.
set(ulmik_package_about
    "A root daemon that lets an unprivileged desktop client run cpuctl, diskutil\n\
and chains of cpuctl commands, each request checked against a strict\n\
built-in grammar. Only the signed, setgid ulmik-helper-client (and programs\n\
installed the same way) is served.")

set(CPACK_DEBIAN_HELPER_PACKAGE_NAME "ulmik-helper")
set(CPACK_DEBIAN_HELPER_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_HELPER_DESCRIPTION
    "root helper that runs a fixed set of admin tools for a signed client\n${ulmik_package_about}\n\
.\n\
This package holds the daemon and its socket-activated units, the setgid\n\
client, ulmik-helperctl and ulmik-codesign.")
# groupadd, which postinst runs, is not a library. The authority that
# authorizes each request joins this list with the polkit policy.
set(ulmik_helper_depends passwd)
# The authority every allowed request is then put to (ULMIK_AUTHORIZATION).
if(ULMIK_AUTHORIZATION STREQUAL "polkit")
  list(APPEND ulmik_helper_depends polkitd)
endif()
list(JOIN ulmik_helper_depends ", " CPACK_DEBIAN_HELPER_PACKAGE_DEPENDS)
# The helper runs /usr/bin/cpuctl; without it a request for it finds nothing.
set(CPACK_DEBIAN_HELPER_PACKAGE_RECOMMENDS "ulmik-cpuctl")
# The maintainer scripts (packaging/debian/) are ulmik-helper's alone.
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/packaging/debian/postinst;${CMAKE_BINARY_DIR}/packaging/debian/prerm"
    "${CMAKE_BINARY_DIR}/packaging/debian/postrm")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libulmik-client1")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "client library of the ulmik root helper\n${ulmik_package_about}\n\
.\n\
This package holds the shared library libulmik-client: it calls the helper\n\
through the installed ulmik-helper-client.")
# Of no use without the client it runs; but a library does not pull a daemon in.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "ulmik-helper")
# The ldconfig trigger (packaging/debian/libulmik-client1.triggers, named
# `triggers` in the package).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/packaging/debian/libulmik-client1/triggers")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libulmik-client-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "client library of the ulmik root helper (development files)\n${ulmik_package_about}\n\
.\n\
This package holds the C and C++ headers, the pkg-config file and the static\n\
archive a signed setgid client links.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

set(CPACK_DEBIAN_CPUCTL_PACKAGE_NAME "ulmik-cpuctl")
set(CPACK_DEBIAN_CPUCTL_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_CPUCTL_DESCRIPTION
    "list processors and take them offline or online\n\
cpuctl lists the present processors with their state, takes one offline\n\
or brings it online again, through sysfs. It is the processor tool the\n\
ulmik root helper runs for its clients, and accepts exactly the command\n\
lines the helper's policy allows for it.")

# CPack reads the components when it is included, so that happens once
# every folder has added its install rules: at the end of the top directory.
function(ulmik_include_cpack)
  include(CPack)
endfunction()
cmake_language(DEFER CALL ulmik_include_cpack)
