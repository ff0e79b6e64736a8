# The Debian package and, from a static build, the release tarball, both
# made by cpack.
#
# Reads: eagerread_linkage (cmake/CLibrary.cmake), eagerread_man
# (cmake/Docs.cmake), eagerread_drop_comment (cmake/Install.cmake).
# Decides: the components that only packages install (`lintian`,
# `release`), the cache variable EAGERREAD_MAINTAINER, the CPACK_*
# settings, and BUILD/cpack_project_config.cmake, which cpack reads for
# each package it makes.
# Hands on: eagerread_platform, the tarball's platform name, such as
# x86_64-linux.

# Components that only packaging installs: cpack names the ones each
# package holds (packaging/cpack_project_config.cmake.in).
# lintian's override for this linkage, with its reason: only the Debian
# package carries it, as lintian reads it from there alone. A sanitizer's
# build calls the sanitizer's own functions, where lintian's fortify check
# finds nothing to say, and would leave the dynamic override unused.
set(eagerread_lintian_override packaging/lintian-overrides-${eagerread_linkage})
if(eagerread_linkage STREQUAL dynamic AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(eagerread_lintian_override "")
endif()
if(eagerread_lintian_override)
  install(FILES ${eagerread_lintian_override}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME eagerread
    COMPONENT lintian EXCLUDE_FROM_ALL)
endif()
if(eagerread_libc STREQUAL musl)
  # The release tarball: everything in one folder, as small static tools
  # ship, for any x86-64 Linux, with the notices of musl, which it
  # carries. Only a musl build makes one: a static glibc binary brings the
  # LGPL, whose terms for a static binary a tarball alone does not meet.
  install(TARGETS eagerread eagerdrain RUNTIME DESTINATION .
    COMPONENT release EXCLUDE_FROM_ALL)
  eagerread_drop_comment(. COMPONENT release EXCLUDE_FROM_ALL)
  install(FILES ${eagerread_man} ${eagerdrain_man} README.md docs/guide.md
    LICENSE ${eagerread_copyright}
    packaging/changelog
    DESTINATION .
    COMPONENT release EXCLUDE_FROM_ALL)
endif()

set(EAGERREAD_MAINTAINER "eagerread developers <eagerread@example.org>"
  CACHE STRING "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};eagerread;Unspecified;/")
set(eagerread_deb_components Unspecified)
if(eagerread_lintian_override)
  list(APPEND eagerread_deb_components lintian)
endif()
if(eagerread_libc STREQUAL musl)
  list(APPEND CPACK_GENERATOR TGZ)
elseif(eagerread_linkage STREQUAL static)
  set(eagerread_no_release "no release tarball: a static glibc binary brings the LGPL, whose terms for a static binary a tarball alone does not meet; the tarball is made from a musl build (apt-get install musl-tools)")
  message(STATUS "eagerread: ${eagerread_no_release}")
else()
  set(eagerread_no_release "no release tarball: a dynamically linked eagerread needs the C library of the machine it was built on")
  message(STATUS "eagerread: ${eagerread_no_release}")
endif()
# A static glibc binary carries glibc's code: Debian names the source it
# was built from in Built-Using. cpack has no field for it, and writes
# the Source field as it is given, so it goes in on that field's line.
if(eagerread_linkage STREQUAL static AND eagerread_libc STREQUAL glibc)
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})"
      libc6-dev
    OUTPUT_VARIABLE eagerread_glibc_source RESULT_VARIABLE eagerread_dpkg_status
    ERROR_QUIET)
  if(eagerread_dpkg_status EQUAL 0 AND eagerread_glibc_source MATCHES "^glibc \\(= ")
    set(CPACK_DEBIAN_PACKAGE_SOURCE "eagerread\nBuilt-Using: ${eagerread_glibc_source}")
  endif()
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}-${CMAKE_SYSTEM_NAME}" eagerread_platform)
set(CPACK_PACKAGE_NAME eagerread)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "\
eagerread opens one file non-blocking and copies what it can give right now
to standard output, in 4096-byte reads, stopping at the first read that
would wait. On a regular file it behaves like cat; on a named pipe that a
writer holds open, a terminal or serial line, or /dev/kmsg it copies what
is ready and returns, where cat would wait for more. The exit status tells
the end of the data (0) from a read that would have waited or any failure
(255).
.
eagerdrain makes the same copy of each file it is given, for scripts and
programs: nothing but the data on standard output, each failure's reason
on standard error, and status 0 where every file reached its end or had
nothing more for now, 1 where any failed.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${EAGERREAD_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Under any umask, the same bytes: every folder 0755, the .deb's members
# as dpkg-deb makes them, and the tarball's top folder an entry of 0755.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/open-folders.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/deb-modes.cmake
  ${CMAKE_SOURCE_DIR}/packaging/tarball-top.cmake)
configure_file(packaging/cpack_project_config.cmake.in
  ${CMAKE_BINARY_DIR}/cpack_project_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_project_config.cmake)
include(CPack)
