# The documents that are installed and packaged beside the binary, made as
# Debian wants them.
#
# Decides: build targets `man`, `changelog` and `readme`, which compress
# the manual page, the changelog and the README, and the Debian copyright file, generated from
# LICENSE at configure time.
# Hands on:
#   eagerread_man        the compressed manual page, eagerread.1.gz
#   eagerread_changelog  the compressed changelog, changelog.gz
#   eagerread_readme     the compressed README, README.md.gz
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
eagerread_gzip(changelog ${CMAKE_SOURCE_DIR}/packaging/changelog
  ${eagerread_changelog})
set(eagerread_readme ${CMAKE_BINARY_DIR}/README.md.gz)
eagerread_gzip(readme ${CMAKE_SOURCE_DIR}/README.md ${eagerread_readme})

# Debian's machine-readable copyright file, with the license text of
# LICENSE below its copyright line.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE eagerread_license)
string(FIND "${eagerread_license}" "Permission is hereby granted" eagerread_grant)
string(SUBSTRING "${eagerread_license}" ${eagerread_grant} -1 eagerread_license)
string(STRIP "${eagerread_license}" eagerread_license)
string(REPLACE "\n\n" "\n.\n" eagerread_license "${eagerread_license}")
string(REPLACE "\n" "\n " eagerread_license "${eagerread_license}")
set(eagerread_copyright ${CMAKE_BINARY_DIR}/copyright)
file(WRITE ${eagerread_copyright} "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: eagerread

Files: *
Copyright: 2026 the eagerread developers
License: Expat

License: Expat
 ${eagerread_license}
")
