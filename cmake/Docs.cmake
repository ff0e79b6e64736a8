# The documents that are installed and packaged beside the binary, made as
# Debian wants them.
#
# Decides: build targets `man`, `drain-man`, `changelog`, `readme` and
# `guide`, which compress the manual pages, the changelog, the README and
# the guide, and the
# Debian copyright file, generated from LICENSE and the C library's
# notices at configure time.
# Hands on:
#   eagerread_man        the compressed manual page, eagerread.1.gz
#   eagerdrain_man       eagerdrain's, eagerdrain.1.gz
#   eagerread_changelog  the compressed changelog, changelog.gz
#   eagerread_readme     the compressed README, README.md.gz
#   eagerread_guide      the compressed guide, guide.md.gz
#   eagerread_copyright  the machine-readable copyright file

# Debian compresses manual pages, changelogs and any document larger than
# 4 KiB, such as the README; -n keeps the name and time out of them.
find_program(GZIP gzip REQUIRED)
function(eagerread_gzip target source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
set(eagerread_man ${CMAKE_BINARY_DIR}/eagerread.1.gz)
set(eagerread_changelog ${CMAKE_BINARY_DIR}/changelog.gz)
eagerread_gzip(man ${CMAKE_SOURCE_DIR}/docs/eagerread.1 ${eagerread_man})
set(eagerdrain_man ${CMAKE_BINARY_DIR}/eagerdrain.1.gz)
eagerread_gzip(drain-man ${CMAKE_SOURCE_DIR}/docs/eagerdrain.1 ${eagerdrain_man})
eagerread_gzip(changelog ${CMAKE_SOURCE_DIR}/packaging/changelog
  ${eagerread_changelog})
set(eagerread_readme ${CMAKE_BINARY_DIR}/README.md.gz)
eagerread_gzip(readme ${CMAKE_SOURCE_DIR}/README.md ${eagerread_readme})
set(eagerread_guide ${CMAKE_BINARY_DIR}/guide.md.gz)
eagerread_gzip(guide ${CMAKE_SOURCE_DIR}/docs/guide.md ${eagerread_guide})

# Debian's machine-readable copyright file, with the license text of
# LICENSE below its copyright line, and the notices of the C library that
# a static binary carries: musl's license asks that its copyright and
# permission notices go with every copy, and static glibc brings the
# LGPL, whose source Debian names in Built-Using (cmake/Packages.cmake).
file(READ ${CMAKE_SOURCE_DIR}/LICENSE eagerread_license)
string(FIND "${eagerread_license}" "Permission is hereby granted" eagerread_grant)
string(SUBSTRING "${eagerread_license}" ${eagerread_grant} -1 eagerread_license)
string(STRIP "${eagerread_license}" eagerread_license)
string(REPLACE "\n\n" "\n.\n" eagerread_license "${eagerread_license}")
string(REPLACE "\n" "\n " eagerread_license "${eagerread_license}")
set(eagerread_libc_header "")
set(eagerread_libc_notice "")
if(eagerread_libc STREQUAL musl)
  find_file(EAGERREAD_MUSL_COPYRIGHT copyright
    PATHS /usr/share/doc/musl-dev /usr/share/doc/musl NO_DEFAULT_PATH
    DOC "musl's Debian copyright file, whose notices the static binary carries")
  if(NOT EAGERREAD_MUSL_COPYRIGHT)
    message(FATAL_ERROR "eagerread: a binary linked against musl carries musl's copyright notice, and none was found: install musl-dev, or point EAGERREAD_MUSL_COPYRIGHT at musl's Debian copyright file")
  endif()
  find_program(AWK awk REQUIRED)
  execute_process(COMMAND ${AWK} -f ${CMAKE_SOURCE_DIR}/packaging/musl-copyright.awk
      ${EAGERREAD_MUSL_COPYRIGHT}
    OUTPUT_VARIABLE eagerread_libc_notice COMMAND_ERROR_IS_FATAL ANY)
  string(STRIP "${eagerread_libc_notice}" eagerread_libc_notice)
  set(eagerread_libc_header "Comment: eagerread is linked statically against musl, the C library,
 and so carries its code: musl's copyright and license notices follow,
 with its files under musl/, as musl's Debian package gives them.
")
  string(APPEND eagerread_libc_notice "\n\n")
elseif(eagerread_linkage STREQUAL static)
  set(eagerread_libc_header "Comment: eagerread is linked statically against the GNU C Library,
 and so carries its code, under the GNU Lesser General Public License;
 its source is Debian's glibc source package, of the version that the
 package's Built-Using field names.
")
  set(eagerread_libc_notice "Files: glibc/*
Copyright: Free Software Foundation, Inc., and the GNU C Library's other
 contributors
License: LGPL-2.1+

License: LGPL-2.1+
 The GNU C Library is free software; you can redistribute it and/or modify
 it under the terms of the GNU Lesser General Public License as published
 by the Free Software Foundation; either version 2.1 of the License, or
 (at your option) any later version.
 .
 On Debian systems, the complete text of the GNU Lesser General Public
 License version 2.1 can be found in /usr/share/common-licenses/LGPL-2.1.

")
endif()
set(eagerread_copyright ${CMAKE_BINARY_DIR}/copyright)
file(WRITE ${eagerread_copyright} "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: eagerread
${eagerread_libc_header}
Files: *
Copyright: 2026 the eagerread developers
License: Expat

${eagerread_libc_notice}License: Expat
 ${eagerread_license}
")
